"""Reads a message file of the flat form (dot-stuffed lines, a last line
".") with Python's email package and checks what a mailing-list copy must
hold. Written from the message forms, independent of the C++ code.

  list_copy_check.py FILE CHECK...

Checks (all must hold; the exit code is 0 when they do, 1 otherwise, with
the failing checks on standard error):
  Name=Value    the (decoded) value of the first field Name is Value
  Name!         the message has no field Name
  #Name=N       the message has exactly N fields Name
  order=A,B,..  fields A, B, ... occur in this order (first occurrences)
  body~Text     the decoded text of the message (lines ended by LF)
                contains Text
  body!~Text    it does not
"""

import email
import email.policy
import sys


def load(path):
    with open(path, "rb") as f:
        data = f.read()
    lines = data.split(b"\r\n") if b"\r\n" in data else data.split(b"\n")
    out = []
    for line in lines:
        if line == b".":
            break
        if line.startswith(b".."):
            line = line[1:]
        out.append(line)
    return email.message_from_bytes(b"\r\n".join(out), policy=email.policy.default)


def body_text(msg):
    part = msg.get_body(preferencelist=("plain", "html")) if msg.is_multipart() else msg
    if part is None:
        return ""
    try:
        text = part.get_content()
    except Exception:  # an undecodable body counts as its raw text
        text = part.get_payload()
    return text.replace("\r\n", "\n")


def main():
    msg = load(sys.argv[1])
    failed = []
    keys = [k.lower() for k in msg.keys()]
    for check in sys.argv[2:]:
        ok = False
        if check.startswith("body!~"):
            ok = check[6:] not in body_text(msg)
        elif check.startswith("body~"):
            ok = check[5:] in body_text(msg)
        elif check.startswith("order="):
            names = [n.lower() for n in check[6:].split(",")]
            try:
                where = [keys.index(n) for n in names]
                ok = where == sorted(where)
            except ValueError:
                ok = False
        elif check.startswith("#"):
            name, _, count = check[1:].partition("=")
            ok = keys.count(name.lower()) == int(count)
        elif check.endswith("!"):
            ok = msg[check[:-1]] is None
        else:
            name, _, value = check.partition("=")
            got = msg[name]
            ok = got is not None and str(got) == value
            if not ok:
                check += " (got %r)" % (None if got is None else str(got))
        if not ok:
            failed.append(check)
    for f in failed:
        print("failed: " + f, file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
