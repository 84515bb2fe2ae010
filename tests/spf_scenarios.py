#!/usr/bin/python3
"""The RFC 7208 test suite that pyspf ships, as dnsmasq zones, and pyspf as
a second opinion on the same dnsmasq.

  spf_scenarios.py zones SUITE.yml.gz OUTDIR
      For each scenario section N writes OUTDIR/N.args (the dnsmasq option that
      reads N.conf: the section's records, SPF records served as TXT) and
      OUTDIR/N.tests (one line per test: id, client address, mail from,
      HELO, the accepted results joined by ',', tab-separated), and prints
      the number of sections. Records dnsmasq cannot serve (TIMEOUT, labels
      over 63 bytes, non-ASCII names) are left out; pyspf on the same zones
      shows which tests that changes.
  spf_scenarios.py pyspf PORT TESTS
      Runs pyspf for every test of the file against 127.0.0.1:PORT and
      prints "id result" lines.
"""
import gzip
import ipaddress
import sys


def load(path):
    import yaml
    opener = gzip.open if path.endswith('.gz') else open
    with opener(path, 'rb') as f:
        return [d for d in yaml.safe_load_all(f) if d]


def sound_name(name):
    try:
        name.encode('ascii')
    except UnicodeEncodeError:
        return False
    labels = name.rstrip('.').split('.')
    return len(name) <= 253 and all(0 < len(l) <= 63 for l in labels) and ',' not in name


def quote(s):
    if isinstance(s, bytes):
        s = s.decode('latin-1')
    return '"' + s.replace('\\', '\\\\').replace('"', '\\"') + '"'


def zones(suite, outdir):
    sections = load(suite)
    for n, section in enumerate(sections):
        args, tlds = [], set(['arpa'])
        for name, records in (section.get('zonedata') or {}).items():
            name = str(name)
            if not sound_name(name):
                continue
            tlds.add(name.rstrip('.').split('.')[-1].lower())
            for rec in records:
                if rec == 'TIMEOUT':
                    continue
                (kind, value), = rec.items()
                if value == 'TIMEOUT' or value == 'NONE':
                    continue
                if kind in ('SPF', 'TXT'):
                    strings = value if isinstance(value, list) else [value]
                    # dnsmasq cannot serve control bytes (a NUL ends its line)
                    if not strings or any(ord(c) < 32 for x in strings for c in str(x)):
                        continue
                    args.append('--txt-record=' + name + ',' + ','.join(quote(s) for s in strings))
                elif kind == 'A' or kind == 'AAAA':
                    try:
                        ipaddress.ip_address(value)
                    except ValueError:
                        continue
                    args.append('--host-record=' + name + ',' + value)
                elif kind == 'MX':
                    pref, host = value
                    if not sound_name(str(host)):
                        continue
                    args.append('--mx-host=' + name + ',' + str(host) + ',' + str(pref))
                elif kind == 'PTR':
                    if sound_name(str(value)):
                        args.append('--ptr-record=' + name + ',' + str(value))
                elif kind == 'CNAME':
                    # dnsmasq refuses to start on a CNAME loop: chains are left out
                    targets = [str(r.get('CNAME')).lower().rstrip('.')
                               for rs in section['zonedata'].values() for r in rs if isinstance(r, dict)]
                    if sound_name(str(value)) and name.lower().rstrip('.') not in targets:
                        args.append('--cname=' + name + ',' + str(value))
        for tld in sorted(tlds):
            args.append('--local=/' + tld + '/')
        # A configuration file, where dnsmasq reads quoted texts with commas.
        with open('%s/%d.conf' % (outdir, n), 'w', encoding='utf-8', errors='surrogateescape') as f:
            f.write('\n'.join(a[2:] for a in args) + '\n')
        with open('%s/%d.args' % (outdir, n), 'w') as f:
            f.write('--conf-file=%s/%d.conf\n' % (outdir, n))
        with open('%s/%d.tests' % (outdir, n), 'w') as f:
            for tid, t in section['tests'].items():
                result = t['result']
                results = result if isinstance(result, list) else [result]
                mailfrom = str(t.get('mailfrom', ''))
                helo = str(t.get('helo', ''))
                if any(ord(c) < 32 or c == '\t' for c in mailfrom + helo):
                    continue
                f.write('\t'.join([str(tid), str(t['host']), mailfrom, helo, ','.join(results)]) + '\n')
    print(len(sections))


def pyspf(port, tests):
    import DNS
    import spf
    DNS.defaults['server'] = ['127.0.0.1']
    DNS.defaults['port'] = int(port)
    with open(tests) as f:
        for line in f:
            tid, host, mailfrom, helo = line.rstrip('\n').split('\t')[:4]
            try:
                result = spf.query(i=host, s=mailfrom, h=helo, timeout=5).check()[0]
            except Exception as e:  # pyspf's own failures show as such
                result = 'exception:' + type(e).__name__
            print(tid, result)


if __name__ == '__main__':
    if sys.argv[1] == 'zones':
        zones(sys.argv[2], sys.argv[3])
    else:
        pyspf(sys.argv[2], sys.argv[3])
