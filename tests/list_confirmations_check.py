#!/usr/bin/python3
"""Independent reader and writer of a list server's confirmation file.

Written from the record table alone, with Python's struct module:

  offset  size  field
       0   128  member line: length byte and up to 127 characters
     128   128  confirmation code: length byte and up to 127 characters
     256   256  list address: length byte and up to 255 characters
     512     8  request time: little-endian IEEE double, days since
                30 December 1899 (local time); 0 once used
     520     8  not used, zeros

Usage:
  list_confirmations_check.py read FILE
      prints one line per record: member|code|list|time (time with 6
      decimals) and fails when a text's bytes behind its length are not
      zero, the unused bytes are not zero, or the file is not a whole
      number of records.
  list_confirmations_check.py write FILE member|code|list|time ...
      writes the records given, one per argument.
"""
import struct
import sys

RECORD = struct.Struct("<B127sB127sB255sd8s")
assert RECORD.size == 528


def text(length, field, name, problems):
    if length > len(field):
        problems.append(f"{name}: length {length} over {len(field)}")
        length = len(field)
    if any(field[length:]):
        problems.append(f"{name}: bytes behind the text are not zero")
    return field[:length].decode("utf-8", "surrogateescape")


def read(path):
    data = open(path, "rb").read()
    problems = []
    if len(data) % RECORD.size:
        problems.append(f"size {len(data)} is not a multiple of {RECORD.size}")
    for i in range(len(data) // RECORD.size):
        m_len, m, c_len, c, l_len, l, when, unused = RECORD.unpack_from(data, i * RECORD.size)
        if any(unused):
            problems.append(f"record {i}: unused bytes are not zero")
        member = text(m_len, m, f"record {i} member", problems)
        code = text(c_len, c, f"record {i} code", problems)
        listed = text(l_len, l, f"record {i} list", problems)
        print(f"{member}|{code}|{listed}|{when:.6f}")
    for p in problems:
        print("PROBLEM " + p)
    return 1 if problems else 0


def write(path, specs):
    out = bytearray()
    for spec in specs:
        member, code, listed, when = spec.split("|")
        fields = []
        for value, cap in ((member, 127), (code, 127), (listed, 255)):
            raw = value.encode()[:cap]
            fields += [len(raw), raw]
        out += RECORD.pack(*fields, float(when), bytes(8))
    open(path, "wb").write(out)
    return 0


if __name__ == "__main__":
    if len(sys.argv) >= 3 and sys.argv[1] == "read":
        sys.exit(read(sys.argv[2]))
    if len(sys.argv) >= 3 and sys.argv[1] == "write":
        sys.exit(write(sys.argv[2], sys.argv[3:]))
    print(__doc__)
    sys.exit(2)
