#!/usr/bin/python3
"""A reader of COMTRADE 1999 ASCII file pairs (IEEE C37.111-1999), written
for the tests from the standard, on Python 3's standard library (Debian has
no COMTRADE tool). It parses a .cfg and its .dat and compares them with the
disturbance record an IEC 103 device simulator sent (tests/iec/iec103_device.py).

  comtrade_check.py CFG DEVICE_JSON FAN [--station NAME] [--device-id ID]
                    [--lf HZ]

Prints "ok" and exits 0 when the pair is well formed (every line ended by
CR LF, the counts, channel lines, rates, dates and rows as the standard
lays them out) and holds the record: one analog channel per channel of the
record with its primary and secondary values, one digital channel per tag
of position 0 in ascending (FUN << 8 | INF), the samples with their numbers,
time offsets, values and the tags' states; otherwise prints what differs
and exits 1.
"""

import argparse
import json
import sys
import time


class Bad(Exception):
    pass


def lines_of(path):
    with open(path, "rb") as f:
        data = f.read()
    if not data.endswith(b"\r\n"):
        raise Bad("%s: the last line does not end with CR LF" % path)
    lines = data[:-2].split(b"\r\n")
    for i, ln in enumerate(lines):
        if b"\n" in ln or b"\r" in ln:
            raise Bad("%s: line %d is not ended by CR LF" % (path, i + 1))
    return [ln.decode("ascii") for ln in lines]


def expect(what, got, want):
    if got != want:
        raise Bad("%s: %r, expected %r" % (what, got, want))


def fields(line, count, what):
    f = line.split(",")
    if len(f) != count:
        raise Bad("%s: %d fields in %r, expected %d" % (what, len(f), line, count))
    return f


def read_cfg(path):
    lines = lines_of(path)
    cfg = {}
    station, device, rev = fields(lines[0], 3, "station line")
    expect("revision year", rev, "1999")
    cfg["station"], cfg["device"] = station, device
    total, na, nd = fields(lines[1], 3, "count line")
    if not na.endswith("A") or not nd.endswith("D"):
        raise Bad("count line %r" % lines[1])
    na, nd = int(na[:-1]), int(nd[:-1])
    expect("total channels", int(total), na + nd)
    at = 2
    cfg["analog"] = []
    for i in range(na):
        f = fields(lines[at], 13, "analog channel")
        expect("analog index", f[0], "A%d" % (i + 1))
        expect("multiplier, offset", (f[5], f[6]), ("1", "0"))
        expect("range", (f[8], f[9]), ("-32767", "32767"))
        expect("primary or secondary", f[12], "S")
        cfg["analog"].append({"id": f[1], "ph": f[2], "ccbm": f[3], "uu": f[4], "skew": float(f[7]),
                              "primary": float(f[10]), "secondary": float(f[11])})
        at += 1
    cfg["digital"] = []
    for i in range(nd):
        f = fields(lines[at], 5, "digital channel")
        expect("digital index", f[0], "D%d" % (i + 1))
        expect("normal state", f[4], "0")
        cfg["digital"].append({"id": f[1], "ph": f[2], "ccbm": f[3]})
        at += 1
    cfg["lf"] = int(lines[at])
    nrates = int(lines[at + 1])
    at += 2
    cfg["rates"] = []
    for _ in range(max(nrates, 1)):
        samp, endsamp = fields(lines[at], 2, "rate line")
        cfg["rates"].append((float(samp), int(endsamp)))
        at += 1
    cfg["start"], cfg["trigger"] = lines[at], lines[at + 1]
    for d in lines[at:at + 2]:
        time.strptime(d[:17], "%d/%m/%y,%H:%M:%S")
        if len(d) != 24 or d[17] != "." or not d[18:].isdigit():
            raise Bad("date line %r" % d)
    expect("file type", lines[at + 2], "ASCII")
    expect("time multiplier", lines[at + 3], "1")
    expect("lines", len(lines), at + 4)
    return cfg


def read_dat(path, na, nd):
    rows = []
    for i, ln in enumerate(lines_of(path)):
        f = [int(x) for x in fields(ln, 2 + na + nd, "data row %d" % (i + 1))]
        rows.append(f)
    return rows


def check(cfg_path, record, station, device, lf):
    cfg = read_cfg(cfg_path)
    if station is not None:
        expect("station", cfg["station"], station)
    if device is not None:
        expect("device", cfg["device"], device)
    if lf is not None:
        expect("line frequency", cfg["lf"], lf)
    channels = record["channels"]
    expect("analog channels", len(cfg["analog"]), len(channels))
    for a, ch in zip(cfg["analog"], channels):
        expect("primary of %s" % a["id"], a["primary"], ch["rpv"])
        expect("secondary of %s" % a["id"], a["secondary"], ch["rsv"])
    tags = {int(k): {(t[0] << 8) | t[1]: 1 if t[2] == 2 else 0 for t in v}
            for k, v in record.get("tags", {}).items()}
    keys = sorted(tags.get(0, {}))
    expect("digital channels", len(cfg["digital"]), len(keys))
    noe = len(channels[0]["values"]) if channels else 0
    interval = record["interval"]
    if interval:
        expect("rates", cfg["rates"], [(1000000 / interval, noe)])
    else:
        expect("rates", cfg["rates"], [(0.0, noe)])
    want_start = time.strftime("%d/%m/%y,%H:%M:%S", time.localtime(record["at"] // 1000))
    want_start += ".%03d000" % (record["at"] % 1000)
    expect("start date", cfg["start"], want_start)
    expect("trigger date", cfg["trigger"], want_start)
    rows = read_dat(cfg_path[:-4] + ".dat", len(channels), len(keys))
    expect("samples", len(rows), noe)
    states = dict(tags.get(0, {}))
    for i, row in enumerate(rows):
        for k, v in tags.get(i, {}).items():
            if k in states:
                states[k] = v
        want = [i + 1, i * interval] + [ch["values"][i] for ch in channels] + [states[k] for k in keys]
        expect("row %d" % (i + 1), row, want)


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("cfg")
    ap.add_argument("device")
    ap.add_argument("fan", type=int)
    ap.add_argument("--station")
    ap.add_argument("--device-id", dest="device_id")
    ap.add_argument("--lf", type=int)
    args = ap.parse_args(argv)
    with open(args.device) as f:
        records = {r["fan"]: r for r in json.load(f).get("records", [])}
    try:
        check(args.cfg, records[args.fan], args.station, args.device_id, args.lf)
    except (Bad, ValueError, IndexError, KeyError, OSError) as e:
        print(e)
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
