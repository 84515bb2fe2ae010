#!/usr/bin/env python3
"""Include circles between the modules of code folders.

  include_cycles.py ROOT FOLDER...

A module is a stem of a folder or of its subfolders (x.h, x.cpp, x_test.cpp
and x_fuzz.cpp are module x; g/y.h and g/y.cpp module g/y); module a uses
module b when a file of a includes "FOLDER/b.h" (or any header of b). Prints every circle of modules inside each folder
(a strongly connected set of two or more modules, or a module that
includes itself through another) and exits 1 when there is one, 0 when
there is none.
"""

import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SUFFIXES = ("_test", "_fuzz", "_bench", "_for_test")


def module_of(name):
    stem = os.path.splitext(name)[0]
    for s in SUFFIXES:
        if stem.endswith(s):
            return stem[: -len(s)]
    return stem


def circles(root, folder):
    path = os.path.join(root, folder)
    edges = {}
    for dirpath, _, names in sorted(os.walk(path)):
        sub = os.path.relpath(dirpath, path)
        for name in sorted(names):
            if not name.endswith((".h", ".cpp")):
                continue
            # Tests and fuzz targets may include what they like; the modules'
            # own code may not go round in circles.
            if os.path.splitext(name)[0].endswith(("_test", "_fuzz", "_bench")):
                continue
            mod = module_of(name if sub == "." else os.path.join(sub, name))
            edges.setdefault(mod, set())
            text = open(os.path.join(dirpath, name), encoding="utf-8", errors="replace").read()
            for inc in INCLUDE.findall(text):
                if inc.startswith(folder + "/") and inc.endswith(".h"):
                    other = module_of(inc[len(folder) + 1 :])
                    if other != mod:
                        edges[mod].add(other)
    # Tarjan's strongly connected components.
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

    sys.setrecursionlimit(10000)
    for v in sorted(edges):
        if v not in index:
            visit(v)
    return edges, out


def main():
    root, folders = sys.argv[1], sys.argv[2:]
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
