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

Scapy knows the 104 profile only: cause 2 octets, common address 2, object
address 3. Every wait is bounded; nothing leaves the loopback interface.
"""

import argparse
import json
import os
import select
import socket
import sys
import time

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
    args = ap.parse_args(argv)
    if args.cmd == "hold":
        return _hold(args)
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
