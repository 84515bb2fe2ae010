#!/usr/bin/env python3
"""Independent readers of the challenge-response files.

  challenge_check.py record FILE    "challenge.dat": exactly 1024 bytes, four
                                    slots of 256 bytes (a length byte, the
                                    text, zeros); prints sender, owner, code
                                    and peer, one per line
  challenge_check.py message FILE   a challenge message (a flat message file:
                                    dot-stuffed, ended by a "." line) read by
                                    Python's email package; prints To, From,
                                    Subject, the confirmation URL of the body,
                                    its folder parameter (urllib.parse) and
                                    whether the subject carries the same URL

Exit status 1 with a reason on stderr when the file breaks its layout.
"""
import email
import email.policy
import re
import sys
import urllib.parse


def fail(why):
    sys.stderr.write(why + "\n")
    sys.exit(1)


def record(path):
    data = open(path, "rb").read()
    if len(data) != 1024:
        fail("challenge.dat is %d bytes, want 1024" % len(data))
    out = []
    for i in range(4):
        slot = data[i * 256:(i + 1) * 256]
        n = slot[0]
        if any(slot[1 + n:]):
            fail("slot %d has bytes after its text" % i)
        out.append(slot[1:1 + n].decode("utf-8"))
    code = out[2]
    if not re.fullmatch(r"[A-HJ-NP-Z2-9]{4} [A-HJ-NP-Z2-9]{4}", code):
        fail("code %r is not four, a blank and four" % code)
    if sum(c.isdigit() for c in code) != 2:
        fail("code %r does not hold two digits" % code)
    print("\n".join(out))


def unflatten(data):
    lines = data.split(b"\r\n")
    if len(lines) < 2 or lines[-1] != b"" or lines[-2] != b".":
        fail("the message file does not end with a '.' line")
    lines = lines[:-2]
    return b"\r\n".join(l[1:] if l.startswith(b".") else l for l in lines) + b"\r\n"


def message(path):
    msg = email.message_from_bytes(unflatten(open(path, "rb").read()), policy=email.policy.default)
    if msg.defects:
        fail("defects: %r" % msg.defects)
    body = msg.get_content().replace("\r\n", "\n")
    urls = re.findall(r"\S+\?folder=\S*", body)
    if len(urls) != 1:
        fail("want one confirmation URL in the body, got %r" % urls)
    url = urls[0]
    query = urllib.parse.parse_qs(urllib.parse.urlsplit(url).query)
    folder = query.get("folder", [""])[0]
    subject = str(msg["Subject"])
    print(msg["To"].addresses[0].addr_spec)
    print(msg["From"])
    print(subject)
    print(url)
    print(folder)
    print("subject-url" if url in subject else "no-subject-url")
    print(body.replace("\n", "\\n"))


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("record", "message"):
        fail(__doc__)
    {"record": record, "message": message}[sys.argv[1]](sys.argv[2])


if __name__ == "__main__":
    main()
