#!/usr/bin/python3
"""Reads a stored message (flat form: dot-stuffed, ended by a "." line) with
Python's email package and writes what it finds, for the attachment,
cleaning and virus-report tests.

usage: mime_message_check.py MESSAGE OUT

OUT gets tab-separated lines, byte strings in lower-case hexadecimal ("-"
for none):
  H  name  value        each field of the top-level header (value unfolded)
  P  type  filename  payload   each part of walk(), payload decoded (leaves only)
  D  part-type  defect  each defect email noted
  N  name               each name a mail program shows for a part of walk(),
                        in order (get_filename under policy default: the
                        Content-Disposition filename, else the Content-Type
                        name; RFC 2231 and RFC 2047 decoded)
  W  depth  type  filename  nested  payload   each part under policy default
                        as one head: a message/rfc822 part and the message
                        it holds are one (the message's fields stand for the
                        part); nested 1 for a multipart; payload decoded
  E  part-type  defect  each defect email noted under policy default
"""
import email
import email.policy
import sys


def hexa(b):
    return b.hex() if b else "-"


with open(sys.argv[1], "rb") as f:
    data = f.read()
lines = data.split(b"\r\n")
if lines and lines[-1] == b"":
    lines.pop()
if not lines or lines[-1] != b".":
    sys.exit("not a flat message: no final '.' line")
lines.pop()
lines = [l[1:] if l.startswith(b".") else l for l in lines]
raw = b"".join(l + b"\r\n" for l in lines)
msg = email.message_from_bytes(raw, policy=email.policy.compat32)

out = []
for name, value in msg.items():
    out.append("H\t%s\t%s" % (name, hexa(str(value).replace("\r\n", "").replace("\n", "").encode("utf-8", "surrogateescape"))))
for part in msg.walk():
    payload = None if part.is_multipart() else part.get_payload(decode=True)
    fn = part.get_filename()
    out.append("P\t%s\t%s\t%s" % (part.get_content_type(), hexa(fn.encode("utf-8", "surrogateescape")) if fn else "-", hexa(payload)))
    for d in part.defects:
        out.append("D\t%s\t%s" % (part.get_content_type(), type(d).__name__))
for part in email.message_from_bytes(raw, policy=email.policy.default).walk():
    name = part.get_filename()
    if name:
        out.append("N\t%s" % hexa(name.encode("utf-8", "surrogateescape")))


def heads(part, depth):
    """The parts as one head each, a message/rfc822 part and its message
    taken together."""
    defects = list(part.defects)
    while part.get_content_type() == "message/rfc822" and part.is_multipart() and len(part.get_payload()) == 1:
        part = part.get_payload(0)
        defects += part.defects
    for d in defects:
        out.append("E\t%s\t%s" % (part.get_content_type(), type(d).__name__))
    fn = part.get_filename()
    payload = None if part.is_multipart() else (part.get_payload(decode=True) or b"")
    out.append("W\t%d\t%s\t%s\t%d\t%s" % (depth, part.get_content_type(),
                                            hexa(fn.encode("utf-8", "surrogateescape")) if fn else "-",
                                            part.is_multipart(), hexa(payload)))
    if part.is_multipart():
        for sub in part.get_payload():
            heads(sub, depth + 1)


heads(email.message_from_bytes(raw, policy=email.policy.default), 0)
with open(sys.argv[2], "w") as f:
    f.write("".join(l + "\n" for l in out))
