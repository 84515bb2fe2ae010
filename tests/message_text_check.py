#!/usr/bin/env python3
"""ReadMessageText and the header writers against Python's email package.

  message_text_check.py DRIVER MESSAGES_DIR WORK_DIR

For every message file in MESSAGES_DIR and the wanted types "" and
"text/html", Python's email package (compat32) picks the parts our reader
promises to return: every part that is not multipart, has no file name and
whose content type is the wanted one ("" means text/plain, which is also
what a part without a usable type counts as). The expected text is the
concatenation of their decoded payloads (get_payload(decode=True)). Our
text is compared after turning CR LF into LF; for parts that are not
Base64 one final line end may be ours alone, because email gives the line
end before a boundary to the boundary.

Then each header writer (add at top, add at end, replace Subject, remove
the first Received field) rewrites each file, and the bytes after the
first empty line of the old and the new file must be equal, byte for byte.
"""

import email
import email.policy
import os
import re
import subprocess
import sys

driver, messages, work = sys.argv[1:4]
failures = 0


def fail(msg):
    global failures
    failures += 1
    print("FAIL:", msg)


def expected_parts(raw, want):
    msg = email.message_from_bytes(raw, policy=email.policy.compat32)
    parts = []
    for part in msg.walk():
        if part.is_multipart():
            continue
        if part.get_filename() is not None:
            continue
        ctype = part.get_content_type()
        if ctype != (want or "text/plain"):
            continue
        cte = (part.get("Content-Transfer-Encoding") or "").strip().lower()
        payload = part.get_payload(decode=True) or b""
        parts.append((payload, cte == "base64"))
    return parts


def normalize(b):
    return b.replace(b"\r\n", b"\n")


def matches(ours, parts):
    """True when `ours` is the parts in order, each allowed one extra LF."""
    if not parts:
        return ours == b""
    payload, exact = parts[0]
    head = payload if exact else normalize(payload)
    options = [head] if exact else [head + b"\n", head]
    return any(ours.startswith(o) and matches(ours[len(o):], parts[1:]) for o in options)


def body_of(raw):
    m = re.search(rb"\r?\n\r?\n", raw)  # a line of blanks continues the header
    return raw[m.end():] if m else b""


names = sorted(n for n in os.listdir(messages) if n.endswith(".eml"))
if not names:
    fail("no message files in " + messages)
paths = {n: os.path.join(messages, n) for n in names}

# Made here, too large to keep: an attachment whose Base64 is one line of
# 17 MiB (past the reader's line limit) beside a text part, and a header
# with a line of blanks only, which continues the field before it.
big = os.path.join(work, "attachment_line_17mib.eml")
with open(big, "wb") as f:
    f.write(b"From: a@example.com\r\nSubject: big\r\nMIME-Version: 1.0\r\n"
            b"Content-Type: multipart/mixed; boundary=\"sep\"\r\n\r\n"
            b"--sep\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nThe text part.\r\nIts second line.\r\n"
            b"--sep\r\nContent-Type: application/octet-stream; name=\"big.bin\"\r\n"
            b"Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"big.bin\"\r\n\r\n")
    f.write(b"QUJD" * (17 * 1024 * 1024 // 4) + b"\r\n")
    f.write(b"--sep\r\nContent-Type: text/plain\r\n\r\nA last text part.\r\n--sep--\r\n")
blank = os.path.join(work, "blank_continuation.eml")
with open(blank, "wb") as f:
    f.write(b"From: a@example.com\r\nSubject: first\r\n \t \r\nContent-Type: text/html\r\n\r\n<p>html body</p>\r\n")
for made in (big, blank):
    names.append(os.path.basename(made))
    paths[os.path.basename(made)] = made

checked = 0
for name in names:
    path = paths[name]
    raw = open(path, "rb").read()
    for want in ("", "text/html"):
        out = subprocess.run([driver, "message-text", path, want or "-"], capture_output=True, text=True)
        if out.returncode != 0:
            fail(f"{name} [{want}]: driver failed: {out.stderr.strip()}")
            continue
        hx = out.stdout.strip()
        ours = b"" if hx == "-" else bytes.fromhex(hx)
        parts = expected_parts(raw, want)
        if not matches(normalize(ours), parts):
            fail(f"{name} [{want}]:\n  ours:   {ours[:300]!r}\n  python: {[p for p, _ in parts]!r}"[:2000])
        checked += 1
    for op in ("add-top", "add-end", "replace", "remove"):
        out_path = os.path.join(work, name + "." + op)
        r = subprocess.run([driver, "header", op, path, out_path], capture_output=True, text=True)
        if r.returncode != 0:
            if name == "huge_header_past_limit.eml":
                continue  # refused: its header is past the limits, nothing is written
            fail(f"{name} {op}: {r.stderr.strip()}")
            continue
        new = open(out_path, "rb").read()
        if body_of(new) != body_of(raw):
            fail(f"{name} {op}: the body changed")
        if op == "add-top" and not new.startswith(b"X-Checked: yes"):
            fail(f"{name} {op}: the field is not the first line")
        hdr = email.message_from_bytes(new, policy=email.policy.compat32)
        if op == "replace" and hdr["Subject"] != "replaced":
            fail(f"{name} {op}: Subject is {hdr['Subject']!r}")
        os.unlink(out_path)

print(f"{checked} message/type pairs and {len(names) * 4} rewrites checked, {failures} failures")
sys.exit(1 if failures else 0)
