#!/usr/bin/env python3
"""Reads a message the anti-spam check rewrote with Python's email package:
the message and every part must parse without defects, each named header
field must be present once, every header field of the original must still
be there with its value, and the body (the bytes after the first empty
line) must equal the original's byte for byte.

usage: spam_check_parse.py REWRITTEN ORIGINAL FIELD...
prints "ok" or what differs."""
import email
import email.policy
import sys


def split(raw):
    at = raw.find(b'\r\n\r\n')
    return (raw, b'') if at < 0 else (raw[:at + 2], raw[at + 4:])


def main():
    rewritten_path, original_path = sys.argv[1:3]
    fields = sys.argv[3:]
    raw = open(rewritten_path, 'rb').read()
    original = open(original_path, 'rb').read()
    problems = []
    for policy in (email.policy.compat32, email.policy.default):
        msg = email.message_from_bytes(raw, policy=policy)
        for part in msg.walk():
            if part.defects:
                problems.append('defects in %s: %r' % (part.get_content_type(), part.defects))
    msg = email.message_from_bytes(raw, policy=email.policy.compat32)
    before = email.message_from_bytes(original, policy=email.policy.compat32)
    for name in fields:
        if len(msg.get_all(name, [])) != 1:
            problems.append('%s appears %d times' % (name, len(msg.get_all(name, []))))
    for name, value in before.items():
        if value not in msg.get_all(name, []):
            problems.append('%s: %r is gone' % (name, value))
    if split(raw)[1] != split(original)[1]:
        problems.append('the body differs')
    if msg.get_content_type() != before.get_content_type():
        problems.append('type %s' % msg.get_content_type())
    if [p.get_payload(decode=True) for p in msg.walk()] != [p.get_payload(decode=True) for p in before.walk()]:
        problems.append('the decoded parts differ')
    print('ok' if not problems else '; '.join(problems))


if __name__ == '__main__':
    main()
