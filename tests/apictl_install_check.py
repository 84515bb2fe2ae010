#!/usr/bin/env python3
"""What `make install` gives an administrator and a host writer, as the
README says it.

  apictl_install_check.py BUILD_DIR SOURCE_DIR CMAKE

Installs the build into a DESTDIR stage (cmake --install, prefix
/usr/local), then checks: the manual page apictl.1 is installed and is what
`apictl --man` makes from the command table, it names every command of the
usage and man reads it without a warning; the setting constants header
api_settings.h is installed and names the ids apiconst.pas names; the C
host of the README (its first ```c block) builds with only the installed
pkg-config file and runs against a fresh installation made by the
installed apictl, and under a file size limit that settings.cfg does not fit
says why its change was not stored and exits 1 (the README's host checks
its save). The host runs the way the README says, after ldconfig:
in a private mount namespace the loader's cache is replaced by one that
ldconfig made with the stage's library folder (the machine's own cache is
not touched); beside it, the control: without that cache the host does not
start ("cannot open shared object file"). Where no namespace can be made
(not root), the host runs with LD_LIBRARY_PATH instead and says so.
"""
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print('FAILED:', what)


def run(argv, **kw):
    return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)


def main():
    build, source, cmake = (os.path.abspath(a) for a in sys.argv[1:4])
    project = os.path.dirname(source)
    with tempfile.TemporaryDirectory() as work:
        stage = os.path.join(work, 'stage')
        env = dict(os.environ, DESTDIR=stage)
        p = run([cmake, '--install', build, '--prefix', '/usr/local'], env=env)
        check(p.returncode == 0, 'cmake --install into a DESTDIR: ' + p.stdout[-2000:])
        prefix = os.path.join(stage, 'usr', 'local')
        apictl = os.path.join(prefix, 'bin', 'apictl')

        # The manual page, made from the command table.
        man = os.path.join(prefix, 'share', 'man', 'man1', 'apictl.1')
        check(os.path.isfile(man), 'apictl.1 is installed under share/man/man1')
        if os.path.isfile(man):
            text = open(man).read()
            made = run([os.path.join(build, 'tools', 'apictl'), '--man']).stdout
            check(text == made, 'the installed page is what `apictl --man` makes')
            usage = run([os.path.join(build, 'tools', 'apictl'), 'help']).stdout
            lines = usage.split('commands (')[1].split('\nexit status')[0].splitlines()[1:]
            for line in lines:
                if not line.startswith('  ') or line.startswith('   ') or not line.strip():
                    continue
                words = (line[2:37] if len(line) > 37 and line[36] == ' ' else line).split()
                cmd = ' '.join(words[:2] if len(words) > 1 and words[1].replace('-', '').isalpha() and
                               words[1].islower() else words[:1])
                check('.B ' + cmd.replace('-', '\\-') in text, f'the manual page names {cmd}')
            if shutil.which('man'):
                p = subprocess.run(['man', '--warnings', '-l', man], capture_output=True, text=True,
                                   env=dict(os.environ, MANWIDTH='100', MAN_KEEP_FORMATTING='0'))
                check(p.returncode == 0 and 'accounts passwd' in p.stdout, 'man reads the page')
                check(p.stderr.strip() == '', 'man gives no warning: ' + p.stderr[:500])

        # The bash completion, from the same table.
        completion = os.path.join(prefix, 'share', 'bash-completion', 'completions', 'apictl')
        check(os.path.isfile(completion), 'the bash completion is installed')
        if os.path.isfile(completion) and shutil.which('bash'):
            p = run(['bash', '-c', 'source "$0"; COMP_WORDS=(apictl accounts p); COMP_CWORD=2; _apictl; '
                     'echo "${COMPREPLY[*]}"', completion])
            check(p.stdout.strip() == 'passwd', 'completing "apictl accounts p" gives passwd: ' + p.stdout)

        # The setting constants for C hosts, from the same table as apiconst.pas.
        header = None
        for folder, _, files in os.walk(prefix):
            if 'api_settings.h' in files:
                header = os.path.join(folder, 'api_settings.h')
        check(header is not None and header.endswith('include/mailsuite/api_settings.h'),
              'api_settings.h is installed beside api.h')
        pas = os.path.join(prefix, 'share', 'mailsuite', 'apiconst.pas')
        if header and os.path.isfile(pas):
            c_names = dict(re.findall(r'#define API_(\w+) (-?\d+)', open(header).read()))
            pas_names = dict(re.findall(r'^\s+(\w+) = (-?\d+);', open(pas).read(), re.M))
            check(len(c_names) > 300 and c_names == pas_names,
                  f'the header names the ids apiconst.pas names ({len(c_names)} and {len(pas_names)})')
            check(c_names.get('ServerName') == '11' and c_names.get('SMTPPort') == '27', 'API_ServerName is 11')

        # The README's C host, built with the installed pkg-config file only.
        readme = open(os.path.join(project, 'README.md')).read()
        section = readme.split('## Using it from a host', 1)[1]
        m = re.search(r'```c\n(.*?)```', section, re.S)
        check(m is not None, 'the README has a C host under "Using it from a host"')
        libdir = None
        for folder, _, files in os.walk(prefix):
            if 'libapi.so.1' in files:
                libdir = folder
        check(libdir is not None, 'libapi.so.1 is installed')
        if m is None or libdir is None:
            return report()
        host_c = os.path.join(work, 'host.c')
        with open(host_c, 'w') as f:
            f.write(m.group(1))
        pc_env = dict(os.environ, PKG_CONFIG_LIBDIR=os.path.join(libdir, 'pkgconfig'))
        pc_env.pop('PKG_CONFIG_PATH', None)
        flags = run(['pkg-config', '--cflags', '--libs', 'mailsuite-api', 'mailsuite-comrt'], env=pc_env)
        check(flags.returncode == 0, 'pkg-config answers from the installed file: ' + flags.stdout)
        exe = os.path.join(work, 'host')
        p = run(['cc', '-Wall', '-Werror', '-o', exe, host_c] + flags.stdout.split())
        check(p.returncode == 0, 'the README host builds: ' + p.stdout)
        if p.returncode != 0:
            return report()
        folder = os.path.join(work, 'srv')
        run_env = dict(os.environ, MAILSUITE_REGISTRY=os.path.join(work, 'registry.ini'),
                       MAILSUITE_RUN_DIR=os.path.join(work, 'run'))
        run_env.pop('LD_LIBRARY_PATH', None)
        p = run([apictl, '--install', folder, 'create'], env=run_env)
        check(p.returncode == 0, 'the installed apictl makes an installation: ' + p.stdout)

        control = run([exe, folder], env=run_env)
        check(control.returncode != 0 and 'cannot open shared object file' in control.stdout,
              'control: before ldconfig the host does not start: ' + control.stdout)
        cache = os.path.join(work, 'ld.so.cache')
        conf = os.path.join(work, 'ld.so.conf')
        with open(conf, 'w') as f:
            f.write('')
        system_dirs = [d for d in ('/lib/x86_64-linux-gnu', '/usr/lib/x86_64-linux-gnu', '/lib', '/usr/lib',
                                   '/usr/local/lib') if os.path.isdir(d)]
        ld = run(['ldconfig', '-C', cache, '-f', conf, libdir] + system_dirs)
        private = shutil.which('unshare') and ld.returncode == 0 and \
            run(['unshare', '-m', 'true']).returncode == 0
        if private:
            p = run(['unshare', '-m', 'sh', '-c', 'mount --bind "$0" /etc/ld.so.cache && exec "$1" "$2"', cache, exe,
                     folder], env=run_env)
            how = 'after ldconfig'
        else:
            print('NOTE: no private mount namespace here; the host runs with LD_LIBRARY_PATH')
            p = run([exe, folder], env=dict(run_env, LD_LIBRARY_PATH=libdir))
            how = 'with LD_LIBRARY_PATH'
        check(p.returncode == 0 and p.stdout == 'ServerName = mail.example.com\n', f'the host runs {how}: {p.stdout}')
        p = run([apictl, '--install', folder, 'get-setting', 'ServerName'], env=run_env)
        check(p.stdout == 'setting 11 = "mail.example.com"\n', 'apictl reads what the host saved: ' + p.stdout)

        # The host checks its save: under a file size limit that settings.cfg
        # does not fit, SaveConfig still answers the reload notice, and the
        # host says why nothing was stored and exits 1.
        full = os.path.join(work, 'full')
        p = run([apictl, '--install', full, 'create'], env=run_env)
        check(p.returncode == 0, 'a second installation: ' + p.stdout)

        def limited():
            resource.setrlimit(resource.RLIMIT_FSIZE, (20 * 1024, 20 * 1024))
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        argv = ['unshare', '-m', 'sh', '-c', 'mount --bind "$0" /etc/ld.so.cache && exec "$1" "$2"', cache, exe,
                full] if private else [exe, full]
        env = run_env if private else dict(run_env, LD_LIBRARY_PATH=libdir)
        p = subprocess.run(argv, env=env, capture_output=True, text=True, preexec_fn=limited)
        check(p.returncode == 1 and p.stdout == '' and 'ServerName not saved' in p.stderr and
              'File too large' in p.stderr and 'settings.cfg' in p.stderr,
              f'the host says its change was not stored: {p.returncode} {p.stdout!r} {p.stderr!r}')
        p = run([apictl, '--install', full, 'get-setting', 'ServerName'], env=run_env)
        check(p.stdout == 'setting 11 = "mail.example.invalid"\n', 'nothing was stored: ' + p.stdout)
    return report()


def report():
    print(f'{len(failures)} failures')
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
