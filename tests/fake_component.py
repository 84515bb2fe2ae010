#!/usr/bin/env python3
"""A stand-in for one of the suite's server components, for tests.

It listens where a running component listens, records every request byte
for byte and answers as configured:

  RUN/pipe/SERVICE     the component's named pipe (one request per connection)
  RUN/window/CLASS     the component's main window (20-byte window messages)
  RUN/SERVICE.pid      its own pid, written once both sockets listen, so the
                       component counts as a running service

Command line (python3 fake_component.py ...):

  --run-dir DIR          the run folder (MAILSUITE_RUN_DIR of the code under test)
  --service NAME         service name = pipe name (e.g. BrakmontSMTP)
  --window CLASS         window class (e.g. TSMTPForm)
  --record FILE          appends one line per connection that sent at least
                         one byte: "pipe HEX" or "window HEX", HEX being the
                         request bytes in lower-case hex; a connection that
                         sends nothing (a probe) is not recorded
  --no-pid               no pid file: the component runs as a windowed program
  --no-pipe              no pipe socket
  --no-window            no window socket
  --send-result N        reply to a pipe PIPE_SEND (4099): N as 4 bytes (default 1)
  --window-result N      reply to a sent window message (4099) (default 1)
  --stats-hex HEX        the statistics block served to PIPE_GETSTATS (4098);
                         default 120 bytes 0..119. A PIPE_SETSTATS (4102)
                         replaces it with the 120 bytes written; its reply is
                         the 4 bytes 01 00 00 00
  --status-hex HEX       reply to PIPE_STATUS (4100) (default 50 bytes 0x41..)
  --call-reply TEXT      framed reply to PIPE_CALL (4105) (default "1")
  --mode MODE            normal (default), or a misbehaviour for every reply:
                         garbage (3 bytes de ad be, then close), close (close
                         without a reply), huge (a length prefix 7f ff ff f0
                         and 16 bytes, then close), silent (never answer; hold
                         the connection until the client closes it), short
                         (the first 8 bytes of the normal reply, then hold the
                         connection as silent does)

Requests are framed by their code: 4096 and 4099 carry 20 bytes, 4098 five,
4102 125, 4100 four, 4105 eight plus the length field minus 4 (at most
1 MiB); any other code is recorded with what arrives within 0.2 s. Window
requests are 20 bytes.

SIGTERM or SIGINT removes the pid file and the sockets and ends the process.
The folders pipe/ and window/ are created with mode 0700 when missing.
Standard library only.
"""

import argparse
import os
import select
import signal
import socket
import struct
import sys
import threading

REQUEST_TIMEOUT = 5.0     # a client that stops sending in the middle of a request
SILENT_HOLD = 120.0       # the longest a silent reply holds a connection
MAX_CALL = 1 << 20

PIPE_POST, PIPE_GETSTATS, PIPE_SEND, PIPE_STATUS, PIPE_SETSTATS, PIPE_CALL = 4096, 4098, 4099, 4100, 4102, 4105


class Fake:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.stats = bytes.fromhex(args.stats_hex) if args.stats_hex is not None else bytes(range(120))
        self.status = bytes.fromhex(args.status_hex) if args.status_hex is not None else bytes(0x41 + i for i in range(50))
        self.call_reply = args.call_reply.encode("utf-8")
        self.paths = []
        self.pid_file = None

    # -- recording -----------------------------------------------------------
    def record(self, channel, data):
        if not data:
            return
        line = "%s %s\n" % (channel, data.hex())
        with self.lock:
            fd = os.open(self.args.record, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
            try:
                os.write(fd, line.encode("ascii"))
            finally:
                os.close(fd)

    # -- reading a request ---------------------------------------------------
    @staticmethod
    def read_exact(conn, count, got):
        while len(got) < count:
            chunk = conn.recv(count - len(got))
            if not chunk:
                break
            got += chunk
        return got

    def read_pipe_request(self, conn):
        data = self.read_exact(conn, 4, b"")
        if len(data) < 4:
            return data
        code = struct.unpack("<I", data[:4])[0]
        if code in (PIPE_POST, PIPE_SEND):
            return self.read_exact(conn, 20, data)
        if code == PIPE_GETSTATS:
            return self.read_exact(conn, 5, data)
        if code == PIPE_SETSTATS:
            return self.read_exact(conn, 125, data)
        if code == PIPE_STATUS:
            return data
        if code == PIPE_CALL:
            data = self.read_exact(conn, 8, data)
            if len(data) < 8:
                return data
            length = struct.unpack("<I", data[4:8])[0]
            return self.read_exact(conn, 4 + min(max(length, 4), MAX_CALL), data)
        conn.settimeout(0.2)
        try:
            while True:
                chunk = conn.recv(4096)
                if not chunk:
                    break
                data += chunk
        except OSError:
            pass
        return data

    # -- replies -------------------------------------------------------------
    def normal_reply(self, channel, data):
        if len(data) < 4:
            return None
        code = struct.unpack("<I", data[:4])[0]
        if channel == "window":
            if code == PIPE_SEND and len(data) >= 20:
                return struct.pack("<i", self.args.window_result)
            return None
        if code == PIPE_SEND and len(data) >= 20:
            return struct.pack("<i", self.args.send_result)
        if code == PIPE_GETSTATS:
            with self.lock:
                return self.stats
        if code == PIPE_SETSTATS and len(data) >= 125:
            with self.lock:
                self.stats = data[5:125]
            return b"\x01\x00\x00\x00"
        if code == PIPE_STATUS:
            return self.status
        if code == PIPE_CALL:
            return struct.pack("<i", len(self.call_reply)) + self.call_reply
        return None

    def answer(self, conn, channel, data):
        mode = self.args.mode
        if mode == "close":
            return
        if mode == "short":
            reply = self.normal_reply(channel, data)
            if reply:
                conn.sendall(reply[:8])
            mode = "silent"
        if mode == "silent":
            conn.settimeout(SILENT_HOLD)
            try:
                while conn.recv(4096):
                    pass
            except OSError:
                pass
            return
        if mode == "garbage":
            reply = b"\xde\xad\xbe"
        elif mode == "huge":
            reply = b"\xf0\xff\xff\x7f" + bytes(16)
        else:
            reply = self.normal_reply(channel, data)
        if reply:
            conn.sendall(reply)

    def serve(self, conn, channel):
        try:
            conn.settimeout(REQUEST_TIMEOUT)
            if channel == "pipe":
                data = self.read_pipe_request(conn)
            else:
                data = self.read_exact(conn, 20, b"")
            self.record(channel, data)
            if data:
                self.answer(conn, channel, data)
        except OSError:
            pass
        finally:
            conn.close()

    # -- life ----------------------------------------------------------------
    def listen(self, folder, name):
        os.makedirs(folder, mode=0o700, exist_ok=True)
        path = os.path.join(folder, name)
        if os.path.lexists(path):
            os.unlink(path)
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.bind(path)
        sock.listen(64)
        self.paths.append(path)
        return sock

    def cleanup(self, *_):
        for path in self.paths + ([self.pid_file] if self.pid_file else []):
            try:
                os.unlink(path)
            except OSError:
                pass
        os._exit(0)

    def run(self):
        a = self.args
        listeners = {}
        if not a.no_pipe:
            listeners[self.listen(os.path.join(a.run_dir, "pipe"), a.service)] = "pipe"
        if not a.no_window:
            listeners[self.listen(os.path.join(a.run_dir, "window"), a.window)] = "window"
        signal.signal(signal.SIGTERM, self.cleanup)
        signal.signal(signal.SIGINT, self.cleanup)
        # A signal that lands on a serving thread does not interrupt the main
        # thread's select(); the wake-up pipe does, so the handler always runs.
        wake_r, wake_w = os.pipe()
        os.set_blocking(wake_w, False)
        signal.set_wakeup_fd(wake_w)
        if not a.no_pid:
            self.pid_file = os.path.join(a.run_dir, a.service + ".pid")
            tmp = self.pid_file + ".tmp"
            with open(tmp, "w") as f:
                f.write("%d\n" % os.getpid())
            os.rename(tmp, self.pid_file)
        if not listeners:
            signal.pause()
        while True:
            ready, _, _ = select.select(list(listeners) + [wake_r], [], [])
            for sock in ready:
                if sock == wake_r:
                    os.read(wake_r, 512)
                    continue
                conn, _ = sock.accept()
                threading.Thread(target=self.serve, args=(conn, listeners[sock]), daemon=True).start()


def main():
    p = argparse.ArgumentParser(description="fake server component for tests")
    p.add_argument("--run-dir", required=True)
    p.add_argument("--service", required=True)
    p.add_argument("--window", required=True)
    p.add_argument("--record", required=True)
    p.add_argument("--no-pid", action="store_true")
    p.add_argument("--no-pipe", action="store_true")
    p.add_argument("--no-window", action="store_true")
    p.add_argument("--send-result", type=int, default=1)
    p.add_argument("--window-result", type=int, default=1)
    p.add_argument("--stats-hex")
    p.add_argument("--status-hex")
    p.add_argument("--call-reply", default="1")
    p.add_argument("--mode", choices=["normal", "garbage", "close", "huge", "silent", "short"], default="normal")
    Fake(p.parse_args()).run()


if __name__ == "__main__":
    sys.exit(main())
