#!/usr/bin/env python3
"""The anchor of part_scan_bench: Python's email package parsing every
message file of a folder and decoding every part.

  part_scan_python.py DIR

Stays running; for each line "run" on standard input it reads every file of
DIR with email.message_from_binary_file (compat32), walks the parts, decodes
each leaf part (get_payload(decode=True)) and counts the text/plain and
text/html parts without a file name; it answers one line: the seconds the
pass took, the plain count and the html count.
"""

import email
import email.policy
import os
import sys
import time

folder = sys.argv[1]
files = sorted(os.path.join(folder, n) for n in os.listdir(folder))

for line in sys.stdin:
    if line.strip() != "run":
        break
    start = time.perf_counter()
    plain = html = 0
    for path in files:
        with open(path, "rb") as f:
            msg = email.message_from_binary_file(f, policy=email.policy.compat32)
        for part in msg.walk():
            if part.is_multipart():
                continue
            part.get_payload(decode=True)
            if part.get_filename() is None:
                ctype = part.get_content_type()
                plain += ctype == "text/plain"
                html += ctype == "text/html"
    print(f"{time.perf_counter() - start:.6f} {plain} {html}", flush=True)
