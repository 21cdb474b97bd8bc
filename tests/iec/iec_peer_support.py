"""What the IEC test peers share: FT1.2 of IEC 60870-5-1 and -2 with a link
address of one octet, written from the standard apart from the gateway's
code (fixed and variable frames, whole frames taken from the start of what
a line delivered, the unbalanced secondary on a serial line), and the
steering files through which a test drives a peer."""

import json
import os
import select
import time
import tty


def fixed(c, addr):
    return bytes([0x10, c, addr, (c + addr) & 0xFF, 0x16])


def variable(c, addr, asdu):
    body = bytes([c, addr]) + asdu
    return bytes([0x68, len(body), len(body), 0x68]) + body + bytes([sum(body) & 0xFF, 0x16])


def frames_of(buf):
    """The frames (control, address, ASDU) whole at the start of buf, and the
    rest; bytes that start no frame, and frames whose checksum or end is
    wrong, are dropped."""
    out = []
    while buf:
        start = buf[0]
        if start == 0x10:
            if len(buf) < 5:
                break
            c, a, cs, end = buf[1], buf[2], buf[3], buf[4]
            buf = buf[5:]
            if end == 0x16 and cs == (c + a) & 0xFF:
                out.append((c, a, b""))
        elif start == 0x68:
            if len(buf) < 4:
                break
            n = buf[1]
            if n < 2 or buf[2] != n or buf[3] != 0x68:
                buf = buf[1:]
                continue
            if len(buf) < n + 6:
                break
            body, cs, end = buf[4:4 + n], buf[4 + n], buf[5 + n]
            buf = buf[n + 6:]
            if end == 0x16 and cs == sum(body) & 0xFF:
                out.append((body[0], body[1], bytes(body[2:])))
        else:
            buf = buf[1:]
    return out, buf


class Steering:
    """The files of a peer's folder, which the test writes by rename."""

    def __init__(self, folder):
        self.folder = folder

    def _path(self, name):
        return os.path.join(self.folder, name)

    def has(self, name):
        return os.path.exists(self._path(name))

    def take(self, name):
        """True once for a file that was there, which is gone afterwards."""
        try:
            os.remove(self._path(name))
            return True
        except FileNotFoundError:
            return False

    def take_lines(self, name):
        """The JSON objects of the file, one a line; the file is gone
        afterwards. Written by rename, so a file that is there is whole."""
        path = self._path(name)
        if not os.path.exists(path):
            return []
        with open(path) as f:
            lines = [json.loads(ln) for ln in f if ln.strip()]
        os.remove(path)
        return lines


def serve_secondary(path, addr, app, end):
    """The unbalanced FT1.2 secondary of link address addr on the serial
    line at path until the monotonic time end. It answers the primary's
    requests, repeats its last reply to a request whose FCB did not change,
    and leaves the data to app:
      app.tick()           before each wait for the line; its result: False
                           while nothing is to be answered
      app.reset(fc)        a reset of the link (fc 0) or of its FCB (fc 7)
      app.user_data(asdu)  an ASDU the primary sent
      app.data(fc)         the (asdu, text) to answer a class 1 (fc 10) or
                           class 2 (fc 11) request with, or None
      app.pending()        whether class 1 data waits (ACD)
    The text of each ASDU sent is printed."""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    buf = b""
    last_fcb = None
    last_reply = b""
    while time.monotonic() < end:
        answering = app.tick()
        r, _, _ = select.select([fd], [], [], 0.02)
        if not r:
            continue
        buf += os.read(fd, 512)
        frames, buf = frames_of(buf)
        for c, a, asdu in frames:
            if not answering or a != addr or not c & 0x40:
                continue
            fc = c & 0x0F
            if c & 0x10:
                fcb = c & 0x20
                if fcb == last_fcb and last_reply:
                    os.write(fd, last_reply)
                    continue
                last_fcb = fcb
            data = None
            if fc in (0, 7):
                last_fcb = None
                print("rx reset", flush=True)
                app.reset(fc)
            elif fc in (3, 4):
                app.user_data(asdu)
                if fc == 4:
                    continue
            elif fc in (10, 11):
                data = app.data(fc)
            acd = 0x20 if app.pending() else 0
            if data:
                print(data[1], flush=True)
                reply = variable(acd | 0x08, addr, data[0])
            elif fc in (0, 7, 3):
                reply = fixed(acd, addr)
            elif fc == 9:
                reply = fixed(acd | 0x0B, addr)
            elif fc in (10, 11):
                reply = fixed(acd | 0x09, addr)
            else:
                reply = fixed(0x0F, addr)
            last_reply = reply
            os.write(fd, reply)
