#!/usr/bin/python3
"""A simulated PC6806 transducer and MS1218C temperature unit on one serial
line, for the gateway's end-to-end tests; Python 3's standard library only.

    meter_sim.py DEVICE --state DIR [--with-parent]

Both devices share the line and its frame format: 05 64, then the data cut
into blocks of at most 14 bytes, each followed by its CRC-16 (polynomial
0x9EB3, most significant bit first, initial value 0, high byte first). A
request is one block: L 0, a zero byte, the address (little-endian), the
request code and its data.

    PC6806 (its "pc" address)   08 identification; 05 telecontrol: byte 7 the
                                outputs ту1-4, no answer; 07 data: bytes 7-10
                                the groups asked for
    MS1218C (its "ms" address)  08 identification; 88 sensor count;
                                89 channel temperatures with their validity

Options:
    --state DIR     every 100 ms DIR/store.json gets the state with the
                    requests seen, and DIR/seen.txt the same as lines
                    "request <address> <code> <count>", "telecontrol <byte>..."
                    and "outputs <byte>" (each written to a temporary name,
                    then renamed), and DIR/set.json, when it exists, is
                    merged into the state and deleted:
                    {"pc": {"inputs": 128}, "silent": [2]}
    --with-parent   ends when the process that started it is gone

Writes DIR/ready once the device is open; ends on SIGTERM.
"""
import argparse
import json
import os
import select
import sys
import time
import tty

STATE = {
    "pc": {
        "address": 1,
        # I (mA), U (0.1 V), P and Q (0.1 W, 0.1 var) of phases A, B and C
        "phases": [[5000, 2200, 11000, 500], [4000, 2210, 8800, 0], [3000, 2190, 6600, -500]],
        "period": 49152,  # 2457600 / period = 50 Hz
        "inputs": 0,  # тс1-8 in bits 0-7
        "outputs": 0,  # ту1-4 in bits 0-3, as the last telecontrol request left them
        "t": 781,  # x 0.032
        "p": 2640000,  # total P and Q, 0.01 W and 0.01 var, signed 24-bit
        "q": -50000,
        "line": [3810, 3805, 3800, 25, 12],  # Uab, Ubc, Uca (0.1 V), I0 (mA), U0 (0.1 V)
    },
    "ms": {
        "address": 2,
        "count": 8,
        "temps": [344, -8, 0, 1601, 0, 0, 0, 0],  # x 0.0625 °C
        "valid": 0x0B,
    },
    # Addresses that do not answer.
    "silent": [],
}
# Requests seen: address -> request code -> count; the telecontrol output
# bytes in order.
SEEN = {"requests": {}, "telecontrol": []}


def crc16(data):
    crc = 0
    for b in data:
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x9EB3) if crc & 0x8000 else crc << 1
            crc &= 0xFFFF
    return crc


def frame(data):
    out = bytearray(b"\x05\x64")
    for at in range(0, len(data), 14):
        block = bytes(data[at:at + 14])
        crc = crc16(block)
        out += block + bytes([crc >> 8, crc & 0xFF])
    return bytes(out)


def le(value, size):
    value &= (1 << (8 * size)) - 1
    return bytes((value >> (8 * i)) & 0xFF for i in range(size))


def answer(address, payload):
    # The frame carries at least one whole block: short payloads are padded.
    payload = bytes(payload) + bytes(max(0, 10 - len(payload)))
    return frame(bytes([len(payload) + 4, 0]) + le(address, 2) + payload)


def pc_data(pc, mask):
    out = bytearray()
    for i, group in enumerate((0x1, 0x2, 0x4)):
        if mask & group:
            current, voltage, active, reactive = pc["phases"][i]
            out += le(current, 2) + le(voltage, 2) + le(active, 2) + le(reactive, 2)
    if mask & 0x80:
        out += le(pc["period"], 2) + bytes([pc["outputs"] & 0x0F, pc["inputs"] & 0xFF, 0, 0, 0])
        out += le(pc["t"], 2) + b"\x00"
    if mask & 0x2000:
        out += le(pc["p"], 3) + le(pc["q"], 3)
    if mask & 0x8000:
        for v in pc["line"]:
            out += le(v, 2)
    return out


def handle(request):
    """The answer to one checked request, or None."""
    address = request[4] | request[5] << 8
    code = request[6]
    counts = SEEN["requests"].setdefault(str(address), {})
    counts[str(code)] = counts.get(str(code), 0) + 1
    if address in STATE["silent"]:
        return None
    pc, ms = STATE["pc"], STATE["ms"]
    if address == pc["address"]:
        if code == 8:
            return answer(address, [0x68, 0x06, 0x02, 0x31, 0x40, 0x05, 0x00, 0x07, 0x39, 0x30])
        if code == 5:
            pc["outputs"] = request[7] & 0x0F
            SEEN["telecontrol"].append(request[7])
            return None
        if code == 7:
            mask = request[7] | request[8] << 8 | request[9] << 16 | request[10] << 24
            return answer(address, pc_data(pc, mask))
    if address == ms["address"]:
        if code == 8:
            return answer(address, [0x12, 0x18, 0x03, 0x04, 0, 0, 0, 0x09, 0x10, 0x27])
        if code == 0x88:
            return answer(address, [ms["count"]])
        if code == 0x89:
            out = bytearray()
            for j in range(ms["count"]):
                out += le(ms["temps"][j] if j < len(ms["temps"]) else 0, 2)
            return answer(address, out + bytes([ms["valid"] & 0xFF]))
    return None


def take_requests(buf, replies):
    """Handles the complete requests at the start of buf, appending their
    answers to replies; the bytes left for later."""
    while len(buf) >= 18:
        start = buf.find(b"\x05\x64")
        if start < 0:
            return buf[-1:]
        buf = buf[start:]
        if len(buf) < 18:
            break
        request = buf[:18]
        if crc16(request[2:16]) != (request[16] << 8 | request[17]):
            buf = buf[1:]
            continue
        buf = buf[18:]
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


def write_store(folder):
    write_file(os.path.join(folder, "store.json"), json.dumps({"state": STATE, "seen": SEEN}))
    lines = []
    for address, counts in SEEN["requests"].items():
        for code, count in counts.items():
            lines.append("request %s %s %d" % (address, code, count))
    lines.append(" ".join(["telecontrol"] + [str(b) for b in SEEN["telecontrol"]]))
    lines.append("outputs %d" % STATE["pc"]["outputs"])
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
    write_store(args.state)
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
            write_store(args.state)
            if args.with_parent and os.getppid() != parent:
                break
    return 0


if __name__ == "__main__":
    sys.exit(main())
