#!/usr/bin/env python3
"""Independent reader and writer of "tarpit.dat", the peers slowed down.

The layout, as documented (written apart from the C++ code): a file of
64-byte records, one per peer:
  +0   56 bytes  the peer address: a length byte, then at most 55 bytes of
                 text; the bytes after the text are zero
  +56   8 bytes  the time of the entry: a little-endian IEEE double day
                 number (days since 1899-12-30, local time)
Bytes after the last whole record are not a record. A length byte above 55
is read as 55.

Command line (JSON on stdout for the reader):
  tarpit_file.py read FILE                 [{"address": ..., "day": ...}, ...]
  tarpit_file.py write FILE ADDRESS=DAY... one record per argument, in order
  tarpit_file.py day UNIX_SECONDS          the day number of a UTC instant
  tarpit_file.py selftest
Standard library only.
"""

import json
import os
import struct
import sys
import tempfile

from check_helpers import day_number

RECORD = 64
ADDRESS_CAPACITY = 55
TIME = struct.Struct("<d")


def encode(address, day):
    raw = address.encode("utf-8")[:ADDRESS_CAPACITY]
    rec = bytes([len(raw)]) + raw + bytes(ADDRESS_CAPACITY - len(raw)) + TIME.pack(day)
    assert len(rec) == RECORD
    return rec


def decode(rec):
    length = min(rec[0], ADDRESS_CAPACITY)
    address = rec[1:1 + length].decode("utf-8", errors="surrogateescape")
    padding_zero = all(b == 0 for b in rec[1 + length:56])
    return {"address": address, "day": TIME.unpack_from(rec, 56)[0], "padding_zero": padding_zero}


def read(path):
    with open(path, "rb") as f:
        data = f.read()
    return [decode(data[i:i + RECORD]) for i in range(0, len(data) - RECORD + 1, RECORD)]


def write(path, records):
    with open(path, "wb") as f:
        for address, day in records:
            f.write(encode(address, day))


def selftest():
    with tempfile.TemporaryDirectory() as d:
        p = os.path.join(d, "tarpit.dat")
        write(p, [("192.0.2.1", 46037.5), ("x" * 70, 0.25)])
        with open(p, "rb") as f:
            data = f.read()
        assert len(data) == 128
        assert data[:10].hex() == "093139322e302e322e31"
        assert data[10:56] == bytes(46)
        assert data[56:64].hex() == "00000000b07ae640"
        assert data[64] == 55 and data[65:120] == b"x" * 55
        with open(p, "ab") as f:
            f.write(b"partial")
        got = read(p)
        assert [(r["address"], r["day"]) for r in got] == [("192.0.2.1", 46037.5), ("x" * 55, 0.25)]
        assert all(r["padding_zero"] for r in got)
        assert day_number(1768478400) == 46037.5  # 2026-01-15 12:00 UTC
    print("tarpit_file selftest passed")


def main(argv):
    if len(argv) == 3 and argv[1] == "read":
        print(json.dumps(read(argv[2])))
    elif len(argv) >= 3 and argv[1] == "write":
        records = []
        for item in argv[3:]:
            address, _, day = item.rpartition("=")
            records.append((address, float(day)))
        write(argv[2], records)
    elif len(argv) == 3 and argv[1] == "day":
        print(repr(day_number(int(argv[2]))))
    elif len(argv) == 2 and argv[1] == "selftest":
        selftest()
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
