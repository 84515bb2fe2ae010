#!/usr/bin/python3
"""pyspf beside the system's SPF check (spf_bench.cpp): asks the dnsmasq at
127.0.0.1:PORT. Reads commands from the FIFO COMMANDS: "check" prints the
results of the scenarios in order; "N" runs the scenarios N times and prints
the seconds taken. Scenarios come as "address sender helo" lines in
SCENARIOS."""
import sys
import time

import DNS
import spf

port, scenarios_path, commands = sys.argv[1], sys.argv[2], sys.argv[3]
DNS.defaults['server'] = ['127.0.0.1']
DNS.defaults['port'] = int(port)
scenarios = [line.split() for line in open(scenarios_path) if line.strip()]


def run_all():
    return [spf.query(i=a, s=s, h=h, timeout=5).check()[0] for a, s, h in scenarios]


with open(commands) as f:
    for line in f:
        line = line.strip()
        if line == 'check':
            print(' '.join(run_all()), flush=True)
        elif line:
            start = time.perf_counter()
            for _ in range(int(line)):
                run_all()
            print(time.perf_counter() - start, flush=True)
