#!/usr/bin/env python3
"""Reference of the FIPS 186-2 general-purpose generator (change notice 1,
b = 160, XSEED = 0) whose outputs the tests hold as literal hex. The SHA-1
compression function is written here from FIPS 180, independently of the
code under test.

    fips186_prf.py SEED_HEX OUTPUT_LENGTH
"""
import sys


def rol(x, n):
    return ((x << n) | (x >> (32 - n))) & 0xFFFFFFFF


def sha1_compress(block):
    h = [0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0]
    w = [int.from_bytes(block[4 * t:4 * t + 4], "big") for t in range(16)]
    for t in range(16, 80):
        w.append(rol(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1))
    a, b, c, d, e = h
    for t in range(80):
        if t < 20:
            f, k = (b & c) | (~b & d), 0x5A827999
        elif t < 40:
            f, k = b ^ c ^ d, 0x6ED9EBA1
        elif t < 60:
            f, k = (b & c) | (b & d) | (c & d), 0x8F1BBCDC
        else:
            f, k = b ^ c ^ d, 0xCA62C1D6
        a, b, c, d, e = (rol(a, 5) + f + e + k + w[t]) & 0xFFFFFFFF, a, rol(b, 30), c, d
    return b"".join(((x + y) & 0xFFFFFFFF).to_bytes(4, "big") for x, y in zip(h, [a, b, c, d, e]))


def prf(seed, length):
    xkey = bytearray(seed[:64].ljust(64, b"\0"))
    out = b""
    for _ in range(length // 40):
        for _ in range(2):
            w = sha1_compress(bytes(xkey))
            out += w
            x = (1 + int.from_bytes(xkey[:20], "big") + int.from_bytes(w, "big")) % (1 << 160)
            xkey[:20] = x.to_bytes(20, "big")
    return out


if __name__ == "__main__":
    print(prf(bytes.fromhex(sys.argv[1]), int(sys.argv[2])).hex())
