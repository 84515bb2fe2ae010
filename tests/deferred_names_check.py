#!/usr/bin/env python3
"""Checks the names of deferred queue files against email.utils.

    deferred_names_check.py TABLE

TABLE has one line per deferred message: the value of its
"Deferred-Delivery: " header, a TAB, and the name its queue file got in
the retry folder. The delivery time travels in the name as "-" + the DOS
date-time (local time, 2-second steps) + "_" + a counter before the
extension; the zone of the header is ignored. Python's
email.utils.parsedate_tz reads the header here. Exit 0 when every name
carries the time Python reads, 1 otherwise.
"""

import email.utils
import re
import sys


def dos(t):
    y, mo, d, h, mi, s = t[:6]
    return ((y - 1980) << 25) | (mo << 21) | (d << 16) | (h << 11) | (mi << 5) | (s // 2)


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    failures = 0
    lines = [l.rstrip("\n") for l in open(sys.argv[1], encoding="utf-8") if l.strip()]
    for line in lines:
        value, name = line.split("\t")
        parsed = email.utils.parsedate_tz(value)
        if parsed is None:
            print("Python cannot read %r" % value)
            failures += 1
            continue
        m = re.search(r"-(\d+)_(\d+)\.tmp$", name)
        if not m or int(m.group(1)) != dos(parsed):
            print("%r: name %s, want the DOS time %d" % (value, name, dos(parsed)))
            failures += 1
    print("%d deferred names, %d failures" % (len(lines), failures))
    return 1 if failures or not lines else 0


if __name__ == "__main__":
    sys.exit(main())
