"""Shared pieces of the apictl road scripts: a tally of checks and one
apictl run. Standard library only.
"""

import subprocess


class Checks:
    """Counts passed and failed comparisons; prints each failure."""

    def __init__(self):
        self.passed = self.failed = 0

    def eq(self, got, want, what):
        if got == want:
            self.passed += 1
        else:
            self.failed += 1
            print('FAIL %s: got %r, want %r' % (what, got, want))

    def summary(self):
        """Prints "N passed, M failed"; the exit status: 0 when nothing failed."""
        print('%d passed, %d failed' % (self.passed, self.failed))
        return 0 if self.failed == 0 else 1


def apictl(tool, *args):
    """(exit status, stdout lines) of one apictl run."""
    p = subprocess.run([tool] + list(args), capture_output=True, text=True, timeout=120)
    return p.returncode, p.stdout.splitlines()
