#!/usr/bin/env python3
"""An independent reader of the account database that db.so keeps in a
SQLite file, for the kill test: written from the table layout (include/
db_entry.h and dbstore/account_db.h) and the account record's layout (the
alias list is a length byte at offset 260 and up to 255 bytes behind it),
with Python's own sqlite3 module.

    account_db_check.py check DBFILE DOMAIN EXPECTED

EXPECTED holds one alias per line: the accounts the writer saw committed.
Checks: the database's integrity; every expected alias is there; the
domain's account numbers are exactly 0..n-1; every record is at most 2848
bytes (stored without its trailing zero bytes); the alias rows of each
account are the items of its record's alias list.
Prints "ok <n accounts>" and exits 0, or prints the faults and exits 1.
"""
import os
import sqlite3
import sys

RECORD_SIZE = 2848
ALIASES_AT = 260


def aliases_of(record):
    n = min(record[ALIASES_AT], 255)
    text = record[ALIASES_AT + 1:ALIASES_AT + 1 + n]
    items = []
    for item in text.split(b";"):
        item = item.strip().lower()
        if item and item not in items:
            items.append(item)
    return items


def check(path, domain, expected_path):
    faults = []
    if not os.path.exists(path):
        # Killed before the file was made: nothing can have been committed.
        with open(expected_path, "rb") as f:
            if f.read().strip():
                print("the database file is missing")
                return 1
        print("ok 0")
        return 0
    # Opened as the next user of the file would (a kill may leave a log to
    # roll forward).
    db = sqlite3.connect(path)
    (integrity,) = db.execute("PRAGMA integrity_check").fetchone()
    if integrity != "ok":
        faults.append("integrity: %s" % integrity)
    d = domain.encode()
    tables = {r[0] for r in db.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
    # Killed before the tables were made: nothing can have been committed.
    tables_missing = "ms_users" not in tables
    rows = [] if tables_missing else db.execute(
        "SELECT id, pos, record FROM ms_users WHERE domain = ? ORDER BY pos", (d,)).fetchall()
    positions = [r[1] for r in rows]
    if positions != list(range(len(rows))):
        faults.append("numbers are not 0..n-1: %r" % positions[:20])
    alias_rows = {}
    if not tables_missing:
        for uid, alias in db.execute("SELECT user_id, alias FROM ms_aliases WHERE domain = ?", (d,)):
            alias_rows.setdefault(uid, []).append(alias)
    seen = set()
    for uid, pos, record in rows:
        if len(record) > RECORD_SIZE:
            faults.append("account %d: %d bytes" % (pos, len(record)))
            continue
        record = record + bytes(RECORD_SIZE - len(record))
        items = aliases_of(record)
        stored = sorted(alias_rows.get(uid, []))
        if stored != sorted(items):
            faults.append("account %d: alias rows %r, record %r" % (pos, stored, items))
        seen.update(items)
    orphans = 0 if tables_missing else db.execute("SELECT count(*) FROM ms_aliases a LEFT JOIN ms_users u ON u.id = a.user_id "
                         "WHERE u.id IS NULL").fetchone()[0]
    if orphans:
        faults.append("%d alias rows without an account" % orphans)
    with open(expected_path, "rb") as f:
        for line in f.read().split(b"\n"):
            line = line.strip().lower()
            if line and line not in seen:
                faults.append("committed account %r is missing" % line.decode())
    if faults:
        print("\n".join(faults))
        return 1
    print("ok %d" % len(rows))
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 5 or sys.argv[1] != "check":
        print(__doc__)
        sys.exit(2)
    sys.exit(check(sys.argv[2], sys.argv[3], sys.argv[4]))
