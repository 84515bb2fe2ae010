#!/usr/bin/env python3
"""Independent reader of "migrate.dat", the list of accounts to migrate.

The layout is transcribed here by hand from the documented record table,
apart from the C++ code:
- the file is a plain sequence of 256-byte records without a header;
- byte 0: login, text[63]; byte 64: password, text[47]; byte 112: address,
  text[14]; byte 127: protocol (1 IMAP, 0 POP3); byte 128: state; byte 129:
  target, text[126]; text[n] is a length byte and n bytes (a stored length
  above n reads as n);
- the password's 48 bytes (length byte included) are stored scrambled:
  byte i of them XOR SCRAMBLE[i % 16];
- bytes not covered by a field's length are zero when the record is made.

Command line:
  migration_reader.py decode MIGRATE_DAT   the records as JSON: {"records":
                                           [{"login", "password", "address",
                                           "protocol", "state", "target",
                                           "padding_zero"}], "trailing_bytes",
                                           "mode"} (mode: the file's
                                           permission bits in octal)
  migration_reader.py selftest             checks of the script itself
Standard library only.
"""

import json
import os
import stat
import struct
import sys

RECORD_SIZE = 256
SCRAMBLE = bytes([0xDA, 0x60, 0x45, 0x48, 0x4F, 0x6E, 0x53, 0xC8,
                  0x9E, 0xC9, 0xAD, 0x3E, 0x0E, 0x83, 0xF0, 0x50])

# (name, offset, capacity) of the text fields.
TEXTS = [("login", 0, 63), ("password", 64, 47), ("address", 112, 14), ("target", 129, 126)]


def text(rec, offset, capacity):
    (length,) = struct.unpack_from("<B", rec, offset)
    length = min(length, capacity)
    return rec[offset + 1:offset + 1 + length].decode("utf-8", "surrogateescape")


def padding_zero(rec):
    for _, offset, capacity in TEXTS:
        length = min(rec[offset], capacity)
        if any(rec[offset + 1 + length:offset + 1 + capacity]):
            return False
    return True


def decode_record(raw):
    rec = bytearray(raw)
    for i in range(48):
        rec[64 + i] ^= SCRAMBLE[i % 16]
    out = {name: text(rec, offset, capacity) for name, offset, capacity in TEXTS}
    out["protocol"], out["state"] = struct.unpack_from("<BB", rec, 127)
    out["padding_zero"] = padding_zero(rec)
    return out


def decode(data):
    count = len(data) // RECORD_SIZE
    records = [decode_record(data[i * RECORD_SIZE:(i + 1) * RECORD_SIZE]) for i in range(count)]
    return {"records": records, "trailing_bytes": len(data) - count * RECORD_SIZE}


def encode_record(login, password, state, target, address="", protocol=0):
    rec = bytearray(RECORD_SIZE)
    for (name, offset, capacity), value in zip(TEXTS, (login, password, address, target)):
        b = value.encode()[:capacity]
        rec[offset] = len(b)
        rec[offset + 1:offset + 1 + len(b)] = b
    rec[127] = protocol
    rec[128] = state
    for i in range(48):
        rec[64 + i] ^= SCRAMBLE[i % 16]
    return bytes(rec)


def selftest():
    data = encode_record("john", "s3cret", 1, "john@example.com", "10.0.0.1", 1) + b"\x01\x02"
    got = decode(data)
    want = {"login": "john", "password": "s3cret", "address": "10.0.0.1", "protocol": 1,
            "state": 1, "target": "john@example.com", "padding_zero": True}
    assert got["records"] == [want], got
    assert got["trailing_bytes"] == 2, got
    # The password is not readable in the stored bytes.
    assert b"s3cret" not in data
    # A length byte above the capacity reads as the capacity.
    raw = bytearray(encode_record("a", "", 2, "t"))
    raw[0] = 200
    assert decode(bytes(raw))["records"][0]["login"] == "a" + "\0" * 62
    print("selftest ok")


def main(argv):
    if len(argv) == 2 and argv[1] == "selftest":
        selftest()
        return 0
    if len(argv) == 3 and argv[1] == "decode":
        with open(argv[2], "rb") as f:
            data = f.read()
        out = decode(data)
        out["mode"] = "%o" % stat.S_IMODE(os.stat(argv[2]).st_mode)
        print(json.dumps(out, sort_keys=True))
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
