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
"""
import hashlib
import json
import os
import stat
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from road_checks import Checks  # noqa: E402

TOOL = None


class CliChecks(Checks):
    def check(self, ok, what):
        self.eq(bool(ok), True, what)


def run(*args, stdin='', env=None):
    """(exit status, stdout, stderr) of one apictl run."""
    p = subprocess.run([TOOL] + list(args), input=stdin, capture_output=True, text=True, timeout=120,
                       env=env)
    return p.returncode, p.stdout, p.stderr


def tree_sum(root):
    """A checksum of every name, mode and content under root."""
    h = hashlib.sha256()
    for folder, dirs, files in sorted(os.walk(root)):
        dirs.sort()
        for name in sorted(dirs + files):
            path = os.path.join(folder, name)
            st = os.lstat(path)
            h.update(f'{os.path.relpath(path, root)} {st.st_mode:o}\n'.encode())
            if stat.S_ISREG(st.st_mode):
                with open(path, 'rb') as f:
                    h.update(f.read())
    return h.hexdigest()


def file_sum(path):
    with open(path, 'rb') as f:
        return hashlib.sha256(f.read()).hexdigest()


def bad_input_table(c, inst, work):
    """Rows: (command line, stdin, exit code, fragment of stderr, why)."""
    i = ['--install', inst]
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
        (i + ['accounts', 'add', 'alpha.test', 'b@d', '-'], 'Secret-9\n', 1, "the name 'b@d' is not allowed",
         'an invalid name'),
        (i + ['accounts', 'add', 'alpha.test', ';', '-'], 'Secret-9\n', 1, 'the alias list is empty', 'an empty name'),
        (i + ['accounts', 'show', 'alpha.test', 'nobody'], '', 1, "no account 'nobody' in alpha.test", 'no account'),
        (i + ['domain', 'add', 'alpha.test'], '', 1, "the domain 'alpha.test' exists already", 'a domain twice'),
        (i + ['domain', 'add', 'bad domain'], '', 1, 'not allowed in domain names', 'a domain name with a blank'),
        (i + ['domain', 'show', 'nosuch.test'], '', 1, "unknown domain 'nosuch.test'", 'an unknown domain'),
        (i + ['backup', os.path.join(work, 'missing', 'x.pkg')], '', 1, 'does not exist; make it first',
         'a backup into a missing folder'),
        (i + ['restore', os.path.join(work, 'missing.pkg')], '', 1, 'there is no package', 'a missing package'),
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
        c.eq([d['name'] for d in doc], [line.split()[1] for line in text.splitlines()[:-1]], 'domain list: names')
    text, doc = both('accounts', 'list', 'alpha.test')
    if doc is not None:
        c.eq([(d['index'], d['kind'], d['aliases']) for d in doc],
             [(int(line[:5]), line[7:19].strip(), line[21:]) for line in text.splitlines()[:-1]], 'accounts list')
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
        c.eq([f'{d["index"]} {d["name"]} user={d["user"]} items={d["items"]}' for d in doc], text.splitlines()[:-1],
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
        if cmd[0] != 'com':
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
                           stdin='Secret-1\nRemote-Secret\n')
        # Each secret is the next line of stdin.
        c.eq(rc, 0, f'setup: {out} {err}')
        bad_input_table(c, inst, work)
        controls(c, inst, work)
        same_bytes(c, inst)
        json_output(c, inst, work)
        prompt(c, inst)
        no_installation(c, work)
        help_and_usage(c)
        checks_exit_codes(c, work)
        modes(c, work)
    return c.summary()


if __name__ == '__main__':
    sys.exit(main())
