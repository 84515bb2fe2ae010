#!/usr/bin/env python3
"""Reads a catalog reply with Python's email and base64 modules.

    catalog_reply_check.py REPLY OUTDIR

REPLY is a message in the flat form a mail server queues: lines ended by
CR LF, a line starting with "." doubled, the message ended by a line ".".
The stuffing and the final line are undone, then the message is parsed by
email.message_from_bytes (policy.default) and these files are written:

  OUTDIR/from, OUTDIR/to, OUTDIR/subject   the header values
  OUTDIR/text                              the text/plain part, decoded
  OUTDIR/attN.name, OUTDIR/attN.bin        attachment N (from 0): the file
                                           name email reads from the
                                           Content-Type name parameter, and
                                           the bytes base64.b64decode gives
                                           for the part's payload (validated)

Prints "attachments N"; exits 1 when the message is not multipart/mixed,
its first part is not text/plain, an attachment is not base64 or its
payload does not decode, or email's own decoding disagrees with base64's.
"""

import base64
import binascii
import email
import email.policy
import os
import sys


def unstuff(raw):
    lines = raw.split(b"\r\n")
    out = []
    for line in lines:
        if line == b".":
            break
        if line.startswith(b"."):
            line = line[1:]
        out.append(line)
    return b"\r\n".join(out) + b"\r\n"


def fail(text):
    print("FAIL: " + text)
    sys.exit(1)


def main():
    reply, outdir = sys.argv[1], sys.argv[2]
    with open(reply, "rb") as f:
        raw = f.read()
    if not raw.endswith(b"\r\n.\r\n"):
        fail("the message does not end with a line '.'")
    msg = email.message_from_bytes(unstuff(raw), policy=email.policy.default)
    os.makedirs(outdir, exist_ok=True)
    for name in ("from", "to", "subject"):
        with open(os.path.join(outdir, name), "w", encoding="utf-8", errors="surrogateescape") as f:
            f.write(str(msg.get(name, "")))
    if msg.get_content_type() != "multipart/mixed":
        fail("content type " + msg.get_content_type())
    parts = list(msg.iter_parts())
    if not parts or parts[0].get_content_type() != "text/plain":
        fail("the first part is not text/plain")
    with open(os.path.join(outdir, "text"), "wb") as f:
        f.write(parts[0].get_payload(decode=True))
    count = 0
    for part in parts[1:]:
        if part.get("Content-Transfer-Encoding", "").lower() != "base64":
            fail("attachment %d is not base64" % count)
        payload = part.get_payload(decode=False)
        try:
            data = base64.b64decode("".join(payload.split()), validate=True)
        except binascii.Error as e:
            fail("attachment %d: %s" % (count, e))
        if part.get_payload(decode=True) != data:
            fail("attachment %d: email and base64 disagree" % count)
        for line in payload.splitlines():
            if len(line) > 76:
                fail("attachment %d: a line of %d characters" % (count, len(line)))
        with open(os.path.join(outdir, "att%d.bin" % count), "wb") as f:
            f.write(data)
        with open(os.path.join(outdir, "att%d.name" % count), "w", encoding="utf-8",
                  errors="surrogateescape") as f:
            f.write(part.get_filename() or "")
        count += 1
    print("attachments %d" % count)


if __name__ == "__main__":
    main()
