#!/usr/bin/python3
"""Simulated DNP3 outstations for the demonstration installation and the
gateway's tests; Python 3's standard library only, written from IEEE 1815.

    dnp3_sim.py [--tcp PORT] [--serial DEVICE] [--address A]... [options]

Each outstation answers its master on every line it serves:
  link layer    REQUEST LINK STATUS, RESET LINK STATES, TEST LINK STATES,
                USER DATA with and without confirmation; CRCs checked and
                made (CRC-16/DNP); frames of other addresses are ignored
  transport     requests reassembled, responses cut into 249-octet segments
  application   READ of class 0 (static data: g1v2, g3v2, g10v2, g20v1,
                g30v1/v2/v5, g40v1) and of classes 1-3 (events: g2v2, g2v3
                after a g51v1, g32v3, g32v7 for float inputs); responses over the fragment size go in
                several fragments, each after the confirm of the one before;
                event data asks for a confirm and is dropped once confirmed;
                unsolicited responses on request; DELAY MEASUREMENT with
                g52v2 (g52v1 with --coarse-delay); WRITE of the time (g50v1)
                and of the restart bit (g80v1 index 7); SELECT, OPERATE,
                DIRECT OPERATE and DIRECT OPERATE NO ACK of g12v1 and g41v1-4,
                echoed with the chosen status (an OPERATE without its SELECT
                gets NO_SELECT)
  IIN           device restart set at start (--no-restart: clear), need-time
                on request, class 1 events available, function and object
                unknown, parameter error

Options:
    --tcp PORT        serves TCP on 127.0.0.1 (0: a free port)
    --serial DEV      serves a serial device as well (a socat pty)
    --address A       an outstation address (repeatable; default 10)
    --master M        the master's address (default 1)
    --points FILE     the initial point table (JSON, as "points" below)
    --fragment N      the largest response fragment, octets (default 2048)
    --coarse-delay    delay measurements answer g52v1 (seconds)
    --no-restart      the restart bit starts clear
    --state DIR       the control folder (below)
    --demo            some points move with the time
    --with-parent     ends when the process that started it is gone

The control folder:
    DIR/control.json  when it appears, it is applied and deleted (write it
                      under another name and rename it into place):
        {"station": 10,
         "set": [{"type": "ai", "index": 0, "value": 5.5, "flags": 1,
                  "event": true, "relative": false, "time": MS}],
         "unsolicited": true,     send the pending events unsolicited now
         "iin_set": 16, "iin_clear": 128,
         "status": 4,             the status of command echoes from now on
         "fragment": 200,
         "pause": true}           answer nothing (false: answer again)
    DIR/state.json    every 50 ms, under "s" + the address: every station's
                      points, IIN, clock offset, last time write, the
                      commands operated and the counts of confirms
    DIR/requests.txt  one line per request as it comes:
                      "<ms> <line> <station> link <function>" or
                      "<ms> <line> <station> app <function> <fragment hex>"
    DIR/frames.txt    one line per link frame: "<ms> <line> I|O <hex>"
    DIR/ready         "ready <port>" (or "ready") once it serves

Point types: "bi", "di", "bo", "ci", "ai", "ao"; a point is
{"value": v, "flags": f} (flags default 1, ONLINE); an analog input may add
"var": 1, 2 or 5 (32-bit, 16-bit, float).
"""
import argparse
import json
import math
import os
import select
import socket
import struct
import sys
import time
import tty

FIR, FIN, CON, UNS = 0x80, 0x40, 0x20, 0x10
IIN_CLASS1, IIN_NEED_TIME, IIN_RESTART = 0x0002, 0x0010, 0x0080
IIN_FUNC_UNKNOWN, IIN_OBJECT_UNKNOWN, IIN_PARAM_ERROR = 0x0100, 0x0200, 0x0400
TYPES = ("bi", "di", "bo", "ci", "ai", "ao")
# Sizes of the command objects by (group, variation).
COMMAND_SIZES = {(12, 1): 11, (41, 1): 5, (41, 2): 3, (41, 3): 5, (41, 4): 9}
SELECT_TIMEOUT = 10.0
UNSOLICITED_TIMEOUT = 5.0
# Events kept at most; older ones are lost, as in a full event buffer.
EVENT_LIMIT = 1000

DEFAULT_POINTS = {
    "bi": {"0": {"value": 1}, "1": {"value": 0}, "2": {"value": 1, "flags": 0}},
    "di": {"0": {"value": 2}, "1": {"value": 0}},
    "bo": {"0": {"value": 0}, "1": {"value": 0}},
    "ci": {"0": {"value": 1000}},
    "ai": {"0": {"value": 1234}, "1": {"value": 300, "var": 2}, "2": {"value": 12.5, "var": 5},
           "3": {"value": 99, "flags": 0x21}},
    "ao": {"0": {"value": 0}},
}

ARGS = None
STATIONS = {}
LOG_FILES = {}


def now_ms():
    return int(time.time() * 1000)


# ---- CRC and link frames ----

def crc_dnp(data):
    crc = 0
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA6BC if crc & 1 else crc >> 1
    return (~crc) & 0xFFFF


def with_crc(block):
    c = crc_dnp(block)
    return bytes(block) + bytes([c & 0xFF, c >> 8])


def link_frame(ctrl, dest, src, data=b""):
    out = with_crc(bytes([0x05, 0x64, 5 + len(data), ctrl, dest & 0xFF, dest >> 8, src & 0xFF, src >> 8]))
    for i in range(0, len(data), 16):
        out += with_crc(data[i:i + 16])
    return out


def take_frames(buf):
    """The whole frames with good CRCs at the front of buf, and the rest;
    octets that cannot start a frame are dropped."""
    frames = []
    while True:
        start = buf.find(b"\x05\x64")
        if start < 0:
            return frames, buf[-1:] if buf.endswith(b"\x05") else b""
        buf = buf[start:]
        if len(buf) < 10:
            return frames, buf
        if buf[2] < 5 or crc_dnp(buf[:8]) != (buf[8] | buf[9] << 8):
            buf = buf[1:]
            continue
        n = buf[2] - 5
        total = 10 + n + 2 * ((n + 15) // 16)
        if len(buf) < total:
            return frames, buf
        data = b""
        good = True
        at = 10
        while at < total:
            size = min(16, total - at - 2)
            block = buf[at:at + size]
            good = good and crc_dnp(block) == (buf[at + size] | buf[at + size + 1] << 8)
            data += block
            at += size + 2
        if good:
            frames.append((buf[:total], buf[3], buf[4] | buf[5] << 8, buf[6] | buf[7] << 8, data))
        buf = buf[total:]


# ---- the log files of the control folder ----

def append(name, line):
    if not ARGS.state:
        return
    f = LOG_FILES.get(name)
    if f is None:
        f = open(os.path.join(ARGS.state, name), "a", encoding="utf-8")
        LOG_FILES[name] = f
    f.write(line + "\n")
    f.flush()


def write_file(path, text):
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(path + ".tmp", path)


# ---- points and objects ----

def point(station, kind, index):
    return station["points"].get(kind, {}).get(str(index))


def flags_of(p):
    return int(p.get("flags", 1)) & 0xFF


def static_blocks(station):
    """The class 0 object blocks: (header, objects) per run of points of one
    type and variation with consecutive indexes, at most 64 points each."""
    blocks = []
    table = station["points"]
    for kind in TYPES:
        points = table.get(kind, {})
        indexes = sorted(int(i) for i in points)
        runs = []
        for i in indexes:
            var = variation(kind, points[str(i)])
            if runs and runs[-1][2] == var and runs[-1][1] == i - 1 and i - runs[-1][0] < 64:
                runs[-1][1] = i
            else:
                runs.append([i, i, var])
        for first, last, var in runs:
            group = {"bi": 1, "di": 3, "bo": 10, "ci": 20, "ai": 30, "ao": 40}[kind]
            if last < 256:
                header = bytes([group, var, 0x00, first, last])
            else:
                header = bytes([group, var, 0x01]) + struct.pack("<HH", first, last)
            body = b"".join(static_object(kind, var, points[str(i)]) for i in range(first, last + 1))
            blocks.append(header + body)
    return blocks


def variation(kind, p):
    if kind == "ai":
        return int(p.get("var", 1))
    return {"bi": 2, "di": 2, "bo": 2, "ci": 1, "ao": 1}[kind]


def static_object(kind, var, p):
    f = flags_of(p)
    v = p.get("value", 0)
    if kind in ("bi", "bo"):
        return bytes([(f & 0x7F) | (0x80 if v else 0)])
    if kind == "di":
        return bytes([(f & 0x3F) | ((int(v) & 3) << 6)])
    if kind == "ci":
        return bytes([f]) + struct.pack("<I", int(v) & 0xFFFFFFFF)
    if kind == "ai" and var == 2:
        return bytes([f]) + struct.pack("<h", max(-32768, min(32767, int(v))))
    if kind == "ai" and var == 5:
        return bytes([f]) + struct.pack("<f", float(v))
    return bytes([f]) + struct.pack("<i", max(-2147483648, min(2147483647, int(v))))


def event_blocks(station):
    """The pending events as object blocks, one event each."""
    blocks = []
    for e in station["events"]:
        f = e["flags"]
        if e["kind"] == "bi" and e.get("relative"):
            # The common time of occurrence and its event stay in one fragment.
            cto = e["time"] - 100
            blocks.append(bytes([51, 1, 0x07, 1]) + struct.pack("<Q", cto)[:6] +
                          bytes([2, 3, 0x28, 1, 0]) + struct.pack("<H", e["index"]) +
                          bytes([(f & 0x7F) | (0x80 if e["value"] else 0)]) + struct.pack("<H", 100))
        elif e["kind"] == "bi":
            blocks.append(bytes([2, 2, 0x28, 1, 0]) + struct.pack("<H", e["index"]) +
                          bytes([(f & 0x7F) | (0x80 if e["value"] else 0)]) + struct.pack("<Q", e["time"])[:6])
        elif e["kind"] == "ai" and e.get("float"):
            blocks.append(bytes([32, 7, 0x28, 1, 0]) + struct.pack("<H", e["index"]) + bytes([f]) +
                          struct.pack("<f", float(e["value"])) + struct.pack("<Q", e["time"])[:6])
        elif e["kind"] == "ai":
            blocks.append(bytes([32, 3, 0x28, 1, 0]) + struct.pack("<H", e["index"]) + bytes([f]) +
                          struct.pack("<i", max(-2147483648, min(2147483647, int(e["value"])))) +
                          struct.pack("<Q", e["time"])[:6])
    return blocks


def set_point(station, change):
    kind = change["type"]
    index = int(change["index"])
    p = station["points"].setdefault(kind, {}).setdefault(str(index), {"value": 0})
    if "value" in change:
        p["value"] = change["value"]
    if "flags" in change:
        p["flags"] = change["flags"]
    if "var" in change:
        p["var"] = change["var"]
    if change.get("event") and kind in ("bi", "ai") and len(station["events"]) < EVENT_LIMIT:
        station["events"].append({"kind": kind, "index": index, "value": p["value"], "flags": flags_of(p),
                                  "time": int(change.get("time", station_ms(station))),
                                  "relative": bool(change.get("relative")),
                                  "float": kind == "ai" and int(p.get("var", 1)) == 5})


def station_ms(station):
    return now_ms() + station["clock_offset"]


# ---- application layer ----

class Line:
    """One TCP connection or serial line."""

    def __init__(self, fd, number):
        self.fd = fd
        self.number = number
        self.buf = b""
        # station address -> reassembled request
        self.requests = {}

    def send(self, frame):
        append("frames.txt", "%d %d O %s" % (now_ms(), self.number, frame.hex(" ").upper()))
        try:
            os.write(self.fd, frame)
        except OSError:
            pass


def new_station(address, points):
    return {
        "address": address,
        "points": json.loads(json.dumps(points)),
        "events": [],
        "iin": 0 if ARGS.no_restart else IIN_RESTART,
        "clock_offset": 0,
        "last_time_write": None,
        "operated": [],
        "status": 0,
        "fragment": ARGS.fragment,
        "paused": False,
        "selected": None,
        # The fragments of the response under way and the events it carries.
        "pending": [],
        "pending_events": 0,
        "unsol_seq": 0,
        "unsol_pending": None,
        "tseq": 0,
        "confirms": 0,
        "unsolicited_sent": 0,
        "unsolicited_confirmed": 0,
        "events_confirmed": 0,
        "requests": 0,
    }


def iin_of(station):
    iin = station["iin"]
    if station["events"]:
        iin |= IIN_CLASS1
    return iin


def send_fragment(line, station, app):
    """app cut into transport segments in USER DATA frames."""
    chunks = [app[i:i + 249] for i in range(0, len(app), 249)] or [b""]
    for i, chunk in enumerate(chunks):
        th = (0x40 if i == 0 else 0) | (0x80 if i == len(chunks) - 1 else 0) | station["tseq"]
        station["tseq"] = (station["tseq"] + 1) & 0x3F
        line.send(link_frame(0x44, ARGS.master, station["address"], bytes([th]) + chunk))


def respond(line, station, seq, blocks, extra_iin=0, events=0):
    """A solicited response of the blocks, in as many fragments as the
    fragment size asks; every fragment but the last asks for a confirm, the
    last too when it carries events."""
    room = max(16, station["fragment"] - 4)
    fragments = []
    cur = b""
    for b in blocks:
        if cur and len(cur) + len(b) > room:
            fragments.append(cur)
            cur = b""
        cur += b
    fragments.append(cur)
    station["pending"] = []
    station["pending_events"] = events
    for i, body in enumerate(fragments):
        last = i == len(fragments) - 1
        ac = (FIR if i == 0 else 0) | (FIN if last else 0) | ((seq + i) & 15)
        if not last or events:
            ac |= CON
        station["pending"].append((ac, body, extra_iin))
    send_next(line, station)


def send_next(line, station):
    if not station["pending"]:
        return
    ac, body, extra = station["pending"][0]
    iin = iin_of(station) | extra
    send_fragment(line, station, bytes([ac, 0x81, iin & 0xFF, iin >> 8]) + body)
    if not ac & CON:
        station["pending"] = []


def confirmed(line, station, ac):
    seq = ac & 15
    station["confirms"] += 1
    if ac & UNS:
        u = station["unsol_pending"]
        if u is not None and u[0] == seq:
            station["unsolicited_confirmed"] += 1
            del station["events"][:u[1]]
            station["unsol_pending"] = None
        return
    if not station["pending"] or station["pending"][0][0] & 15 != seq:
        return
    station["pending"].pop(0)
    if station["pending"]:
        send_next(line, station)
    elif station["pending_events"]:
        station["events_confirmed"] += station["pending_events"]
        del station["events"][:station["pending_events"]]
        station["pending_events"] = 0


def send_unsolicited(line, station):
    seq = station["unsol_seq"]
    station["unsol_seq"] = (seq + 1) & 15
    events = len(station["events"])
    iin = iin_of(station)
    body = b"".join(event_blocks(station))
    station["unsol_pending"] = (seq, events, time.monotonic())
    station["unsolicited_sent"] += 1
    send_fragment(line, station, bytes([FIR | FIN | CON | UNS | seq, 0x82, iin & 0xFF, iin >> 8]) + body)


def headers(objects):
    """The object headers of a request: (group, var, qualifier, indexes or
    None for all, data octets after the header, what follows); raises
    ValueError on a malformed one."""
    out = []
    at = 0
    while at < len(objects):
        if len(objects) - at < 3:
            raise ValueError("short header")
        group, var, q = objects[at], objects[at + 1], objects[at + 2]
        at += 3
        prefix, rng = q >> 4, q & 0x0F
        if rng == 6:
            out.append((group, var, q, None, b""))
            continue
        if rng in (0, 1):
            w = 1 if rng == 0 else 2
            first = int.from_bytes(objects[at:at + w], "little")
            last = int.from_bytes(objects[at + w:at + 2 * w], "little")
            at += 2 * w
            if last < first:
                raise ValueError("range")
            indexes = list(range(first, last + 1))
            if (group, var) == (80, 1):
                n = (len(indexes) + 7) // 8
                out.append((group, var, q, indexes, objects[at:at + n]))
                at += n
                continue
            size = object_size(group, var)
            out.append((group, var, q, indexes, objects[at:at + size * len(indexes)]))
            at += size * len(indexes)
            continue
        if rng in (7, 8):
            w = 1 if rng == 7 else 2
            count = int.from_bytes(objects[at:at + w], "little")
            at += w
            size = object_size(group, var)
            if prefix == 0:
                out.append((group, var, q, None, objects[at:at + size * count]))
                at += size * count
                continue
            if prefix not in (1, 2):
                raise ValueError("prefix")
            items = []
            for _ in range(count):
                index = int.from_bytes(objects[at:at + prefix], "little")
                at += prefix
                items.append((index, objects[at:at + size]))
                at += size
            out.append((group, var, q, items, b""))
            continue
        raise ValueError("qualifier")
    if at > len(objects):
        raise ValueError("cut")
    return out


def object_size(group, var):
    if (group, var) in COMMAND_SIZES:
        return COMMAND_SIZES[(group, var)]
    if (group, var) == (50, 1):
        return 6
    if group == 60:
        return 0
    raise ValueError("object")


def operate(station, fc, group, var, index, data):
    """Applies one command object to the points and records it."""
    rec = {"fc": fc, "group": group, "var": var, "index": index, "time": now_ms()}
    if group == 12:
        code, count, on, off = data[0], data[1], struct.unpack("<I", data[2:6])[0], struct.unpack("<I", data[6:10])[0]
        rec.update({"code": code, "count": count, "on": on, "off": off})
        op = code & 0x0F
        closing = code & 0xC0
        state = 1 if (closing == 0x40 or (closing == 0 and op in (1, 3))) else 0
        station["points"].setdefault("bo", {}).setdefault(str(index), {"value": 0})["value"] = state
    else:
        fmt = {1: "<i", 2: "<h", 3: "<f", 4: "<d"}[var]
        value = struct.unpack(fmt, data[:struct.calcsize(fmt)])[0]
        rec["value"] = value
        station["points"].setdefault("ao", {}).setdefault(str(index), {"value": 0})["value"] = value
    station["operated"].append(rec)


def command(line, station, seq, fc, objects):
    try:
        items = headers(objects)
    except ValueError:
        respond(line, station, seq, [], IIN_PARAM_ERROR)
        return
    status = station["status"]
    if fc == 4:
        sel = station["selected"]
        if sel is None or sel[0] != objects or time.monotonic() - sel[1] > SELECT_TIMEOUT:
            status = 2
        station["selected"] = None
    echo = b""
    for group, var, q, entries, _ in items:
        if (group, var) not in COMMAND_SIZES or not isinstance(entries, list) or \
                not all(isinstance(e, tuple) for e in entries):
            respond(line, station, seq, [], IIN_OBJECT_UNKNOWN)
            return
        prefix = q >> 4
        count = len(entries)
        echo += bytes([group, var, q]) + count.to_bytes(1 if (q & 0x0F) == 7 else 2, "little")
        for index, data in entries:
            if fc in (4, 5, 6) and status == 0:
                operate(station, fc, group, var, index, data)
            echo += index.to_bytes(prefix, "little") + data[:-1] + bytes([status if status else data[-1]])
    if fc == 3:
        station["selected"] = (objects, time.monotonic())
    if fc != 6:
        respond(line, station, seq, [echo])


def write(line, station, seq, objects):
    try:
        items = headers(objects)
    except ValueError:
        respond(line, station, seq, [], IIN_PARAM_ERROR)
        return
    extra = 0
    for group, var, q, entries, data in items:
        if (group, var) == (50, 1) and len(data) >= 6:
            written = int.from_bytes(data[:6], "little")
            host = now_ms()
            station["clock_offset"] = written - host
            station["last_time_write"] = {"written": written, "host": host}
            station["iin"] &= ~IIN_NEED_TIME
        elif (group, var) == (80, 1) and entries and data:
            for n, index in enumerate(entries):
                if index == 7 and not data[n // 8] >> (n % 8) & 1:
                    station["iin"] &= ~IIN_RESTART
        else:
            extra |= IIN_OBJECT_UNKNOWN
    respond(line, station, seq, [], extra)


def read(line, station, seq, objects):
    try:
        items = headers(objects)
    except ValueError:
        respond(line, station, seq, [], IIN_PARAM_ERROR)
        return
    classes = set()
    extra = 0
    for group, var, _, _, _ in items:
        if group == 60 and 1 <= var <= 4:
            classes.add(var)
        else:
            extra |= IIN_OBJECT_UNKNOWN
    blocks = []
    events = 0
    u = station["unsol_pending"]
    if u is not None and time.monotonic() - u[2] > UNSOLICITED_TIMEOUT:
        # Never confirmed: its events go with the polls again.
        station["unsol_pending"] = None
    if classes & {2, 3, 4} and station["unsol_pending"] is None:
        blocks += event_blocks(station)
        events = len(station["events"])
    if 1 in classes:
        blocks += static_blocks(station)
    respond(line, station, seq, blocks, extra, events)


def application(line, station, fragment):
    if len(fragment) < 2:
        return
    ac, fc = fragment[0], fragment[1]
    seq = ac & 15
    objects = fragment[2:]
    station["requests"] += 1
    append("requests.txt", "%d %d %d app %d %s" % (now_ms(), line.number, station["address"], fc,
                                                  fragment.hex(" ").upper()))
    if fc == 0:
        confirmed(line, station, ac)
    elif fc == 1:
        read(line, station, seq, objects)
    elif fc == 2:
        write(line, station, seq, objects)
    elif fc in (3, 4, 5, 6):
        command(line, station, seq, fc, objects)
    elif fc == 23:
        delay = 1
        if ARGS.coarse_delay:
            block = bytes([52, 1, 0x07, 1]) + struct.pack("<H", 0)
        else:
            block = bytes([52, 2, 0x07, 1]) + struct.pack("<H", delay)
        respond(line, station, seq, [block])
    else:
        respond(line, station, seq, [], IIN_FUNC_UNKNOWN)


def handle_frame(line, frame):
    raw, ctrl, dest, src, data = frame
    append("frames.txt", "%d %d I %s" % (now_ms(), line.number, raw.hex(" ").upper()))
    station = STATIONS.get(dest)
    if station is None or not ctrl & 0x40 or not ctrl & 0x80:
        return
    fn = ctrl & 0x0F
    if fn in (0, 2, 9):
        append("requests.txt", "%d %d %d link %d" % (now_ms(), line.number, dest, fn))
    if station["paused"]:
        return
    station["line"] = line
    if fn in (0, 2):  # RESET LINK STATES, TEST LINK STATES
        if fn == 0:
            line.requests.pop(dest, None)
        line.send(link_frame(0x00, src, dest))
        return
    if fn == 9:  # REQUEST LINK STATUS
        line.send(link_frame(0x0B, src, dest))
        return
    if fn not in (3, 4) or not data:
        return
    if fn == 3:
        line.send(link_frame(0x00, src, dest))
    th = data[0]
    if th & 0x40:
        line.requests[dest] = b""
    elif dest not in line.requests:
        return
    line.requests[dest] += data[1:]
    if th & 0x80:
        application(line, station, line.requests.pop(dest))


# ---- control ----

def apply_control(folder, lines):
    path = os.path.join(folder, "control.json")
    try:
        with open(path, encoding="utf-8") as f:
            control = json.load(f)
    except FileNotFoundError:
        return
    except ValueError:
        os.remove(path)
        return
    os.remove(path)
    targets = [STATIONS[int(control["station"])]] if "station" in control else list(STATIONS.values())
    for station in targets:
        for change in control.get("set", []):
            set_point(station, change)
        station["iin"] |= int(control.get("iin_set", 0))
        station["iin"] &= ~int(control.get("iin_clear", 0))
        if "status" in control:
            station["status"] = int(control["status"])
        if "fragment" in control:
            station["fragment"] = int(control["fragment"])
        if "pause" in control:
            station["paused"] = bool(control["pause"])
        line = station.get("line")
        if control.get("unsolicited") and line in lines:
            send_unsolicited(line, station)


def write_state(folder):
    out = {}
    for address, s in STATIONS.items():
        out["s%d" % address] = {k: s[k] for k in ("points", "iin", "clock_offset", "last_time_write", "operated",
                                               "status", "paused", "confirms", "unsolicited_sent",
                                               "unsolicited_confirmed", "events_confirmed", "requests")}
        out["s%d" % address]["events"] = len(s["events"])
    write_file(os.path.join(folder, "state.json"), json.dumps({"stations": out}, indent=1))


def demo_step(t):
    for station in STATIONS.values():
        p = station["points"]
        ai = p.setdefault("ai", {}).setdefault("0", {"value": 0})
        wave = int(round(100 + 50 * math.sin(t / 30.0))) * 10
        if wave != ai["value"]:
            set_point(station, {"type": "ai", "index": 0, "value": wave, "event": True})
        bi = p.setdefault("bi", {}).setdefault("0", {"value": 0})
        on = int(t // 10) % 2
        if on != bi["value"]:
            set_point(station, {"type": "bi", "index": 0, "value": on, "event": True})
        p.setdefault("ci", {}).setdefault("0", {"value": 0})["value"] = int(t)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--tcp", type=int)
    parser.add_argument("--serial")
    parser.add_argument("--address", type=int, action="append")
    parser.add_argument("--master", type=int, default=1)
    parser.add_argument("--points")
    parser.add_argument("--fragment", type=int, default=2048)
    parser.add_argument("--coarse-delay", action="store_true")
    parser.add_argument("--no-restart", action="store_true")
    parser.add_argument("--state")
    parser.add_argument("--demo", action="store_true")
    parser.add_argument("--with-parent", action="store_true")
    ARGS = parser.parse_args()
    if ARGS.tcp is None and not ARGS.serial:
        parser.error("--tcp or --serial")
    points = DEFAULT_POINTS
    if ARGS.points:
        with open(ARGS.points, encoding="utf-8") as f:
            points = json.load(f)
    for address in ARGS.address or [10]:
        STATIONS[address] = new_station(address, points)
    parent = os.getppid()
    server = None
    lines = {}
    numbers = 0
    ready = "ready"
    if ARGS.tcp is not None:
        server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        server.bind(("127.0.0.1", ARGS.tcp))
        server.listen(4)
        ready = "ready %d" % server.getsockname()[1]
    serial = None
    if ARGS.serial:
        serial = os.open(ARGS.serial, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(serial)
        numbers += 1
        lines[serial] = Line(serial, numbers)
    sockets = {}
    if ARGS.state:
        write_state(ARGS.state)
        write_file(os.path.join(ARGS.state, "ready"), ready + "\n")
    else:
        print(ready, flush=True)
    start = time.monotonic()
    next_tick = start
    while True:
        watched = list(lines) + ([server.fileno()] if server else [])
        readable, _, _ = select.select(watched, [], [], 0.02)
        for fd in readable:
            if server and fd == server.fileno():
                conn, _ = server.accept()
                sockets[conn.fileno()] = conn
                numbers += 1
                lines[conn.fileno()] = Line(conn.fileno(), numbers)
                continue
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                chunk = b""
            if not chunk:
                if fd == serial:
                    return 0
                del lines[fd]
                sockets.pop(fd).close()
                continue
            line = lines[fd]
            frames, line.buf = take_frames(line.buf + chunk)
            for frame in frames:
                handle_frame(line, frame)
        if time.monotonic() >= next_tick:
            next_tick = time.monotonic() + 0.05
            if ARGS.demo:
                demo_step(time.monotonic() - start)
            if ARGS.state:
                apply_control(ARGS.state, list(lines.values()))
                write_state(ARGS.state)
            if ARGS.with_parent and os.getppid() != parent:
                break
    return 0


if __name__ == "__main__":
    sys.exit(main())
