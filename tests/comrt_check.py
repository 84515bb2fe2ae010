#!/usr/bin/env python3
"""The C interface of libcomrt.so as an outside program sees it, via ctypes.

Usage: comrt_check.py LIBCOMRT.so COM_TEST_SERVER.so

Written from the published header (include/comrt.h), not from the code:
registers the test server into a temporary registry file, creates
"MailsuiteTest.Echo" by ProgID, calls it by name, and checks the error
codes and information, reference handling, and that texts reach the
server as Python's UTF-8 "surrogateescape" decoding says (an invalid byte
b becomes U+DC00 + b) and come back byte for byte.
"""
import ctypes
import os
import random
import sys
import tempfile

S_OK = 0
S_FALSE = 1
REGDB_E_CLASSNOTREG = 0x80040154
DISP_E_UNKNOWNNAME = 0x80020006
E_UNEXPECTED = 0x8000FFFF
VT_EMPTY, VT_I4, VT_R8, VT_BSTR, VT_DISPATCH, VT_BOOL = 0, 3, 5, 8, 9, 11
METHOD, GET, PUT = 1, 2, 4


class ComValue(ctypes.Structure):
    _fields_ = [("vt", ctypes.c_int32), ("i4", ctypes.c_int32), ("r8", ctypes.c_double),
                ("text", ctypes.c_void_p), ("text_len", ctypes.c_int32), ("obj", ctypes.c_void_p)]


failures = []
passes = []


def check(cond, what):
    if cond:
        passes.append(what)
    else:
        failures.append(what)
        print("FAIL:", what)


def u32(hr):
    return hr & 0xFFFFFFFF


def main():
    comrt_path, server_path = sys.argv[1], sys.argv[2]
    tmp = tempfile.TemporaryDirectory()
    os.environ["MAILSUITE_REGISTRY"] = os.path.join(tmp.name, "registry.ini")

    server = ctypes.CDLL(os.path.abspath(server_path))
    check(server.DllRegisterServer() == S_OK, "DllRegisterServer")
    with open(os.environ["MAILSUITE_REGISTRY"], "rb") as f:
        reg = f.read().decode("utf-8")
    check("[HKEY_CLASSES_ROOT\\MailsuiteTest.Echo\\CLSID]" in reg, "ProgID key in the registry file")
    check("ThreadingModel=Free" in reg, "threading model in the registry file")
    check(os.path.realpath(server_path) in reg, "library path in the registry file")

    rt = ctypes.CDLL(comrt_path)
    rt.ComCreateObject.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_void_p)]
    rt.ComCreateObject.restype = ctypes.c_int32
    rt.ComCall.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int32, ctypes.POINTER(ComValue),
                           ctypes.c_int32, ctypes.POINTER(ComValue)]
    rt.ComCall.restype = ctypes.c_int32
    rt.ComValueClear.argtypes = [ctypes.POINTER(ComValue)]
    rt.ComRelease.argtypes = [ctypes.c_void_p]
    rt.ComLastError.argtypes = [ctypes.c_char_p, ctypes.c_int32, ctypes.c_char_p, ctypes.c_int32]
    rt.ComLastError.restype = ctypes.c_int32

    def last_error():
        d = ctypes.create_string_buffer(512)
        s = ctypes.create_string_buffer(512)
        if rt.ComLastError(d, 512, s, 512) == 0:
            return None
        return d.value.decode(), s.value.decode()

    keep = []

    def text(b):
        buf = ctypes.create_string_buffer(b, len(b) + 1)
        keep.append(buf)
        return ComValue(VT_BSTR, 0, 0.0, ctypes.cast(buf, ctypes.c_void_p), len(b), None)

    def call(obj, name, kind, *args):
        arr = (ComValue * max(len(args), 1))(*args)
        r = ComValue()
        hr = rt.ComCall(obj, name.encode(), kind, arr, len(args), ctypes.byref(r))
        if r.vt == VT_BSTR:
            value = ctypes.string_at(r.text, r.text_len)
        elif r.vt == VT_DISPATCH:
            value = r.obj
        elif r.vt in (VT_R8, 7):
            value = r.r8
        else:
            value = r.i4
        return u32(hr), r, value

    # An unknown ProgID.
    o = ctypes.c_void_p(1)
    hr = u32(rt.ComCreateObject(b"MailsuiteTest.Missing", ctypes.byref(o)))
    check(hr == REGDB_E_CLASSNOTREG, "unknown ProgID gives 0x80040154, got %x" % hr)
    check(o.value is None, "no object for an unknown ProgID")
    err = last_error()
    check(err is not None and "Class not registered" in err[0], "error info of an unknown ProgID: %r" % (err,))

    obj = ctypes.c_void_p()
    check(rt.ComCreateObject(b"MailsuiteTest.Echo", ctypes.byref(obj)) == S_OK and obj.value, "create by ProgID")

    hr, r, v = call(obj, "eCHo", METHOD, ComValue(VT_I4, 1234, 0.0, None, 0, None))
    check(hr == S_OK and r.vt == VT_I4 and v == 1234, "Echo of an integer, name in any case")

    hr, r, v = call(obj, "Ehco", METHOD)
    check(hr == DISP_E_UNKNOWNNAME, "misspelled name gives 0x80020006, got %x" % hr)
    check(last_error() is not None, "error info of a misspelled name")

    hr, r, v = call(obj, "Fail", METHOD, text(b"Property Foo not found"))
    check(hr == E_UNEXPECTED, "failing method gives E_UNEXPECTED, got %x" % hr)
    check(last_error() == ("Property Foo not found", "MailsuiteTest.Echo"),
          "description and source of a failing method: %r" % (last_error(),))

    hr, r, v = call(obj, "Value", PUT, ComValue(VT_R8, 0, 45000.25, None, 0, None))
    hr2, r2, v2 = call(obj, "Value", GET)
    check(hr == S_OK and hr2 == S_OK and r2.vt == VT_R8 and v2 == 45000.25, "property put and get")

    # A child object holds a reference of its own.
    hr, child, child_obj = call(obj, "Child", METHOD)
    check(hr == S_OK and child.vt == VT_DISPATCH and child_obj, "child object")
    check(server.DllCanUnloadNow() == S_FALSE, "DllCanUnloadNow is S_FALSE while objects live")
    hr, r, v = call(child_obj, "Value", GET)
    check(hr == S_OK and v == 45000.25, "child's value")
    hr, r, v = call(obj, "Live", METHOD)
    check(v == 2, "two live objects, got %r" % v)
    rt.ComValueClear(ctypes.byref(child))
    check(child.vt == VT_EMPTY and not child.obj, "ComValueClear empties the value")
    hr, r, v = call(obj, "Live", METHOD)
    check(v == 1, "the child is gone after ComValueClear, got %r" % v)
    rt.ComRelease(obj)
    check(server.DllCanUnloadNow() == S_OK, "DllCanUnloadNow is S_OK with no object")

    # Texts: every byte value, broken UTF-8, random bytes.
    obj = ctypes.c_void_p()
    check(rt.ComCreateObject(b"MailsuiteTest.Echo", ctypes.byref(obj)) == S_OK, "create again")
    rng = random.Random(20261214)
    samples = [bytes([b]) for b in range(256)] + [bytes(range(256))]
    samples += [b"\xe2\x82", b"\xe2\x82A", b"\xc0\x80", b"\xed\xa0\x80", b"\xf4\x90\x80\x80",
                "z\u00fc\u20ac\U0001F600".encode(), b"a\x00b"]
    samples += [bytes(rng.randrange(256) for _ in range(rng.randrange(1, 40))) for _ in range(300)]
    bad = 0
    for s in samples:
        hr, r, v = call(obj, "Echo", METHOD, text(s))
        ok = hr == S_OK and r.vt == VT_BSTR and v == s
        rt.ComValueClear(ctypes.byref(r))
        want_hex = s.decode("utf-8", "surrogateescape").encode("utf-16-le", "surrogatepass").hex()
        hr, r, v = call(obj, "Utf16Hex", METHOD, text(s))
        ok = ok and hr == S_OK and v.decode() == want_hex
        rt.ComValueClear(ctypes.byref(r))
        if not ok:
            bad += 1
            if bad <= 5:
                print("text mismatch for", s.hex(), "server saw", v, "want", want_hex)
    check(bad == 0, "%d of %d texts differ" % (bad, len(samples)))
    rt.ComRelease(obj)

    print("%d passed, %d failed" % (len(passes), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
