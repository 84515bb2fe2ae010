#!/usr/bin/env python3
"""The expression evaluator's integer division, remainder, wrapping
operators and float texts against Python's math as the oracle.

The script makes a table of expressions over 32-bit operands (edge values
and seeded random ones, written as "$XXXXXXXX" so that every bit pattern is
one literal) and of float values and float operations, computes what each
must give with Python's own arithmetic, runs the driver (one expression per
line on its standard input, one "OK<tab>text" or "ERR<tab>message" line
back) and compares.

- DIV truncates toward zero and MOD keeps the sign of the left value:
  math.fmod gives the remainder, (a - fmod(a, b)) / b the quotient, both
  exact for 32-bit operands. Division or remainder by zero and
  -2147483648 DIV -1 are errors; -2147483648 MOD -1 is 0.
- * + - SHL SHR AND OR XOR wrap to 32 bits (Python integers masked); SHL
  and SHR take the count AND 31, SHR is unsigned.
- A float's text: rounded to 15 significant digits (decimal module, half to
  even), trailing zeros dropped, '.' as separator; scientific (mantissa,
  "E", exponent without '+' or leading zeros) when the rounded value's
  decimal exponent is 15 or more or below -5; "0" for zero.

Usage: expression_check.py DRIVER        exit 0 when every row agrees.
Standard library only.
"""

import decimal
import math
import random
import struct
import subprocess
import sys

MASK = 0xFFFFFFFF
EDGES = [0, 1, -1, 2, -2, 3, -3, 7, -7, 31, 32, 33, 2147483647, -2147483648, 2147483646, -2147483647,
         65536, -65536, 1 << 30, 12345, -98765]


def s32(v):
    v &= MASK
    return v - (1 << 32) if v & 0x80000000 else v


def lit(v):
    return '$%08X' % (v & MASK)


def int_cases(rng):
    pairs = [(a, b) for a in EDGES for b in EDGES]
    pairs += [(s32(rng.getrandbits(32)), s32(rng.getrandbits(32))) for _ in range(1500)]
    pairs += [(s32(rng.getrandbits(32)), rng.randint(-40, 40)) for _ in range(500)]
    out = []
    for a, b in pairs:
        e = '%s %%s %s' % (lit(a), lit(b))
        if b == 0:
            out.append((e % 'DIV', 'ERR', 'Division by zero'))
            out.append((e % 'MOD', 'ERR', 'Division by zero'))
        else:
            r = math.fmod(a, b)
            q = (a - r) / b
            assert q == int(q)
            if a == -2147483648 and b == -1:
                out.append((e % 'DIV', 'ERR', 'Integer overflow'))
            else:
                out.append((e % 'DIV', 'OK', str(int(q))))
            out.append((e % 'MOD', 'OK', str(int(r))))
        out.append((e % '*', 'OK', str(s32(a * b))))
        out.append((e % '+', 'OK', str(s32(a + b))))
        out.append((e % '-', 'OK', str(s32(a - b))))
        out.append((e % 'SHL', 'OK', str(s32((a & MASK) << (b & 31)))))
        out.append((e % 'SHR', 'OK', str(s32((a & MASK) >> (b & 31)))))
        out.append((e % 'AND', 'OK', str(s32(a & b))))
        out.append((e % 'OR', 'OK', str(s32(a | b))))
        out.append((e % 'XOR', 'OK', str(s32(a ^ b))))
    return out


def float_text(x):
    """The text of a float, from the rule in this script's docstring."""
    if x == 0:
        return '0'
    d = decimal.Context(prec=15, rounding=decimal.ROUND_HALF_EVEN).create_decimal(x)
    sign, digits, exp = d.as_tuple()
    digits = ''.join(map(str, digits)).rstrip('0') or '0'
    # The value is 0.DIGITS * 10^point; the decimal exponent of its first
    # digit is point - 1.
    point = len(''.join(map(str, d.as_tuple()[1]))) + exp
    e = point - 1
    neg = '-' if sign else ''
    if e >= 15 or e < -5:
        mant = digits[0] + ('.' + digits[1:] if len(digits) > 1 else '')
        return '%s%sE%d' % (neg, mant, e)
    if e < 0:
        return neg + '0.' + '0' * (-e - 1) + digits
    whole = e + 1
    if len(digits) <= whole:
        return neg + digits + '0' * (whole - len(digits))
    return neg + digits[:whole] + '.' + digits[whole:]


def float_lit(x):
    """A literal that reads back as exactly x (17 significant digits)."""
    m, e = ('%.16e' % abs(x)).split('e')
    text = '%se%d' % (m, int(e))
    return ('0 - %s' % text) if x < 0 else text


def random_double(rng):
    while True:
        x = struct.unpack('<d', struct.pack('<Q', rng.getrandbits(64)))[0]
        if math.isfinite(x) and x != 0:
            return x


def float_cases(rng):
    values = [0.5, 0.1, 1 / 3, 2 / 3, 1e15, 1e15 - 1, 999999999999999.4, 999999999999999.6, 1e-5, 9.999999999999999e-6,
              0.000010000000000000001, 123456789012345.5, 1.5e-7, 1e300, 2.2250738585072014e-308, 5e-324,
              1.7976931348623157e308, 100.0, 1234.5678, 0.00012345]
    values += [random_double(rng) for _ in range(1500)]
    values += [rng.uniform(-1e6, 1e6) for _ in range(500)]
    values += [rng.randint(1, 10 ** 18) / 10 ** rng.randint(0, 25) for _ in range(500)]
    out = []
    for x in values:
        for v in (x, -x):
            out.append((float_lit(v), 'OK', float_text(v)))
    # Operators on floats and on integers that give floats: IEEE doubles in
    # Python as here.
    for _ in range(800):
        a, b = rng.uniform(-1e5, 1e5), rng.uniform(-1e5, 1e5)
        la, lb = '(%s)' % float_lit(a), '(%s)' % float_lit(b)
        out.append(('%s * %s' % (la, lb), 'OK', float_text(a * b)))
        out.append(('%s + %s' % (la, lb), 'OK', float_text(a + b)))
        out.append(('%s / %s' % (la, lb), 'OK', float_text(a / b)))
        i, j = s32(rng.getrandbits(32)), s32(rng.getrandbits(32)) or 1
        out.append(('%s / %s' % (lit(i), lit(j)), 'OK', float_text(i / j)))
    return out


def main(argv):
    if len(argv) != 1:
        print(__doc__)
        return 2
    rng = random.Random(22)
    cases = int_cases(rng) + float_cases(rng)
    text = ''.join(c[0] + '\n' for c in cases)
    got = subprocess.run([argv[0]], input=text, capture_output=True, text=True, check=True).stdout.split('\n')
    failed = 0
    for (expr, kind, want), line in zip(cases, got):
        if line != '%s\t%s' % (kind, want):
            failed += 1
            if failed <= 20:
                print('FAIL %s: got %r, want %r' % (expr, line, '%s\t%s' % (kind, want)))
    if len(got) < len(cases):
        print('FAIL the driver answered %d of %d lines' % (len(got), len(cases)))
        failed += 1
    print('%d rows, %d failed' % (len(cases), failed))
    return 0 if failed == 0 else 1


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
