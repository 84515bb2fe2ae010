#!/usr/bin/env python3
"""A queue runner for the outgoing queue's checks, written from the
envelope table of the queue file, sending to Debian's aiosmtpd.

A queue file (".tmp"; ".tm$" files are never taken) is a text with CR LF
line ends:
    LISTFILE=<file>       optional, first
    ENVID=<text>          optional
    RET=<text>            optional
    Host: <host>          optional: the host to send to instead of the MX
    From: <sender>        always: the envelope sender in angle brackets
    To: <recipient>       always once: as in the recipient list (angle
                          brackets, an optional " NOTIFY=..." part)
    To: <recipient>       up to 100 more: bare addresses
    <the message>         the rest of the file: the message as received
                          over SMTP, dot-stuffed, ending with "\r\n.\r\n"

For each file the runner sends MAIL FROM with the sender, one RCPT TO per
recipient (without brackets and NOTIFY part) and DATA with the message
bytes exactly as they stand (they are already stuffed and end with the
final "."), to aiosmtpd on a free loopback port.

    queue_runner.py QUEUE_FOLDER EXPECT_JSON

EXPECT_JSON lists, in the order of the queue file names, one object per
file: {"from": bare sender, "to": [bare recipients], "host": host or null,
"envid": text or null, "ret": text or null, "listfile": text or null,
"original": path of the message file queued, "prefix": optional text the
copy carries before the original, such as a list's own mark}. Every file must reach the
server with that envelope, and the message the server took must be the
original message unstuffed (what an SMTP server stores). Exit 0 when all
agree, 1 otherwise; 77 when aiosmtpd is missing (1 under CI=true).
"""

import json
import os
import smtplib
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import smtp_peer  # noqa: E402

OPTIONAL = ("LISTFILE=", "ENVID=", "RET=", "Host: ")


def bare(address):
    """The address between angle brackets, without a NOTIFY part."""
    text = address.strip()
    if "<" in text and ">" in text:
        text = text[text.rindex("<") + 1:text.index(">", text.rindex("<"))]
    return text.split(" NOTIFY=")[0].strip()


def parse_queue_file(data):
    """(envelope dict, message bytes); raises ValueError on a bad file."""
    env = {"listfile": None, "envid": None, "ret": None, "host": None, "from": None, "to": []}
    pos = 0
    keys = {"LISTFILE=": "listfile", "ENVID=": "envid", "RET=": "ret", "Host: ": "host"}
    while True:
        end = data.find(b"\r\n", pos)
        if end < 0:
            raise ValueError("envelope without end")
        line = data[pos:end].decode("utf-8", "surrogateescape")
        if env["from"] is None:
            for prefix in OPTIONAL:
                if line.startswith(prefix):
                    if env["to"] or env[keys[prefix]] is not None:
                        raise ValueError("envelope line out of order: " + line)
                    env[keys[prefix]] = line[len(prefix):]
                    break
            else:
                if not line.startswith("From: "):
                    raise ValueError("no From line: " + line)
                env["from"] = line[len("From: "):]
            pos = end + 2
            continue
        if line.startswith("To: ") and len(env["to"]) < 101:
            env["to"].append(line[len("To: "):])
            pos = end + 2
            continue
        break
    if not env["to"]:
        raise ValueError("no To line")
    return env, data[pos:]


def unstuff(flat):
    """What an SMTP server keeps of a flat message: the final "." line
    removed, one leading "." of each line dropped."""
    if not flat.endswith(b"\r\n.\r\n"):
        raise ValueError("the message does not end with the final '.' line")
    lines = flat[:-3].split(b"\r\n")
    return b"\r\n".join(l[1:] if l.startswith(b".") else l for l in lines)


def send(port, env, message):
    client = smtplib.SMTP("127.0.0.1", port, timeout=30)
    try:
        client.ehlo("queue-runner")
        code, reply = client.mail(bare(env["from"]))
        if code != 250:
            raise RuntimeError("MAIL: %d %r" % (code, reply))
        for rcpt in env["to"]:
            code, reply = client.rcpt(bare(rcpt))
            if code != 250:
                raise RuntimeError("RCPT: %d %r" % (code, reply))
        client.putcmd("data")
        code, reply = client.getreply()
        if code != 354:
            raise RuntimeError("DATA: %d %r" % (code, reply))
        client.send(message)
        code, reply = client.getreply()
        if code != 250:
            raise RuntimeError("end of data: %d %r" % (code, reply))
        client.quit()
    finally:
        client.close()


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    smtp_peer.require_aiosmtpd()
    folder, expect_file = sys.argv[1], sys.argv[2]
    with open(expect_file) as f:
        expected = json.load(f)
    names = sorted(n for n in os.listdir(folder) if n.endswith(".tmp"))
    failures = []
    if len(names) != len(expected):
        failures.append("%d queue files, %d expected: %s" % (len(names), len(expected), names))
    peer = smtp_peer.SmtpPeer()
    try:
        for name, want in zip(names, expected):
            with open(os.path.join(folder, name), "rb") as f:
                data = f.read()
            try:
                env, message = parse_queue_file(data)
            except ValueError as e:
                failures.append("%s: %s" % (name, e))
                continue
            got = {k: env[k] for k in ("listfile", "envid", "ret", "host")}
            for k in got:
                if got[k] != want.get(k):
                    failures.append("%s: %s is %r, want %r" % (name, k, got[k], want.get(k)))
            if [bare(t) for t in env["to"]] != want["to"] or bare(env["from"]) != want["from"]:
                failures.append("%s: envelope %r -> %r, want %r -> %r" %
                                (name, env["from"], env["to"], want["from"], want["to"]))
                continue
            with open(want["original"], "rb") as f:
                original = want.get("prefix", "").encode() + f.read()
            if message != original:
                failures.append("%s: the message is not the original file" % name)
                continue
            before = len(peer.messages)
            try:
                send(peer.port, env, message)
            except (OSError, RuntimeError, smtplib.SMTPException) as e:
                failures.append("%s: sending failed: %s" % (name, e))
                continue
            if len(peer.messages) != before + 1:
                failures.append("%s: the server recorded nothing" % name)
                continue
            arrived = peer.messages[-1]
            # aiosmtpd keeps the null reverse path as "<>".
            arrived_from = "" if arrived["mail_from"] == "<>" else arrived["mail_from"]
            if arrived_from != want["from"] or arrived["rcpt_tos"] != want["to"]:
                failures.append("%s: the server took %r -> %r" % (name, arrived["mail_from"], arrived["rcpt_tos"]))
            if arrived["content"] != unstuff(original):
                failures.append("%s: the server took another body (%d bytes, want %d)" %
                                (name, len(arrived["content"]), len(unstuff(original))))
    finally:
        peer.stop()
    for f in failures:
        print(f)
    print("%d queue files sent, %d failures" % (len(names), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
