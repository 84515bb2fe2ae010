#!/usr/bin/env python3
"""One-time passwords (RFC 2289, MD5) against Heimdal's OTP library.

Heimdal's libotp (Debian package libotp0-heimdal) is an independent
implementation of the scheme: its MD5 chain, its six-word and hexadecimal
printers and its parser are the reference here, reached through ctypes.

  otp_check.py words FILE     checks the lines "hex<TAB>words<TAB>bad words"
                              that our side wrote: libotp prints the same
                              words and hex for the value, parses our words
                              and hex to the value, and refuses the words
                              whose checksum was changed
  otp_check.py forms N SEED   prints N lines "hex<TAB>words<TAB>libotp hex"
                              of random values, printed by libotp
  otp_check.py chains N SEED  prints "secret<TAB>seed<TAB>count<TAB>hex<TAB>words"
                              (secret and seed in hex) for the RFC's MD5
                              examples and N random chains, computed by
                              libotp's MD5 chain

Exit codes: 0 when everything agrees, 1 on a difference or bad use, 77 when
libotp is not installed (1 instead when CI=true, where it must be present).
"""

import ctypes
import os
import random
import sys

LIBRARY = "libotp.so.0"

# The MD5 examples of RFC 2289, Appendix C.
RFC_EXAMPLES = [
    (b"This is a test.", b"TeSt", 0),
    (b"This is a test.", b"TeSt", 1),
    (b"This is a test.", b"TeSt", 99),
    (b"AbCdEfGhIjK", b"alpha1", 0),
    (b"AbCdEfGhIjK", b"alpha1", 1),
    (b"AbCdEfGhIjK", b"alpha1", 99),
    (b"OTP's are good", b"correct", 0),
    (b"OTP's are good", b"correct", 1),
    (b"OTP's are good", b"correct", 99),
]

Key = ctypes.c_ubyte * 8
InitFn = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p)
NextFn = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p)


class OtpAlgorithm(ctypes.Structure):
    """Heimdal's OtpAlgorithm (otp.h): id, name, hash size and the hash,
    init (key from pass phrase and seed, sequence 0) and next (one more
    step) functions."""
    _fields_ = [
        ("id", ctypes.c_int),
        ("name", ctypes.c_char_p),
        ("hashsize", ctypes.c_int),
        ("hash", ctypes.c_void_p),
        ("init", InitFn),
        ("next", NextFn),
    ]


class LibOtp:
    def __init__(self):
        self.lib = ctypes.CDLL(LIBRARY)
        self.lib.otp_find_alg.restype = ctypes.POINTER(OtpAlgorithm)
        self.lib.otp_find_alg.argtypes = [ctypes.c_char_p]
        self.lib.otp_parse.restype = ctypes.c_int
        self.lib.otp_parse.argtypes = [Key, ctypes.c_char_p, ctypes.POINTER(OtpAlgorithm)]
        self.lib.otp_parse_hex.restype = ctypes.c_int
        self.lib.otp_parse_hex.argtypes = [Key, ctypes.c_char_p]
        self.lib.otp_parse_stddict.restype = ctypes.c_int
        self.lib.otp_parse_stddict.argtypes = [Key, ctypes.c_char_p]
        self.lib.otp_print_stddict.argtypes = [Key, ctypes.c_char_p, ctypes.c_size_t]
        self.lib.otp_print_hex.argtypes = [Key, ctypes.c_char_p, ctypes.c_size_t]
        alg = self.lib.otp_find_alg(b"md5")
        if not alg:
            raise RuntimeError("libotp has no md5 algorithm")
        self.alg_ptr = alg
        self.alg = alg.contents
        if self.alg.hashsize != 16 or self.alg.name != b"md5":
            raise RuntimeError("unexpected OtpAlgorithm layout")

    def words(self, value):
        out = ctypes.create_string_buffer(64)
        self.lib.otp_print_stddict(Key(*value), out, len(out))
        return out.value.decode("ascii")

    def hex(self, value):
        out = ctypes.create_string_buffer(64)
        self.lib.otp_print_hex(Key(*value), out, len(out))
        return out.value.decode("ascii")

    def parse(self, text):
        """The value of `text`, or None when libotp refuses it."""
        key = Key()
        if self.lib.otp_parse(key, text.encode("ascii"), self.alg_ptr) != 0:
            return None
        return bytes(key)

    def parse_hex(self, text):
        """The value of `text` read as hexadecimal only (otp_parse tries
        the dictionaries first, and a hex text of letters can pass the
        alternative dictionary's checksum), or None."""
        key = Key()
        if self.lib.otp_parse_hex(key, text.encode("ascii")) != 0:
            return None
        return bytes(key)

    def parse_stddict(self, text):
        """The value of `text` read as words of the standard dictionary
        only (otp_parse also tries the alternative dictionary, whose 2-bit
        checksum a changed word passes one time in four), or None."""
        key = Key()
        if self.lib.otp_parse_stddict(key, text.encode("ascii")) != 0:
            return None
        return bytes(key)

    def chain(self, secret, seed, count):
        key = Key()
        if self.alg.init(ctypes.addressof(key), secret, seed) != 0:
            raise RuntimeError("otp init failed")
        for _ in range(count):
            self.alg.next(ctypes.addressof(key))
        return bytes(key)


def load():
    try:
        return LibOtp()
    except OSError as e:
        if os.environ.get("CI") == "true":
            print(f"{LIBRARY} is missing under CI (install libotp0-heimdal): {e}")
            sys.exit(1)
        print(f"skipped: {LIBRARY} not installed ({e})")
        sys.exit(77)


def check_words(otp, path):
    failures = []
    lines = 0
    with open(path, encoding="ascii") as f:
        for line in f:
            hex_text, words, bad_words = line.rstrip("\n").split("\t")
            value = bytes.fromhex(hex_text)
            lines += 1
            if otp.words(value) != words:
                failures.append(f"{hex_text}: libotp prints {otp.words(value)!r}, ours {words!r}")
            if otp.hex(value) != hex_text.lower():
                failures.append(f"{hex_text}: libotp prints hex {otp.hex(value)!r}")
            for form in (words, words.lower()):
                if otp.parse(form) != value or otp.parse_stddict(form) != value:
                    failures.append(f"{hex_text}: libotp reads {form!r} as {otp.parse_stddict(form)!r}")
            if otp.parse_hex(hex_text) != value:
                failures.append(f"{hex_text}: libotp reads the hex as {otp.parse_hex(hex_text)!r}")
            if otp.parse_stddict(bad_words) is not None:
                failures.append(f"{hex_text}: libotp accepts the changed checksum {bad_words!r}")
    if lines == 0:
        failures.append("no lines to check")
    for f in failures[:20]:
        print(f)
    if failures:
        print(f"{len(failures)} differences in {lines} lines")
        return 1
    print(f"ok {lines}")
    return 0


def print_forms(otp, n, seed):
    rnd = random.Random(seed)
    values = [bytes(8), b"\xff" * 8] + [rnd.randbytes(8) for _ in range(n)]
    for value in values:
        print(f"{value.hex()}\t{otp.words(value)}\t{otp.hex(value)}")
    return 0


def print_chains(otp, n, seed):
    rnd = random.Random(seed)
    cases = list(RFC_EXAMPLES)
    alphabet = b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
    for _ in range(n):
        # Secrets of any bytes but NUL (libotp takes C strings), seeds of
        # letters and digits in mixed case, counts across a chain's range.
        secret = bytes(rnd.randrange(1, 256) for _ in range(rnd.randrange(1, 64)))
        seed_text = bytes(rnd.choice(alphabet) for _ in range(rnd.randrange(1, 17)))
        cases.append((secret, seed_text, rnd.choice([0, 1, 2, rnd.randrange(0, 500)])))
    for secret, seed_text, count in cases:
        value = otp.chain(secret, seed_text, count)
        print(f"{secret.hex()}\t{seed_text.hex()}\t{count}\t{value.hex()}\t{otp.words(value)}")
    return 0


def main(argv):
    if len(argv) == 3 and argv[1] == "words":
        return check_words(load(), argv[2])
    if len(argv) == 4 and argv[1] in ("forms", "chains"):
        otp = load()
        n, seed = int(argv[2]), int(argv[3])
        return print_forms(otp, n, seed) if argv[1] == "forms" else print_chains(otp, n, seed)
    print(__doc__)
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
