#!/usr/bin/env python3
"""The date and time buffer exports of libapi.so against Python's datetime.

Loads the library with ctypes (the four conversions work without an
installation) and compares, on a fixed table and a seeded random sample:
  SetBufferDate   with (date - 1899-12-30).days, 0.0 for dates that do not exist
  SetBufferTime   with milliseconds / 86400000, 0.0 for parts out of range
  GetBufferDate / GetBufferTime
                  with datetime(1899, 12, 30) + timedelta(days=whole part,
                  milliseconds=round(|fraction| * 86400000)); datetime does
                  the carry past 23:59:59.999 into the next day itself
Usage: buffer_dates_check.py LIBAPI.so
"""

import atexit
import ctypes
import datetime
import math
import os
import random
import shutil
import struct
import sys
import tempfile

EPOCH = datetime.datetime(1899, 12, 30)


def load(path):
    scratch = tempfile.mkdtemp(prefix="buffer-dates-")
    atexit.register(shutil.rmtree, scratch, True)
    os.environ["MAILSUITE_REGISTRY"] = os.path.join(scratch, "registry.ini")
    os.environ["MAILSUITE_RUN_DIR"] = os.path.join(scratch, "run")
    lib = ctypes.CDLL(path)
    i32, p32, vp = ctypes.c_int32, ctypes.POINTER(ctypes.c_int32), ctypes.c_void_p
    lib.SetBufferDate.argtypes = [vp, i32, i32, i32, i32]
    lib.SetBufferTime.argtypes = [vp, i32, i32, i32, i32, i32]
    lib.GetBufferDate.argtypes = [vp, i32, p32, p32, p32]
    lib.GetBufferTime.argtypes = [vp, i32, p32, p32, p32, p32]
    for f in (lib.SetBufferDate, lib.SetBufferTime, lib.GetBufferDate, lib.GetBufferTime):
        f.restype = i32
    return lib


def set_date(lib, y, m, d):
    buf = ctypes.create_string_buffer(8)
    assert lib.SetBufferDate(buf, 8, y, m, d) == 0
    return struct.unpack("<d", buf.raw)[0]


def set_time(lib, h, n, s, ms):
    buf = ctypes.create_string_buffer(8)
    assert lib.SetBufferTime(buf, 8, h, n, s, ms) == 0
    return struct.unpack("<d", buf.raw)[0]


def get_parts(lib, value):
    buf = ctypes.create_string_buffer(struct.pack("<d", value), 8)
    out = [ctypes.c_int32(-9) for _ in range(7)]
    assert lib.GetBufferDate(buf, 8, *[ctypes.byref(o) for o in out[:3]]) == 0
    assert lib.GetBufferTime(buf, 8, *[ctypes.byref(o) for o in out[3:]]) == 0
    return tuple(o.value for o in out)


def want_date(y, m, d):
    try:
        return float((datetime.date(y, m, d) - EPOCH.date()).days)
    except ValueError:
        return 0.0


def want_time(h, n, s, ms):
    if not (0 <= h <= 23 and 0 <= n <= 59 and 0 <= s <= 59 and 0 <= ms <= 999):
        return 0.0
    return (((h * 60 + n) * 60 + s) * 1000 + ms) / 86400000


def want_parts(value):
    whole = math.trunc(value)
    ms = math.floor(abs(value - whole) * 86400000 + 0.5)
    try:
        t = EPOCH + datetime.timedelta(days=whole, milliseconds=ms)
    except OverflowError:
        return (0,) * 7
    return (t.year, t.month, t.day, t.hour, t.minute, t.second, t.microsecond // 1000)


def main():
    lib = load(sys.argv[1])
    rng = random.Random(20261214)
    problems = []
    dates = [(2008, 2, 29), (2008, 2, 30), (1900, 2, 29), (2000, 2, 29), (1899, 12, 30), (1899, 12, 29), (1, 1, 1),
             (9999, 12, 31), (2026, 12, 14), (2026, 13, 1), (2026, 4, 31), (0, 1, 1), (1970, 1, 1)]
    dates += [(rng.randint(1, 9999), rng.randint(1, 12), rng.randint(1, 31)) for _ in range(2000)]
    for y, m, d in dates:
        got, want = set_date(lib, y, m, d), want_date(y, m, d)
        if got != want:
            problems.append("SetBufferDate%r: got %r, want %r" % ((y, m, d), got, want))
    times = [(12, 0, 0, 0), (0, 0, 0, 0), (23, 59, 59, 999), (24, 0, 0, 0), (0, 60, 0, 0), (0, 0, 60, 0),
             (0, 0, 0, 1000), (6, 30, 15, 500)]
    times += [(rng.randint(0, 23), rng.randint(0, 59), rng.randint(0, 59), rng.randint(0, 999)) for _ in range(2000)]
    for t in times:
        got, want = set_time(lib, *t), want_time(*t)
        if got != want:
            problems.append("SetBufferTime%r: got %r, want %r" % (t, got, want))
    # Near midnight (rounding carries into the next day), near other
    # boundaries, before day 0, and a random sample.
    values = [0.5, 39507.0, 39507.75, -1.25, -0.5, 0.99999999, 0.999999999, 0.9999999999, 39507.999999999,
              39507.99999999999, 45000.49999999999, 45000.0416666666, 2958465.0, 2958465.9999999, -693593.0,
              -693593.5, 1 / 86400000 * 0.4999, 59999.6 / 86400000, 3599999.7 / 86400000]
    values += [rng.uniform(-693593, 2958465) for _ in range(3000)]
    values += [rng.randint(-600000, 2900000) + 1 - rng.random() * 1e-8 for _ in range(1000)]
    for v in values:
        got, want = get_parts(lib, v), want_parts(v)
        if want[0] > 9999 or want[0] < 1:
            want = (0,) * 7
        if got != want:
            problems.append("Get%r: got %r, want %r" % (v, got, want))
    # Round trip through the parts.
    for _ in range(2000):
        t = datetime.datetime(rng.randint(1900, 9999), rng.randint(1, 12), rng.randint(1, 28), rng.randint(0, 23),
                              rng.randint(0, 59), rng.randint(0, 59), rng.randint(0, 999) * 1000)
        v = set_date(lib, t.year, t.month, t.day) + set_time(lib, t.hour, t.minute, t.second, t.microsecond // 1000)
        want = (t.year, t.month, t.day, t.hour, t.minute, t.second, t.microsecond // 1000)
        if get_parts(lib, v) != want:
            problems.append("round trip %s: got %r" % (t, get_parts(lib, v)))
    for p in problems[:20]:
        print(p)
    print("%d dates, %d times, %d values, 2000 round trips: %d problems" % (len(dates), len(times), len(values),
                                                                           len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
