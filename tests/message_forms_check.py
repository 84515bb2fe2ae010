#!/usr/bin/env python3
"""Checks the two message file forms of a mailbox against Python.

    message_forms_check.py FOLDER

FOLDER holds, for each case NAME, "NAME.flat" (the message as received
over SMTP: dot-stuffed, ending with "\r\n.\r\n"), "NAME.imap" (what the
mailbox store made of it in the folder form) and "NAME.back" (what the
store made of "NAME.imap" in the flat form again). For each case:

- the folder form starts with a 26-byte flags line: 24 upper-case
  hexadecimal digits, the first 16 of them "0", then CR LF;
- the rest (the body) is the flat message without its final "\r\n.\r\n"
  and with one "." removed at the start of each line (the first byte and
  after each line feed, as RFC 5321 undoes transparency), computed here
  byte by byte from that rule;
- when the body has only CR LF line ends, smtplib.quotedata of the body
  plus "\r\n.\r\n" gives the flat message back (quotedata is the standard
  library's dot-stuffing);
- "NAME.back" equals "NAME.flat" byte for byte;
- Python's email package parses the body: the header fields it finds are
  those of the flat message, and a message with a header has no defects.

Exit 0 when every case agrees, 1 otherwise.
"""

import email
import email.policy
import os
import re
import smtplib
import sys

FLAGS = re.compile(rb"\A0{16}[0-9A-F]{8}\r\n")


def unstuffed_body(flat):
    body = flat[:-5] if flat.endswith(b"\r\n.\r\n") else flat
    out = bytearray()
    after_lf = True  # the first byte begins a line
    for b in body:
        if b == 0x2E and after_lf:
            after_lf = False
            continue
        out.append(b)
        after_lf = b == 0x0A
    return bytes(out)


def only_crlf(data):
    return re.search(rb"\r(?!\n)|(?<!\r)\n", data) is None


def check(folder, name):
    errors = []
    read = lambda ext: open(os.path.join(folder, name + ext), "rb").read()
    flat, imap, back = read(".flat"), read(".imap"), read(".back")
    if not FLAGS.match(imap):
        errors.append("no flags line: %r" % imap[:26])
    body = imap[26:]
    if body != unstuffed_body(flat):
        errors.append("the body is not the unstuffed message")
    if only_crlf(body) and not body.startswith(b"."):
        text = body.decode("latin-1")
        stuffed = smtplib.quotedata(text).encode("latin-1") + b"\r\n.\r\n"
        if stuffed != flat:
            errors.append("quotedata of the body is not the flat message")
    if back != flat:
        errors.append("the flat form made again differs")
    head = flat.split(b"\r\n\r\n", 1)[0] if b"\r\n\r\n" in flat else b""
    if head and not head.startswith(b"."):
        msg = email.message_from_bytes(body, policy=email.policy.compat32)
        names = [l.split(b":", 1)[0].decode("latin-1") for l in head.split(b"\r\n") if l and l[:1] not in b" \t"]
        if [k for k, _ in msg.items()] != names:
            errors.append("email finds the fields %r, want %r" % (msg.keys(), names))
        if msg.defects:
            errors.append("email finds defects %r" % msg.defects)
    return errors


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    folder = sys.argv[1]
    cases = sorted(n[:-5] for n in os.listdir(folder) if n.endswith(".flat"))
    failures = 0
    for name in cases:
        for e in check(folder, name):
            print("%s: %s" % (name, e))
            failures += 1
    print("%d cases, %d failures" % (len(cases), failures))
    return 1 if failures or not cases else 0


if __name__ == "__main__":
    sys.exit(main())
