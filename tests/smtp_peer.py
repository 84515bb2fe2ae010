#!/usr/bin/env python3
"""An SMTP server on loopback for the Mailer's checks: Debian's aiosmtpd.

The server offers AUTH CRAM-MD5 (a handler mechanism built on aiosmtpd's
challenge_auth), LOGIN and PLAIN (aiosmtpd's own) without TLS, checks one
user's password, refuses the sender "refused@example.net" (550 at MAIL) and
the recipient "nobody@example.com" (550 at RCPT), and records every message
it accepts: envelope sender, recipients, the mechanism and user that
authenticated, and the message bytes as they arrived.

As a module:
    peer = SmtpPeer(mechanisms=("CRAM-MD5", "LOGIN", "PLAIN"))
    peer.port, peer.messages, peer.auth_attempts
    peer.stop()

A server may be slow on purpose: SmtpPeer(data_delay=S) answers the end
of a message's data S seconds after it has taken (recorded) the message,
rcpt_delay=S every RCPT S seconds late.

As a program (for the benchmark and the Mailer's peer test):
    smtp_peer.py serve PORT_FILE [--data-delay S] [--rcpt-delay S] [--record DIR]
                                      serve until killed; the port is written
                                      to PORT_FILE once the server listens;
                                      with --record each message taken is
                                      written to DIR as N.eml (its bytes as
                                      they arrived, unstuffed) and N.env (the
                                      envelope sender and recipients, a line
                                      each)
    smtp_peer.py smtplib PORT         read lines "FILE COUNT" on stdin; send
                                      the message in FILE COUNT times with
                                      smtplib, a connection each (EHLO,
                                      AUTH, MAIL, RCPT, DATA, QUIT), and
                                      answer "SECONDS SENT" per line

Exit status 77 when aiosmtpd is missing (skip), unless CI=true (then 1).
"""

import asyncio
import base64
import hashlib
import hmac
import os
import socket
import sys
import threading
import logging
import time

# aiosmtpd logs a warning about its own deprecated session field on every
# login; only errors of the server are of interest here.
logging.getLogger("mail.log").setLevel(logging.ERROR)

USER = "mailer"
PASSWORD = "s3cret pass"
REFUSED_SENDER = "refused@example.net"
UNKNOWN_RECIPIENT = "nobody@example.com"


def require_aiosmtpd():
    try:
        import aiosmtpd  # noqa: F401
    except ImportError:
        print("aiosmtpd is not installed (Debian: python3-aiosmtpd)")
        sys.exit(1 if os.environ.get("CI") == "true" else 77)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Handler:
    """Records accepted messages and refuses the two marked addresses."""

    def __init__(self, peer):
        self.peer = peer

    async def auth_CRAM__MD5(self, server, args):
        from aiosmtpd.smtp import AuthResult
        self.peer.auth_attempts.append("CRAM-MD5")
        challenge = "<%d.%d@smtp-peer>" % (os.getpid(), time.monotonic_ns())
        answer = await server.challenge_auth(challenge)
        if not isinstance(answer, bytes):
            return AuthResult(success=False, handled=True)  # challenge_auth answered already
        user, _, digest = answer.decode("utf-8", "replace").rpartition(" ")
        want = hmac.new(PASSWORD.encode(), challenge.encode(), hashlib.md5).hexdigest()
        ok = user == USER and hmac.compare_digest(digest, want)
        if ok:
            self.peer.logins.append(("CRAM-MD5", user))
        # Not handled: the server sends 235 or 535 itself.
        return AuthResult(success=ok, handled=False, auth_data=user if ok else None)

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        if address == REFUSED_SENDER:
            return "550 5.7.1 sender refused"
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address == UNKNOWN_RECIPIENT:
            return "550 5.1.1 no such user"
        if self.peer.rcpt_delay:
            await asyncio.sleep(self.peer.rcpt_delay)
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        message = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": list(envelope.rcpt_tos),
            "content": envelope.original_content,
            "authenticated": bool(session.authenticated),
        }
        self.peer.messages.append(message)
        self.peer.record(message)
        # The server has the message; its answer may take a while.
        if self.peer.data_delay:
            await asyncio.sleep(self.peer.data_delay)
        return "250 2.0.0 accepted"


class SmtpPeer:
    def __init__(self, mechanisms=("CRAM-MD5", "LOGIN", "PLAIN"), port=None, data_delay=0, rcpt_delay=0,
                 record_dir=None):
        from aiosmtpd.controller import Controller
        from aiosmtpd.smtp import AuthResult

        self.messages = []
        self.auth_attempts = []
        self.logins = []
        self.data_delay = data_delay
        self.rcpt_delay = rcpt_delay
        self.record_dir = record_dir
        self.recorded = 0

        def authenticator(server, session, envelope, mechanism, auth_data):
            self.auth_attempts.append(mechanism)
            ok = auth_data.login == USER.encode() and auth_data.password == PASSWORD.encode()
            if ok:
                self.logins.append((mechanism, auth_data.login.decode()))
            return AuthResult(success=ok, handled=False)

        excluded = [m for m in ("CRAM-MD5", "LOGIN", "PLAIN") if m not in mechanisms]
        self.port = port or free_port()
        self.controller = Controller(Handler(self), hostname="127.0.0.1", port=self.port,
                                     auth_require_tls=False, authenticator=authenticator,
                                     auth_exclude_mechanism=excluded, decode_data=False)
        self.controller.start()

    def stop(self):
        self.controller.stop()

    def record(self, message):
        """Writes a message taken to the record folder, when there is one."""
        if not self.record_dir:
            return
        self.recorded += 1
        base = os.path.join(self.record_dir, str(self.recorded))
        for suffix, data in ((".env", "\n".join([message["mail_from"]] + message["rcpt_tos"]).encode() + b"\n"),
                             (".eml", message["content"])):
            with open(base + suffix + ".part", "wb") as f:
                f.write(data)
            os.rename(base + suffix + ".part", base + suffix)


def serve(port_file, options):
    peer = SmtpPeer(data_delay=float(options.get("--data-delay", 0)),
                    rcpt_delay=float(options.get("--rcpt-delay", 0)), record_dir=options.get("--record"))
    with open(port_file + ".tmp", "w") as f:
        f.write(str(peer.port))
    os.rename(port_file + ".tmp", port_file)
    # Only the count is kept: the benchmark sends many messages.
    while True:
        time.sleep(1)
        del peer.messages[:]


def send_with_smtplib(port):
    import smtplib
    for line in sys.stdin:
        name, count = line.split()
        data = open(name, "rb").read()
        sent = 0
        start = time.perf_counter()
        for _ in range(int(count)):
            try:
                with smtplib.SMTP("127.0.0.1", port) as s:
                    s.login(USER, PASSWORD)
                    s.sendmail("sender@example.org", ["a@example.com"], data)
                sent += 1
            except (OSError, smtplib.SMTPException):
                pass  # counted as not sent; the benchmark checks the count
        print("%.6f %d" % (time.perf_counter() - start, sent), flush=True)


def main(argv):
    require_aiosmtpd()
    if len(argv) >= 3 and len(argv) % 2 == 1 and argv[1] == "serve":
        options = dict(zip(argv[3::2], argv[4::2]))
        if not set(options) <= {"--data-delay", "--rcpt-delay", "--record"}:
            print(__doc__)
            return 2
        serve(argv[2], options)
    elif len(argv) == 3 and argv[1] == "smtplib":
        send_with_smtplib(int(argv[2]))
    else:
        print(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
