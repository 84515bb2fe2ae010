#!/usr/bin/env python3
"""The typical road of an automation client, late-bound by name from outside.

A script drives the management library's objects the way a management
program does: it registers libapi.so (DllRegisterServer into a registry file
of its own), creates "ZorlaCOM.APIObject" through the client runtime
libcomrt.so (ctypes, the C interface of include/comrt.h), and goes
APIObject.OpenDomain -> DomainObject.NewAccount -> SetProperty by name ->
Save. The account file that results is read by the independent reader
account_layout.py (its "decode" command), not by the library.

Checked:
- the new account's record in "users.cfg": alias, password, date, the
  "default.ini" defaults applied once and the client's value winning over a
  default;
- a misspelled property fails the call with E_UNEXPECTED, the description
  "Property <name> not found" and the object's ProgID as source;
- LastErr reads 0 for counts, -1 for an unknown domain;
- a date property reads back as VT_R8 (day number);
- FindInitQuery with a query that matches nobody finds nothing, one that
  matches two accounts finds exactly those two;
- FindInit/FindNext then Save, and Open then Save, write the intended record
  also after another object deleted an account in front of it;
- the settings that are no plain record field, by the names the generated
  unit gives them: 4096 (the interface version, read-only: a set is
  refused), 4097 (the whole record as a text, read and written back), 170
  (the configuration folder, read-only) and 364 (a one-character text).

Usage: automation_road.py LIBAPI LIBCOMRT APICONST_PAS
Ends with the line "N passed, M failed"; exit 0 only when nothing failed.
Standard library only.
"""

import ctypes
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from road_checks import Checks  # noqa: E402

VT_EMPTY, VT_I4, VT_R8, VT_DATE, VT_BSTR, VT_DISPATCH, VT_BOOL = 0, 3, 5, 7, 8, 9, 11
METHOD, GET, PUT = 1, 2, 4
E_UNEXPECTED = -2147418113  # 0x8000FFFF as a signed 32-bit number


class ComValue(ctypes.Structure):
    _fields_ = [('vt', ctypes.c_int32), ('i4', ctypes.c_int32), ('r8', ctypes.c_double),
                ('text', ctypes.c_void_p), ('text_len', ctypes.c_int32), ('obj', ctypes.c_void_p)]


class Runtime:
    def __init__(self, path):
        self.lib = ctypes.CDLL(path)
        self.lib.ComCreateObject.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_void_p)]
        self.lib.ComCreateObject.restype = ctypes.c_int32
        self.lib.ComCall.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int32,
                                     ctypes.POINTER(ComValue), ctypes.c_int32, ctypes.POINTER(ComValue)]
        self.lib.ComCall.restype = ctypes.c_int32
        self.lib.ComValueClear.argtypes = [ctypes.POINTER(ComValue)]
        self.lib.ComRelease.argtypes = [ctypes.c_void_p]
        self.lib.ComLastError.argtypes = [ctypes.c_char_p, ctypes.c_int32, ctypes.c_char_p, ctypes.c_int32]
        self.lib.ComLastError.restype = ctypes.c_int32

    def create(self, progid):
        out = ctypes.c_void_p()
        hr = self.lib.ComCreateObject(progid.encode(), ctypes.byref(out))
        if hr != 0:
            raise RuntimeError('ComCreateObject(%s) = %#x' % (progid, hr & 0xFFFFFFFF))
        return Obj(self, out.value)

    def last_error(self):
        desc = ctypes.create_string_buffer(512)
        src = ctypes.create_string_buffer(256)
        if not self.lib.ComLastError(desc, 512, src, 256):
            return None
        return desc.value.decode(), src.value.decode()


class Obj:
    """An object reference; calls answer (hr, python value)."""

    def __init__(self, rt, handle):
        self.rt, self.handle = rt, handle

    def call(self, name, *args, kind=METHOD):
        keep = []
        values = (ComValue * max(len(args), 1))()
        for i, a in enumerate(args):
            v = values[i]
            if isinstance(a, bool):
                v.vt, v.i4 = VT_BOOL, -1 if a else 0
            elif isinstance(a, int):
                v.vt, v.i4 = VT_I4, a
            elif isinstance(a, tuple) and a[0] == 'date':
                v.vt, v.r8 = VT_DATE, a[1]
            elif isinstance(a, Obj):
                v.vt, v.obj = VT_DISPATCH, a.handle
            else:
                data = a if isinstance(a, bytes) else a.encode()  # bytes go as they are
                buf = ctypes.create_string_buffer(data, len(data) + 1)
                keep.append(buf)
                v.vt, v.text, v.text_len = VT_BSTR, ctypes.cast(buf, ctypes.c_void_p).value, len(data)
        result = ComValue()
        hr = self.rt.lib.ComCall(self.handle, name.encode(), kind, values, len(args), ctypes.byref(result))
        value = self._take(result)
        return hr, value

    def _take(self, r):
        if r.vt == VT_DISPATCH:
            # The result owns one reference; keep it by not clearing.
            return Obj(self.rt, r.obj)
        if r.vt == VT_BSTR:
            value = ctypes.string_at(r.text, r.text_len).decode('utf-8', 'surrogateescape') if r.text_len else ''
        elif r.vt in (VT_I4, 2):
            value = r.i4
        elif r.vt == VT_BOOL:
            value = r.i4 != 0
        elif r.vt in (VT_R8, VT_DATE):
            value = ('R8' if r.vt == VT_R8 else 'DATE', r.r8)
        else:
            value = None
        self.rt.lib.ComValueClear(ctypes.byref(r))
        return value

    def __call__(self, name, *args):
        hr, value = self.call(name, *args)
        if hr != 0:
            raise RuntimeError('%s failed: %#x %s' % (name, hr & 0xFFFFFFFF, self.rt.last_error()))
        return value

    def get(self, name):
        hr, value = self.call(name, kind=GET)
        if hr != 0:
            raise RuntimeError('%s (get) failed: %#x' % (name, hr & 0xFFFFFFFF))
        return value

    def release(self):
        self.rt.lib.ComRelease(self.handle)


def decode_users(install):
    """The records of example.com's "users.cfg" through account_layout.py decode."""
    path = os.path.join(install, 'config', 'example.com', 'users.cfg')
    out = subprocess.run([sys.executable, os.path.join(HERE, 'account_layout.py'), 'decode', path],
                         check=True, capture_output=True, text=True).stdout
    doc = json.loads(out)
    return doc['records'], doc['trailing_bytes']


def first_item(text):
    return text.split(';')[0].strip()


def run(libapi, libcomrt, apiconst, work):
    c = Checks()
    install = os.path.join(work, 'install')
    os.makedirs(os.path.join(install, 'config'))
    os.makedirs(os.path.join(install, 'api', 'delphi'))
    open(os.path.join(install, 'config', 'settings.cfg'), 'wb').close()
    shutil.copy(apiconst, os.path.join(install, 'api', 'delphi', 'apiconst.pas'))
    with open(os.path.join(install, 'config', 'default.ini'), 'wb') as f:
        f.write(b'MaxMessageSize=77\r\nLimitMailboxSizeValue=10240\r\n')
    registry = os.path.join(work, 'registry.ini')
    with open(registry, 'wb') as f:
        f.write(('[HKEY_LOCAL_MACHINE\\Software\\Quillmore\\Brakmont MailServer]\r\nInstallDir=%s/\r\n'
                 % install).encode())
    os.environ['MAILSUITE_REGISTRY'] = registry
    os.environ['MAILSUITE_RUN_DIR'] = os.path.join(work, 'run')

    api_lib = ctypes.CDLL(libapi)
    c.eq(api_lib.DllRegisterServer(), 0, 'DllRegisterServer')
    with open(registry, encoding='utf-8') as f:
        reg = f.read()
    for prog in ('ZorlaCOM.APIObject', 'ZorlaCOM.DomainObject', 'ZorlaCOM.AccountObject',
                 'ZorlaCOM.RemoteAccountObject', 'ZorlaCOM.ScheduleObject', 'ZorlaCOM.StatisticsObject'):
        c.eq('[HKEY_CLASSES_ROOT\\%s\\CLSID]' % prog in reg, True, 'registered ' + prog)

    rt = Runtime(libcomrt)
    api = rt.create('ZorlaCOM.APIObject')
    c.eq(api('SetProperty', 'MailFolder', 'mail\\'), True, 'SetProperty MailFolder')
    c.eq(api('SetProperty', 'UseDefaultsFile', 1), True, 'SetProperty UseDefaultsFile')
    made = api('NewDomain', 'example.com')
    c.eq(isinstance(made, Obj), True, 'NewDomain answers an object')
    c.eq(made('Save'), True, 'DomainObject.Save')
    made.release()
    c.eq(api('Save'), True, 'APIObject.Save')
    c.eq(api('GetDomainCount'), 1, 'GetDomainCount')
    c.eq(api.get('LastErr'), 0, 'LastErr after a count')
    c.eq(api('OpenDomain', 'nosuch.net'), None, 'OpenDomain of an unknown domain')
    c.eq(api.get('LastErr'), -1, 'LastErr after an unknown domain')

    # The typical road.
    dom = api('OpenDomain', 'example.com')
    c.eq(isinstance(dom, Obj), True, 'OpenDomain answers an object')
    acc = dom('NewAccount', 'john')
    c.eq(acc('SetProperty', 'u_MaxMessageSize', 5), True, 'first property (a default names it too)')
    c.eq(acc('SetProperty', 'u_Password', 's3cret'), True, 'SetProperty u_Password')
    c.eq(acc('SetProperty', 'u_ExpirationDate', ('date', 46000.25)), True, 'SetProperty a date')
    c.eq(acc('Save'), True, 'AccountObject.Save')
    c.eq(acc.get('LastErr'), 0, 'LastErr after Save')
    c.eq(acc('GetProperty', 'u_ExpirationDate'), ('R8', 46000.25), 'a date reads back as VT_R8')
    hr, value = acc.call('GetProperty', 'u_Pasword')
    c.eq((hr, value), (E_UNEXPECTED, None), 'misspelled property')
    c.eq(rt.last_error(), ('Property u_pasword not found', 'ZorlaCOM.AccountObject'), 'error information')

    records, trailing = decode_users(install)
    c.eq((len(records), trailing), (1, 0), 'one record in users.cfg')
    f = records[0]['fields']
    c.eq(records[0]['kind'], 0, 'a user account')
    c.eq(f['Aliases'], 'john', 'alias')
    c.eq(f['Password'], 's3cret', 'password')
    c.eq(f['MaxMessageSize'], 5, "the client's value wins over default.ini")
    c.eq(f['LimitMailboxSizeValue'], 10240, 'the defaults were applied')
    c.eq(f['ExpirationDate'], 46000.25, 'date')
    acc.release()

    for alias in ('b', 'c', 'd'):
        a = dom('NewAccount', alias)
        c.eq(a('SetProperty', 'u_Password', 'pw-' + alias), True, 'password of ' + alias)
        c.eq(a('Save'), True, 'Save of ' + alias)
        a.release()

    # FindInitQuery through the account query language: a query matching
    # nobody finds nothing; one matching two accounts finds exactly those.
    finder = rt.create('ZorlaCOM.AccountObject')
    c.eq(finder('FindInitQuery', 'example.com', "u_aliases = 'nobody'"), True, 'FindInitQuery (nobody)')
    c.eq(finder('FindNext'), False, 'a query matching nobody finds nothing')
    c.eq(finder.get('LastErr'), 0, 'LastErr after the last FindNext')
    c.eq(finder('FindInitQuery', 'example.com', "(u_Aliases = 'B') or (u_password like 'pw-d')"), True,
         'FindInitQuery (two)')
    found = []
    while finder('FindNext'):
        found.append(finder.get('EmailAddress'))
    c.eq(found, ['b@example.com', 'd@example.com'], 'a query matching two accounts finds exactly those')
    finder('FindDone')
    c.eq(finder('FindNext'), False, 'FindNext after FindDone')
    finder.release()

    # FindInit/FindNext, another object deletes an account in front, Save.
    walker = rt.create('ZorlaCOM.AccountObject')
    c.eq(walker('FindInit', 'example.com'), True, 'FindInit')
    c.eq(walker.get('LastErr'), -1, 'LastErr after FindInit')
    while walker('FindNext') and walker.get('EmailAddress') != 'c@example.com':
        pass
    c.eq(walker.get('EmailAddress'), 'c@example.com', 'walked to c')
    c.eq(dom('DeleteAccount', 'b'), True, 'another object deletes b')
    c.eq(walker('SetProperty', 'u_FullName', 'Cee'), True, 'SetProperty on the walked account')
    c.eq(walker('Save'), True, 'Save of the walked account')
    walker('FindDone')
    walker.release()

    # Open, another object deletes an account in front, Save.
    opened = dom('OpenAccount', 'd')
    c.eq(dom('DeleteAccount', 'john'), True, 'another object deletes john')
    c.eq(opened('SetProperty', 'u_FullName', 'Dee'), True, 'SetProperty on the opened account')
    c.eq(opened('Save'), True, 'Save of the opened account')
    opened.release()

    records, trailing = decode_users(install)
    got = [(first_item(r['fields']['Aliases']), first_item(r['fields']['Name'])) for r in records]
    c.eq(got, [('c', 'Cee'), ('d', 'Dee')], 'the intended records were rewritten')
    c.eq([r['fields']['Password'] for r in records], ['pw-c', 'pw-d'], 'the other fields kept')

    settings_by_name(c, api, apiconst, install)
    schedules_and_remote_accounts(c, rt, api, install)

    dom.release()
    api.release()
    return c


def schedules_and_remote_accounts(c, rt, api, install):
    """A settings schedule and a remote account's schedule carried in
    ScheduleObjects; the remote account file read by remote_reader.py."""
    sched = api('GetSchedule', 'Schedule321')
    c.eq(isinstance(sched, Obj), True, 'APIObject.GetSchedule answers a ScheduleObject')
    c.eq([sched('Add') for _ in range(8)], [True] * 7 + [False], 'Add up to seven items')
    c.eq(sched.get('Count'), 7, 'Count after eight Add')
    c.eq(sched('Delete', 7), False, 'Delete at the count changes nothing')
    c.eq(sched('Select', 2), True, 'Select 2')
    c.eq(sched('SetProperty', 'sch_TimeOfDay', 45296), True, 'SetProperty sch_TimeOfDay')
    c.eq(sched('Delete', 0), True, 'Delete 0')
    c.eq(sched('Select', 1), True, 'Select 1')
    c.eq(sched('GetProperty', 'sch_TimeOfDay'), 45296, 'item 2 moved to place 1')
    c.eq(api('SetSchedule', 'Schedule321', sched), True, 'APIObject.SetSchedule')
    again = api('GetSchedule', 'Schedule321')
    c.eq(again.get('Count'), 6, 'the schedule read back has six items')
    again('Select', 1)
    c.eq(again('GetProperty', 'sch_TimeOfDay'), 45296, 'and the time of day of item 1')
    c.eq(api('SetSchedule', 'Schedule321', 'text'), False, 'SetSchedule of a text')
    again.release()

    ra = rt.create('ZorlaCOM.RemoteAccountObject')
    c.eq(ra('Count'), 0, 'no remote accounts yet')
    c.eq(ra('New'), True, 'RemoteAccountObject.New')
    c.eq(ra('SetProperty', 'ra_AccountName', 'far box'), True, 'SetProperty ra_AccountName')
    c.eq(ra('SetProperty', 'ra_RemoteUser', 'remote-john'), True, 'SetProperty ra_RemoteUser')
    c.eq(ra('SetProperty', 'ra_RemotePassword', 'pw-remote'), True, 'SetProperty ra_RemotePassword')
    c.eq(ra('SetProperty', 'ra_DeleteAfterDays', 9), True, 'SetProperty ra_DeleteAfterDays')
    c.eq(ra('SetSchedule', 'ra_AccountSchedule', sched), True, 'RemoteAccountObject.SetSchedule')
    c.eq(ra('Save'), True, 'RemoteAccountObject.Save')
    c.eq(ra('Count'), 1, 'one remote account')
    sched.release()
    ra.release()
    out = subprocess.run([sys.executable, os.path.join(HERE, 'remote_reader.py'), 'decode',
                          os.path.join(install, 'config', 'remote.cfg')],
                         check=True, capture_output=True, text=True).stdout
    records = json.loads(out)['records']
    c.eq(len(records), 1, 'remote.cfg holds one record')
    f, s = records[0]['fields'], records[0]['schedule']
    c.eq((f['AccountName'], f['RemoteUser'], f['RemotePassword'], f['DeleteAfterDays'], f['LocalDomain']),
         ('far box', 'remote-john', 'pw-remote', 9, 'example.com'), 'the remote account as the reader sees it')
    c.eq((s['count'], s['items'][1]['seconds']), (6, 45296), 'its schedule as the reader sees it')

    st = rt.create('ZorlaCOM.StatisticsObject')
    c.eq(st('IsRunning', 'SMTP'), False, 'StatisticsObject.IsRunning of a component that does not run')
    c.eq(st('Poll', 'pop3'), False, 'StatisticsObject.Poll of a component that does not run')
    c.eq(st('GetProperty', 25), 0, 'the block stays zero')
    c.eq(st('Start', 'no such service'), False, 'Start with an unknown service word')
    st.release()


def constant_names(apiconst):
    """Id -> the first constant naming it, read from the generated unit the
    way a Pascal reader takes "Name = 123; // type" lines."""
    names = {}
    with open(apiconst, encoding='ascii') as f:
        for line in f:
            m = re.match(r'\s*([A-Za-z_][A-Za-z0-9_]*)\s*=\s*(\d+)\s*;\s*//\s*(\w+)', line)
            if m and int(m.group(2)) not in names:
                names[int(m.group(2))] = (m.group(1), m.group(3))
    return names


def settings_by_name(c, api, apiconst, install):
    """Settings that are no plain record field, read and written through
    APIObject by the names the generated unit gives them."""
    names = constant_names(apiconst)
    for id_, form in ((4096, 'string'), (4097, 'string'), (170, 'string'), (364, 'string')):
        c.eq(id_ in names and names[id_][1] == form, True, 'the unit names %d as a %s' % (id_, form))
    if not all(i in names for i in (4096, 4097, 170, 364)):
        return
    version, record, config, separator = (names[i][0] for i in (4096, 4097, 170, 364))

    c.eq(api('GetProperty', version), '8.3.5', 'GetProperty %s (4096)' % version)
    c.eq(api('SetProperty', version, '9.9'), False, 'SetProperty %s (4096) is refused' % version)
    c.eq(api.get('LastErr'), -1, 'LastErr after the refused set')
    c.eq(api('GetProperty', version), '8.3.5', '4096 unchanged')

    want_config = install.replace('/', '\\') + '\\config\\'
    c.eq(api('GetProperty', config), want_config, 'GetProperty %s (170)' % config)
    c.eq(api('SetProperty', config, '/elsewhere'), False, 'SetProperty %s (170) is refused' % config)

    c.eq(api('SetProperty', separator, '|'), True, 'SetProperty %s (364)' % separator)
    c.eq(api('GetProperty', separator), '|', 'GetProperty %s (364) gives the character' % separator)

    c.eq(api('SetProperty', 'ServerName', 'before.example'), True, 'SetProperty ServerName')
    whole = api('GetProperty', record)
    c.eq(isinstance(whole, str) and len(whole) > 0, True, 'GetProperty %s (4097) gives a text' % record)
    c.eq(api('SetProperty', 'ServerName', 'changed.example'), True, 'SetProperty ServerName again')
    c.eq(api('SetProperty', record, whole), True, 'SetProperty %s (4097)' % record)
    c.eq(api('GetProperty', 'ServerName'), 'before.example', 'the record text brought the old server name back')
    c.eq(api('GetProperty', record), whole, 'the whole record is back as it was read')
    c.eq(api('GetProperty', separator), '|', '364 came back with the record')


def main(argv):
    if len(argv) != 3:
        print(__doc__)
        return 2
    work = tempfile.mkdtemp(prefix='automation_road_')
    try:
        c = run(argv[0], argv[1], argv[2], work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return c.summary()


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
