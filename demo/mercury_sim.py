#!/usr/bin/python3
"""Simulated Mercury electricity meters for the demonstration installation
and the gateway's end-to-end tests; Python 3's standard library only.

    mercury_sim.py [--tcp PORT] [--serial DEVICE] [options]

Meters 1, 2 and 3 answer on every line it serves. A frame is the meter's address, the request or
answer, and the CRC-16/MODBUS of those bytes, low byte first; an answer of
4 bytes carries a status (0 done, 1 bad request or password, 4 clock
corrected today already, 5 channel not open).

    00                      test the channel
    01 level pw[6]          open the channel with the level's password
    08 01                   device parameters: serial, date of make,
                            software version, pulse constant code
    03 08                   freeze the instantaneous values
    08 14 E0                the freeze time, BCD
    08 14 key               a register group of the frozen values
    03 0D s m h             correct the clock (once a day)
    03 0C s m h wd d m y f  set the clock
    08 13                   the newest load-profile record
    06 03 hi lo 0F          the profile record at that address
    05 code tariff          the energy of a month (code 3m) or of yesterday
                            (code 50)
    06 02 hi lo 10          energy at the start of a month or of a day, from
                            the memory at that address

Options:
    --tcp PORT      serves TCP on 127.0.0.1 (0: a free port)
    --serial DEV    serves a serial device as well (a socat pty)
    --state DIR     every 100 ms DIR/seen.txt gets the requests seen as
                    lines "request <address> <code> <count>", "corrected
                    <address> <count>", "set <address> <count>" and "clock
                    <address> <offset ms>" (written to a temporary name,
                    then renamed); DIR/set.json, when it exists, is merged
                    into the meters' state and deleted:
                    {"meters": {"2": {"silent": true}}}
    --demo          the instantaneous values move with the time
    --with-parent   ends when the process that started it is gone

Writes "ready <port>" (or "ready") to DIR/ready, or to the output without
--state, once it serves; ends on SIGTERM.
"""
import argparse
import json
import math
import os
import select
import socket
import sys
import time
import tty

# Register groups: key -> (first quantity, count, bytes per value, divisor,
# sign bit in the top byte).
GROUPS = {
    0x00: (0, 4, 4, 100, 0x80), 0x04: (4, 4, 4, 100, 0x40), 0x08: (8, 4, 4, 100, 0),
    0x10: (12, 3, 3, 100, 0), 0x20: (15, 3, 3, 1000, 0), 0x30: (18, 4, 3, 1000, 0x80),
    0x40: (22, 1, 3, 100, 0), 0x50: (23, 3, 3, 100, 0), 0x60: (26, 3, 2, 100, 0),
    0x70: (29, 1, 2, 1, 0), 0xF0: (30, 4, 4, 1000, 0), 0xF1: (34, 4, 4, 1000, 0),
    0xF2: (38, 4, 4, 1000, 0), 0xF3: (42, 4, 4, 1000, 0), 0xF4: (46, 4, 4, 1000, 0),
}
# Quantities by index: P, Pa, Pb, Pc, Q..., S..., Ua, Ub, Uc, Ia, Ib, Ic,
# cosF..., f, the angles between voltages, the phase angles, t, energies.
QUANTITIES = [
    1500.0, 500.0, 520.0, 480.0, -300.0, -100.0, -110.0, -90.0, 1530.0, 510.0, 530.0, 490.0,
    220.5, 221.0, 219.5, 2.345, 2.4, 2.3, 0.98, 0.97, 0.99, -0.98, 50.0,
    120.0, 240.0, 120.0, 10.0, 12.5, 11.0, 25.0,
] + [12345.678, 10.5, 2000.25, 3.0] + [1000.0 * t + c for t in range(1, 5) for c in range(4)]

STATE = {
    "meters": {
        "1": {
            "passwords": {"1": "010101010101", "2": "020202020202"},
            "serial": [12, 34, 56, 78], "constant": 4,
            # The meter's clock against the host's, ms.
            "clock": 30000,
            "registers": {},
            # Energies: base + 100 x kind + 10 x tariff + channel.
            "energy": 100.0,
            # The load profile: records so far (the newest at 0x10 x that),
            # its period in minutes, raw A+, A-, R+, R- of every record.
            "records": 100, "period": 30, "raw": [100, 50, 20, 10],
            "silent": False,
        },
        "2": {
            "passwords": {"1": "313131313131", "2": "323232323232"},
            "serial": [87, 65, 43, 21], "constant": 3,
            "clock": -2000,
            "registers": {"12": 230.5, "15": 1.5},
            "energy": 200.0,
            "records": 100, "period": 30, "raw": [200, 0, 0, 0],
            "silent": False,
        },
        "3": {
            "passwords": {"1": "010101010101", "2": "020202020202"},
            "serial": [11, 22, 33, 44], "constant": 4,
            "clock": 600000,
            "registers": {"12": 227.25},
            "energy": 300.0,
            "records": 20, "period": 30, "raw": [30, 0, 0, 0],
            "silent": False,
        },
    },
}
# Per address: requests by code, clock corrections and settings.
SEEN = {"requests": {}, "corrected": {}, "set": {}}
# (line, address) -> the level opened; a channel lives as long as its line.
OPEN = {}
FROZEN = {}
CORRECTED_ON = {}
DEMO = False


def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def framed(data):
    c = crc16(data)
    return bytes(data) + bytes([c & 0xFF, c >> 8])


def bcd(v):
    return (v // 10) * 16 + v % 10


def from_bcd(b):
    return (b >> 4) * 10 + (b & 0x0F)


def meter_ms(m):
    return int(time.time() * 1000) + m["clock"]


def local(ms):
    return time.localtime(ms // 1000)


def group_value(value, size, sign):
    """The value's bytes in the group format: 4 b0 b1 b2 b3 of
    (b1 & 3F) b0 b3 b2; 3 b0 b1 b2 of b0 b2 b1; 2 b0 b1 of b1 b0."""
    raw = int(round(abs(value)))
    negative = value < 0 and sign
    if size == 4:
        b1 = (raw >> 24) & 0x3F | (sign if negative else 0)
        return bytes([(raw >> 16) & 0xFF, b1, raw & 0xFF, (raw >> 8) & 0xFF])
    if size == 3:
        top = (raw >> 16) & (0x3F if sign else 0xFF) | (sign if negative else 0)
        return bytes([top, raw & 0xFF, (raw >> 8) & 0xFF])
    return bytes([raw & 0xFF, (raw >> 8) & 0xFF])


def energy_bytes(values):
    out = bytearray()
    for v in values:
        raw = int(round(v * 10000)) & 0xFFFFFFFF
        out += bytes([(raw >> 16) & 0xFF, raw >> 24, raw & 0xFF, (raw >> 8) & 0xFF])
    return bytes(out)


def quantity(m, index):
    value = m["registers"].get(str(index), QUANTITIES[index] if index < len(QUANTITIES) else 0.0)
    if DEMO and 12 <= index < 18:
        value *= 1 + 0.01 * math.sin(time.time() / 10 + index)
    return value


def energies(m, kind, tariff):
    return [m["energy"] + 100 * kind + 10 * tariff + c for c in range(4)]


def memory_energy(address):
    """(kind, tariff) of a start-of-period address: months m 1-12 at
    (m - 1) x 55 + 2AA + tariff x 11, yesterday at 6FB, today at 6A6."""
    for tariff in range(5):
        for month in range(1, 13):
            if address == (month - 1) * 0x55 + 0x2AA + tariff * 0x11:
                return 2, tariff
        if address in (0x6FB + tariff * 0x11, 0x6A6 + tariff * 0x11):
            return 3, tariff
    return None


def profile_newest(m):
    period = m["period"] * 60000
    newest = meter_ms(m) // period * period
    return 0x10 * m["records"], newest


def profile_record(m, address):
    last, newest = profile_newest(m)
    back = (last - address) // 0x10
    if address % 0x10 or back < 0 or back >= m["records"]:
        return bytes([0] * 7 + [0xFF] * 8)
    t = local(newest - back * m["period"] * 60000)
    raw = m["raw"]
    out = bytes([0, bcd(t.tm_hour), bcd(t.tm_min), bcd(t.tm_mday), bcd(t.tm_mon), bcd(t.tm_year - 2000),
                 m["period"]])
    return out + b"".join(bytes([r & 0xFF, r >> 8]) for r in raw)


def count(table, address):
    table[address] = table.get(address, 0) + 1


def answer(request, line):
    """The answer to one checked request, or None."""
    address = request[0]
    m = STATE["meters"].get(str(address))
    if m is None:
        return None
    body = request[1:-2]
    code = body[0]
    counts = SEEN["requests"].setdefault(str(address), {})
    counts[str(code)] = counts.get(str(code), 0) + 1
    if m.get("silent"):
        return None
    head = bytes([address])

    def status(s):
        return framed(head + bytes([s]))

    if code == 0x00:
        return status(0)
    if code == 0x01:
        level = str(body[1])
        if len(body) != 8 or m["passwords"].get(level) != body[2:8].hex().upper():
            return status(1)
        OPEN[(line, address)] = body[1]
        return status(0)
    if (line, address) not in OPEN:
        return status(5)
    if code == 0x08 and body[1:] == b"\x01":
        data = bytes(m["serial"]) + bytes([15, 6, 23, 7, 1, 0, 0, m["constant"], 0, 0, 0, 0])
        return framed(head + data)
    if code == 0x03 and body[1:] == b"\x08":
        FROZEN[address] = meter_ms(m)
        return status(0)
    if code == 0x08 and body[1:] == b"\x14\xE0":
        t = local(FROZEN.get(address, meter_ms(m)))
        wd = (t.tm_wday + 1) % 7
        return framed(head + bytes([bcd(t.tm_sec), bcd(t.tm_min), bcd(t.tm_hour), wd, bcd(t.tm_mday),
                                    bcd(t.tm_mon), bcd(t.tm_year - 2000), 0]))
    if code == 0x08 and len(body) == 3 and body[1] == 0x14 and body[2] in GROUPS:
        first, n, size, divisor, sign = GROUPS[body[2]]
        data = b"".join(group_value(quantity(m, first + i) * divisor, size, sign) for i in range(n))
        return framed(head + data)
    if code == 0x03 and len(body) == 5 and body[1] == 0x0D:
        day = time.strftime("%Y%m%d", local(meter_ms(m)))
        if CORRECTED_ON.get(address) == day:
            return status(4)
        CORRECTED_ON[address] = day
        set_time_of_day(m, from_bcd(body[4]), from_bcd(body[3]), from_bcd(body[2]))
        count(SEEN["corrected"], str(address))
        return status(0)
    if code == 0x03 and len(body) == 10 and body[1] == 0x0C:
        target = time.mktime((2000 + from_bcd(body[8]), from_bcd(body[7]), from_bcd(body[6]), from_bcd(body[4]),
                              from_bcd(body[3]), from_bcd(body[2]), 0, 0, -1))
        m["clock"] = int(target * 1000) - int(time.time() * 1000)
        count(SEEN["set"], str(address))
        return status(0)
    if code == 0x08 and body[1:] == b"\x13":
        last, newest = profile_newest(m)
        t = local(newest)
        return framed(head + bytes([last >> 8, last & 0xFF, 0, bcd(t.tm_hour), bcd(t.tm_min), bcd(t.tm_mday),
                                    bcd(t.tm_mon), bcd(t.tm_year - 2000), m["period"]]))
    if code == 0x06 and len(body) == 5 and body[1] == 0x03 and body[4] == 0x0F:
        return framed(head + profile_record(m, body[2] << 8 | body[3]))
    if code == 0x05 and len(body) == 3 and body[1] >> 4 in (3, 5) and body[2] <= 5:
        kind = 0 if body[1] >> 4 == 3 else 1
        return framed(head + energy_bytes(energies(m, kind, body[2])))
    if code == 0x06 and len(body) == 5 and body[1] == 0x02 and body[4] == 0x10:
        found = memory_energy(body[2] << 8 | body[3])
        if found is None:
            return status(1)
        return framed(head + energy_bytes(energies(m, *found)))
    return status(1)


def set_time_of_day(m, hour, minute, second):
    now = meter_ms(m)
    t = local(now)
    target = time.mktime((t.tm_year, t.tm_mon, t.tm_mday, hour, minute, second, 0, 0, -1)) * 1000
    m["clock"] += int(target) - now // 1000 * 1000


# Request lengths by code (and for 08, 03 and 06 by the next byte), CRC
# included.
def request_length(buf):
    code = buf[1]
    if code == 0x00:
        return 4
    if code == 0x01:
        return 11
    if code == 0x05:
        return 6
    if len(buf) < 3:
        return 0
    sub = buf[2]
    if code == 0x08:
        return 6 if sub == 0x14 else 5
    if code == 0x03:
        return {0x08: 5, 0x0D: 8, 0x0C: 13}.get(sub, -1)
    if code == 0x06:
        return 8
    return -1


def take_requests(buf, replies, line):
    """Handles the complete requests at the start of buf; the bytes left."""
    while len(buf) >= 2:
        n = request_length(buf)
        if n == 0 or len(buf) < max(n, 4):
            break
        if n < 0 or crc16(buf[:n - 2]) != (buf[n - 2] | buf[n - 1] << 8):
            buf = buf[1:]
            continue
        reply = answer(buf[:n], line)
        buf = buf[n:]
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
    for address, counts in SEEN["requests"].items():
        for code, n in counts.items():
            lines.append("request %s %s %d" % (address, code, n))
    for key in ("corrected", "set"):
        for address, n in SEEN[key].items():
            lines.append("%s %s %d" % (key, address, n))
    for address, m in STATE["meters"].items():
        lines.append("clock %s %d" % (address, m["clock"]))
    write_file(os.path.join(folder, "seen.txt"), "\n".join(lines) + "\n")


def apply_set(folder):
    # The test renames a complete file into place.
    path = os.path.join(folder, "set.json")
    try:
        with open(path, encoding="utf-8") as f:
            changes = json.load(f)
    except FileNotFoundError:
        return
    os.remove(path)
    merge(STATE, changes)


def main():
    global DEMO
    parser = argparse.ArgumentParser()
    parser.add_argument("--tcp", type=int)
    parser.add_argument("--serial")
    parser.add_argument("--state")
    parser.add_argument("--demo", action="store_true")
    parser.add_argument("--with-parent", action="store_true")
    args = parser.parse_args()
    DEMO = args.demo
    if args.tcp is None and not args.serial:
        parser.error("--tcp or --serial")
    parent = os.getppid()
    server = None
    # fd -> bytes not yet taken
    lines = {}
    ready = "ready"
    if args.tcp is not None:
        server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        server.bind(("127.0.0.1", args.tcp))
        server.listen(4)
        ready = "ready %d" % server.getsockname()[1]
    serial = None
    if args.serial:
        serial = os.open(args.serial, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(serial)
        lines[serial] = b""
    if args.state:
        write_seen(args.state)
        write_file(os.path.join(args.state, "ready"), ready + "\n")
    else:
        print(ready, flush=True)
    sockets = {}
    next_store = time.monotonic()
    while True:
        watched = list(lines) + ([server.fileno()] if server else [])
        readable, _, _ = select.select(watched, [], [], 0.02)
        for fd in readable:
            if server and fd == server.fileno():
                conn, _ = server.accept()
                sockets[conn.fileno()] = conn
                lines[conn.fileno()] = b""
                continue
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                chunk = b""
            if not chunk:
                if fd == serial:
                    return 0
                sockets.pop(fd).close()
                del lines[fd]
                for key in [k for k in OPEN if k[0] == fd]:
                    del OPEN[key]
                continue
            replies = []
            lines[fd] = take_requests(lines[fd] + chunk, replies, fd)
            for reply in replies:
                os.write(fd, reply)
        if time.monotonic() >= next_store:
            next_store = time.monotonic() + 0.1
            if args.state:
                apply_set(args.state)
                write_seen(args.state)
            if args.with_parent and os.getppid() != parent:
                break
    return 0


if __name__ == "__main__":
    sys.exit(main())
