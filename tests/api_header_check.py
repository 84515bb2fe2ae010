#!/usr/bin/env python3
"""include/api.h says, for each export, its arguments and its results.

  api_header_check.py SOURCE_DIR

Checks that every function api.h declares has the one-line description
above it ("/* Name(arguments) -> results */", the line may go on in a
second comment line), that the description names the prototype's
parameters in their order, and that both agree with the published
interface: the argument order of each export and every negative result it
documents (the table below, transcribed from the interface's export
tables), plus the results this library adds (-2 of SaveRA and AddRA, -1 of
the calls that store). Also: api.h declares exactly the exports of
api/exports.map but the automation server's four and the MsHost host
interface (mshost.h). Ends with "N passed, M failed".
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from road_checks import Checks  # noqa: E402

# Export: (arguments in order, negative results documented).
PUBLISHED = {
    'Init': ('Path', {-4}),
    'Done': ('', set()),
    'SaveConfig': ('', set()),
    'UpdateConfiguration': ('', set()),
    'ReloadServices': ('', set()),
    'GetConfigSetting': ('Id Buffer Length', {-1, -3, -5}),
    'SetConfigSetting': ('Id Value Length', {-1, -5}),
    'BackupConfig': ('Path', {-1, -5}),
    'RestoreConfig': ('Path', {-1, -5}),
    'SpamIndexNow': ('Email', {-1, -5}),
    'MailboxConvertMessages': ('MailboxPath FromIMAP Recursive', set()),
    'GetScheduleSetting': ('Record RecordLength Item Id Buffer Length', {-1, -3, -5}),
    'SetScheduleSetting': ('Record RecordLength Item Id Value Length', {-1, -3, -5}),
    'GetBufferDate': ('Buffer Length Year Month Day', {-3}),
    'SetBufferDate': ('Buffer Length Year Month Day', {-3}),
    'GetBufferTime': ('Buffer Length Hour Minute Second Millisecond', {-3}),
    'SetBufferTime': ('Buffer Length Hour Minute Second Millisecond', {-3}),
    'GetUserCount': ('Domain', {-1, -5}),
    'GetUserList': ('Domain Buffer Length', {-1, -3, -5}),
    'GetUserIndex': ('Domain Alias', {-1, -5}),
    'LoadUser': ('Domain Index Buffer Length', {-1, -3, -5}),
    'SaveUser': ('Domain Index Record Length', {-1, -3, -5}),
    'AddUser': ('Domain Record Length', {-1, -3, -5}),
    'DeleteUser': ('Domain Index', {-1, -5}),
    'GetUserSetting': ('Record RecordLength Id Buffer Length', {-1, -3, -5}),
    'SetUserSetting': ('Record RecordLength Id Value Length', {-1, -3, -5}),
    'SetUserDefaults': ('Record RecordLength Force', {-3, -5}),
    'AuthenticateUser': ('User Password IP DomainIndex Buffer Length', {-1, -3, -5}),
    'CheckPasswordPolicy': ('Password Alias AliasList', {-5}),
    'GetUserStat': ('From To Filter OutFile', {-1, -3, -5}),
    'APIInitUsers': ('Handle Domain', set()),
    'APIInitUsersQuery': ('Handle Domain Query', set()),
    'APINextUser': ('Handle Buffer Length', set()),
    'APIDoneUsers': ('Handle', set()),
    'GetDomainCount': ('', {-5}),
    'GetDomainList': ('Buffer Length', {-3, -5}),
    'GetDomainName': ('Index Buffer Length', {-3, -5}),
    'GetDomainIndex': ('Name', {-1, -5}),
    'LoadDomain': ('Index Buffer Length', {-1, -3, -5}),
    'SaveDomain': ('Index Record Length', {-1, -3, -5}),
    'AddDomain': ('Name Record Length', {-1, -3, -5}),
    'RenameDomain': ('OldName NewName', {-1, -3, -5}),
    'DeleteDomain': ('Index', {-1, -3, -5}),
    'GetDomainSetting': ('Record RecordLength Id Buffer Length', {-1, -3, -5}),
    'SetDomainSetting': ('Record RecordLength Id Value Length', {-1, -3, -5}),
    'SetDomainDefaults': ('Record RecordLength Force', {-3, -5}),
    'GetDomainIP': ('Index Buffer Length', {-3, -5}),
    'SetDomainIP': ('Index Value Length', {-1, -3, -5}),
    'GetRACount': ('', {-5}),
    'LoadRA': ('Index Buffer Length', {-1, -3, -5}),
    'SaveRA': ('Index Record Length', {-1, -2, -3, -5}),
    'AddRA': ('Record Length', {-1, -2, -3, -5}),
    'DeleteRA': ('Index', {-1, -5}),
    'GetRASetting': ('Record RecordLength Id Buffer Length', {-1, -3, -5}),
    'SetRASetting': ('Record RecordLength Id Value Length', {-1, -3, -5}),
}

PROTOTYPE = re.compile(r'^(?:u?int\d+_t|void) (\w+)\((.*?)\);', re.S | re.M)


def plain(name):
    """A parameter name without its case and underscores."""
    return name.replace('_', '').lower()


def main():
    source = sys.argv[1]
    c = Checks()
    header = open(os.path.join(source, 'include', 'api.h')).read()
    lines = header.splitlines()
    declared = {}
    for m in PROTOTYPE.finditer(header):
        params = [] if m.group(2).strip() == 'void' else [p.split()[-1].lstrip('*') for p in m.group(2).split(',')]
        at = header[:m.start()].count('\n')
        # The description: the comment right above, one or two lines.
        above = lines[at - 1].strip()
        if not above.startswith('/*'):
            above = lines[at - 2].strip() + ' ' + above.lstrip('* ')
        declared[m.group(1)] = (params, above)

    exported = re.findall(r'\b(\w+);', open(os.path.join(source, 'api', 'exports.map')).read().split('local:')[0])
    flat = sorted(n for n in exported if not n.startswith(('Dll', 'MsHost')))
    c.eq(sorted(declared), flat, 'api.h declares every flat export of exports.map and nothing else')
    c.eq(sorted(declared), sorted(PUBLISHED), 'api.h declares the published exports')

    for name, (params, text) in sorted(declared.items()):
        m = re.match(r'/\* ' + name + r'\((.*?)\) -> (.*)\*/$', text)
        c.eq(m is not None, True, f'{name}: a line "{name}(arguments) -> results" above it: {text!r}')
        if m is None:
            continue
        words = [re.sub(r'^out ', '', a.strip()).split(':')[0].split(' (')[0].split()[0]
                 for a in re.split(r',(?![^(]*\))', m.group(1)) if a.strip()]
        c.eq([plain(w) for w in words], [plain(p) for p in params], f'{name}: the line names the parameters in order')
        want_args, want_results = PUBLISHED.get(name, ('', set()))
        c.eq([plain(p) for p in params], [plain(a) for a in want_args.split()],
             f'{name}: the parameters in the published order')
        said = {int(r) for r in re.findall(r'(?<![\w.])(-[1-5])\b', m.group(2))}
        c.eq(want_results - said, set(), f'{name}: every published result is described ({m.group(2).strip()!r})')
        c.eq(said - {-1, -2, -3, -4, -5}, set(), f'{name}: only the defined result codes')
    return c.summary()


if __name__ == '__main__':
    sys.exit(main())
