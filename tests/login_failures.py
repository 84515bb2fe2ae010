#!/usr/bin/env python3
"""Independent reader and writer of "login.dat", an account's failed logins.

The layout, as documented (written apart from the C++ code): exactly 24
bytes in the account's mailbox folder:
  +0   4 bytes  number of failed logins since the last success, a
                little-endian signed 32-bit integer
  +4   4 bytes  reserved, zero
  +8   8 bytes  time of the last failed login: a little-endian IEEE double
                day number (days since 1899-12-30, local time)
  +16  8 bytes  reserved, zero

Command line (JSON on stdout for the reader):
  login_failures.py read FILE               {"count": N, "day": D, "reserved_zero": true}
  login_failures.py write FILE COUNT DAY    writes the 24 bytes
  login_failures.py day UNIX_SECONDS        the day number of a UTC instant
  login_failures.py selftest
Standard library only.
"""

import json
import os
import struct
import sys
import tempfile

from check_helpers import day_number

LAYOUT = struct.Struct("<i4xd8x")
SIZE = 24


def encode(count, day):
    data = LAYOUT.pack(count, day)
    assert len(data) == SIZE
    return data


def decode(data):
    if len(data) != SIZE:
        raise ValueError("login.dat holds %d bytes, not %d" % (len(data), SIZE))
    count, day = LAYOUT.unpack(data)
    return {"count": count, "day": day, "reserved_zero": data[4:8] == bytes(4) and data[16:24] == bytes(8)}


def read(path):
    with open(path, "rb") as f:
        return decode(f.read())


def write(path, count, day):
    with open(path, "wb") as f:
        f.write(encode(count, day))


def selftest():
    with tempfile.TemporaryDirectory() as d:
        p = os.path.join(d, "login.dat")
        write(p, 3, 46037.5)
        with open(p, "rb") as f:
            data = f.read()
        assert data.hex() == "03000000" "00000000" "00000000b07ae640" "0000000000000000", data.hex()
        assert read(p) == {"count": 3, "day": 46037.5, "reserved_zero": True}
        write(p, -1, 0.0)
        assert read(p)["count"] == -1
        with open(p, "ab") as f:
            f.write(b"x")
        try:
            read(p)
        except ValueError:
            pass
        else:
            raise AssertionError("a 25-byte file must not read")
    assert day_number(0) == 25569.0
    assert day_number(86400 + 43200) == 25570.5
    print("selftest ok")


def main(argv):
    if len(argv) >= 2 and argv[1] == "selftest":
        selftest()
    elif len(argv) == 3 and argv[1] == "read":
        print(json.dumps(read(argv[2])))
    elif len(argv) == 5 and argv[1] == "write":
        write(argv[2], int(argv[3]), float(argv[4]))
    elif len(argv) == 3 and argv[1] == "day":
        print(repr(day_number(int(argv[2]))))
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
