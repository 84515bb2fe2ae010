#!/usr/bin/env python3
"""Include circles and arrows that run back up the stack of code folders.

  include_cycles.py ROOT FOLDER...   circles of modules inside each FOLDER
  include_cycles.py ROOT             everything below, for the whole tree

A module is a stem of a folder or of its subfolders (x.h, x.cpp, x_test.cpp
and x_fuzz.cpp are module x; g/y.h and g/y.cpp module g/y); module a uses
module b when a file of a includes "FOLDER/b.h" (or any header of b).

With folders named, prints every circle of modules inside each folder (a
strongly connected set of two or more modules, or a module that includes
itself through another). Without, it checks the whole tree:

- circles between files: a header that includes itself through others;
- circles of modules that span two or more code folders (those inside one
  folder are the business of the first form, for the folders that keep
  their modules free of them);
- circles between the subfolders of the folders in ONE_WAY (base/files
  and base/text may not use each other both ways; the folder's root counts
  as a subfolder of its own, so the root's helpers use no subfolder);
- arrows back up the stack: module code of a folder includes only its own
  folder, the folders below it (STACK) and the installed headers of
  include/; store/ never includes net/ or api/, base/ nothing above base/.

Tests, fuzz targets and benchmarks (x_test.cpp, x_fuzz.cpp, x_bench.cpp)
and their helpers (x_support.h) may include what they like. Exits 1 when
it found anything, 0 when not.
"""

import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SUFFIXES = ("_test", "_fuzz", "_bench", "_for_test")
# Tests, fuzz targets, benchmarks and their shared helpers (test_support.h).
TEST_STEMS = ("_test", "_fuzz", "_bench", "_support")

# The stack of code folders, lowest first; a folder may include its own
# level and those below. include/ holds the installed C headers, which any
# folder may include.
STACK = [
    ("base", "include"),
    ("platform",),
    ("store",),
    ("net", "dbstore"),
    ("delivery",),
    ("antispam", "antivirus", "automation"),
    ("api",),
    ("tools",),
]
RANK = {folder: level for level, group in enumerate(STACK) for folder in group}
# The folders whose subfolders use one another one way only. The store's
# groups lean on each other both ways (loading the configuration fills the
# account cache and the lists; the accounts read the domains and the
# domains count their accounts), so its subfolders are not held to it.
ONE_WAY = ("base",)


def module_of(name):
    stem = os.path.splitext(name)[0]
    for s in SUFFIXES:
        if stem.endswith(s):
            return stem[: -len(s)]
    return stem


def is_test(name):
    return os.path.splitext(os.path.basename(name))[0].endswith(TEST_STEMS)


def sources(root, folder):
    """(path relative to ROOT, text) of every .h and .cpp under `folder`."""
    out = []
    for dirpath, dirnames, names in os.walk(os.path.join(root, folder)):
        dirnames.sort()
        for name in sorted(names):
            if name.endswith((".h", ".cpp")):
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, root)
                with open(path, encoding="utf-8", errors="replace") as f:
                    out.append((rel, f.read()))
    return out


def strongly_connected(edges):
    """Tarjan's strongly connected components of two or more nodes."""
    index, low, stack, on, out = {}, {}, [], set(), []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on.add(v)
        for w in sorted(edges.get(v, ())):
            if w not in edges:
                continue
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop()
                on.discard(w)
                comp.append(w)
                if w == v:
                    break
            if len(comp) > 1:
                out.append(sorted(comp))

    sys.setrecursionlimit(100000)
    for v in sorted(edges):
        if v not in index:
            visit(v)
    return out


def circles(root, folder):
    edges = {}
    for rel, text in sources(root, folder):
        # Tests and fuzz targets may include what they like; the modules'
        # own code may not go round in circles.
        if is_test(rel):
            continue
        mod = module_of(os.path.relpath(rel, folder))
        edges.setdefault(mod, set())
        for inc in INCLUDE.findall(text):
            if inc.startswith(folder + "/") and inc.endswith(".h"):
                other = module_of(inc[len(folder) + 1 :])
                if other != mod:
                    edges[mod].add(other)
    return edges, strongly_connected(edges)


def subfolder(module):
    """base/text/mime -> base/text; base/ascii -> base/."""
    parts = module.split("/")
    return parts[0] + "/" + (parts[1] if len(parts) > 2 else "")


def whole_tree(root):
    problems = []
    files, modules, groups = {}, {}, {}
    for folder in sorted(RANK):
        for rel, text in sources(root, folder):
            includes = [i for i in INCLUDE.findall(text) if os.path.exists(os.path.join(root, i))]
            if rel.endswith(".h"):
                files[rel] = {i for i in includes if i.endswith(".h")}
            if is_test(rel):
                continue
            mod = module_of(rel)
            modules.setdefault(mod, set())
            for inc in includes:
                top = inc.split("/")[0]
                if top in RANK and RANK[top] > RANK[folder]:
                    problems.append(f"{rel}: includes {inc}, which sits above {folder}/")
                if not inc.endswith(".h") or top not in RANK:
                    continue
                other = module_of(inc)
                if other != mod:
                    modules[mod].add(other)
                    if top == folder and folder in ONE_WAY and subfolder(other) != subfolder(mod):
                        groups.setdefault(subfolder(mod), set()).add(subfolder(other))
                        groups.setdefault(subfolder(other), set())
    for comp in strongly_connected(files):
        problems.append(f"include circle among the files {', '.join(comp)}")
    for comp in strongly_connected(modules):
        if len({m.split("/")[0] for m in comp}) > 1:
                problems.append(f"include circle among the modules {', '.join(comp)}")
    for comp in strongly_connected(groups):
        problems.append(f"include circle among the folders {', '.join(comp)}")
    for p in problems:
        print(p)
    if not problems:
        print(f"{len(modules)} modules in {len(RANK)} folders: no include circle, no include up the stack")
    return 1 if problems else 0


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    root, folders = sys.argv[1], sys.argv[2:]
    if not folders:
        return whole_tree(root)
    found = False
    for folder in folders:
        edges, out = circles(root, folder)
        for comp in out:
            found = True
            print(f"{folder}: include circle among {', '.join(comp)}")
        if not out:
            print(f"{folder}: {len(edges)} modules, no include circle")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
