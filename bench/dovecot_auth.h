// dovecot_auth.h - a client of Dovecot's auth protocol (the "auth-client"
// socket of its auth server), for the login anchors of the benchmarks.
//
//   DovecotAuthClient auth;
//   if (!auth.Connect("/tmp/x/auth-client")) ...;
//   bool ok = auth.Login("user000001", "pw7919");   // PLAIN, service imap
//
// One request at a time, answered before the next is sent. For benchmarks
// only; one thread at a time.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/base64.h"

class DovecotAuthClient {
 public:
  DovecotAuthClient() = default;
  DovecotAuthClient(const DovecotAuthClient&) = delete;
  DovecotAuthClient& operator=(const DovecotAuthClient&) = delete;
  ~DovecotAuthClient() {
    if (fd_ >= 0) close(fd_);
  }

  // Connects and completes the handshake; false when the server is not
  // there or closes the connection.
  bool Connect(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    if (!Send("VERSION\t1\t2\nCPID\t" + std::to_string(getpid()) + "\n")) return false;
    std::string line;
    while (Line(&line)) {
      if (line == "DONE") return true;
    }
    return false;
  }

  // A PLAIN login of `user`: true when the server answered OK.
  bool Login(const std::string& user, const std::string& password) {
    const std::string id = std::to_string(++id_);
    if (!Send("AUTH\t" + id + "\tPLAIN\tservice=imap\tnologin\tresp=" +
              base::EncodeBase64(std::string(1, '\0') + user + std::string(1, '\0') + password) + "\n")) {
      return false;
    }
    std::string reply;
    return Line(&reply) && reply.rfind("OK\t" + id, 0) == 0;
  }

 private:
  bool Send(const std::string& s) { return write(fd_, s.data(), s.size()) == static_cast<ssize_t>(s.size()); }
  bool Line(std::string* line) {
    while (true) {
      const size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        *line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return true;
      }
      char tmp[4096];
      const ssize_t got = read(fd_, tmp, sizeof tmp);
      if (got <= 0) return false;
      buf_.append(tmp, static_cast<size_t>(got));
    }
  }

  int fd_ = -1;
  unsigned id_ = 0;
  std::string buf_;
};
