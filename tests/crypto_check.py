#!/usr/bin/python3
"""Reference values for the digests and ciphers, from Python's hashlib and
hmac and from pycryptodome, for crypto_check to compare against.

    /usr/bin/python3 crypto_check.py write OUTDIR
    crypto_check python OUTDIR

Writes OUTDIR/crypto_blob.bin (random bytes) and OUTDIR/crypto_cases.tsv,
one case a line, tab-separated:

    kind  alg  mode  key  iv  data  want

kind    hash (alg md4 md5 sha1 ripemd160 sha0), hmac (alg md5), cipher or
        keytext (alg blowfish or des; keytext: key is a key text whose SHA-1
        gives the key)
mode    cipher mode 0..4 ("-" for digests)
key, iv hexadecimal, "-" for none (no IV: derived as E(FF..FF))
data    hexadecimal, "-" for empty, or @OFFSET+LENGTH: a slice of the blob
want    hexadecimal digest or enciphered data ("-" for empty); enciphered
        data longer than 4096 bytes as sha1:HEX, the SHA-1 of those bytes

The random inputs come from a seed that is printed (CRYPTO_CHECK_SEED sets
it). SHA-0 is in no library: a short pure-Python transcription of FIPS 180
(checked here against hashlib's SHA-1 with the rotation switched on) stands
in. The cipher modes are built here from pycryptodome's ECB block function
where pycryptodome lacks them (mode 0, a CBC tail, 8-bit OFB).

Needs pycryptodome (Debian's python3-pycryptodome, module Cryptodome). When
it is missing the script exits 77 (skip), or 1 when CI=true.
"""
import hashlib
import hmac
import os
import random
import struct
import sys

try:
    from Cryptodome.Cipher import DES, Blowfish
    from Cryptodome.Hash import MD4, RIPEMD160
except ImportError:  # the PyPI name of the same package
    try:
        from Crypto.Cipher import DES, Blowfish
        from Crypto.Hash import MD4, RIPEMD160
    except ImportError:
        print("crypto_check.py: pycryptodome is not installed (apt-get install python3-pycryptodome)",
              file=sys.stderr)
        sys.exit(1 if os.environ.get("CI") == "true" else 77)

MIB = 1 << 20
BLOB_SIZE = 9 * MIB


# ---------------------------------------------------------------- digests

def sha(msg, rotate):
    """SHA-1 (rotate) or SHA-0 of msg, hex, as FIPS 180 / 180-1 write it."""
    h = [0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0]
    bits = len(msg) * 8
    msg = msg + b"\x80" + b"\0" * ((55 - len(msg)) % 64) + struct.pack(">Q", bits)

    def rol(x, n):
        return ((x << n) | (x >> (32 - n))) & 0xFFFFFFFF

    for i in range(0, len(msg), 64):
        w = list(struct.unpack(">16I", msg[i:i + 64]))
        for t in range(16, 80):
            v = w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16]
            w.append(rol(v, 1) if rotate else v)
        a, b, c, d, e = h
        for t in range(80):
            if t < 20:
                f, k = (b & c) | (~b & d), 0x5A827999
            elif t < 40:
                f, k = b ^ c ^ d, 0x6ED9EBA1
            elif t < 60:
                f, k = (b & c) | (b & d) | (c & d), 0x8F1BBCDC
            else:
                f, k = b ^ c ^ d, 0xCA62C1D6
            a, b, c, d, e = (rol(a, 5) + f + e + k + w[t]) & 0xFFFFFFFF, a, rol(b, 30), c, d
        h = [(x + y) & 0xFFFFFFFF for x, y in zip(h, (a, b, c, d, e))]
    return b"".join(struct.pack(">I", x) for x in h).hex()


def digest(alg, data):
    if alg == "md4":
        return MD4.new(data).hexdigest()
    if alg == "ripemd160":
        return RIPEMD160.new(data).hexdigest()
    if alg == "sha0":
        return sha(data, False)
    return hashlib.new(alg, data).hexdigest()


# ---------------------------------------------------------------- ciphers

def cipher_key(alg, key):
    """The key bytes pycryptodome needs for the same key schedule."""
    if alg == "des":
        return (key[:8] + b"\0" * 8)[:8]  # cut, or padded with zero bytes
    key = key[:56]
    # Blowfish takes key bytes cyclically; pycryptodome wants 4 or more, so
    # a key of 1 to 3 bytes is repeated to a length that keeps the cycle.
    if len(key) < 4:
        key = key * {1: 4, 2: 2, 3: 4}[len(key)]
    return key


def xor(a, b):
    return bytes(x ^ y for x, y in zip(a, b))


def encipher(alg, mode, key, iv, data):
    """Encodes data as the cipher module's modes define it."""
    module = DES if alg == "des" else Blowfish
    k = cipher_key(alg, key)
    ecb = module.new(k, module.MODE_ECB)
    e = ecb.encrypt
    iv = iv if iv is not None else e(b"\xff" * 8)
    full = len(data) - len(data) % 8
    if mode == 4:
        return ecb.encrypt(data)
    if mode == 2:
        return module.new(k, module.MODE_CFB, iv=iv, segment_size=8).encrypt(data)
    if mode == 3:
        out, f = bytearray(), iv
        for p in data:
            t = e(f)
            out.append(p ^ t[0])
            f = f[1:] + t[:1]
        return bytes(out)
    if mode == 1:
        out = module.new(k, module.MODE_CBC, iv=iv).encrypt(data[:full]) if full else b""
        f = out[-8:] if full else iv
        return out + xor(data[full:], e(f))
    # mode 0: C = E(P xor F), F := F xor C; tail XOR E(F)
    out, f = [], iv
    for i in range(0, full, 8):
        c = e(xor(data[i:i + 8], f))
        f = xor(f, c)
        out.append(c)
    if full < len(data):
        out.append(xor(data[full:], e(f)))
    return b"".join(out)


# ---------------------------------------------------------------- table

def main():
    if len(sys.argv) != 3 or sys.argv[1] != "write":
        print(__doc__, file=sys.stderr)
        return 2
    assert sha(b"abc", True) == hashlib.sha1(b"abc").hexdigest(), "the SHA transcription is wrong"
    assert sha(b"abc", False) == "0164b8a914cd2a5e74c4f7ff082c4d97f1edf880", "FIPS 180 SHA-0 example"

    seed = int(os.environ.get("CRYPTO_CHECK_SEED", random.SystemRandom().randrange(1 << 32)))
    print("crypto_check.py: seed %d (set CRYPTO_CHECK_SEED to repeat)" % seed)
    rng = random.Random(seed)
    out = sys.argv[2]
    os.makedirs(out, exist_ok=True)
    blob = rng.randbytes(BLOB_SIZE)
    with open(os.path.join(out, "crypto_blob.bin"), "wb") as f:
        f.write(blob)

    rows = []

    def data_field(data, ref=None):
        if ref is not None:
            return "@%d+%d" % ref
        return data.hex() if data else "-"

    def slice_of(n):
        off = rng.randrange(BLOB_SIZE - n + 1)
        return blob[off:off + n], (off, n)

    def hexor(b):
        return b.hex() if b else "-"

    def want_field(enciphered):
        # Long outputs are given by their SHA-1, which keeps the table small.
        if len(enciphered) > 4096:
            return "sha1:" + hashlib.sha1(enciphered).hexdigest()
        return hexor(enciphered)

    # Digests: every length up to three blocks, random lengths, and slices
    # of several mebibytes (SHA-0 only to 70000 bytes: pure Python is slow).
    for alg in ("md4", "md5", "sha1", "ripemd160", "sha0"):
        sizes = list(range(0, 200)) + [rng.randrange(200, 70000) for _ in range(12)]
        if alg != "sha0":
            sizes += [MIB + 13, 3 * MIB + 1, 8 * MIB + 63]
        for n in sizes:
            if n > 4096:
                data, ref = slice_of(n)
            else:
                data, ref = rng.randbytes(n), None
            rows.append(("hash", alg, "-", "-", "-", data_field(data, ref), digest(alg, data)))

    # HMAC-MD5: keys of 0 to 130 bytes (65 and more are hashed first).
    for klen in list(range(0, 131)) + [64, 64, 65, 65]:
        key = rng.randbytes(klen)
        n = rng.choice([0, 1, 55, 56, 64, rng.randrange(1000)])
        data = rng.randbytes(n)
        rows.append(("hmac", "md5", "-", hexor(key), "-", data_field(data), hmac.new(key, data, "md5").hexdigest()))
    for n in (2 * MIB + 7, 5 * MIB):
        key = rng.randbytes(rng.randrange(100))
        data, ref = slice_of(n)
        rows.append(("hmac", "md5", "-", hexor(key), "-", data_field(data, ref),
                     hmac.new(key, data, "md5").hexdigest()))

    # Ciphers: every mode, keys of many lengths (including longer than the
    # key size), given and derived IVs, short texts and long slices.
    big = {0: MIB + 3, 1: 3 * MIB + 5, 2: MIB, 3: 256 * 1024 + 1, 4: 4 * MIB}
    for alg, key_lengths in (("blowfish", range(1, 61)), ("des", range(0, 11))):
        for mode in range(5):
            cases = []
            for klen in key_lengths:
                n = rng.randrange(100)
                cases.append((klen, n - n % 8 if mode == 4 else n))
            for n in (0, 1, 7, 8, 9, 15, 16, 17, 24):
                if mode != 4 or n % 8 == 0:
                    cases.append((rng.choice(list(key_lengths)), n))
            cases.append((rng.choice(list(key_lengths)), big[mode]))
            for klen, n in cases:
                key = rng.randbytes(klen)
                iv = rng.randbytes(8) if rng.random() < 0.5 else None
                if n > 4096:
                    data, ref = slice_of(n)
                else:
                    data, ref = rng.randbytes(n), None
                want = encipher(alg, mode, key, iv, data)
                rows.append(("cipher", alg, str(mode), hexor(key), hexor(iv) if iv else "-",
                             data_field(data, ref), want_field(want)))
            # Keys from key texts: SHA-1 of the text, cut to the key size.
            for _ in range(6):
                text = rng.randbytes(rng.randrange(40))
                iv = rng.randbytes(8) if rng.random() < 0.5 else None
                n = rng.randrange(60)
                data = rng.randbytes(n - n % 8 if mode == 4 else n)
                key = hashlib.sha1(text).digest()[:20 if alg == "blowfish" else 8]
                want = encipher(alg, mode, key, iv, data)
                rows.append(("keytext", alg, str(mode), hexor(text), hexor(iv) if iv else "-",
                             data_field(data), want_field(want)))

    with open(os.path.join(out, "crypto_cases.tsv"), "w") as f:
        for row in rows:
            f.write("\t".join(row) + "\n")
    print("crypto_check.py: %d cases written to %s" % (len(rows), out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
