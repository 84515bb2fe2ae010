#!/usr/bin/env python3
"""The anchor of challenge_bench: the same sender-state look-ups by
Python's sqlite3 module on the SQLite file db.so keeps.

  challenge_python.py DB

Stays running; for each line "run" on standard input it looks up, for
senders known0 .. known9999 @remote.example and the owner
user0 .. user99 @example.com by turns, the folder and state of
ms_challenge, and counts the states starting with "1"; it answers one line:
the seconds the pass took and that count.
"""

import sqlite3
import sys
import time

db = sqlite3.connect(sys.argv[1])
# db.so keeps the addresses as BLOBs: the parameters are bytes.
pairs = [(b"known%d@remote.example" % i, b"user%d@example.com" % (i % 100)) for i in range(10000)]

for line in sys.stdin:
    if line.strip() != "run":
        break
    start = time.perf_counter()
    genuine = 0
    for sender, owner in pairs:
        row = db.execute("SELECT folder, state FROM ms_challenge WHERE sender = ? AND owner = ?",
                         (sender, owner)).fetchone()
        genuine += row is not None and row[1].startswith(b"1" if isinstance(row[1], bytes) else "1")
    print(f"{time.perf_counter() - start:.6f} {genuine}", flush=True)
