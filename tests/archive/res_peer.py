#!/usr/bin/python3
"""A peer of the main/reserve pair link for the tests, written apart from
the gateway's engines: it frames the header/body messages itself
("key=value\\r\\n" lines, "cmd" first, "sz" last, an empty line, sz bytes of
body) and plays one scenario against a gateway's end on 127.0.0.1.

  res_peer.py main --port-file F --ver V SCENARIO
      listens as the main on a port of its own, written to F (by rename)
      before "listening"; the reserve under test connects
  res_peer.py reserve --port P SCENARIO
      connects as a reserve to the main under test, once it listens

Each step prints one line on stdout ("sent ...", "got CMD", "closed",
"open"); every wait is bounded, and nothing leaves the loopback interface.
"""

import argparse
import os
import socket
import sys
import time

WAIT = 10.0


def message(cmd, keys=(), body=b""):
    head = "cmd=%s\r\n" % cmd
    for k, v in keys:
        head += "%s=%s\r\n" % (k, v)
    head += "sz=%d\r\n\r\n" % len(body)
    return head.encode() + body


class Link:
    def __init__(self, sock):
        self.sock = sock
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock.settimeout(WAIT)
        self.buf = b""

    def send(self, data, note=None):
        self.sock.sendall(data)
        print("sent " + (note or data.split(b"\r\n", 1)[0].decode(errors="replace")), flush=True)

    def _fill(self):
        try:
            chunk = self.sock.recv(65536)
        except (socket.timeout, ConnectionResetError):
            return False
        if not chunk:
            return False
        self.buf += chunk
        return True

    def read(self):
        """The next message as (keys, body), or None once the peer closed."""
        while b"\r\n\r\n" not in self.buf:
            if not self._fill():
                return None
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        keys = dict(line.split("=", 1) for line in head.decode().split("\r\n"))
        size = int(keys["sz"])
        while len(self.buf) < size:
            if not self._fill():
                return None
        body, self.buf = self.buf[:size], self.buf[size:]
        print("got " + keys["cmd"], flush=True)
        return keys, body

    def expect_closed(self):
        """Prints "closed" when the peer ends the connection within the
        wait, with whatever it sent before; "open" otherwise."""
        end = time.monotonic() + WAIT
        while time.monotonic() < end:
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                break
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                print("closed after %d bytes" % len(self.buf), flush=True)
                return
            self.buf += chunk
        print("open", flush=True)


def as_main(args):
    # A port of its own, held from before the reserve starts: a port named
    # in advance may be taken meanwhile by any connection on the machine.
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    server.settimeout(WAIT)
    with open(args.port_file + ".tmp", "w") as f:
        f.write("%d\n" % server.getsockname()[1])
    os.rename(args.port_file + ".tmp", args.port_file)
    print("listening", flush=True)
    link = Link(server.accept()[0])
    ver = message("sVer", [("ver", args.ver)])
    s = args.scenario
    if s == "split_header":
        link.send(ver[:10], "sVer, first part")
        time.sleep(0.2)
        link.send(ver[10:], "sVer, the rest")
        link.read()
        link.send(message("sStop"))
        link.read()
    elif s == "empty_data":
        link.send(ver)
        link.read()
        link.send(message("sData", [("tm", str(int(time.time() * 1000)))]))
        link.read()
    elif s == "unknown":
        link.send(message("sFoo"))
        link.expect_closed()
    elif s == "no_end":
        link.send(b"cmd=sVer\r\n" + b"x" * 1100, "1110 bytes without a header end")
        link.expect_closed()
    elif s in ("dot_dot", "slash"):
        link.send(ver)
        link.read()
        name = "../ts.sqlite" if s == "dot_dot" else "ts/ts201215143005arh.sqlite"
        link.send(message("sDBarh", [("fn", name)], b"abc"))
        link.expect_closed()
    else:
        sys.exit("unknown scenario " + s)


def as_reserve(args):
    def connect():
        # The main under test may not listen yet when this starts.
        end = time.monotonic() + WAIT
        while True:
            try:
                return Link(socket.create_connection(("127.0.0.1", args.port), timeout=WAIT))
            except ConnectionRefusedError:
                if time.monotonic() > end:
                    raise
                time.sleep(0.05)

    # From here on it connects as soon as the main listens.
    print("connecting", flush=True)
    s = args.scenario
    if s == "refused":
        link = connect()
        link.expect_closed()
    elif s == "second":
        first = connect()
        first.read()
        second = connect()
        second.expect_closed()
        first.send(message("sOK"))
        first.read()
        first.sock.close()
    elif s == "drop_after_ver":
        link = connect()
        link.read()
        link.sock.close()
        print("dropped", flush=True)
    else:
        sys.exit("unknown scenario " + s)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("role", choices=["main", "reserve"])
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--port-file", default="")
    p.add_argument("--ver", default="")
    p.add_argument("scenario")
    args = p.parse_args()
    if args.role == "main":
        as_main(args)
    else:
        as_reserve(args)


if __name__ == "__main__":
    main()
