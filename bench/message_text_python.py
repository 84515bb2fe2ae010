#!/usr/bin/env python3
"""The anchor of message_text_bench: Python's email package reading the
text of the same message files.

  message_text_python.py DIR

Stays running; for each line "run" on standard input it reads every file
of DIR with email.message_from_binary_file (compat32), takes the parts
ReadMessageText returns (not multipart, no file name, text/plain), decodes
them (get_payload(decode=True)) and answers one line: the seconds the pass
took and the number of decoded bytes with CR LF counted as LF.
"""

import email
import email.policy
import os
import sys
import time

folder = sys.argv[1]
files = sorted(os.path.join(folder, n) for n in os.listdir(folder))


def text_of(path):
    with open(path, "rb") as f:
        msg = email.message_from_binary_file(f, policy=email.policy.compat32)
    out = b""
    for part in msg.walk():
        if part.is_multipart() or part.get_filename() is not None or part.get_content_type() != "text/plain":
            continue
        out += part.get_payload(decode=True) or b""
    return out


for line in sys.stdin:
    if line.strip() != "run":
        break
    start = time.perf_counter()
    total = 0
    for path in files:
        total += len(text_of(path).replace(b"\r\n", b"\n"))
    print(f"{time.perf_counter() - start:.6f} {total}", flush=True)
