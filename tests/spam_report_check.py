#!/usr/bin/env python3
"""Reads a report_safe message the rule engine wrote with Python's email
package: the message and every part must parse without defects, it must be
multipart/mixed with a text/plain report and the original as its second
part (message/rfc822 or text/plain, x-spam-type=original), and the second
part's bytes must equal the original message byte for byte (the original
without its final "." line, which must stay the last line of the report).

usage: spam_report_check.py REPORT ORIGINAL WANT_TYPE
prints "ok" or what differs."""
import email
import email.policy
import sys


def main():
    report_path, original_path, want_type = sys.argv[1:4]
    raw = open(report_path, 'rb').read()
    original = open(original_path, 'rb').read()
    problems = []
    dot_line = original.endswith(b'\r\n.\r\n') or original == b'.\r\n'
    if dot_line:
        original = original[:-3]
        if not raw.endswith(b'\r\n.\r\n'):
            problems.append('the final dot line is gone')
        raw_for_parse = raw[:-3]
    else:
        raw_for_parse = raw
    msg = email.message_from_bytes(raw_for_parse, policy=email.policy.compat32)
    for part in msg.walk():
        if part.defects:
            problems.append('defects in %s: %r' % (part.get_content_type(), part.defects))
    if msg.get_content_type() != 'multipart/mixed':
        problems.append('type %s' % msg.get_content_type())
    parts = msg.get_payload()
    if len(parts) != 2:
        problems.append('%d parts' % len(parts))
    else:
        if parts[0].get_content_type() != 'text/plain':
            problems.append('first part %s' % parts[0].get_content_type())
        if parts[1].get_content_type() != want_type:
            problems.append('second part %s, want %s' % (parts[1].get_content_type(), want_type))
        if parts[1].get_param('x-spam-type') != 'original':
            problems.append('no x-spam-type=original')
    boundary = msg.get_boundary().encode()
    pieces = raw_for_parse.split(b'\r\n--' + boundary)
    if len(pieces) != 4:
        problems.append('%d boundary lines' % (len(pieces) - 1))
    else:
        second = pieces[2]
        content = second[second.index(b'\r\n\r\n') + 4:]
        if content != original:
            problems.append('the original differs: %r ... vs %r ...' % (content[:60], original[:60]))
    print('ok' if not problems else '; '.join(problems))


main()
