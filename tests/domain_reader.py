#!/usr/bin/env python3
"""Independent reader and writer of an installation's domain files.

The files, as their layouts are documented (written apart from the C++ code):
- "domains.cfg" in the configuration folder: one 96-byte entry per domain,
  a length byte and up to 91 bytes of the (lower-case) name, then the IPv4
  binding in network byte order (0.0.0.0 none, 255.255.255.255 = the list
  in the domain's "bind.dat"). The entry count is the 32-bit number at
  offset 7020 of the settings record; offset 7001 is the layout flag (0 =
  older 32-byte entries, a name of at most 31 bytes each).
- "<config>/<domain>/domain.cfg": the 913-byte domain record, scrambled
  byte by byte with the 16-byte table from index 0 (the table and the
  settings file come from settings_reader.py).
- "<config>/<domain>/bind.dat": one line, the ";"-separated addresses.
- The oldest layouts: a list of 100 names of 128 bytes (length byte + 127)
  at offset 7024 of the settings record, and a domain table that follows
  byte 20344 of an old, short "settings.cfg", scrambled on from index 20344.

Command line (JSON on stdout):
  domain_reader.py dump INSTALL           everything: count, layout flag,
                                          table, records, bindings, folders
  domain_reader.py check INSTALL EXPECT [INSTALL EXPECT ...]
                                          compares each dump with the JSON
                                          file EXPECT (only the keys given;
                                          lists must have the same length);
                                          exit 1 and a report on mismatch
  domain_reader.py fixture KIND INSTALL [KIND INSTALL ...]
                                          writes fixture installations and
                                          prints (a JSON list) what a load
                                          of each must give
                                          (KIND: current, clamped,
                                          legacy-list, old-layout,
                                          legacy-tail, legacy-tail-old-layout)
  domain_reader.py selftest               checks of the script itself
Record values are keyed by setting id: texts as text, numbers and on/off
bytes as ints (the byte as stored), the date as a float day number.
Standard library only.
"""

import json
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True
import settings_reader as sr  # noqa: E402

from check_helpers import compare

ENTRY_SIZE = 96
NAME_CAPACITY = 91
OLD_ENTRY_SIZE = 32
OLD_NAME_CAPACITY = 31
RECORD_SIZE = 913
COUNT_OFFSET = 7020
LAYOUT_OFFSET = 7001
LEGACY_LIST_OFFSET = 7024
LEGACY_NAME_SIZE = 128
LEGACY_TAIL_OFFSET = 20344

# The domain record: (offset, kind, capacity, setting id, name). Kinds:
# 'text' (length byte + capacity), 'u8', 'bool' (one byte), 'u16', 'i32',
# 'date' (8-byte double).
RECORD_FIELDS = [
    (0, 'text', 56, 0, 'DomainText0'),
    (57, 'i32', 4, 11, 'DomainDiskQuota'),
    (61, 'bool', 1, 10, 'DomainAV'),
    (62, 'u16', 2, 9, 'DomainAdminLimit'),
    (64, 'u8', 1, 1, 'DomainType'),
    (65, 'text', 62, 3, 'RealDomain'),
    (128, 'text', 255, 4, 'AdministratorAlias'),
    (384, 'text', 255, 5, 'AdministratorEmail'),
    (640, 'u8', 1, 6, 'ForwardUnknown'),
    (641, 'text', 234, 7, 'ForwardUnknownTo'),
    (876, 'bool', 1, 19, 'DomainIM'),
    (877, 'bool', 1, 18, 'DomainGW'),
    (878, 'bool', 1, 20, 'DomainChallengeResponse'),
    (879, 'bool', 1, 17, 'DomainMIAS'),
    (880, 'bool', 1, 16, 'DomainSetting16'),
    (881, 'i32', 4, 12, 'DomainMailboxSize'),
    (885, 'i32', 4, 13, 'DomainMBLimit'),
    (889, 'i32', 4, 14, 'DomainNumberLimit'),
    (893, 'i32', 4, 15, 'DomainMaxMessageSize'),
    (897, 'bool', 1, 8, 'InfoToAdmin'),
    (898, 'bool', 1, 21, 'DomainExpires'),
    (899, 'date', 8, 22, 'DomainExpirationDate'),
    (907, 'bool', 1, 23, 'DomainNotifyBeforeExpiration'),
    (908, 'i32', 4, 24, 'DomainNotifyBeforeExpirationValue'),
    (912, 'bool', 1, 25, 'DeleteDomainWhenExpired'),
]

_FORMATS = {'u8': '<B', 'bool': '<B', 'u16': '<H', 'i32': '<i', 'date': '<d'}


def field_size(kind, capacity):
    return capacity + 1 if kind == 'text' else struct.calcsize(_FORMATS[kind])


def check_record_table():
    pos = 0
    ids = set()
    for offset, kind, capacity, ident, name in RECORD_FIELDS:
        if offset != pos:
            raise ValueError('%s starts at %d, want %d' % (name, offset, pos))
        if ident in ids:
            raise ValueError('id %d twice' % ident)
        ids.add(ident)
        pos += field_size(kind, capacity)
    if pos != RECORD_SIZE:
        raise ValueError('the record rows end at %d, want %d' % (pos, RECORD_SIZE))


def text(data):
    return data.decode('utf-8', 'backslashreplace')


# --- domain record -----------------------------------------------------------

def decode_record(plain):
    values = {}
    for offset, kind, capacity, ident, _name in RECORD_FIELDS:
        chunk = plain[offset:offset + field_size(kind, capacity)]
        if kind == 'text':
            values[str(ident)] = text(chunk[1:1 + min(chunk[0], capacity)])
        else:
            values[str(ident)] = struct.unpack(_FORMATS[kind], chunk)[0]
    return values


def encode_record(values):
    out = bytearray(RECORD_SIZE)
    for offset, kind, capacity, ident, name in RECORD_FIELDS:
        v = values.get(str(ident))
        if v is None:
            continue
        if kind == 'text':
            data = v.encode('utf-8')
            if len(data) > capacity:
                raise ValueError('%s: at most %d bytes' % (name, capacity))
            out[offset] = len(data)
            out[offset + 1:offset + 1 + len(data)] = data
        else:
            out[offset:offset + field_size(kind, capacity)] = struct.pack(_FORMATS[kind], v)
    return bytes(out)


def read_record(path):
    """The record of a "domain.cfg"; a shorter file fills only its bytes."""
    with open(path, 'rb') as f:
        stored = f.read(RECORD_SIZE)
    plain = sr.scramble(stored) + bytes(RECORD_SIZE - len(stored))
    return decode_record(plain)


def write_record(path, values):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'wb') as f:
        f.write(sr.scramble(encode_record(values)))


# --- domain table ------------------------------------------------------------

def dotted(data):
    return '.'.join(str(b) for b in data)


def decode_table(data, count=None):
    entries = []
    n = len(data) // ENTRY_SIZE
    if count is not None:
        n = min(n, count)
    for i in range(n):
        e = data[i * ENTRY_SIZE:(i + 1) * ENTRY_SIZE]
        entries.append({'name': text(e[1:1 + min(e[0], NAME_CAPACITY)]), 'address': dotted(e[92:96])})
    return entries


def encode_entry(name, address='0.0.0.0', size=ENTRY_SIZE):
    data = name.encode('utf-8')
    e = bytearray(size)
    e[0] = len(data)
    e[1:1 + len(data)] = data
    if size == ENTRY_SIZE:
        e[92:96] = bytes(int(x) for x in address.split('.'))
    return bytes(e)


def read_bind(path):
    """The addresses of a "bind.dat" (its first line), or None without one."""
    try:
        with open(path, 'rb') as f:
            first = f.read().split(b'\n')[0].rstrip(b'\r')
    except FileNotFoundError:
        return None
    return [text(a.strip()) for a in first.split(b';') if a.strip()]


def dump(install):
    config = os.path.join(install, 'config')
    settings = sr.read_file(os.path.join(config, 'settings.cfg'))
    out = {'count': settings.get('@%d' % COUNT_OFFSET), 'layout': settings.get('@%d' % LAYOUT_OFFSET)}
    try:
        with open(os.path.join(config, 'domains.cfg'), 'rb') as f:
            table = f.read()
    except FileNotFoundError:
        table = b''
    out['table_bytes'] = len(table)
    domains = []
    for entry in decode_table(table):
        folder = os.path.join(config, entry['name'])
        record = os.path.join(folder, 'domain.cfg')
        entry['record'] = read_record(record) if os.path.isfile(record) else None
        entry['bind'] = read_bind(os.path.join(folder, 'bind.dat'))
        domains.append(entry)
    out['domains'] = domains
    out['folders'] = sorted(d for d in os.listdir(config) if os.path.isdir(os.path.join(config, d)))
    return out


# --- fixtures ----------------------------------------------------------------

def settings_values(count, layout, legacy_names=()):
    values = {'@%d' % COUNT_OFFSET: count, '@%d' % LAYOUT_OFFSET: layout}
    if legacy_names:
        block = bytearray(100 * LEGACY_NAME_SIZE)
        for i, n in enumerate(legacy_names):
            data = n.encode('utf-8')
            block[i * LEGACY_NAME_SIZE] = len(data)
            block[i * LEGACY_NAME_SIZE + 1:i * LEGACY_NAME_SIZE + 1 + len(data)] = data
        values['@%d' % LEGACY_LIST_OFFSET] = bytes(block)
    return values


def write_fixture(kind, install):
    """Writes fixture `kind` into `install` and returns what a load of it must
    give: the domain names in order, their addresses, and for 'current' the
    records and bindings."""
    config = os.path.join(install, 'config')
    os.makedirs(config, exist_ok=True)
    settings = os.path.join(config, 'settings.cfg')
    domains = os.path.join(config, 'domains.cfg')
    long_old = 'L' * 31
    if kind == 'current':
        sr.write_file(settings, settings_values(2, 1))
        with open(domains, 'wb') as f:
            f.write(encode_entry('example.com', '192.0.2.9') + encode_entry('Listed.Example', '255.255.255.255'))
        write_record(os.path.join(config, 'example.com', 'domain.cfg'),
                     {'1': 0, '5': 'admin@example.com', '11': 4096, '9': 513, '19': 1, '22': 45000.5, '25': 1,
                      '7': 'unknown@example.com', '6': 2})
        write_record(os.path.join(config, 'listed.example', 'domain.cfg'),
                     {'1': 2, '3': 'example.com', '12': -1, '24': 7})
        os.makedirs(os.path.join(config, 'listed.example'), exist_ok=True)
        with open(os.path.join(config, 'listed.example', 'bind.dat'), 'wb') as f:
            f.write(b' 198.51.100.1;198.51.100.2 \r\nignored\r\n')
        return {'domains': [{'name': 'example.com', 'address': '192.0.2.9'},
                            {'name': 'listed.example', 'address': '255.255.255.255'}],
                'binding': ['192.0.2.9', '198.51.100.1;198.51.100.2'],
                'records': [{'1': 0, '5': 'admin@example.com', '11': 4096, '9': 513, '19': 1, '22': 45000.5,
                             '25': 1, '7': 'unknown@example.com', '6': 2},
                            {'1': 2, '3': 'example.com', '12': -1, '24': 7}]}
    if kind == 'clamped':
        sr.write_file(settings, settings_values(5, 1))
        with open(domains, 'wb') as f:
            f.write(encode_entry('a.example') + encode_entry('b.example') + b'\0' * 40)
        names = ['a.example', 'b.example']
    elif kind == 'legacy-list':
        sr.write_file(settings, settings_values(4, 1, ['Alpha.Example', '', 'gamma.example', 'x' * 120, 'past.count']))
        with open(domains, 'wb') as f:
            f.write(encode_entry('') * 4)
        names = ['alpha.example', 'gamma.example', 'x' * 91]
    elif kind == 'old-layout':
        sr.write_file(settings, settings_values(3, 0))
        with open(domains, 'wb') as f:
            f.write(encode_entry('One.Example', size=OLD_ENTRY_SIZE) + encode_entry('two.example', size=OLD_ENTRY_SIZE)
                    + encode_entry(long_old, size=OLD_ENTRY_SIZE))
        names = ['one.example', 'two.example', long_old.lower()]
    elif kind in ('legacy-tail', 'legacy-tail-old-layout'):
        old = kind == 'legacy-tail-old-layout'
        size = OLD_ENTRY_SIZE if old else ENTRY_SIZE
        plain = sr.encode(settings_values(2, 0 if old else 1))[:LEGACY_TAIL_OFFSET]
        tail = encode_entry('Tail-One.Example', size=size) + encode_entry('tail-two.example', size=size)
        with open(settings, 'wb') as f:
            f.write(sr.scramble(plain + tail))
        names = ['tail-one.example', 'tail-two.example']
    else:
        raise ValueError('unknown fixture kind %s' % kind)
    return {'domains': [{'name': n, 'address': '0.0.0.0'} for n in names]}


# --- self test ---------------------------------------------------------------

def selftest():
    import tempfile
    check_record_table()
    values = {'0': 'zero', '1': 2, '3': 'real.example', '4': 'a;b', '5': 'admin@x', '6': 255, '7': 'f@x',
              '8': 1, '9': 65535, '10': 1, '11': -5, '12': 2 ** 31 - 1, '13': 3, '14': 4, '15': 5, '16': 1,
              '17': 0, '18': 1, '19': 1, '20': 1, '21': 1, '22': 45123.75, '23': 1, '24': 30, '25': 1}
    plain = encode_record(values)
    assert len(plain) == RECORD_SIZE
    assert decode_record(plain) == values, decode_record(plain)
    assert plain[64] == 2 and plain[65] == len('real.example') and plain[912] == 1
    with tempfile.TemporaryDirectory() as d:
        for kind in ('current', 'clamped', 'legacy-list', 'old-layout', 'legacy-tail', 'legacy-tail-old-layout'):
            inst = os.path.join(d, kind)
            want = write_fixture(kind, inst)
            got = dump(inst)
            if kind == 'current':
                assert compare(got['domains'], [{'name': 'example.com', 'address': '192.0.2.9',
                                                 'record': want['records'][0], 'bind': None},
                                                {'name': 'Listed.Example', 'address': '255.255.255.255'}]) == []
            assert got['layout'] in (0, 1)
        record = os.path.join(d, 'current', 'config', 'example.com', 'domain.cfg')
        with open(record, 'rb') as f:
            stored = f.read()
        assert len(stored) == RECORD_SIZE
        assert stored[384] == sr.SCRAMBLE_TABLE[384 % 16] ^ len('admin@example.com'), 'scrambled from index 0'
        assert read_bind(os.path.join(d, 'current', 'config', 'listed.example', 'bind.dat')) == \
            ['198.51.100.1', '198.51.100.2']
    assert compare({'a': [1, 2]}, {'a': [1, 3]}) == ['$.a[1]: got 2, want 3']
    assert compare({'a': 1}, {'b': 1}) == ['$.b: missing']
    print('domain_reader selftest: 1 passed, 0 failed')
    return 0


def main(argv):
    if not argv:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        if argv[0] == 'dump' and len(argv) == 2:
            json.dump(dump(argv[1]), sys.stdout, sort_keys=True)
        elif argv[0] == 'check' and len(argv) >= 3 and len(argv) % 2 == 1:
            failed = 0
            for install, expect in zip(argv[1::2], argv[2::2]):
                with open(expect, encoding='utf-8') as f:
                    want = json.load(f)
                got = dump(install)
                problems = compare(got, want)
                for p in problems:
                    print('%s: %s' % (install, p))
                if problems:
                    print('dump: %s' % json.dumps(got, sort_keys=True))
                    failed += 1
                else:
                    print('domain files agree: %d domain(s)' % len(got['domains']))
            return 1 if failed else 0
        elif argv[0] == 'fixture' and len(argv) >= 3 and len(argv) % 2 == 1:
            json.dump([write_fixture(k, i) for k, i in zip(argv[1::2], argv[2::2])], sys.stdout, sort_keys=True)
        elif argv[0] == 'selftest':
            return selftest()
        else:
            print(__doc__, file=sys.stderr)
            return 2
    except (OSError, ValueError) as e:
        print('domain_reader: %s' % e, file=sys.stderr)
        return 1
    sys.stdout.write('\n')
    return 0


check_record_table()

if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
