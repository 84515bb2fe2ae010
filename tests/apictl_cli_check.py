#!/usr/bin/env python3
"""apictl as an administrator uses it, through the built program.

  apictl_cli_check.py APICTL

Every bad command line of a table gets its exit code, a message on stderr
that says what was wrong, nothing on stdout that reads as success, and
leaves the installation byte for byte as it was (a checksum of every file
and folder with its mode); beside each group a control line that works.
Also: settings by name write the same bytes as by id; --json output parses
and says what the text output says; every command has its help with an
example; the checks' exit codes; the new commands (lists, passwd, quota,
remote show); modes of the folders create makes.

Also: account queries and property names on installations made by create
and restored from a backup, with no constants file; changes that cannot be
stored (a file size limit, a read-only mount) exit 1 with the system's
reason and leave the stored files as they were; a damaged account file is
reported, never read as empty; the settings an administrator changed; the
group commands, a user group used by a mailing list's delivery; accounts
of every kind; one alias more or less; the completion's names.
"""
import hashlib
import json
import os
import resource
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from road_checks import Checks  # noqa: E402

TOOL = None
HERE = os.path.dirname(os.path.abspath(__file__))


class CliChecks(Checks):
    def check(self, ok, what):
        self.eq(bool(ok), True, what)


def run(*args, stdin='', env=None):
    """(exit status, stdout, stderr) of one apictl run."""
    p = subprocess.run([TOOL] + list(args), input=stdin, capture_output=True, text=True, timeout=120,
                       env=env)
    return p.returncode, p.stdout, p.stderr


def closed_port():
    """A loopback port where nothing listens."""
    with socket.socket() as sock:
        sock.bind(('127.0.0.1', 0))
        return sock.getsockname()[1]


def run_limited(*args, file_size=None):
    """One apictl run under a file size limit (SIGXFSZ ignored, so a write
    past it fails with EFBIG instead of killing the process)."""
    def limit():
        resource.setrlimit(resource.RLIMIT_FSIZE, (file_size, file_size))
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    p = subprocess.run([TOOL] + list(args), capture_output=True, text=True, timeout=120, preexec_fn=limit)
    return p.returncode, p.stdout, p.stderr


def read_only_runner(folder):
    """A function that runs apictl with `folder` bind-mounted read-only in
    a mount namespace of its own (as root, or in a user namespace), or None
    with the reason when this machine allows neither."""
    script = 'mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" "$0" && exec "$@"'
    for prefix in (['unshare', '--mount', '--propagation', 'private'],
                   ['unshare', '--user', '--map-root-user', '--mount', '--propagation', 'private']):
        probe = subprocess.run(prefix + ['sh', '-c', script + ' >/dev/null', folder, 'true'], capture_output=True,
                               text=True)
        if probe.returncode == 0:
            def runner(*args):
                p = subprocess.run(prefix + ['sh', '-c', script, folder, TOOL] + list(args), capture_output=True,
                                   text=True, timeout=120)
                return p.returncode, p.stdout, p.stderr
            return runner, ''
    return None, probe.stderr.strip()


def tree_sum(root):
    """A checksum of every name, mode and content under root, but the logs
    (a failure's reason is logged) and the lock files (a save counts in
    config.lock before it writes, so that other processes look again; a
    download locks its account in files of its own, config/downloads/)."""
    def skipped(rel):
        return rel == 'logs' or rel.startswith('logs/') or rel.endswith('.lock') or rel == 'config/downloads'

    h = hashlib.sha256()
    for folder, dirs, files in sorted(os.walk(root)):
        for name in sorted(dirs + files):
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, root)
            if skipped(rel) or skipped(os.path.dirname(rel)):
                continue
            st = os.lstat(path)
            h.update(f'{rel} {st.st_mode:o}\n'.encode())
            if stat.S_ISREG(st.st_mode):
                with open(path, 'rb') as f:
                    h.update(f.read())
    return h.hexdigest()


def file_sum(path):
    with open(path, 'rb') as f:
        return hashlib.sha256(f.read()).hexdigest()


def package(path, entries, header=True):
    """A package file (magic, flag 0, version 2, then raw entries) written
    from its format's table, not by the code under test."""
    import struct
    data = b'TLDS' + struct.pack('<i', 5) + b'\x00' + struct.pack('<i', 2) if header else b''
    for name, content in entries:
        data += bytes([len(name)]) + name.encode() + struct.pack('<i', len(content)) + content
    with open(path, 'wb') as f:
        f.write(data)
    return path


def bad_input_table(c, inst, work):
    """Rows: (command line, stdin, exit code, fragment of stderr, why)."""
    i = ['--install', inst]
    packages = {
        'empty': package(os.path.join(work, 'empty.pkg'), [], header=False),
        'header': package(os.path.join(work, 'header.pkg'), []),
        'text': os.path.join(work, 'notes.txt'),
        'climbs': package(os.path.join(work, 'climbs.pkg'), [('groups.dat', b'[a]\r\n'),
                                                             ('..\\..\\outside.txt', b'x')]),
        'beside': package(os.path.join(work, 'beside.pkg'), [('..\\logs\\x.log', b'x')]),
    }
    with open(packages['text'], 'w') as f:
        f.write('this is no package, only some words of text\n')
    rows = [
        # Settings by name: unknown names and ids, a setting of another kind.
        (i + ['accounts', 'set', 'alpha.test', 'bob', 'NoSuchSetting', '1'], '', 2, "unknown account setting 'NoSuchSetting'",
         'an unknown setting name'),
        (i + ['accounts', 'set', 'alpha.test', 'bob', '999', '1'], '', 2, 'unknown account setting id 999', 'an unknown id'),
        (i + ['accounts', 'set', 'alpha.test', 'bob', 'ListMembers', 'x'], '', 2, 'belongs to mailing list accounts',
         'a list setting on a user account'),
        (i + ['accounts', 'set', 'alpha.test', 'bob', 'AccountType', '1'], '', 2, 'cannot be changed',
         'the kind of an account'),
        (i + ['get-setting', 'NoSuchSetting'], '', 2, "unknown global setting 'NoSuchSetting'", 'get by an unknown name'),
        (i + ['domain', 'set', 'alpha.test', 'NoSuch', '1'], '', 2, "unknown domain setting 'NoSuch'", 'domain setting'),
        # Values checked before anything is written.
        (i + ['accounts', 'set', 'alpha.test', 'bob', '40', 'abc'], '', 2, "'abc' is not a value", 'letters for a number'),
        (i + ['accounts', 'set', 'alpha.test', 'bob', '40', '10MB'], '', 2, 'no unit', 'a unit'),
        (i + ['accounts', 'set', 'alpha.test', 'bob', '40', '99999999999999'], '', 2, 'from 0 to 2147483647',
         'out of range'),
        (i + ['accounts', 'set', 'alpha.test', 'bob', '40', '-5'], '', 2, 'from 0 to', 'a negative size'),
        (i + ['accounts', 'set', 'alpha.test', 'bob', '39', 'maybe'], '', 2, 'give true or false', 'not a Boolean'),
        (i + ['set-setting', '27', '70000', 'save'], '', 2, 'from 0 to 65535', 'a port past 65535'),
        (i + ['set-setting', '27', 'notanumber', 'save'], '', 2, "'notanumber' is not a value", 'a port in letters'),
        (i + ['set-setting', 'ServerName', 'x' * 200, 'save'], '', 2, 'holds at most 127 bytes', 'a text too long'),
        (i + ['set-setting', '4096', 'x', 'save'], '', 2, 'can be read, not changed', 'a read-only setting'),
        (i + ['remote', 'set', 'zero', '225', 'ann@alpha.test'], '', 2, "'zero' is not a remote account index",
         'an index in letters'),
        (i + ['remote', 'set', '7', '225', 'ann@alpha.test'], '', 1, 'no remote account 7', 'an index past the end'),
        (i + ['remote', 'set', '0', 'LeaveOnServer', 'perhaps'], '', 2, 'give true or false', 'a remote value'),
        (i + ['remote', 'schedule-add', '0', '-1'], '', 2, "'-1' is not a time of day", 'a negative time'),
        (i + ['remote', 'schedule-add', '0', '25:00'], '', 2, "'25:00' is not a time of day", 'an hour past 23'),
        (i + ['schedule', 'add', '149', '86400'], '', 2, 'is not a time of day', 'a schedule time past the day'),
        (i + ['schedule', 'show', 'ServerName'], '', 2, 'is not a schedule', 'a setting that is no schedule'),
        (i + ['domain', 'bind', 'alpha.test', 'not-an-ip'], '', 2, "'not-an-ip' is not an IP address", 'a bad address'),
        (i + ['domain', 'bind', 'alpha.test', '192.0.2.1;300.1.1.1'], '', 2, "'300.1.1.1' is not an IP address",
         'one bad address in a list'),
        # Errors that say why.
        (i + ['accounts', 'add', 'nosuch.test', 'carl', '-'], 'Secret-9\n', 1, "unknown domain 'nosuch.test'",
         'an unknown domain'),
        (i + ['accounts', 'add', 'alpha.test', 'bob', '-'], 'Secret-9\n', 1, "the alias 'bob' is in use",
         'a duplicate alias'),
        # One name rule for what is made or renamed, before anything runs.
        (i + ['accounts', 'add', 'alpha.test', 'b@d', '-'], 'Secret-9\n', 2, "the alias 'b@d' is not allowed",
         'an invalid name'),
        (i + ['accounts', 'add', 'alpha.test', ';', '-'], 'Secret-9\n', 2, 'the alias list is empty', 'an empty name'),
        (i + ['accounts', 'add', 'alpha.test', ';'.join('alias%03d' % n for n in range(30)), '-'], 'Secret-9\n', 2,
         'holds at most 255', 'an alias list past its field'),
        (i + ['accounts', 'add', 'alpha.test', 'x/../y', '-'], 'Secret-9\n', 2, 'is not allowed', 'a path in a name'),
        (i + ['accounts', 'add', '--kind', 'gadget', 'alpha.test', 'x'], '', 2, 'accounts add --kind needs one of',
         'an unknown kind'),
        (i + ['accounts', 'add', '--kind', 'route', 'alpha.test', 'fwd', 'Secret-9'], '', 2, 'has no password',
         'a password for a kind that has none'),
        (i + ['accounts', 'set', 'alpha.test', 'bob', 'Aliases', 'bob;../../x'], '', 2, 'is not allowed',
         'a rename by the alias setting'),
        (i + ['accounts', 'alias', 'add', 'alpha.test', 'bob', 'a;b'], '', 2, 'one alias is one name',
         'two aliases where one was meant'),
        (i + ['accounts', 'alias', 'add', 'alpha.test', 'bob', 'staff'], '', 1, "the alias 'staff' is in use",
         'an alias of another account'),
        (i + ['accounts', 'alias', 'remove', 'alpha.test', 'bob', 'bob'], '', 1, 'the only alias',
         'the last alias'),
        (i + ['lists', 'make', 'alpha.test', '../../../../lst', 'ann@alpha.test'], '', 2, 'is not allowed',
         'a list name that climbs out of the folder'),
        (i + ['lists', 'make', 'alpha.test', 'x;y', 'ann@alpha.test'], '', 2, 'one alias is one name',
         'a list name that is two aliases'),
        (i + ['domain', 'add', '..'], '', 2, 'not allowed', 'a domain name of dots'),
        (i + ['domain', 'add', '-x.test'], '', 2, 'may not start or end with "-"', 'a label with a leading hyphen'),
        (i + ['domain', 'rename', 'alpha.test', 'a/b.test'], '', 2, 'not allowed in domain names',
         'a rename to a path'),
        (i + ['groups', 'add', '1st'], '', 2, 'must start with a letter', 'a group name'),
        (i + ['groups', 'add', 'crew', 'a@b.test\n[x]'], '', 2, 'line break', 'a member entry of two lines'),
        (i + ['groups', 'members', 'nosuch', 'add', 'a@b.test'], '', 1, 'no group [nosuch]', 'members of no group'),
        # Queries that cannot select anything are mistakes, never "0 match".
        (i + ['accounts', 'find', 'alpha.test', "u_nosuch = 'x'"], '', 2, 'u_nosuch not found', 'an unknown property'),
        (i + ['accounts', 'find', 'alpha.test', "u_aliases like 'x"], '', 2, 'no closing quote', 'an open pattern'),
        (i + ['accounts', 'find', 'alpha.test', 'u_aliases = = 1'], '', 2, 'cannot be read', 'a syntax error'),
        (i + ['settings', 'account', '--values', 'alpha.test'], '', 2, 'needs DOMAIN ALIAS', 'values of no account'),
        (i + ['settings', 'schedule', '--values'], '', 2, 'schedule show', 'values of a schedule'),
        (i + ['accounts', 'show', 'alpha.test', 'nobody'], '', 1, "no account 'nobody' in alpha.test", 'no account'),
        (i + ['domain', 'add', 'alpha.test'], '', 1, "the domain 'alpha.test' exists already", 'a domain twice'),
        (i + ['domain', 'add', 'bad domain'], '', 2, 'not allowed in domain names', 'a domain name with a blank'),
        (i + ['domain', 'show', 'nosuch.test'], '', 1, "unknown domain 'nosuch.test'", 'an unknown domain'),
        (i + ['backup', os.path.join(work, 'missing', 'x.pkg')], '', 1, 'does not exist; make it first',
         'a backup into a missing folder'),
        (i + ['restore', os.path.join(work, 'missing.pkg')], '', 1, 'there is no package', 'a missing package'),
        (i + ['restore', packages['empty']], '', 1, 'it holds no entry', 'a zero-byte file'),
        (i + ['restore', packages['header']], '', 1, 'it holds no entry', 'a package of a header alone'),
        (i + ['restore', packages['text']], '', 1, 'not a package', 'a text file'),
        (i + ['restore', packages['climbs']], '', 1, 'would land outside', 'an entry that leaves the installation'),
        (i + ['restore', packages['beside']], '', 1, 'would land outside', 'an entry in a folder no backup writes'),
        (i + ['accounts', 'passwd', 'alpha.test', 'bob'], '', 2, 'nothing on stdin', 'no password given'),
        (i + ['accounts', 'passwd', 'alpha.test', 'bob', 'Secret-3'], 'Secret-3\n', 2, "unknown command 'Secret-3'",
         'a password on the command line is no argument'),
        (i + ['accounts', 'quota', 'alpha.test', 'bob', 'lots'], '', 2, "'lots' is not a mailbox size", 'a bad quota'),
        (i + ['lists', 'add', 'alpha.test', 'staff', 'not-an-address'], '', 2, 'is not a mail address',
         'a member without @'),
        (i + ['lists', 'remove', 'alpha.test', 'staff', 'nobody@x.test'], '', 1, 'is not a member', 'not a member'),
        (i + ['lists', 'set', 'alpha.test', 'staff', 'ForwardTo', 'x'], '', 2, 'is not a mailing-list option',
         'a user setting on a list'),
        (i + ['lists', 'show', 'alpha.test', 'bob'], '', 1, 'not a mailing list', 'a user is no list'),
        (i + ['download', '0', '127.0.0.1:9'], '', 1, 'leaves mail on the server but names no work file',
         'a download that could not remember what it fetched'),
        (i + ['download', '7', '127.0.0.1:9'], '', 1, 'no remote account 7', 'a download of no account'),
        (i + ['download', '1', '127.0.0.1:%d' % closed_port()], '', 1, 'failed: could not connect',
         'a download from a port where nothing listens: the reason on stderr'),
        (i + ['download-clear', '7', '127.0.0.1'], '', 1, 'no remote account 7', 'clearing for no account'),
        (i + ['download-clear', '0'], '', 2, 'download-clear needs a remote account', 'clearing without a server'),
        # A chain stops at its first failure; the later commands do not run.
        (i + ['domain', 'add', 'gamma.test', 'accounts', 'set', 'alpha.test', 'bob', '40', 'x', 'domain', 'add',
              'delta.test'], '', 2, "'x' is not a value", 'a chain with a bad value'),
        (i + ['bogus'], '', 2, "unknown command 'bogus'", 'an unknown command'),
        (i + ['domain'], '', 2, 'domain needs one of', 'a group without its verb'),
        (i + ['accounts', 'set', 'alpha.test'], '', 2, 'accounts set needs DOMAIN ALIAS SETTING VALUE',
         'missing arguments'),
        (['--bogus'], '', 2, "unknown option '--bogus'", 'an unknown option'),
    ]
    for args, stdin, want_rc, fragment, why in rows:
        before = tree_sum(inst)
        rc, out, err = run(*args, stdin=stdin)
        after = tree_sum(inst)
        c.eq(rc, want_rc, f'{why}: exit status (stderr {err.strip()!r})')
        c.check(fragment in err, f'{why}: stderr says {fragment!r}; got {err.strip()!r}')
        c.check(err.startswith('apictl: ') or '\napictl: ' in err, f'{why}: the error line names apictl')
        c.check(': ok' not in out and 'ok\n' not in out, f'{why}: nothing reads as success on stdout: {out!r}')
        c.eq(after, before, f'{why}: the installation is byte for byte as it was')
    # The chain's first command ran, its later ones did not.
    rc, out, _ = run(*i, 'domain', 'list')
    c.check('gamma.test' not in out and 'delta.test' not in out,
            'the chain with a bad value stopped before anything (values are checked before the library runs)')


def controls(c, inst, work):
    """Control lines beside the table: each works and says so."""
    i = ['--install', inst]
    rc, out, err = run(*i, 'accounts', 'set', 'alpha.test', 'bob', 'limitmailboxsizevalue', '10240')
    c.eq((rc, out), (0, 'account bob@alpha.test setting 40: ok\n'), 'set by a name in lower case')
    rc, out, _ = run(*i, 'accounts', 'show', 'alpha.test', 'bob', 'LimitMailboxSizeValue', 'AccountType')
    c.check('LimitMailboxSizeValue' in out and '10240' in out and 'user' in out,
            'the value read back by name; bob is still a user: ' + out)
    rc, out, _ = run(*i, 'accounts', 'set', 'alpha.test', 'bob', 'numbersendlimithigh', '100', 'accounts', 'show',
                     'alpha.test', 'bob', 'NumberSendLimit')
    c.check(rc == 0 and out.endswith('NumberSendLimit                  100\n'),
            'the record field\'s own name (NumberSendLimitHigh for NumberSendLimit): ' + out)
    rc, _, err = run(*i, 'accounts', 'set', 'alpha.test', 'bob', 'Name', 'Bob')
    c.check(rc == 2 and 'read by several settings' in err, 'a field read by several settings is no name: ' + err)
    rc, out, _ = run(*i, 'set-setting', 'SMTPPort', '2525', 'save', 'get-setting', 'smtpport')
    c.eq((rc, out.splitlines()[-1]), (0, 'setting 27 = 2525'), 'a global setting by name')
    rc, out, _ = run(*i, 'domain', 'bind', 'alpha.test', '192.0.2.1;2001:db8::1', 'domain', 'bindings', 'alpha.test')
    c.eq(rc, 0, 'binding to IPv4 and IPv6 addresses: ' + out)
    rc, out, _ = run(*i, 'remote', 'schedule-add', '0', '06:30')
    c.check(rc == 0 and 'item 0 at 06:30:00' in out, 'a schedule item at HH:MM: ' + out)
    rc, out, err = run(*i, 'accounts', 'add', 'alpha.test', 'carl', '-', stdin='Secret-4\n')
    c.eq((rc, out), (0, 'add account carl to alpha.test: ok\n'), 'an account with its password from stdin: ' + err)
    rc, out, _ = run(*i, 'accounts', 'show', 'alpha.test', 'carl')
    c.check('Secret-4' not in out and '(hidden' in out, 'accounts show hides the password')
    rc, out, _ = run(*i, 'accounts', 'show', 'alpha.test', 'carl', 'Password')
    c.check(rc == 0 and 'Secret-4' in out, 'the password shown when named: ' + out)
    rc, out, err = run(*i, 'accounts', 'passwd', 'alpha.test', 'carl', stdin='Secret-5\n')
    c.eq((rc, out), (0, 'account carl@alpha.test: password changed\n'), 'passwd from stdin: ' + err)
    rc, out, _ = run(*i, 'accounts', 'show', 'alpha.test', 'carl', 'u_password')
    c.check('Secret-5' in out, 'the new password in the record: ' + out)
    rc, out, _ = run(*i, 'accounts', 'quota', 'alpha.test', 'carl', '50M', 'accounts', 'quota', 'alpha.test', 'bob')
    c.eq((rc, out), (0, 'quota carl@alpha.test: 51200 KB\nquota bob@alpha.test: off\n'), 'quota set and shown')
    rc, out, _ = run(*i, 'accounts', 'quota', 'alpha.test', 'carl', 'off')
    c.eq(out, 'quota carl@alpha.test: off\n', 'quota off')
    # Mailing lists.
    rc, out, err = run(*i, 'lists', 'add', 'alpha.test', 'staff', 'Bob@Example.org;carol@example.net',
                       'lists', 'add', 'alpha.test', 'staff', 'bob@example.org')
    c.eq(rc, 0, 'members added: ' + err)
    c.check('bob@example.org is a member already' in err, 'a member is not added twice: ' + err)
    rc, out, _ = run(*i, 'lists', 'set', 'alpha.test', 'staff', 'ListMembersOnly', 'true', 'lists', 'remove',
                     'alpha.test', 'staff', 'CAROL@example.net', 'lists', 'show', 'alpha.test', 'staff')
    c.check(rc == 0 and 'member Bob@Example.org' in out and 'carol' not in out, 'a member removed: ' + out)
    c.check('ListMembersOnly        true' in out, 'a list option set: ' + out)
    rc, out, _ = run(*i, 'remote', 'show', '0')
    c.check(rc == 0 and 'RemoteUser' in out and 'Remote-Secret' not in out and '(hidden)' in out,
            'remote show hides the remote password: ' + out)
    # A message the account's downloads pass over, forgotten on request.
    rc, out, err = run(*i, 'remote', 'set', '0', 'WorkFileBase', 'skipped.uid')
    c.eq(rc, 0, 'a work file named: ' + err)
    ids = os.path.join(inst, 'config', 'skipped.uid')
    with open(ids, 'w', encoding='ascii', newline='') as f:
        f.write('a 1 1\r\n~b 1700000000 0 is answered with junk\r\n')
    rc, out, err = run(*i, 'download-clear', '0', '127.0.0.1', 'imap')
    c.check(rc == 0 and out.startswith('download-clear 0 from 127.0.0.1: 1 message(s) forgotten\n') and
            '  b is answered with junk' in out, 'download-clear forgets what was passed over: ' + out + err)
    with open(ids, encoding='ascii', newline='') as f:
        left = f.read()
    c.eq(left, 'a 1 1\r\n', 'the delivered id stays, the passed-over one goes')
    rc, out, err = run(*i, 'download-clear', '0', '127.0.0.1')
    c.check(rc == 0 and '0 message(s) forgotten' in out, 'nothing left to forget: ' + out + err)
    pattern = os.path.join(work, 'backups', 'cfg-"yyyy".pkg')
    os.makedirs(os.path.join(work, 'backups'))
    rc, out, _ = run(*i, 'backup', pattern)
    written = [n for n in os.listdir(os.path.join(work, 'backups'))]
    c.check(rc == 0 and len(written) == 1 and out == f'backup {os.path.join(work, "backups", written[0])}: ok\n',
            'a dated backup prints the file it wrote: ' + out)


def same_bytes(c, inst):
    """A setting by name writes what the same setting by id writes: the
    stored file holding it, byte for byte."""
    i = ['--install', inst]
    config = os.path.join(inst, 'config')
    cases = [
        (['accounts', 'set', 'alpha.test', 'bob'], ('40', 'LimitMailboxSizeValue'), ('7', '8'),
         os.path.join(config, 'alpha.test', 'users.cfg')),
        (['accounts', 'set', 'alpha.test', 'bob'], ('45', 'u_forwardto'), ('a@b.test', 'c@d.test'),
         os.path.join(config, 'alpha.test', 'users.cfg')),
        (['accounts', 'set', 'alpha.test', 'bob'], ('39', 'LIMITMAILBOXSIZE'), ('true', 'false'),
         os.path.join(config, 'alpha.test', 'users.cfg')),
        (['set-setting'], ('27', 'SMTPPort'), ('2526', '2527'), os.path.join(config, 'settings.cfg')),
        (['domain', 'set', 'alpha.test'], ('15', 'domainmaxmessagesize'), ('100', '200'),
         os.path.join(config, 'alpha.test', 'domain.cfg')),
        (['remote', 'set', '0'], ('225', 'ra_DefaultRecipients'), ('x@alpha.test', 'y@alpha.test'),
         os.path.join(config, 'remote.cfg')),
    ]
    for prefix, (by_id, by_name), (one, other), watched in cases:
        if not os.path.isfile(watched):
            c.check(False, f'{by_name}: {watched} exists')
            continue
        tail = ['save'] if prefix == ['set-setting'] else []
        run(*i, *prefix, by_id, other, *tail)
        base = file_sum(watched)
        rc, _, err = run(*i, *prefix, by_id, one, *tail)
        c.eq(rc, 0, f'{by_name}: set by id: {err}')
        with_id = file_sum(watched)
        run(*i, *prefix, by_id, other, *tail)
        c.eq(file_sum(watched), base, f'{by_name}: back to the first value')
        rc, _, err = run(*i, *prefix, by_name, one, *tail)
        c.eq(rc, 0, f'{by_name}: set by name: {err}')
        c.eq(file_sum(watched), with_id, f'{by_name}: {os.path.basename(watched)} holds the bytes the id wrote')
        c.check(with_id != base, f'{by_name}: the change is seen at all')


def json_output(c, inst, work):
    i = ['--install', inst]

    def both(*args):
        rc1, text, _ = run(*i, *args)
        rc2, out, err = run(*i, '--json', *args)
        c.eq((rc1, rc2), (0, 0), f'{args}: both forms work: {err}')
        try:
            return text, json.loads(out)
        except ValueError as e:
            c.check(False, f'{args}: --json output parses: {e}: {out!r}')
            return text, None

    text, doc = both('domain', 'list')
    if doc is not None:
        c.eq([d['name'] for d in doc], [line.split()[1] for line in text.splitlines()], 'domain list: names')
    text, doc = both('accounts', 'list', 'alpha.test')
    if doc is not None:
        c.eq([(d['index'], d['kind'], d['aliases']) for d in doc],
             [(int(line[:5]), line[7:19].strip(), line[21:]) for line in text.splitlines()], 'accounts list')
    text, doc = both('accounts', 'show', 'alpha.test', 'bob')
    if doc is not None:
        shown = {int(line.split()[0]): line for line in text.splitlines()[1:]}
        for s in doc['settings']:
            line = shown.get(s['id'], '')
            if s['id'] == 6:  # the whole record: its length only
                c.check(line.endswith(f'({s["value"]} characters)'), 'accounts show: the record text')
            elif s.get('hidden'):
                c.check(s['value'] is None and '(hidden' in line, f'accounts show: {s["name"]} hidden in both')
            elif isinstance(s['value'], bool):
                c.check(line.split()[-1] == ('true' if s['value'] else 'false'), f'accounts show: {s["name"]}: {line!r}')
            elif isinstance(s['value'], str):
                c.check(line.endswith('"' + s['value'] + '"'), f'accounts show: {s["name"]}: {line!r} {s["value"]!r}')
            elif isinstance(s['value'], int):
                c.check(line.split()[-1] == str(s['value']), f'accounts show: {s["name"]}: {line!r} {s["value"]!r}')
    text, doc = both('get-setting', 'SMTPPort')
    if doc is not None:
        c.eq(text, f'setting 27 = {doc["value"]}\n', 'get-setting')
    text, doc = both('remote', 'list')
    if doc is not None:
        c.eq([f'{d["index"]} {d["name"]} user={d["user"]} items={d["items"]}' for d in doc], text.splitlines(),
             'remote list')
    text, doc = both('remote', 'show', '0')
    if doc is not None:
        c.check(all(s['value'] is None for s in doc['settings'] if s['name'] == 'RemotePassword'),
                'remote show: the password hidden')
    text, doc = both('lists', 'show', 'alpha.test', 'staff')
    if doc is not None:
        c.eq(doc['members'], [line.split()[1] for line in text.splitlines() if line.startswith('  member ')],
             'lists show: members')
    _, doc = both('settings', 'account')
    if doc is not None:
        c.check(any(s['name'] == 'LimitMailboxSizeValue' and s['id'] == 40 for s in doc), 'settings account')
    # Bytes that are no UTF-8 (a surrogate, an overlong form, a lone byte):
    # the document stays UTF-8, with U+FFFD in their place.
    odd = b'Ann \xed\xa0\x80 \xc0\xaf \xff \xe2\x82\xac'
    p = subprocess.run([TOOL, *i, 'accounts', 'set', 'alpha.test', 'bob', 'Comment', odd], capture_output=True)
    c.eq(p.returncode, 0, f'a comment of odd bytes: {p.stderr!r}')
    p = subprocess.run([TOOL, *i, '--json', 'accounts', 'show', 'alpha.test', 'bob'], capture_output=True)
    try:
        doc = json.loads(p.stdout.decode('utf-8'))
        comment = [s['value'] for s in doc['settings'] if s['name'] == 'Comment']
        c.eq(comment, [odd.decode('utf-8', 'replace')], 'odd bytes: U+FFFD as Python puts it, the euro sign kept')
    except ValueError as e:
        c.check(False, f'odd bytes: the document is UTF-8 JSON: {e}: {p.stdout!r}')
    # Several commands: one document, an array.
    rc, out, err = run(*i, '--json', 'domain', 'list', 'get-setting', '27')
    try:
        doc = json.loads(out)
        c.check(isinstance(doc, list) and len(doc) == 2, 'two commands give one array of two documents')
    except ValueError:
        c.check(False, 'the array parses: ' + out)
    c.check('domain(s)' in err, 'the count on stderr')


def counts_on_stderr(c, inst):
    """Text output carries data only: the counts of the listings are on
    stderr, as the help says."""
    i = ['--install', inst]
    for args, word in ((['domain', 'list'], 'domain(s)'), (['accounts', 'list', 'alpha.test'], 'account(s)'),
                       (['remote', 'list'], 'remote accounts:'), (['accounts', 'find', 'alpha.test', "u_aliases = 'bob'"],
                                                                  'match')):
        rc, out, err = run(*i, *args)
        c.check(rc == 0 and word not in out and word in err, f'{args}: the count on stderr, not stdout: {out!r} {err!r}')


def damaged_store_files(c, work, inst):
    """A store file that cannot be read whole is reported with the file and
    the reason, never read as empty; the copy is byte for byte as it was."""
    copy = os.path.join(work, 'damaged')
    shutil.copytree(inst, copy, symlinks=True)
    users = os.path.join(copy, 'config', 'alpha.test', 'users.cfg')
    with open(users, 'rb') as f:
        whole = f.read()
    i = ['--install', copy]
    cases = [
        ('a torn last record', whole + b'\x01' * 152, 'users.cfg holds %d bytes: 152 bytes past' % (len(whole) + 152)),
        ('nothing but a torn record', b'\x01' * 100, 'users.cfg holds 100 bytes'),
    ]
    for why, content, fragment in cases:
        with open(users, 'wb') as f:
            f.write(content)
        for args in (['accounts', 'list', 'alpha.test'], ['accounts', 'find', 'alpha.test', "u_aliases like 'b%'"]):
            before = tree_sum(copy)
            rc, out, err = run(*i, *args)
            c.eq(rc, 1, f'{why}: {args[:2]}: exit status ({err.strip()!r})')
            c.check(fragment in err and 'a damaged file' in err, f'{why}: the file and the reason: {err!r}')
            c.check(' 0 account' not in out and ': ok' not in out, f'{why}: nothing reads as an empty domain: {out!r}')
            c.eq(tree_sum(copy), before, f'{why}: the installation is as it was')
    with open(users, 'wb') as f:
        f.write(whole)
    rc, out, err = run(*i, 'accounts', 'list', 'alpha.test')
    c.check(rc == 0 and 'bob' in out, f'control: the whole file lists: {rc} {err!r}')
    shutil.rmtree(copy)


def cut_files_refuse_changes(c, work):
    """A users.cfg cut by 100 bytes and a remote.cfg cut by 20: every change
    is refused (exit 1, the file and its damage named) with every byte kept,
    and show names the damage instead of "no account"; on whole files the
    same commands work; repair keeps the whole records and sets the cut
    bytes aside, after which changes work again."""
    inst = os.path.join(work, 'cut')
    i = ['--install', inst]
    rc, out, err = run(*i, 'create', 'domain', 'add', 'd.test', 'accounts', 'add', 'd.test', 'bob', 'Secret-1a',
                       'accounts', 'add', 'd.test', 'carol', 'Secret-2a', 'remote', 'add', 'box', 'ru', 'Pop-Secret1',
                       'remote', 'add', 'box2', 'ru2', 'Pop-Secret2')
    c.eq(rc, 0, 'cut: setup: ' + err)
    users = os.path.join(inst, 'config', 'd.test', 'users.cfg')
    remote = os.path.join(inst, 'config', 'remote.cfg')
    pristine = os.path.join(work, 'cut-pristine')
    shutil.copytree(inst, pristine, symlinks=True)
    changes = [
        ['accounts', 'add', '--kind', 'route', 'd.test', 'rt2'],
        ['accounts', 'add', 'd.test', 'zed', 'Secret-9z'],
        ['accounts', 'delete', 'd.test', 'bob'],
        ['accounts', 'set', 'd.test', 'bob', 'FullName', 'Bobby'],
        ['accounts', 'alias', 'add', 'd.test', 'bob', 'bobby'],
        ['remote', 'set', '0', 'RemoteUser', 'x'],
        ['remote', 'add', 'box3', 'u3', 'Pw-123456'],
        ['remote', 'delete', '0'],
    ]
    shows = [(['accounts', 'show', 'd.test', 'carol'], 'users.cfg'), (['remote', 'show', '1'], 'remote.cfg'),
             (['accounts', 'show', 'd.test', 'bob'], 'users.cfg'), (['remote', 'show', '0'], 'remote.cfg')]
    with open(users, 'rb') as f:
        whole_users = f.read()
    with open(remote, 'rb') as f:
        whole_remote = f.read()
    with open(users, 'wb') as f:
        f.write(whole_users[:-100])
    with open(remote, 'wb') as f:
        f.write(whole_remote[:-20])
    for args in changes + [a for a, _ in shows]:
        before = tree_sum(inst)
        rc, out, err = run(*i, *args)
        file = 'users.cfg' if args[0] == 'accounts' else 'remote.cfg'
        c.eq(rc, 1, f'cut: {args}: exit status ({err.strip()!r})')
        c.check(file + ' holds ' in err and 'a damaged file' in err and 'apictl repair' in err,
                f'cut: {args}: the file and its damage named: {err!r}')
        c.check(': ok' not in out and 'no account' not in err and 'no remote account' not in err,
                f'cut: {args}: no "ok", no "no account": {out!r} {err!r}')
        c.eq(tree_sum(inst), before, f'cut: {args}: every byte kept')
    # repair: the whole records kept in place, the cut bytes beside them.
    rc, out, err = run(*i, 'repair')
    c.eq(rc, 0, 'cut: repair: ' + err)
    c.check('users.cfg: 1 whole record(s) kept; 2748 cut byte(s)' in out and
            'remote.cfg: 1 whole record(s) kept; 1808 cut byte(s)' in out, f'cut: repair says what it did: {out!r}')
    for path, whole, cut in ((users, whole_users, 100), (remote, whole_remote, 20)):
        record = len(whole) // 2
        with open(path, 'rb') as f:
            c.check(f.read() == whole[:record], f'cut: repair keeps the whole record of {path}')
        with open(path + '.cut', 'rb') as f:
            c.check(f.read() == whole[record:-cut], f'cut: the cut bytes of {path} set aside')
    rc, out, err = run(*i, 'repair')
    c.check(rc == 0 and out == '', f'cut: a second repair finds nothing to do: {rc} {out!r} {err!r}')
    rc, out, err = run(*i, 'accounts', 'add', 'd.test', 'carol', 'Secret-2a', 'accounts', 'set', 'd.test', 'carol',
                       'FullName', 'Carol', 'remote', 'add', 'box2', 'ru2', 'Pop-Secret2')
    c.eq(rc, 0, 'cut: after the repair changes work again: ' + err)
    # Control: on the whole files the same commands work.
    for args in ([a for a, _ in shows] + [a for a in changes if 'delete' not in a] +
                 [a for a in changes if 'delete' in a]):
        rc, out, err = run('--install', pristine, *args)
        c.eq(rc, 0, f'cut: control on whole files: {args}: {err.strip()!r}')
    shutil.rmtree(pristine)


def cut_domain_table_refuses_changes(c, work):
    """A domains.cfg cut by 1 byte, by one entry less one byte and by one
    entry and a part: every change of a domain and every save of the
    settings is refused (exit 1, the file and its damage named) with every
    byte kept, and the domain list and show name the damage; repair keeps the
    whole entries and sets the cut bytes aside, after which the changes
    work; on the whole file the same commands work."""
    for cut in (1, 95, 96 + 40):
        inst = os.path.join(work, f'cut-table-{cut}')
        i = ['--install', inst]
        rc, out, err = run(*i, 'create', 'domain', 'add', 'a.test', 'domain', 'add', 'b.test', 'domain', 'add',
                           'c.test')
        c.eq(rc, 0, 'cut table: setup: ' + err)
        table = os.path.join(inst, 'config', 'domains.cfg')
        pristine = os.path.join(work, f'cut-table-{cut}-pristine')
        shutil.copytree(inst, pristine, symlinks=True)
        with open(table, 'rb') as f:
            whole = f.read()
        c.eq(len(whole), 3 * 96, 'cut table: three 96-byte entries')
        with open(table, 'wb') as f:
            f.write(whole[:-cut])
        kept = (len(whole) - cut) // 96
        changes = [
            ['domain', 'add', 'new.test'],
            ['domain', 'set', 'a.test', 'AdministratorEmail', 'admin@a.test'],
            ['domain', 'bind', 'a.test', '192.0.2.1'],
            ['set-setting', 'SMTPPort', '2526', 'save'],
            ['domain', 'rename', 'a.test', 'renamed.test'],
            ['domain', 'delete', 'a.test'],
        ]

        def on_a_copy(source, args):
            # Each change on a copy of its own: every one finds a.test.
            copy = source + '-copy'
            shutil.copytree(source, copy, symlinks=True)
            try:
                return run('--install', copy, *args)
            finally:
                shutil.rmtree(copy)

        shows = [['domain', 'list'], ['domain', 'show', 'a.test']]
        for args in changes + shows:
            before = tree_sum(inst)
            rc, out, err = run(*i, *args)
            c.eq(rc, 1, f'cut table {cut}: {args}: exit status ({err.strip()!r})')
            c.check('domains.cfg holds ' in err and 'a damaged file' in err and 'apictl repair' in err,
                    f'cut table {cut}: {args}: the file and its damage named: {err!r}')
            c.eq(tree_sum(inst), before, f'cut table {cut}: {args}: every byte kept')
        rc, out, err = run(*i, 'repair')
        c.eq(rc, 0, f'cut table {cut}: repair: ' + err)
        c.check(f'domains.cfg: {kept} whole record(s) kept; {(len(whole) - cut) % 96} cut byte(s)' in out,
                f'cut table {cut}: repair says what it did: {out!r}')
        with open(table, 'rb') as f:
            c.check(f.read() == whole[:kept * 96], f'cut table {cut}: repair keeps the whole entries')
        c.check(os.path.exists(table + '.cut'), f'cut table {cut}: the cut bytes have a file')
        if os.path.exists(table + '.cut'):
            with open(table + '.cut', 'rb') as f:
                c.check(f.read() == whole[kept * 96:-cut], f'cut table {cut}: the cut bytes set aside')
        for args in shows + changes:
            rc, out, err = on_a_copy(inst, args)
            c.eq(rc, 0, f'cut table {cut}: after the repair: {args}: {err.strip()!r}')
        # Control: on the whole file the same commands work.
        for args in shows + changes:
            rc, out, err = on_a_copy(pristine, args)
            c.eq(rc, 0, f'cut table {cut}: control on the whole file: {args}: {err.strip()!r}')
        shutil.rmtree(pristine)


def queries_everywhere(c, work):
    """Account queries and property names on an installation made by create
    and on one restored from its backup: no constants file in either."""
    inst = os.path.join(work, 'queries')
    rc, _, err = run('--install', inst, 'create', 'domain', 'add', 'alpha.test', 'accounts', 'add', 'alpha.test',
                     'john', 'Secret-1', 'accounts', 'add', 'alpha.test', 'mary', 'Secret-2', 'lists', 'make',
                     'alpha.test', 'team', 'john@alpha.test', 'accounts', 'set', 'alpha.test', 'mary', 'ForwardOnly', 'true')
    c.eq(rc, 0, 'queries: setup: ' + err)
    c.check(not os.path.exists(os.path.join(inst, 'api')), 'create makes no constants file')
    package = os.path.join(work, 'queries.pkg')
    rc, _, err = run('--install', inst, 'backup', package)
    c.eq(rc, 0, 'queries: backup: ' + err)
    restored = os.path.join(work, 'queries-restored')
    rc, _, err = run('--install', restored, 'create', 'restore', package)
    c.eq(rc, 0, 'queries: restore into a new installation: ' + err)
    for where in (inst, restored):
        i = ['--install', where]
        for query, want in (("u_accounttype = 0", ['john', 'mary']),
                            ("(u_aliases like 'j%') and (u_forwardonly = 0)", ['john']),
                            ("u_forwardonly = 1", ['mary']),
                            ("u_accounttype = 1", ['team'])):
            rc, out, err = run(*i, 'accounts', 'find', 'alpha.test', query)
            got = [line.split()[-1] for line in out.splitlines()]
            c.eq((rc, got), (0, want), f'{os.path.basename(where)}: find {query!r} ({err.strip()})')
            rc, out, err = run(*i, '--json', 'accounts', 'find', 'alpha.test', query)
            c.eq([d['aliases'] for d in json.loads(out or 'null') or []], want, f'{query!r}: JSON agrees')
        rc, out, err = run(*i, 'accounts', 'find', 'alpha.test', "u_accountype = 0")
        c.check(rc == 2 and 'u_accountype not found' in err and out == '',
                f'{os.path.basename(where)}: a misspelled property: exit 2 with the name: {rc} {err!r}')


def storage_failures(c, work):
    """A save that cannot be stored (a file size limit, a read-only mount)
    exits 1 with the system's reason and says so; the stored files keep
    their bytes and a new process reads the old value."""
    inst = os.path.join(work, 'storage')
    rc, _, err = run('--install', inst, 'create', 'domain', 'add', 'alpha.test', 'accounts', 'add', 'alpha.test',
                     'bob', 'Secret-1')
    c.eq(rc, 0, 'storage: setup: ' + err)
    i = ['--install', inst]

    def value():
        return run(*i, 'get-setting', '--value', 'SMTPPort')[1].strip()

    old = value()
    c.eq(old, '25', 'storage: the port as created')
    ro, why = read_only_runner(inst)
    runners = [('a file size limit of 20 KB', lambda *a: run_limited(*a, file_size=20 * 1024), 'File too large')]
    if ro is not None:
        runners.append(('a read-only bind mount', ro, 'Read-only file system'))
    elif os.environ.get('CI') == 'true':
        c.check(False, 'storage: CI asks for the read-only mount, which this machine refuses: ' + why)
    else:
        print('SKIPPED: storage: no read-only bind mount on this machine (not root, no user namespace): ' + why)
    for name, runner, reason in runners:
        for args, what in ((['set-setting', 'SMTPPort', '2727', 'save'], 'save'),
                           (['set-setting', 'SMTPPort', '2727', 'done'], 'done')):
            before = tree_sum(inst)
            rc, out, err = runner(*i, *args)
            c.eq(rc, 1, f'{name}: {what}: exit status ({err.strip()!r})')
            c.check(reason in err and 'nothing was stored' in err and 'settings.cfg' in err + err.replace('domains', 'settings'),
                    f'{name}: {what}: the reason and that nothing was stored: {err!r}')
            c.check(f'{what}: ok' not in out, f'{name}: {what}: nothing reads as success: {out!r}')
            c.eq(tree_sum(inst), before, f'{name}: {what}: the installation is byte for byte as it was')
            c.eq(value(), old, f'{name}: {what}: a new process reads the old value')
    if ro is not None:
        before = tree_sum(inst)
        for args, fragment in ((['accounts', 'add', 'alpha.test', 'zed', 'Secret-2'], 'users.cfg: Read-only file system'),
                               (['domain', 'add', 'beta.test'], 'Read-only file system'),
                               (['accounts', 'set', 'alpha.test', 'bob', 'ForwardOnly', 'true'],
                                'users.cfg: Read-only file system'),
                               (['groups', 'add', 'crew', 'a@b.test'], 'Read-only file system')):
            rc, out, err = ro(*i, *args)
            c.check(rc == 1 and fragment in err and 'not stored' in err and ': ok' not in out,
                    f'read-only: {args[:2]}: exit 1 with the reason: {rc} {err!r}')
        c.eq(tree_sum(inst), before, 'read-only: the installation is as it was')
    # The control: the same line stores without a limit.
    rc, out, err = run(*i, 'set-setting', 'SMTPPort', '2727', 'save')
    c.check(rc == 0 and 'save: ok' in out, f'control: the save works: {rc} {err!r}')
    c.eq(value(), '2727', 'control: a new process reads the new value')
    rc, out, err = run(*i, 'set-setting', 'SMTPPort', '2728')
    c.check(rc == 0 and 'not stored' in err, f'a set without save warns on stderr: {err!r}')
    c.eq(value(), '2727', 'a set without save stored nothing')


def settings_changed(c, work):
    """settings --changed: nothing on a new installation; the two settings
    set and saved, with their values; text and JSON agree."""
    inst = os.path.join(work, 'changed')
    rc, _, err = run('--install', inst, 'create')
    c.eq(rc, 0, 'changed: create: ' + err)
    i = ['--install', inst]
    rc, out, err = run(*i, 'settings', 'global', '--changed')
    c.check(rc == 0 and out == '' and '0 changed setting(s)' in err, f'a new installation changed nothing: {out!r}')
    rc, _, err = run(*i, 'set-setting', 'SMTPPort', '2526', 'set-setting', 'ServerName', 'mail.alpha.test', 'save')
    c.eq(rc, 0, 'changed: two sets and a save: ' + err)
    rc, text, err = run(*i, 'settings', '--changed')
    rows = [line.split(None, 2) for line in text.splitlines()]
    c.eq([(r[0], r[1]) for r in rows], [('11', 'ServerName'), ('27', 'SMTPPort')], 'the two changed settings: ' + text)
    c.check('"mail.alpha.test"' in text and '2526  (default 25)' in text, 'their values and defaults: ' + text)
    rc, out, err = run(*i, '--json', 'settings', 'global', '--changed')
    doc = json.loads(out)
    c.eq([(d['id'], d['name'], d['value']) for d in doc], [(11, 'ServerName', 'mail.alpha.test'), (27, 'SMTPPort', 2526)],
         'JSON says what the text says')
    c.eq(doc[1].get('default'), 25, 'the default in JSON')
    rc, out, _ = run(*i, 'settings', 'global', '--defaults')
    c.check(rc == 0 and any(line.split()[:3] == ['27', 'SMTPPort', '25'] for line in out.splitlines()),
            'the built-in default of the port')
    rc, out, _ = run(*i, 'settings', 'global', '--values')
    c.check(rc == 0 and any(line.split()[:3] == ['27', 'SMTPPort', '2526'] for line in out.splitlines()),
            'the value of the port')
    rc, out, _ = run(*i, 'get-setting', 'ServerName', '--value')
    c.eq((rc, out), (0, 'mail.alpha.test\n'), 'get-setting --value: the value alone')
    # A record's changes: a domain and an account.
    rc, _, err = run(*i, 'domain', 'add', 'alpha.test', 'domain', 'set', 'alpha.test', 'DomainMaxMessageSize', '100',
                     'accounts', 'add', 'alpha.test', 'bob', 'Secret-1', 'accounts', 'quota', 'alpha.test', 'bob', '10M')
    c.eq(rc, 0, 'changed: a domain and an account: ' + err)
    rc, out, _ = run(*i, 'settings', 'domain', '--changed', 'alpha.test')
    c.eq([line.split()[1] for line in out.splitlines()], ['DomainMaxMessageSize'], 'the domain setting changed')
    rc, out, _ = run(*i, 'settings', 'account', '--changed', 'alpha.test', 'bob')
    names = [line.split()[1] for line in out.splitlines()]
    c.check({'LimitMailboxSize', 'LimitMailboxSizeValue', 'Aliases'} <= set(names) and 'Secret-1' not in out,
            'the account settings changed, the password hidden: ' + out)


def secrets_in_listings(c, work):
    """No listing prints a secret: the passwords of accounts (the user's,
    a list's moderation password) and of a remote account, and the password
    inside the two database connection texts (in the forms libpq reads,
    after a load's rewrite, and another driver's key list) are "(hidden)" in
    text and JSON, while the rest of a connection text shows; the settings
    about passwords that hold none (PasswordMinLength and the others) show
    their values. Control: a setting named alone shows its value."""
    inst = os.path.join(work, 'secrets')
    i = ['--install', inst]
    rc, out, err = run(*i, 'create', 'domain', 'add', 'alpha.test', 'accounts', 'add', 'alpha.test', 'bob', '-',
                       'accounts', 'add', '--kind', 'list', 'alpha.test', 'crew',
                       'accounts', 'set', 'alpha.test', 'crew', 'ListPassword', 'ListPw-77',
                       'accounts', 'add', '--kind', 'catalog', 'alpha.test', 'cat',
                       'accounts', 'set', 'alpha.test', 'cat', 'CatalogPassword', 'CatPw-88',
                       'remote', 'add', 'box', 'bob', '-', stdin='UserPw-55\nRemotePw-66\n')
    c.eq(rc, 0, f'secrets: setup: {out} {err}')
    about_passwords = {'AVArchivePasswordIsVirus', 'PasswordNotAlias', 'EncryptPasswords', 'PasswordRules',
                       'PasswordMinLength', 'PasswordMinDigits', 'PasswordMinSpecial', 'HidePasswords',
                       'ShowFlaggedPasswords'}
    listings = [['settings', 'global', '--values'], ['settings', 'global', '--changed'],
                ['settings', 'account', '--values', 'alpha.test', 'bob'],
                ['settings', 'account', '--changed', 'alpha.test', 'crew'],
                ['settings', 'remote', '--values', '0'], ['settings', 'remote', '--changed', '0'],
                ['settings', 'account', '--values', 'alpha.test', 'cat'],
                ['accounts', 'show', 'alpha.test', 'bob'], ['accounts', 'show', 'alpha.test', 'crew'],
                ['accounts', 'show', 'alpha.test', 'cat'],
                ['remote', 'show', '0']]
    # (connection text set, its password, what stays of it in a listing)
    connections = (('postgresql://joe:DbPw-11@db.example/mail', 'DbPw-11', 'postgresql://joe:(hidden)@db.example/mail'),
                   # A load removes the blanks and turns commas into semicolons.
                   ('pg:host=db.example, password=DbPw-22', 'DbPw-22', 'pg:host=db.example;password=(hidden)'),
                   ('Server=db.example;Uid=joe;Pwd=DbPw-33;Database=mail', 'DbPw-33',
                    'Server=db.example;Uid=joe;Pwd=(hidden);Database=mail'))
    for connection, password, shown in connections:
        rc, _, err = run(*i, 'set-setting', 'DatabaseConnection', connection, 'set-setting', 'LogDatabase',
                         'pg:host=db.example password=LogPw-44', 'set-setting', 'PasswordMinLength', '8', 'save')
        c.eq(rc, 0, f'secrets: {connection}: set and save: {err}')
        secrets = ('UserPw-55', 'RemotePw-66', 'ListPw-77', 'CatPw-88', password, 'LogPw-44')
        for args in listings:
            for form in ([], ['--json']):
                rc, out, err = run(*i, *form, *args)
                leaked = [s for s in secrets if s in out + err]
                c.check(rc == 0 and not leaked, f'secrets: {form + args}: no secret printed: {rc} {leaked} {out[:300]!r}')
        rc, text, _ = run(*i, 'settings', 'global', '--values')
        rows = {line.split()[1]: line.split(None, 2)[2] for line in text.splitlines() if len(line.split()) > 2}
        c.eq(rows.get('DatabaseConnection'), '"' + shown + '"', f'secrets: {connection}: the rest of the text shows')
        c.eq(rows.get('LogDatabase'), '"pg:host=db.example password=(hidden)"', 'secrets: the log database text')
        c.eq({n: rows.get(n) for n in about_passwords}, {n: ('8' if n == 'PasswordMinLength' else '0')
                                                         for n in about_passwords},
             'secrets: the settings about passwords show their values')
        rc, out, _ = run(*i, '--json', 'settings', 'global', '--values')
        doc = {d['name']: d for d in json.loads(out)}
        c.eq((doc['DatabaseConnection']['value'], doc['DatabaseConnection'].get('hidden')), (shown, True),
             'secrets: JSON: the connection text without its password, marked hidden')
        c.eq({n: (doc[n]['value'], doc[n].get('hidden')) for n in about_passwords},
             {n: (8 if n == 'PasswordMinLength' else 0, None) for n in about_passwords},
             'secrets: JSON: the settings about passwords show their values')
        rc, out, _ = run(*i, '--json', 'settings', 'global', '--changed')
        c.check('PasswordMinLength' in out and password not in out, f'secrets: --changed JSON: {out[:300]!r}')
        # Control: named alone, a setting shows what is stored.
        rc, out, _ = run(*i, 'get-setting', '--value', 'DatabaseConnection')
        c.check(rc == 0 and password in out, f'secrets: control: get-setting names it: {out!r}')
    rc, out, _ = run(*i, 'accounts', 'show', 'alpha.test', 'crew', 'ListPassword')
    c.check(rc == 0 and 'ListPw-77' in out, f'secrets: control: accounts show names the list password: {out!r}')


def path_overrides(c, work):
    """A setting that "path.dat" replaces at every load (line 10 the server
    name, line 9 the host names) is named so by set-setting, save,
    get-setting and settings --changed: the value stored, the value in
    force, and the line. Control: without "path.dat" none of them says so,
    and the value saved is the one read."""
    inst = os.path.join(work, 'path-dat')
    i = ['--install', inst]
    rc, _, err = run(*i, 'create', 'set-setting', 'ServerName', 'stored.test', 'save')
    c.eq(rc, 0, 'path.dat: setup: ' + err)
    rc, out, err = run(*i, 'set-setting', 'ServerName', 'plain.test', 'save')
    c.check(rc == 0 and 'path.dat' not in out + err, f'path.dat: control: no word of it without the file: {err!r}')
    rc, out, err = run(*i, 'get-setting', 'ServerName')
    c.check((rc, out) == (0, 'setting 11 = "plain.test"\n') and 'path.dat' not in err,
            f'path.dat: control: the value saved is read: {out!r} {err!r}')
    with open(os.path.join(inst, 'path.dat'), 'w') as f:
        f.write('\n' * 9 + 'hosts.path.test|192.0.2.1\npath.name.test\n')
    why = 'path.dat line 10 replaces it at every load'
    rc, out, err = run(*i, 'set-setting', 'ServerName', 'mail.new.test', 'save')
    c.check(rc == 0 and 'save: ok' in out, f'path.dat: set and save work: {rc} {err!r}')
    c.check('ServerName (11): path.dat line 10 replaces it at every load with "path.name.test"' in err,
            f'path.dat: set-setting names the line and the value in force: {err!r}')
    c.check(f'save: ServerName (11): stored "mail.new.test", in force "path.name.test": {why}' in err,
            f'path.dat: save names what it stored and what is in force: {err!r}')
    rc, out, err = run(*i, 'get-setting', 'ServerName')
    c.eq((rc, out), (0, 'setting 11 = "path.name.test"\n'), 'path.dat: get-setting prints the value in force')
    c.check(f'ServerName (11): stored "mail.new.test", in force "path.name.test": {why}' in err,
            f'path.dat: get-setting names the stored value and why: {err!r}')
    rc, out, _ = run(*i, '--json', 'get-setting', 'ServerName')
    doc = json.loads(out)
    c.eq((doc['value'], doc.get('stored'), doc.get('in_force'), doc.get('replaced_by')),
         ('path.name.test', 'mail.new.test', 'path.name.test', 'path.dat line 10'), 'path.dat: get-setting JSON')
    rc, out, _ = run(*i, 'settings', 'global', '--changed')
    row = [line for line in out.splitlines() if line.split()[:2] == ['11', 'ServerName']]
    c.check(len(row) == 1 and '"path.name.test"' in row[0] and 'stored "mail.new.test"' in row[0] and why in row[0],
            f'path.dat: settings --changed names it: {row}')
    c.check(any(line.split()[:2] == ['39', 'HostNames'] and 'path.dat line 9' in line for line in out.splitlines()),
            'path.dat: the host names of line 9 too: ' + out)
    rc, out, _ = run(*i, '--json', 'settings', 'global', '--changed')
    rows = {d['name']: d for d in json.loads(out)}
    c.eq({k: rows.get('ServerName', {}).get(k) for k in ('value', 'stored', 'in_force', 'replaced_by')},
         {'value': 'path.name.test', 'stored': 'mail.new.test', 'in_force': 'path.name.test',
          'replaced_by': 'path.dat line 10'}, 'path.dat: settings --changed JSON')
    # The node text lives in path.dat alone: a set says it is not stored.
    rc, out, err = run(*i, 'set-setting', 'NodeText', 'node7', 'save')
    c.check(rc == 0 and 'changed for this process only' in out and '"save" does not store it' in err,
            f'path.dat: NodeText is not stored: {out!r} {err!r}')


def kinds_aliases_groups(c, work):
    """accounts add --kind for every kind; one alias more or less; the
    group commands and a group named in an alias list."""
    inst = os.path.join(work, 'kinds')
    i = ['--install', inst]
    rc, _, err = run(*i, 'create', 'domain', 'add', 'alpha.test', 'accounts', 'add', 'alpha.test', 'desk', 'Secret-1')
    c.eq(rc, 0, 'kinds: setup: ' + err)
    kinds = {'user': 'user', 'list': 'mailing list', 'listserver': 'list server', 'executable': 'executable',
             'notification': 'notification', 'route': 'route', 'catalog': 'catalog'}
    for word, shown in kinds.items():
        args = ['accounts', 'add', '--kind', word, 'alpha.test', 'k-' + word] + (['Secret-2'] if word == 'user' else [])
        rc, out, err = run(*i, *args)
        c.check(rc == 0 and ': ok' in out, f'--kind {word}: {rc} {err!r}')
        rc, out, _ = run(*i, '--json', 'accounts', 'show', 'alpha.test', 'k-' + word)
        c.eq(json.loads(out or '{}').get('kind'), shown, f'--kind {word}: the kind shown')
    rc, out, _ = run(*i, 'accounts', 'set', 'alpha.test', 'k-route', 'RouteTarget', 'x@remote.test',
                     'accounts', 'show', 'alpha.test', 'k-route', 'RouteTarget')
    c.check(rc == 0 and '"x@remote.test"' in out, 'a route account takes its target: ' + out)
    # One alias more or less.
    rc, out, err = run(*i, 'accounts', 'alias', 'add', 'alpha.test', 'desk', 'help')
    c.eq((rc, out), (0, 'account desk@alpha.test aliases: desk;help\n'), 'an alias added: ' + err)
    rc, out, _ = run(*i, 'accounts', 'show', 'alpha.test', 'help', 'Aliases')
    c.check(rc == 0 and '"desk;help"' in out, 'the account found by its new alias: ' + out)
    rc, out, err = run(*i, 'accounts', 'alias', 'remove', 'alpha.test', 'help', 'DESK')
    c.eq((rc, out), (0, 'account help@alpha.test aliases: help\n'), 'an alias removed (any letter case): ' + err)
    long_list = ';'.join('name%02d' % n for n in range(36))  # 251 bytes
    rc, _, err = run(*i, 'accounts', 'add', 'alpha.test', long_list, 'Secret-3')
    c.eq(rc, 0, 'an alias list of 251 bytes: ' + err)
    before = tree_sum(inst)
    rc, out, err = run(*i, 'accounts', 'alias', 'add', 'alpha.test', 'name00', 'name36')
    c.check(rc == 2 and 'would hold 258 bytes' in err and out == '', f'an alias past the field: exit 2: {err!r}')
    c.eq(tree_sum(inst), before, 'an alias past the field changes nothing')
    # Groups: made, filled, shown, named in an alias list.
    rc, out, err = run(*i, 'groups', 'add', 'vip', 'carol@remote.test;@partner.test', 'groups', 'members', 'vip',
                       'add', 'dave@remote.test;carol@remote.test')
    c.check(rc == 0 and 'carol@remote.test is a member of [vip] already' in err, 'a group made and filled: ' + err)
    rc, out, _ = run(*i, '--json', 'groups', 'show', 'vip')
    c.eq(json.loads(out or '{}').get('members'), ['carol@remote.test', '@partner.test', 'dave@remote.test'],
         'the members in file order')
    with open(os.path.join(inst, 'config', 'groups.dat'), 'rb') as f:
        c.eq(f.read(), b'[vip]\r\ncarol@remote.test\r\n@partner.test\r\ndave@remote.test\r\n', 'groups.dat as written')
    rc, _, err = run(*i, 'accounts', 'alias', 'add', 'alpha.test', 'help', '[vip]')
    c.eq(rc, 0, 'a group named in an alias list: ' + err)
    rc, out, _ = run(*i, 'accounts', 'show', 'alpha.test', 'x@partner.test', 'Aliases')
    c.check(rc == 0 and '"help;[vip]"' in out, 'a member of the group finds the account: ' + out)
    rc, out, err = run(*i, 'groups', 'members', 'vip', 'remove', '@PARTNER.test', 'groups', 'list')
    c.check(rc == 0 and '[vip]' in out and '2 member(s)' in out, 'a member removed: ' + out + err)
    # Processes started together each add a member: every one is kept.
    rc, _, err = run(*i, 'groups', 'add', 'crowd')
    c.eq(rc, 0, 'an empty group: ' + err)
    procs = [subprocess.Popen([TOOL, *i, 'groups', 'members', 'crowd', 'add', 'm%d@x.test' % n],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE) for n in range(8)]
    c.eq([p.wait(timeout=120) for p in procs], [0] * 8, 'eight processes together')
    rc, out, _ = run(*i, '--json', 'groups', 'show', 'crowd')
    c.eq(sorted(json.loads(out or '{}').get('members', [])), sorted('m%d@x.test' % n for n in range(8)),
         'every member of the processes started together is kept')
    rc, out, err = run(*i, 'groups', 'remove', 'vip', 'groups', 'remove', 'crowd', 'groups', 'list')
    c.check(rc == 0 and out == 'remove group [vip]: ok\nremove group [crowd]: ok\n' and '0 group(s)' in err,
            'the groups removed: ' + out + err)
    # The completion asks apictl for the installation's names.
    rc, out, _ = run(*i, '--complete', 'domains')
    c.eq((rc, out), (0, 'alpha.test\n'), 'completion: the domains')
    rc, out, _ = run(*i, '--complete', 'accounts', 'alpha.test')
    c.check(rc == 0 and 'help' in out.split() and 'k-route' in out.split(), 'completion: the accounts: ' + out)
    rc, out, _ = run('--complete', 'settings', 'global')
    c.check('SMTPPort' in out.split(), 'completion: the setting names')
    rc, script, _ = run('--completion')
    c.check('--complete accounts' in script and '"accounts set") comp=( "domains" "accounts" "settings:account"' in script,
            'the completion script asks for names where the table has them')


def group_delivery(c, work):
    """A user group made and filled through apictl, named by a mailing
    list, and a message for the list downloaded through apictl: it goes to
    the group's members."""
    inst = os.path.join(work, 'delivery')
    i = ['--install', inst]
    rc, out, err = run(*i, 'create', 'domain', 'add', 'alpha.test', 'accounts', 'add', 'alpha.test', 'ann', 'Secret-1',
                       'accounts', 'add', 'alpha.test', 'bob', 'Secret-2', 'accounts', 'add', 'alpha.test', 'carl',
                       'Secret-3', 'lists', 'make', 'alpha.test', 'crew', 'ann@alpha.test',
                       'groups', '--user', 'add', 'Crew', 'ann@alpha.test', 'groups', '--user', 'members', 'Crew', 'add',
                       'bob@alpha.test', 'lists', 'set', 'alpha.test', 'crew', 'ListMemberSource', '6',
                       'lists', 'set', 'alpha.test', 'crew', 'ListMembers', 'Crew',
                       'remote', 'add', 'box', 'remote-user', 'Pop-Secret',
                       'remote', 'set', '0', 'DefaultRecipients', 'crew@alpha.test')
    c.eq(rc, 0, 'delivery: setup through apictl alone: ' + err)
    box = os.path.join(work, 'box')
    os.makedirs(box)
    message = os.path.join(box, '1.eml')
    with open(message, 'wb') as f:
        f.write(b'From: Dora <dora@remote.test>\r\nTo: crew@alpha.test\r\nSubject: crew meeting\r\n'
                b'Message-Id: <meeting@remote.test>\r\n\r\nAt noon.\r\n')

    def download(password):
        server = subprocess.Popen([sys.executable, os.path.join(HERE, '..', 'scripts', 'demo_pop3.py'), 'remote-user',
                                   password, message], stdout=subprocess.PIPE, text=True)
        port = int(server.stdout.readline().split()[1])
        try:
            return run(*i, 'download', '0', '127.0.0.1:%d' % port, 'pop3')
        finally:
            server.communicate(timeout=60)

    rc, out, err = download('Other-Secret')
    c.check(rc == 1 and 'failed' in out and 'PASS' in err and 'apictl: download:' in err,
            f'a wrong password: exit 1, the reason on stderr: {rc} {out!r} {err!r}')
    box_copy = message + '.kept'
    shutil.copy(message, box_copy)
    rc, out, err = run(*i, '--json', 'download', '0', '127.0.0.1:%d' % closed_port())
    try:
        doc = json.loads(out)
        c.check(rc == 1 and doc['ok'] is False and any('could not connect' in r for r in doc['reasons']),
                f'download --json: the failure and its reason in the document: {doc}')
    except ValueError as e:
        c.check(False, f'download --json parses: {e}: {out!r}')
    rc, out, err = download('Pop-Secret')
    c.check(rc == 0 and '1 delivered' in out, f'the download: {rc} {out!r} {err!r}')
    reached = []
    for root, _, files in os.walk(os.path.join(inst, 'mail')):
        for name in files:
            with open(os.path.join(root, name), 'rb') as f:
                text = f.read()
            if b'crew meeting' in text:
                reached += [who for who in ('ann', 'bob', 'carl')
                            if ('/%s/' % who) in root + '/' or b'To: <%s@alpha.test>' % who.encode() in text
                            or b'%s@alpha.test' % who.encode() in text.split(b'\r\n\r\n')[0]]
    c.check('ann' in reached and 'bob' in reached and 'carl' not in reached,
            f'the group\'s members got the list message, the others not: {sorted(set(reached))}')


def group_alias_delivery(c, work):
    """An account whose alias list names [oldnames] (the group holds
    a.old@alpha.test) gets the mail for a.old@alpha.test through the
    download road; a plain alias routes as before; a group that does not
    exist is warned of, the change standing."""
    inst = os.path.join(work, 'group-alias')
    i = ['--install', inst]
    rc, out, err = run(*i, 'create', 'domain', 'add', 'alpha.test', 'accounts', 'add', 'alpha.test', 'bob', 'Secret-2',
                       'accounts', 'add', 'alpha.test', 'carol', 'Secret-3',
                       'groups', 'add', 'oldnames', 'a.old@alpha.test',
                       'remote', 'add', 'box', 'remote-user', 'Pop-Secret',
                       'remote', 'set', '0', 'DefaultRecipients', 'a.old@alpha.test',
                       'remote', 'add', 'box2', 'remote-user', 'Pop-Secret', 'remote', 'set', '1', 'WorkFileBase', 'box2',
                       'remote', 'set', '1', 'DefaultRecipients', 'carol@alpha.test')
    c.eq(rc, 0, 'group alias: setup: ' + err)
    rc, out, err = run(*i, 'accounts', 'alias', 'add', 'alpha.test', 'bob', '[oldnames]')
    c.check(rc == 0 and 'warning' not in err, f'group alias: [oldnames] added, no warning: {rc} {out!r} {err!r}')
    rc, out, err = run(*i, 'accounts', 'alias', 'add', 'alpha.test', 'carol', '[nosuchgroup]')
    c.check(rc == 0 and 'warning' in err and '[nosuchgroup]' in err and 'groups.dat' in err,
            f'group alias: a group that does not exist is warned of: {rc} {out!r} {err!r}')
    rc, out, err = run(*i, 'accounts', 'show', 'alpha.test', 'carol', 'Aliases')
    c.check(rc == 0 and '[nosuchgroup]' in out, f'group alias: the change stands: {out!r}')
    box = os.path.join(work, 'group-alias-box')
    os.makedirs(box)
    for index, subject in ((0, b'for the old name'), (1, b'for carol herself')):
        message = os.path.join(box, '%d.eml' % index)
        with open(message, 'wb') as f:
            f.write(b'From: Dora <dora@remote.test>\r\nTo: someone@alpha.test\r\nSubject: ' + subject +
                    b'\r\nMessage-Id: <m%d@remote.test>\r\n\r\nHello.\r\n' % index)
        server = subprocess.Popen([sys.executable, os.path.join(HERE, '..', 'scripts', 'demo_pop3.py'), 'remote-user',
                                   'Pop-Secret', message], stdout=subprocess.PIPE, text=True)
        port = int(server.stdout.readline().split()[1])
        try:
            rc, out, err = run(*i, 'download', str(index), '127.0.0.1:%d' % port, 'pop3')
        finally:
            server.communicate(timeout=60)
        c.check(rc == 0 and '1 delivered' in out, f'group alias: download {index}: {rc} {out!r} {err!r}')
    reached = {}
    for root, _, files in os.walk(os.path.join(inst, 'mail')):
        for name in files:
            with open(os.path.join(root, name), 'rb') as f:
                text = f.read()
            for subject in (b'for the old name', b'for carol herself'):
                if subject in text:
                    reached.setdefault(subject, []).append(os.path.relpath(root, inst))
    c.check(any('/bob' in r for r in reached.get(b'for the old name', [])),
            f'group alias: the mail for a.old@alpha.test reached bob: {reached}')
    c.check(any('/carol' in r for r in reached.get(b'for carol herself', [])),
            f'group alias: control: a plain alias reached carol: {reached}')


def prompt(c, inst):
    """accounts passwd on a terminal: asked twice with the echo off; two
    different entries change nothing (beside the control that matches)."""
    import pty
    import select

    def on_terminal(answers):
        pid, fd = pty.fork()
        if pid == 0:
            os.execv(TOOL, [TOOL, '--install', inst, 'accounts', 'passwd', 'alpha.test', 'carl'])
        seen = b''
        for answer in answers:
            while not seen.rstrip().endswith(b':'):
                ready, _, _ = select.select([fd], [], [], 30)
                if not ready:
                    break
                try:
                    chunk = os.read(fd, 1024)
                except OSError:
                    break
                if not chunk:
                    break
                seen += chunk
            os.write(fd, answer.encode() + b'\n')
            seen += b'|'
        while True:
            ready, _, _ = select.select([fd], [], [], 30)
            try:
                chunk = os.read(fd, 1024) if ready else b''
            except OSError:
                chunk = b''
            if not chunk:
                break
            seen += chunk
        _, status = os.waitpid(pid, 0)
        return os.WEXITSTATUS(status), seen.decode(errors='replace')

    before = tree_sum(inst)
    rc, seen = on_terminal(['Typed-1', 'Typed-2'])
    c.check(rc == 2 and 'differ' in seen and 'Typed-1' not in seen, f'two different entries: refused, no echo: {seen!r}')
    c.eq(tree_sum(inst), before, 'two different entries change nothing')
    rc, seen = on_terminal(['Typed-3', 'Typed-3'])
    c.check(rc == 0 and 'password changed' in seen and 'Typed-3' not in seen, f'the prompt, no echo: {seen!r}')
    _, out, _ = run('--install', inst, 'accounts', 'show', 'alpha.test', 'carl', 'Password')
    c.check('"Typed-3"' in out, 'the typed password is stored: ' + out)


def no_installation(c, work):
    """Without --install and with a registry that names no installation the
    error names --install; with it (the control) the same command works."""
    registry = os.path.join(work, 'empty-registry.ini')
    open(registry, 'w').close()
    env = dict(os.environ, MAILSUITE_REGISTRY=registry)
    rc, out, err = run('domain', 'list', env=env)
    c.check(rc == 1 and '--install' in err and out == '', f'no installation: the error names --install: {rc} {err!r}')
    rc, out, err = run('--install', os.path.join(work, 'inst'), 'domain', 'list', env=env)
    c.check(rc == 0 and 'alpha.test' in out, 'control: with --install the domains are listed: ' + err)


def help_and_usage(c):
    rc, out, err = run()
    c.check(rc == 2 and out == '' and 'usage: apictl' in err, 'no arguments: usage on stderr, exit 2')
    rc, out, _ = run('--version')
    c.check(rc == 0 and out.startswith('apictl '), '--version: ' + out)
    rc, usage, _ = run('help')
    c.eq(rc, 0, 'help')
    for word in ('spam-check', 'download', 'virus-scan', 'lists make', 'accounts passwd', 'remote show'):
        c.check(word in usage, f'the usage names {word}')
    commands = []
    for line in usage.split('commands (')[1].split('\nexit status')[0].splitlines()[1:]:
        if not line.startswith('  ') or line.startswith('   ') or not line.strip():
            continue
        # The command's words end where the summary column begins (or the line).
        words = (line[2:37] if len(line) > 37 and line[36] == ' ' else line).split()
        commands.append(words[:2] if len(words) > 1 and words[1].replace('-', '').isalpha() and words[1].islower()
                        else words[:1])
    c.check(len(commands) > 50, f'{len(commands)} commands in the usage')
    for cmd in commands:
        rc, out, err = run('help', *cmd)
        c.check(rc == 0 and 'example' in out and 'apictl' in out, f'help {" ".join(cmd)}: {err}')
        rc2, out2, _ = run(*cmd, '--help')
        c.check(rc2 == 0 and out2 == out, f'{" ".join(cmd)} --help is help {" ".join(cmd)}')
    rc, _, err = run('help', 'nosuch')
    c.check(rc == 2 and 'nosuch' in err, 'help of an unknown command')
    rc, man, _ = run('--man')
    c.check(rc == 0 and man.startswith('.TH APICTL 1') and 'accounts passwd' in man and '.SH EXIT STATUS' in man,
            'the manual page from the table')


def checks_exit_codes(c, work):
    """spam-check and virus-scan: clean, found and could not judge."""
    inst = os.path.join(work, 'checks')
    rc, _, err = run('--install', inst, 'create', 'domain', 'add', 'example.com')
    c.eq(rc, 0, 'checks: create: ' + err)
    gtube = os.path.join(work, 'gtube.eml')
    with open(gtube, 'w') as f:
        f.write('From: a@b.test\r\nTo: ann@example.com\r\nSubject: t\r\n\r\n'
                'XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X\r\n')
    rc, out, err = run('--install', inst, 'spam-check', gtube, 'ann@example.com')
    c.check(rc == 4 and 'no rule file is loaded' in err, f'spam-check without rules: could not judge: {rc} {err}')
    rules = os.path.join(inst, 'spam', 'rules')
    os.makedirs(rules, exist_ok=True)
    with open(os.path.join(rules, 'local.cf'), 'w') as f:
        f.write('body GTUBE /GTUBE-STANDARD/\nscore GTUBE 100\nrequired_hits 5\n')
    rc, out, err = run('--install', inst, 'spam-check', gtube, 'ann@example.com')
    c.eq(rc, 3, 'spam-check of spam with rules: found: ' + err)
    verdict = [line for line in out.splitlines() if line.startswith('verdict: ')]
    rc, out, err = run('--install', inst, '--json', 'spam-check', gtube, 'ann@example.com')
    try:
        doc = json.loads(out)
        said = 'verdict: %s score %.2f reasons [%s]' % (doc['action'], doc['score'], doc['reasons'])
        c.check(rc == 3 and doc['spam'] is True and doc['judged'] is True and verdict == [said],
                f'spam-check --json: one document that says what the text says: {doc} {verdict}')
    except ValueError as e:
        c.check(False, f'spam-check --json parses: {e}: {out!r}')
    rc, _, err = run('--install', inst, 'spam-check', os.path.join(work, 'none.eml'), 'ann@example.com')
    c.check(rc == 4 and 'cannot be read' in err, 'spam-check of a missing file: could not judge')
    flat = os.path.join(work, 'flat.tmp')
    with open(flat, 'w') as f:
        f.write('From: a@b.test\r\nTo: ann@example.com\r\nSubject: t\r\n\r\nhello\r\n.\r\n')
    rc, out, err = run('--install', inst, 'virus-scan', os.path.join(work, 'none.tmp'))
    c.check(rc == 4 and 'cannot be read' in err and out == '', f'virus-scan of a missing file: {rc} {err}')
    missing = os.path.join(work, 'no-such-scanner')
    rc, out, err = run('--install', inst, 'virus-scan', '--scanner', missing + ' --flag', '1', flat)
    c.check(rc == 4 and missing in err, f'a missing scanner: could not judge, named on stderr: {rc} {err}')
    logged = ''
    for folder, _, files in os.walk(os.path.join(inst)):
        for name in files:
            if name.endswith('.log'):
                with open(os.path.join(folder, name), errors='replace') as f:
                    logged += f.read()
    c.check(missing in logged, 'a log line names the missing scanner')
    ok_scanner = os.path.join(work, 'ok-scanner.sh')
    with open(ok_scanner, 'w') as f:
        f.write('#!/bin/sh\nexit 0\n')
    os.chmod(ok_scanner, 0o755)
    rc, out, err = run('--install', inst, 'virus-scan', '--scanner', ok_scanner, '1', flat)
    c.check(rc == 0 and 'clean' in out, f'a scanner that finds nothing: clean: {rc} {out} {err}')
    bad_scanner = os.path.join(work, 'bad-scanner.sh')
    with open(bad_scanner, 'w') as f:
        f.write('#!/bin/sh\nexit 1\n')
    os.chmod(bad_scanner, 0o755)
    rc, out, err = run('--install', inst, 'virus-scan', '--scanner', bad_scanner, '1', flat)
    c.check(rc == 3 and 'infected' in out, f'a scanner that finds a virus: found: {rc} {out} {err}')
    for scanner, want_rc, found in ((bad_scanner, 3, True), (ok_scanner, 0, False)):
        rc, out, err = run('--install', inst, '--json', 'virus-scan', '--scanner', scanner, '1', flat)
        try:
            doc = json.loads(out)
            c.check(rc == want_rc and doc['found'] is found and doc['judged'] is True and doc['file'] == flat,
                    f'virus-scan --json: {doc}')
        except ValueError as e:
            c.check(False, f'virus-scan --json parses: {e}: {out!r}')


def modes(c, work):
    inst = os.path.join(work, 'modes')
    old = os.umask(0o022)
    try:
        rc, _, err = run('--install', inst, 'create')
    finally:
        os.umask(old)
    c.eq(rc, 0, 'create: ' + err)
    for folder in (inst, os.path.join(inst, 'config')):
        mode = stat.S_IMODE(os.stat(folder).st_mode)
        c.eq(mode & 0o007, 0, f'{folder}: no mode bit for other users (mode {mode:o})')


def main():
    global TOOL
    TOOL = sys.argv[1]
    c = CliChecks()
    with tempfile.TemporaryDirectory() as work:
        inst = os.path.join(work, 'inst')
        rc, out, err = run('--install', inst, 'create', 'domain', 'add', 'alpha.test', 'accounts', 'add', 'alpha.test',
                           'bob', '-', 'lists', 'make', 'alpha.test', 'staff', 'ann@alpha.test',
                           'remote', 'add', 'box', 'bob', '-', 'remote', 'set', '0', 'LeaveOnServer', 'true',
                           'remote', 'add', 'box2', 'bob', '-',
                           stdin='Secret-1\nRemote-Secret\nRemote-Secret-2\n')
        # Each secret is the next line of stdin.
        c.eq(rc, 0, f'setup: {out} {err}')
        bad_input_table(c, inst, work)
        counts_on_stderr(c, inst)
        damaged_store_files(c, work, inst)
        cut_files_refuse_changes(c, work)
        cut_domain_table_refuses_changes(c, work)
        controls(c, inst, work)
        same_bytes(c, inst)
        json_output(c, inst, work)
        prompt(c, inst)
        no_installation(c, work)
        help_and_usage(c)
        checks_exit_codes(c, work)
        modes(c, work)
        queries_everywhere(c, work)
        storage_failures(c, work)
        settings_changed(c, work)
        secrets_in_listings(c, work)
        path_overrides(c, work)
        kinds_aliases_groups(c, work)
        group_delivery(c, work)
        group_alias_delivery(c, work)
    return c.summary()


if __name__ == '__main__':
    sys.exit(main())
