#!/usr/bin/env python3
"""Expected values for the header, address and date helpers, from Python.

  mime_python_check.py write > mime_cases.tsv
      Writes one row per case (standard library only):
        hdr   HEX(header)  HEX(expected)  HEX(python's value)  note
              expected = str(email.header.make_header(decode_header(h))),
              unless the row below overrides it on purpose (note says why)
        addr  HEX(address) HEX(expected)  HEX(python's value)  note
              expected = email.utils.parseaddr(a)[1] unless overridden;
              compared with NormalizeAddress(a, strip_brackets, strip_comments)
        param HEX(name) HEX(field value) HEX(expected) HEX(python's value) note
              expected = the parameter as get_filename reads it
              ("<none>" when absent) unless overridden; compared with
              GetHeaderParamValue(name, value)
        date  TZ  UNIX  TEXT  ZONE  AMBIGUOUS
              TEXT = email.utils.formatdate(UNIX, localtime=True) under TZ,
              with the day of the month written without a leading zero;
              ZONE = its "+hhmm" part; AMBIGUOUS = 1 when the local time
              occurs twice (a date-time value cannot say which one is meant)
  mime_check mime_cases.tsv mime_dates.tsv
      The C++ checker compares and writes every date text it made.
  mime_python_check.py check-dates mime_dates.tsv
      Parses each written text back with email.utils.parsedate_to_datetime
      and checks it names the instant it was made for, on the right weekday.

Texts are hexadecimal (UTF-8 bytes; "-" for empty), so any byte survives.
"""

import datetime
import email.message
import email.utils
import os
import re
import sys
import time
from email.header import decode_header, make_header


# The expected value of a parameter that is absent.
NONE = "<none>"


def hx(s):
    b = s.encode("utf-8") if isinstance(s, str) else s
    return b.hex() if b else "-"


# --------------------------------------------------------------- headers
# (header, override, why). override None: Python's value is expected.
# With an override, `why` says why DecodeHeader differs from Python.
HEADERS = [
    # Q and B in the charsets mail uses.
    ("=?utf-8?Q?Caf=C3=A9_au_lait?=", None, ""),
    ("=?iso-8859-1?Q?Caf=E9_au_lait?=", None, ""),
    ("=?ISO-8859-1?Q?Keld_J=F8rn_Simonsen?=", None, "RFC 2047 section 8"),
    ("=?ISO-8859-1?B?SWYgeW91IGNhbiByZWFkIHRoaXMgeW8=?=\r\n"
     " =?ISO-8859-2?B?dSB1bmRlcnN0YW5kIHRoZSBleGFtcGxlLg==?=", None, "RFC 2047 section 8, folded"),
    ("=?US-ASCII?Q?Keith_Moore?= <moore@cs.utk.edu>", "Keith Moore <moore@cs.utk.edu>",
     "RFC 2047 section 8; Python doubles the blank after a US-ASCII word when it joins its chunks"),
    ("(=?ISO-8859-1?Q?a?=)", None, "RFC 2047 section 8 table"),
    ("(=?ISO-8859-1?Q?a?= b)", None, ""),
    ("(=?ISO-8859-1?Q?a?= =?ISO-8859-1?Q?b?=)", None, ""),
    ("(=?ISO-8859-1?Q?a?=  =?ISO-8859-1?Q?b?=)", None, ""),
    ("(=?ISO-8859-1?Q?a?=\r\n    =?ISO-8859-1?Q?b?=)", None, ""),
    ("(=?ISO-8859-1?Q?a_b?=)", None, ""),
    ("(=?ISO-8859-1?Q?a?= =?ISO-8859-2?Q?_b?=)", None, ""),
    ("=?iso-8859-15?Q?Prix_=A4_10?=", None, ""),
    ("=?iso-8859-15?B?UHJpeCCkIDEw?=", None, ""),
    ("=?windows-1252?Q?=93Smart_quotes=94_and_=80uro?=", None, ""),
    ("=?Windows-1252?B?k1NtYXJ0lA==?=", None, ""),
    ("=?koi8-r?B?8NLJ18XUIMHMzMnU?=", None, ""),
    ("=?KOI8-R?Q?=F0=D2=C9=D7=C5=D4?=", None, ""),
    ("Re: =?utf-8?B?0J/RgNC40LLQtdGC?=", None, ""),
    ("Fwd: =?utf-8?q?R=C3=A9union?= demain", None, ""),
    ("=?UTF-8?B?5pel5pys6Kqe44Gu5Lu25ZCN?=", None, ""),
    ("=?utf-8?b?8J+YgA==?= emoji", None, ""),
    ("=?utf-8?q?=C3?= =?utf-8?q?=A9?=", None, "a character split across two words"),
    ("=?gbk?q?=D6?= =?gbk?q?=D0=CE=C4?=", None, "a double-byte character split across two words"),
    ("=?iso-2022-jp?B?GyRCJUYlOSVIGyhC?=", None, "stateful charset"),
    ("=?utf-8?q?a?=\r\n\t=?utf-8?q?b?=\r\n =?utf-8?q?c?=", None, "folded with TAB and blank"),
    ("=?iso-8859-1?q?=E9?= =?utf-8?q?=C3=A9?=", None, "two charsets"),
    ("Hello =?utf-8?q?w=C3=B6rld?= !", None, ""),
    ("plain subject", None, ""),
    ("=?utf-8?q?hello world?=", None, "raw blank inside a Q word"),
    ("=?utf-8?q?what?_now?=", None, "raw '?' inside a Q word"),
    ("=?utf-8?b?SGVsbG8?=", None, "B without padding"),
    ("=?utf-8?b?SGVs bG8=?=", None, "B with a stray blank"),
    ("=?UtF-8?Q?mixed_case?=", None, ""),
    # Malformed words.
    ("=?utf-8?q?unterminated", None, ""),
    ("=?utf-8?x?abc?=", None, "unknown encoding letter"),
    ("=?utf-8?q?a?= =?utf-8?q?", None, "second word unterminated"),
    ("a =?b?= c", None, "too few '?'"),
    ("=?=?utf-8?q?a?=", "=?a", "stray '=?' before a word; Python adds a blank between text and word, we add nothing"),
    # Differences on purpose.
    ("=?utf-8?q?a?=b", "ab",
     "Python puts a blank between a word and text that touches it; we add nothing to the text"),
    ("foo=?utf-8?q?bar?=", "foobar", "the same before a word"),
    ("  =?utf-8?q?x?=", "  x", "Python strips leading white space of each line; we keep the text around words"),
    ("Hello\r\n world =?utf-8?q?x?=", "Hello\r\n world x",
     "Python unfolds plain text; unfolding is the header reader's job, we keep text outside words as it is"),
    ("=?utf-8?q?a=ZZb?=", None, "a Q '=' without two hex digits stays as written"),
    ("Re: =?x-unknown?Q?caf=E9?= tail", b"Re: caf\xe9 tail",
     "Python refuses charsets it does not know; we keep the bytes"),
]

# ------------------------------------------------------------- addresses
# (address, override, why); compared with NormalizeAddress(a, true, true).
ADDRESSES = [
    ("John Doe <john@example.com>", None, ""),
    ('"Doe, John" <john.doe@example.com>', None, ""),
    ("john@example.com", None, ""),
    ("<john@example.com>", None, ""),
    ("john@example.com (John Doe)", None, ""),
    ("John (comment) <john@example.com>", None, ""),
    ("=?utf-8?q?J=C3=B6rg?= <joerg@example.de>", None, ""),
    ("J\u00f6rg M\u00fcller <joerg@example.de>", None, "UTF-8 display name"),
    ("  spaced@example.com  ", None, ""),
    ("john @ example . com", None, ""),
    ("john (comment) @example.com", None, ""),
    ("MAILER-DAEMON", None, ""),
    ("user@[192.168.0.1]", "user@[192.168.0.1]",
     "a domain literal is a valid address; Python versions with the strict parser refuse it"),
    ("Name <>", None, "null return path"),
    ("", None, ""),
    ('"quoted local"@example.com', '"quotedlocal"@example.com',
     "blanks go everywhere, also inside a quoted local part"),
    ("<a@b> <c@d>", "", "two bracketed addresses: the first '>' comes before the last '<', so no address"
     " (Python's strict parser agrees; older versions take the first)"),
    ('"a>b" <c@d>', "", "a '>' in the display name comes before the last '<': no address"),
    ("Undisclosed recipients:;", "Undisclosedrecipients:;",
     "no group syntax: the text without blanks is taken as the address"),
    ("a@b, c@d", "a@b,c@d", "lists are split by the callers"),
]

# ---------------------------------------------------------- parameters
# (name, field value, override, why): GetHeaderParamValue(name, value)
# against Message.get_param(name, header="content-disposition") collapsed
# with email.utils.collapse_rfc2231_value, as get_filename reads a name.
PARAMS = [
    ("filename", 'attachment; filename="report.pdf"', None, ""),
    ("filename", "attachment; filename=report.pdf", None, "token"),
    ("filename", 'attachment; filename = "spaced.pdf"', None, "blanks around '='"),
    ("filename", 'attachment; FILENAME="upper.pdf"', None, "attribute case"),
    ("filename", 'attachment;\r\n\tfilename="folded.pdf"', None, "folded"),
    ("filename", 'attachment; filename="a;b=c.pdf"', None, "';' and '=' quoted"),
    ("filename", 'attachment; filename="say \\"hi\\".txt"', None, "escaped quotes"),
    ("filename", 'attachment; filename=""', None, "empty"),
    ("filename", "attachment; size=10", None, "absent"),
    ("filename", "attachment; xfilename=a.exe", None, "longer attribute"),
    ("name", 'attachment; filename="a.exe"', None, "'name' inside 'filename'"),
    ("filename", "attachment; filename*=utf-8''%C3%A9t%C3%A9.pdf", None, "RFC 2231 UTF-8"),
    ("filename", "attachment; filename*=iso-8859-1'fr'%E9t%E9.pdf", None, "RFC 2231 Latin-1 with language"),
    ("filename", "attachment; filename*=windows-1252''%93q%94.txt", None, "RFC 2231 Windows-1252"),
    ("filename", "attachment; filename*=UTF-8''%e2%82%ac.txt", None, "lower-case escapes"),
    ("filename", "attachment;\r\n filename*0*=utf-8''%C3%A9vil;\r\n filename*1=\".exe\"", None,
     "continued, first piece encoded"),
    ("filename", 'attachment; filename*0="ev"; filename*1="il.e"; filename*2="xe"', None, "continued, plain"),
    ("filename", 'attachment; filename*1="il.exe"; filename*0="ev"', None, "pieces out of order"),
    ("filename", "attachment; filename*0*=iso-8859-1''%E9; filename*1*=t%E9.txt", None,
     "every piece encoded, one charset"),
    ("filename", "attachment; filename*0=invoice; filename*0000000001=.exe", None, "a piece number of ten digits"),
    ("filename", "attachment; filename*00=in; filename*01=voice; filename*2=.exe", None, "leading zeros"),
    ("filename", "attachment; filename*0*=utf-8''%41; filename*0000000001*=%42.exe", None,
     "encoded pieces, leading zeros"),
    ("filename", "attachment; filename*0=a; filename*4294967296=.exe; filename*1=b", None,
     "a number past 32 bits comes last"),
    ("filename", "attachment; filename*0=a; filename*99999999999999999999=.exe; filename*1=b", None,
     "a number of twenty digits comes last"),
    ("filename", "attachment; filename=\"a.txt\"; filename*=utf-8''b.exe", None, "plain before extended"),
    # Pieces that share a number: Python orders them by their text.
    ("filename", "attachment; filename*0=x.ex; filename*0=invoice; filename*1=e", None, "twin pieces 0"),
    ("filename", "attachment; filename*0=inv; filename*1=oice.ex; filename*1=e; filename*2=e", None,
     "twin pieces 1"),
    ("filename", "attachment; filename*0=invoice.exe; filename*0*=abc", None, "a plain and an encoded twin"),
    ("filename", "attachment; filename*0*=utf-8''x.ex; filename*0=invoice; filename*1=e", None,
     "an encoded twin: the charset applies to the whole"),
    ("filename", 'attachment; filename="first.txt"; filename="second.exe"', None, "the first of two"),
    ("boundary", 'multipart/mixed; boundary="=_part_1"', None, "a boundary with '='"),
    ("charset", "text/plain; charset=us-ascii (Plain text)", None, "a comment after a token stays"),
]


# ------------------------------------------------------------------ dates

ZONES = ["UTC", "Europe/Berlin", "America/St_Johns", "Asia/Kolkata", "America/New_York",
         "Asia/Kathmandu", "Australia/Lord_Howe", "Pacific/Chatham", "America/Sao_Paulo"]


def utc(*args):
    return int(datetime.datetime(*args, tzinfo=datetime.timezone.utc).timestamp())


INSTANTS = [
    0,                                   # 1970-01-01
    utc(2000, 2, 29, 12, 0, 0),
    utc(2026, 1, 5, 8, 4, 3),            # winter, day below 10
    utc(2026, 7, 14, 23, 59, 59),        # summer
    utc(2026, 12, 13, 13, 5, 9),
    utc(2027, 1, 1, 0, 0, 0),
    utc(2026, 3, 29, 0, 59, 59),         # Berlin: last second of winter time
    utc(2026, 3, 29, 1, 0, 0),           # Berlin: first second of summer time
    utc(2026, 10, 25, 0, 30, 0),         # Berlin: 02:30 summer time, repeated later
    utc(2026, 10, 25, 1, 30, 0),         # Berlin: 02:30 winter time
    utc(2026, 3, 8, 5, 30, 0),           # St. John's and New York spring forward
    utc(2026, 11, 1, 3, 30, 0),          # St. John's: repeated hour
    utc(2026, 4, 5, 14, 45, 0),          # Lord Howe: half-hour change
    utc(2038, 1, 19, 3, 14, 8),          # past 32-bit time_t
    utc(2099, 12, 31, 23, 59, 59),
]


def ambiguous(ts):
    fields = time.localtime(ts)[:6]
    for delta in (-3600, -1800, 1800, 3600):
        if time.localtime(ts + delta)[:6] == fields:
            return True
    return False


def unpadded(text):
    # "Thu, 01 Jan 1970 ..." -> "Thu, 1 Jan 1970 ...": the day is written
    # without a leading zero (RFC 5322 allows one or two digits).
    return re.sub(r"^(\w{3}), 0(\d) ", r"\1, \2 ", text)


def write():
    out = sys.stdout
    for header, override, why in HEADERS:
        try:
            py = str(make_header(decode_header(header))).encode("utf-8")
        except Exception as e:  # Python refuses some words outright
            py = ("<error: %s>" % e).encode("utf-8")
        want = py if override is None else (override if isinstance(override, bytes) else override.encode("utf-8"))
        if override is not None and want == py:
            print("note: row %r agrees with Python now; the override can go" % header, file=sys.stderr)
        out.write("hdr\t%s\t%s\t%s\t%s\n" % (hx(header), hx(want), hx(py), why.replace("\t", " ")))
    for addr, override, why in ADDRESSES:
        py = email.utils.parseaddr(addr)[1]
        want = py if override is None else override
        if override is not None and want == py:
            print("note: row %r agrees with Python now; the override can go" % addr, file=sys.stderr)
        out.write("addr\t%s\t%s\t%s\t%s\n" % (hx(addr), hx(want), hx(py), why.replace("\t", " ")))
    for name, value, override, why in PARAMS:
        msg = email.message.Message()
        msg["Content-Disposition"] = value
        got = msg.get_param(name, None, header="content-disposition")
        py = NONE if got is None else email.utils.collapse_rfc2231_value(got)
        want = py if override is None else override
        if override is not None and want == py:
            print("note: row %r agrees with Python now; the override can go" % value, file=sys.stderr)
        out.write("param\t%s\t%s\t%s\t%s\t%s\n" % (hx(name), hx(value), hx(want), hx(py), why.replace("\t", " ")))
    saved = os.environ.get("TZ")
    for zone in ZONES:
        os.environ["TZ"] = zone
        time.tzset()
        for ts in INSTANTS:
            text = unpadded(email.utils.formatdate(ts, localtime=True))
            out.write("date\t%s\t%d\t%s\t%s\t%d\n" % (zone, ts, hx(text), text[-5:], 1 if ambiguous(ts) else 0))
    if saved is None:
        os.environ.pop("TZ", None)
    else:
        os.environ["TZ"] = saved
    time.tzset()


def check_dates(path):
    bad = 0
    rows = 0
    with open(path, encoding="utf-8") as f:
        for line in f:
            zone, ts, road, text = line.rstrip("\n").split("\t")
            rows += 1
            problem = None
            try:
                dt = email.utils.parsedate_to_datetime(text)
                if dt.tzinfo is None:
                    problem = "no zone"
                elif int(dt.timestamp()) != int(ts):
                    problem = "names %d, want %s" % (int(dt.timestamp()), ts)
                elif dt.strftime("%a") != text[:3]:
                    problem = "weekday %s, want %s" % (text[:3], dt.strftime("%a"))
                elif not re.match(r"^\w{3}, [1-9]\d? \w{3} \d{4} \d\d:\d\d:\d\d [+-]\d{4}$", text):
                    problem = "not in the expected form"
            except Exception as e:
                problem = "does not parse: %s" % e
            if problem:
                bad += 1
                if bad <= 10:
                    print("date %s %s (%s) %r: %s" % (zone, ts, road, text, problem))
    print("check-dates: %d texts, %d wrong" % (rows, bad))
    if rows < len(ZONES) * len(INSTANTS):
        print("check-dates: too few texts")
        return 1
    return 1 if bad else 0


def main():
    if len(sys.argv) == 2 and sys.argv[1] == "write":
        write()
        return 0
    if len(sys.argv) == 3 and sys.argv[1] == "check-dates":
        return check_dates(sys.argv[2])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
