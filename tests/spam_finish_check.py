#!/usr/bin/env python3
"""Reads a message whose subject the anti-spam finish tagged, beside the
message it was made from, with Python's email package. Both are flat
message files (dot-stuffed, ended by a line "."). The tagged message must
parse without defects, hold exactly one Subject field, keep every other
header field of the original (name and value, in order), and its body
bytes must equal the original's byte for byte; every leaf part must decode
to the same bytes.

usage: spam_finish_check.py TAGGED ORIGINAL
prints three lines: "ok" or what differs; the Subject value as Python
reads it, line breaks of folding removed; the Subject decoded
(email.header.make_header)."""
import email
import email.header
import email.policy
import sys


def unflat(raw):
    if raw.endswith(b'\r\n.\r\n'):
        raw = raw[:-3]
    elif raw == b'.\r\n':
        raw = b''
    lines = raw.split(b'\r\n')
    return b'\r\n'.join(l[1:] if l.startswith(b'.') else l for l in lines)


def body_of(raw):
    for sep in (b'\r\n\r\n', b'\n\n'):
        at = raw.find(sep)
        if at >= 0:
            return raw[at + len(sep):]
    return b''


def leaves(msg):
    return [p.get_payload(decode=True) for p in msg.walk() if not p.is_multipart()]


def main():
    tagged_raw = unflat(open(sys.argv[1], 'rb').read())
    original_raw = unflat(open(sys.argv[2], 'rb').read())
    tagged = email.message_from_bytes(tagged_raw, policy=email.policy.compat32)
    original = email.message_from_bytes(original_raw, policy=email.policy.compat32)
    problems = []
    for part in tagged.walk():
        if part.defects:
            problems.append('defects in %s: %r' % (part.get_content_type(), part.defects))
    subjects = tagged.get_all('Subject') or []
    if len(subjects) != 1:
        problems.append('%d Subject fields' % len(subjects))
    others = [(k.lower(), v) for k, v in tagged.items() if k.lower() != 'subject']
    want = [(k.lower(), v) for k, v in original.items() if k.lower() != 'subject']
    if others != want:
        problems.append('other fields differ: %r vs %r' % (others, want))
    if body_of(tagged_raw) != body_of(original_raw):
        problems.append('body differs: %r vs %r' % (body_of(tagged_raw)[:60], body_of(original_raw)[:60]))
    if leaves(tagged) != leaves(original):
        problems.append('decoded parts differ')
    subject = subjects[0] if subjects else ''
    flat = subject.replace('\r', '').replace('\n', '')
    try:
        decoded = str(email.header.make_header(email.header.decode_header(flat)))
    except Exception as e:  # an undecodable word is a finding, not a crash
        decoded = '<undecodable: %s>' % e
    print('ok' if not problems else '; '.join(problems))
    print(flat)
    print(decoded)


main()
