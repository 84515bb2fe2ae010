#!/usr/bin/env python3
"""Reads the files local delivery wrote with Python's email package.

Usage: delivery_files_check.py MANIFEST

Each manifest line is "KIND<TAB>PATH<TAB>EXPECT" (EXPECT optional, ";;"-separated
key=value pairs). Kinds:
  flat     a flat mailbox file: the message, dot-stuffed, ending with CRLF.CRLF
  imap     a folder-form file: a 24-character flags line, then the message
  queue    an outgoing queue file: envelope lines, then a flat message
The message must parse without defects, with a parseable Date. EXPECT keys:
  header=NAME:VALUE   the header NAME has exactly VALUE
  absent=NAME         the header NAME is missing
  dsn=RECIPIENT       the message is a delivery status notification naming only
                      RECIPIENT, with Action delivered and Status 2.0.0
  body=TEXT           the first text part holds TEXT
  bodyline=TEXT       the first text part has a line that is exactly TEXT
  envelope=LINE       the queue envelope holds LINE
Prints one line per file and exits 1 at the first file that does not pass.
"""
import email
import email.policy
import email.utils
import re
import sys


def unstuff(lines):
    """The message of flat-form lines: the final "." line dropped, leading dots undone."""
    if not lines or lines[-1] != b".":
        raise ValueError("flat file without its end line")
    out = []
    for line in lines[:-1]:
        if line.startswith(b"."):
            line = line[1:]
        out.append(line)
    return b"\r\n".join(out) + b"\r\n"


def split_lines(data):
    if not data.endswith(b"\r\n"):
        raise ValueError("file does not end with CRLF")
    return data[:-2].split(b"\r\n")


def read(kind, data):
    envelope = []
    if kind == "imap":
        flags, rest = data.split(b"\r\n", 1)
        if not re.fullmatch(rb"[0-9A-F]{24}", flags):
            raise ValueError("bad flags line %r" % flags)
        return envelope, rest
    lines = split_lines(data)
    if kind == "queue":
        while lines and re.match(rb"(LISTFILE=|ENVID=|RET=|Host: |From: |To: )", lines[0]):
            envelope.append(lines.pop(0).decode())
    return envelope, unstuff(lines)


def check_dsn(msg, recipient):
    if msg.get_content_type() != "multipart/report":
        raise ValueError("not multipart/report: " + msg.get_content_type())
    if msg.get_param("report-type") != "delivery-status":
        raise ValueError("report-type " + str(msg.get_param("report-type")))
    if msg["MIME-Version"] != "1.0":
        raise ValueError("no MIME-Version 1.0")
    parts = msg.get_payload()
    kinds = [p.get_content_type() for p in parts]
    if kinds != ["text/plain", "message/delivery-status", "message/rfc822"]:
        raise ValueError("parts " + repr(kinds))
    blocks = parts[1].get_payload()
    if len(blocks) != 2:
        raise ValueError("expected one per-message and one per-recipient block, got %d" % len(blocks))
    per_message, per_recipient = blocks
    if not per_message["Reporting-MTA"].lower().startswith("dns;"):
        raise ValueError("Reporting-MTA " + str(per_message["Reporting-MTA"]))
    email.utils.parsedate_to_datetime(per_message["Arrival-Date"])
    final = per_recipient["Final-Recipient"]
    kind, _, address = final.partition(";")
    if kind.strip().lower() != "rfc822" or address.strip() != recipient:
        raise ValueError("Final-Recipient " + final)
    if per_recipient["Action"] != "delivered" or per_recipient["Status"] != "2.0.0":
        raise ValueError("Action %s Status %s" % (per_recipient["Action"], per_recipient["Status"]))
    if recipient not in parts[0].get_payload():
        raise ValueError("the text part does not name " + recipient)
    original = parts[2].get_payload()[0]
    if original["Return-Path"] is None:
        raise ValueError("the returned message has no Return-Path")


def first_text(msg):
    for part in msg.walk():
        if part.get_content_maintype() == "text":
            return part.get_content()
    return ""


def check(kind, path, expect):
    with open(path, "rb") as f:
        data = f.read()
    envelope, text = read(kind, data)
    msg = email.message_from_bytes(text, policy=email.policy.default)
    defects = list(msg.defects)
    for part in msg.walk():
        defects += part.defects
    if defects:
        raise ValueError("defects " + repr(defects))
    if msg["Date"] is not None:
        email.utils.parsedate_to_datetime(msg["Date"])
    for item in filter(None, expect.split(";;")):
        key, _, value = item.partition("=")
        if key == "header":
            name, _, want = value.partition(":")
            got = msg[name]
            if got is None or str(got) != want:
                raise ValueError("header %s is %r, want %r" % (name, got, want))
        elif key == "absent":
            if msg[value] is not None:
                raise ValueError("header %s present: %r" % (value, msg[value]))
        elif key == "dsn":
            check_dsn(msg, value)
        elif key == "body":
            if value not in first_text(msg):
                raise ValueError("body lacks %r: %r" % (value, first_text(msg)))
        elif key == "bodyline":
            if value not in first_text(msg).splitlines():
                raise ValueError("no body line %r: %r" % (value, first_text(msg)))
        elif key == "envelope":
            if value not in envelope:
                raise ValueError("envelope lacks %r: %r" % (value, envelope))
        else:
            raise ValueError("unknown expectation " + key)


def main():
    failed = 0
    with open(sys.argv[1], encoding="utf-8") as manifest:
        for line in manifest:
            fields = line.rstrip("\n").split("\t")
            if len(fields) < 2:
                continue
            kind, path = fields[0], fields[1]
            expect = fields[2] if len(fields) > 2 else ""
            try:
                check(kind, path, expect)
                print("ok", kind, path)
            except Exception as e:  # noqa: BLE001 - every failure is reported
                print("FAIL", kind, path, e)
                failed = 1
    return failed


if __name__ == "__main__":
    sys.exit(main())
