#!/usr/bin/env python3
"""An independent reader of the compiled rules' cache file (rules.cache).

    rule_cache_check.py FILE KEY_HEX

Reads the file as its layout says (little-endian): 8 bytes "MSRULEC\\x1a",
a 4-byte format version (1), 4 zero bytes, the 32-byte key, an 8-byte
payload length N, N payload bytes, then the SHA-256 of everything before
it. Prints "ok N SHA256-OF-PAYLOAD" and exits 0 when the file is whole and
holds KEY_HEX; else prints what does not hold and exits 1.
"""
import hashlib
import struct
import sys


def check(data: bytes, key: bytes) -> str:
    if len(data) < 56 + 32:
        return "short"
    if data[:8] != b"MSRULEC\x1a":
        return "magic"
    version, zero = struct.unpack_from("<II", data, 8)
    if version != 1:
        return "version %d" % version
    if zero != 0:
        return "reserved field %d" % zero
    (length,) = struct.unpack_from("<Q", data, 48)
    if length != len(data) - 56 - 32:
        return "length %d for %d bytes" % (length, len(data))
    if hashlib.sha256(data[: 56 + length]).digest() != data[56 + length :]:
        return "checksum"
    if data[16:48] != key:
        return "key"
    return ""


def main() -> int:
    data = open(sys.argv[1], "rb").read()
    why = check(data, bytes.fromhex(sys.argv[2]))
    if why:
        print(why)
        return 1
    (length,) = struct.unpack_from("<Q", data, 48)
    print("ok %d %s" % (length, hashlib.sha256(data[56 : 56 + length]).hexdigest()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
