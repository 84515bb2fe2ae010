#!/usr/bin/env python3
"""Checks of the independent settings reader itself (tests/settings_reader.py)."""

import json
import os
import random
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True
import settings_reader as sr  # noqa: E402

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'settings_reader.py')


def random_values(rng):
    values = {}
    for offset, kind, capacity, ident, _name in sr.FIELDS:
        key = sr.field_key(offset, ident)
        if kind == 'text':
            values[key] = bytes(rng.randrange(256) for _ in range(rng.randrange(capacity + 1)))
        elif kind == 'raw':
            values[key] = bytes(rng.randrange(256) for _ in range(capacity))
        elif kind == 'bool':
            values[key] = rng.randrange(2)
        elif kind == 'u8':
            values[key] = rng.randrange(256)
        elif kind == 'u16':
            values[key] = rng.randrange(65536)
        else:
            values[key] = rng.randrange(-2**31, 2**31)
    return values


class TableTest(unittest.TestCase):
    def test_rows_cover_record(self):
        sr.check_table()
        self.assertEqual(sum(sr.field_size(r[1], r[2]) for r in sr.FIELDS), sr.RECORD_SIZE)

    def test_hand_checked_rows(self):
        by_key = {sr.field_key(r[0], r[3]): r for r in sr.FIELDS}
        cases = [
            ('11', (0, 'text', 127, 11, 'ServerName')),
            ('228', (233, 'i32', 4, 228, 'AccountCacheSize')),
            ('154', (3385, 'text', 240, 154, 'Setting154')),
            ('126', (3900, 'bool', 1, 126, 'Choice126A')),
            ('@3629', (3629, 'bool', 1, -1, 'Choice126B')),
            ('148', (4840, 'raw', 2048, 148, 'Block148')),
            ('@7024', (7024, 'raw', 12800, -1, 'LegacyDomainList')),
            ('4098', (22122, 'u8', 1, 4098, 'Platform')),
            ('364', (24186, 'u8', 1, 364, 'LookupSeparator')),
            ('@24755', (24755, 'u16', 2, -1, 'Word24755')),
            ('@24757', (24757, 'raw', 1, -1, 'Reserved24757')),
        ]
        for key, want in cases:
            self.assertEqual(by_key.get(key), want, 'key %s' % key)


class ScrambleTest(unittest.TestCase):
    def test_zeros_show_table_and_twice_restores(self):
        self.assertEqual(sr.scramble(bytes(32)), sr.SCRAMBLE_TABLE * 2)
        self.assertEqual(sr.scramble(bytes(16), 8), sr.SCRAMBLE_TABLE[8:] + sr.SCRAMBLE_TABLE[:8])
        data = bytes(random.Random(1).randrange(256) for _ in range(1000))
        self.assertEqual(sr.scramble(sr.scramble(data, 5), 5), data)


class RoundTripTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.tmp.name, 'settings.cfg')

    def tearDown(self):
        self.tmp.cleanup()

    def test_every_field_round_trips(self):
        values = random_values(random.Random(2))
        sr.write_file(self.path, values)
        self.assertEqual(os.path.getsize(self.path), sr.RECORD_SIZE)
        self.assertEqual(sr.read_file(self.path), values)

    def test_short_file_fills_only_its_prefix(self):
        values = random_values(random.Random(3))
        sr.write_file(self.path, values, sr.LEGACY_SIZE)
        got = sr.read_file(self.path)
        for offset, kind, capacity, ident, name in sr.FIELDS:
            key = sr.field_key(offset, ident)
            inside = offset + sr.field_size(kind, capacity) <= sr.LEGACY_SIZE
            self.assertEqual(key in got, inside, name)
            if inside:
                self.assertEqual(got[key], values[key], name)
        self.assertNotIn('@20040', got, 'the row across byte 20344 is not whole')

    def test_long_file_read_to_record_size(self):
        values = random_values(random.Random(4))
        sr.write_file(self.path, values)
        with open(self.path, 'ab') as f:
            f.write(b'\xff' * 500)
        self.assertEqual(sr.read_file(self.path), values)

    def test_text_length_clamped(self):
        plain = bytearray(sr.encode({'73': b'x' * 31}))
        plain[1477] = 200
        self.assertEqual(sr.decode(bytes(plain))['73'], b'x' * 31)

    def test_bad_values_rejected(self):
        cases = [
            ({'73': b'x' * 32}, 'text longer than 31'),
            ({'27': 65536}, '16-bit out of range'),
            ({'228': 2**31}, '32-bit signed out of range'),
            ({'176': 2}, 'on/off byte other than 0 and 1'),
            ({'148': b'short'}, 'block of the wrong length'),
            ({'170': 1}, 'id that is not a field'),
        ]
        for values, reason in cases:
            with self.assertRaises(ValueError, msg=reason):
                sr.encode(values)

    def test_command_line(self):
        values = random_values(random.Random(5))
        text = json.dumps(sr.to_json(values))
        run = subprocess.run([sys.executable, SCRIPT, 'write', self.path, '-'],
                             input=text, capture_output=True, text=True, check=False)
        self.assertEqual(run.returncode, 0, run.stderr)
        run = subprocess.run([sys.executable, SCRIPT, 'dump', self.path],
                             capture_output=True, text=True, check=False)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(sr.from_json(json.loads(run.stdout)), values)
        run = subprocess.run([sys.executable, SCRIPT, 'write', self.path, '-'],
                             input='{"73": "' + 'aa' * 32 + '"}', capture_output=True,
                             text=True, check=False)
        self.assertEqual(run.returncode, 1, 'an over-long text must fail')
        run = subprocess.run([sys.executable, SCRIPT, 'dump', self.path + '.missing'],
                             capture_output=True, text=True, check=False)
        self.assertEqual(run.returncode, 1, 'a missing file must fail')


if __name__ == '__main__':
    unittest.main()
