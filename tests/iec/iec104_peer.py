#!/usr/bin/python3
"""An IEC 60870-5-104 peer for the tests, on scapy's IEC 104 layers (Debian's
python3-scapy), an implementation written apart from the gateway's.

As a module: decode() and build() turn APDUs into plain dictionaries and
back, and Peer is a client or server connection on 127.0.0.1 that frames,
numbers and acknowledges APDUs. As a program:

  decode [--brief] FILE
                     one hex APDU per line in, one JSON object per line out
                     (--brief: one line of brief() per APDU)
  build FILE         one JSON object per line in, one hex APDU per line out
  hold --port P --until FILE [--limit S]
                     connects, starts data transfer, tests the link, then
                     acknowledges and answers tests until FILE is gone,
                     stops data transfer and closes; progress on stdout
  station --port P --dir D [--limit S]
                     a controlled station listening on 127.0.0.1:P
  station101 --tty PATH --addr A --dir D [--limit S]
                     the same station as the FT1.2 secondary of link
                     address A (one octet) on a serial line
  centre --port P --bind A --dir D [--limit S]
                     a controlling station that connects from address A
                     of the loopback range to 127.0.0.1:P, starts data
                     transfer and reports what it receives

A station serves the points of D/station.json (Station below) and is
steered through files in D that it takes as it finds them: spont.json
(specs to send spontaneously, one JSON object per line), close (end the
connection), silent (answer nothing until the peer gives up), pause (no
connection while it exists). Each APDU it receives is a line "rx " +
brief(), each it sends "tx " + brief(), with "listening", "connected",
"closed by the station" and "closed by the peer" between them.

A centre is steered the same way: send.json (specs to send, one JSON
object per line: an I-format spec as build() takes it, with "at" for a
CP56Time2a, or {"u": name} for a U-format frame), close and pause; it
acknowledges what it receives after w frames or when the line is quiet,
and connects again (with a new STARTDT) once it is not paused. Its lines
are those of a station, with "closed by the centre".

Scapy knows the 104 profile only: cause 2 octets, common address 2, object
address 3; on the serial line the ASDUs have the same lengths. Every wait
is bounded; nothing leaves the loopback interface.
"""

import argparse
import collections
import json
import os
import select
import socket
import sys
import time

from iec_peer_support import Steering, serve_secondary
from scapy.contrib.scada.iec104 import (IEC104_IO_CLASSES, IEC104_IO_NAMES,
                                        IEC104_IO_WITH_IOA_CLASSES,
                                        IEC104_I_Message_SeqIOA,
                                        IEC104_I_Message_SingleIOA,
                                        IEC104_S_Message, IEC104_U_Message,
                                        iec104_decode)

_IDS = {name: type_id for type_id, name in IEC104_IO_NAMES.items()}
_SKIP = ("reserved", "information_object_address")

U_CODES = {"startdt_act": 0x07, "startdt_con": 0x0B, "stopdt_act": 0x13,
           "stopdt_con": 0x23, "testfr_act": 0x43, "testfr_con": 0x83}


def _fields(io):
    return {k: v for k, v in io.fields.items() if not k.startswith(_SKIP)}


def decode(frame):
    """One APDU as a dictionary: {"format": "I", "S" or "U", ...}; an
    I-format frame adds "ns", "nr", the ASDU header ("type", "sq", "cot",
    "pn", "test", "oa", "ca") and "objects", each with "ioa" and scapy's
    field names; anything scapy cannot read is {"format": "?"}."""
    p = iec104_decode(bytes(frame))
    if isinstance(p, IEC104_U_Message):
        code = frame[2]
        name = [n for n, c in U_CODES.items() if c == code]
        return {"format": "U", "u": name[0] if name else code}
    if isinstance(p, IEC104_S_Message):
        return {"format": "S", "nr": p.rx_seq_num}
    if not isinstance(p, (IEC104_I_Message_SeqIOA, IEC104_I_Message_SingleIOA)):
        return {"format": "?"}
    d = {"format": "I", "ns": p.tx_seq_num, "nr": p.rx_seq_num,
         "type": p.type_id, "sq": p.sq, "n": p.num_io, "cot": p.cot,
         "pn": p.ack, "test": p.test, "oa": p.origin_address,
         "ca": p.common_asdu_address, "objects": []}
    ios = p.io if isinstance(p.io, list) else [p.io]
    for i, io in enumerate(ios):
        if not hasattr(io, "fields") or io.__class__.__name__ in ("Raw", "Padding"):
            return {"format": "?"}
        o = {"ioa": (p.information_object_address + i) if p.sq
             else io.information_object_address}
        o.update(_fields(io))
        d["objects"].append(o)
    return d


def _text(v):
    return repr(v) if isinstance(v, float) else str(v)


def brief(d):
    """A decoded APDU as one short line: "type/cot/ca", " sq", " neg" and
    " test" when set, then per object " ioa[field=value,...]" with its
    non-zero fields in scapy's order; "U name", "S nr" or "?"."""
    if d["format"] == "U":
        return "U %s" % d["u"]
    if d["format"] == "S":
        return "S %d" % d["nr"]
    if d["format"] != "I":
        return "?"
    s = "%d/%d/%d" % (d["type"], d["cot"], d["ca"])
    s += " sq" if d["sq"] else ""
    s += " neg" if d["pn"] else ""
    s += " test" if d["test"] else ""
    for o in d["objects"]:
        s += " %d[%s]" % (o["ioa"], ",".join("%s=%s" % (k, _text(v)) for k, v in o.items()
                                            if k != "ioa" and v))
    return s


def build(spec):
    """The I-format APDU of a dictionary as decode() gives it: "type" is
    scapy's name (M_SP_NA_1) or number; "ns", "nr", "sq", "cot", "pn",
    "test", "oa" and "ca" default to 0, "cot" to 3 and "ca" to 1; each
    object has "ioa" and scapy's field names."""
    t = spec["type"]
    type_id = _IDS[t] if isinstance(t, str) else t
    head = dict(tx_seq_num=spec.get("ns", 0), rx_seq_num=spec.get("nr", 0),
                cot=spec.get("cot", 3), ack=spec.get("pn", 0),
                test=spec.get("test", 0), origin_address=spec.get("oa", 0),
                common_asdu_address=spec.get("ca", 1))
    objects = spec.get("objects", [])
    if spec.get("sq", 0):
        cls = IEC104_IO_CLASSES[type_id]
        ios = [cls(**{k: v for k, v in o.items() if k != "ioa"}) for o in objects]
        return bytes(IEC104_I_Message_SeqIOA(
            information_object_address=objects[0]["ioa"], io=ios, **head))
    cls = IEC104_IO_WITH_IOA_CLASSES[type_id]
    ios = [cls(information_object_address=o["ioa"],
               **{k: v for k, v in o.items() if k != "ioa"}) for o in objects]
    return bytes(IEC104_I_Message_SingleIOA(io=ios, **head))


class Peer:
    """One IEC 104 connection on 127.0.0.1, the test's side. It numbers
    the I-format frames it sends and acknowledges received ones after w of
    them, or when ack() is called; received frames are kept in order."""

    def __init__(self, sock, w=8):
        self.sock = sock
        self.vs = 0
        self.vr = 0
        self.unacked = 0
        self.w = w
        self.rx = b""
        self.closed = False

    @classmethod
    def connect(cls, port, timeout=5.0, **kw):
        end = time.monotonic() + timeout
        while True:
            try:
                return cls(socket.create_connection(("127.0.0.1", port), timeout=1.0), **kw)
            except OSError:
                if time.monotonic() > end:
                    raise
                time.sleep(0.05)

    @classmethod
    def accept(cls, listener, timeout=5.0, **kw):
        listener.settimeout(timeout)
        sock, _ = listener.accept()
        return cls(sock, **kw)

    def close(self):
        self.sock.close()
        self.closed = True

    def send(self, data):
        self.sock.sendall(bytes(data))

    def u(self, name):
        self.send(bytes([0x68, 4, U_CODES[name], 0, 0, 0]))

    def ack(self):
        self.send(bytes(IEC104_S_Message(rx_seq_num=self.vr)))
        self.unacked = 0

    def i(self, spec):
        """Sends an ASDU built from spec with the next N(S) and our V(R)."""
        s = dict(spec, ns=self.vs, nr=self.vr)
        self.send(build(s))
        self.vs = (self.vs + 1) % 32768
        self.unacked = 0

    def recv(self, timeout=5.0):
        """The next APDU as decode() gives it, with its bytes under "raw";
        None when none came within timeout or the peer closed."""
        end = time.monotonic() + timeout
        while True:
            if len(self.rx) >= 2 and len(self.rx) >= 2 + self.rx[1]:
                n = 2 + self.rx[1]
                frame, self.rx = self.rx[:n], self.rx[n:]
                d = decode(frame)
                d["raw"] = frame.hex(" ").upper()
                if d["format"] == "I":
                    self.vr = (self.vr + 1) % 32768
                    self.unacked += 1
                    if self.unacked >= self.w:
                        self.ack()
                return d
            left = end - time.monotonic()
            if left <= 0 or self.closed:
                return None
            r, _, _ = select.select([self.sock], [], [], left)
            if not r:
                return None
            chunk = self.sock.recv(4096)
            if not chunk:
                self.closed = True
                return None
            self.rx += chunk

    def expect(self, want, timeout=5.0):
        """The first APDU for which want(apdu) is true; the others are
        answered as a station would (TESTFR act gets its con); None when
        none came in time."""
        end = time.monotonic() + timeout
        while True:
            d = self.recv(max(end - time.monotonic(), 0))
            if d is None:
                return None
            if want(d):
                return d
            if d.get("u") == "testfr_act":
                self.u("testfr_con")


def _is_u(name):
    return lambda d: d.get("u") == name


def _hold(args):
    out = sys.stdout
    peer = Peer.connect(args.port)
    peer.u("startdt_act")
    if not peer.expect(_is_u("startdt_con")):
        print("no STARTDT con", file=out, flush=True)
        return 1
    print("started", file=out, flush=True)
    peer.u("testfr_act")
    if not peer.expect(_is_u("testfr_con")):
        print("no TESTFR con", file=out, flush=True)
        return 1
    print("tested", file=out, flush=True)
    end = time.monotonic() + args.limit
    while os.path.exists(args.until) and time.monotonic() < end:
        d = peer.recv(0.1)
        if d is None:
            if peer.closed:
                print("closed by the gateway", file=out, flush=True)
                return 1
            if peer.unacked:
                peer.ack()
            continue
        if d.get("u") == "testfr_act":
            peer.u("testfr_con")
        print(json.dumps(d), file=out, flush=True)
    peer.u("stopdt_act")
    ok = peer.expect(_is_u("stopdt_con"), 5.0) is not None
    peer.close()
    print("stopped" if ok else "no STOPDT con", file=out, flush=True)
    return 0 if ok else 1


def cp56(ms):
    """The CP56Time2a fields of scapy for a time in ms since the epoch, UTC."""
    t = time.gmtime(ms // 1000)
    return {"sec_milli": t.tm_sec * 1000 + ms % 1000, "minutes": t.tm_min,
            "hours": t.tm_hour, "day_of_month": t.tm_mday, "month": t.tm_mon,
            "year": t.tm_year - 2000}


def _expand(spec):
    """A spec with "at" (ms) in an object turned into its CP56 fields."""
    objects = []
    for o in spec.get("objects", []):
        o = dict(o)
        if "at" in o:
            o.update(cp56(o.pop("at")))
        objects.append(o)
    return dict(spec, objects=objects)


_COMMANDS = set(range(45, 52)) | set(range(58, 65))
_PARAMETERS = (110, 111, 112, 113)


class Station:
    """What a controlled station answers, whatever carries it. Its
    configuration (JSON): "points", specs of one object each, by common
    address the interrogation's answer (cause 20); "totals", the same for
    the counter interrogation (cause 37); "eoi", the common addresses that
    announce their end of initialisation; "refuse", command object
    addresses confirmed negatively; "echo", command address -> the
    address of a single point that takes the executed command's state;
    "ci_delay", seconds between the counter interrogation's confirmation
    and its data. answer() gives (delay in seconds, spec) pairs."""

    def __init__(self, cfg):
        self.cfg = cfg
        self.points = collections.OrderedDict()
        for spec in cfg.get("points", []):
            self.update(spec)
        self.totals = [_expand(t) for t in cfg.get("totals", [])]
        self.refuse = set(cfg.get("refuse", []))
        self.echo = {int(k): v for k, v in cfg.get("echo", {}).items()}

    def update(self, spec):
        """Keeps the objects of a spec as the station's current values."""
        spec = _expand(spec)
        for o in spec["objects"]:
            self.points[(spec.get("ca", 1), o["ioa"])] = dict(spec, objects=[o])

    def startup(self):
        return [(0, {"type": "M_EI_NA_1", "cot": 4, "ca": ca, "objects": [{"ioa": 0}]})
                for ca in self.cfg.get("eoi", [])]

    @staticmethod
    def _mirror(d, cot, pn=0):
        return {"type": d["type"], "cot": cot, "pn": pn, "ca": d["ca"], "oa": d["oa"],
                "objects": d["objects"]}

    def answer(self, d):
        t, ca = d["type"], d["ca"]
        if d["cot"] != 6:
            return []
        if t == 100:
            data = [dict(p, cot=20) for (pca, _), p in sorted(self.points.items()) if pca == ca]
            return ([(0, self._mirror(d, 7))] + [(0, p) for p in data] +
                    [(0, self._mirror(d, 10))])
        if t == 101:
            delay = self.cfg.get("ci_delay", 0)
            data = [dict(p, cot=37) for p in self.totals if p.get("ca", 1) == ca]
            return ([(0, self._mirror(d, 7))] + [(delay, p) for p in data] +
                    [(delay, self._mirror(d, 10))])
        if t == 103 or t in _PARAMETERS:
            return [(0, self._mirror(d, 7))]
        if t in _COMMANDS:
            o = d["objects"][0]
            if o["ioa"] in self.refuse:
                return [(0, self._mirror(d, 7, pn=1))]
            out = [(0, self._mirror(d, 7))]
            if not o.get("s_or_e"):
                out.append((0, self._mirror(d, 10)))
                if o["ioa"] in self.echo:
                    on = o.get("scs", o.get("dcs", 0) == 2)
                    spec = {"type": "M_SP_NA_1", "cot": 11, "ca": ca,
                            "objects": [{"ioa": self.echo[o["ioa"]], "spi_value": 1 if on else 0}]}
                    self.update(spec)
                    out.append((0, spec))
            return out
        return []


class _Steering(Steering):
    """The files of the station's folder."""

    def take_specs(self, name="spont.json"):
        return self.take_lines(name)


def _say(text):
    print(text, flush=True)


def _brief_spec(spec):
    return brief(decode(build(spec)))


class _Later:
    """Specs due at a monotonic time, in order."""

    def __init__(self):
        self.items = []

    def add(self, pairs):
        now = time.monotonic()
        for delay, spec in pairs:
            self.items.append((now + delay, spec))

    def due(self):
        now = time.monotonic()
        out = [spec for at, spec in self.items if at <= now]
        self.items = [(at, spec) for at, spec in self.items if at > now]
        return out


def _serve104(peer, station, steer, end):
    started = False
    later = _Later()
    while time.monotonic() < end:
        if steer.take("close"):
            peer.close()
            _say("closed by the station")
            return
        if steer.has("silent"):
            peer.w = 1 << 30
            if peer.recv(0.1) is None and peer.closed:
                _say("closed by the peer")
                return
            continue
        peer.w = 8
        for spec in steer.take_specs():
            station.update(spec)
            later.add([(0, spec)])
        if started:
            for spec in later.due():
                peer.i(_expand(spec))
                _say("tx " + _brief_spec(_expand(spec)))
        d = peer.recv(0.05)
        if d is None:
            if peer.closed:
                _say("closed by the peer")
                return
            if peer.unacked:
                peer.ack()
            continue
        _say("rx " + brief(d))
        if d["format"] == "U":
            if d["u"] == "startdt_act":
                peer.u("startdt_con")
                started = True
                later.add(station.startup())
            elif d["u"] == "stopdt_act":
                peer.u("stopdt_con")
                started = False
            elif d["u"] == "testfr_act":
                peer.u("testfr_con")
        elif d["format"] == "I":
            later.add(station.answer(d))


def _station(args):
    with open(os.path.join(args.dir, "station.json")) as f:
        station = Station(json.load(f))
    steer = _Steering(args.dir)
    end = time.monotonic() + args.limit
    listener = None
    while time.monotonic() < end:
        if steer.has("pause"):
            if listener:
                listener.close()
                listener = None
            time.sleep(0.05)
            continue
        if listener is None:
            listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            listener.bind(("127.0.0.1", args.port))
            listener.listen(1)
            _say("listening")
        r, _, _ = select.select([listener], [], [], 0.1)
        if not r:
            continue
        peer = Peer.accept(listener)
        _say("connected")
        _serve104(peer, station, steer, end)
        peer.close()
    return 0


# ---- the controlling station ------------------------------------------------

def _drive_centre(peer, steer, end):
    while time.monotonic() < end:
        if steer.take("close") or steer.has("pause"):
            _say("closed by the centre")
            return
        for spec in steer.take_specs("send.json"):
            if "u" in spec:
                peer.u(spec["u"])
                _say("tx U " + spec["u"])
                continue
            spec = _expand(spec)
            peer.i(spec)
            _say("tx " + _brief_spec(spec))
        d = peer.recv(0.05)
        if d is None:
            if peer.closed:
                _say("closed by the peer")
                return
            if peer.unacked:
                peer.ack()
            continue
        _say("rx " + brief(d))
        if d.get("u") == "testfr_act":
            peer.u("testfr_con")


def _centre(args):
    if not args.bind.startswith("127."):
        print("the centre binds to the loopback range only", file=sys.stderr)
        return 2
    steer = _Steering(args.dir)
    end = time.monotonic() + args.limit
    while time.monotonic() < end:
        if steer.has("pause"):
            time.sleep(0.05)
            continue
        try:
            sock = socket.create_connection(("127.0.0.1", args.port), timeout=1.0,
                                            source_address=(args.bind, 0))
        except OSError:
            time.sleep(0.1)
            continue
        peer = Peer(sock)
        _say("connected")
        peer.u("startdt_act")
        _say("tx U startdt_act")
        _drive_centre(peer, steer, end)
        peer.close()
    return 0


# ---- FT1.2, the unbalanced secondary ----------------------------------------

class _Station101:
    """The application of the FT1.2 secondary: the station's data as class 1."""

    def __init__(self, station, steer):
        self.station = station
        self.steer = steer
        self.later = _Later()
        self.queue = collections.deque()
        self.silent = False

    def _due(self):
        self.queue.extend(_expand(s) for s in self.later.due())

    def tick(self):
        if self.steer.has("silent") != self.silent:
            self.silent = not self.silent
            _say("silent" if self.silent else "speaking")
        for spec in self.steer.take_specs():
            self.station.update(spec)
            self.later.add([(0, spec)])
        self._due()
        return not self.silent

    def reset(self, fc):
        self.later.add(self.station.startup())
        self._due()

    def user_data(self, asdu):
        d = decode(bytes([0x68, len(asdu) + 4, 0, 0, 0, 0]) + asdu)
        _say("rx " + brief(d))
        if d["format"] == "I":
            self.later.add(self.station.answer(d))
            self._due()

    def data(self, fc):
        if fc != 10 or not self.queue:
            return None
        spec = self.queue.popleft()
        return build(spec)[6:], "tx " + _brief_spec(spec)

    def pending(self):
        return bool(self.queue)


def _station101(args):
    with open(os.path.join(args.dir, "station.json")) as f:
        station = Station(json.load(f))
    app = _Station101(station, _Steering(args.dir))
    _say("listening")
    serve_secondary(args.tty, args.addr, app, time.monotonic() + args.limit)
    return 0


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = ap.add_subparsers(dest="cmd", required=True)
    dec = sub.add_parser("decode")
    dec.add_argument("--brief", action="store_true")
    dec.add_argument("file")
    sub.add_parser("build").add_argument("file")
    h = sub.add_parser("hold")
    h.add_argument("--port", type=int, required=True)
    h.add_argument("--until", required=True)
    h.add_argument("--limit", type=float, default=60.0)
    st = sub.add_parser("station")
    st.add_argument("--port", type=int, required=True)
    st.add_argument("--dir", required=True)
    st.add_argument("--limit", type=float, default=120.0)
    st1 = sub.add_parser("station101")
    st1.add_argument("--tty", required=True)
    st1.add_argument("--addr", type=int, required=True)
    st1.add_argument("--dir", required=True)
    st1.add_argument("--limit", type=float, default=120.0)
    ce = sub.add_parser("centre")
    ce.add_argument("--port", type=int, required=True)
    ce.add_argument("--bind", required=True)
    ce.add_argument("--dir", required=True)
    ce.add_argument("--limit", type=float, default=120.0)
    args = ap.parse_args(argv)
    if args.cmd == "centre":
        return _centre(args)
    if args.cmd == "hold":
        return _hold(args)
    if args.cmd == "station":
        return _station(args)
    if args.cmd == "station101":
        return _station101(args)
    with open(args.file) as f:
        lines = [ln.strip() for ln in f if ln.strip()]
    for ln in lines:
        if args.cmd == "decode":
            d = decode(bytes.fromhex(ln))
            print(brief(d) if args.brief else json.dumps(d))
        else:
            print(build(json.loads(ln)).hex(" ").upper())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
