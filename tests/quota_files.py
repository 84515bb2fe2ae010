#!/usr/bin/env python3
"""Independent reader and writer of the per-account files of a mailbox folder.

The layouts, as documented (written apart from the C++ code):
- "limits.dat", 16 bytes: +0 the day the counters belong to (8-byte
  little-endian IEEE double, a day number: days since 1899-12-30), +8 the
  messages sent that day (signed 32-bit little-endian), +12 the kilobytes
  sent that day (signed 32-bit little-endian).
- "useraccess.dat", 24 bytes: three day numbers (8-byte little-endian
  doubles): +0 last message sent, +8 last message received, +16 last login.
A missing file, or one shorter than its record, reads as all zeros; bytes
past the record are not part of it.

Command line (JSON on stdout for the readers):
  quota_files.py read-limits FILE
  quota_files.py read-access FILE
  quota_files.py write-limits FILE DAY MESSAGES KILOBYTES
  quota_files.py write-access FILE SENT RECEIVED LOGIN
  quota_files.py day UNIX_SECONDS      the day number of a UTC instant
  quota_files.py selftest
Standard library only.
"""

import json
import os
import struct
import sys
import tempfile

from check_helpers import day_number

LIMITS = struct.Struct("<dii")
ACCESS = struct.Struct("<ddd")
assert LIMITS.size == 16 and ACCESS.size == 24



def read_record(path, layout):
    try:
        with open(path, "rb") as f:
            data = f.read(layout.size)
    except OSError:
        data = b""
    if len(data) < layout.size:
        return (0,) * len(layout.unpack(bytes(layout.size)))
    return layout.unpack(data)


def read_limits(path):
    day, messages, kilobytes = read_record(path, LIMITS)
    return {"day": day, "messages": messages, "kilobytes": kilobytes}


def read_access(path):
    sent, received, login = read_record(path, ACCESS)
    return {"last_sent": sent, "last_received": received, "last_login": login}


def write_limits(path, day, messages, kilobytes):
    with open(path, "wb") as f:
        f.write(LIMITS.pack(day, messages, kilobytes))


def write_access(path, sent, received, login):
    with open(path, "wb") as f:
        f.write(ACCESS.pack(sent, received, login))


def selftest():
    with tempfile.TemporaryDirectory() as d:
        p = os.path.join(d, "limits.dat")
        write_limits(p, 46037.0, 3, 36)
        with open(p, "rb") as f:
            assert f.read().hex() == "00000000a07ae640" "03000000" "24000000"
        assert read_limits(p) == {"day": 46037.0, "messages": 3, "kilobytes": 36}
        with open(p, "wb") as f:
            f.write(b"\x01" * 15)
        assert read_limits(p) == {"day": 0, "messages": 0, "kilobytes": 0}
        assert read_limits(os.path.join(d, "missing")) == {"day": 0, "messages": 0, "kilobytes": 0}
        a = os.path.join(d, "useraccess.dat")
        write_access(a, 1.25, 2.5, 3.75)
        with open(a, "ab") as f:
            f.write(b"tail")
        assert read_access(a) == {"last_sent": 1.25, "last_received": 2.5, "last_login": 3.75}
    assert day_number(0) == 25569.0
    assert day_number(1768478400) == 46037.5  # 2026-01-15 12:00 UTC
    print("quota_files selftest: ok")


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    cmd = argv[1]
    if cmd == "read-limits" and len(argv) == 3:
        print(json.dumps(read_limits(argv[2])))
    elif cmd == "read-access" and len(argv) == 3:
        print(json.dumps(read_access(argv[2])))
    elif cmd == "write-limits" and len(argv) == 6:
        write_limits(argv[2], float(argv[3]), int(argv[4]), int(argv[5]))
    elif cmd == "write-access" and len(argv) == 6:
        write_access(argv[2], float(argv[3]), float(argv[4]), float(argv[5]))
    elif cmd == "day" and len(argv) == 3:
        print(repr(day_number(int(argv[2]))))
    elif cmd == "selftest":
        selftest()
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
