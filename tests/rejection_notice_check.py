"""Reads a rejection notice (flat message file) with Python's email package.

usage: rejection_notice_check.py NOTICE TO SUBJECT

The flat form ends with a line "." and doubles a leading "." of every line;
both are undone first. Checks: no parser defects anywhere, a
multipart/report of report-type delivery-status with two parts, the
notice's To is exactly TO (one address), the second part is message/rfc822
carrying the refused message's header (its Subject is SUBJECT). Prints
"ok" or the first failure, and exits 0 or 1.
"""
import email
import email.errors
import email.policy
import sys


def unstuff(data: bytes) -> bytes:
    if data.endswith(b"\r\n.\r\n"):
        data = data[:-3]
    lines = data.split(b"\r\n")
    return b"\r\n".join(l[1:] if l.startswith(b"..") else l for l in lines)


def defects(msg, embedded=False):
    """The parser's defects of `msg` and its parts. The refused message is
    carried as its header alone, closed by the end delimiter of its own
    multipart boundary: the missing first delimiter of that embedded header
    is by design, every other defect counts."""
    found = [d for d in msg.defects
             if not (embedded and isinstance(d, email.errors.StartBoundaryNotFoundDefect))]
    if msg.is_multipart():
        for part in msg.get_payload():
            found += defects(part, embedded or msg.get_content_type() == "message/rfc822")
    return found


def main() -> int:
    path, to, subject = sys.argv[1], sys.argv[2], sys.argv[3]
    with open(path, "rb") as f:
        msg = email.message_from_bytes(unstuff(f.read()), policy=email.policy.default)
    problems = []
    if defects(msg):
        problems.append("defects: %r" % defects(msg))
    if msg.get_content_type() != "multipart/report":
        problems.append("content type %s" % msg.get_content_type())
    if msg.get_param("report-type") != "delivery-status":
        problems.append("report-type %r" % msg.get_param("report-type"))
    addresses = [a.addr_spec for a in msg["To"].addresses] if msg["To"] else []
    if addresses != [to]:
        problems.append("To %r, want [%r]" % (addresses, to))
    if not str(msg["Subject"]).startswith("Warning: message cannot be accepted"):
        problems.append("Subject %r" % msg["Subject"])
    parts = msg.get_payload() if msg.is_multipart() else []
    if len(parts) != 2:
        problems.append("%d parts" % len(parts))
    else:
        if "message cannot be accepted" not in parts[0].get_content():
            problems.append("first part %r" % parts[0].get_content())
        if parts[1].get_content_type() != "message/rfc822":
            problems.append("second part %s" % parts[1].get_content_type())
        else:
            inner = parts[1].get_payload()[0]
            if str(inner["Subject"]) != subject:
                problems.append("inner Subject %r" % inner["Subject"])
    print("ok" if not problems else "; ".join(problems))
    return 0 if not problems else 1


if __name__ == "__main__":
    sys.exit(main())
