#!/usr/bin/python3
"""A simulated LoRaWAN end-node modem on a serial line, for the gateway's
end-to-end tests; Python 3's standard library only.

    lorawan_modem_sim.py DEVICE --state DIR [--with-parent]
                         [--source-id HEX] [--id-size 1|2] [--tz HOURS]

The modem is the master of the line. Every frame it sends is a command,
its data and the Modbus CRC-16 (initial value 0xFFFF, reflected
polynomial 0xA001) of both, low byte first:

    01              asks for event data (every 200 ms)
    02              asks for periodic data (every second)
    03 v v v e x 8  its identity: version 1.2.3, DEV_EUI, sent when it
                    first hears the gateway and whenever it speaks again
    81 cc           confirms the event answer of frame counter cc

An answer is the command, the counter (01) or the period (02), the
payload length, the payload and the CRC. A payload is the source id, a
kind byte (bit 0 values, bit 1 a time stamp follows), the stamp (year -
2000, month, day, hour, minute, second, milliseconds high byte first, in
the zone --tz) and the items: an id of --id-size bytes, the status in bit
7 of its first byte for kind 0, a signed 32-bit value high byte first for
kind 1. An answer not complete within 300 ms counts as lost.

Options:
    --state DIR     every 100 ms DIR/seen.txt gets what the modem saw, as
                    lines (written to a temporary name, then renamed):
                        polls <n> / lost <n> / junk <n>
                        payload <cmd> <counter or period> <received ms>
                            <kind> <stamp ms or -> <id>=<value> ...
                    and DIR/set.json, when it exists, is merged into the
                    state and deleted: {"silent": true} stops sending
                    anything, {"confirm": false} stops confirmations,
                    {"junk": "55 AA 02"} sends those bytes in front of the
                    next event poll, once; "source_id", "id_size" and "tz"
                    set what the options set
    --with-parent   ends when the process that started it is gone

Writes DIR/ready once the line is open; ends on SIGTERM.
"""
import argparse
import calendar
import json
import os
import select
import sys
import time
import tty

STATE = {"silent": False, "confirm": True, "junk": "", "source_id": "", "id_size": 1, "tz": 0}
SEEN = {"polls": 0, "lost": 0, "junk": 0, "payloads": []}
IDENTITY = bytes([0x03, 1, 2, 3, 0x70, 0xB3, 0xD5, 0x7E, 0xD0, 0x00, 0x12, 0x34])


def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def framed(data):
    crc = crc16(data)
    return bytes(data) + bytes([crc & 0xFF, crc >> 8])


def now_ms():
    return int(time.time() * 1000)


class Line:
    def __init__(self, fd):
        self.fd = fd
        self.buf = b""

    def send(self, data):
        os.write(self.fd, data)

    def drain(self):
        """Reads what is there without waiting."""
        while True:
            readable, _, _ = select.select([self.fd], [], [], 0)
            if not readable:
                return
            chunk = os.read(self.fd, 4096)
            if not chunk:
                return
            self.buf += chunk

    def answer(self, command, timeout):
        """The next answer to the command, or None when none came in time.
        Bytes that start no answer are dropped."""
        end = time.monotonic() + timeout
        while True:
            while self.buf and self.buf[0] != command:
                self.buf = self.buf[1:]
            if len(self.buf) >= 3 and len(self.buf) >= 5 + self.buf[2]:
                size = 5 + self.buf[2]
                frame, self.buf = self.buf[:size], self.buf[size:]
                if crc16(frame[:-2]) == (frame[-2] | frame[-1] << 8):
                    return frame
                continue
            left = end - time.monotonic()
            if left <= 0:
                return None
            readable, _, _ = select.select([self.fd], [], [], left)
            if readable:
                chunk = os.read(self.fd, 4096)
                if not chunk:
                    return None
                self.buf += chunk


def decode(frame, received):
    """The payload as a line, None for an empty one."""
    length = frame[2]
    payload = frame[3:3 + length]
    if not payload:
        return None
    id_size = STATE["id_size"]
    source = bytes.fromhex(STATE["source_id"])
    if payload[:len(source)] != source:
        return "payload %d %d %d bad-source" % (frame[0], frame[1], received)
    at = len(source)
    kind = payload[at]
    at += 1
    stamp = "-"
    if kind & 2:
        y, mo, d, h, mi, s = payload[at:at + 6]
        ms = payload[at + 6] << 8 | payload[at + 7]
        local = calendar.timegm((2000 + y, mo, d, h, mi, s, 0, 0, 0)) * 1000 + ms
        stamp = str(local - STATE["tz"] * 3600000)
        at += 8
    items = []
    size = id_size + (4 if kind & 1 else 0)
    while at + size <= len(payload):
        ident = int.from_bytes(payload[at:at + id_size], "big")
        if kind & 1:
            value = int.from_bytes(payload[at + id_size:at + size], "big", signed=True)
        else:
            top = 0x80 << (8 * (id_size - 1))
            value = 1 if ident & top else 0
            ident &= ~top
        items.append("%d=%d" % (ident, value))
        at += size
    if at != len(payload):
        items.append("trailing")
    return "payload %d %d %d %d %s %s" % (frame[0], frame[1], received, kind, stamp, " ".join(items))


def write_file(path, text):
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(path + ".tmp", path)


def write_seen(folder):
    lines = ["polls %d" % SEEN["polls"], "lost %d" % SEEN["lost"], "junk %d" % SEEN["junk"]]
    lines += SEEN["payloads"]
    write_file(os.path.join(folder, "seen.txt"), "\n".join(lines) + "\n")


def apply_set(folder):
    # The test renames a complete file into place, so one that is there can
    # be read whole.
    path = os.path.join(folder, "set.json")
    try:
        with open(path, encoding="utf-8") as f:
            changes = json.load(f)
    except FileNotFoundError:
        return
    os.remove(path)
    STATE.update(changes)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("device")
    parser.add_argument("--state", required=True)
    parser.add_argument("--with-parent", action="store_true")
    parser.add_argument("--source-id", default="")
    parser.add_argument("--id-size", type=int, default=1)
    parser.add_argument("--tz", type=int, default=0)
    args = parser.parse_args()
    STATE.update({"source_id": args.source_id, "id_size": args.id_size, "tz": args.tz})
    parent = os.getppid()
    fd = os.open(args.device, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    line = Line(fd)
    write_seen(args.state)
    with open(os.path.join(args.state, "ready"), "w", encoding="utf-8") as f:
        f.write("ready\n")
    announced = False
    next_event = next_periodic = next_store = time.monotonic()
    while True:
        clock = time.monotonic()
        if clock >= next_store:
            next_store = clock + 0.1
            apply_set(args.state)
            write_seen(args.state)
            if args.with_parent and os.getppid() != parent:
                break
        if STATE["silent"]:
            announced = False
            line.drain()
            line.buf = b""
            time.sleep(0.05)
            continue
        if clock < min(next_event, next_periodic):
            time.sleep(min(next_event, next_periodic, next_store) - clock)
            continue
        command = 0x02 if clock >= next_periodic else 0x01
        if command == 0x02:
            next_periodic = clock + 1.0
        else:
            next_event = clock + 0.2
        line.drain()
        line.buf = b""
        request = framed([command])
        if command == 0x01 and STATE["junk"]:
            request = bytes.fromhex(STATE["junk"]) + request
            STATE["junk"] = ""
            SEEN["junk"] += 1
        SEEN["polls"] += 1
        line.send(request)
        frame = line.answer(command, 0.3)
        if frame is None:
            SEEN["lost"] += 1
            continue
        if not announced:
            line.send(framed(IDENTITY))
            announced = True
            # A frame that needs no answer is followed by a pause: the
            # gateway drops what comes with a frame in one read.
            time.sleep(0.05)
        text = decode(frame, now_ms())
        if text is None:
            continue
        SEEN["payloads"].append(text)
        if command == 0x01 and STATE["confirm"]:
            line.send(framed([0x81, frame[1]]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
