#!/usr/bin/python3
"""Writes the name Python's email package gives each part of a stored
message, as a mail program shows it (Message.get_filename, policy default:
the Content-Disposition filename, else the Content-Type name; RFC 2231 and
RFC 2047 decoded), for the tests of the virus scan's names.

usage: part_names.py MESSAGE OUT

MESSAGE is the flat form (dot-stuffed, ended by a "." line). OUT gets one
line per named part of walk(), in order: the name's UTF-8 bytes in
lower-case hexadecimal.
"""
import email
import email.policy
import sys

with open(sys.argv[1], "rb") as f:
    data = f.read()
lines = data.split(b"\r\n")
if lines and lines[-1] == b"":
    lines.pop()
if not lines or lines[-1] != b".":
    sys.exit("not a flat message: no final '.' line")
lines.pop()
lines = [l[1:] if l.startswith(b".") else l for l in lines]
msg = email.message_from_bytes(b"".join(l + b"\r\n" for l in lines), policy=email.policy.default)
with open(sys.argv[2], "w") as out:
    for part in msg.walk():
        name = part.get_filename()
        if name:
            out.write(name.encode("utf-8", "surrogateescape").hex() + "\n")
