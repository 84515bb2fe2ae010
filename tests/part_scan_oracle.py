#!/usr/bin/env python3
"""The oracle of the content-condition part scan: Python's email package.

Writes a corpus of raw messages (hand-made texts, malformed ones included)
into a folder and, for each, what Python's email parser makes of it:

  name <TAB> plain parts <TAB> html parts <TAB> probes

Counts are the leaf parts (not multipart containers, not the message/rfc822
wrapper) without a file name whose type is text/plain (Python's default
type included) or text/html. A probe is "b:" or "n:" + a word + "=" + 0 or 1:
b: the word occurs (ASCII case ignored) in the decoded body of a leaf part
without a file name; n: it occurs in a file name of a part.

  part_scan_oracle.py write FOLDER     corpus files and FOLDER/expect.tsv
  part_scan_oracle.py time FOLDER N     parses and decodes every .eml of
                                        FOLDER N times, prints the seconds
"""
import base64
import email
import os
import quopri
import sys
import time


def crlf(text):
    return text.replace("\r\n", "\n").replace("\n", "\r\n").encode("latin-1")


def b64_lines(data):
    encoded = base64.b64encode(data).decode("ascii")
    return "\n".join(encoded[i:i + 76] for i in range(0, len(encoded), 76))


def qp(text):
    return quopri.encodestring(text.encode("latin-1")).decode("ascii")


def uu_block(name, data):
    lines = ["begin 644 " + name]
    for i in range(0, len(data), 45):
        chunk = data[i:i + 45]
        line = chr(32 + len(chunk))
        padded = chunk + b"\0" * ((3 - len(chunk) % 3) % 3)
        for j in range(0, len(padded), 3):
            n = (padded[j] << 16) | (padded[j + 1] << 8) | padded[j + 2]
            for shift in (18, 12, 6, 0):
                c = (n >> shift) & 63
                line += "`" if c == 0 else chr(32 + c)
        lines.append(line)
    lines.append("`")
    lines.append("end")
    return "\n".join(lines)


def corpus():
    """(name, raw bytes, probes) of every corpus message."""
    out = []

    long_line = "Please pay the " + "x" * 60 + " invoice for March today, thank you very much."
    out.append(("qp_soft_breaks", crlf(
        "From: a@example.com\nSubject: qp\nMIME-Version: 1.0\n"
        "Content-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: quoted-printable\n\n"
        + qp(long_line + "\nCaf\xe9 cr\xe8me\n")), ["b:invoice", "b:march", "b:absent"]))

    html = "<html><body><p>Your <b>parcel</b> is waiting, tracking number 42</p></body></html>"
    out.append(("base64_alternative", crlf(
        "From: a@example.com\nSubject: b64\nMIME-Version: 1.0\n"
        "Content-Type: multipart/alternative; boundary=\"alt1\"\n\n"
        "preamble text with preamble_word\n--alt1\nContent-Type: text/plain; charset=utf-8\n"
        "Content-Transfer-Encoding: base64\n\n"
        + b64_lines(b"Your parcel is waiting.\r\nThe secretword is in the second half of a long line "
                    b"that Base64 breaks across several encoded lines for sure.\r\n")
        + "\n--alt1\nContent-Type: text/html; charset=utf-8\nContent-Transfer-Encoding: base64\n\n"
        + b64_lines(html.encode()) + "\n--alt1--\nepilogue with epilogue_word\n"),
        ["b:secretword", "b:tracking", "b:preamble_word", "b:epilogue_word"]))

    out.append(("uuencode_in_text", crlf(
        "From: a@example.com\nSubject: uu\n\nHere is the tool you asked for.\n\n"
        + uu_block("tool.exe", b"MZ\x90\x00binary payload of the tool" * 3)
        + "\n\nAfter the block: closingword\n"), ["b:closingword", "b:asked"]))

    attachment = base64.b64encode(b"hiddenword inside an attachment").decode()
    out.append(("nested_multipart", crlf(
        "From: a@example.com\nSubject: nested\nMIME-Version: 1.0\n"
        "Content-Type: multipart/mixed; boundary=outer\n\n"
        "--outer\nContent-Type: multipart/alternative; boundary=inner\n\n"
        "--inner\nContent-Type: text/plain\n\nplain alternative with alphaword\n"
        "--inner\nContent-Type: text/html\n\n<p>html alternative with betaword</p>\n"
        "--inner--\n\n"
        "--outer\nContent-Type: application/pdf; name=\"report.pdf\"\n"
        "Content-Transfer-Encoding: base64\nContent-Disposition: attachment; filename=\"report.pdf\"\n\n"
        + attachment + "\n"
        "--outer\nContent-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n"
        "Content-Disposition: attachment; filename=\"setup.exe\"\n\nTVqQAAMAAAAEAAAA\n"
        "--outer\nContent-Type: text/plain; name=notes.txt\n\nnamed text part gammaword\n"
        "--outer--\n"),
        ["b:alphaword", "b:betaword", "b:hiddenword", "b:gammaword", "n:report", "n:setup.exe", "n:notes",
         "n:absent"]))

    out.append(("message_rfc822", crlf(
        "From: a@example.com\nSubject: forward\nMIME-Version: 1.0\n"
        "Content-Type: multipart/mixed; boundary=\"fw\"\n\n"
        "--fw\nContent-Type: text/plain\n\nSee the forwarded message.\n"
        "--fw\nContent-Type: message/rfc822\n\n"
        "From: b@example.org\nSubject: inner subject\nMIME-Version: 1.0\n"
        "Content-Type: multipart/alternative; boundary=\"in\"\n\n"
        "--in\nContent-Type: text/plain\n\ninner plain deltaword\n"
        "--in\nContent-Type: text/html\n\n<i>inner html</i>\n--in--\n"
        "--fw\nContent-Type: message/rfc822\n\nFrom: c@example.net\nSubject: bare\n\nbare inner epsilonword\n"
        "--fw--\n"), ["b:deltaword", "b:epsilonword", "b:forwarded"]))

    out.append(("no_closing_boundary", crlf(
        "From: a@example.com\nSubject: unclosed\nMIME-Version: 1.0\n"
        "Content-Type: multipart/mixed; boundary=\"top\"\n\n"
        "--top\nContent-Type: multipart/alternative; boundary=\"sub\"\n\n"
        "--sub\nContent-Type: text/plain\n\nfirst zetaword\n"
        "--sub\nContent-Type: text/html\n\n<b>second</b>\n"
        "--top\nContent-Type: text/plain\n\nthird part etaword after an unclosed level\n"
        "--top\nContent-Type: text/plain\n\nlast part thetaword, and no closing line\n"),
        ["b:zetaword", "b:etaword", "b:thetaword"]))

    out.append(("boundary_prefix", crlf(
        "From: a@example.com\nSubject: prefix\nMIME-Version: 1.0\n"
        "Content-Type: multipart/mixed; boundary=\"b\"\n\n"
        "--b\nContent-Type: multipart/alternative; boundary=\"bb\"\n\n"
        "--bb\nContent-Type: text/plain\n\niotaword\n--bb\nContent-Type: text/html\n\n<p>kappaword</p>\n"
        "--bb--\n--b\nContent-Type: text\n\nno subtype lambdaword\n--b--  \n"),
        ["b:iotaword", "b:kappaword", "b:lambdaword"]))

    siblings = ["From: a@example.com\nSubject: many\nMIME-Version: 1.0\n"
                "Content-Type: multipart/mixed; boundary=\"many\"\n\n"]
    for i in range(10000):
        kind = "text/html" if i % 10 == 0 else "text/plain"
        siblings.append("--many\nContent-Type: %s\n\npart %d\n" % (kind, i))
    siblings.append("--many\nContent-Type: text/plain\n\nlast muword\n--many--\n")
    out.append(("ten_thousand_parts", crlf("".join(siblings)), ["b:muword", "b:absent"]))

    out.append(("plain_no_mime", crlf("From: a@example.com\nSubject: plain\n\nJust text with nuword.\n.leading dot\n"),
                ["b:nuword"]))
    return out


def expectations(raw, probes):
    msg = email.message_from_bytes(raw)
    plain = html = 0
    bodies = []
    names = []
    for part in msg.walk():
        name = part.get_filename()
        if name:
            names.append(name.lower())
        if part.is_multipart():
            continue
        ctype = part.get_content_type()
        if not name:
            if ctype == "text/plain":
                plain += 1
            elif ctype == "text/html":
                html += 1
            payload = part.get_payload(decode=True) or b""
            bodies.append(payload.lower())
    results = []
    for probe in probes:
        kind, word = probe.split(":", 1)
        w = word.lower()
        if kind == "b":
            hit = any(w.encode() in b for b in bodies)
        else:
            hit = any(w in n for n in names)
        results.append("%s=%d" % (probe, 1 if hit else 0))
    return plain, html, results


def write(folder):
    os.makedirs(folder, exist_ok=True)
    rows = []
    for name, raw, probes in corpus():
        with open(os.path.join(folder, name + ".eml"), "wb") as f:
            f.write(raw)
        plain, html, results = expectations(raw, probes)
        rows.append("\t".join([name, str(plain), str(html)] + results))
    with open(os.path.join(folder, "expect.tsv"), "w") as f:
        f.write("\n".join(rows) + "\n")


def timed(folder, rounds):
    files = sorted(os.path.join(folder, n) for n in os.listdir(folder) if n.endswith(".eml"))
    data = [open(p, "rb").read() for p in files]
    start = time.perf_counter()
    total = 0
    for _ in range(rounds):
        for raw in data:
            msg = email.message_from_bytes(raw)
            for part in msg.walk():
                if not part.is_multipart():
                    total += len(part.get_payload(decode=True) or b"")
    print("%.6f %d" % (time.perf_counter() - start, total))


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "write":
        write(sys.argv[2])
    elif len(sys.argv) == 4 and sys.argv[1] == "time":
        timed(sys.argv[2], int(sys.argv[3]))
    else:
        sys.exit(__doc__)
