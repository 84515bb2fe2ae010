#!/usr/bin/env python3
"""Header and footer insertion against Python's email package.

For each case a message is written in the stored form (CR LF lines,
dot-stuffed, a final "."), header_footer_driver inserts the texts, and
Python's email parses the original and the result (after undoing the
stored form). Every text part that gets texts must decode to exactly
header + original + footer: Base64 parts byte for byte (the texts with
CR LF), quoted-printable and unencoded parts line for line. Every other
part must keep its headers and its raw body byte for byte. New parts
(mixed messages without a top-level text part, other multiparts) must be
text parts of their own holding just the text.

  header_footer_check.py DRIVER WORK_FOLDER
"""

import base64
import email
import email.policy
import os
import quopri
import subprocess
import sys

SENDER = "<poster@example.org>"
H_PLAIN = ["Header line caf\u00e9 = one", ".starts with a dot", "From %%Sender%%"]
F_PLAIN = ["-- ", "Footer line"]
H_HTML = ["<p>Header html</p>"]
F_HTML = ["<p>Footer html</p>"]


def expanded(lines):
    return [l.replace("%%Sender%%", SENDER) for l in lines]


def text_of(lines, crlf):
    end = "\r\n" if crlf else "\n"
    return "".join(l + end for l in expanded(lines)).encode("utf-8")


def html_wrapped(lines, crlf):
    end = "\r\n" if crlf else "\n"
    return ("<HTML><BODY><PRE>" + end).encode() + text_of(lines, crlf) + ("</PRE></BODY></HTML>" + end).encode()


def stored(text):
    """The stored form of a message given with LF lines."""
    lines = text.split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    return b"".join((b"." + l if l.startswith(b".") else l) + b"\r\n" for l in lines) + b".\r\n"


def unstored(data):
    lines = data.split(b"\r\n")
    assert lines[-1] == b"", "no final line end"
    lines.pop()
    assert lines and lines[-1] == b".", "no final dot"
    lines.pop()
    return b"".join((l[1:] if l.startswith(b".") else l) + b"\r\n" for l in lines)


def parse(data):
    return email.message_from_bytes(data, policy=email.policy.compat32)


def decoded(part):
    return part.get_payload(decode=True) or b""


def lines_equal(got, want):
    norm = lambda b: b.replace(b"\r\n", b"\n").rstrip(b"\n")
    return norm(got) == norm(want)


def with_newline(b):
    b = b.replace(b"\r\n", b"\n")
    return b if not b or b.endswith(b"\n") else b + b"\n"


def same_part(a, b):
    if a.items() != b.items():
        return False
    if a.is_multipart() != b.is_multipart():
        return False
    if a.is_multipart():
        pa, pb = a.get_payload(), b.get_payload()
        return len(pa) == len(pb) and all(same_part(x, y) for x, y in zip(pa, pb))
    return a.get_payload() == b.get_payload()


def want_text(orig_part, kind, header, footer):
    """(expected decoded bytes, exact) for a text part getting texts."""
    b64 = (orig_part.get("Content-Transfer-Encoding", "").strip().lower() == "base64")
    h = header(b64) if header else b""
    f = footer(b64) if footer else b""
    o = decoded(orig_part)
    if b64:
        return h + o + f, True
    return h + with_newline(o) + f, False


def texts(spec_html, plain_lines, html_lines, kind):
    """The text a part of `kind` gets from a header or footer setting."""
    if spec_html is None:
        return None
    if kind == "html":
        if html_lines is not None:
            return lambda crlf: text_of(html_lines, crlf)
        return lambda crlf: html_wrapped(plain_lines or [], crlf)
    if plain_lines is None:
        return None
    return lambda crlf: text_of(plain_lines, crlf)


class Checker:
    def __init__(self, driver, work):
        self.driver, self.work = driver, work
        self.failures = []
        self.n = 0
        self.files = {}
        for name, lines in (("h.txt", H_PLAIN), ("f.txt", F_PLAIN), ("h.html", H_HTML), ("f.html", F_HTML)):
            path = os.path.join(work, name)
            with open(path, "wb") as fh:
                fh.write("".join(l + "\r\n" for l in lines).encode("utf-8"))
            self.files[name] = path

    def spec(self, *names):
        return ";".join(self.files[n] for n in names)

    def run(self, name, message, header_spec, footer_spec):
        self.n += 1
        case = os.path.join(self.work, name)
        os.makedirs(case)
        msg = os.path.join(case, "message.tmp")
        with open(msg, "wb") as fh:
            fh.write(stored(message))
        out = subprocess.run([self.driver, os.path.join(case, "inst"), msg, header_spec, footer_spec, SENDER],
                             capture_output=True)
        if out.returncode != 0:
            self.fail(name, "driver failed: %r" % out.stderr)
            return None, None
        result = out.stdout.decode().strip()
        if result == "-":
            return parse(unstored(stored(message))), None
        with open(result, "rb") as fh:
            data = fh.read()
        try:
            return parse(unstored(stored(message))), parse(unstored(data))
        except AssertionError as e:
            self.fail(name, "result not in the stored form: %s" % e)
            return None, None

    def fail(self, name, what):
        self.failures.append("%s: %s" % (name, what))

    def expect_text(self, name, orig, got, header, footer):
        want, exact = want_text(orig, None, header, footer)
        have = decoded(got)
        ok = have == want if exact else lines_equal(have, want)
        if not ok:
            self.fail(name, "text part: got %r, want %r" % (have[:300], want[:300]))

    def expect_same(self, name, a, b):
        if not same_part(a, b):
            self.fail(name, "part changed: %r" % a.get_content_type())

    def expect_new(self, name, part, lines, html):
        want = text_of(lines, False)
        ctype = "text/html" if html else "text/plain"
        if part.get_content_type() != ctype or not lines_equal(decoded(part), want):
            self.fail(name, "new part: got %s %r, want %s %r" % (part.get_content_type(), decoded(part), ctype, want))


def b64(text):
    raw = base64.b64encode(text)
    return b"\n".join(raw[i:i + 76] for i in range(0, len(raw), 76)) + b"\n"


PLAIN_BODY = b"Hello,\n.a line with a leading dot\nthe end\n"
QP_BODY = quopri.encodestring("Gr\u00fc\u00dfe aus K\u00f6ln = test\nlong ".encode("utf-8") * 3 + b"x" * 90 + b"\n")
HTML_BODY = b"<html><body><p>Hi there</p></body></html>\n"
PDF = bytes(range(256)) * 4


def single(ctype, cte, body):
    head = b"From: a@example.org\nTo: b@example.com\nSubject: s\nMIME-Version: 1.0\n"
    head += b"Content-Type: " + ctype + b"\n"
    if cte:
        head += b"Content-Transfer-Encoding: " + cte + b"\n"
    return head + b"\n" + body


def multipart(kind, boundary_param, boundary, parts, preamble=b"This is a multi-part message.\n", epilogue=b""):
    head = (b"From: a@example.org\nTo: b@example.com\nSubject: m\nMIME-Version: 1.0\n"
            b"Content-Type: multipart/" + kind + b"; " + boundary_param + b"\n\n")
    body = preamble
    for p in parts:
        body += b"--" + boundary + b"\n" + p
    body += b"--" + boundary + b"--\n" + epilogue
    return head + body


def part(ctype, cte, body, extra=b""):
    h = b"Content-Type: " + ctype + b"\n"
    if cte:
        h += b"Content-Transfer-Encoding: " + cte + b"\n"
    return h + extra + b"\n" + body


def main(argv):
    c = Checker(argv[1], argv[2])
    both_h = c.spec("h.txt", "h.html")
    both_f = c.spec("f.txt", "f.html")
    plain_h = texts(True, H_PLAIN, H_HTML, "plain")
    plain_f = texts(True, F_PLAIN, F_HTML, "plain")
    html_h = texts(True, H_PLAIN, H_HTML, "html")
    html_f = texts(True, F_PLAIN, F_HTML, "html")
    wrap_h = texts(True, H_PLAIN, None, "html")

    # Single parts: unencoded, quoted-printable, Base64.
    for name, cte, body in (("plain", b"7bit", PLAIN_BODY), ("qp", b"quoted-printable", QP_BODY),
                            ("base64", b"base64", b64("Gr\u00fc\u00dfe\r\nzwei Zeilen\r\n".encode("utf-8")))):
        o, r = c.run(name, single(b"text/plain; charset=utf-8", cte, body), both_h, both_f)
        if r is not None:
            c.expect_text(name, o, r, plain_h, plain_f)
        elif o is not None:
            c.fail(name, "no copy")

    # HTML single part: the HTML files; with only a plain header file no header.
    o, r = c.run("html", single(b"text/html; charset=us-ascii", None, HTML_BODY), both_h, both_f)
    if r is not None:
        c.expect_text("html", o, r, lambda crlf: text_of(H_HTML, crlf), lambda crlf: text_of(F_HTML, crlf))
    else:
        c.fail("html", "no copy")
    o, r = c.run("html_plain_header_only", single(b"text/html", None, HTML_BODY), c.spec("h.txt"), "")
    if r is not None:
        c.fail("html_plain_header_only", "a copy was made")

    # A single attachment gets nothing.
    o, r = c.run("single_attachment", single(b"application/pdf", b"base64", b64(PDF)), both_h, both_f)
    if r is not None:
        c.fail("single_attachment", "a copy was made")

    # Alternative: plain QP and HTML Base64, with both files and with the plain files only.
    alt = multipart(b"alternative", b'boundary="==alt=="', b"==alt==", [
        part(b"text/plain; charset=utf-8", b"quoted-printable", QP_BODY),
        part(b"text/html; charset=utf-8", b"base64", b64(HTML_BODY))])
    for name, hs, fs, hh, hf in (("alternative", both_h, both_f, html_h, html_f),
                                 ("alternative_plain_files", c.spec("h.txt"), c.spec("f.txt"), wrap_h,
                                  texts(True, F_PLAIN, None, "html"))):
        o, r = c.run(name, alt, hs, fs)
        if r is None:
            c.fail(name, "no copy")
            continue
        op, rp = o.get_payload(), r.get_payload()
        if len(rp) != 2:
            c.fail(name, "%d parts" % len(rp))
            continue
        c.expect_text(name, op[0], rp[0], plain_h, plain_f)
        c.expect_text(name, op[1], rp[1], hh, hf)

    # Mixed with a text part first: that part only.
    mixed = multipart(b"mixed", b"boundary=mix-1", b"mix-1", [
        part(b"text/plain", None, PLAIN_BODY),
        part(b"text/plain", None, b"second text\n"),
        part(b"application/pdf; name=\"a.pdf\"", b"base64", b64(PDF),
             b"Content-Disposition: attachment; filename=\"a.pdf\"\n")])
    o, r = c.run("mixed_text_first", mixed, both_h, both_f)
    if r is None:
        c.fail("mixed_text_first", "no copy")
    else:
        op, rp = o.get_payload(), r.get_payload()
        c.expect_text("mixed_text_first", op[0], rp[0], plain_h, plain_f)
        c.expect_same("mixed_text_first", op[1], rp[1])
        c.expect_same("mixed_text_first", op[2], rp[2])

    # Mixed with an alternative part and an attachment: the second pass makes new parts.
    inner = multipart(b"alternative", b'boundary="inner"', b"inner", [
        part(b"text/plain", None, PLAIN_BODY), part(b"text/html", None, HTML_BODY)], preamble=b"")
    inner_part = inner[inner.index(b"Content-Type: multipart/alternative"):]
    nested = multipart(b"mixed", b'boundary="outer"', b"outer", [
        inner_part,
        part(b"application/pdf", b"base64", b64(PDF), b"Content-Disposition: attachment; filename=\"a.pdf\"\n")],
        epilogue=b"epilogue text\n")
    for name, hs, fs, html in (("mixed_second_pass", c.spec("h.txt"), c.spec("f.txt"), False),
                               ("mixed_second_pass_html", c.spec("h.html"), c.spec("f.html"), True)):
        o, r = c.run(name, nested, hs, fs)
        if r is None:
            c.fail(name, "no copy")
            continue
        op, rp = o.get_payload(), r.get_payload()
        if len(rp) != len(op) + 2:
            c.fail(name, "%d parts, want %d" % (len(rp), len(op) + 2))
            continue
        c.expect_new(name, rp[0], H_HTML if html else expanded(H_PLAIN), html)
        c.expect_new(name, rp[-1], F_HTML if html else F_PLAIN, html)
        for a, b in zip(op, rp[1:-1]):
            c.expect_same(name, a, b)

    # An unquoted boundary on a continuation line, followed by a parameter.
    cont = (b"From: a@example.org\nSubject: c\nMIME-Version: 1.0\nContent-Type: multipart/alternative;\n"
            b"\tboundary=plainb; charset=us-ascii\n\n--plainb\n" + part(b"text/plain", None, PLAIN_BODY) +
            b"--plainb--\n")
    o, r = c.run("unquoted_boundary", cont, both_h, both_f)
    if r is None:
        c.fail("unquoted_boundary", "no copy")
    else:
        c.expect_text("unquoted_boundary", o.get_payload()[0], r.get_payload()[0], plain_h, plain_f)

    # A boundary line that never comes: no copy, the message unchanged.
    missing = (b"From: a@example.org\nSubject: x\nMIME-Version: 1.0\n"
               b"Content-Type: multipart/related; boundary=\"nowhere\"\n\n--elsewhere\n"
               + part(b"text/plain", None, PLAIN_BODY))
    o, r = c.run("missing_boundary_line", missing, both_h, both_f)
    if r is not None:
        c.fail("missing_boundary_line", "a copy was made")

    for f in c.failures:
        print(f)
    print("%d cases, %d failures" % (c.n, len(c.failures)))
    return 1 if c.failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
