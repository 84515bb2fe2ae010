#!/usr/bin/env python3
"""The message corpus of the benchmarks: realistic mail of 2 KB to 2 MB.

    make_corpus.py write            # bench/data/corpus.tar.xz and corpus.tsv, from the fixed seed
    make_corpus.py check            # regenerates in memory; every message equals the archive's and the list's

Every message is made from one seeded generator, so the same script gives
the same bytes everywhere. Shapes (in turn, each in every size class):
  plain        text/plain, 7bit or quoted-printable
  html         text/html only (a newsletter), quoted-printable
  alternative  multipart/alternative: text/plain and text/html
  attachment   multipart/mixed: a text and a Base64 attachment
  qp_attach    multipart/mixed: a text and a quoted-printable text attachment
  forwarded    multipart/mixed: a note and a message/rfc822 (with its own parts)
Wording is spam-like or ham-like by turns (the "wording" column). Sizes come
in classes (2 KB, 4 KB, 16 KB, 64 KB, 256 KB, 1 MB, 2 MB; from 16 KB up a
message is within 10% of its class; a multipart message has a floor of its
own, so the 4 KB class is within 16% and the 2 KB class 0.65 to 1.6 times), fewer of the large ones, as in real mail. Some
attachments carry the ClamAV test marker of tests/clamav_peer.h, only in
their decoded bytes ("infected" column).

The stored form: CR LF line ends, no line begins with "." (so the flat
form only adds the final ".\\r\\n"), every line within 998 bytes.
To keep the committed bytes small, texts are drawn from a pool of
sentences and attachments from a pool of binary blocks that each fill
whole Base64 lines: xz stores a repeat as a reference.

The list (corpus.tsv): file, bytes, size class, shape, wording, infected,
sha256 of the bytes.
"""

import base64
import email
import email.policy
import hashlib
import io
import os
import quopri
import random
import sys
import tarfile

SEED = 61
HERE = os.path.dirname(os.path.abspath(__file__))
ARCHIVE = os.path.join(HERE, "corpus.tar.xz")
LISTING = os.path.join(HERE, "corpus.tsv")
MARKER = b"MAILSUITE-TEST-MARKER-7f3a"  # kClamMarker of tests/clamav_peer.h

KB = 1024
CLASSES = [(2 * KB, 80), (4 * KB, 70), (16 * KB, 60), (64 * KB, 40), (256 * KB, 24), (1024 * KB, 8), (2048 * KB, 6)]
SHAPES = ["plain", "html", "alternative", "attachment", "qp_attach", "forwarded"]

HAM_WORDS = (
    "the project meeting moved to thursday agenda quarterly report budget review team schedule please find "
    "attached figures draft minutes customer invoice delivery order shipment warehouse release notes version "
    "server backup migration database contract renewal office holiday training workshop lunch deadline "
    "feedback proposal design document summary update regards thanks colleague department manager sales "
    "forecast revenue account support ticket issue resolved tomorrow morning afternoon conference call "
    "presentation slides spreadsheet analysis results test plan kitchen garden weekend family photos trip "
    "hotel booking flight itinerary library lecture seminar student course homework grade semester research "
    "paper review committee travel expenses receipt approval signature board members annual general"
).split()
SPAM_WORDS = (
    "free offer winner cash prize guaranteed cheap pills viagra cialis pharmacy discount limited time act now "
    "click here unsubscribe million dollars bank transfer beneficiary urgent confidential investment profit "
    "lottery claim casino bonus credit loan approved mortgage rates lowest price order today satisfaction "
    "risk weight loss miracle amazing opportunity income home business earn extra money online dating singles "
    "replica watches luxury rolex designer sale save percent exclusive deal congratulations selected account "
    "verify password suspended update billing information refund bitcoin wallet crypto trading double"
).split()
SPAM_PHRASES = [
    "Dear Friend,", "CLICK HERE to claim your prize!", "100% FREE and no obligation.", "Act now, this offer expires soon!",
    "You have been selected as a winner.", "No credit check required.", "Lose weight fast with our miracle formula.",
    "This is not spam, you signed up for this list.", "To be removed from our mailing list, reply with REMOVE.",
    "Earn $5,000 a week working from home!", "Buy cheap V1AGRA online without prescription.",
    "I am the son of the late minister and need your assistance to transfer US$25,000,000.",
    "Your account has been suspended, verify your password here.", "Limited time offer: 80% OFF all products!",
    "GUARANTEED results or your money back!!!", "Meet hot singles in your area tonight.",
]
HAM_PHRASES = [
    "Hi all,", "Thanks for the quick reply.", "See you at the meeting on Thursday.", "Best regards,",
    "Please find the report attached.", "Let me know if you have any questions.", "Kind regards,",
    "I have updated the document with your comments.", "The build passed on all platforms.",
    "Could you review the draft before Friday?", "Cheers,", "Sorry for the late answer.",
]
UTF8_WORDS = ["café", "naïve", "Grüße", "déjà", "Zürich", "señor", "Ελλάδα", "über", "façade", "Malmö"]
HOSTS_HAM = ["example.com", "example.org", "example.net", "mail.example.com", "lists.example.org"]
HOSTS_SPAM = ["cheap-deals.example", "win-prize.example", "pharma-shop.example", "secure-login.example", "bit.example"]
ATTACH_KINDS = [("report.pdf", "application/pdf"), ("photos.zip", "application/zip"),
                ("scan.jpg", "image/jpeg"), ("minutes.docx",
                                             "application/vnd.openxmlformats-officedocument.wordprocessingml.document"),
                ("invoice.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet")]
TEXT_ATTACH = [("notes.txt", "text/plain"), ("figures.csv", "text/csv"), ("meeting.ics", "text/calendar")]


class Maker:
    def __init__(self, seed):
        self.main_rng = self.rng = self.msg_rng = random.Random(seed)
        r = self.rng
        self.pools = {}
        for wording, words, phrases in (("ham", HAM_WORDS, HAM_PHRASES), ("spam", SPAM_WORDS, SPAM_PHRASES)):
            pool = []
            for _ in range(500):
                n = r.randrange(6, 18)
                ws = [r.choice(words if r.random() < 0.8 else HAM_WORDS + SPAM_WORDS) for _ in range(n)]
                if r.random() < 0.08:
                    ws.insert(r.randrange(len(ws)), r.choice(UTF8_WORDS))
                s = " ".join(ws)
                s = s[0].upper() + s[1:] + r.choice([".", ".", ".", "!", "?"])
                if r.random() < 0.15:
                    s = r.choice(phrases) + " " + s
                pool.append(s)
            self.pools[wording] = pool
        # Binary blocks of 57 * 18 bytes: each fills 18 whole Base64 lines.
        self.blocks = [bytes(r.getrandbits(8) for _ in range(57 * 18)) for _ in range(48)]

    # --- texts -------------------------------------------------------------

    def paragraph(self, wording):
        r = self.rng
        return " ".join(r.choice(self.pools[wording]) for _ in range(r.randrange(1, 6)))

    def text(self, wording, size):
        """Plain text of about `size` bytes: paragraphs wrapped at 72."""
        out, n = [], 0
        while n < size:
            for line in wrap(self.paragraph(wording), 72):
                out.append(line)
                n += len(line.encode()) + 2
                if n >= size:
                    break
            out.append("")
            n += 2
        return "\r\n".join(out) + "\r\n"

    def html(self, wording, size):
        r = self.rng
        hosts = HOSTS_SPAM if wording == "spam" else HOSTS_HAM
        out = ["<!DOCTYPE html>", "<html><head><meta charset=\"utf-8\"><title>%s</title>" % self.subject(wording),
               "<style>body{font-family:Arial,sans-serif} .btn{color:#fff;background:#d00}</style></head>",
               "<body>"]
        n = sum(len(x) for x in out)
        while n < size:
            k = r.random()
            if k < 0.55:
                chunk = "<p>" + self.paragraph(wording) + "</p>"
            elif k < 0.75:
                h = r.choice(hosts)
                chunk = '<p><a href="http://%s/%s?id=%d">%s</a></p>' % (
                    h, r.choice(["offer", "news", "item", "promo", "doc"]), r.randrange(100000),
                    r.choice(["Click here", "Read more", "View online", "Unsubscribe", "Details"]))
            elif k < 0.85:
                chunk = ('<table width="100%%"><tr><td><font color="#%06x" size="%d">%s</font></td>'
                         '<td><img src="http://%s/img/%d.png" width="120" height="60" alt=""></td></tr></table>') % (
                    r.getrandbits(24), r.randrange(1, 6), self.paragraph(wording), r.choice(hosts), r.randrange(1000))
            else:
                chunk = "<div><b>%s</b> <i>%s</i></div>" % (self.paragraph(wording), r.choice(self.pools[wording]))
            out.append(chunk)
            n += len(chunk.encode()) + 2
        out.append("</body></html>")
        return "\r\n".join(out) + "\r\n"

    def subject(self, wording):
        r = self.rng
        words = SPAM_WORDS if wording == "spam" else HAM_WORDS
        s = " ".join(r.choice(words) for _ in range(r.randrange(3, 8)))
        if wording == "spam" and r.random() < 0.4:
            s = s.upper() + "!!!"
        return s[0].upper() + s[1:]

    # --- headers ------------------------------------------------------------

    def header(self, wording, index, extra):
        r = self.rng
        hosts = HOSTS_SPAM if wording == "spam" else HOSTS_HAM
        sender = "%s@%s" % (r.choice(["ann", "bob", "carol", "dave", "info", "news", "promo", "support"]),
                            r.choice(hosts))
        day = 1 + index % 28
        lines = []
        for hop in range(r.randrange(1, 4)):
            ip = "%s.%d" % (r.choice(["192.0.2", "198.51.100", "203.0.113"]), r.randrange(1, 255))
            lines.append("Received: from relay%d.%s (relay%d.%s [%s])\r\n\tby mx.example.com with ESMTP id %08X;\r\n"
                         "\tMon, %d Nov 2026 %02d:%02d:%02d +0000" % (
                             hop, r.choice(hosts), hop, r.choice(hosts), ip, r.getrandbits(32), day,
                             r.randrange(24), r.randrange(60), r.randrange(60)))
        subject = self.subject(wording)
        if r.random() < 0.15:
            subject = "=?UTF-8?B?%s?=" % base64.b64encode(
                (subject + " " + r.choice(UTF8_WORDS)).encode()).decode()
        lines += [
            "From: %s <%s>" % (sender.split("@")[0].capitalize(), sender),
            "To: john@example.com",
            "Subject: %s" % subject,
            "Date: Mon, %d Nov 2026 %02d:%02d:%02d +0000" % (day, r.randrange(24), r.randrange(60), r.randrange(60)),
            "Message-ID: <%08x.%d@%s>" % (r.getrandbits(32), index, sender.split("@")[1]),
            "MIME-Version: 1.0",
        ]
        if r.random() < 0.5:
            lines.append("X-Mailer: %s" % r.choice(["Mutt/2.2", "Thunderbird 115.3", "Outlook 16.0", "MailMan 3"]))
        if wording == "spam" and r.random() < 0.5:
            lines.append("List-Unsubscribe: <http://%s/unsub?u=%d>" % (r.choice(hosts), r.randrange(10 ** 6)))
        return "\r\n".join(lines + extra) + "\r\n"

    # --- bodies --------------------------------------------------------------

    def attachment(self, size, infected):
        r = self.rng
        data = bytearray()
        while len(data) < size:
            data += r.choice(self.blocks)
        data = bytes(data[:max(size, len(MARKER))])
        if infected:
            at = 57 * 18 * r.randrange(max(1, len(data) // (57 * 18)))
            data = data[:at] + MARKER + data[at + len(MARKER):]
        return b64_lines(data)

    def body(self, shape, wording, size, infected, boundary):
        """The content header lines and body of a part of about `size` bytes."""
        r = self.rng
        if shape == "plain":
            if r.random() < 0.5:
                return ["Content-Type: text/plain; charset=us-ascii", "Content-Transfer-Encoding: 7bit"], \
                    self.text(wording, size).encode("ascii", "replace")
            return ["Content-Type: text/plain; charset=utf-8", "Content-Transfer-Encoding: quoted-printable"], \
                qp(self.text(wording, int(size * 0.95)))
        if shape == "html":
            return ["Content-Type: text/html; charset=utf-8", "Content-Transfer-Encoding: quoted-printable"], \
                qp(self.html(wording, int(size * 0.95)))
        if shape == "alternative":
            b = boundary + "alt"
            t = self.text(wording, size * 2 // 5)
            h = self.html(wording, size * 11 // 20)
            parts = [(["Content-Type: text/plain; charset=utf-8", "Content-Transfer-Encoding: quoted-printable"],
                      qp(t)),
                     (["Content-Type: text/html; charset=utf-8", "Content-Transfer-Encoding: quoted-printable"],
                      qp(h))]
            return ['Content-Type: multipart/alternative; boundary="%s"' % b], multipart(b, parts)
        if shape == "attachment":
            b = boundary + "mix"
            text_size = max(300, min(size // 10, 8 * KB))
            name, ctype = r.choice(ATTACH_KINDS)
            data_size = max(200, (size - text_size - 900) * 3 // 4)
            inner = self.body("alternative" if r.random() < 0.4 else "plain", wording, text_size, False, b)
            parts = [inner,
                     (['Content-Type: %s; name="%s"' % (ctype, name), "Content-Transfer-Encoding: base64",
                       'Content-Disposition: attachment; filename="%s"' % name],
                      self.attachment(data_size, infected))]
            return ['Content-Type: multipart/mixed; boundary="%s"' % b], multipart(b, parts)
        if shape == "qp_attach":
            b = boundary + "qp"
            name, ctype = r.choice(TEXT_ATTACH)
            note = self.text(wording, max(150, size // 8))
            data = self.text("ham", int(size * 0.8))
            parts = [(["Content-Type: text/plain; charset=utf-8", "Content-Transfer-Encoding: 7bit"],
                      note.encode("ascii", "replace")),
                     (['Content-Type: %s; charset=utf-8; name="%s"' % (ctype, name),
                       "Content-Transfer-Encoding: quoted-printable",
                       'Content-Disposition: attachment; filename="%s"' % name], qp(data))]
            return ['Content-Type: multipart/mixed; boundary="%s"' % b], multipart(b, parts)
        if shape == "forwarded":
            b = boundary + "fwd"
            inner_shape = "attachment" if infected else r.choice(["plain", "alternative", "attachment"])
            head, body = self.body(inner_shape, wording, max(400, size - 1500), infected, b + "in")
            inner = self.header(wording, r.randrange(1000), head).encode() + b"\r\n" + body
            note = ("---------- Forwarded message ----------\r\n" + self.text("ham", 300)).encode("ascii", "replace")
            parts = [(["Content-Type: text/plain; charset=us-ascii"], note),
                     (["Content-Type: message/rfc822", 'Content-Disposition: inline; filename="forwarded.eml"'],
                      inner)]
            return ['Content-Type: multipart/mixed; boundary="%s"' % b], multipart(b, parts)
        raise ValueError(shape)

    def message(self, index, size, shape, wording, infected):
        self.rng = self.msg_rng
        head, body = self.body(shape, wording, size - 700, infected, "=_b%04d_" % index)
        data = self.header(wording, index, head).encode() + b"\r\n" + body
        self.rng = self.main_rng
        return data


def wrap(text, width):
    lines, line = [], ""
    for word in text.split(" "):
        if line and len(line) + 1 + len(word) > width:
            lines.append(line)
            line = word
        else:
            line = word if not line else line + " " + word
    if line:
        lines.append(line)
    return lines


def qp(text):
    """Quoted-printable with CR LF line ends; a leading "." is encoded."""
    out = []
    for line in quopri.encodestring(text.replace("\r\n", "\n").encode()).decode().split("\n"):
        if line.startswith("."):
            line = "=2E" + line[1:]
        out.append(line)
    return "\r\n".join(out).encode()


def b64_lines(data):
    b = base64.b64encode(data)
    return b"".join(b[i:i + 76] + b"\r\n" for i in range(0, len(b), 76))


def multipart(boundary, parts):
    out = b"This is a multi-part message in MIME format.\r\n"
    for head, body in parts:
        if not body.endswith(b"\r\n"):
            body += b"\r\n"
        out += b"\r\n--" + boundary.encode() + b"\r\n" + "\r\n".join(head).encode() + b"\r\n\r\n" + body
    return out + b"\r\n--" + boundary.encode() + b"--\r\n"


def corpus():
    """(name, bytes, size class, shape, wording, infected) for every message, in order."""
    m = Maker(SEED)
    out, index = [], 0
    for size_class, count in CLASSES:
        for k in range(count):
            shape = SHAPES[index % len(SHAPES)]
            # Text-heavy large messages are kept: they are what costs a rule engine.
            wording = "spam" if k % 2 == 0 else "ham"
            infected = shape in ("attachment", "forwarded") and k % 5 == 1
            want = int(size_class * m.rng.uniform(0.93, 1.07))
            # Each message has a generator of its own, so that it can be made
            # again with a corrected target until its size is within 4%.
            seed, target = m.rng.getrandbits(32), want
            for _ in range(6):
                m.msg_rng = random.Random(seed)
                data = m.message(index, target, shape, wording, infected)
                if abs(len(data) - want) <= want * 0.04:
                    break
                target = max(64, target + want - len(data))
            assert MARKER not in data and infected == marker_decoded(data), (index, "the marker only decoded")
            for line in data.split(b"\r\n"):
                assert not line.startswith(b".") and len(line) <= 998, (index, line[:40])
            name = "%03d-%s-%s-%dk.eml" % (index, shape, wording, size_class // KB)
            out.append((name, data, size_class, shape, wording, infected))
            index += 1
    return out


def marker_decoded(data):
    """Whether Python's email finds the marker in a decoded part (it also
    checks that every message parses into the parts it was made of)."""
    found = False
    for part in email.message_from_bytes(data, policy=email.policy.compat32).walk():
        payload = part.get_payload(decode=True)
        found = found or (payload is not None and MARKER in payload)
    return found


def listing(items):
    lines = ["file\tbytes\tclass\tshape\twording\tinfected\tsha256"]
    for name, data, size_class, shape, wording, infected in items:
        lines.append("%s\t%d\t%d\t%s\t%s\t%d\t%s" % (name, len(data), size_class, shape, wording, infected,
                                                     hashlib.sha256(data).hexdigest()))
    return "\n".join(lines) + "\n"


def write(items):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:xz", preset=9) as tar:
        for name, data, *_ in items:
            info = tarfile.TarInfo("corpus/" + name)
            info.size, info.mtime, info.mode = len(data), 0, 0o644
            tar.addfile(info, io.BytesIO(data))
    with open(ARCHIVE + ".new", "wb") as f:
        f.write(buf.getvalue())
    os.replace(ARCHIVE + ".new", ARCHIVE)
    with open(LISTING, "w") as f:
        f.write(listing(items))


def check(items):
    """Fails unless the archive and the list hold exactly what the generator
    makes, with every shape in every size class and some marked messages."""
    for size_class, _ in CLASSES:
        shapes = {i[3] for i in items if i[2] == size_class}
        if shapes != set(SHAPES):
            print("class %d: shapes %s, want all of %s" % (size_class, sorted(shapes), SHAPES))
            return 1
    infected = sum(1 for i in items if i[5])
    if infected < 10:
        print("marked messages: got %d, want at least 10" % infected)
        return 1
    want = listing(items)
    with open(LISTING) as f:
        got = f.read()
    if got != want:
        print("corpus.tsv differs from what make_corpus.py makes; run `make_corpus.py write`")
        return 1
    made = {"corpus/" + name: data for name, data, *_ in items}
    with tarfile.open(ARCHIVE, "r:xz") as tar:
        names = [m.name for m in tar.getmembers()]
        if names != list(made):
            print("the archive's files: got %d, want %d" % (len(names), len(made)))
            return 1
        for member in tar.getmembers():
            if tar.extractfile(member).read() != made[member.name]:
                print("%s: the archive's bytes differ from the generator's" % member.name)
                return 1
    print("corpus: %d messages, %d bytes, archive %d bytes, as generated" % (
        len(items), sum(len(i[1]) for i in items), os.path.getsize(ARCHIVE)))
    return 0


def main():
    what = sys.argv[1] if len(sys.argv) > 1 else "check"
    items = corpus()
    if what == "write":
        write(items)
        return check(items)
    if what == "check":
        return check(items)
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main())
