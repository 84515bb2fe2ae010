#!/usr/bin/env python3
"""Independent writer and reader of the 2848-byte account record and of
"users.cfg".

The layout is transcribed here by hand from the documented field tables of
the account record, apart from the C++ tables:
- every kind shares the head (bytes 0-515); bytes 516-2847 are read by the
  kind in byte 0: 0 user, 1 mailing list, 2 executable, 3 notification,
  4 route, 5 catalog (6 is the interface's name of a list server, a mailing
  list with byte 1030 set; it is read with the mailing-list table);
- integers little-endian, 8- and 16-bit unsigned, 32-bit signed unless
  marked unsigned; a Boolean is one byte; a date is an 8-byte double;
- text[n] is a length byte and n bytes; a longer value is cut to n bytes
  (never inside a UTF-8 sequence) and the bytes behind the text are zeroed;
- bytes that the kind's table does not list are reserved: a field write
  never touches them;
- "users.cfg" is a plain sequence of records without a header, each
  scrambled on its own: byte i of a record XOR SCRAMBLE[i % 16].

Command line:
  account_layout.py start OUT           writes the patterned blank record
                                        (every byte non-zero, see pattern())
  account_layout.py build KIND OUT      writes the record of KIND (0-5) made
                                        from the start record by setting every
                                        field of the head and of the kind;
                                        prints one tab-separated line per
                                        field: name, kind, offset, capacity,
                                        id, value (texts as hex of the full,
                                        uncut value; numbers decimal; dates
                                        as repr)
  account_layout.py decode USERS_CFG    prints the file's records as JSON:
                                        {"records": [{"index", "kind",
                                        "fields": {name: value},
                                        "reserved": {"offset": hex}}],
                                        "trailing_bytes": n}; texts as text,
                                        numbers and on/off bytes as ints (the
                                        byte as stored), dates as floats; the
                                        password field as it is stored (plain
                                        or the "~#1" cipher form); reserved
                                        runs only where they are not all zero
  account_layout.py encode JSON OUT     the reverse of decode (missing fields
                                        and reserved bytes stay 0)
  account_layout.py check USERS_CFG EXPECT
                                        compares the decode with the JSON
                                        file EXPECT, a list of records given
                                        as subsets ({"kind", "fields"}); the
                                        lists must have the same length; exit
                                        1 and a report on mismatch
  account_layout.py selftest            checks of the script itself
Standard library only.
"""

import json
import random
import struct
import sys

from check_helpers import compare

RECORD_SIZE = 2848
HEAD_END = 516

SCRAMBLE = bytes([
    0xDA, 0x60, 0x45, 0x48, 0x4F, 0x6E, 0x53, 0xC8,
    0x9E, 0xC9, 0xAD, 0x3E, 0x0E, 0x83, 0xF0, 0x50,
])

# Rows: (offset, kind, capacity, setting id or -1, name). Kinds: 'text'
# (length byte + capacity), 'u8', 'bool', 'u16', 'i32', 'u32', 'date',
# 'reserved' (capacity bytes of no field). Where several ids reach a field
# the row holds the first one.
HEAD = [
    (0, 'u8', 1, 0, 'AccountType'),
    (1, 'reserved', 1, -1, ''),
    (2, 'u16', 2, 1, 'AntiSpamIndex'),
    (4, 'text', 254, 2, 'Name'),
    (259, 'bool', 1, 4, 'ServicesAccessAV'),
    (260, 'text', 255, 3, 'Aliases'),
]

USER = [
    (516, 'text', 127, 16, 'Mailbox'),
    (644, 'u8', 1, 17, 'Reserved644'),
    (645, 'bool', 1, 18, 'AccountExpires'),
    (646, 'reserved', 2, -1, ''),
    (648, 'date', 8, 19, 'ExpirationDate'),
    (656, 'bool', 1, 60, 'XEnvelopeTo'),
    (657, 'reserved', 1, -1, ''),
    (658, 'bool', 1, 22, 'Reserved658'),
    (659, 'reserved', 1, -1, ''),
    (660, 'u32', 4, 23, 'ExpiresIfInactive'),
    (664, 'u8', 1, 24, 'AuthMode'),
    (665, 'u8', 1, 25, 'MailboxType'),
    (666, 'text', 91, 26, 'DefaultFolder'),
    (758, 'reserved', 2, -1, ''),
    (760, 'i32', 4, 27, 'MaxMessageSize'),
    (764, 'bool', 1, 63, 'SpamIndexEnabled'),
    (765, 'bool', 1, 59, 'NoMailingList'),
    (766, 'u8', 1, 64, 'SpamFolderMode'),
    (767, 'u8', 1, 67, 'Reserved767'),
    (768, 'reserved', 1, -1, ''),
    (769, 'bool', 1, 30, 'EnvelopeMailbox'),
    (770, 'bool', 1, 31, 'DeleteAccountWhenExpired'),
    (771, 'bool', 1, 32, 'NoLocalStorage'),
    (772, 'text', 127, 33, 'Password'),
    (900, 'text', 116, 34, 'AuthModeValue'),
    (1017, 'reserved', 1, -1, ''),
    (1018, 'u16', 2, 58, 'NumberSendLimitHigh'),
    (1020, 'reserved', 2, -1, ''),
    (1022, 'bool', 1, 36, 'ListGroupA'),
    (1023, 'reserved', 1, -1, ''),
    (1024, 'u16', 2, 58, 'NumberSendLimitLow'),
    (1026, 'u16', 2, 57, 'MegabyteSendLimit'),
    (1028, 'text', 127, 37, 'MailboxFolder'),
    (1156, 'text', 127, 77, 'QuotaWarningCopy'),
    (1284, 'bool', 1, 38, 'ListGroupB'),
    (1285, 'bool', 1, 39, 'LimitMailboxSize'),
    (1286, 'reserved', 2, -1, ''),
    (1288, 'i32', 4, 40, 'LimitMailboxSizeValue'),
    (1292, 'bool', 1, 62, 'RespondOnlyToDirect'),
    (1293, 'u8', 1, 42, 'RespondWith'),
    (1294, 'u8', 1, 43, 'ServicesAccess'),
    (1295, 'bool', 1, 44, 'ForwardOnly'),
    (1296, 'text', 255, 45, 'ForwardTo'),
    (1552, 'text', 127, 46, 'RespondWithFile'),
    (1680, 'text', 63, 61, 'RespondFrom'),
    (1744, 'reserved', 64, -1, ''),
    (1808, 'text', 127, 47, 'IncomingCopy'),
    (1936, 'text', 127, 48, 'OutgoingCopy'),
    (2064, 'text', 255, 49, 'ValidityWarningFile'),
    (2320, 'bool', 1, 50, 'DeleteMailOlder'),
    (2321, 'reserved', 3, -1, ''),
    (2324, 'i32', 4, 51, 'DeleteMailOlderValue'),
    (2328, 'bool', 1, 52, 'Reserved2328'),
    (2329, 'reserved', 3, -1, ''),
    (2332, 'i32', 4, 53, 'Reserved2332'),
    (2336, 'text', 255, 54, 'Reserved2336'),
    (2592, 'text', 127, 55, 'ExtraForward'),
    (2720, 'reserved', 128, -1, ''),
]

EXECUTABLE = [
    (516, 'text', 255, 80, 'ExecutablePath'),
    (772, 'text', 255, 81, 'ExecutableParameters'),
    (1028, 'text', 255, 82, 'ExecutableForwardTo'),
    (1284, 'u8', 1, 83, 'ExecutableKind'),
    (1285, 'text', 255, 84, 'SubjectPrefix'),
]

NOTIFICATION = [
    (516, 'text', 255, 160, 'NotifyAddress'),
    (772, 'bool', 1, 161, 'NotifyTextAsSubject'),
    (776, 'i32', 4, 162, 'NotifyBodyLength'),
    (780, 'bool', 1, 163, 'NotifyTo'),
    (781, 'bool', 1, 164, 'NotifyFrom'),
    (782, 'bool', 1, 165, 'NotifySubject'),
    (783, 'bool', 1, 166, 'NotifyBody'),
    (784, 'bool', 1, 167, 'NotifyDate'),
    (785, 'u8', 1, 179, 'NotifyCondition'),
    (786, 'bool', 1, 168, 'NotifyWhenMatched'),
    (787, 'u8', 1, -1, 'NotifyConditionField'),
    (788, 'u8', 1, -1, 'NotifyConditionOperator'),
    (789, 'text', 255, -1, 'NotifyConditionValue'),
    (1045, 'text', 255, 169, 'NotifyForwardTo'),
    (1301, 'bool', 1, 170, 'Reserved1301'),
    (1302, 'u8', 1, 171, 'NotifySender'),
    (1303, 'u8', 1, 172, 'NotifyParts'),
    (1304, 'text', 255, 173, 'NotifyFilterFile'),
    (1560, 'text', 255, 175, 'NotifySubjectTemplate'),
    (1816, 'text', 255, 176, 'NotifyTextTemplate'),
    (2072, 'text', 255, 177, 'NotifyTextFile'),
    (2328, 'text', 255, 178, 'NotifyFromTemplate'),
    (2584, 'bool', 1, 174, 'NotifyByIM'),
]

ROUTE = [
    (516, 'u8', 1, 192, 'RouteKind'),
    (517, 'text', 255, 193, 'RouteTarget'),
    (773, 'text', 255, 194, 'RouteFilterFile'),
    (1029, 'u8', 1, 195, 'RouteCondition'),
    (1030, 'text', 255, 196, 'RouteProgram'),
    (1286, 'bool', 1, 197, 'RouteAlsoQueue'),
    (1287, 'text', 255, 198, 'RouteHeader'),
    (1543, 'u8', 1, 199, 'RouteProgramKind'),
]

CATALOG = [
    (516, 'text', 255, 213, 'CatalogFile'),
    (772, 'u8', 1, 212, 'CatalogSender'),
    (773, 'bool', 1, 210, 'CatalogAllowGet'),
    (774, 'bool', 1, 211, 'CatalogAllowDir'),
    (775, 'bool', 1, 209, 'CatalogFromSubject'),
    (776, 'text', 127, 208, 'CatalogPassword'),
    (904, 'bool', 1, 214, 'CatalogAllowSend'),
]

MAILING_LIST = [
    (516, 'text', 255, 112, 'ListOwner'),
    (772, 'bool', 1, 113, 'ListCopyToOwner'),
    (773, 'u8', 1, 114, 'ListArchive'),
    (774, 'text', 255, 115, 'ListMembers'),
    (1030, 'bool', 1, 116, 'ListServer'),
    (1031, 'bool', 1, 117, 'ListCopyToSender'),
    (1032, 'text', 255, 118, 'ListOption1032'),
    (1288, 'u8', 1, 119, 'ListMemberSource'),
    (1289, 'text', 255, 120, 'ListHeaderFile'),
    (1545, 'text', 255, 121, 'ListFooterFile'),
    (1801, 'bool', 1, 122, 'ListModerated'),
    (1802, 'text', 127, 123, 'ListPassword'),
    (1930, 'bool', 1, 124, 'ListOption1930'),
    (1931, 'bool', 1, 125, 'ListLimitSize'),
    (1932, 'i32', 4, 126, 'ListMaxSize'),
    (1936, 'u8', 1, 127, 'ListSetHeaders'),
    (1937, 'text', 127, 128, 'ListHeaderValues'),
    (2065, 'text', 255, 129, 'ListOption2065'),
    (2321, 'bool', 1, 130, 'ListMembersOnly'),
    (2322, 'u8', 1, 131, 'ListRewrite'),
    (2323, 'u8', 1, 132, 'ListHeaderChoice'),
    (2324, 'text', 127, 133, 'ListSubjectAndHeaders'),
    (2452, 'bool', 1, 134, 'ListAllowSubscribe'),
    (2453, 'bool', 1, 135, 'ListAllowUnsubscribe'),
    (2454, 'bool', 1, 136, 'ListAllowLists'),
    (2455, 'bool', 1, 137, 'ListAllowWhich'),
    (2456, 'bool', 1, 138, 'ListAllowReview'),
    (2457, 'bool', 1, 139, 'ListCommandsFromSubject'),
    (2458, 'u8', 1, 140, 'ListSender'),
    (2459, 'bool', 1, 141, 'ListSeparateCopies'),
    (2460, 'bool', 1, 142, 'ListOwnerApproval'),
    (2461, 'u8', 1, 143, 'ListFlags2461'),
    (2462, 'bool', 1, 144, 'ListOption2462'),
    (2463, 'reserved', 1, -1, ''),
    (2464, 'i32', 4, 145, 'ListBatchSize'),
    (2468, 'u8', 1, 146, 'ListServerFlags'),
]

KIND_TABLES = {0: USER, 1: MAILING_LIST, 2: EXECUTABLE, 3: NOTIFICATION, 4: ROUTE, 5: CATALOG, 6: MAILING_LIST}

_FORMATS = {'u8': '<B', 'bool': '<B', 'u16': '<H', 'i32': '<i', 'u32': '<I', 'date': '<d'}


def width(kind, capacity):
    if kind == 'text':
        return capacity + 1
    if kind == 'reserved':
        return capacity
    return struct.calcsize(_FORMATS[kind])


def fields_of(kind):
    """The field rows (reserved rows left out) of the head and of `kind`;
    an unknown kind has the head only."""
    return [r for r in HEAD + KIND_TABLES.get(kind, []) if r[1] != 'reserved']


def covered(kind):
    """The set of byte offsets that the head and `kind` give to fields."""
    out = set()
    for offset, k, capacity, _i, _n in fields_of(kind):
        out.update(range(offset, offset + width(k, capacity)))
    return out


def scramble(data):
    return bytes(b ^ SCRAMBLE[i % 16] for i, b in enumerate(data))


def pattern():
    """The blank record of the cross-checks: every byte non-zero and most
    neighbours different, so a write that strays by one byte shows."""
    return bytes((i * 151 + 89) % 251 + 1 for i in range(RECORD_SIZE))


def utf8_cut(data, capacity):
    """`data` (valid UTF-8) cut to at most `capacity` bytes, never inside a
    character."""
    if len(data) <= capacity:
        return data
    end = capacity
    while end > 0 and (data[end] & 0xC0) == 0x80:
        end -= 1
    return data[:end]


def put(rec, row, value):
    offset, kind, capacity, _ident, _name = row
    if kind == 'text':
        data = utf8_cut(value, capacity)
        rec[offset] = len(data)
        rec[offset + 1:offset + 1 + capacity] = data + bytes(capacity - len(data))
    elif kind == 'bool':
        rec[offset] = 1 if value else 0
    else:
        rec[offset:offset + width(kind, capacity)] = struct.pack(_FORMATS[kind], value)


def get(rec, row):
    offset, kind, capacity, _ident, _name = row
    if kind == 'text':
        n = min(rec[offset], capacity)
        return bytes(rec[offset + 1:offset + 1 + n]).decode('utf-8', 'backslashreplace')
    return struct.unpack(_FORMATS[kind], bytes(rec[offset:offset + width(kind, capacity)]))[0]


# --- build: every field of a kind set to a chosen value ----------------------

def sample_value(kind, row):
    """A value for `row` of `kind`, the same on every run: texts of assorted
    lengths (empty, short, exactly the capacity, longer than it, and
    multi-byte characters that straddle the capacity), numbers across their
    range."""
    offset, k, capacity, _ident, name = row
    rnd = random.Random('%d:%s' % (kind, name))
    if name == 'AccountType':
        return kind
    if k == 'text':
        shape = rnd.randrange(6)
        if shape == 0:
            return b''
        if shape == 1:
            return ('%s-%d' % (name, offset)).encode()
        if shape == 2:
            return bytes(rnd.choice(b'abcxyz;.-@') for _ in range(capacity))
        if shape == 3:
            return bytes(rnd.choice(b'ABC;def') for _ in range(capacity + 1 + rnd.randrange(40)))
        # A two- or three-byte character across the end of the capacity.
        char = '\u00e9' if shape == 4 else '\u20ac'
        lead = capacity - rnd.randrange(1, len(char.encode())) if capacity > 2 else 0
        return b'x' * lead + (char * 4).encode()
    if k == 'bool':
        return rnd.choice([0, 1, 1, 7, 255])
    if k == 'u8':
        return rnd.randrange(256)
    if k == 'u16':
        return rnd.randrange(65536)
    if k == 'i32':
        return rnd.choice([-1, -2 ** 31, 2 ** 31 - 1, rnd.randrange(-2 ** 31, 2 ** 31)])
    if k == 'u32':
        return rnd.choice([2 ** 32 - 1, rnd.randrange(2 ** 32), (30 << 16) | 4464])
    if k == 'date':
        return rnd.choice([45123.75, -1.5, rnd.randrange(0, 80000) + rnd.randrange(86400) / 86400.0])
    raise ValueError(k)


def build(kind):
    rec = bytearray(pattern())
    lines = []
    for row in fields_of(kind):
        value = sample_value(kind, row)
        put(rec, row, value)
        offset, k, capacity, ident, name = row
        shown = value.hex() if k == 'text' else repr(value)
        lines.append('%s\t%s\t%d\t%d\t%d\t%s' % (name, k, offset, capacity, ident, shown or '-'))
    return bytes(rec), lines


# --- users.cfg ---------------------------------------------------------------

def decode_record(plain, index):
    kind = plain[0]
    fields = {row[4]: get(plain, row) for row in fields_of(kind)}
    used = covered(kind)
    reserved = {}
    start = None
    for i in range(RECORD_SIZE + 1):
        free = i < RECORD_SIZE and i not in used
        if free and start is None:
            start = i
        elif not free and start is not None:
            chunk = plain[start:i]
            if any(chunk):
                reserved[str(start)] = chunk.hex()
            start = None
    return {'index': index, 'kind': kind, 'fields': fields, 'reserved': reserved}


def decode_file(data):
    records = []
    n = len(data) // RECORD_SIZE
    for i in range(n):
        plain = scramble(data[i * RECORD_SIZE:(i + 1) * RECORD_SIZE])
        records.append(decode_record(plain, i))
    return {'records': records, 'trailing_bytes': len(data) - n * RECORD_SIZE}


def encode_record(entry):
    rec = bytearray(RECORD_SIZE)
    for start, hexed in entry.get('reserved', {}).items():
        chunk = bytes.fromhex(hexed)
        rec[int(start):int(start) + len(chunk)] = chunk
    kind = entry.get('kind', entry.get('fields', {}).get('AccountType', 0))
    values = dict(entry.get('fields', {}))
    values.setdefault('AccountType', kind)
    for row in fields_of(values['AccountType']):
        if row[4] in values:
            v = values[row[4]]
            put(rec, row, v.encode('utf-8') if row[1] == 'text' else v)
    return bytes(rec)


def encode_file(doc):
    return b''.join(scramble(encode_record(e)) for e in doc['records'])


# --- self checks ---------------------------------------------------------------

def check_tables():
    """Rows in order without overlap; the head and the user kind (whose
    reserved runs are all listed) cover their bytes exactly; every id is
    used once per table but 58, which spans the two halves of one limit."""
    def walk(rows, start, end, exact):
        pos = start
        ids = set()
        for offset, kind, capacity, ident, name in rows:
            if offset < pos or (exact and offset != pos):
                raise ValueError('%s at %d, want %d' % (name or 'reserved', offset, pos))
            if ident >= 0 and ident != 58:
                if ident in ids:
                    raise ValueError('id %d twice' % ident)
                ids.add(ident)
            pos = offset + width(kind, capacity)
        if pos > end or (exact and pos != end):
            raise ValueError('rows end at %d, want %d' % (pos, end))
    walk(HEAD, 0, HEAD_END, True)
    walk(USER, HEAD_END, RECORD_SIZE, True)
    for kind in (1, 2, 3, 4, 5):
        walk(KIND_TABLES[kind], HEAD_END, RECORD_SIZE, False)
    names = [r[4] for r in HEAD]
    for kind in range(6):
        ns = names + [r[4] for r in KIND_TABLES[kind] if r[1] != 'reserved']
        if len(set(ns)) != len(ns):
            raise ValueError('kind %d repeats a name' % kind)


def selftest():
    check_tables()
    assert scramble(scramble(pattern())) == pattern()
    assert scramble(bytes(16)) == SCRAMBLE
    assert 0 not in pattern()
    assert utf8_cut('ab\u20ac'.encode(), 4) == b'ab'
    assert utf8_cut('ab\u20ac'.encode(), 5) == 'ab\u20ac'.encode()
    # Every kind: reserved bytes keep the pattern, texts are cut, and the
    # file form decodes to what was set.
    doc = {'records': []}
    blobs = []
    for kind in range(6):
        rec, lines = build(kind)
        used = covered(kind)
        for i in range(RECORD_SIZE):
            if i not in used and rec[i] != pattern()[i]:
                raise AssertionError('kind %d: reserved byte %d changed' % (kind, i))
        blobs.append(rec)
        assert len(lines) == len(fields_of(kind))
    data = b''.join(scramble(b) for b in blobs)
    decoded = decode_file(data + b'xyz')
    assert decoded['trailing_bytes'] == 3
    for kind, (entry, blob) in enumerate(zip(decoded['records'], blobs)):
        assert entry['kind'] == kind
        for row in fields_of(kind):
            value = sample_value(kind, row)
            if row[1] == 'text':
                value = utf8_cut(value, row[2]).decode('utf-8')
            elif row[1] == 'bool':
                value = 1 if value else 0
            if entry['fields'][row[4]] != value:
                raise AssertionError('kind %d %s: got %r, want %r' % (kind, row[4], entry['fields'][row[4]], value))
        doc['records'].append(entry)
    # decode -> encode reproduces the file byte for byte (reserved included).
    assert encode_file(doc) == data
    # A text field with a length byte past its capacity is clamped.
    rec = bytearray(RECORD_SIZE)
    rec[516] = 200
    rec[517:517 + 127] = b'm' * 127
    assert decode_record(bytes(rec), 0)['fields']['Mailbox'] == 'm' * 127
    print('account_layout selftest: ok')


def main(argv):
    if len(argv) == 2 and argv[0] == 'start':
        with open(argv[1], 'wb') as f:
            f.write(pattern())
        return 0
    if len(argv) == 3 and argv[0] == 'build':
        kind = int(argv[1])
        if kind not in range(6):
            print('kind must be 0 to 5', file=sys.stderr)
            return 2
        rec, lines = build(kind)
        with open(argv[2], 'wb') as f:
            f.write(rec)
        print('\n'.join(lines))
        return 0
    if len(argv) == 2 and argv[0] == 'decode':
        with open(argv[1], 'rb') as f:
            print(json.dumps(decode_file(f.read()), indent=1, sort_keys=True))
        return 0
    if len(argv) == 3 and argv[0] == 'encode':
        with open(argv[1], encoding='utf-8') as f:
            doc = json.load(f)
        with open(argv[2], 'wb') as f:
            f.write(encode_file(doc))
        return 0
    if len(argv) == 3 and argv[0] == 'check':
        with open(argv[1], 'rb') as f:
            got = decode_file(f.read())
        with open(argv[2], encoding='utf-8') as f:
            want = json.load(f)
        problems = compare(got['records'], want)
        if got['trailing_bytes']:
            problems.append('%d bytes after the last whole record' % got['trailing_bytes'])
        for p in problems:
            print(p)
        return 1 if problems else 0
    if argv == ['selftest']:
        selftest()
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
