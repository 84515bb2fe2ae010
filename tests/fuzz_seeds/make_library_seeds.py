#!/usr/bin/env python3
"""Writes the seed corpus of library_fuzz (tests/fuzz_seeds/library/): whole
installations packed into one file each ("=== NAME" lines before each
file), made by the independent writers of the tests (domain_reader.py's
fixtures, settings_reader.py and account_layout.py). Run from the project
folder: python3 tests/fuzz_seeds/make_library_seeds.py"""
import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..'))
import account_layout  # noqa: E402
import domain_reader  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), 'library')

USERS = {'records': [
    {'kind': 0, 'fields': {'Aliases': 'john;j.doe', 'Name': 'John Doe', 'Mailbox': 'john',
                           'Password': 'secret', 'MailboxFolder': 'example.com\\john\\',
                           'ForwardTo': 'archive@example.com', 'LimitMailboxSize': 1,
                           'LimitMailboxSizeValue': 10240}},
    {'kind': 1, 'fields': {'Aliases': 'staff', 'ListOwner': 'john@example.com',
                           'ListMembers': 'members.txt'}},
    {'kind': 0, 'fields': {'Aliases': 'postmaster;abuse', 'Mailbox': 'postmaster', 'Password': 'x',
                           'MailboxFolder': 'example.com\\postmaster\\'}},
]}


def pack(install):
    parts = []
    config = os.path.join(install, 'config')
    for root, _dirs, files in sorted(os.walk(config)):
        for f in sorted(files):
            path = os.path.join(root, f)
            name = os.path.relpath(path, config)
            with open(path, 'rb') as fh:
                parts.append(b'=== ' + name.encode() + b'\n' + fh.read())
    return b''.join(parts)


def main():
    os.makedirs(OUT, exist_ok=True)
    for kind in ('current', 'clamped', 'legacy-list', 'old-layout', 'legacy-tail'):
        with tempfile.TemporaryDirectory() as d:
            domain_reader.write_fixture(kind, d)
            config = os.path.join(d, 'config')
            if kind == 'current':
                with open(os.path.join(config, 'example.com', 'users.cfg'), 'wb') as f:
                    f.write(account_layout.encode_file(USERS))
                with open(os.path.join(config, 'example.com', 'default.ini'), 'wb') as f:
                    f.write(b'[Account]\r\nMaxMessageSize=2048\r\nForwardTo=copy@example.com\r\n')
                with open(os.path.join(config, 'subdomains.dat'), 'wb') as f:
                    f.write(b'*.example.com=example.com\r\nmail.listed.example=listed.example # alias\r\n')
                with open(os.path.join(config, 'path.dat'), 'wb') as f:
                    f.write(b'\r\n\r\nnode1\r\n')
            with open(os.path.join(OUT, kind + '.bin'), 'wb') as f:
                f.write(pack(d))


if __name__ == '__main__':
    main()
