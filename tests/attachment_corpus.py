#!/usr/bin/python3
"""Writes a message corpus of real-world attachment shapes and what Python's
email package and uudecode make of it.

usage: attachment_corpus.py OUT_DIR

OUT_DIR/message.eml   the message (CR LF, not dot-stuffed)
OUT_DIR/named/NNN     the decoded payload of each part that has a file name,
                      in the order of email's walk()
OUT_DIR/names.txt     their names (get_filename), one a line
OUT_DIR/uu/NNN        each uuencoded block as uudecode writes it
"""
import base64
import email
import os
import quopri
import random
import subprocess
import sys
import tempfile

out = sys.argv[1]
rng = random.Random(52)


def blob(n):
    return bytes(rng.randrange(256) for _ in range(n))


def crlf(b):
    return b.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")


def b64_lines(data, width):
    text = base64.b64encode(data)
    return b"\r\n".join(text[i:i + width] for i in range(0, len(text), width)) + b"\r\n"


def uuencode(data, name):
    with tempfile.NamedTemporaryFile() as f:
        f.write(data)
        f.flush()
        r = subprocess.run(["uuencode", f.name, name], check=True, capture_output=True)
    return crlf(r.stdout)


long8 = ("\u00e9t\u00e9 " * 90).encode("utf-8")  # 8-bit, far over 255 bytes
qp_text = crlf(b"caf\xe9 = ok\n.a line with a dot\n..two dots\n" + b"w" * 300 + b" end\n" + b"last")
qp_body = crlf(quopri.encodestring(qp_text))
uu_data = blob(45 * 3 + 14)  # the last line's length character is "."
uu_block = uuencode(uu_data, "dir/../uu data.bin")

parts = [
    b"From: Ann <ann@example.com>\r\nTo: bob@example.org\r\nSubject: corpus\r\nMIME-Version: 1.0\r\n"
    b"Content-Type: multipart/mixed; boundary=\"outer\"\r\n\r\nThis is a preamble.\r\n",
    b"--outer\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
    b"Hello\r\n.a body line with a dot\r\n" + long8 + b"\r\n",
    b"--outer\r\nContent-Type: application/octet-stream; name=\"data.bin\"\r\nContent-Transfer-Encoding: base64\r\n"
    b"Content-Disposition: attachment; filename=\"data.bin\"\r\n\r\n" + b64_lines(blob(5000), 76),
    b"--outer\r\nContent-Type: application/octet-stream; name=\"odd.bin\"\r\nContent-Transfer-Encoding: Base64\r\n\r\n"
    + b64_lines(blob(1001), 70),
    b"--outer\r\nContent-Type: text/plain; charset=iso-8859-1; name=\"qp.txt\"\r\n"
    b"Content-Transfer-Encoding: quoted-printable\r\n\r\n" + qp_body + b"\r\n",
    b"--outer\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Disposition: attachment; filename=\"long.txt\"\r\n"
    b"Content-Transfer-Encoding: 8bit\r\n\r\n" + long8 + b"\r\n." + long8 + b"\r\n..\r\n.\r\nend\r\n",
    b"--outer\r\nContent-Type: multipart/alternative; boundary=\"outer-inner\"\r\n\r\n"
    b"--outer-inner\r\nContent-Type: text/plain\r\n\r\nalternative\r\n"
    b"--outer-inner\r\nContent-Type: text/html\r\n\r\n<p>alternative</p>\r\n"
    b"--outer-inner\r\nContent-Type: image/png; name=\"nested.png\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
    + b64_lines(blob(777), 76) + b"--outer-inner--\r\nepilogue of the inner level\r\n",
    b"--outer\r\nContent-Type: message/rfc822\r\n\r\n"
    b"From: Carl <carl@example.net>\r\nSubject: forwarded\r\nMIME-Version: 1.0\r\n"
    b"Content-Type: multipart/mixed; boundary=\"fwd\"\r\n\r\n"
    b"--fwd\r\nContent-Type: text/plain\r\n\r\nforwarded body\r\n"
    b"--fwd\r\nContent-Type: application/pdf; name=\"inner.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
    + b64_lines(blob(3000), 76) +
    b"--fwd\r\nContent-Type: text/plain; name=\"inner-qp.txt\"\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
    + qp_body + b"--fwd--\r\n",
    b"--outer\r\nContent-Type: text/plain\r\n\r\nA uuencoded file follows.\r\n" + uu_block + b"and text after it\r\n",
    b"--outer--\r\n",
]
message = b"".join(parts)
os.makedirs(os.path.join(out, "named"), exist_ok=True)
os.makedirs(os.path.join(out, "uu"), exist_ok=True)
with open(os.path.join(out, "message.eml"), "wb") as f:
    f.write(message)

msg = email.message_from_bytes(message)
names = []
for part in msg.walk():
    name = part.get_filename()
    if not name:
        continue
    with open(os.path.join(out, "named", "%03d" % len(names)), "wb") as f:
        f.write(part.get_payload(decode=True))
    names.append(name)
with open(os.path.join(out, "names.txt"), "w") as f:
    f.write("".join(n + "\n" for n in names))

block = os.path.join(out, "block.uue")
with open(block, "wb") as f:
    f.write(uu_block)
subprocess.run(["uudecode", "-o", os.path.join(out, "uu", "000"), block], check=True)
with open(os.path.join(out, "uu", "000"), "rb") as f:
    assert f.read() == uu_data, "uudecode disagrees with the data encoded"
