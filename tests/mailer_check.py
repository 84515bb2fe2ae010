#!/usr/bin/env python3
"""The Mailer, IMMessage and TDP objects driven by name from a script.

A script registers libtarnollcom.so (DllRegisterServer into a registry file
of its own) and creates "TarnollCOM.Mailer" through the client runtime
libcomrt.so (ctypes), as an outside program does. The Mailer sends to
Debian's aiosmtpd on a free loopback port (smtp_peer.py); what arrived is
parsed by Python's email package, never by our code.

Checked:
- messages with a text or HTML body, attachments, an embedded image and
  non-ASCII headers (encoded by EncodeHeader) arrive, and Python's email
  package finds the same parts, file names, bytes, Content-ID, decoded
  subject and names; envelope recipients include Bcc, which no header names;
- AUTH CRAM-MD5, LOGIN and PLAIN (a server offering only that one) succeed
  with the right password and fail with a wrong one (Result -3, Response
  the server's last EHLO line);
- a refused sender and a refused recipient give Result -3 with the server's
  reply; no server gives -2 and "Could not connect to host " + RemoteHost;
- a body line "." and a Subject holding line breaks cannot end the message
  or add a header;
- a body whose lines end in LF or CR alone arrives line for line, its "."
  lines kept (CR LF on the wire, stuffed after that).

Usage: mailer_check.py LIBTARNOLLCOM LIBCOMRT
Ends with "N passed, M failed"; exit 0 only when nothing failed, 77 when
aiosmtpd is missing (1 under CI=true).
"""

import ctypes
import email
import email.header
import email.policy
import email.utils
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import smtp_peer  # noqa: E402
from check_helpers import run_checks  # noqa: E402
from automation_road import Checks, Obj, Runtime  # noqa: E402


def decoded(value):
    return str(email.header.make_header(email.header.decode_header(value)))


def set_props(obj, **props):
    for name, value in props.items():
        hr, _ = obj.call(name, value, kind=4)
        if hr != 0:
            raise RuntimeError("put %s failed: %#x" % (name, hr & 0xFFFFFFFF))


def compose_and_send(c, rt, port, work):
    peer_files = {}
    blob = bytes(range(256)) * 40 + os.urandom(3000)
    peer_files["data.bin"] = blob
    png = b"\x89PNG\r\n\x1a\n" + os.urandom(500)
    peer_files["Logo.PNG"] = png
    for name, data in peer_files.items():
        with open(os.path.join(work, name), "wb") as f:
            f.write(data)
    body_file = os.path.join(work, "body.txt")
    with open(body_file, "wb") as f:
        f.write(b".\r\nline after a lone dot\r\n..two dots\r\n")

    m = rt.create("TarnollCOM.Mailer")
    set_props(m, RemoteHost="127.0.0.1:%d" % port, Charset="utf-8", FromAddress="jorg@example.org",
              MailFrom="jorg@example.org", Helo="client.test")
    set_props(m, Subject=m("EncodeHeader", "Grüße aus Köln – Bericht"),
              FromName=m("EncodeHeader", "Jörg Müller"))
    m("AddRecipient", "anna@example.com", m("EncodeHeader", "Anna Ström"))
    m("AddRecipient", "Bob Plain", "bob@example.com")       # name and address swapped
    m("AddCc", "", "carl@example.com")                      # address given as the name
    m("AddBcc", "hidden@example.com", "Hidden")
    m("AddReplyTo", "replies@example.org", "Replies")
    m("AddCustomHeader", "X-Check: one")
    set_props(m, BodyText="Grüße, Welt!\r\n")
    m("AppendBodyFromFile", body_file)
    m("AddAttachment", os.path.join(work, "data.bin"))
    m("AddEmbeddedImage", os.path.join(work, "Logo.PNG"), "<logo@check>")
    c.eq(m("SendMail"), True, "SendMail with parts")
    c.eq(m.get("Result"), 1, "Result 1")
    c.eq(m.get("Response"), "", "Response empty")
    c.eq(len(peer.messages), 1, "one message arrived")
    if not peer.messages:
        return
    got = peer.messages[-1]
    c.eq(got["mail_from"], "jorg@example.org", "envelope sender")
    c.eq(sorted(got["rcpt_tos"]), sorted(["anna@example.com", "bob@example.com", "carl@example.com",
                                          "hidden@example.com"]), "envelope recipients (Bcc included)")
    msg = email.message_from_bytes(got["content"], policy=email.policy.default)
    c.eq(decoded(msg["Subject"]), "Grüße aus Köln – Bericht", "decoded Subject")
    from_name, from_addr = email.utils.parseaddr(str(msg["From"]))
    c.eq((from_name, from_addr), ("Jörg Müller", "jorg@example.org"), "decoded From")
    to = email.utils.getaddresses([str(msg["To"])])
    c.eq(to, [("Anna Ström", "anna@example.com"), ("Bob Plain", "bob@example.com")], "To entries")
    c.eq(email.utils.getaddresses([str(msg["Cc"])]), [("", "carl@example.com")], "Cc entry")
    c.eq(email.utils.getaddresses([str(msg["Reply-To"])]), [("Replies", "replies@example.org")], "Reply-To")
    c.eq(msg["Bcc"], None, "no Bcc header")
    c.eq(str(msg["X-Check"]), "one", "custom header")
    c.eq(msg.get_content_type(), "multipart/mixed", "multipart/mixed")
    c.eq(len(msg.defects), 0, "no defects in the message")
    parts = list(msg.iter_parts())
    c.eq(len(parts), 3, "three parts")
    if len(parts) != 3:
        return
    text = parts[0]
    c.eq(text.get_content_type(), "text/plain", "text part type")
    c.eq(text.get_content_charset(), "utf-8", "text part charset")
    c.eq(text.get_payload(decode=True),
         "Grüße, Welt!\r\n.\r\nline after a lone dot\r\n..two dots\r\n\r\n".encode(),
         "text part bytes (dots as written)")
    att = parts[1]
    c.eq(att.get_content_type(), "application/octet-stream", "attachment type")
    c.eq(att.get_filename(), "data.bin", "attachment name")
    c.eq(att.get_payload(decode=True), blob, "attachment bytes")
    img = parts[2]
    c.eq(img.get_content_type(), "image/png", "image type from the upper-case extension")
    c.eq(img.get_filename(), "Logo.PNG", "image name")
    c.eq(str(img["Content-ID"]), "<logo@check>", "Content-ID")
    c.eq(img.get_payload(decode=True), png, "image bytes")

    # The same object sends again to other recipients: an HTML body, no parts.
    m("ResetRecipients")
    m("AddRecipient", "dora@example.com", "")
    set_props(m, IsHTML=True, BodyText="<p>Hallo <b>Dora</b></p>")
    m("Reset")
    set_props(m, RemoteHost="127.0.0.1:%d" % port, IsHTML=True, BodyText="<p>Hallo</p>", Subject="Plain",
              Charset="iso-8859-1", ContentTransferEncoding="8bit")
    m("AddRecipient", "dora@example.com", "")
    c.eq(m("SendMail"), True, "SendMail HTML after Reset")
    html = email.message_from_bytes(peer.messages[-1]["content"], policy=email.policy.default)
    c.eq(html.get_content_type(), "text/html", "HTML type")
    c.eq(html.get_content_charset(), "iso-8859-1", "HTML charset")
    c.eq(str(html["Content-Transfer-Encoding"]), "8bit", "transfer-encoding label")
    c.eq(html.get_payload(decode=True), b"<p>Hallo</p>\r\n\r\n", "HTML body bytes")
    c.eq(str(html["From"]), "<>", "From without an address")
    c.eq(peer.messages[-1]["mail_from"], "<>", "empty envelope sender (MAIL From:<>)")
    m.release()


def injection(c, rt, port):
    m = rt.create("TarnollCOM.Mailer")
    set_props(m, RemoteHost="127.0.0.1:%d" % port,
              Subject="a\r\n.\r\nMAIL FROM:<evil@x>\r\nBcc: evil@example.com",
              BodyText="first\r\n.\r\nRCPT TO:<evil@x>\r\n")
    m("AddRecipient", "anna@example.com", "Anna\r\nBcc: evil2@example.com")
    m("AddCustomHeader", "X-A: 1\r\n.\r\nX-B: 2")
    before = len(peer.messages)
    c.eq(m("SendMail"), True, "SendMail with hostile texts")
    c.eq(len(peer.messages), before + 1, "exactly one message")
    got = peer.messages[-1]
    c.eq(got["rcpt_tos"], ["anna@example.com"], "no recipient added by a text")
    msg = email.message_from_bytes(got["content"], policy=email.policy.default)
    c.eq(msg["Bcc"], None, "no Bcc header added by a text")
    c.eq(msg.get_payload(decode=True), b"first\r\n.\r\nRCPT TO:<evil@x>\r\n\r\n\r\n", "body intact")
    # An address holding a line break never reaches the envelope.
    m("ResetRecipients")
    m("AddRecipient", "<x@example.com\r\nRCPT TO:evil@example.com>", "")
    c.eq(m("SendMail"), False, "recipient with a line break refused")
    c.eq(len(peer.messages), before + 1, "nothing more arrived")
    m.release()


def line_ends(c, rt, port, work):
    """A body with LF or CR line ends arrives line for line, its "." lines kept:
    every line end goes out as CR LF (RFC 5321 2.3.8), stuffed after that."""
    body_file = os.path.join(work, "lf_body.txt")
    with open(body_file, "wb") as f:
        f.write(b".\nfrom the file\n")
    cases = (
        ("LF ends", b"one\ntwo\n.\nthree\n", None, b"one\r\ntwo\r\n.\r\nthree\r\n"),
        ("CR ends", b"one\r.\rtwo", None, b"one\r\n.\r\ntwo"),
        ("CR LF ends (unchanged)", b"one\r\n.\r\ntwo\r\n", None, b"one\r\n.\r\ntwo\r\n"),
        ("LF ends and a file of LF ends", b"first\n", body_file, b"first\r\n.\r\nfrom the file\r\n"),
    )
    for why, body, append, want in cases:
        m = rt.create("TarnollCOM.Mailer")
        set_props(m, RemoteHost="127.0.0.1:%d" % port, Subject=why, BodyText=body.decode())
        if append:
            m("AppendBodyFromFile", append)
        m("AddRecipient", "anna@example.com", "")
        before = len(peer.messages)
        c.eq(m("SendMail"), True, why + ": SendMail")
        c.eq(len(peer.messages), before + 1, why + ": one message")
        content = peer.messages[-1]["content"]
        c.eq(content.replace(b"\r\n", b"").count(b"\n") + content.replace(b"\r\n", b"").count(b"\r"), 0,
             why + ": no bare CR or LF arrived")
        msg = email.message_from_bytes(content, policy=email.policy.default)
        c.eq(msg.get_payload(decode=True), want + b"\r\n\r\n", why + ": the body line for line")
        m.release()


def authentication(c, rt):
    for mech in ("CRAM-MD5", "LOGIN", "PLAIN"):
        p = smtp_peer.SmtpPeer(mechanisms=(mech,))
        try:
            for password, want in ((smtp_peer.PASSWORD, 1), ("wrong", -3)):
                m = rt.create("TarnollCOM.Mailer")
                set_props(m, RemoteHost="127.0.0.1:%d" % p.port, UserName=smtp_peer.USER, Password=password,
                          Subject="auth " + mech)
                m("AddRecipient", "anna@example.com", "")
                sent = m("SendMail")
                c.eq((sent, m.get("Result")), (want == 1, want), "%s with %s password" % (mech, "the right"
                                                                                          if want == 1 else "a wrong"))
                if want == -3:
                    c.eq(m.get("Response"), "250 HELP", mech + ": Response is the last EHLO line")
                m.release()
            c.eq(p.auth_attempts, [mech, mech], mech + " was the mechanism used")
            c.eq(p.logins, [(mech, smtp_peer.USER)], mech + " logged in once")
            c.eq(len(p.messages), 1, mech + ": one message accepted")
        finally:
            p.stop()


def failures(c, rt, port):
    m = rt.create("TarnollCOM.Mailer")
    set_props(m, RemoteHost="127.0.0.1:%d" % port, MailFrom=smtp_peer.REFUSED_SENDER)
    m("AddRecipient", "anna@example.com", "")
    c.eq(m("SendMail"), False, "refused sender: SendMail false")
    c.eq((m.get("Result"), m.get("Response")), (-3, "550 5.7.1 sender refused"), "refused sender")
    set_props(m, MailFrom="ok@example.org")
    m("AddRecipient", smtp_peer.UNKNOWN_RECIPIENT, "")
    c.eq(m("SendMail"), False, "refused recipient: SendMail false")
    c.eq((m.get("Result"), m.get("Response")), (-3, "550 5.1.1 no such user"), "refused recipient")
    closed = smtp_peer.free_port()
    set_props(m, RemoteHost="127.0.0.1:%d" % closed)
    c.eq(m("SendMail"), False, "no server: SendMail false")
    c.eq((m.get("Result"), m.get("Response")), (-2, "Could not connect to host 127.0.0.1:%d" % closed),
         "no server")
    m("Reset")
    c.eq((m.get("Result"), m.get("Response"), m.get("RemoteHost")), (0, "", "localhost"), "Reset")
    m.release()


def run(libtarnollcom, libcomrt, work):
    global peer
    c = Checks()
    registry = os.path.join(work, "registry.ini")
    open(registry, "wb").close()
    os.environ["MAILSUITE_REGISTRY"] = registry
    os.environ["MAILSUITE_RUN_DIR"] = os.path.join(work, "run")
    lib = ctypes.CDLL(libtarnollcom)
    c.eq(lib.DllRegisterServer(), 0, "DllRegisterServer")
    reg = open(registry, encoding="utf-8").read()
    for prog in ("TarnollCOM.Mailer", "TarnollCOM.IMMessage", "TarnollCOM.TDP"):
        c.eq("[HKEY_CLASSES_ROOT\\%s\\CLSID]" % prog in reg, True, "registered " + prog)
    rt = Runtime(libcomrt)
    peer = smtp_peer.SmtpPeer()
    try:
        compose_and_send(c, rt, peer.port, work)
        injection(c, rt, peer.port)
        line_ends(c, rt, peer.port, work)
        failures(c, rt, peer.port)
    finally:
        peer.stop()
    authentication(c, rt)
    return c


def main(argv):
    smtp_peer.require_aiosmtpd()
    return run_checks(argv, 2, "mailer_check_", run, __doc__)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
