#!/usr/bin/env python3
"""LevenshteinDistance against a reference written here: the full matrix
of insert, delete and substitute costs of 1, bytes compared exactly.

  edit_distance_check.py DRIVER

2000 random pairs of byte strings (lengths 0..60, small and large
alphabets, shared prefixes and suffixes) go to the driver; each answer must
equal the reference.
"""

import random
import subprocess
import sys


def reference(s, t):
    d = [[0] * (len(t) + 1) for _ in range(len(s) + 1)]
    for i in range(len(s) + 1):
        d[i][0] = i
    for j in range(len(t) + 1):
        d[0][j] = j
    for i in range(1, len(s) + 1):
        for j in range(1, len(t) + 1):
            d[i][j] = min(d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (s[i - 1] != t[j - 1]))
    return d[len(s)][len(t)]


seed = 20
rng = random.Random(seed)
pairs = []
for n in range(2000):
    alphabet = [b"ab", b"abcdefgh", bytes(range(256))][n % 3]
    def word(k):
        return bytes(rng.choice(alphabet) for _ in range(k))
    s = word(rng.randint(0, 60))
    t = word(rng.randint(0, 60))
    if n % 5 == 0:
        shared = word(rng.randint(0, 20))
        s, t = shared + s + shared, shared + t
    pairs.append((s, t))

hx = lambda b: b.hex() if b else "-"
out = subprocess.run([sys.argv[1], "distance"], input="".join(f"{hx(s)} {hx(t)}\n" for s, t in pairs),
                     capture_output=True, text=True, check=True).stdout.split()
failures = 0
for (s, t), got in zip(pairs, out):
    want = reference(s, t)
    if int(got) != want:
        failures += 1
        print(f"FAIL: {s!r} {t!r}: got {got}, want {want}")
if len(out) != len(pairs):
    failures += 1
    print(f"FAIL: {len(out)} answers for {len(pairs)} pairs")
print(f"{len(pairs)} pairs checked (seed {seed}), {failures} failures")
sys.exit(1 if failures else 0)
