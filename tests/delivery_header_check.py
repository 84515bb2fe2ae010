"""Parses every header block that delivery_header_driver wrote with Python's
email package: the fields must be exactly those listed in NAME.fields, in
order, without parser defects; every Date and the date of every Received
line must parse with email.utils.parsedate_to_datetime and carry a zone;
a Received line names one recipient ("for <...>;") exactly when the case
says so.

    delivery_header_check.py DRIVER OUT_FOLDER
"""
import email
import email.policy
import email.utils
import os
import re
import subprocess
import sys


def main():
    driver, folder = sys.argv[1], sys.argv[2]
    os.makedirs(folder, exist_ok=True)
    subprocess.run([driver, folder], check=True)
    failures = 0
    cases = sorted(n[:-4] for n in os.listdir(folder) if n.endswith(".eml"))
    if len(cases) < 6:
        print("expected at least 6 cases, got", len(cases))
        return 1
    for name in cases:
        with open(os.path.join(folder, name + ".eml"), "rb") as f:
            data = f.read()
        with open(os.path.join(folder, name + ".fields")) as f:
            want = [l.strip() for l in f if l.strip()]
        want_for = "for" in want
        want = [w for w in want if w != "for"]
        msg = email.message_from_bytes(data, policy=email.policy.compat32)
        got = list(msg.keys())
        problems = []
        if got != want:
            problems.append("fields %r, want %r" % (got, want))
        if msg.defects:
            problems.append("defects %r" % msg.defects)
        part = msg.get_payload(0) if msg.is_multipart() else msg
        if part.get_payload().replace("\r\n", "\n").strip() != "body line":
            problems.append("body %r" % part.get_payload())
        for value in msg.get_all("Date", []):
            d = email.utils.parsedate_to_datetime(value)
            if d is None or d.tzinfo is None:
                problems.append("Date %r" % value)
        for value in msg.get_all("Received", []):
            flat = re.sub(r"\s+", " ", value)
            date = flat.rsplit(";", 1)[1].strip()
            d = email.utils.parsedate_to_datetime(date)
            if d is None or d.tzinfo is None:
                problems.append("Received date %r" % date)
            has_for = re.search(r" for <[^>]*>;", flat) is not None
            if has_for != want_for:
                problems.append("Received for-part %r, want %r: %r" % (has_for, want_for, flat))
            if not re.match(r"from \S.* by mail\.example\.com \(.*\) with (SMTP|ESMTP|ASMTP)( \(SSL\))? id [A-Z]{3}[0-9]{5}", flat):
                problems.append("Received form %r" % flat)
        if problems:
            failures += 1
            print("%s: %s" % (name, "; ".join(problems)))
        else:
            print("%s: ok (%s)" % (name, ", ".join(got)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
