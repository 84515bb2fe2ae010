#!/usr/bin/env python3
"""Checks the management library's settings exports against the independent
reader of "settings.cfg" (settings_reader.py in this folder).

  api_settings_agree.py compare FILE TSV
      TSV lines: id <TAB> hex of the bytes GetConfigSetting gave (length 4
      for numbers). Every id must agree with FILE as the reader reads it.
  api_settings_agree.py record FILE TEXTFILE
      TEXTFILE holds the whole-record text (id 4097): Base64 of a zlib
      stream that must inflate to the record FILE stores.
  api_settings_agree.py write FILE TSV_OUT [--size N] [--seed S]
      Writes FILE from generated values of a sample of fields of every kind
      and TSV_OUT with the bytes GetConfigSetting must give for them after a
      load. With --size only the fields inside the first N bytes are listed.
Exit status 0 when everything agrees; mismatches are printed.
"""

import argparse
import base64
import os
import random
import string
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import settings_reader as sr  # noqa: E402

# Fields the load rewrites (defaults, list normalisation, folders, the
# platform byte) or that steer the machine (processor affinity), and the ids
# the exports compute instead of reading a field.
SKIP = {11, 38, 39, 40, 97, 124, 132, 22, 23, 24, 154, 4098, 364, 126, 21, 117, 61, 76, 103, 306, 12}


def expected_bytes(kind, value):
    if kind in ('text', 'raw'):
        return bytes(value)
    if kind == 'bool':
        return bytes([value])
    return (value & 0xFFFFFFFF).to_bytes(4, 'little')


def kinds():
    return {str(r[3]): (r[1], r[0], r[2]) for r in sr.FIELDS if r[3] >= 0}


def compare(path, tsv):
    values = sr.read_file(path)
    table = kinds()
    bad = 0
    rows = 0
    with open(tsv) as f:
        for line in f:
            ident, got_hex = line.rstrip('\n').split('\t')
            got = bytes.fromhex(got_hex)
            rows += 1
            if ident == '126':
                want_v = 1 if values['126'] else (2 if values['@3629'] else 0)
                want = want_v.to_bytes(4, 'little')
            else:
                kind = table[ident][0]
                want = expected_bytes(kind, values[ident])
            if got != want:
                bad += 1
                print('id %s: got %s, want %s' % (ident, got.hex(), want.hex()))
    print('%d ids compared, %d differ' % (rows, bad))
    return 1 if bad or rows == 0 else 0


def record(path, textfile):
    with open(path, 'rb') as f:
        plain = sr.scramble(f.read(sr.RECORD_SIZE))
    with open(textfile, 'rb') as f:
        text = f.read()
    raw = zlib.decompress(base64.b64decode(text, validate=True))
    if raw != plain:
        print('the record text inflates to %d bytes that differ from the stored record' % len(raw))
        return 1
    print('record text: %d bytes of Base64, inflates to the stored %d bytes' % (len(text), len(raw)))
    return 0


def write(path, tsv_out, size, seed):
    rnd = random.Random(seed)
    print('seed %d' % seed)
    values = {}
    expect = []
    per_kind = {}
    for offset, kind, capacity, ident, _name in sr.FIELDS:
        if ident < 0 or ident in SKIP:
            continue
        if per_kind.get((kind, capacity), 0) >= 4:
            continue
        per_kind[(kind, capacity)] = per_kind.get((kind, capacity), 0) + 1
        if kind == 'text':
            v = ''.join(rnd.choice(string.ascii_letters + string.digits) for _ in range(rnd.randint(1, capacity)))
            v = v.encode()
        elif kind == 'raw':
            v = bytes(rnd.randrange(256) for _ in range(capacity))
        elif kind == 'bool':
            v = 1
        elif kind == 'u8':
            v = rnd.randint(1, 250)
        elif kind == 'u16':
            v = rnd.randint(1, 65535)
        else:
            v = rnd.randint(1, 2**31 - 1)
        values[str(ident)] = v
        if offset + sr.field_size(kind, capacity) <= size:
            expect.append((ident, expected_bytes(kind, v)))
    # Id 126: the two bytes of a three-way choice; "2" is the second byte.
    values['@3629'] = 1
    values['126'] = 0
    if 3900 + 1 <= size:
        expect.append((126, (2).to_bytes(4, 'little')))
    with open(path, 'wb') as f:
        f.write(sr.scramble(sr.encode(values))[:size])
    with open(tsv_out, 'w') as f:
        for ident, b in expect:
            f.write('%d\t%s\n' % (ident, b.hex()))
    return 0


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    sub = p.add_subparsers(dest='command', required=True)
    c = sub.add_parser('compare')
    c.add_argument('file')
    c.add_argument('tsv')
    r = sub.add_parser('record')
    r.add_argument('file')
    r.add_argument('textfile')
    w = sub.add_parser('write')
    w.add_argument('file')
    w.add_argument('tsv_out')
    w.add_argument('--size', type=int, default=sr.RECORD_SIZE)
    w.add_argument('--seed', type=int, default=int(os.environ.get('MAILSUITE_SEED', '4103')))
    a = p.parse_args(argv)
    if a.command == 'compare':
        return compare(a.file, a.tsv)
    if a.command == 'record':
        return record(a.file, a.textfile)
    return write(a.file, a.tsv_out, a.size, a.seed)


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
