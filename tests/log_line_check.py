#!/usr/bin/env python3
"""Checks the log writer's lines with Python's own parsers.

Usage: log_line_check.py <log_line_driver>

For each of several time zones (TZ rule strings, no zone files needed) the
script writes a table of log calls, runs the driver with that TZ, and reads
the daily files it wrote. Every line must be: the source padded with blanks
or cut to 16 bytes, "[", the id as 8 upper-case hexadecimal digits, "] ",
an RFC 822 date, " ", the text cut before its first line break and trimmed,
at most 255 bytes, ended by CR LF, in the file named after the local date.
The date must parse with email.utils.parsedate_to_datetime back to the very
instant of the call (either instant of a local time that a clock change
repeats), carry the zone offset in force then, and name the right weekday.
Exit status 0 when all agree; otherwise the first problems are printed.
"""
import calendar
import email.utils
import os
import re
import subprocess
import sys
import tempfile
import time

ZONES = [
    "UTC0",
    "CET-1CEST,M3.5.0,M10.5.0/3",
    "EST5EDT,M3.2.0,M11.1.0",
    "NST3:30NDT,M3.2.0,M11.1.0",
    "AEST-10AEDT,M10.1.0,M4.1.0/3",
    "IST-5:30",
    "NPT-5:45",
    "<+14>-14",
    "<-12>12",
]

# Instants (UTC) around the year and around the clock changes of the zones
# above, including the hours a fall-back repeats.
INSTANTS = [
    "1999-12-31 23:59:59",
    "2026-01-15 12:00:00",
    "2026-03-08 06:59:59", "2026-03-08 07:00:00",   # US spring forward
    "2026-03-29 00:59:59", "2026-03-29 01:00:00",   # EU spring forward
    "2026-04-04 15:59:59", "2026-04-04 16:30:00",   # AU fall back (repeated hour)
    "2026-07-04 23:59:58",
    "2026-10-25 00:30:00", "2026-10-25 01:30:00",   # EU fall back (repeated hour)
    "2026-11-01 05:30:00", "2026-11-01 06:30:00",   # US fall back (repeated hour)
    "2026-12-13 07:30:00",
    "2040-02-29 18:45:07",
]

SOURCES = [b"SYSTEM", b"192.0.2.7", b"2001:db8::1234:5678:9abc", b"exactly-16-bytes"]

TEXTS = [
    b"plain text",
    b"  kept as it is  ",
    b"first part \r\nsecond part",
    b"\t trimmed after the cut \nrest",
    b"bare CR\rrest",
    b"x" * 300,
    "caf\u00e9 ".encode() * 60,
]

WEEKDAYS = ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"]
DATE_RE = re.compile(
    rb"^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), ([1-9]|[12][0-9]|3[01]) "
    rb"(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
    rb"[0-9]{2}:[0-9]{2}:[0-9]{2} [+-][0-9]{4}$")


def unix_of(utc_text):
    return calendar.timegm(time.strptime(utc_text, "%Y-%m-%d %H:%M:%S"))


def utf8_cut(data, capacity):
    """The longest prefix of at most `capacity` bytes that ends on a character boundary."""
    if len(data) <= capacity:
        return data
    n = capacity
    while n > 0 and (data[n] & 0xC0) == 0x80:
        n -= 1
    return data[:n]


def expected_text(text):
    cut = [i for i in (text.find(b"\n"), text.find(b"\r")) if i >= 0]
    if not cut:
        return text
    return text[:min(cut)].strip(bytes(range(33)))


def same_wall_instants(u):
    """`u` and any instant within two hours whose local wall time is the same."""
    wall = time.localtime(u)[:6]
    out = {u}
    for delta in (-7200, -3600, -1800, 1800, 3600, 7200):
        if time.localtime(u + delta)[:6] == wall:
            out.add(u + delta)
    return out


def check_zone(tz, driver, problems):
    os.environ["TZ"] = tz
    time.tzset()
    with tempfile.TemporaryDirectory(prefix="log-line-check-") as work:
        cases = []
        i = 0
        for instant in INSTANTS:
            for source in SOURCES:
                text = TEXTS[i % len(TEXTS)]
                ident = (i * 2654435761) & 0xFFFFFFFF
                cases.append((unix_of(instant), ident, source, text))
                i += 1
        case_file = os.path.join(work, "cases.tsv")
        with open(case_file, "w") as f:
            for u, ident, source, text in cases:
                f.write("%d\t%d\t0\t%s\t%s\n" % (u, ident, source.hex(), text.hex()))
        env = dict(os.environ, TZ=tz)
        run = subprocess.run([driver, work, case_file], env=env, capture_output=True, text=True)
        if run.returncode != 0:
            problems.append("%s: driver failed: %s" % (tz, run.stderr.strip()))
            return

        # Lines per file, in the order the calls were made.
        files = {}
        for u, ident, source, text in cases:
            name = "s" + time.strftime("%Y%m%d", time.localtime(u)) + ".log"
            files.setdefault(name, []).append((u, ident, source, text))
        found = sorted(os.listdir(os.path.join(work, "logs")))
        if found != sorted(files):
            problems.append("%s: files %s, want %s" % (tz, found, sorted(files)))
            return
        for name, want in files.items():
            with open(os.path.join(work, "logs", name), "rb") as f:
                content = f.read()
            if not content.endswith(b"\r\n"):
                problems.append("%s %s: does not end with CR LF" % (tz, name))
            lines = content.split(b"\r\n")[:-1]
            if len(lines) != len(want):
                problems.append("%s %s: %d lines, want %d" % (tz, name, len(lines), len(want)))
                continue
            for line, (u, ident, source, text) in zip(lines, want):
                check_line(tz, line, u, ident, source, text, problems)


def check_line(tz, line, u, ident, source, text, problems):
    where = "%s %r" % (tz, line[:60])
    if b"\n" in line or b"\r" in line:
        problems.append("%s: line break inside the line" % where)
    if len(line) > 255:
        problems.append("%s: %d bytes, want at most 255" % (where, len(line)))
    head = utf8_cut(source, 16).ljust(16, b" ") + b"[%08X] " % ident
    if not line.startswith(head):
        problems.append("%s: starts %r, want %r" % (where, line[:27], head))
        return
    rest = line[len(head):]
    # The date has no blank after its zone: "Ddd, d Mmm yyyy hh:mm:ss +zzzz".
    parts = rest.split(b" ", 6)
    if len(parts) < 6:
        problems.append("%s: no date" % where)
        return
    date = b" ".join(parts[:6])
    body = parts[6] if len(parts) > 6 else b""
    if len(date) > 63 or not DATE_RE.match(date):
        problems.append("%s: date %r is not an RFC 822 date" % (where, date))
        return
    want_line = utf8_cut(head + date + b" " + expected_text(text), 255)
    if line != want_line:
        problems.append("%s: text %r, want %r" % (where, body[:40], want_line[len(head) + len(date) + 1:][:40]))
    parsed = email.utils.parsedate_to_datetime(date.decode())
    got = int(parsed.timestamp())
    allowed = same_wall_instants(u)
    if got not in allowed:
        problems.append("%s: date %s is %d, want %d" % (where, date.decode(), got, u))
        return
    local = time.localtime(got)
    offset = local.tm_gmtoff
    sign = "+" if offset >= 0 else "-"
    zone = "%s%02d%02d" % (sign, abs(offset) // 3600, abs(offset) % 3600 // 60)
    if not date.decode().endswith(zone):
        problems.append("%s: zone of %s, want %s" % (where, date.decode(), zone))
    if date[:3].decode() != WEEKDAYS[parsed.weekday()]:
        problems.append("%s: weekday of %s is wrong" % (where, date.decode()))


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    problems = []
    for tz in ZONES:
        check_zone(tz, sys.argv[1], problems)
    for p in problems[:20]:
        print(p)
    if problems:
        print("%d problems" % len(problems))
        return 1
    print("log lines agree with Python in %d time zones" % len(ZONES))
    return 0


if __name__ == "__main__":
    sys.exit(main())
