#!/usr/bin/env python3
"""Reads notices and instant-message queues with Python's own parsers.

    notice_check.py mail OUTDIR FILE...
    notice_check.py im OUTDIR PENDING

mail: each FILE is a message in the flat form a mail server queues (lines
ended by CR LF, a line starting with "." doubled, the message ended by a
line "."). The stuffing is undone line by line; a line "." before the last
line is an error (the message would end early). The rest is parsed by
email.message_from_bytes (policy compat32) and for FILE number N (from 0)
these files are written into OUTDIR:

  N.from, N.to, N.subject, N.date, N.message-id   the header values
  N.body                                          the payload as bytes

im: PENDING is an offline instant-message queue (message elements one after
the other). It is wrapped in one root element and parsed by
xml.etree.ElementTree; for element N: N.from, N.to (attributes),
N.subject, N.body (texts, UTF-8).

Prints "ok N"; exits 1 with "FAIL: ..." when a file is not what it must be.
"""

import email
import email.policy
import os
import sys
import xml.etree.ElementTree as ET


def fail(text):
    print("FAIL: " + text)
    sys.exit(1)


def unstuff(raw, name):
    if not raw.endswith(b"\r\n.\r\n"):
        fail(name + ": the message does not end with a line '.'")
    lines = raw[: -len(b".\r\n")].split(b"\r\n")
    out = []
    for line in lines:
        if line == b".":
            fail(name + ": a line '.' before the end")
        if line.startswith(b"."):
            line = line[1:]
        out.append(line)
    return b"\r\n".join(out)


def write(outdir, name, data):
    with open(os.path.join(outdir, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode("utf-8", "surrogateescape"))


def mail(outdir, files):
    for n, path in enumerate(files):
        with open(path, "rb") as f:
            raw = f.read()
        msg = email.message_from_bytes(unstuff(raw, path), policy=email.policy.compat32)
        if msg.defects:
            fail("%s: defects %r" % (path, msg.defects))
        for field in ("from", "to", "subject", "date", "message-id"):
            write(outdir, "%d.%s" % (n, field), str(msg.get(field, "")))
        write(outdir, "%d.body" % n, msg.get_payload(decode=True) or b"")
    print("ok %d" % len(files))


def im(outdir, pending):
    with open(pending, "rb") as f:
        raw = f.read()
    try:
        root = ET.fromstring(b"<queue>" + raw + b"</queue>")
    except ET.ParseError as e:
        fail("pending.dat is not well-formed: %s" % e)
    for n, element in enumerate(root):
        if element.tag != "message":
            fail("element %d is <%s>" % (n, element.tag))
        write(outdir, "%d.from" % n, element.get("from", ""))
        write(outdir, "%d.to" % n, element.get("to", ""))
        write(outdir, "%d.subject" % n, element.findtext("subject", ""))
        write(outdir, "%d.body" % n, element.findtext("body", ""))
    print("ok %d" % len(root))


def main():
    if len(sys.argv) < 4 or sys.argv[1] not in ("mail", "im"):
        fail(__doc__)
    os.makedirs(sys.argv[2], exist_ok=True)
    if sys.argv[1] == "mail":
        mail(sys.argv[2], sys.argv[3:])
    else:
        im(sys.argv[2], sys.argv[3])


if __name__ == "__main__":
    main()
