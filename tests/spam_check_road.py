#!/usr/bin/env python3
"""apictl's spam-check command on a fresh installation (made by apictl, with
a registry file of its own and the run folder pointed at nothing):
- a rule of the installation's rule files scores a message; the log line, the
  verdict and the outcome are printed, the finish tagging the subject; the
  message file given is left as it was and no copy stays in the temporary
  folder;
- a long header (5 000 lines, a line of 100 KB, 3 000 Received lines above
  From and Subject) dodges nothing: the sender is read, the score is the
  short message's and the subject is tagged;
- a sender listed in the spam folder's "spambypass.dat" bypasses the check
  (bit 0x20) and a genuine message is no spam;
- a wrong command line is refused with status 2.

Usage: spam_check_road.py APICTL
Ends with the line "N passed, M failed"; exit 0 only when nothing failed.
Standard library only.
"""

import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from road_checks import Checks, apictl  # noqa: E402




def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'wb') as f:
        f.write(data)


def run(tool, work, c):
    install = os.path.join(work, 'install')
    os.environ['MAILSUITE_REGISTRY'] = os.path.join(work, 'registry.ini')
    os.environ['MAILSUITE_RUN_DIR'] = os.path.join(work, 'run')
    rc, _ = apictl(tool, '--install', install, 'create', 'domain', 'add', 'example.com')
    c.eq(rc, 0, 'create and domain add')
    write(os.path.join(install, 'spam', 'rules', 'local.cf'),
          b'body LOTTERY /lottery/i\nscore LOTTERY 5\nrequired_hits 5\n')
    spam = b'From: Bob <bob@remote.org>\r\nTo: ann@example.com\r\nSubject: you won\r\n\r\nthe lottery\r\n'
    genuine = b'From: Bob <bob@remote.org>\r\nTo: ann@example.com\r\nSubject: hi\r\n\r\nhello there\r\n'
    spam_file = os.path.join(work, 'spam.eml')
    genuine_file = os.path.join(work, 'genuine.eml')
    write(spam_file, spam)
    write(genuine_file, genuine)

    rc, out = apictl(tool, '--install', install, 'spam-check', spam_file, 'ann@example.com')
    c.eq(rc, 3, 'spam-check status: spam found')
    c.eq(out[:2], ["log:  'bob@remote.org' '<ann@example.com>' score 5.00 reason [SpamAssassin=5.00] action SPAM",
                   'verdict: SPAM score 5.00 reasons [SpamAssassin=5.00]'], 'spam: log line and verdict')
    c.eq(out[2:], ['outcome: delivered', 'subject: [Spam] you won'], 'spam: the finish tags the subject')
    c.eq(open(spam_file, 'rb').read(), spam, 'the message file is left as it was')
    temp = os.path.join(install, 'temp')
    c.eq(os.listdir(temp) if os.path.isdir(temp) else [], [], 'no copy stays in the temporary folder')

    rc, out = apictl(tool, '--install', install, 'spam-check', genuine_file, 'ann@example.com')
    c.eq((rc, out), (0, ["log:  'bob@remote.org' '<ann@example.com>' score 0.00 reason [] action NONE",
                         'verdict: NONE score 0.00 reasons []', 'outcome: delivered (no anti-spam actions)',
                         'subject: hi']), 'genuine message')

    # Padding the header dodges nothing: the sender and the subject are read
    # below a long header, the score is that of the short message and the
    # subject is tagged (no message is left out for its size here).
    settings = os.path.join(install, 'spam', 'spam.dat')
    kept = open(settings, 'rb').read() if os.path.exists(settings) else b''
    write(settings, kept + b'IgnoreMessagesLarger=0\r\n')
    paddings = (
        ('a 5 000-line header', b''.join(b'X-Pad-%d: filler\r\n' % i for i in range(5000))),
        ('one 100 KB header line', b'X-Pad: ' + b'x' * (100 * 1024) + b'\r\n'),
        ('3 000 Received lines', b''.join(b'Received: from relay%d.example.net ([192.0.2.9])\r\n\tby mx.example.com;'
                                          b' Mon, 1 Jan 2024 00:00:00 +0000\r\n' % i for i in range(3000))),
    )
    for what, padding in paddings:
        padded_file = os.path.join(work, 'padded.eml')
        write(padded_file, padding + spam)
        rc, out = apictl(tool, '--install', install, 'spam-check', padded_file, 'ann@example.com')
        c.eq((rc, out), (3, ["log:  'bob@remote.org' '<ann@example.com>' score 5.00 reason [SpamAssassin=5.00] action SPAM",
                             'verdict: SPAM score 5.00 reasons [SpamAssassin=5.00]', 'outcome: delivered',
                             'subject: [Spam] you won']), what + ': sender read, scored and tagged as the short message')

    write(os.path.join(install, 'spam', 'spambypass.dat'), b'bob@remote.org\r\n')
    rc, out = apictl(tool, '--install', install, 'spam-check', spam_file, 'ann@example.com')
    c.eq((rc, out[:2]), (0, ["log:  'bob@remote.org' '<ann@example.com>' score 0.00 reason [Bypass=20] action BYPASS",
                             'verdict: NONE score 0.00 reasons []']), 'a listed sender bypasses the check')

    rc, _ = apictl(tool, '--install', install, 'spam-check', spam_file)
    c.eq(rc, 2, 'a missing recipient')
    rc, _ = apictl(tool, 'spam-check', spam_file, 'ann@example.com')
    c.eq(rc, 2, 'no installation')
    rc, out = apictl(tool, '--install', install, 'spam-check', os.path.join(work, 'missing.eml'), 'ann@example.com')
    c.eq(rc, 4, 'an unreadable message: not judged')


def main():
    tool = sys.argv[1]
    c = Checks()
    with tempfile.TemporaryDirectory() as work:
        run(tool, work, c)
    return c.summary()


if __name__ == '__main__':
    sys.exit(main())
