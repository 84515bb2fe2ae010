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
- a wrong command line is refused with status 2;
- a backup restored into a new installation scores spam as the installation
  it came from (the rule files, those of "rules/custom/" too, are in the
  package); a package of the earlier layout (configuration and the spam
  folder's own files, no rule files) still restores, and the new
  installation then has no rule file to judge by (status 4).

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


def package(path, entries):
    """A package file (magic, flag 0, version 2, then raw entries) written
    from its format's table, not by the code under test."""
    import struct
    data = b'TLDS' + struct.pack('<i', 5) + b'\x00' + struct.pack('<i', 2)
    for name, content in entries:
        data += bytes([len(name)]) + name.encode() + struct.pack('<i', len(content)) + content
    with open(path, 'wb') as f:
        f.write(data)


def backup_restore(tool, work, c):
    source = os.path.join(work, 'source')
    rc, _ = apictl(tool, '--install', source, 'create', 'domain', 'add', 'example.com',
                   'set-setting', 'ServerName', 'mx.example.com', 'save')
    c.eq(rc, 0, 'backup: the installation')
    write(os.path.join(source, 'spam', 'rules', 'local.cf'),
          b'body LOTTERY /lottery/i\nscore LOTTERY 5\nrequired_hits 5\n')
    write(os.path.join(source, 'spam', 'rules', 'custom', 'prize.cf'), b'body PRIZE /grand prize/i\nscore PRIZE 6\n')
    write(os.path.join(source, 'spam', 'spam.dat'), b'AddSubject=1\r\nAddSubjectString=[Junk]\r\n')
    spam = os.path.join(work, 'lottery.eml')
    prize = os.path.join(work, 'prize.eml')
    write(spam, b'From: Bob <bob@remote.org>\r\nTo: ann@example.com\r\nSubject: you won\r\n\r\nthe lottery\r\n')
    write(prize, b'From: Bob <bob@remote.org>\r\nTo: ann@example.com\r\nSubject: hi\r\n\r\nthe grand prize\r\n')
    pkg = os.path.join(work, 'backup.pkg')
    rc, _ = apictl(tool, '--install', source, 'backup', pkg)
    c.eq(rc, 0, 'backup: made')
    rc, listing = apictl(tool, 'package-list', pkg)
    names = [line.split()[-1] for line in listing]
    c.eq(['..\\spam\\rules\\local.cf' in names, '..\\spam\\rules\\custom\\prize.cf' in names], [True, True],
         'backup: the rule files are in the package')

    target = os.path.join(work, 'target')
    rc, _ = apictl(tool, '--install', target, 'create')
    c.eq(rc, 0, 'backup: a new installation')
    rc, out = apictl(tool, '--install', target, 'spam-check', spam, 'ann@example.com')
    c.eq(rc, 4, 'backup: control: the new installation has no rule file to judge by')
    rc, _ = apictl(tool, '--install', target, 'restore', pkg)
    c.eq(rc, 0, 'backup: restored into the new installation')
    rc, out = apictl(tool, '--install', target, 'spam-check', spam, 'ann@example.com')
    c.eq((rc, out[1:]), (3, ['verdict: SPAM score 5.00 reasons [SpamAssassin=5.00]', 'outcome: delivered',
                             'subject: [Junk] you won']), 'backup: the restored installation scores the spam')
    rc, out = apictl(tool, '--install', target, 'spam-check', prize, 'ann@example.com')
    c.eq((rc, out[1:2]), (3, ['verdict: SPAM score 6.00 reasons [SpamAssassin=6.00]']),
         'backup: a rule of rules/custom/ is restored too')
    rc, out = apictl(tool, '--install', target, 'get-setting', 'ServerName')
    c.eq(out, ['setting 11 = "mx.example.com"'], 'backup: the settings restored')

    # A package of the earlier layout: the configuration and the spam
    # folder's own files, no rule files.
    entries = []
    config = os.path.join(source, 'config')
    for folder, _, files in os.walk(config):
        for name in files:
            rel = os.path.relpath(os.path.join(folder, name), config)
            if name != 'config.lock':
                entries.append((rel.replace('/', '\\'), open(os.path.join(folder, name), 'rb').read()))
    entries.append(('..\\spam\\spam.dat', open(os.path.join(source, 'spam', 'spam.dat'), 'rb').read()))
    older = os.path.join(work, 'older.pkg')
    package(older, entries)
    third = os.path.join(work, 'third')
    rc, _ = apictl(tool, '--install', third, 'create')
    rc2, _ = apictl(tool, '--install', third, 'restore', older)
    c.eq((rc, rc2), (0, 0), 'backup: a package of the earlier layout restores')
    rc, out = apictl(tool, '--install', third, 'get-setting', 'ServerName')
    c.eq(out, ['setting 11 = "mx.example.com"'], 'backup: its settings restored')
    rc, out = apictl(tool, '--install', third, 'spam-check', spam, 'ann@example.com')
    c.eq(rc, 4, 'backup: without rule files in the package, nothing to judge by')


def main():
    tool = sys.argv[1]
    c = Checks()
    with tempfile.TemporaryDirectory() as work:
        run(tool, work, c)
        backup_restore(tool, work, c)
    return c.summary()


if __name__ == '__main__':
    sys.exit(main())
