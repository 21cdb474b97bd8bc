#!/usr/bin/python3
"""A simulated Granit control point polling one controlled station on a
serial line, for the gateway's end-to-end tests; Python 3's standard
library only.

    granit_sim.py DEVICE --state DIR [--kp 5] [--with-parent]

Frames: 02h, the body, its CRC-16/KERMIT (reflected polynomial 8408h,
initial value 0, low byte first), 03h; every 02h, 03h and 09h between the
flags goes preceded by 09h. Body: the echo byte (the station repeats it),
a byte the station does not read (02h in its replies), the station address,
the function. The control point polls (3xh) over and over; when the
station answers for the first time, or again after silence, it sends 18h
and 19h (every ТС and ТИ group pending). A poll's answer is a ТС, ТИ or
extended ТИ group, acknowledged by a receipt (0xh, x the AFB), or the
no-data reply (91h 00h 00h). Commands (11h-14h) are sent when asked
for, and their receipts (80h | AFB, group, object) recorded.

Options:
    --state DIR     every 100 ms DIR/seen.txt gets what was seen, as lines
                    "polls <n>", "nodata <n>", "timeouts <n>", "bad <n>",
                    "sequence_errors <n>", "repeats <n>",
                    "group <kind> <afb> <group> <count> <data hex>" and
                    "command <id> <receipt hex or none>" (written to a
                    temporary name, then renamed); DIR/set.json, when it
                    exists, is merged into the settings and deleted:
                    {"ack": false}, {"silent": true},
                    {"command": {"id": "on", "block": 1, "on": true,
                                 "group": 1, "object": 1, "corrupt": false}}
    --kp N          the station's address (5)
    --with-parent   ends when the process that started it is gone

Writes DIR/ready once the device is open; ends on SIGTERM.
"""
import argparse
import os
import select
import sys
import time
import tty

import sim_state

SETTINGS = {"ack": True, "silent": False}
COMMANDS = []  # queued, each a dict as in set.json
SEEN = {"polls": 0, "nodata": 0, "timeouts": 0, "bad": 0, "sequence_errors": 0, "repeats": 0}
GROUPS = {}  # (kind, afb, group) -> [count, data]
RECEIPTS = {}  # command id -> receipt hex or "none"
STATE = {"echo": 0, "ext_seq": None, "last_group": None, "acked": True, "linked": False}


def crc16(data):
    crc = 0
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8408 if crc & 1 else crc >> 1
    return crc


def frame(body):
    crc = crc16(body)
    out = bytearray(b"\x02")
    for b in bytes(body) + bytes([crc & 0xFF, crc >> 8]):
        if b in (0x02, 0x03, 0x09):
            out.append(0x09)
        out.append(b)
    out.append(0x03)
    return bytes(out)


def take_frame(buf):
    """(the frame without its escapes, the bytes after it), or (None, buf)
    while the end flag has not come."""
    start = buf.find(b"\x02")
    if start < 0:
        return None, b""
    out = bytearray(b"\x02")
    i = start + 1
    while i < len(buf):
        b = buf[i]
        if b == 0x09:
            if i + 1 >= len(buf):
                return None, buf[start:]
            out.append(buf[i + 1])
            i += 2
            continue
        if b == 0x03:
            out.append(b)
            return bytes(out), buf[i + 1:]
        out.append(b)
        i += 1
    return None, buf[start:]


def code(pos):
    return 0x80 >> (pos - 1) if 1 <= pos <= 8 else 0


def command_body(echo, kp, c):
    block, on = c.get("block", 1), c.get("on", True)
    function = (0x11 if on else 0x12) if block == 1 else (0x13 if on else 0x14)
    group, obj = c.get("group", 1), c.get("object", 1)
    low, high, o = code(group % 16), code(group // 16), code(obj)
    check = ~code(function & 0x0F) & 0xFF
    body = [echo, 0x00, kp, function, low, high, o, check, 0xFF, ~low & 0xFF, ~high & 0xFF, ~o & 0xFF]
    if c.get("corrupt"):
        body[11] ^= 0x01  # the object's complement no longer matches
    return body


class Line:
    def __init__(self, fd, kp):
        self.fd = fd
        self.kp = kp
        self.buf = b""

    def send(self, function, data=()):
        echo = STATE["echo"]
        STATE["echo"] = (echo + 1) & 0xFF
        os.write(self.fd, frame([echo, 0x00, self.kp, function] + list(data)))
        return echo

    def send_body(self, body):
        os.write(self.fd, frame(body))

    def reply(self, echo, timeout=0.4):
        """The checked reply to the request of that echo byte, or None."""
        end = time.monotonic() + timeout
        while True:
            f, self.buf = take_frame(self.buf)
            if f is not None:
                ok = len(f) >= 10 and crc16(f[1:-3]) == (f[-3] | f[-2] << 8)
                if ok and f[1] == echo and f[2] == 0x02 and f[3] == self.kp:
                    return f
                SEEN["bad"] += 1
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


def note_group(key, data):
    entry = GROUPS.setdefault(key, [0, ""])
    entry[0] += 1
    entry[1] = data.hex(" ").upper()
    if STATE["last_group"] == key and not STATE["acked"]:
        SEEN["repeats"] += 1
    STATE["last_group"] = key
    STATE["acked"] = False


def poll(line):
    echo = line.send(0x30 | (SEEN["polls"] & 0x0F))
    SEEN["polls"] += 1
    f = line.reply(echo)
    if f is None:
        SEEN["timeouts"] += 1
        STATE["linked"] = False
        return
    if not STATE["linked"]:
        # The station answers (again): every group it has, from the first,
        # and its extended sequence may begin anew.
        line.send(0x18)
        line.send(0x19)
        STATE["linked"] = True
        STATE["ext_seq"] = None
        return
    if len(f) == 10 and f[4:7] == b"\x91\x00\x00":
        SEEN["nodata"] += 1
        return
    afb = None
    if len(f) == 25 and f[4] & 0xF0 == 0x40 and f[5] == 0x20:
        afb = f[4] & 0x0F
        note_group(("ts", afb, 0), f[6:22])
    elif len(f) == 25 and f[4] & 0xF0 == 0x40 and f[5] & 0xF0 == 0x60:
        afb = f[4] & 0x0F
        note_group(("ti", afb, f[5] & 0x0F), f[6:22])
    elif len(f) == 27 and f[4] & 0xF0 == 0xF0 and f[5] == 0x02 and f[6] == 0x91:
        afb = f[7] >> 4
        seq = f[4] & 0x0F
        if STATE["ext_seq"] is not None and seq != (STATE["ext_seq"] + 1) % 16:
            SEEN["sequence_errors"] += 1
        STATE["ext_seq"] = seq
        note_group(("ext", afb, f[7] & 0x0F), f[8:24])
    else:
        SEEN["bad"] += 1
        return
    if SETTINGS["ack"]:
        line.send(afb)
        STATE["acked"] = True


def run_command(line, c):
    echo = STATE["echo"]
    STATE["echo"] = (echo + 1) & 0xFF
    line.send_body(command_body(echo, line.kp, c))
    f = line.reply(echo)
    RECEIPTS[c.get("id", "?")] = f[4:7].hex(" ").upper() if f is not None and len(f) == 10 else "none"


def write_seen(folder):
    lines = ["%s %d" % (k, v) for k, v in SEEN.items()]
    for (kind, afb, group), (count, data) in sorted(GROUPS.items()):
        lines.append("group %s %d %d %d %s" % (kind, afb, group, count, data))
    for cid, receipt in RECEIPTS.items():
        lines.append("command %s %s" % (cid, receipt))
    sim_state.write_file(os.path.join(folder, "seen.txt"), "\n".join(lines) + "\n")


def apply_set(folder):
    changes = sim_state.take_settings(folder)
    if changes is None:
        return
    if "command" in changes:
        COMMANDS.append(changes.pop("command"))
    SETTINGS.update(changes)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("device")
    parser.add_argument("--state", required=True)
    parser.add_argument("--kp", type=int, default=5)
    parser.add_argument("--with-parent", action="store_true")
    args = parser.parse_args()
    parent = os.getppid()
    fd = os.open(args.device, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    line = Line(fd, args.kp)
    write_seen(args.state)
    with open(os.path.join(args.state, "ready"), "w", encoding="utf-8") as f:
        f.write("ready\n")
    next_store = time.monotonic()
    while True:
        if time.monotonic() >= next_store:
            next_store = time.monotonic() + 0.1
            apply_set(args.state)
            write_seen(args.state)
            if args.with_parent and os.getppid() != parent:
                break
        if SETTINGS["silent"]:
            # What still comes is dropped, so that nothing stale is taken
            # for a reply later.
            if select.select([fd], [], [], 0.05)[0]:
                os.read(fd, 4096)
            line.buf = b""
            continue
        while COMMANDS:
            run_command(line, COMMANDS.pop(0))
        poll(line)
        time.sleep(0.03)
    return 0


if __name__ == "__main__":
    sys.exit(main())
