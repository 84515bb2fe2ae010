"""Small helpers shared by the independent checkers in this folder.

compare(got, want): the mismatches of a decoded JSON value against a subset
of it, as texts (empty when `got` holds everything `want` says).
day_number(unix_seconds): the day number of an instant in UTC (day 0 is
30 December 1899, the fraction is the time of day).
Standard library only.
"""

import datetime

DAY_ZERO = datetime.datetime(1899, 12, 30, tzinfo=datetime.timezone.utc)


def day_number(unix_seconds):
    instant = datetime.datetime.fromtimestamp(unix_seconds, datetime.timezone.utc)
    return (instant - DAY_ZERO) / datetime.timedelta(days=1)


def compare(got, want, path='$'):
    """Mismatches of `got` against the subset `want`, as texts."""
    if isinstance(want, dict):
        if not isinstance(got, dict):
            return ['%s: got %r, want an object' % (path, got)]
        problems = []
        for k, v in want.items():
            if k not in got:
                problems.append('%s.%s: missing' % (path, k))
            else:
                problems += compare(got[k], v, '%s.%s' % (path, k))
        return problems
    if isinstance(want, list):
        if not isinstance(got, list) or len(got) != len(want):
            got_len = len(got) if isinstance(got, list) else -1
            return ['%s: got %d items, want %d: %r' % (path, got_len, len(want), got)]
        problems = []
        for i, (g, w) in enumerate(zip(got, want)):
            problems += compare(g, w, '%s[%d]' % (path, i))
        return problems
    if got != want:
        return ['%s: got %r, want %r' % (path, got, want)]
    return []


def run_checks(argv, nargs, prefix, run, doc):
    """The main of a checker: `run(*argv, work)` in a temporary folder that
    is removed afterwards; it returns an object with `passed` and `failed`.
    Prints the summary line; 0 only when nothing failed, 2 for bad usage."""
    import shutil
    import tempfile
    if len(argv) != nargs:
        print(doc)
        return 2
    work = tempfile.mkdtemp(prefix=prefix)
    try:
        c = run(*argv, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("%d passed, %d failed" % (c.passed, c.failed))
    return 0 if c.failed == 0 else 1
