#!/usr/bin/env python3
"""The account query language against SQLite over the same accounts.

One fixture domain of accounts (aliases, full names with quotes, percent
signs, underscores and UTF-8, three Boolean settings and an integer) and a
table of queries, each written twice: in the account query language and as
an SQL condition on a table of the same data, with the expected set by
hand. SQLite's LIKE ('%' any run, '_' one UTF-8 character, ASCII letters
without case) is the reference for the query language's LIKE; its = on
lower-cased texts and on integers for the query language's comparisons.

Commands:
  accounts   one line per account: aliases, full name, ForwardOnly,
             NoMailingList, SpamIndexEnabled, MaxMessageSize (tab-separated)
  expect     one line per query: the query, a tab, the first aliases SQLite
             selects (in file order, comma-separated); fails when SQLite's
             set differs from the expected one
Standard library only (sqlite3).
"""

import sqlite3
import sys

FIRST = ['Anna', 'Bert', 'Carla', 'Dieter', 'Emma', 'Frank', 'Greta', 'Hans']
LAST = ['Smith', 'Schmidt', "O'Neill", 'Meyer', 'Wagner']


def accounts():
    rows = [
        ('john;j.doe', 'John Doe', 0, 0, 1, 0),
        ('mary', 'Mary Smith', 1, 0, 0, 500),
        ('marty', "Marty O'Brien", 0, 1, 0, 0),
        ('mo', 'Mo', 1, 1, 1, 100),
        ('sale_s', 'Sales 100% Team', 0, 0, 0, 0),
        ('arger', '\u00c4rger \u00d6konom', 1, 0, 0, 0),
        ('Xavier', 'XAVIER smith', 0, 0, 1, 500),
    ]
    for i in range(40):
        rows.append(('user%02d' % i, '%s %s' % (FIRST[i % len(FIRST)], LAST[i % len(LAST)]),
                     1 if i % 3 == 0 else 0, 1 if i % 4 == 0 else 0, 1 if i % 5 == 0 else 0, (i % 5) * 100))
    return rows


# (query language, SQL condition, expected first aliases or None for "checked
# by SQLite only")
QUERIES = [
    ("u_aliases = 'john;j.doe'", "lower(aliases) = 'john;j.doe'", ['john']),
    ("u_fullname = 'MARY SMITH'", "lower(fullname) = 'mary smith'", ['mary']),
    ("u_aliases = 'nobody'", "lower(aliases) = 'nobody'", []),
    ("u_fullname like 'm%'", "fullname LIKE 'm%'", ['mary', 'marty', 'mo']),
    ("u_aliases like 'm_ry'", "aliases LIKE 'm_ry'", ['mary']),
    ("u_aliases like '__'", "aliases LIKE '__'", ['mo']),
    ("u_aliases like 'sale_s'", "aliases LIKE 'sale_s'", ['sale_s']),
    ("u_fullname like '%100%%'", "fullname LIKE '%100%%'", ['sale_s']),
    ("u_fullname like '%o''%'", "fullname LIKE '%o''%'", None),
    ("u_fullname like '_rger%'", "fullname LIKE '_rger%'", ['arger']),
    ("u_fullname like '%smith'", "fullname LIKE '%smith'", None),
    ("u_forwardonly = '1'", "forwardonly = 1", None),
    ("u_nomailinglist = 1", "nomailinglist = 1", None),
    ("(u_forwardonly = 1) and (u_nomailinglist = 1)", "forwardonly = 1 AND nomailinglist = 1", None),
    ("(u_forwardonly = 1) or (u_fullname like 'a%')", "forwardonly = 1 OR fullname LIKE 'a%'", None),
    ("not (u_forwardonly = 1) and (u_aliases like '%e%')", "NOT forwardonly = 1 AND aliases LIKE '%e%'", None),
    ("(u_spamindexenabled = '1') xor (u_nomailinglist = '1')", "spamindexenabled <> nomailinglist", None),
    ("u_maxmessagesize = 500", "maxsize = 500", None),
    ("(u_maxmessagesize = 0) and ((u_fullname like '%a%') or (u_forwardonly = 1))",
     "maxsize = 0 AND (fullname LIKE '%a%' OR forwardonly = 1)", None),
    ("(u_fullname like '%smith%') and not (u_maxmessagesize = 500)",
     "fullname LIKE '%smith%' AND NOT maxsize = 500", None),
    # The same conditions written as in SQL, without brackets around the
    # comparisons.
    ("u_forwardonly = 1 and u_nomailinglist = 1", "forwardonly = 1 AND nomailinglist = 1", None),
    ("u_forwardonly = 1 or u_fullname like 'a%'", "forwardonly = 1 OR fullname LIKE 'a%'", None),
    ("not u_forwardonly = 1 and u_aliases like '%e%'", "NOT forwardonly = 1 AND aliases LIKE '%e%'", None),
    ("u_spamindexenabled = '1' xor u_nomailinglist = '1'", "spamindexenabled <> nomailinglist", None),
    ("u_maxmessagesize = 0 and (u_fullname like '%a%' or u_forwardonly = 1)",
     "maxsize = 0 AND (fullname LIKE '%a%' OR forwardonly = 1)", None),
    ("u_fullname like '%smith%' and not u_maxmessagesize = 500",
     "fullname LIKE '%smith%' AND NOT maxsize = 500", None),
    ("u_aliases='mary' and u_maxmessagesize = 0 or u_aliases = 'mo'",
     "(lower(aliases) = 'mary' AND maxsize = 0) OR lower(aliases) = 'mo'", None),
]


def expect():
    db = sqlite3.connect(':memory:')
    db.execute('CREATE TABLE users (aliases TEXT, fullname TEXT, forwardonly INTEGER, nomailinglist INTEGER, '
               'spamindexenabled INTEGER, maxsize INTEGER)')
    db.executemany('INSERT INTO users VALUES (?, ?, ?, ?, ?, ?)', accounts())
    ok = True
    for query, where, want in QUERIES:
        got = [r[0].split(';')[0].lower() for r in
               db.execute('SELECT aliases FROM users WHERE %s ORDER BY rowid' % where)]
        if want is not None and got != want:
            print('SQLite disagrees with the expected set for %s: %r' % (where, got), file=sys.stderr)
            ok = False
        if not got and want is None:
            print('an SQLite-only row selects nothing: %s' % where, file=sys.stderr)
            ok = False
        print('%s\t%s' % (query, ','.join(got)))
    return 0 if ok else 1


def main(argv):
    if argv == ['accounts']:
        for r in accounts():
            print('\t'.join(str(x) for x in r))
        return 0
    if argv == ['expect']:
        return expect()
    print(__doc__)
    return 2


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
