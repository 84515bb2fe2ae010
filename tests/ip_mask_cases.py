#!/usr/bin/env python3
"""Writes a table of IPv4 addresses, IP masks and whether they match.

Each line is `ip<TAB>mask<TAB>expected` with expected 0 or 1. The answers
come from Python's ipaddress module and plain integer arithmetic, written
independently of the C++ code that ip_mask_check.cpp tests against them:

- "net/bits": ipaddress.ip_network(mask, strict=False) with `ip in network`;
  a mask that ipaddress refuses (prefix length -1, 33, empty) matches nothing.
- four items of numbers, "*" and "low-high" ranges: every item must match
  ("*" anything, a range by value inclusively, a number as text).
- an exact address: equal texts.

The random seed is fixed, so the table is the same on every run.
Usage: ip_mask_cases.py [seed] > table.tsv
"""

import ipaddress
import random
import sys

ROWS_PER_KIND = 1500


def random_ip(rng):
    return ipaddress.IPv4Address(rng.getrandbits(32))


def near(rng, base, prefix):
    """An address inside, just outside or far from base/prefix."""
    choice = rng.randrange(6)
    base_int = int(base)
    size = 1 << (32 - max(0, min(prefix, 32)))
    first = base_int & ~(size - 1) & 0xFFFFFFFF
    if choice == 0:
        return random_ip(rng)
    if choice == 1:
        return ipaddress.IPv4Address(first)
    if choice == 2:
        return ipaddress.IPv4Address((first + size - 1) & 0xFFFFFFFF)
    if choice == 3:
        return ipaddress.IPv4Address((first - 1) & 0xFFFFFFFF)
    if choice == 4:
        return ipaddress.IPv4Address((first + size) & 0xFFFFFFFF)
    return ipaddress.IPv4Address((first + rng.randrange(size)) & 0xFFFFFFFF)


def network_rows(rng):
    special = [-1, 0, 1, 31, 32, 33]
    for _ in range(ROWS_PER_KIND):
        prefix = rng.choice(special) if rng.random() < 0.4 else rng.randrange(-1, 34)
        net = random_ip(rng)  # host bits are usually set: strict=False masks them
        ip = near(rng, net, prefix)
        text = "%s/%d" % (net, prefix)
        if rng.random() < 0.05:
            text = "%s/" % net
        if rng.random() < 0.05 and prefix >= 0:
            text = "%s/0%d" % (net, prefix)
        try:
            network = ipaddress.ip_network(text, strict=False)
            expected = ip in network
        except ValueError:
            expected = False
        yield str(ip), text, expected


def item_matches(ip_item, mask_item):
    if mask_item == "*":
        return True
    if "-" in mask_item:
        low, high = mask_item.split("-", 1)
        return int(low) <= int(ip_item) <= int(high)
    return ip_item == mask_item


def pattern_rows(rng):
    for _ in range(ROWS_PER_KIND):
        ip = random_ip(rng)
        octets = [int(x) for x in str(ip).split(".")]
        items = []
        for value in octets:
            kind = rng.randrange(6)
            if kind == 0:
                items.append("*")
            elif kind == 1:
                low = rng.randrange(0, 256)
                high = rng.randrange(low, 256)
                if rng.random() < 0.5:  # often around the address's own item
                    low = max(0, value - rng.randrange(0, 3))
                    high = min(255, value + rng.randrange(-2, 3))
                fmt = "%03d-%03d" if rng.random() < 0.2 else "%d-%d"
                items.append(fmt % (low, high))
            elif kind == 2:
                items.append("%03d" % value if rng.random() < 0.5 else str(rng.randrange(256)))
            else:
                items.append(str(value))
        if all(i not in ("*",) and "-" not in i for i in items):
            items[rng.randrange(4)] = "*"  # keep it a pattern, not an exact address
        count = 4
        if rng.random() < 0.05:
            count = rng.choice([3, 5])
        mask_items = (items + ["*"])[:count]
        mask = ".".join(mask_items)
        if count != 4:
            expected = False
        else:
            expected = all(item_matches(str(v), m) for v, m in zip(octets, mask_items))
        yield str(ip), mask, expected


def exact_rows(rng):
    for _ in range(ROWS_PER_KIND // 5):
        ip = random_ip(rng)
        other = ip if rng.random() < 0.5 else ipaddress.IPv4Address((int(ip) + rng.randrange(1, 3)) & 0xFFFFFFFF)
        yield str(ip), str(other), ip == other


def main():
    seed = int(sys.argv[1]) if len(sys.argv) > 1 else 20240611
    rng = random.Random(seed)
    out = sys.stdout
    for gen in (network_rows, pattern_rows, exact_rows):
        for ip, mask, expected in gen(rng):
            out.write("%s\t%s\t%d\n" % (ip, mask, 1 if expected else 0))


if __name__ == "__main__":
    main()
