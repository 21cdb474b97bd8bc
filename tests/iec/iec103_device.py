#!/usr/bin/python3
"""An IEC 60870-5-103 protection device for the tests: the unbalanced FT1.2
secondary of a link address of one octet, with class 1 and class 2 data,
written from the companion standard apart from the gateway's code, on
Python 3's standard library.

  iec103_device.py --tty PATH --addr A --dir D [--limit S]

D/device.json describes the device:
  {"ca": 1, "fun": 128, "ident": "DIST-01 ", "software": "01020AFF",
   "points": [{"fun": 160, "inf": 16, "dpi": 1}, ...],
   "measurands": {"type": 9, "fun": 134, "inf": 148, "raw": [16, ...],
                  "period": 1.0},
   "commands": {"160/17": {"fun": 160, "inf": 16}},
   "records": [{"fan": 5, "at": 1709296215250, "interval": 1000,
                "channels": [{"acc": 1, "rpv": 1000, "rsv": 1, "values": [...]}, ...],
                "tags": {"0": [[1, 2, 1], ...], "3": [[1, 2, 2]]}}]}
"points" answer a general interrogation (ASDU 1, cause 9); the measurands
are class 2 data at most once a period (ASDU 3 or 9, cause 2, the raw
16-bit words); a general command (ASDU 20) for a key FUN/INF of "commands"
is confirmed (ASDU 1, cause 20, SIN = RII) and sets the named point, which
is reported with cause 12. Time tags are the device's clock, which a clock
synchronisation (ASDU 6, answered with ASDU 6) sets. The "records" are its
disturbance records: the list (ASDU 23) answers the order 24, and each
record is transferred as the orders ask (ASDU 26, the tags with 28, 29 and
the end 38, each channel with 27, 30 and the end 35, the record's end 32);
every value of a channel is one per sample ("values"), each tag position
maps to [FUN, INF, DPI] triples.

Steering files in D, taken as they are found: spont.json (one message per
line, {"fun", "inf", "dpi"}, sent as ASDU 1 with cause 1, its tag "ago" ms
before the device's time; the point's state from then on), silent (nothing is answered while it exists),
mute (the link answers, the application does not: no identification, no
answers to what is asked). Each ASDU received is a line "rx " + a brief
text, each sent "tx " + one, with "listening", "rx reset", "silent",
"mute" and "speaking" between them. Every wait is bounded.
"""

import argparse
import calendar
import collections
import json
import os
import struct
import sys
import time

from iec_peer_support import Steering, serve_secondary


def say(text):
    print(text, flush=True)


# ---- time tags (UTC) ---------------------------------------------------------

def cp32(ms):
    t = time.gmtime(ms // 1000)
    return struct.pack("<HBB", t.tm_sec * 1000 + ms % 1000, t.tm_min, t.tm_hour)


def cp56(ms):
    t = time.gmtime(ms // 1000)
    return cp32(ms) + bytes([t.tm_mday, t.tm_mon, t.tm_year - 2000])


def from_cp56(b):
    ms = b[0] | b[1] << 8
    date = (2000 + (b[6] & 0x7F), b[5] & 0x0F, b[4] & 0x1F, b[3] & 0x1F, b[2] & 0x3F, ms // 1000, 0, 0, 0)
    return calendar.timegm(date) * 1000 + ms % 1000


# ---- the device --------------------------------------------------------------

class Device:
    def __init__(self, cfg):
        self.ca = cfg.get("ca", 1)
        self.fun = cfg.get("fun", 128)
        self.ident = cfg.get("ident", "DEVICE  ").encode("latin-1")[:8].ljust(8)
        self.software = bytes.fromhex(cfg.get("software", "00000000"))
        self.points = {(p["fun"], p["inf"]): p["dpi"] for p in cfg.get("points", [])}
        self.measurands = cfg.get("measurands")
        self.commands = cfg.get("commands", {})
        self.offset = 0  # ms the clock synchronisation moved the device's clock
        self.class1 = collections.deque()
        self.next_cyclic = 0.0
        self.records = {r["fan"]: r for r in cfg.get("records", [])}
        self.channel = 0  # of the record being transferred, from 1

    def now(self):
        return int(time.time() * 1000) + self.offset

    def header(self, type_id, vsq, cot):
        return bytes([type_id, vsq, cot, self.ca])

    def queue(self, asdu, text):
        self.class1.append((asdu, text))

    def message(self, fun, inf, dpi, cot, sin=0, ago=0):
        at = self.now() - ago
        asdu = self.header(1, 0x81, cot) + bytes([fun, inf, dpi]) + cp32(at) + bytes([sin])
        self.queue(asdu, "tx 1/%d/%d %d/%d dpi=%d sin=%d at=%d" % (cot, self.ca, fun, inf, dpi, sin, at))

    def reset(self, cot, inf):
        self.class1.clear()
        asdu = self.header(5, 0x81, cot) + bytes([self.fun, inf, 2]) + self.ident + self.software
        self.queue(asdu, "tx 5/%d/%d %s" % (cot, self.ca, self.ident.decode("latin-1")))

    def cyclic(self):
        m = self.measurands
        if not m or time.monotonic() < self.next_cyclic:
            return None
        self.next_cyclic = time.monotonic() + m.get("period", 1.0)
        raw = m["raw"]
        asdu = self.header(m.get("type", 9), len(raw), 2) + bytes([m["fun"], m["inf"]])
        asdu += b"".join(struct.pack("<H", w & 0xFFFF) for w in raw)
        return asdu, "tx %d/2/%d %d/%d n=%d" % (m.get("type", 9), self.ca, m["fun"], m["inf"], len(raw))

    # ---- disturbance data ----

    def dis(self, type_id, body, text):
        self.queue(self.header(type_id, 0x81, 31) + bytes([self.fun, 0]) + body, "tx %d/31/%d %s" % (type_id, self.ca, text))

    def end(self, too, fan, acc):
        self.dis(31, bytes([too, 1]) + struct.pack("<HB", fan, acc), "too=%d fan=%d acc=%d" % (too, fan, acc))

    def next_channel(self, rec):
        """The next channel of the record announced, or its end."""
        self.channel += 1
        if self.channel > len(rec["channels"]):
            self.end(32, rec["fan"], 0)
            return
        ch = rec["channels"][self.channel - 1]
        body = bytes([0, 1]) + struct.pack("<HBfff", rec["fan"], ch["acc"], ch["rpv"], ch["rsv"], 1.0)
        self.dis(27, body, "fan=%d acc=%d" % (rec["fan"], ch["acc"]))

    def order(self, type_id, too, fan, acc):
        rec = self.records.get(fan)
        if type_id == 24 and too == 24:
            fans = sorted(self.records)
            body = b"".join(struct.pack("<HB", f, 1) + cp56(self.records[f]["at"]) for f in fans)
            asdu = self.header(23, len(fans), 31) + bytes([self.fun, 0]) + body
            self.queue(asdu, "tx 23/31/%d n=%d" % (self.ca, len(fans)))
        elif rec is None:
            return
        elif type_id == 24 and too == 1:
            noe = len(rec["channels"][0]["values"]) if rec["channels"] else 0
            body = bytes([0, 1]) + struct.pack("<HHBHH", fan, 1, len(rec["channels"]), noe, rec["interval"])
            self.dis(26, body + cp32(rec["at"]), "fan=%d" % fan)
        elif type_id == 24 and too == 2:
            self.channel = 0
            if rec.get("tags"):
                self.dis(28, struct.pack("<HH", 0, fan), "fan=%d" % fan)
            else:
                self.next_channel(rec)
        elif type_id == 24 and too == 16:
            for tap, tags in sorted((int(k), v) for k, v in rec["tags"].items()):
                body = struct.pack("<HBH", fan, len(tags), tap) + b"".join(bytes(t) for t in tags)
                self.dis(29, body, "fan=%d tap=%d not=%d" % (fan, tap, len(tags)))
            self.end(38, fan, 0)
        elif type_id == 24 and too == 8:
            values = rec["channels"][self.channel - 1]["values"]
            for nfe in range(0, len(values), 25):
                part = values[nfe:nfe + 25]
                body = bytes([0, 1]) + struct.pack("<HBBH", fan, acc, len(part), nfe)
                body += b"".join(struct.pack("<h", v) for v in part)
                self.dis(30, body, "fan=%d acc=%d nfe=%d ndv=%d" % (fan, acc, nfe, len(part)))
            self.end(35, fan, acc)
        elif type_id == 25 and too in (66, 67, 68, 69):
            self.next_channel(rec)

    def receive(self, asdu):
        """One ASDU of the controlling station; its brief text."""
        if len(asdu) < 6:
            return "rx ? " + asdu.hex(" ")
        type_id, cot, ca, fun, inf = asdu[0], asdu[2], asdu[3], asdu[4], asdu[5]
        brief = "rx %d/%d/%d" % (type_id, cot, ca)
        if type_id == 6 and len(asdu) >= 13:
            at = from_cp56(asdu[6:13])
            self.offset += at - self.now()
            self.queue(self.header(6, 0x81, 8) + bytes([255, 0]) + cp56(self.now()), "tx 6/8/%d" % self.ca)
            return brief + " at=%d" % at
        if type_id == 7 and len(asdu) >= 7:
            scn = asdu[6]
            for (pf, pi), dpi in sorted(self.points.items()):
                self.message(pf, pi, dpi, 9, sin=scn)
            self.queue(self.header(8, 0x81, 10) + bytes([255, 0, scn]), "tx 8/10/%d scn=%d" % (self.ca, scn))
            return brief + " scn=%d" % scn
        if type_id == 20 and len(asdu) >= 8:
            dco, rii = asdu[6], asdu[7]
            self.message(fun, inf, dco & 3, 20, sin=rii)
            target = self.commands.get("%d/%d" % (fun, inf))
            if target:
                key = (target["fun"], target["inf"])
                self.points[key] = dco & 3
                self.message(key[0], key[1], dco & 3, 12)
            return brief + " %d/%d dco=%d rii=%d" % (fun, inf, dco, rii)
        if type_id in (24, 25) and len(asdu) >= 11:
            too, fan, acc = asdu[6], asdu[8] | asdu[9] << 8, asdu[10]
            self.order(type_id, too, fan, acc)
            return brief + " too=%d fan=%d acc=%d" % (too, fan, acc)
        return brief + " %d/%d" % (fun, inf)


class Application:
    """The device on its link: steered by the test's files, mute or silent."""

    def __init__(self, device, steer):
        self.device = device
        self.steer = steer
        self.state = "speaking"

    def tick(self):
        state = "silent" if self.steer.has("silent") else "mute" if self.steer.has("mute") else "speaking"
        if state != self.state:
            self.state = state
            say(state)
            if state == "mute":
                self.device.class1.clear()
        for spec in self.steer.take_lines("spont.json"):
            key = (spec["fun"], spec["inf"])
            if key in self.device.points:
                self.device.points[key] = spec["dpi"]
            self.device.message(key[0], key[1], spec["dpi"], spec.get("cot", 1), ago=spec.get("ago", 0))
        return self.state != "silent"

    def reset(self, fc):
        if self.state == "speaking":
            self.device.reset(4 if fc == 0 else 3, 3 if fc == 0 else 2)
        else:
            self.device.class1.clear()

    def user_data(self, asdu):
        say(self.device.receive(asdu))
        if self.state != "speaking":
            self.device.class1.clear()

    def data(self, fc):
        if fc == 10:
            return self.device.class1.popleft() if self.device.class1 else None
        return self.device.cyclic() if self.state == "speaking" else None

    def pending(self):
        return bool(self.device.class1)


def serve(args):
    with open(os.path.join(args.dir, "device.json")) as f:
        device = Device(json.load(f))
    app = Application(device, Steering(args.dir))
    say("listening")
    serve_secondary(args.tty, args.addr, app, time.monotonic() + args.limit)
    return 0


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--tty", required=True)
    ap.add_argument("--addr", type=int, required=True)
    ap.add_argument("--dir", required=True)
    ap.add_argument("--limit", type=float, default=180.0)
    return serve(ap.parse_args(argv))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
