#!/usr/bin/env python3
"""A web server on Python's http.server for the HTTP client's peer test.

    http_peer.py PORT LOGFILE

Listens on 127.0.0.1:PORT (HTTP/1.0, one thread per connection) and answers:

  /echo...          200, body: the request line and header lines as received
  /len/N            200, N bytes of 'x' with Content-Length
  /nolen            200, a body without Content-Length (ends at close)
  /empty            200, Content-Length: 0
  /short            200, Content-Length: 100 and only 10 bytes, then close
  /missing          404 with a body
  /hop/N            N > 0: 302 to /hop/N-1 (relative); N = 0: 200 "end of chain"
  /moved/a/b/c      301 to "../../../echo/d/./e?x=1&y=2" (relative, with ".." and ".")
  /cookie           302 to /echo-after-cookie with Set-Cookie: session=abc123
  /auth             401 without the right Basic credentials (joe:s3cret:x), else 200
  /cross?to=URL     302 to URL (absolute)
  /bighead          200 with 100 000 bytes of header lines
  /silent           200 with Content-Length: 5, sends 2 bytes and stays silent
  /drip             200 with Content-Length: 40, one byte every 0.5 s
  /dripbig          200 with Content-Length: 1000000000, one byte every 0.5 s (40 in all)
  /dripnolen        200 without Content-Length, one byte every 0.5 s (40 in all)
  /driphead         a response head of "X-Drip: ..." lines, one every 0.5 s, never ended
  /slash            301 to "echo/sub/dir/" (a trailing '/')
As a proxy it takes "GET http://host/PATH" (/hop/N as above, anything else
as /echo) and opens CONNECT tunnels. Every request line is appended to LOGFILE.
"""
import base64
import select
import socket
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, fmt, *args):
        with open(self.server.log_path, "a", encoding="utf-8") as log:
            log.write(self.requestline + "\n")

    def body(self, code, data, extra=()):
        self.send_response(code)
        for name, value in extra:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def redirect(self, code, location, extra=()):
        self.send_response(code)
        self.send_header("Location", location)
        for name, value in extra:
            self.send_header(name, value)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_CONNECT(self):
        # A tunnel: 200, then bytes both ways until either side closes.
        host, _, port = self.path.rpartition(":")
        try:
            upstream = socket.create_connection((host, int(port)), timeout=5)
        except (OSError, ValueError):
            self.body(502, b"no tunnel")
            return
        self.send_response(200, "Connection established")
        self.end_headers()
        self.wfile.flush()
        ends = [self.connection, upstream]
        try:
            while True:
                ready, _, _ = select.select(ends, [], [], 10)
                if not ready:
                    break
                for r in ready:
                    data = r.recv(65536)
                    if not data:
                        return
                    (upstream if r is self.connection else self.connection).sendall(data)
        finally:
            upstream.close()
            self.close_connection = True

    def do_GET(self):
        path = self.path
        if path.startswith("http://"):
            # A request for a proxy: the whole URL; the host part is dropped.
            inner = "/" + path[len("http://"):].partition("/")[2]
            if not inner.startswith("/hop/"):
                path = "/echo"
            else:
                path = inner
        if path.startswith("/echo"):
            text = self.requestline + "\r\n" + "".join(f"{k}: {v}\r\n" for k, v in self.headers.items())
            self.body(200, text.encode("latin-1"))
        elif path.startswith("/len/"):
            self.body(200, b"x" * int(path[5:]))
        elif path == "/nolen":
            self.send_response(200)
            self.end_headers()
            self.wfile.write(b"no length given\n")
        elif path == "/empty":
            self.body(200, b"")
        elif path == "/short":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"0123456789")
        elif path == "/missing":
            self.body(404, b"not here")
        elif path.startswith("/hop/"):
            n = int(path[5:])
            if n > 0:
                self.redirect(302, str(n - 1))
            else:
                self.body(200, b"end of chain")
        elif path.startswith("/moved/"):
            self.redirect(301, "../../../echo/d/./e?x=1&y=2")
        elif path == "/cookie":
            self.redirect(302, "/echo-after-cookie", [("Set-Cookie", "session=abc123")])
        elif path == "/auth":
            want = "Basic " + base64.b64encode(b"joe:s3cret:x").decode()
            if self.headers.get("Authorization") == want:
                self.body(200, b"welcome joe")
            else:
                self.body(401, b"who are you", [("WWW-Authenticate", 'Basic realm="t"')])
        elif path.startswith("/cross?to="):
            self.redirect(302, path[len("/cross?to="):])
        elif path == "/bighead":
            self.send_response(200)
            for i in range(1000):
                self.send_header(f"X-Filler-{i}", "y" * 90)
            self.end_headers()
            self.wfile.write(b"body")
        elif path == "/silent":
            self.send_response(200)
            self.send_header("Content-Length", "5")
            self.end_headers()
            self.wfile.write(b"ab")
            self.wfile.flush()
            time.sleep(5)
        elif path in ("/drip", "/dripbig", "/dripnolen"):
            self.send_response(200)
            if path != "/dripnolen":
                self.send_header("Content-Length", "40" if path == "/drip" else "1000000000")
            self.end_headers()
            self.wfile.flush()
            for _ in range(40):
                time.sleep(0.5)
                try:
                    self.wfile.write(b"d")
                    self.wfile.flush()
                except OSError:
                    return
        elif path == "/driphead":
            self.wfile.write(b"HTTP/1.0 200 OK\r\n")
            for _ in range(40):
                try:
                    self.wfile.write(b"X-Drip: x\r\n")
                    self.wfile.flush()
                except OSError:
                    return
                time.sleep(0.5)
            self.close_connection = True
        elif path == "/slash":
            self.redirect(301, "echo/sub/dir/")
        else:
            self.body(404, b"unknown")


def main():
    port = int(sys.argv[1])
    server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    server.log_path = sys.argv[2]
    server.serve_forever()


if __name__ == "__main__":
    main()
