#!/usr/bin/python3
"""Reads one list-server report (a flat message file: dot-stuffed lines and
a final line ".") with Python's email package and prints what it found:

  subject=<the Subject field, decoded>
  from=<the From field>
  to=<the addresses of the To field, comma-separated>
  body lines ...

Fails (exit 1) when the message does not end with the line ".", when the
parser reports defects, or when Date, Message-Id or Subject is missing.
"""
import email
import email.policy
import sys


def main(path):
    raw = open(path, "rb").read()
    if not raw.endswith(b"\r\n.\r\n"):
        print("no final line '.'")
        return 1
    lines = raw[:-3].split(b"\r\n")
    # Undo the dot-stuffing of the flat form.
    lines = [l[1:] if l.startswith(b"..") else l for l in lines]
    msg = email.message_from_bytes(b"\r\n".join(lines), policy=email.policy.default)
    problems = list(msg.defects)
    for name in ("Date", "Message-Id", "Subject", "From", "To"):
        if msg[name] is None:
            problems.append("missing " + name)
        else:
            problems += list(getattr(msg[name], "defects", ()))
    print("subject=" + str(msg["subject"]))
    print("from=" + str(msg["from"]))
    print("to=" + ",".join(a.addr_spec for a in msg["to"].addresses))
    print(msg.get_content(), end="")
    for p in problems:
        print("PROBLEM", p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
