#!/usr/bin/python3
"""Simulated serial ASCII devices for the gateway's end-to-end tests, on one
serial line (a socat pty), with Debian's python3-serial: ICP DAS I-87K
modules speaking DCON (a status module, a command module and a measurement
module) and a device of the hash-line protocol, as their public command sets
describe them. Every request and answer carries its checksum.

    dcon_sim.py --device PTY --state DIR [--with-parent]

The state folder: DIR/setup.json, read at start, gives the addresses and
the first values, {"addr": {"ts": 1, "tu": 2, "ti": 3, "wxx": 4},
"values": [...]} (the keys of set.json below); every 100 ms
DIR/store.json gets the devices' state (written to a temporary name, then
renamed) and DIR/set.json, when it exists, is applied and deleted:
    {"inputs": 3}               status inputs, bit i = input i active
    {"values": [1.5, -2, 0]}    the measurement module's channels
    {"wxx": 12.5}               the hash-line device's value
    {"silent": [1]}             addresses that stop answering ([] answer again)
    {"outputs": 0, "power": 0, "safe": 0}   the command module's outputs and
                                power-on and safe values, as after a power
                                cycle; the outputs seen so far are forgotten
DIR/ready appears once the line is open; the simulator ends on SIGTERM.
"""
import argparse
import json
import os
import sys
import time

import serial


def checksum(text):
    return "%02X" % (sum(text.encode("latin-1")) & 0xFF)


def framed(text):
    return (text + checksum(text) + "\r").encode("latin-1")


class Line:
    def __init__(self, setup):
        addr = setup.get("addr", {})
        self.addr = {k: addr.get(k, d) for k, d in (("ts", 1), ("tu", 2), ("ti", 3), ("wxx", 4))}
        self.inputs = setup.get("inputs", 0)
        self.values = list(setup.get("values", [0.0] * 10))
        self.wxx = setup.get("wxx", 0.0)
        self.silent = set()
        self.outputs = 0
        self.power = 0
        self.safe = 0
        self.seen = []
        self.wdt_enabled = 0
        self.wdt_time = 0  # tenths of a second
        self.wdt_timeout = 0
        self.last_host_ok = time.monotonic()
        self.host_ok = 0
        self.ti_config = "080600"
        self.ti_types = {}
        self.requests = 0
        self.bad = 0
        self.turns = 0

    # ---- the command module's host watchdog ----
    def watch(self):
        if self.wdt_enabled and not self.wdt_timeout:
            if time.monotonic() - self.last_host_ok > self.wdt_time / 10.0:
                self.wdt_timeout = 1
                self.set_outputs(self.safe)

    def set_outputs(self, value):
        self.outputs = value & 0xFF
        if not self.seen or self.seen[-1] != self.outputs:
            self.seen.append(self.outputs)

    # ---- one request ----
    def answer(self, line):
        """The answer to one request (without CR), or None."""
        self.requests += 1
        if len(line) < 3 or checksum(line[:-2]) != line[-2:]:
            self.bad += 1
            return None
        body = line[:-2]
        if body == "~**":
            self.host_ok += 1
            self.last_host_ok = time.monotonic()
            return None
        try:
            address = int(body[1:3], 16)
        except ValueError:
            return None
        if address in self.silent:
            return None
        aa = "%02X" % address
        cmd = body[0] + body[3:]
        if address == self.addr["wxx"] and body[0] == "#":
            return framed(">" + repr(float(self.wxx)))
        if address == self.addr["ts"]:
            return self.status_module(aa, cmd)
        if address == self.addr["tu"]:
            return self.command_module(aa, cmd)
        if address == self.addr["ti"]:
            return self.measurement_module(aa, cmd)
        return None

    def common(self, aa, cmd, name, watchdog=False):
        if cmd == "$M":
            return framed("!" + aa + name)
        if cmd.startswith("~3") and len(cmd) == 5:
            # Only the command module's host watchdog acts on anything here.
            if watchdog:
                self.wdt_enabled = int(cmd[2])
                self.wdt_time = int(cmd[3:5], 16)
                self.last_host_ok = time.monotonic()
            return framed("!" + aa)
        return None

    def status_module(self, aa, cmd):
        if cmd == "@":
            return framed(">%02X" % (self.inputs & 0xFF))
        return self.common(aa, cmd, "87051")

    def command_module(self, aa, cmd):
        if cmd == "~0":
            return framed("!%s%02X" % (aa, 4 if self.wdt_timeout else 0))
        if cmd == "~1":
            self.wdt_timeout = 0
            self.last_host_ok = time.monotonic()
            return framed("!" + aa)
        if cmd == "~2":
            return framed("!%s%d%02X" % (aa, self.wdt_enabled, self.wdt_time))
        if cmd in ("~4P", "~4S"):
            # Below 16 outputs the value is its byte followed by "00".
            return framed("!%s%02X00" % (aa, self.power if cmd == "~4P" else self.safe))
        if cmd == "~5P":
            self.power = self.outputs
            return framed("!" + aa)
        if cmd == "~5S":
            self.safe = self.outputs
            return framed("!" + aa)
        if cmd == "@":
            return framed(">%02X" % self.outputs)
        if cmd.startswith("@") and len(cmd) == 3:
            if self.wdt_timeout:
                return framed("!")
            self.set_outputs(int(cmd[1:], 16))
            return framed(">")
        return self.common(aa, cmd, "87057", watchdog=True)

    def measurement_module(self, aa, cmd):
        if cmd == "#":
            return framed(">" + "".join("%+07.3f" % v for v in self.values[:10]))
        if cmd == "$2":
            return framed("!" + aa + self.ti_config)
        if cmd.startswith("%") and len(cmd) == 9:
            self.ti_config = cmd[3:9]
            return framed("!" + cmd[1:3])
        if cmd.startswith("$7C") and len(cmd) == 7:
            self.ti_types[int(cmd[3])] = cmd[5:7]
            return framed("!" + aa)
        return self.common(aa, cmd, "87017")

    # ---- the state folder ----
    def apply(self, changes):
        if "inputs" in changes:
            self.inputs = int(changes["inputs"])
        if "values" in changes:
            self.values = [float(v) for v in changes["values"]] + [0.0] * 10
        if "wxx" in changes:
            self.wxx = float(changes["wxx"])
        if "silent" in changes:
            self.silent = set(int(a) for a in changes["silent"])
        if "outputs" in changes:
            self.outputs = int(changes["outputs"])
            self.seen = [self.outputs]
        for key in ("power", "safe"):
            if key in changes:
                setattr(self, key, int(changes[key]))

    def state(self):
        self.turns += 1
        return {"turns": self.turns, "outputs": self.outputs, "power": self.power, "safe": self.safe, "seen": self.seen,
                "wdt_enabled": self.wdt_enabled, "wdt_time": self.wdt_time, "wdt_timeout": self.wdt_timeout,
                "host_ok": self.host_ok, "ti_config": self.ti_config, "ti_types": self.ti_types,
                "requests": self.requests, "bad": self.bad}


def write_json(path, data):
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        json.dump(data, f)
    os.replace(path + ".tmp", path)


def take_set(folder):
    path = os.path.join(folder, "set.json")
    if not os.path.exists(path):
        return None
    try:
        with open(path, encoding="utf-8") as f:
            changes = json.load(f)
    except (OSError, ValueError):
        return None
    os.remove(path)
    return changes


def main():
    p = argparse.ArgumentParser(description="simulated DCON modules and hash-line device")
    p.add_argument("--device", required=True)
    p.add_argument("--state", required=True)
    p.add_argument("--with-parent", action="store_true")
    args = p.parse_args()

    setup = {}
    path = os.path.join(args.state, "setup.json")
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            setup = json.load(f)
    line = Line(setup)
    port = serial.Serial(args.device, 19200, timeout=0.02)
    write_json(os.path.join(args.state, "ready"), {"ready": 1})
    parent = os.getppid()
    pending = b""
    next_turn = 0.0
    while True:
        data = port.read(256)
        if data:
            pending += data
            while b"\r" in pending:
                request, pending = pending.split(b"\r", 1)
                reply = line.answer(request.decode("latin-1"))
                if reply:
                    port.write(reply)
            # A request that never ends is noise.
            if len(pending) > 256:
                pending = b""
        now = time.monotonic()
        if now >= next_turn:
            next_turn = now + 0.1
            line.watch()
            changes = take_set(args.state)
            if changes:
                line.apply(changes)
            write_json(os.path.join(args.state, "store.json"), line.state())
            if args.with_parent and os.getppid() != parent:
                sys.exit(1)


if __name__ == "__main__":
    main()
