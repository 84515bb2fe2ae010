#!/usr/bin/env python3
"""An independent reader and writer of package files, for cross-checks.

Written from the format's tables, not from our C++ code:

  header (optional): "TLDS", Int32 block length (5), the compression flag
                     (1 byte; not 0: every entry is one zlib stream), Int32
                     format version (2)
  entries to the end of the file:
      version 2+: name length (1 byte) and the name; versions 0 and 1: a
      256-byte field (length byte + 255 bytes); a name of blanks ends the
      package. Int32 data size, then the data. Names use "\\".
  All integers little-endian.

Commands:
  write SRC PKG FLAG     pack the folder SRC (names in byte order, folders
                         walked where they sort); compressed entries with
                         Python's zlib at its default level
  check PKG SRC          read PKG, inflate every compressed entry with
                         Python's zlib and compare every entry with the file
                         below SRC; every file of SRC must be in PKG
  restore PKG DIR        write the entries of PKG below DIR
  entries PKG FLAG NAME=TEXT...
                         write a package of the given entries as they
                         stand: any name (hostile ones too: "..\\x",
                         absolute names) with TEXT as its content
Prints one summary line; exits 1 on any difference.
"""

import os
import struct
import sys
import zlib


def walk(root, sub=()):
    """Yields (entry name, path) in the writer's order; links are left out."""
    here = os.path.join(root, *sub)
    for name in sorted(os.listdir(here), key=lambda n: n.encode("utf-8", "surrogateescape")):
        path = os.path.join(here, name)
        if os.path.islink(path):
            continue
        if os.path.isdir(path):
            yield from walk(root, sub + (name,))
        elif os.path.isfile(path):
            yield "\\".join(sub + (name,)), path


def write(src, pkg, flag):
    out = bytearray(b"TLDS" + struct.pack("<i", 5) + bytes([flag]) + struct.pack("<i", 2))
    count = 0
    for name, path in walk(src):
        data = open(path, "rb").read()
        if flag:
            data = zlib.compress(data)
        raw = name.encode("utf-8", "surrogateescape")
        assert len(raw) <= 255, name
        out += bytes([len(raw)]) + raw + struct.pack("<i", len(data)) + data
        count += 1
    with open(pkg, "wb") as f:
        f.write(out)
    print("wrote %d entries" % count)


def read(pkg):
    """Returns (flag, version, [(name, stored bytes)])."""
    data = open(pkg, "rb").read()
    pos, flag, version = 0, 0, 0
    if data[:4] == b"TLDS":
        (length,) = struct.unpack_from("<i", data, 4)
        block = data[8:8 + length]
        if len(block) != length or length < 0:
            raise ValueError("header cut short")
        flag = block[0] if length > 0 else 0
        version = struct.unpack("<i", (block[1:5] + b"\0\0\0\0")[:4])[0]
        pos = 8 + length
    entries = []
    while pos < len(data):
        n = data[pos]
        if version < 2:
            name = data[pos + 1:pos + 1 + n]
            pos += 256
        else:
            name = data[pos + 1:pos + 1 + n]
            pos += 1 + n
        if len(name) != n or pos > len(data):
            raise ValueError("package ends inside a name")
        if not name.strip():
            break
        if pos + 4 > len(data):
            raise ValueError("package ends inside a size")
        (size,) = struct.unpack_from("<i", data, pos)
        pos += 4
        if size < 0 or pos + size > len(data):
            raise ValueError("bad size %d" % size)
        entries.append((name.decode("utf-8", "surrogateescape").replace("/", "\\"), data[pos:pos + size]))
        pos += size
    return flag, version, entries


def content(flag, stored):
    return zlib.decompress(stored) if flag else stored


def check(pkg, src):
    flag, version, entries = read(pkg)
    problems = []
    seen = set()
    for name, stored in entries:
        path = os.path.join(src, *name.split("\\"))
        seen.add(name)
        try:
            got = content(flag, stored)
        except zlib.error as e:
            problems.append("%s does not inflate: %s" % (name, e))
            continue
        if not os.path.isfile(path):
            problems.append("%s is not in %s" % (name, src))
        elif open(path, "rb").read() != got:
            problems.append("%s differs" % name)
    for name, _ in walk(src):
        if name not in seen:
            problems.append("%s is missing from the package" % name)
    for p in problems[:20]:
        print(p)
    print("checked %d entries (flag %d, version %d), %d problems" % (len(entries), flag, version, len(problems)))
    return 1 if problems else 0


def restore(pkg, target):
    flag, _, entries = read(pkg)
    for name, stored in entries:
        path = os.path.join(target, *name.split("\\"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content(flag, stored))
    print("restored %d entries" % len(entries))


def entries(pkg, flag, items):
    out = bytearray(b"TLDS" + struct.pack("<i", 5) + bytes([flag]) + struct.pack("<i", 2))
    for item in items:
        name, _, text = item.partition("=")
        data = text.encode("utf-8", "surrogateescape")
        if flag:
            data = zlib.compress(data)
        raw = name.encode("utf-8", "surrogateescape")
        out += bytes([len(raw)]) + raw + struct.pack("<i", len(data)) + data
    with open(pkg, "wb") as f:
        f.write(out)
    print("wrote %d entries" % len(items))


def main(argv):
    if len(argv) >= 4 and argv[1] == "entries":
        entries(argv[2], int(argv[3]), argv[4:])
        return 0
    if len(argv) == 5 and argv[1] == "write":
        write(argv[2], argv[3], int(argv[4]))
        return 0
    if len(argv) == 4 and argv[1] == "check":
        return check(argv[2], argv[3])
    if len(argv) == 4 and argv[1] == "restore":
        restore(argv[2], argv[3])
        return 0
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
