#!/usr/bin/env python3
"""Reference vectors for the transfer encodings and the compressed record text.

  codec_vectors.py write > vectors.tsv         the table codec_check reads
  codec_vectors.py check-records records.tsv   verifies codec_check's output

`write` prints one row per line, every field hexadecimal (so any byte can
travel), made from Python's standard library alone and a fixed seed:

  b64     data  base64.b64encode(data)
  uu      chunk binascii.b2a_uu(chunk) without its "\\n" (chunks of <= 45
                bytes; every other input uses backtick=True)
  qplines data  binascii.b2a_qp(data, istext=False): lines split at the
                soft breaks, to be decoded line by line
  qp      data  quopri.encodestring(data) with its soft breaks "=\\n" taken
                out (rows only for inputs where that equals the unwrapped
                encoding; see below)
  zrec    data  base64.b64encode(zlib.compress(data)): a compressed record
                text made by Python

The unwrapped encoding escapes only '=' and bytes of 128 and above.
quopri.encodestring (which is binascii.b2a_qp with its defaults) also
escapes control characters, DEL, a blank or TAB as the last byte and a '.'
alone at the start of a line, and breaks lines before 76 characters with
"=\\n". For data made only of bytes 32..126 and 128..255 whose last byte is
not a blank, TAB or '.', the only difference left is the soft breaks, and
removing them gives the unwrapped encoding; "qp" rows are written for such
data only (a third of the inputs are drawn from that set on purpose).

`check-records` reads lines `data<TAB>text` (data in hexadecimal, text as
written by the C++ code) and checks that zlib.decompress(b64decode(text))
gives data back, that the text is one line of strict Base64, and that it
holds exactly one complete zlib stream. Exits 1 on any failure.
"""

import base64
import binascii
import quopri
import random
import sys
import zlib

SEED = 1103
SPECIAL_LENGTHS = [0, 1, 2, 3, 4, 5, 44, 45, 46, 53, 54, 55, 56, 57, 58, 59,
                   72, 75, 76, 77, 78, 107, 108, 109, 161, 162, 500, 1000,
                   1619, 1620, 1621, 4096, 10000, 65536]
RANDOM_INPUTS = 60
UU_CHUNK = 45

TEXT_CHARS = (b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
              b" .,;:-_=!?'\"()<>@#/\\\t\r\n")
UTF8_PIECES = ["\u00e9", "\u00fc", "\u20ac", "\u00df"]


def binary_input(rng, n):
    return bytes(rng.getrandbits(8) for _ in range(n))


def text_input(rng, n):
    out = bytearray()
    while len(out) < n:
        if rng.random() < 0.05:
            out += rng.choice(UTF8_PIECES).encode("utf-8")
        else:
            out.append(rng.choice(TEXT_CHARS))
    return bytes(out[:n])


def qp_safe_input(rng, n):
    """Bytes 32..126 and 128..255, the last one not a blank or '.'."""
    pool = list(range(32, 127)) + list(range(128, 256))
    out = bytes(rng.choice(pool) for _ in range(n))
    if out and out[-1] in b" \t.":
        out = out[:-1] + b"x"
    return out


def qp_comparable(data):
    if any(b < 32 or b == 127 for b in data):
        return False
    return not data or data[-1] not in b" \t."


def inputs():
    rng = random.Random(SEED)
    makers = [binary_input, text_input, qp_safe_input]
    for n in SPECIAL_LENGTHS:
        for make in makers:
            yield make(rng, n)
    for _ in range(RANDOM_INPUTS):
        n = rng.choice([rng.randrange(0, 80), rng.randrange(0, 400), rng.randrange(0, 5000)])
        for make in makers:
            yield make(rng, n)
    # Short inputs that stress the escapes and the uuencode alphabet.
    yield b"=" * 10
    yield bytes(range(256))
    yield b"`" * 45 + b"M" * 45


def hexs(b):
    return b.hex() if b else "-"


def write():
    out = sys.stdout
    for index, data in enumerate(inputs()):
        out.write("b64\t%s\t%s\n" % (hexs(data), hexs(base64.b64encode(data))))
        backtick = index % 2 == 1
        chunks = [data[i:i + UU_CHUNK] for i in range(0, len(data), UU_CHUNK)] or [b""]
        for chunk in chunks:
            line = binascii.b2a_uu(chunk, backtick=backtick)
            assert line.endswith(b"\n")
            out.write("uu\t%s\t%s\n" % (hexs(chunk), hexs(line[:-1])))
        out.write("qplines\t%s\t%s\n" % (hexs(data), hexs(binascii.b2a_qp(data, istext=False))))
        if qp_comparable(data):
            unwrapped = quopri.encodestring(data).replace(b"=\n", b"")
            out.write("qp\t%s\t%s\n" % (hexs(data), hexs(unwrapped)))
        out.write("zrec\t%s\t%s\n" % (hexs(data), hexs(base64.b64encode(zlib.compress(data)))))


def unhex(field):
    return b"" if field == "-" else bytes.fromhex(field)


def check_records(path):
    rows = 0
    failed = 0
    with open(path, "r", encoding="ascii") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line:
                continue
            rows += 1
            data_hex, _, text = line.partition("\t")
            data = unhex(data_hex)
            problem = None
            try:
                raw = base64.b64decode(text, validate=True)
                d = zlib.decompressobj()
                got = d.decompress(raw) + d.flush()
                if not d.eof:
                    problem = "the zlib stream is incomplete"
                elif d.unused_data:
                    problem = "%d bytes after the zlib stream" % len(d.unused_data)
                elif got != data:
                    problem = "got %d bytes %s..., want %d bytes %s..." % (
                        len(got), got[:16].hex(), len(data), data[:16].hex())
            except (binascii.Error, zlib.error, ValueError) as e:
                problem = "%s: %s" % (type(e).__name__, e)
            if problem:
                failed += 1
                if failed <= 10:
                    print("record line %d: %s" % (number, problem))
    if rows < 100:
        print("only %d records, want at least 100" % rows)
        return 1
    print("compressed records: %d passed, %d failed" % (rows - failed, failed))
    return 0 if failed == 0 else 1


def main(argv):
    if len(argv) == 2 and argv[1] == "write":
        write()
        return 0
    if len(argv) == 3 and argv[1] == "check-records":
        return check_records(argv[2])
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
