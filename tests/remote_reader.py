#!/usr/bin/env python3
"""Independent reader of "remote.cfg", the file of remote accounts.

The layout is transcribed here by hand from the documented field table of
the remote-account record, apart from the C++ tables:
- the file is a plain sequence of 1828-byte records without a header, each
  scrambled on its own: byte i of a record XOR SCRAMBLE[i % 16];
- text[n] is a length byte and n bytes (a stored length above n reads as n);
- an on/off byte is one byte (shown as stored); integers little-endian;
- the schedule at byte 256 is 284 bytes: a 16-bit item count, an on/off
  byte, a reserved byte, then 7 items of 40 bytes. Item: seven on/off bytes
  (ids 8, 2, 3, 4, 5, 6, 7), an 8-bit number, a double time of day as a
  fraction of a day, a 32-bit signed number, an on/off byte, 3 reserved
  bytes, two doubles.

Command line:
  remote_reader.py decode REMOTE_CFG       the records as JSON: {"records":
                                           [{"index", "fields": {name: value},
                                           "schedule": {"count", "enabled",
                                           "items": [...]}}], "trailing_bytes"}
                                           (the schedule lists only the items
                                           in use; time of day as seconds,
                                           rounded)
  remote_reader.py check REMOTE_CFG EXPECT compares the decode with the JSON
                                           file EXPECT, a list of records given
                                           as subsets; same length; exit 1 and
                                           a report on mismatch
  remote_reader.py selftest                checks of the script itself
Standard library only.
"""

import json
import struct
import sys

from check_helpers import compare

RECORD_SIZE = 1828
SCRAMBLE = bytes([0xDA, 0x60, 0x45, 0x48, 0x4F, 0x6E, 0x53, 0xC8,
                  0x9E, 0xC9, 0xAD, 0x3E, 0x0E, 0x83, 0xF0, 0x50])

# (offset, kind, size, name); kinds: text (n = capacity), bool, u8, u16
FIELDS = [
    (0, 'text', 63, 'AccountName'),
    (64, 'text', 191, 'DefaultRecipients'),
    (540, 'text', 255, 'RASetting226'),
    (796, 'text', 127, 'RemoteUser'),
    (924, 'bool', 1, 'FindRecipients'),
    (925, 'text', 63, 'ExtraRecipients'),
    (989, 'text', 60, 'NameMatchAddress'),
    (1050, 'bool', 1, 'KeepFolders'),
    (1051, 'bool', 1, 'NoReceivedSearch'),
    (1052, 'bool', 1, 'HeaderSearch'),
    (1053, 'bool', 1, 'NoNameLookup'),
    (1054, 'text', 127, 'RemotePassword'),
    (1182, 'text', 63, 'LocalDomain'),
    (1269, 'u8', 1, 'RASetting247'),
    (1270, 'bool', 1, 'FirstLocalReceived'),
    (1271, 'bool', 1, 'DomainMapFile'),
    (1272, 'bool', 1, 'RewriteRulesFile'),
    (1273, 'bool', 1, 'SkipDuplicateIds'),
    (1274, 'u16', 2, 'DeleteAfterDays'),
    (1276, 'u16', 2, 'DeleteAllAtCount'),
    (1310, 'bool', 1, 'UseAPOP'),
    (1311, 'bool', 1, 'LeaveOnServer'),
    (1312, 'text', 255, 'WorkFileBase'),
    (1568, 'text', 255, 'DownloadTarget'),
]
SCHEDULE_AT = 256


def unscramble(data):
    return bytes(b ^ SCRAMBLE[i % 16] for i, b in enumerate(data))


def text(rec, at, cap):
    n = min(rec[at], cap)
    return rec[at + 1:at + 1 + n].decode('utf-8', 'replace')


def schedule(block):
    count, enabled = struct.unpack_from('<HB', block, 0)
    items = []
    for i in range(min(count, 7)):
        it = block[4 + 40 * i:4 + 40 * (i + 1)]
        flags = {8: it[0], 2: it[1], 3: it[2], 4: it[3], 5: it[4], 6: it[5], 7: it[6], 12: it[20]}
        (time,) = struct.unpack_from('<d', it, 8)
        (n11,) = struct.unpack_from('<i', it, 16)
        n13, n14 = struct.unpack_from('<dd', it, 24)
        items.append({'flags': {str(k): v for k, v in sorted(flags.items())},
                      'number9': it[7], 'seconds': round(time * 86400),
                      'number11': n11, 'number13': n13, 'number14': n14})
    return {'count': count, 'enabled': enabled, 'items': items}


def decode_record(rec):
    fields = {}
    for at, kind, size, name in FIELDS:
        if kind == 'text':
            fields[name] = text(rec, at, size)
        elif kind == 'u16':
            fields[name] = struct.unpack_from('<H', rec, at)[0]
        else:
            fields[name] = rec[at]
    return {'fields': fields, 'schedule': schedule(rec[SCHEDULE_AT:SCHEDULE_AT + 284])}


def decode(data):
    records = []
    for i in range(len(data) // RECORD_SIZE):
        r = decode_record(unscramble(data[i * RECORD_SIZE:(i + 1) * RECORD_SIZE]))
        r['index'] = i
        records.append(r)
    return {'records': records, 'trailing_bytes': len(data) % RECORD_SIZE}


def selftest():
    rec = bytearray(RECORD_SIZE)
    rec[0] = 3
    rec[1:4] = b'abc'
    rec[1054] = 200          # a length above the capacity reads 127 bytes
    rec[1055:1055 + 127] = b'p' * 127
    struct.pack_into('<H', rec, 1274, 513)
    struct.pack_into('<HB', rec, 256, 1, 1)
    struct.pack_into('<d', rec, 256 + 4 + 8, 0.5)
    struct.pack_into('<i', rec, 256 + 4 + 16, -2)
    data = unscramble(bytes(rec)) + b'xx'
    got = decode(data)
    want = {'trailing_bytes': 2, 'records': [{
        'index': 0,
        'fields': {'AccountName': 'abc', 'RemotePassword': 'p' * 127, 'DeleteAfterDays': 513},
        'schedule': {'count': 1, 'enabled': 1, 'items': [{'seconds': 43200, 'number11': -2}]}}]}
    problems = compare(got, want)
    assert unscramble(unscramble(b'hello')) == b'hello'
    for p in problems:
        print(p)
    return 1 if problems else 0


def main(argv):
    if len(argv) == 2 and argv[1] == 'selftest':
        return selftest()
    if len(argv) == 3 and argv[1] == 'decode':
        with open(argv[2], 'rb') as f:
            print(json.dumps(decode(f.read()), indent=1))
        return 0
    if len(argv) == 4 and argv[1] == 'check':
        with open(argv[2], 'rb') as f:
            got = decode(f.read())['records']
        with open(argv[3]) as f:
            want = json.load(f)
        problems = compare(got, want)
        for p in problems:
            print(p)
        return 1 if problems else 0
    print(__doc__)
    return 2


if __name__ == '__main__':
    sys.exit(main(sys.argv))
