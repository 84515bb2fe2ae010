#!/usr/bin/env python3
"""Every road that reads a message's parts against the MIME walk, and the
walk against Python's email package.

  mime_roads_check.py DRIVER MESSAGES_DIR SEEDS_DIR WORK

The messages: tests/messages, the seed corpora of the fuzz targets that
read messages (the option byte in front of a seed taken off) and a corpus
made here from a fixed seed: nested multiparts, forwarded messages (also
one inside another), digests whose untyped parts are messages, every
transfer encoding with short, odd and long Base64 lines, quoted-printable
with soft breaks and with escapes that are none ("=zz"), names in the type,
in the disposition, RFC 2231 and RFC 2047 forms, CR LF and LF-only lines,
header, boundary and the lines before boundary lines ended by a lone CR,
preamble and epilogue, part headers without their empty line, the flat
form's dot-stuffing and end line.

mime_roads_driver gives, for each message, the walk's parts (position,
depth, type, name, data, and the text line by line), the text
ReadMessageText gives for "" and for every type, the parts and decoded
lines the part scan takes, the walk of the copy the header and footer
insertion makes, the files the extraction of attachments writes, the
walks of the copies the rewrite of parts makes (every named part replaced
by a notice; every named part renamed "x-" + its name), and what the
anti-spam check's one reading takes. Checked:

- the message text of each type is the line-by-line text of the walk's
  wanted parts, in order (a limit the road fails on: no text);
- the part scan lists the walk's heads (position, type, name) and, for each
  leaf, the walk's decoded lines;
- the copy of the header and footer insertion has the walk's parts in
  order, each with its bytes, where a text part may have the texts around
  them and new text parts hold just a text;
- the extraction writes one file for every leaf of the walk (the first part
  of a message whose boundary is still to be guessed aside), named as the
  walk names the part (sanitised), holding the walk's bytes of that part;
- the rewrite in virus mode keeps every head of the walk where it was:
  each named leaf becomes a text/plain notice without a name, every other
  part keeps its type, name and bytes; renamed, every named leaf keeps its
  bytes under the name "x-" + its name, every other part stays as it was
  (the name of a uuencoded block in a text changes too); and Python's email
  reads both copies as the walk does;
- the anti-spam check's reading counts the walk's text and HTML parts
  that are no attachment, takes the message text road's texts (whole for
  the rules, the first 64 KB and the line that passes them for the form
  tests) and keeps the file byte for byte as the full text;
- the walk's parts (position, type, name, decoded bytes) are those of
  Python's email (compat32, and the default policy where it finds no
  defect) for every message Python reads without a defect and that holds
  none of the shapes the two read apart on purpose (skip_reasons; the made
  corpus holds none of them).
"""

import base64
import email
import email.header
import email.policy
import json
import os
import quopri
import random
import re
import subprocess
import sys

driver, messages, seeds, work = sys.argv[1:5]
failures = []
SEED = 61
STRIPPED_SEEDS = ("mime_walker", "header_footer", "attachments")  # their first byte is an option byte
RAW_SEEDS = ("part_scan", "message_text")


def fail(name, msg):
    failures.append(f"{name}: {msg}")


# --------------------------------------------------------------- the corpus

rng = random.Random(SEED)
WORDS = ("invoice report meeting caf\u00e9 stra\u00dfe na\u00efve \u00fcber total amount quarterly numbers "
         "hello world see attached the plan for next week".split())


def words(n):
    return " ".join(rng.choice(WORDS) for _ in range(n))


def text_lines(n):
    lines = [words(rng.randint(1, 12)) for _ in range(n)]
    if rng.random() < 0.3:
        lines.insert(rng.randrange(len(lines) + 1), "." + words(2))  # dot-stuffed in the flat form
    if rng.random() < 0.2:
        lines.append("")
    return lines


made_boundaries = []  # the boundaries of the message being made


def boundary():
    chars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789'()+_,-./:=?"
    b = "".join(rng.choice(chars) for _ in range(rng.randint(8, 40)))
    made_boundaries.append(b.rstrip(" "))
    return b.rstrip(" ")


def name_fields(name):
    """Header lines naming a part `name` in one of the forms mail uses (a
    name that is not ASCII encoded: Python's email reads raw 8-bit names as
    unknown bytes)."""
    form = rng.randrange(5)
    if not name.isascii() and form in (0, 1, 2):
        form = rng.choice((3, 4))
    if form == 0:
        return [], [f'; name="{name}"']
    if form == 1:
        return [f'Content-Disposition: attachment; filename="{name}"'], []
    if form == 2:
        return [f'Content-Disposition: attachment;\r\n\tfilename="{name}"'], [f'; name="{name}"']
    if form == 3:
        enc = "".join(chr(b) if (chr(b).isascii() and chr(b).isalnum()) or chr(b) in "._-" else "%%%02X" % b
                      for b in name.encode())
        return [f"Content-Disposition: attachment; filename*=utf-8''{enc}"], []
    return [], ['; name="' + email.header.Header(name, "utf-8").encode() + '"']


def encode_body(data, cte, lf):
    """The body lines of `data` (bytes) in transfer encoding `cte`."""
    if cte == "base64":
        b = base64.b64encode(data).decode()
        width = rng.choice((76, 60, 57, 72, 4, 1000))
        return [b[i:i + width] for i in range(0, len(b), width)] or [""]
    if cte == "quoted-printable":
        q = quopri.encodestring(data.replace(b"\r\n", b"\n")).decode()
        lines = q.split("\n")
        if lines and lines[-1] == "":
            lines.pop()
        lines = [l.rstrip(" \t") if not l.endswith("=") else l for l in lines]
        if rng.random() < 0.3:
            lines.append("an =zz escape and =4 b that are none")  # RFC 2045 6.7 note 1: they stay as written
        return lines
    if cte == "x-uuencode":
        out = ["begin 644 data.bin"]
        for i in range(0, len(data), 45):
            out.append(__import__("binascii").b2a_uu(data[i:i + 45]).decode().rstrip("\n"))
        return out + ["`", "end"]
    return data.decode("utf-8").replace("\r\n", "\n").split("\n")


def leaf(depth, lf):
    kind = rng.choice(("plain", "plain", "html", "octet", "pdf", "plain-named"))
    cte = rng.choice(("7bit", "8bit", "quoted-printable", "base64", "base64", "x-uuencode", None))
    header = []
    if kind in ("plain", "plain-named"):
        ctype = "text/plain; charset=utf-8"
        data = ("\n".join(text_lines(rng.randint(1, 6)))).encode()
    elif kind == "html":
        ctype = "text/html; charset=utf-8"
        data = ("<html><body><p>" + words(8) + "</p></body></html>\n").encode()
    else:
        ctype = "application/octet-stream" if kind == "octet" else "application/pdf"
        data = bytes(rng.randrange(256) for _ in range(rng.randint(0, 300)))
        if cte not in ("base64", "x-uuencode"):
            cte = "base64"  # quoted-printable leaves a CR of binary data as it is
    if cte == "x-uuencode" and kind not in ("octet", "pdf"):
        cte = "base64"  # a text part may get texts put in: lines a uuencoded body cannot hold
    if cte in ("7bit", "8bit", None):
        data = data.replace(b"\r", b"")
    extra = []
    if kind in ("octet", "pdf", "plain-named"):
        name = rng.choice(("report.pdf", "na\u00efve plan.txt", "data.bin", "Stra\u00dfe 7.zip", "a-b_c.tar.gz"))
        extra, params = name_fields(name)
        ctype += "".join(params)
    header.append("Content-Type: " + ctype)
    if cte is not None:
        header.append("Content-Transfer-Encoding: " + cte)
    header += extra
    body = encode_body(data, cte or "7bit", lf)
    return header, body


def message(depth=0, lf=False):
    """(header lines, body lines) of a message or part."""
    r = rng.random()
    if depth >= 4 or r < 0.35:
        return leaf(depth, lf)
    if r < 0.45 and depth > 0:
        inner_h, inner_b = message(depth + 1, lf)
        return ["Content-Type: message/rfc822"], ["Subject: " + words(3), "From: a@example.com"] + inner_h + [""] + inner_b
    sub = rng.choice(("mixed", "alternative", "related", "digest"))
    b = boundary()
    quoted = rng.random() < 0.7 or any(c in b for c in "()<>@,;:\\\"/[]?=")
    param = f'boundary="{b}"' if quoted else f"boundary={b}"
    fold = rng.random() < 0.5
    header = [f"Content-Type: multipart/{sub};" + ("\r\n\t" if fold else " ") + param]
    body = []
    if rng.random() < 0.5:
        body += ["This is a multi-part message in MIME format."]
    for i in range(rng.randint(1, 4)):
        if sub == "digest" and rng.random() < 0.7:
            # A part of a digest without a type: a message (RFC 2046 5.1.5).
            inner_h, inner_b = message(depth + 2, lf)
            h, bl = [], ["Subject: " + words(3), "From: a@example.com"] + inner_h + [""] + inner_b
        else:
            h, bl = message(depth + 1, lf)
        body.append("--" + b + rng.choice(("", "", "  ")))
        if h and rng.random() < 0.1 and not h[0].startswith("Content-Type: m"):
            body += h  # a part header without its empty line: a part without body
            continue
        body += h + [""] + bl
    body.append("--" + b + "--")
    if rng.random() < 0.4:
        body += ["epilogue " + words(2)]
    return header, body


def stored(lines, lf, cr=False):
    """The flat form of `lines`: dot-stuffed at the start of each line that
    follows an LF, ended by the line ".". With `cr` the header lines, the
    boundary lines and the lines before a boundary line end in a lone CR
    (the message's last line keeps its LF)."""
    eol = "\n" if lf else "\r\n"
    flat = "\r\n".join(lines).replace("\r\n", "\n").split("\n")
    markers = ["--" + b for b in made_boundaries]

    def marker(line):
        return any(line.rstrip(" \t") in (m, m + "--") for m in markers)

    out, in_header, after_lf = [], True, True
    for i, l in enumerate(flat):
        is_marker = marker(l)
        before_marker = i + 1 < len(flat) and marker(flat[i + 1]) and not l.endswith("=")
        end = "\r" if cr and (in_header or is_marker or before_marker) and i + 1 < len(flat) else eol
        out.append(("." + l if l.startswith(".") and after_lf else l) + end)
        after_lf = end.endswith("\n")
        if is_marker:
            in_header = not l.rstrip(" \t").endswith("--")
        elif l == "":
            in_header = False
    return ("".join(out) + "." + eol).encode("utf-8")


def made_corpus(folder, count):
    os.makedirs(folder, exist_ok=True)
    paths = []
    for i in range(count):
        lf = rng.random() < 0.15
        cr = rng.random() < 0.2
        made_boundaries.clear()
        h, b = message(0, lf)
        top = ["From: Ann <ann@example.com>", "To: bob@example.org", "Subject: " + words(4), "MIME-Version: 1.0"]
        path = os.path.join(folder, f"made_{i:03d}.eml")
        with open(path, "wb") as f:
            f.write(stored(top + h + [""] + b, lf, cr))
        paths.append(path)
    return paths


# ------------------------------------------------------- Python's reading

def unstored(raw):
    """The message as a mail store hands it on: up to the end line ".",
    dot-stuffing undone (both at the start of a line after an LF, where the
    store stuffs)."""
    out = []
    for line in re.split(rb"(?<=\n)", raw):
        if line.rstrip(b"\r\n") == b".":
            break
        out.append(line[1:] if line.startswith(b".") else line)
    return b"".join(out)


def python_heads(raw, policy):
    msg = email.message_from_bytes(unstored(raw), policy=policy)
    heads, defects = [], []

    def visit(part, depth):
        defects.extend(part.defects)
        while part.get_content_type() == "message/rfc822" and part.is_multipart() and len(part.get_payload()) == 1:
            part = part.get_payload(0)
            defects.extend(part.defects)
        name = part.get_filename()
        if name is not None and "=?" in name:
            name = str(email.header.make_header(email.header.decode_header(name)))
        entry = {"depth": depth, "type": part.get_content_type(), "name": (name or "").encode("utf-8", "surrogateescape"),
                 "nested": part.is_multipart(), "cte": (part.get("Content-Transfer-Encoding") or "").strip().lower(),
                 "payload": None if part.is_multipart() else part.get_payload(decode=False)}
        if not part.is_multipart():
            entry["data"] = part.get_payload(decode=True) or b""
        heads.append(entry)
        if part.is_multipart():
            for sub in part.get_payload():
                visit(sub, depth + 1)

    visit(msg, 0)
    return heads, defects


def skip_reasons(raw, walk, heads):
    """The shapes the walk and Python's email read apart on purpose."""
    reasons = []
    if walk["guessed"]:
        reasons.append("boundary guess (Python's email makes none)")
    if walk["cuts"]:
        reasons.append("past a limit of the walk")
    for p in walk["parts"]:
        if p["ambiguous"]:
            reasons.append("Content-Type or -Transfer-Encoding twice (the walk takes the last, Python the first)")
        if p["nested"] and not bytes.fromhex(p["type"]).startswith(b"multipart/"):
            reasons.append("a boundary on a type other than multipart (the walk opens a level)")
    for h in heads:
        if not re.fullmatch(r"[!#$%&'*+.^_`|~0-9a-z-]+/[!#$%&'*+.^_`|~0-9a-z-]+", h["type"]):
            reasons.append("a malformed type (Python keeps it as written, the walk takes none)")
        payload = h["payload"]
        if not isinstance(payload, str):
            continue
        if h["cte"] == "base64":
            text = re.sub(r"[^A-Za-z0-9+/=]", "", payload)
            if re.search(r"=+[A-Za-z0-9+/]", text):
                reasons.append("Base64 going on after '=' (the walk decodes on, Python stops)")
            if len(re.sub(r"=", "", text)) % 4 == 1:
                reasons.append("Base64 one character past a group (Python gives the text undecoded)")
        if h["cte"] == "quoted-printable":
            if re.search(r"[ \t]$", payload, re.M):
                reasons.append("quoted-printable with blanks at a line end (removed by the walk, RFC 2045)")
            if re.search(r"==|=\r(?!\n)", payload):
                reasons.append("quoted-printable '==' or '=' before a lone CR (Python's decoder takes '==' as one '=' "
                               "and a lone CR as a soft break)")
        if h["cte"] in ("x-uuencode", "uuencode") and re.search(r"\r(?!\n)", payload):
            reasons.append("a lone CR inside a uuencoded body (Python ends a line there, the walk only next to a "
                           "boundary line)")
    return sorted(set(reasons))


def lf(b):
    return b.replace(b"\r\n", b"\n")


def compare_python(name, raw, walk, policy=email.policy.compat32):
    heads, defects = python_heads(raw, policy)
    if defects:
        return ["Python found defects: " + ", ".join(sorted({type(d).__name__ for d in defects}))]
    reasons = skip_reasons(raw, walk, heads)
    if reasons:
        return reasons
    ours = walk["parts"]
    if len(ours) != len(heads):
        fail(name, f"walk has {len(ours)} heads, Python {len(heads)}: "
                   f"{[bytes.fromhex(p['type']) for p in ours]} / {[h['type'] for h in heads]}")
        return []
    for i, (p, h) in enumerate(zip(ours, heads)):
        where = f"head {i}"
        if bytes.fromhex(p["type"]).decode() != h["type"] or p["depth"] != h["depth"] or p["nested"] != h["nested"]:
            fail(name, f"{where}: walk {bytes.fromhex(p['type'])} depth {p['depth']} nested {p['nested']}, "
                       f"Python {h['type']} depth {h['depth']} nested {h['nested']}")
            continue
        if bytes.fromhex(p["name"]) != h["name"]:
            fail(name, f"{where}: walk names it {bytes.fromhex(p['name'])!r}, Python {h['name']!r}")
        if h["nested"]:
            continue
        ours_data = bytes.fromhex(p["data"])
        theirs = h["data"]
        if h["cte"] not in ("base64", "x-uuencode", "uuencode"):
            ours_data, theirs = lf(ours_data), lf(theirs)
        if ours_data != theirs:
            fail(name, f"{where} ({h['type']}, {h['cte']}): walk {ours_data[:120]!r}, Python {theirs[:120]!r}")
    return []


# ------------------------------------------------------- the roads

def wanted(part, want):
    ctype = bytes.fromhex(part["ctype"]).decode("latin-1")
    if part["nested"] or part["name"]:
        return False
    return ctype in ("", "text/plain") if want == "" else ctype == want


def check_text(name, walk, texts):
    structure_cut = walk["cuts"] & 3
    for want_hex, got in texts.items():
        want = bytes.fromhex(want_hex).decode("latin-1")
        if got is None:
            if not structure_cut:
                fail(name, f"message text [{want}] failed within the limits")
            continue
        if structure_cut:
            fail(name, f"message text [{want}] read past a limit it fails on")
            continue
        expect = b"".join(bytes.fromhex(p["lines"]) for p in walk["parts"] if wanted(p, want))
        if bytes.fromhex(got) != expect:
            fail(name, f"message text [{want}]: {bytes.fromhex(got)[:160]!r}, walk {expect[:160]!r}")


def check_scan(name, walk, scan):
    ours = [(p["position"], p["nested"], p["ctype"], p["name"]) for p in walk["parts"]]
    theirs = [(p["position"], p["nested"], p["ctype"], p["name"]) for p in scan]
    if ours != theirs:
        fail(name, f"part scan heads {theirs[:6]}, walk {ours[:6]}")
        return
    for p, s in zip(walk["parts"], scan):
        if not p["nested"] and s["lines"] != p["lines"]:
            fail(name, f"part scan, head {p['position']}: {bytes.fromhex(s['lines'])[:120]!r}, "
                       f"walk {bytes.fromhex(p['lines'])[:120]!r}")


def check_spam(name, walk, texts, raw, spam):
    """The anti-spam check's one reading: the part kinds it counts, its
    texts (those of the message text road, as the rules and the form tests
    take them) and the file as stored."""
    ctype = lambda p: bytes.fromhex(p["ctype"]).decode("latin-1")
    plain = sum(1 for p in walk["parts"] if not p["name"] and ctype(p) in ("", "text/plain"))
    html = sum(1 for p in walk["parts"] if not p["name"] and ctype(p) == "text/html")
    if (spam["plain_parts"], spam["html_parts"]) != (plain, html):
        fail(name, f"anti-spam reading counts {spam['plain_parts']} text and {spam['html_parts']} HTML parts, "
                   f"walk {plain} and {html}")
    if bytes.fromhex(spam["full"]) != raw:
        fail(name, "anti-spam reading: the full text is not the file")
    top, sub = bytes.fromhex(spam["top"]), bytes.fromhex(spam["sub"])
    # The rules read the HTML of a multipart or HTML message, the text of
    # any other.
    for want, key, form, read in (("", "plain", "form_plain", sub != b"html"),
                                  ("text/html", "html", "form_html", top == b"multipart" or sub == b"html")):
        road = texts.get(want.encode("latin-1").hex())
        road = b"" if road is None else bytes.fromhex(road)
        got = bytes.fromhex(spam[key])
        if got != (road if read else b""):
            fail(name, f"anti-spam reading, rules' text [{want}]: {got[:120]!r}, message text {road[:120]!r}")
        form_text = bytes.fromhex(spam[form])
        if not road.startswith(form_text) or (form_text != road and len(form_text) < 65536):
            fail(name, f"anti-spam reading, form text [{want}]: {form_text[:120]!r}, message text {road[:120]!r}")


TEXTS = (b"HF-TOP plain\n", b"<p>HF-TOP html</p>\n", b"HF-END plain\n",
         b"<HTML><BODY><PRE>\nHF-TOP plain\n</PRE></BODY></HTML>\n",
         b"<HTML><BODY><PRE>\nHF-END plain\n</PRE></BODY></HTML>\n")


def line_ends(data):
    """`data` with every line end (CR LF, LF or a lone CR) an LF: a text put
    after a line that ends in a lone CR starts a line of its own."""
    return re.sub(rb"\r\n?", b"\n", data)


def without_texts(data):
    d = line_ends(data)
    for t in TEXTS:
        if d.startswith(t):
            d = d[len(t):]
    for t in TEXTS:
        for form in (t, t.rstrip(b"\n")):
            if d.endswith(form):
                d = d[:-len(form)]
    return d.rstrip(b"\n")


def is_text(part):
    d = lf(bytes.fromhex(part["data"]))
    return d in TEXTS or d + b"\n" in TEXTS


def check_header_footer(name, walk, hf):
    if not hf["made"]:
        return
    old = walk["parts"]
    # New parts stand at the top level, have no name and hold just a text.
    new = [q for q in hf["walk"]["parts"] if not (q["depth"] == 1 and not q["nested"] and not q["name"] and is_text(q))]
    added = len(hf["walk"]["parts"]) - len(new)
    if added > 2:
        fail(name, f"header and footer copy: {added} new parts")
    key = lambda p: (p["type"], p["name"], p["nested"], p["depth"])
    if [key(p) for p in old] != [key(q) for q in new]:
        fail(name, f"header and footer copy: heads {[key(q) for q in new][:5]}, was {[key(p) for p in old][:5]}")
        return
    for p, q in zip(old, new):
        if p["nested"] or q["data"] == p["data"]:
            continue
        if without_texts(bytes.fromhex(q["data"])) != line_ends(bytes.fromhex(p["data"])).rstrip(b"\n"):
            fail(name, f"header and footer copy, head {p['position']}: {bytes.fromhex(q['data'])[:160]!r}, "
                       f"was {bytes.fromhex(p['data'])[:160]!r}")


def utf8_cut(b, capacity):
    """base::Utf8Cut: the longest prefix of at most `capacity` bytes that
    ends no well-formed UTF-8 sequence early (other bytes count alone)."""
    if len(b) <= capacity:
        return b
    end = 0
    while end < capacity:
        c = b[end]
        k = 2 if 0xC2 <= c <= 0xDF else 3 if 0xE0 <= c <= 0xEF else 4 if 0xF0 <= c <= 0xF4 else 1
        if k > 1:
            try:
                if len(b[end:end + k]) != k:
                    raise ValueError
                b[end:end + k].decode("utf-8")
            except ValueError:
                k = 1
        if end + k > capacity:
            break
        end += k
    return b[:end]


def sanitized(name):
    """SanitizeFileName of the name cut to 255 bytes as stored names are."""
    out = bytes(c for c in utf8_cut(name, 255) if c >= 32 and c not in b'"*/:<>?\\|')
    return b"" if out in (b".", b"..") else out


av_counts = {"files": 0, "cleaned": 0, "renamed": 0}


def check_extract(name, walk, av):
    if not av["opened"]:
        fail(name, "the extraction could not open the message")
        return
    leaves = {p["position"]: p for p in walk["parts"] if not p["nested"]}
    seen = set()
    for item in av["items"]:
        if item["kind"] != 0:
            continue
        p = leaves.get(item["position"])
        if p is None:
            fail(name, f"extraction: a file for position {item['position']}, which the walk has no leaf at")
            continue
        seen.add(item["position"])
        av_counts["files"] += 1
        if item["data"] != p["data"]:
            fail(name, f"extraction, position {p['position']}: {bytes.fromhex(item['data'])[:120]!r}, "
                       f"walk {bytes.fromhex(p['data'])[:120]!r}")
        want = sanitized(bytes.fromhex(p["name"]))
        if not item["generated"] and bytes.fromhex(item["name"]) != want:
            fail(name, f"extraction, position {p['position']}: named {bytes.fromhex(item['name'])!r}, walk {want!r}")
        if item["generated"] and want:
            fail(name, f"extraction, position {p['position']}: a made-up name for the part the walk names {want!r}")
    files_cut = av["cut"] == 1
    for pos, p in leaves.items():
        guessing_top = pos == 0 and not p["ctype"] and not sanitized(bytes.fromhex(p["name"]))
        if pos not in seen and not guessing_top and not files_cut:
            fail(name, f"extraction wrote no file for the walk's leaf at {pos} ({bytes.fromhex(p['type'])!r})")


UU_BEGIN = re.compile(rb"(?m)^(\.?begin [0-7]{3} ).*?(\r?)$")


def check_rewrites(name, walk, av):
    named = {p["position"] for p in walk["parts"]
             if not p["nested"] and sanitized(bytes.fromhex(p["name"]))}
    for label, copy in (("cleaned", av["cleaned"]), ("renamed", av["renamed"])):
        if not copy["made"]:
            if named and not walk["cuts"]:
                fail(name, f"{label}: no copy made of a message with named parts within the walk's limits")
            continue
        av_counts[label] += 1
        old, new = walk["parts"], copy["walk"]["parts"]
        key = lambda p: (p["position"], p["depth"], p["nested"])
        if [key(p) for p in old] != [key(q) for q in new]:
            fail(name, f"{label} copy: heads {[key(q) for q in new][:6]}, was {[key(p) for p in old][:6]}")
            continue
        for p, q in zip(old, new):
            if p["nested"]:
                continue
            if p["position"] not in named:
                if (p["type"], p["name"]) != (q["type"], q["name"]) or (
                        p["data"] != q["data"] and
                        UU_BEGIN.sub(rb"\1", bytes.fromhex(p["data"])) != UU_BEGIN.sub(rb"\1", bytes.fromhex(q["data"]))):
                    fail(name, f"{label} copy, head {p['position']}: {bytes.fromhex(q['type'])!r} "
                               f"{bytes.fromhex(q['name'])!r} {bytes.fromhex(q['data'])[:100]!r}, was "
                               f"{bytes.fromhex(p['type'])!r} {bytes.fromhex(p['name'])!r} {bytes.fromhex(p['data'])[:100]!r}")
                continue
            if label == "cleaned":
                if bytes.fromhex(q["type"]) != b"text/plain" or q["name"] or \
                        b"was removed by the antivirus system" not in bytes.fromhex(q["data"]):
                    fail(name, f"cleaned copy, head {p['position']}: {bytes.fromhex(q['type'])!r} "
                               f"{bytes.fromhex(q['name'])!r} {bytes.fromhex(q['data'])[:100]!r}, want the notice")
            else:
                want = b"x-" + sanitized(bytes.fromhex(p["name"]))
                if bytes.fromhex(q["name"]) != want or q["data"] != p["data"]:
                    fail(name, f"renamed copy, head {p['position']}: {bytes.fromhex(q['name'])!r} "
                               f"{bytes.fromhex(q['data'])[:80]!r}, want {want!r} {bytes.fromhex(p['data'])[:80]!r}")


# ------------------------------------------------------------------ main

files = {}
for n in sorted(os.listdir(messages)):
    if n.endswith(".eml"):
        files["messages/" + n] = open(os.path.join(messages, n), "rb").read()
for stem in STRIPPED_SEEDS + RAW_SEEDS:
    folder = os.path.join(seeds, stem)
    for n in sorted(os.listdir(folder)):
        data = open(os.path.join(folder, n), "rb").read()
        files[f"seed {stem}/{n}"] = data[1:] if stem in STRIPPED_SEEDS else data
made = made_corpus(os.path.join(work, "made"), 300)
for p in made:
    files["made/" + os.path.basename(p)] = open(p, "rb").read()

paths = []
os.makedirs(os.path.join(work, "in"), exist_ok=True)
seen = {}
for i, (name, data) in enumerate(files.items()):
    if data in seen:
        continue
    seen[data] = name
    path = os.path.join(work, "in", f"{i:04d}.eml")
    with open(path, "wb") as f:
        f.write(data)
    paths.append((name, path))

install = os.path.join(work, "install")
os.makedirs(install)
out = subprocess.run([driver, install] + [p for _, p in paths], capture_output=True)
if out.returncode != 0:
    print("driver failed:", out.stderr.decode(errors="replace"))
    sys.exit(1)
rows = [json.loads(l) for l in out.stdout.decode().splitlines()]
if len(rows) != len(paths):
    print(f"driver gave {len(rows)} rows for {len(paths)} files")
    sys.exit(1)

compared, compared_default, skipped = 0, 0, {}
for (name, path), row in zip(paths, rows):
    raw = open(path, "rb").read()
    walk = row["walk"]
    check_text(name, walk, row["text"])
    check_scan(name, walk, row["scan"])
    check_header_footer(name, walk, row["hf"])
    check_extract(name, walk, row["av"])
    check_rewrites(name, walk, row["av"])
    check_spam(name, walk, row["text"], raw, row["spam"])
    copy = row["hf"]
    copies = (("", walk, raw),
              (" (header and footer copy)", copy.get("walk"), bytes.fromhex(copy.get("raw", ""))))
    for label in ("cleaned", "renamed"):
        c = row["av"][label]
        copies += ((f" ({label} copy)", c.get("walk"), bytes.fromhex(c.get("raw", ""))),)
    for label, listing, data in copies:
        if listing is None:
            continue
        reasons = compare_python(name + label, data, listing)
        if reasons:
            for r in reasons:
                skipped[r] = skipped.get(r, 0) + 1
            if name.startswith("made/"):
                fail(name + label, "the made corpus must be read alike by both: " + "; ".join(reasons))
        else:
            compared += 1
        # Also as the default policy reads it, where that finds no defect
        # (its stricter header parser finds more).
        if not compare_python(name + label + " (default policy)", data, listing, email.policy.default):
            compared_default += 1

print(f"{len(paths)} messages ({len(made)} made, seed {SEED}): roads checked against the walk for all, "
      f"the walk against Python's email for {compared} (copies of the header and footer insertion and of the "
      f"rewrites of parts included), {compared_default} of them also under its default policy; "
      f"{av_counts['files']} extracted files, {av_counts['cleaned']} cleaned and "
      f"{av_counts['renamed']} renamed copies against the walk")
for r, n in sorted(skipped.items()):
    print(f"  not compared with Python ({n}): {r}")
for f in failures[:40]:
    print("FAIL:", f[:600])
print(f"{len(failures)} failures")
sys.exit(1 if failures else 0)
