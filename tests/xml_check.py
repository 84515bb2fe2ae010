#!/usr/bin/env python3
"""SaveToString output against xmllint and Python's ElementTree.

  xml_check.py DRIVER WORK_DIR

The driver writes random element trees (texts and attribute values with
every character that needs an entity, non-ASCII UTF-8, CR, LF and TAB) as
N.xml with SaveToString, and the tree it built as N.json with decoded texts.
Every N.xml must be well-formed for xmllint, and ElementTree must read it
into the same tree: the same names, attributes, texts and children in
order. Tails (the text after a child) may only be the line breaks written
between elements.
"""

import json
import os
import subprocess
import sys
import xml.etree.ElementTree as ET

driver, work = sys.argv[1:3]
count = 300
subprocess.run([driver, "xml-random", "1105", str(count), work], check=True)

failures = 0


def same(elem, node, where):
    problems = []
    if elem.tag != node["name"]:
        problems.append(f"{where}: name {elem.tag!r} != {node['name']!r}")
    want_attrs = {k: v for k, v in node["attrs"]}
    if dict(elem.attrib) != want_attrs:
        problems.append(f"{where}: attributes {dict(elem.attrib)!r} != {want_attrs!r}")
    if (elem.text or "") != node["text"]:
        problems.append(f"{where}: text {elem.text!r} != {node['text']!r}")
    kids = list(elem)
    if len(kids) != len(node["children"]):
        problems.append(f"{where}: {len(kids)} children != {len(node['children'])}")
        return problems
    for i, (k, n) in enumerate(zip(kids, node["children"])):
        if (k.tail or "").strip("\n") != "":
            problems.append(f"{where}/{i}: tail {k.tail!r}")
        problems += same(k, n, f"{where}/{i}")
    return problems


files = [os.path.join(work, f"{n}.xml") for n in range(count)]
lint = subprocess.run(["xmllint", "--noout"] + files, capture_output=True, text=True, errors="replace")
if lint.returncode != 0:
    failures += 1
    print("FAIL: xmllint:", lint.stderr[:2000])
for n in range(count):
    raw = open(files[n], "rb").read()
    tree = json.load(open(os.path.join(work, f"{n}.json"), encoding="utf-8"))
    try:
        root = ET.fromstring(raw)
    except ET.ParseError as e:
        failures += 1
        print(f"FAIL: {n}.xml: {e}")
        continue
    for p in same(root, tree, str(n)):
        failures += 1
        print("FAIL:", p)
print(f"{count} documents checked, {failures} failures")
sys.exit(1 if failures else 0)
