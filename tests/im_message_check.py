#!/usr/bin/env python3
"""The IMMessage object driven by name from a script, with a fake IM component.

An installation is made with apictl (a domain and three accounts with their
mailbox folders); two mailboxes get "~im\\last.dat" (john online with 57,
mary offline with 0). A fake IM component (fake_component.py) listens on
its pipe and records every request. The registry file names the
installation under the automation library's own key. The script registers
libtarnollcom.so and drives "TarnollCOM.IMMessage" through libcomrt.so.

Checked:
- SendMessage queues one element in john's "~im\\pending.dat", read back
  by xml.etree (attributes, subject, body, the AddTag fragments, the delay
  stamp), and the fake component receives exactly the wake-up request
  (posted 4096, message 1281, wParam 57, lParam 0);
- a second message follows the first with nothing between them; Reset and
  new fields queue the new message; mary's message is stored without a
  wake-up; accounts without "last.dat" and unknown addresses answer false;
- IsOnline: true for john, false for mary, the account without
  "last.dat" and an unknown address;
- raw markup that would close the element is written well-formed;
- raw markup is stored as given, in its order; subject, body, type and raw
  content that are not UTF-8 are read as Latin-1 and come back in UTF-8;
- an object made while the registry has no "InstallDir" answers false
  and writes nothing.

Usage: im_message_check.py LIBTARNOLLCOM LIBCOMRT APICTL
Ends with "N passed, M failed"; exit 0 only when nothing failed.
"""

import ctypes
import os
import struct
import subprocess
import sys
import time
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from check_helpers import run_checks  # noqa: E402
from automation_road import Checks, Runtime  # noqa: E402

XHTML = "{http://jabber.org/protocol/xhtml-im}"
DELAY = "{jabber:x:delay}"
KEY = "HKEY_LOCAL_MACHINE\\Software\\Tarnoll\\Zorla Mail Server"


def apictl(tool, install, *args):
    out = subprocess.run([tool, "--install", install] + list(args), capture_output=True, text=True)
    if out.returncode != 0:
        raise RuntimeError("apictl %s: %s%s" % (" ".join(args), out.stdout, out.stderr))


def set_props(obj, **props):
    for name, value in props.items():
        hr, _ = obj.call(name, value, kind=4)
        if hr != 0:
            raise RuntimeError("put %s failed: %#x" % (name, hr & 0xFFFFFFFF))


def queue(install, box):
    path = os.path.join(install, "mail", "example.com", box, "~im", "pending.dat")
    return open(path, "rb").read() if os.path.exists(path) else None


def elements(data):
    return list(ET.fromstring(b"<queue>" + data + b"</queue>"))


def recorded(record, want_lines, timeout=5.0):
    deadline = time.monotonic() + timeout
    lines = []
    while time.monotonic() < deadline:
        if os.path.exists(record):
            lines = [line.split() for line in open(record).read().splitlines() if line]
            if len(lines) >= want_lines:
                break
        time.sleep(0.05)
    return lines


def run(libtarnollcom, libcomrt, tool, work):
    c = Checks()
    install = os.path.join(work, "install")
    run_dir = os.path.join(work, "run")
    os.makedirs(run_dir, mode=0o700)
    registry = os.path.join(work, "registry.ini")
    open(registry, "wb").close()
    os.environ["MAILSUITE_REGISTRY"] = registry
    os.environ["MAILSUITE_RUN_DIR"] = run_dir
    apictl(tool, install, "create")
    apictl(tool, install, "set-setting", "23", "mail\\", "save", "domain", "add", "example.com")
    for alias in ("john", "mary", "nobox"):
        apictl(tool, install, "accounts", "add", "example.com", alias, "Secret-1",
               "accounts", "set", "example.com", alias, "37", "example.com\\%s\\" % alias)
    for alias, state in (("john", b"57\r\n"), ("mary", b"0\r\n")):
        folder = os.path.join(install, "mail", "example.com", alias, "~im")
        os.makedirs(folder)
        with open(os.path.join(folder, "last.dat"), "wb") as f:
            f.write(state)

    record = os.path.join(work, "im.record")
    fake = subprocess.Popen([sys.executable, os.path.join(HERE, "fake_component.py"), "--run-dir", run_dir,
                             "--service", "ZorlaIM", "--window", "TIMForm", "--record", record],
                            stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    try:
        pid_file = os.path.join(run_dir, "ZorlaIM.pid")
        deadline = time.monotonic() + 10
        while not os.path.exists(pid_file) and time.monotonic() < deadline:
            time.sleep(0.05)
        c.eq(os.path.exists(pid_file), True, "fake IM component runs")

        c.eq(ctypes.CDLL(libtarnollcom).DllRegisterServer(), 0, "DllRegisterServer")
        rt = Runtime(libcomrt)

        # Without "InstallDir" the object is unconfigured.
        bare = rt.create("TarnollCOM.IMMessage")
        set_props(bare, MessageTo="john@example.com", MessageBody="never")
        c.eq(bare("SendMessage"), False, "unconfigured: SendMessage false")
        c.eq(bare("IsOnline", "john@example.com"), False, "unconfigured: IsOnline false")
        bare.release()
        c.eq(queue(install, "john"), None, "unconfigured: nothing written")

        with open(registry, "a") as f:
            f.write("[%s]\r\nInstallDir=%s\r\n" % (KEY, install))
        im = rt.create("TarnollCOM.IMMessage")
        set_props(im, MessageFrom="bot@example.com", MessageTo="john@example.com", MessageSubject="Build <42> & co",
                  MessageBody="Build 42 passed", MessageType="chat")
        im("AddAttribute", "id", "msg-42")
        im("AddAttribute", "empty", "")
        im("AddTag", "<html xmlns='http://jabber.org/protocol/xhtml-im'><p>passed</p></html>")
        im("AddTag", "<thread>t1</thread>")
        c.eq(im("SendMessage"), True, "SendMessage to john")
        lines = recorded(record, 1)
        c.eq(len(lines), 1, "one request reached the IM component")
        if lines:
            kind, hexdata = lines[0]
            c.eq((kind, struct.unpack("<5i", bytes.fromhex(hexdata))), ("pipe", (4096, 1281, 57, 0, 0)),
                 "the wake-up request: posted 1281 with wParam 57")
        c.eq(im("SendMessage"), True, "the same message again")
        im("Reset")
        set_props(im, MessageTo="john@example.com", MessageBody="after reset", MessageTag="note")
        c.eq(im("SendMessage"), True, "a new message after Reset")
        got = elements(queue(install, "john"))
        c.eq([e.tag for e in got], ["message", "message", "note"], "three elements in john's queue")
        first = got[0]
        c.eq(dict(first.attrib), {"from": "bot@example.com", "to": "john@example.com", "type": "chat",
                                  "id": "msg-42"}, "attributes in order, the empty one left out")
        c.eq([child.tag for child in first], ["subject", "body", XHTML + "html", "thread", DELAY + "x"],
             "children in order")
        c.eq(first.findtext("subject"), "Build <42> & co", "subject decoded")
        c.eq(first.findtext("body"), "Build 42 passed", "body")
        c.eq(first.find(XHTML + "html").findtext(XHTML + "p"), "passed", "the raw fragment")
        x = first.find(DELAY + "x")
        c.eq((x.get("from"), len(x.get("stamp", ""))), ("bot@example.com", 17), "delay stamp")
        c.eq(dict(got[2].attrib), {"to": "john@example.com"}, "after Reset only the new fields")
        c.eq(queue(install, "john").count(b"</message><message"), 1, "elements directly one after the other")

        set_props(im, MessageTo="mary@example.com", MessageTag="")
        im("AddTag", "</message><message from='forged'>")
        c.eq(im("SendMessage"), True, "SendMessage to offline mary")
        mary = elements(queue(install, "mary"))
        c.eq((len(mary), mary[0].get("from")), (1, None), "mary's one element, no forged sender")
        # Markup given as raw content comes back as given, in its order; texts
        # that are not UTF-8 are read as Latin-1 and stored in UTF-8.
        im("Reset")
        set_props(im, MessageTo="mary@example.com", MessageBody="html follows")
        im("AddTag", "<p>Build <b>42</b> passed</p>")
        c.eq(im("SendMessage"), True, "a message with markup")
        im("Reset")
        set_props(im, MessageTo="mary@example.com", MessageSubject=b"Gr\xfc\xdfe", MessageBody=b"na\xefve caf\xe9",
                  MessageType=b"\xe9t\xe9")
        im("AddTag", b"<i>d\xe9j\xe0 vu</i>")
        c.eq(im("SendMessage"), True, "a message in Latin-1")
        mary = elements(queue(install, "mary"))
        c.eq(len(mary), 3, "mary's queue parses whole")
        if len(mary) == 3:
            p_elem = mary[1].find("p")
            c.eq(ET.tostring(p_elem, encoding="unicode") if p_elem is not None else None,
                 "<p>Build <b>42</b> passed</p>", "markup stored as given")
            latin = mary[2]
            c.eq((latin.findtext("subject"), latin.findtext("body"), latin.get("type"), latin.findtext("i")),
                 ("Gr\u00fc\u00dfe", "na\u00efve caf\u00e9", "\u00e9t\u00e9", "d\u00e9j\u00e0 vu"),
                 "Latin-1 texts read back in UTF-8")
        for address in ("nobox@example.com", "ghost@example.com"):
            set_props(im, MessageTo=address)
            c.eq(im("SendMessage"), False, "SendMessage to " + address)
        c.eq(queue(install, "nobox"), None, "nothing written without last.dat")
        for address, want in (("john@example.com", True), ("mary@example.com", False),
                              ("nobox@example.com", False), ("ghost@example.com", False)):
            c.eq(im("IsOnline", address), want, "IsOnline " + address)
        im.release()
        time.sleep(0.3)
        c.eq(len(recorded(record, 3, timeout=0.5)), 3, "john woken three times, nobody else")
    finally:
        fake.terminate()
        fake.wait(timeout=10)
    return c


def main(argv):
    return run_checks(argv, 3, "im_message_check_", run, __doc__)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
