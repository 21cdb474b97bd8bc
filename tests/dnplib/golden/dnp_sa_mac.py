#!/usr/bin/env python3
"""Golden MACs of the stack's secure authentication, with Python's own hmac
and hashlib, independently of the code under test.

The MAC is HMAC-SHA-1 keyed with the update key's characters followed by one
zero octet, over the challenge message and, for a challenge of a critical
message (reason 2), the challenged message after it; its first 8 octets.

    dnp_sa_mac.py KEY_TEXT MESSAGE1_HEX [MESSAGE2_HEX]   prints the MAC as hex
"""
import hashlib
import hmac
import sys


def mac(key_text, *messages):
    key = key_text.encode("ascii") + b"\0"
    return hmac.new(key, b"".join(messages), hashlib.sha1).digest()[:8]


if __name__ == "__main__":
    # RFC 2202 test case 2 holds the primitive.
    assert hmac.new(b"Jefe", b"what do ya want for nothing?", hashlib.sha1).hexdigest() == \
        "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"
    messages = [bytes.fromhex(m) for m in sys.argv[2:]]
    print(" ".join("%02X" % b for b in mac(sys.argv[1], *messages)))
