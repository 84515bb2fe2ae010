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

# Parsed and written again: the fuzz corpus and hostile texts (control
# characters, bytes that are not UTF-8, names that are not XML names,
# stray markup) must come out well-formed for xmllint, and the in-process
# check (which the fuzz target uses) must say so too.
seeds = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fuzz_seeds", "xml")
hostile = [
    b"<a>bell\x07 and nul\x00 and esc\x1b</a>",
    b"<a t='\x01\x02'>x</a>",
    b"<a>caf\xe9 na\xefve \xff\xfe</a>",
    b"<a k='\xe9t\xe9'>\xc3</a>",
    b"<1bad>x</1bad><ok/>",
    b"<a 1k='v' k='w' k='again'>y</a>",
    b"<a>x & y < z ]]> w &nbsp; &#0; &#xD800;</a>",
    b"<a><![CDATA[<raw>]]></a><b>&#x10FFFF;</b>",
    b"<a:b>prefixed</a:b><c xmlns:p='urn:x'/>",
    b"<a>\xed\xa0\x80 surrogate, \xef\xbf\xbe noncharacter</a>",
]
inputs = [os.path.join(seeds, f) for f in sorted(os.listdir(seeds))]
for n, data in enumerate(hostile):
    path = os.path.join(work, f"hostile{n}.in")
    open(path, "wb").write(data)
    inputs.append(path)
outputs = []
for n, path in enumerate(inputs):
    out = os.path.join(work, f"resaved{n}.xml")
    r = subprocess.run([driver, "xml-resave", path, out], capture_output=True, text=True, check=True)
    outputs.append(out)
    if r.stdout.strip() != "1":
        failures += 1
        print(f"FAIL: the in-process check refuses what {os.path.basename(path)} was written as")
lint = subprocess.run(["xmllint", "--noout"] + outputs, capture_output=True, text=True, errors="replace")
if lint.returncode != 0 or lint.stderr:
    failures += 1
    print("FAIL: xmllint on written corpus:", lint.stderr[:2000])

# The in-process check against xmllint on texts that are and are not
# well-formed.
samples = [
    b"<a/>", b"<a>x</a>", b"<a b='1' c=\"2\">t<d/>&amp;&#65;&#x42;</a>", b"<?xml version='1.0'?><a/>",
    b"<!-- c --><a/><?pi x?>", b"<a><![CDATA[x<y]]></a>", b"<a>caf\xc3\xa9</a>",
    b"<a>", b"<a></b>", b"<a/><b/>", b"text", b"<a>&nbsp;</a>", b"<a>&#0;</a>", b"<a>\x01</a>",
    b"<a>\xe9</a>", b"<a b='<'/>", b"<a b='1' b='2'/>", b"<a b=1/>", b"<1a/>", b"<a>]]></a>",
    b"<!-- a -- b --><a/>", b"<a b='x'c='y'/>", b"<a>&#xFFFE;</a>", b"<a><![CDATA[x]]></a>trailing",
]
for n, data in enumerate(samples):
    path = os.path.join(work, f"sample{n}.xml")
    open(path, "wb").write(data)
    ours = subprocess.run([driver, "xml-wellformed", path], capture_output=True, text=True, check=True).stdout.strip()
    theirs = subprocess.run(["xmllint", "--noout", path], capture_output=True).returncode == 0
    if (ours == "1") != theirs:
        failures += 1
        print(f"FAIL: {data!r}: in-process check says {ours}, xmllint says {int(theirs)}")

print(f"{count} documents, {len(inputs)} written again and {len(samples)} samples checked, {failures} failures")
sys.exit(1 if failures else 0)
