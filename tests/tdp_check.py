#!/usr/bin/env python3
"""The data packager "TarnollCOM.TDP" driven by name from a script.

A script registers libtarnollcom.so in a registry file of its own, creates
the object through libcomrt.so (ctypes) and packs a tree; the package is
then restored twice, by TDP.RestoreFiles and by the independent package
reader package_check.py (its own reading of the format, Python's zlib), and
both copies must equal the source tree byte for byte. ListFiles must name
exactly the entries that reader finds, with their stored sizes. A package
made by the independent writer restores through TDP too, and a package whose
entry leaves its folder restores nothing.

Usage: tdp_check.py LIBTARNOLLCOM LIBCOMRT
Ends with "N passed, M failed"; exit 0 only when nothing failed.
"""

import ctypes
import os
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import package_check  # noqa: E402
from check_helpers import run_checks  # noqa: E402
from automation_road import Checks, Runtime  # noqa: E402


def tree(root):
    """{relative path: bytes} of every file below root."""
    out = {}
    for folder, _, files in os.walk(root):
        for name in files:
            path = os.path.join(folder, name)
            out[os.path.relpath(path, root)] = open(path, "rb").read()
    return out


def make_source(src):
    files = {
        "settings.cfg": bytes(range(256)) * 3,
        "empty.dat": b"",
        "random.bin": os.urandom(150000),
        "text/log.txt": b"line\r\n" * 20000,
        "text/Ünïcödé name.txt": "utf-8 ü".encode(),
        "a/b/c/d/deep.dat": b"deep",
        "a/b/sibling.dat": b"s",
    }
    for rel, data in files.items():
        path = os.path.join(src, *rel.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


def python_restore(pkg, target):
    subprocess.run([sys.executable, os.path.join(HERE, "package_check.py"), "restore", pkg, target],
                   check=True, capture_output=True)


def run(libtarnollcom, libcomrt, work):
    c = Checks()
    registry = os.path.join(work, "registry.ini")
    open(registry, "wb").close()
    os.environ["MAILSUITE_REGISTRY"] = registry
    c.eq(ctypes.CDLL(libtarnollcom).DllRegisterServer(), 0, "DllRegisterServer")
    rt = Runtime(libcomrt)
    tdp = rt.create("TarnollCOM.TDP")

    src = os.path.join(work, "src")
    make_source(src)
    want = tree(src)
    pkg = os.path.join(work, "site.pkg")
    c.eq(tdp("AddFiles", pkg, src), True, "AddFiles")
    flag, version, entries = package_check.read(pkg)
    c.eq((flag, version), (1, 2), "a compressed package of version 2")
    ours = os.path.join(work, "restored-by-tdp")
    theirs = os.path.join(work, "restored-by-python")
    c.eq(tdp("RestoreFiles", pkg, ours), True, "RestoreFiles")
    python_restore(pkg, theirs)
    c.eq(tree(ours) == want, True, "TDP restores the tree byte for byte")
    c.eq(tree(theirs) == want, True, "the independent reader restores the same tree")
    listed = [tuple(line.rsplit(";", 1)) for line in tdp("ListFiles", pkg).split("\r\n") if line]
    c.eq(listed, [(name, str(len(stored))) for name, stored in entries], "ListFiles names the reader's entries")

    # A raw package with a prefix, appended to, read by both.
    raw = os.path.join(work, "raw.pkg")
    c.eq(tdp("AddFilesEx", raw, os.path.join(src, "a"), False, "pre\\", False, "*.dat"), True, "AddFilesEx skip all")
    c.eq(tdp("ListFiles", raw), "", "everything skipped")
    c.eq(tdp("AddFilesEx", raw, os.path.join(src, "text"), False, "pre\\", False, ""), True, "AddFilesEx raw")
    c.eq(tdp("AddFilesEx", raw, os.path.join(src, "settings.cfg"), True, "", False, ""), True, "AddFilesEx append")
    flag, _, entries = package_check.read(raw)
    c.eq((flag, [n for n, _ in entries]), (0, ["pre\\log.txt", "pre\\Ünïcödé name.txt", "settings.cfg"]),
         "raw entries with the prefix, then the appended file")

    # A package of the independent writer restores through TDP.
    py_pkg = os.path.join(work, "python.pkg")
    subprocess.run([sys.executable, os.path.join(HERE, "package_check.py"), "write", src, py_pkg, "1"], check=True,
                   capture_output=True)
    back = os.path.join(work, "python-package-by-tdp")
    c.eq(tdp("RestoreFiles", py_pkg, back), True, "RestoreFiles of a Python package")
    c.eq(tree(back) == want, True, "the Python package restores the tree")

    # An entry that leaves the folder: nothing is restored anywhere.
    evil = os.path.join(work, "evil.pkg")
    with open(evil, "wb") as f:
        f.write(b"TLDS" + struct.pack("<i", 5) + b"\0" + struct.pack("<i", 2))
        for name, data in ((b"ok.txt", b"fine"), (b"..\\..\\escaped.txt", b"evil")):
            f.write(bytes([len(name)]) + name + struct.pack("<i", len(data)) + data)
    target = os.path.join(work, "jail", "inner")
    c.eq(tdp("RestoreFiles", evil, target), False, "RestoreFiles refuses an escaping entry")
    c.eq(os.path.exists(os.path.join(work, "escaped.txt")), False, "nothing written outside")
    c.eq(os.path.exists(os.path.join(target, "ok.txt")), False, "nothing written inside either")
    c.eq(tdp("ListFiles", os.path.join(work, "missing.pkg")), "", "ListFiles of a missing package")
    tdp.release()
    return c


def main(argv):
    return run_checks(argv, 2, "tdp_check_", run, __doc__)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
