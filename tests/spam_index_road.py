#!/usr/bin/env python3
"""The spam index and the word-database query through libapi.so.

In a temporary installation (made by apictl, with a registry file of its
own and the run folder pointed at nothing):
- an account with spam indexing on is made through the automation object
  (u_SpamIndexEnabled), its flat mailbox filled with messages: the export
  SpamIndexNow, called with ctypes, marks the inbox's messages genuine and
  those of "~spam" spam with "X-AntiSpam-Status: ", leaves a message already
  marked as that class alone, keeps every name and modification time, and
  copies each changed message into "spam/index/<change>/" beside the
  configuration folder;
- the method APIObject.SpamIndexNow does the same for a message added later;
- GetConfigSetting 326 and 327 answer the date and the info text of
  "spam.db" in the installation's spam folder.

Usage: spam_index_road.py APICTL LIBAPI APICONST_PAS
Ends with the line "N passed, M failed"; exit 0 only when nothing failed.
Standard library only.
"""

import ctypes
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from road_checks import Checks, apictl  # noqa: E402




def status_of(path):
    """The value of the first X-AntiSpam-Status field of the header, or None."""
    with open(path, 'rb') as f:
        for raw in f:
            line = raw.rstrip(b'\r\n')
            if not line:
                break
            if line.lower().startswith(b'x-antispam-status:'):
                return line.split(b':', 1)[1].strip().decode()
    return None


def write(path, text, mtime):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'wb') as f:
        f.write(text.encode())
    os.utime(path, ns=(mtime, mtime))


def run(tool, libapi, apiconst, work, c):
    install = os.path.join(work, 'install')
    os.environ['MAILSUITE_REGISTRY'] = os.path.join(work, 'registry.ini')
    os.environ['MAILSUITE_RUN_DIR'] = os.path.join(work, 'run')
    rc, _ = apictl(tool, '--install', install, 'create', 'domain', 'add', 'example.com')
    c.eq(rc, 0, 'create and domain add')
    os.makedirs(os.path.join(install, 'api', 'delphi'))
    shutil.copy(apiconst, os.path.join(install, 'api', 'delphi', 'apiconst.pas'))
    rc, _ = apictl(tool, 'com', 'register')
    c.eq(rc, 0, 'com register')
    rc, out = apictl(tool, '--install', install, 'com', 'call', 'ZorlaCOM.APIObject',
                     '.OpenDomain', 'example.com', '.NewAccount', 'ann',
                     '.SetProperty', 'u_password', 's3cret',
                     '.SetProperty', 'u_SpamIndexEnabled', 'true', '.Save', '?LastErr')
    c.eq((rc, out[-1:]), (0, ['?LastErr: I4 0']), 'the account with spam indexing on')

    box = os.path.join(install, 'mail', 'example.com', 'ann')
    t = 1700000000123456789
    write(os.path.join(box, 'a.tmp'), 'Subject: a\r\n\r\nbody\r\n.\r\n', t)
    write(os.path.join(box, 'b.tmp'), 'Subject: b\r\nX-AntiSpam-Status: 1\r\n\r\nbody\r\n.\r\n', t)
    write(os.path.join(box, 'c.tmp'), 'Subject: c\r\nX-AntiSpam-Status: 0\r\n\r\nbody\r\n.\r\n', t)
    write(os.path.join(box, '~spam', 'd.tmp'), 'Subject: d\r\n\r\nbody\r\n.\r\n', t)
    c_before = open(os.path.join(box, 'c.tmp'), 'rb').read()

    lib = ctypes.CDLL(libapi)
    lib.Init.argtypes = [ctypes.c_char_p]
    lib.SpamIndexNow.argtypes = [ctypes.c_char_p]
    lib.GetConfigSetting.argtypes = [ctypes.c_int32, ctypes.c_char_p, ctypes.c_int32]
    c.eq(lib.Init(install.encode()), 0, 'Init')
    c.eq(lib.SpamIndexNow(b'ann@example.com'), 0, 'SpamIndexNow export')

    index = os.path.join(install, 'spam', 'index')
    for name, want_status, copy in (('a.tmp', '0', 'genuine'), ('b.tmp', '0', 'spam-genuine'),
                                    ('c.tmp', '0', None), (os.path.join('~spam', 'd.tmp'), '1', 'spam')):
        path = os.path.join(box, name)
        c.eq(status_of(path), want_status, name + ' status')
        c.eq(os.stat(path).st_mtime_ns, t, name + ' keeps its time')
        if copy:
            target = os.path.join(index, copy, os.path.basename(name))
            c.eq(os.path.exists(target) and open(target, 'rb').read() == open(path, 'rb').read(), True,
                 name + ' copied into ' + copy)
    c.eq(open(os.path.join(box, 'c.tmp'), 'rb').read(), c_before, 'c.tmp already genuine: left alone')
    c.eq(sorted(os.listdir(box)), ['a.tmp', 'b.tmp', 'c.tmp', '~spam'], 'no temporary beside the messages')

    # The method of the automation object, for a message added since.
    write(os.path.join(box, 'e.tmp'), 'Subject: e\r\n\r\nbody\r\n.\r\n', t)
    rc, out = apictl(tool, '--install', install, 'com', 'call', 'ZorlaCOM.APIObject',
                     '.SpamIndexNow', 'ann@example.com', '?LastErr')
    c.eq((rc, out[1:]), (0, ['.SpamIndexNow: BOOL true', '?LastErr: I4 0']), 'SpamIndexNow method')
    c.eq(status_of(os.path.join(box, 'e.tmp')), '0', 'e.tmp marked by the method')
    c.eq(os.path.exists(os.path.join(index, 'genuine', 'e.tmp')), True, 'e.tmp copied')

    # The word database's header through ids 326 and 327.
    with open(os.path.join(install, 'spam', 'spam.db'), 'wb') as f:
        f.write(b'2\t10\t20\t2026/12/01\tServer list 7\r\nalpha\t0\t1\t1\r\nbeta\t0\t1\t1\r\n')
    buf = ctypes.create_string_buffer(256)
    n = lib.GetConfigSetting(327, buf, 256)
    c.eq(buf.raw[:n].decode() if n >= 0 else n, 'Server list 7', 'id 327: the info text')
    n = lib.GetConfigSetting(326, buf, 256)
    c.eq(n > 0 and buf.raw[:n].decode() != '2026/12/01', True, 'id 326: a valid date in the short date form')


def main(argv):
    if len(argv) != 3:
        print(__doc__)
        return 2
    work = tempfile.mkdtemp(prefix='spam_index_road_')
    c = Checks()
    try:
        run(os.path.abspath(argv[0]), os.path.abspath(argv[1]), argv[2], work, c)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return c.summary()


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
