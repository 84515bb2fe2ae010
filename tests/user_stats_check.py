#!/usr/bin/env python3
"""The statistics files and the statistics report against an independent
reader and writer.

    user_stats_check.py <user_stats_driver>

The script lays out an installation in a temporary folder: accounts (handed
to the driver, which writes the domain table and "users.cfg"), and for each
mailbox its "userstat.dat", yearly files "~stat/<yyyy>.dat", "useraccess.dat"
and message files, all written here from the record layouts:

    daily record, 32 bytes: day number (double), received, sent, sent-out
    messages, received, sent, sent-out bytes (int32), little-endian
    access times, 24 bytes: last sent, last received, last login (doubles)

It runs the driver's report over them and reads the report with Python's
csv module, comparing every line with sums worked out here from the records
it wrote itself. Then it lets the driver add to the statistics files, also
across a year's end, and reads what was written with struct. Exit status 0
when everything agrees, 1 otherwise, 2 on a usage error.
"""

import csv
import datetime
import fnmatch
import os
import random
import struct
import subprocess
import sys
import tempfile

RECORD = struct.Struct("<d6i")
ACCESS = struct.Struct("<3d")
DAY0 = datetime.date(1899, 12, 30)

HEADER = ["[Domain]", "[Alias]", "[Received Messages]", "[Received Amount]", "[Sent Messages]",
          "[Sent Amount]", "[Sent Out Messages]", "[Sent Out Amount]", "[Last Sent]", "[Last Received]",
          "[Last Login]", "[Messages Count]", "[Messages Amount]"]

# domain, kind (0 user, 1 mailing list), alias list, mailbox folder field
ACCOUNTS = [
    ("a.test", 0, "ann;anna", "a.test\\ann\\"),
    ("a.test", 0, "John;j.doe", "a.test\\john\\"),
    ("a.test", 1, "news", "a.test\\news\\"),
    ("b.test", 0, "ann", "b.test\\ann\\"),
    ("b.test", 0, "bob", "b.test\\bob\\"),
    ("other.org", 0, "carl", "other.org\\carl\\"),
]

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what)


def day_number(y, m, d):
    return float((datetime.date(y, m, d) - DAY0).days)


def from_slash(text):
    y, m, d = (int(p) for p in text.split("/"))
    return day_number(y, m, d)


def time_text(value):
    if value == 0:
        return ""
    return (datetime.datetime(1899, 12, 30) + datetime.timedelta(days=value)).strftime("%Y/%m/%d %H:%M:%S")


def box(root, field):
    return os.path.join(root, "mail", *[p for p in field.split("\\") if p])


def write_accounts(root, accounts):
    path = os.path.join(root, "accounts.tsv")
    with open(path, "w") as f:
        for domain, kind, aliases, field in accounts:
            f.write(f"{domain}\t{kind}\t{aliases}\t{field}\n")
    return path


def write_records(path, records, tail=b""):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        for day, counters in records:
            f.write(RECORD.pack(day, *counters))
        f.write(tail)


def read_records(path):
    with open(path, "rb") as f:
        data = f.read()
    return [(r[0], list(r[1:])) for r in RECORD.iter_unpack(data[:len(data) // 32 * 32])]


def lay_out_statistics(folder, rng, current_year, tail=b""):
    """Random records from 2007/12/20 to 2011/01/10, the current year's in
    "userstat.dat", the others in their yearly files. Returns them all."""
    by_file = {}
    records = []
    day = day_number(2007, 12, 20)
    end = day_number(2011, 1, 10)
    while day <= end:
        if rng.random() < 0.15:
            counters = [rng.randint(0, 40), rng.randint(0, 40), rng.randint(0, 40),
                        rng.randint(0, 5000), rng.randint(0, 5000), rng.randint(0, 5000)]
            year = (DAY0 + datetime.timedelta(days=int(day))).year
            name = "userstat.dat" if year == current_year else os.path.join("~stat", "%04d.dat" % year)
            by_file.setdefault(name, []).append((day, counters))
            records.append((day, counters))
        day += 1
    for name, recs in by_file.items():
        write_records(os.path.join(folder, name), recs, tail if name != "userstat.dat" else b"")
    return records


def sums(records, first, last):
    total = [0] * 6
    for day, counters in records:
        if first <= day <= last:
            total = [a + b for a, b in zip(total, counters)]
    return total


def counter_columns(total):
    # report order: received, received KB, sent, sent KB, sent out, sent-out KB
    return [str(total[0]), str(total[3] // 1024), str(total[1]), str(total[4] // 1024),
            str(total[2]), str(total[5] // 1024)]


def per_day_columns(records, first, last):
    lists = [""] * 6
    day = first
    while day <= last:
        cols = counter_columns(sums(records, day, day))
        lists = [l + c + ";" for l, c in zip(lists, cols)]
        day += 1
    return lists


def selected(filter_text, domain, aliases):
    text = filter_text.strip()
    if text in ("", "*"):
        return True
    items = []
    for item in text.split(";"):
        item = item.strip().lower()
        if item.startswith("@"):
            item = item[1:]
        if item:
            items.append(item)
    own = [a.strip().lower() for a in aliases.split(";")]
    for item in items:
        if "@" in item:
            alias, pattern = item.split("@", 1)
            if fnmatch.fnmatchcase(domain, pattern) and alias in own:
                return True
        elif fnmatch.fnmatchcase(domain, item):
            return True
    return False


def read_report(path):
    with open(path, "rb") as f:
        raw = f.read()
    check(raw.endswith(b"\r\n") and raw.count(b"\n") == raw.count(b"\r\n"), "every line ends with CR LF")
    with open(path, newline="") as f:
        return list(csv.reader(f))


def run(driver, *args):
    return subprocess.run([driver, *args], capture_output=True, text=True)


def report_checks(driver, root):
    rng = random.Random(20100102)
    accounts_file = write_accounts(root, ACCOUNTS)
    os.makedirs(os.path.join(root, "mail"), exist_ok=True)
    data = {}
    for i, (domain, kind, aliases, field) in enumerate(ACCOUNTS):
        folder = box(root, field)
        os.makedirs(folder, exist_ok=True)
        # One yearly file ends in a partial record, which is no record.
        records = lay_out_statistics(folder, rng, 2010, tail=b"\x01\x02\x03" if i == 1 else b"")
        access = [day_number(2009, 5, 1 + i) + 0.25 * (i % 4), 0.0, day_number(2010, 1, 1) + 0.5] if i % 2 == 0 \
            else [0.0, day_number(2009, 7, 1) + 0.75, 0.0]
        with open(os.path.join(folder, "useraccess.dat"), "wb") as f:
            f.write(ACCESS.pack(*access))
        sizes = [rng.randint(1, 4000) for _ in range(i + 1)]
        for n, size in enumerate(sizes):
            with open(os.path.join(folder, "%d.imap" % n), "wb") as f:
                f.write(b"m" * size)
        with open(os.path.join(folder, "notes.txt"), "wb") as f:
            f.write(b"not a message" * 100)
        data[field] = (records, access, len(sizes), sum(sizes))
    # The mail folder's own statistics.
    mail_records = lay_out_statistics(os.path.join(root, "mail"), rng, 2010)

    def expected(first, last, filter_text, per_day):
        lines = [HEADER]
        grand = [0] * 6
        latest = [0.0, 0.0, 0.0]
        count = size = 0
        for domain, kind, aliases, field in ACCOUNTS:
            if kind != 0 or not selected(filter_text, domain, aliases):
                continue
            records, access, n, total_size = data[field]
            total = sums(records, first, last)
            cols = per_day_columns(records, first, last) if per_day else counter_columns(total)
            lines.append([domain, aliases.split(";")[0]] + cols + [time_text(t) for t in access]
                         + [str(n), str(total_size // 1024)])
            grand = [a + b for a, b in zip(grand, total)]
            latest = [max(a, b) for a, b in zip(latest, access)]
            count += n
            size += total_size
        if filter_text.strip() == "":
            total = sums(mail_records, first, last)
            lines.append(["-", "-"] + counter_columns(total) + ["", "", "", "0", "0"])
            grand = [a + b for a, b in zip(grand, total)]
        lines.append(["*", "*"] + counter_columns(grand) + [time_text(t) for t in latest]
                     + [str(count), str(size // 1024)])
        return lines

    runs = [
        ("three years, everything", "2008/12/30", "2010/01/02", "", 0),
        ("three years, star", "2008/12/30", "2010/1/2", "*", 0),
        ("domain patterns and an address", "2008/12/30", "2010/01/02", "*.test; carl@other.org", 0),
        ("an alias in every domain", "2009/01/01", "2009/12/31", "ANN@*", 0),
        ("a second alias, a leading @", "2007/01/01", "2011/12/31", "j.doe@a.test;@b.test", 0),
        ("per day across a year's end", "2008/12/30", "2009/01/02", "", 1),
        ("per day, one domain", "2009/06/01", "2009/06/30", "other.org", 1),
    ]
    out = os.path.join(root, "report.csv")
    for name, first, last, filter_text, mode in runs:
        result = run(driver, "export", root, accounts_file, first, last, filter_text, out, str(mode))
        check(result.returncode == 0, f"{name}: driver exit {result.returncode}: {result.stderr}")
        if result.returncode != 0:
            continue
        got = read_report(out)
        want = expected(from_slash(first), from_slash(last), filter_text, mode == 1)
        check(len(got) == len(want), f"{name}: got {len(got)} lines, want {len(want)}")
        for g, w in zip(got, want):
            check(g == w, f"{name}: got {g}, want {w}")


def add_checks(driver, root):
    accounts = [("c.test", 0, "dora", "c.test\\dora\\"), ("c.test", 0, "eve", "c.test\\eve\\")]
    accounts_file = write_accounts(root, accounts)
    dora = box(root, "c.test\\dora\\")
    eve = box(root, "c.test\\eve\\")
    os.makedirs(dora)
    os.makedirs(eve)

    def add(field, date, *inc):
        result = run(driver, "add", root, accounts_file, field, date, *[str(v) for v in inc])
        check(result.returncode == 0, f"add {field} {date}: driver exit {result.returncode}: {result.stderr}")

    # Same day, next day, then a new year: the old year's file moves.
    add("c.test\\dora\\", "2009/12/30", 1, 2, 3, 100, 200, 300)
    add("c.test\\dora\\", "2009/12/30", 1, 0, 0, 1000, 0, 0)
    add("c.test\\dora\\", "2009/12/31", 0, 1, 0, 0, 77, 0)
    add("c.test\\dora\\", "2010/01/01", 5, 0, 0, 5, 0, 0)
    want_2009 = [(day_number(2009, 12, 30), [2, 2, 3, 1100, 200, 300]),
                 (day_number(2009, 12, 31), [0, 1, 0, 0, 77, 0])]
    got = read_records(os.path.join(dora, "~stat", "2009.dat"))
    check(got == want_2009, f"dora's 2009 file: got {got}, want {want_2009}")
    got = read_records(os.path.join(dora, "userstat.dat"))
    want = [(day_number(2010, 1, 1), [5, 0, 0, 5, 0, 0])]
    check(got == want, f"dora's new file: got {got}, want {want}")

    # An existing yearly file gets the moved records appended.
    earlier = [(day_number(2009, 2, 1), [9, 9, 9, 9, 9, 9])]
    later = [(day_number(2009, 11, 5), [1, 1, 1, 1, 1, 1]), (day_number(2009, 12, 24), [2, 2, 2, 2, 2, 2])]
    write_records(os.path.join(eve, "~stat", "2009.dat"), earlier)
    write_records(os.path.join(eve, "userstat.dat"), later)
    add("c.test\\eve\\", "2010/03/01", 0, 0, 1, 0, 0, 1)
    got = read_records(os.path.join(eve, "~stat", "2009.dat"))
    check(got == earlier + later, f"eve's 2009 file: got {got}, want {earlier + later}")
    got = read_records(os.path.join(eve, "userstat.dat"))
    want = [(day_number(2010, 3, 1), [0, 0, 1, 0, 0, 1])]
    check(got == want, f"eve's new file: got {got}, want {want}")


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    driver = sys.argv[1]
    with tempfile.TemporaryDirectory() as root:
        report_checks(driver, root)
    with tempfile.TemporaryDirectory() as root:
        add_checks(driver, root)
    print(f"user statistics: {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
