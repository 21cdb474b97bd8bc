#!/usr/bin/python3
"""Simulated xx3020 measuring instruments on one serial line, for the
gateway's end-to-end tests; Python 3's standard library only.

    xx3020_sim.py DEVICE --state DIR [--with-parent]

Request, 8 bytes: 10, the address, the function code (high byte first),
00 00, the sum of bytes 1-5 modulo 256, 16. An instrument answers a
request for one of its codes with 10 bytes: 10, the address, the code's
high byte, the fault flags (signed 16 bits, little-endian), the mantissa
(signed 16 bits, little-endian), the exponent (signed 8 bits), the sum of
bytes 1-7 modulo 256, 16. The value is mantissa x 2^exponent. Requests
with a wrong checksum, or for an unknown address or code, get no answer.

Options:
    --state DIR     every 100 ms DIR/seen.txt gets the requests seen as
                    lines "request <address> <code> <count>" (written to a
                    temporary name, then renamed), and DIR/set.json, when it
                    exists, is merged into the state and deleted:
                    {"instruments": {"200": {"0500": [256, -4, 32769]}},
                     "silent": [200]}
                    (codes as four hex digits, values [mantissa, exponent,
                    fault flags])
    --with-parent   ends when the process that started it is gone

Writes DIR/ready once the line is open; ends on SIGTERM.
"""
import argparse
import json
import os
import select
import sys
import time
import tty

STATE = {
    # address -> code -> [mantissa, exponent, fault flags]
    "instruments": {
        "200": {"0500": [256, -4, 0], "0105": [-3, 1, 0], "0a00": [5, -1, 0]},
        "17": {"0700": [25, 2, 0]},
    },
    # Addresses that do not answer.
    "silent": [],
}
# address -> code -> requests seen
SEEN = {}


def checksum(data):
    return sum(data) & 0xFF


def le16(value):
    value &= 0xFFFF
    return bytes([value & 0xFF, value >> 8])


def handle(request):
    """The answer to one well-formed request, or None."""
    address = request[1]
    code = request[2] << 8 | request[3]
    counts = SEEN.setdefault(address, {})
    counts[code] = counts.get(code, 0) + 1
    if address in STATE["silent"]:
        return None
    registers = STATE["instruments"].get(str(address))
    if registers is None:
        return None
    entry = registers.get("%04x" % code)
    if entry is None:
        return None
    mantissa, exponent, flags = entry
    body = bytes([address, request[2]]) + le16(flags) + le16(mantissa) + bytes([exponent & 0xFF])
    return b"\x10" + body + bytes([checksum(body)]) + b"\x16"


def take_requests(buf, replies):
    """Handles the complete requests at the start of buf, appending their
    answers to replies; the bytes left for later."""
    while len(buf) >= 8:
        start = buf.find(b"\x10")
        if start < 0:
            return b""
        buf = buf[start:]
        if len(buf) < 8:
            break
        request = buf[:8]
        if request[7] != 0x16 or request[6] != checksum(request[1:6]):
            buf = buf[1:]
            continue
        buf = buf[8:]
        reply = handle(request)
        if reply:
            replies.append(reply)
    return buf


def merge(target, changes):
    for key, value in changes.items():
        if isinstance(value, dict) and isinstance(target.get(key), dict):
            merge(target[key], value)
        else:
            target[key] = value


def write_file(path, text):
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(path + ".tmp", path)


def write_seen(folder):
    lines = []
    for address, counts in SEEN.items():
        for code, count in counts.items():
            lines.append("request %d %d %d" % (address, code, count))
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
    merge(STATE, changes)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("device")
    parser.add_argument("--state", required=True)
    parser.add_argument("--with-parent", action="store_true")
    args = parser.parse_args()
    parent = os.getppid()
    fd = os.open(args.device, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    write_seen(args.state)
    with open(os.path.join(args.state, "ready"), "w", encoding="utf-8") as f:
        f.write("ready\n")
    buf = b""
    next_store = time.monotonic()
    while True:
        readable, _, _ = select.select([fd], [], [], 0.02)
        if readable:
            chunk = os.read(fd, 4096)
            if not chunk:
                break
            replies = []
            buf = take_requests(buf + chunk, replies)
            for reply in replies:
                os.write(fd, reply)
        if time.monotonic() >= next_store:
            next_store = time.monotonic() + 0.1
            apply_set(args.state)
            write_seen(args.state)
            if args.with_parent and os.getppid() != parent:
                break
    return 0


if __name__ == "__main__":
    sys.exit(main())
