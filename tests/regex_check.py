#!/usr/bin/env python3
"""RegExecute against pcre2test, PCRE2's own test program.

  regex_check.py DRIVER

Every pattern of the table below, under each of the eight combinations of
the rule options i, m and s, is run against every subject by pcre2test
(with the options utf and match_invalid_utf that our compile uses) and by
the driver (flags 0x100 + 1 for i, 4 for m, 8 for s). Match and no match
must agree everywhere.
"""

import itertools
import subprocess
import sys
import tempfile

PATTERNS = [
    r"^b", r"b$", r"a.b", r"ABC", r"^subject:.*viagra", r"caf.$", "\u00c9t\u00c9", r"\bword\b", r"^$",
    r"x.*y", r"(?-i)abc", r"[a-z]+\d", r"^.+$", "\u20ac", r"\s$", r"^line2$", r"(?s:a.b)", r"[^\n]+\z",
]
SUBJECTS = [
    "b", "a\nb", "abc", "ABC", "A\nB", "Subject: cheap VIAGRA", "subject: x\nviagra", "caf\u00e9", "CAF\u00c9",
    "\u00e9t\u00e9", "word", "a word here", "x\n\ny", "line1\nline2\n", "\u20ac 5", "aBc1", "\n", "a\nb\n",
]
OPTIONS = [("i", 1), ("m", 4), ("s", 8)]


def escape_subject(s):
    return s.replace("\n", "\\n")


def pcre2test(pattern, mods, subjects):
    spec = ",".join(list(mods) + ["utf", "match_invalid_utf"])
    body = f"/{pattern}/{spec}\n" + "".join(f"    {escape_subject(s)}\n" for s in subjects) + "\n"
    with tempfile.NamedTemporaryFile("w", suffix=".pcre", encoding="utf-8") as f:
        f.write(body)
        f.flush()
        out = subprocess.run(["pcre2test", "-q", f.name], capture_output=True, check=True).stdout
    results = []
    for line in out.decode("utf-8", "replace").splitlines():
        if line.startswith(" 0:"):
            results.append(1)
        elif line.startswith("No match"):
            results.append(0)
        elif line.startswith("Failed:"):
            results.append(-1)
    return results


cases = []
for pattern in PATTERNS:
    for n in range(len(OPTIONS) + 1):
        for combo in itertools.combinations(OPTIONS, n):
            mods = [m for m, _ in combo]
            flags = 0x100 + sum(v for _, v in combo)
            want = pcre2test(pattern, mods, SUBJECTS)
            if len(want) != len(SUBJECTS):
                print(f"FAIL: pcre2test gave {len(want)} results for /{pattern}/{mods}")
                sys.exit(1)
            for subject, w in zip(SUBJECTS, want):
                cases.append((flags, pattern, subject, w, mods))

hx = lambda s: s.encode("utf-8").hex() or "-"
driver_in = "".join(f"{flags} {hx(p)} {hx(s)}\n" for flags, p, s, _, _ in cases)
got = subprocess.run([sys.argv[1], "regex"], input=driver_in, capture_output=True, text=True, check=True).stdout.split()
failures = 0
matched = 0
for (flags, p, s, w, mods), g in zip(cases, got):
    g = int(g)
    matched += w == 1
    if (g == 1) != (w == 1):
        failures += 1
        print(f"FAIL: /{p}/{''.join(mods)} on {s!r}: ours {g}, pcre2test {w}")
if len(got) != len(cases):
    failures += 1
    print(f"FAIL: {len(got)} answers for {len(cases)} cases")
print(f"{len(cases)} pattern/flags/subject cases ({matched} matches) checked, {failures} failures")
sys.exit(1 if failures else 0)
