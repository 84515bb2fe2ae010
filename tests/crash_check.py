#!/usr/bin/env python3
"""Judges an installation after its writer was killed: is every stored file
in the state before or after the change that was under way?

Reads the installation only through the independent readers
(settings_reader.py, domain_reader.py, account_layout.py), never through the
library. The state compared is what a load sees:
- "server_name": setting 11 of "settings.cfg";
- "domains": the table as a load takes it (the first min(count, entries)
  entries of "domains.cfg", the count at offset 7020 of the settings), each
  with "marker" (text 0 of its "domain.cfg") and "accounts" (the first alias
  of each whole record of its "users.cfg", in file order).
Invariants checked on every state, whatever was expected:
- every listed domain has its folder and its "domain.cfg";
- "settings.cfg" and every listed "users.cfg" have mode 0600.
Reported but not judged: temporary files (names starting with "."),
folders no entry lists, torn tails of "users.cfg" (bytes after the last
whole record, which every reader skips).

Command line:
  crash_check.py seed INSTALL
      makes INSTALL a new installation: "settings.cfg" with setting 11
      "host-0", no domains, and an empty "domains.cfg"
  crash_check.py judge INSTALL OLD.json [NEW.json ...]
      prints one JSON line {"match": "old"|"new"|"2"|...|null, "problems":
      [...], "observed": ..., "temporaries": [...], "unlisted": [...],
      "torn": [...]}; exit 1 when nothing matched or a problem was found.
      The expected states are tried in order; a third one and later are
      named by their place from 0. An expected state with "other_setting"
      compares setting 354 too; one with "unordered" true compares the
      domains in any order (two writers append to one table)
  crash_check.py serve
      reads "judge INSTALL OLD.json [NEW.json]" lines from stdin and
      answers each with the JSON line above (for a test that asks
      thousands of times)
Standard library only.
"""

import json
import os
import stat
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True
import account_layout as al  # noqa: E402
import domain_reader as dr  # noqa: E402
import settings_reader as sr  # noqa: E402

SERVER_NAME_ID = '11'
OTHER_SETTING_ID = '354'
COUNT_KEY = '@%d' % dr.COUNT_OFFSET
DOMAIN_TEXT_ID = '0'


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def temporaries(folder):
    found = []
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if name.startswith('.'):
            found.append(path)
        elif os.path.isdir(path) and not os.path.islink(path):
            found += [os.path.join(path, n) for n in sorted(os.listdir(path)) if n.startswith('.')]
    return found


def observe(install):
    config = os.path.join(install, 'config')
    problems = []
    settings_path = os.path.join(config, 'settings.cfg')
    settings = sr.read_file(settings_path)
    if mode(settings_path) != 0o600:
        problems.append('settings.cfg has mode %o' % mode(settings_path))
    count = settings.get(COUNT_KEY, 0)
    try:
        with open(os.path.join(config, 'domains.cfg'), 'rb') as f:
            table = f.read()
    except FileNotFoundError:
        table = b''
    entries = dr.decode_table(table, max(count, 0))
    domains = []
    torn = []
    for e in entries:
        folder = os.path.join(config, e['name'])
        record = os.path.join(folder, 'domain.cfg')
        marker = None
        if os.path.isfile(record):
            marker = dr.read_record(record)[DOMAIN_TEXT_ID]
        else:
            problems.append('listed domain %s has no domain.cfg' % e['name'])
        accounts = []
        users = os.path.join(folder, 'users.cfg')
        if os.path.isfile(users):
            if mode(users) != 0o600:
                problems.append('%s has mode %o' % (users, mode(users)))
            with open(users, 'rb') as f:
                doc = al.decode_file(f.read())
            accounts = [r['fields']['Aliases'].split(';')[0] for r in doc['records']]
            if doc['trailing_bytes']:
                torn.append(users)
        domains.append({'name': e['name'], 'marker': marker, 'accounts': accounts})
    listed = {e['name'] for e in entries}
    unlisted = sorted(d for d in os.listdir(config)
                      if os.path.isdir(os.path.join(config, d)) and d not in listed)
    observed = {'server_name': settings[SERVER_NAME_ID].decode('utf-8', 'backslashreplace'),
                'other_setting': settings[OTHER_SETTING_ID].decode('utf-8', 'backslashreplace'),
                'domains': domains}
    return observed, problems, {'temporaries': temporaries(config), 'unlisted': unlisted, 'torn': torn}


def comparable(state, want):
    """`state` as `want` asks it to be compared."""
    out = {'server_name': state['server_name'], 'domains': state['domains']}
    if 'other_setting' in want:
        out['other_setting'] = state.get('other_setting')
    if want.get('unordered'):
        out['domains'] = sorted(out['domains'], key=lambda d: d['name'])
    return out


def judge(install, expected_paths):
    observed, problems, notes = observe(install)
    match = None
    labels = ['old', 'new'] + [str(i) for i in range(2, len(expected_paths))]
    for label, path in zip(labels, expected_paths):
        with open(path, encoding='utf-8') as f:
            want = json.load(f)
        if comparable(observed, want) == comparable(want, want):
            match = label
            break
    out = {'match': match, 'problems': problems, 'observed': observed}
    out.update(notes)
    return out


def serve():
    for line in sys.stdin:
        words = line.split()
        if len(words) >= 3 and words[0] == 'judge':
            try:
                out = judge(words[1], words[2:])
            except Exception as e:  # noqa: BLE001 - every failure is an answer
                out = {'match': None, 'problems': ['reader failed: %r' % e]}
        else:
            out = {'match': None, 'problems': ['bad request: %r' % line]}
        sys.stdout.write(json.dumps(out, sort_keys=True) + '\n')
        sys.stdout.flush()


def seed(install):
    config = os.path.join(install, 'config')
    os.makedirs(config, exist_ok=True)
    settings = os.path.join(config, 'settings.cfg')
    sr.write_file(settings, {SERVER_NAME_ID: b'host-0', COUNT_KEY: 0, '@%d' % dr.LAYOUT_OFFSET: 1})
    os.chmod(settings, 0o600)
    with open(os.path.join(config, 'domains.cfg'), 'wb'):
        pass


def main(argv):
    if len(argv) == 2 and argv[0] == 'seed':
        seed(argv[1])
        return 0
    if argv == ['serve']:
        serve()
        return 0
    if len(argv) >= 3 and argv[0] == 'judge':
        out = judge(argv[1], argv[2:])
        json.dump(out, sys.stdout, sort_keys=True)
        sys.stdout.write('\n')
        return 0 if out['match'] and not out['problems'] else 1
    sys.stderr.write(__doc__)
    return 2


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
