#!/usr/bin/env python3
"""apictl's "com" commands from the outside, as a script uses them.

In a temporary installation and registry file (MAILSUITE_REGISTRY), with the
run folder pointed at nothing:
- "com register" writes the three ProgIDs into the registry file and
  "com unregister" removes them again (creation then fails with
  REGDB_E_CLASSNOTREG);
- the typical road "com call ZorlaCOM.APIObject .OpenDomain ... .NewAccount
  ... .SetProperty ... =Property ... .Save" prints one "STEP: TYPE value"
  line per step and the new record in "users.cfg", read by the independent
  reader account_layout.py (decode), holds what was set;
- a misspelled property prints the HRESULT, the description and the source
  and ends the call with exit status 1, before the steps after it;
- arguments are typed as the help text says (I4, BOOL, BSTR), checked on the
  tiny test server "MailsuiteTest.Echo" (its TypeOf and Echo members), and
  results print as typed values.

Usage: apictl_com_check.py APICTL APICONST_PAS ECHO_SERVER
Ends with the line "N passed, M failed"; exit 0 only when nothing failed.
Standard library only.
"""

import ctypes
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


class Checks:
    def __init__(self):
        self.passed = self.failed = 0

    def eq(self, got, want, what):
        if got == want:
            self.passed += 1
        else:
            self.failed += 1
            print('FAIL %s: got %r, want %r' % (what, got, want))


def apictl(tool, *args):
    """(exit status, stdout lines) of one apictl run."""
    p = subprocess.run([tool] + list(args), capture_output=True, text=True, timeout=120)
    if p.stderr:
        sys.stderr.write(p.stderr)
    return p.returncode, p.stdout.splitlines()


def registry_text(path):
    with open(path, encoding='utf-8') as f:
        return f.read()


def run(tool, apiconst, echo_server, work, c):
    install = os.path.join(work, 'install')
    registry = os.path.join(work, 'registry.ini')
    os.environ['MAILSUITE_REGISTRY'] = registry
    os.environ['MAILSUITE_RUN_DIR'] = os.path.join(work, 'run')

    rc, _ = apictl(tool, '--install', install, 'create', 'domain', 'add', 'example.com')
    c.eq(rc, 0, 'create and domain add')
    os.makedirs(os.path.join(install, 'api', 'delphi'))
    shutil.copy(apiconst, os.path.join(install, 'api', 'delphi', 'apiconst.pas'))

    rc, out = apictl(tool, 'com', 'register')
    c.eq((rc, out), (0, ['com register: ok (%s)' % registry]), 'com register')
    reg = registry_text(registry)
    for prog in ('ZorlaCOM.APIObject', 'ZorlaCOM.DomainObject', 'ZorlaCOM.AccountObject'):
        c.eq('[HKEY_CLASSES_ROOT\\%s\\CLSID]' % prog in reg, True, 'registered ' + prog)
    c.eq('InstallDir' in reg, False, 'the caller\'s registry gains no installation folder')

    # The typical road; the password goes as a text, the size limit as I4,
    # the switch as BOOL.
    rc, out = apictl(tool, '--install', install, 'com', 'call', 'ZorlaCOM.APIObject',
                     '.OpenDomain', 'example.com', '?LastErr', '.NewAccount', 'john',
                     '.SetProperty', 'u_password', 's3cret',
                     '=LastErr', '0',
                     '.SetProperty', 'u_fullname', 'John "Q" Doe',
                     '.SetProperty', 'u_LimitMailboxSizeValue', '10240',
                     '.SetProperty', 'u_LimitMailboxSize', 'true',
                     '.Save', '?LastErr', '.GetProperty', 'u_fullname', '?EmailAddress')
    want = [
        'create ZorlaCOM.APIObject: ok',
        '.OpenDomain: DISPATCH object',
        '?LastErr: I4 0',
        '.NewAccount: DISPATCH object',
        '.SetProperty: BOOL true',
    ]
    c.eq(rc, 1, 'a put of a read-only property fails the call')
    c.eq(out[:5], want[:5], 'the road up to the failed put')
    c.eq(out[5:], ['=LastErr: error 0x80020003: Member not found. (source ZorlaCOM.AccountObject)'],
         'the failed put prints its HRESULT, description and source')

    # The same road without the faulty step (a new account john2).
    rc, out = apictl(tool, '--install', install, 'com', 'call', 'ZorlaCOM.APIObject',
                     '.OpenDomain', 'example.com', '.NewAccount', 'john',
                     '.SetProperty', 'u_password', 's3cret',
                     '.SetProperty', 'u_fullname', 'John "Q" Doe',
                     '.SetProperty', 'u_LimitMailboxSizeValue', '10240',
                     '.SetProperty', 'u_LimitMailboxSize', 'true',
                     '.Save', '?LastErr', '.GetProperty', 'u_fullname', '?EmailAddress')
    c.eq(rc, 0, 'the road succeeds')
    c.eq(out, [
        'create ZorlaCOM.APIObject: ok',
        '.OpenDomain: DISPATCH object',
        '.NewAccount: DISPATCH object',
        '.SetProperty: BOOL true',
        '.SetProperty: BOOL true',
        '.SetProperty: BOOL true',
        '.SetProperty: BOOL true',
        '.Save: BOOL true',
        '?LastErr: I4 0',
        '.GetProperty: BSTR "John \\"Q\\" Doe"',
        '?EmailAddress: BSTR "john@example.com"',
    ], 'the road\'s lines')

    # The challenge-response methods through the client runtime: a folder
    # name from the caller stays inside the challenge root, "." and ".."
    # name nothing, and without db.so nothing is authorised.
    rc, out = apictl(tool, '--install', install, 'com', 'call', 'ZorlaCOM.APIObject',
                     '.ChallengeResponsePath', '', '.ChallengeResponsePath', '../x',
                     '.ChallengeResponsePath', '..', '.ChallengeResponseAuthorize', 'x',
                     '.ChallengeResponseList', 'john@example.com', '')
    root = (install.replace('/', '\\') + '\\spam\\challenge\\').replace('\\', '\\\\')
    c.eq((rc, out), (0, [
        'create ZorlaCOM.APIObject: ok',
        '.ChallengeResponsePath: BSTR "%s"' % root,
        '.ChallengeResponsePath: BSTR "%s.x\\\\"' % root,
        '.ChallengeResponsePath: BSTR ""',
        '.ChallengeResponseAuthorize: BOOL false',
        '.ChallengeResponseList: BSTR ""',
    ]), 'the challenge-response methods')

    doc = json.loads(subprocess.run(
        [sys.executable, os.path.join(HERE, 'account_layout.py'), 'decode',
         os.path.join(install, 'config', 'example.com', 'users.cfg')],
        check=True, capture_output=True, text=True).stdout)
    c.eq((len(doc['records']), doc['trailing_bytes']), (1, 0), 'one record in users.cfg')
    if doc['records']:
        r = doc['records'][0]
        f = r['fields']
        got = (r['kind'], f['Aliases'], f['Name'].split(';')[0], f['Password'], f['LimitMailboxSizeValue'],
               f['LimitMailboxSize'])
        c.eq(got, (0, 'john', 'John "Q" Doe', 's3cret', 10240, 1), 'the record as the reader decodes it')

    # A misspelled property: HRESULT, description, source; nothing after it.
    rc, out = apictl(tool, '--install', install, 'com', 'call', 'ZorlaCOM.APIObject',
                     '.OpenDomain', 'example.com', '.OpenAccount', 'john',
                     '.GetProperty', 'u_Pasword', '?LastErr')
    c.eq((rc, out[-1:]), (1, ['.GetProperty: error 0x8000FFFF: Property u_pasword not found '
                            '(source ZorlaCOM.AccountObject)']), 'misspelled property')
    c.eq(len(out), 4, 'the step after the failure did not run')

    # An unknown domain: an empty result, LastErr -1, the call goes on.
    rc, out = apictl(tool, '--install', install, 'com', 'call', 'ZorlaCOM.APIObject',
                     '.OpenDomain', 'nosuch.net', '?LastErr', '--', 'domain', 'list')
    c.eq((rc, out[1:3], out[-1:]), (0, ['.OpenDomain: EMPTY', '?LastErr: I4 -1'], ['  0  example.com']),
         'unknown domain, then another command after "--" (its count on stderr)')

    # The README's road on an installation made by create alone: no
    # constants file, the property names are the library's own.
    bare = os.path.join(work, 'bare')
    rc, _ = apictl(tool, '--install', bare, 'create', 'domain', 'add', 'example.com')
    c.eq(rc, 0, 'a bare installation')
    rc, out = apictl(tool, '--install', bare, 'com', 'call', 'ZorlaCOM.APIObject',
                     '.OpenDomain', 'example.com', '.NewAccount', 'mary', '.SetProperty', 'u_Password', 's3cret',
                     '.Save', '?LastErr')
    c.eq((rc, out[-3:]), (0, ['.SetProperty: BOOL true', '.Save: BOOL true', '?LastErr: I4 0']),
         'SetProperty u_Password without a constants file')
    rc, out = apictl(tool, '--install', bare, 'accounts', 'show', 'example.com', 'mary', 'Password')
    c.eq((rc, out[-1].split()), (0, ['33', 'Password', '"s3cret"']), 'the password stored')

    # Argument typing and value printing on the test server.
    echo = os.path.realpath(echo_server)
    server = ctypes.CDLL(echo)
    c.eq(server.DllRegisterServer(), 0, 'register the test server')
    cases = [
        # (argument word, TypeOf answer, Echo line)
        ('12', 3, 'I4 12'),
        ('-7', 3, 'I4 -7'),
        ('007', 8, 'BSTR "007"'),            # a leading zero keeps the text
        ('+5', 8, 'BSTR "+5"'),
        ('2147483647', 3, 'I4 2147483647'),
        ('2147483648', 8, 'BSTR "2147483648"'),  # past 32 bits
        ('-0', 8, 'BSTR "-0"'),
        ('true', 11, 'BOOL true'),
        ('false', 11, 'BOOL false'),
        ('True', 8, 'BSTR "True"'),          # only the lower-case words
        ('', 8, 'BSTR ""'),
        ('a\tb\\c', 8, 'BSTR "a\\tb\\\\c"'),
        ('\\.hidden', 8, 'BSTR ".hidden"'),  # the escape of a step-like text
        ('mail\\', 8, 'BSTR "mail\\\\"'),
        ('zwölf', 8, 'BSTR "zwölf"'),
    ]
    for word, vt, line in cases:
        rc, out = apictl(tool, 'com', 'call', 'MailsuiteTest.Echo', '.TypeOf', word, '.Echo', word)
        c.eq((rc, out[1:]), (0, ['.TypeOf: I4 %d' % vt, '.Echo: ' + line]), 'argument %r' % word)

    # Property put and get, an object result becoming current.
    rc, out = apictl(tool, 'com', 'call', 'MailsuiteTest.Echo', '=Value', 'x', '.Child', '?Value',
                     '=Value', '5', '?Value')
    c.eq((rc, out[1:]), (0, ['=Value: EMPTY', '.Child: DISPATCH object', '?Value: BSTR "x"', '=Value: EMPTY',
                             '?Value: I4 5']), 'put, child, get')
    rc, out = apictl(tool, 'com', 'call', 'MailsuiteTest.Echo', '.Fail', 'it broke')
    c.eq((rc, out[1:]), (1, ['.Fail: error 0x8000FFFF: it broke (source MailsuiteTest.Echo)']), 'a failing method')
    rc, out = apictl(tool, 'com', 'call', 'MailsuiteTest.Echo', '.NoSuchMember')
    c.eq((rc, [line[:31] for line in out[1:]]), (1, ['.NoSuchMember: error 0x80020006']), 'an unknown member')
    rc, out = apictl(tool, 'com', 'call', 'MailsuiteTest.Echo', 'stray')
    c.eq(rc, 1, 'a word that is not a step fails')
    rc, _ = apictl(tool, 'com', 'call')
    c.eq(rc, 2, 'com call without a ProgID is a usage error')

    rc, out = apictl(tool, 'com', 'unregister')
    c.eq((rc, out), (0, ['com unregister: ok (%s)' % registry]), 'com unregister')
    reg = registry_text(registry)
    c.eq('ZorlaCOM.' in reg, False, 'the ProgIDs are gone from the registry')
    rc, out = apictl(tool, '--install', install, 'com', 'call', 'ZorlaCOM.APIObject')
    c.eq((rc, [line[:44] for line in out]), (1, ['create ZorlaCOM.APIObject: error 0x80040154:']),
         'creation after unregister')


def main(argv):
    if len(argv) != 3:
        print(__doc__)
        return 2
    tool = os.path.abspath(argv[0])
    work = tempfile.mkdtemp(prefix='apictl_com_')
    c = Checks()
    try:
        run(tool, argv[1], argv[2], work, c)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print('%d passed, %d failed' % (c.passed, c.failed))
    return 0 if c.failed == 0 else 1


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
