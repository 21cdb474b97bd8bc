#!/usr/bin/env python3
"""Golden DNP3 link frames for the tests, written from IEEE 1815 alone.

CRC-16/DNP: polynomial x^16+x^13+x^12+x^11+x^10+x^8+x^6+x^5+x^2+1 (0x3D65),
processed bit-reversed, initial value 0, result complemented, sent low octet
first. Check value over "123456789": 0xEA82.

    dnp_crc.py frame CTRL DEST SRC [DATA_HEX]   prints the frame as hex
    dnp_crc.py crc HEX                          prints the CRC of the octets
"""
import sys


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


def frame(ctrl, dest, src, data=b""):
    head = bytes([0x05, 0x64, 5 + len(data), ctrl, dest & 0xFF, dest >> 8, src & 0xFF, src >> 8])
    out = with_crc(head)
    for i in range(0, len(data), 16):
        out += with_crc(data[i:i + 16])
    return out


def hexs(b):
    return " ".join("%02X" % x for x in b)


if __name__ == "__main__":
    assert crc_dnp(b"123456789") == 0xEA82
    if sys.argv[1] == "crc":
        print("%04X" % crc_dnp(bytes.fromhex(sys.argv[2])))
    else:
        ctrl, dest, src = (int(x, 0) for x in sys.argv[2:5])
        data = bytes.fromhex(sys.argv[5]) if len(sys.argv) > 5 else b""
        print(hexs(frame(ctrl, dest, src, data)))
