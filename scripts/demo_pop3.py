#!/usr/bin/env python3
"""A POP3 server for the demo: one mailbox of the message files given, one session.

  demo_pop3.py USER PASSWORD FILE...

Listens on a free loopback port, prints "port N" and serves one session
(USER/PASS, CAPA, STAT, LIST, UIDL, RETR, DELE, QUIT, RSET, NOOP), then prints
which messages the client deleted and which stay, and exits. Gives up after
60 seconds without a client or with a silent one. For the demo only: plain
text on 127.0.0.1, no TLS offered.
"""
import socket
import sys


def main():
    user, password, files = sys.argv[1], sys.argv[2], sys.argv[3:]
    messages = []
    for name in files:
        with open(name, "rb") as f:
            messages.append(f.read().replace(b"\r\n", b"\n").replace(b"\n", b"\r\n"))
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(60)
    print("port", listener.getsockname()[1], flush=True)
    conn, _ = listener.accept()
    conn.settimeout(60)
    deleted = set()
    logged_in = False
    given_user = None
    reader = conn.makefile("rb")

    def send(text):
        conn.sendall(text if isinstance(text, bytes) else text.encode())

    def number(words):
        try:
            n = int(words[1])
        except (IndexError, ValueError):
            return None
        return n if 1 <= n <= len(messages) and n not in deleted else None

    send("+OK demo POP3 server ready\r\n")
    for raw in reader:
        words = raw.decode("latin-1").strip().split(" ")
        cmd = words[0].upper()
        if cmd == "QUIT":
            send("+OK bye\r\n")
            break
        if cmd == "CAPA":
            send("+OK\r\nUSER\r\nUIDL\r\n.\r\n")
        elif cmd == "USER":
            given_user = words[1] if len(words) > 1 else None
            send("+OK\r\n")
        elif cmd == "PASS":
            logged_in = given_user == user and " ".join(words[1:]) == password
            send("+OK logged in\r\n" if logged_in else "-ERR wrong user or password\r\n")
        elif not logged_in:
            send("-ERR log in first\r\n")
        elif cmd == "STAT":
            left = [m for i, m in enumerate(messages, 1) if i not in deleted]
            send(f"+OK {len(left)} {sum(len(m) for m in left)}\r\n")
        elif cmd in ("LIST", "UIDL"):
            lines = [f"{i} {len(m) if cmd == 'LIST' else 'demo-' + str(i)}"
                     for i, m in enumerate(messages, 1) if i not in deleted]
            send("+OK\r\n" + "".join(line + "\r\n" for line in lines) + ".\r\n")
        elif cmd == "RETR" and number(words):
            body = messages[number(words) - 1]
            stuffed = b"".join(b"." + line if line.startswith(b".") else line
                               for line in body.splitlines(keepends=True))
            send(b"+OK\r\n" + stuffed + (b"" if stuffed.endswith(b"\r\n") else b"\r\n") + b".\r\n")
        elif cmd == "DELE" and number(words):
            deleted.add(number(words))
            send("+OK deleted\r\n")
        elif cmd in ("NOOP", "RSET"):
            if cmd == "RSET":
                deleted.clear()
            send("+OK\r\n")
        else:
            send("-ERR not understood\r\n")
    conn.close()
    for i, name in enumerate(files, 1):
        print(f"  {name.rsplit('/', 1)[-1]}: {'fetched and deleted on the server' if i in deleted else 'still on the server'}")


if __name__ == "__main__":
    sys.exit(main())
