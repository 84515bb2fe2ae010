// dovecot_auth.h - Dovecot's auth server (dovecot-core) started for a
// benchmark, and a client of its auth protocol (the "auth-client" socket),
// for the login anchors of the benchmarks.
//
//   DovecotAuthServer server;
//   std::string why;
//   if (!server.Start(folder, DovecotAuthServer::PasswdFile(folder + "/passwd"), "user000001", "pw7919",
//                     /*as_owner=*/false, &why)) ...;
//   bool ok = server.client().Login("user000001", "pw7919");   // PLAIN, service imap
//
// One request at a time, answered before the next is sent. The server is
// an AnchorProcess (it ends with the object, and with the benchmark however
// that ends) and keeps its sockets in a SocketFolder (they fit whatever
// TMPDIR is). For benchmarks only; one thread at a time.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "base/codecs/base64.h"
#include "base/test_support.h"
#include "bench/bench_support.h"

class DovecotAuthClient {
 public:
  DovecotAuthClient() = default;
  DovecotAuthClient(const DovecotAuthClient&) = delete;
  DovecotAuthClient& operator=(const DovecotAuthClient&) = delete;
  ~DovecotAuthClient() {
    if (fd_ >= 0) close(fd_);
  }

  // Connects and completes the handshake; false when the server is not
  // there, closes the connection, or `path` is too long for a socket.
  bool Connect(const std::string& path) {
    if (fd_ >= 0) close(fd_);
    buf_.clear();
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path) return false;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

// Dovecot's auth server with its own configuration, state and log in a
// folder of its own and its sockets in a SocketFolder, PLAIN logins, its
// cache off, and a client connected to it. Stopped with the object.
class DovecotAuthServer {
 public:
  static constexpr char kDovecot[] = "/usr/sbin/dovecot";
  // Whether Dovecot (dovecot-core) is installed: a server that is cannot
  // start is a failure of the benchmark, not a reason to skip it.
  static bool Installed() { return access(kDovecot, X_OK) == 0; }

  // The passdb block of a passwd-file of "user:{PLAIN}password" lines.
  static std::string PasswdFile(const std::string& path) {
    return "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u " + path + "\n}\n";
  }

  // Starts the server in `folder` + "/dovecot" with `passdb` and checks that
  // it accepts `user` with `password`. With `as_owner` its auth processes
  // run as this process's user (a passdb only the owner may read); else as
  // Dovecot's own users, which must reach the passdb. False with `why` when
  // Dovecot is missing, did not start or refused the login.
  bool Start(const std::string& folder, const std::string& passdb, const std::string& user, const std::string& password,
             bool as_owner, std::string* why) {
    if (!Installed()) {
      *why = "Dovecot is not installed (Debian package dovecot-core)";
      return false;
    }
    dir_ = folder + "/dovecot";
    mkdir(dir_.c_str(), 0755);
    const bool root = as_owner && geteuid() == 0;
    const std::string conf = "base_dir = " + sockets_.path() + "/run\nstate_dir = " + dir_ + "/state\nlog_path = " + dir_ +
                             "/dovecot.log\nprotocols = none\nlisten = 127.0.0.1\nssl = no\nauth_cache_size = 0\n"
                             "auth_mechanisms = plain\ndisable_plaintext_auth = no\n" +
                             passdb + "userdb {\n  driver = static\n  args = uid=65534 gid=65534 home=" + dir_ +
                             "\n}\nservice auth {\n  unix_listener " + socket() + " {\n    mode = 0666\n  }\n" +
                             (root ? "  user = root\n" : "") + "}\n" +
                             (root ? "service auth-worker {\n  user = root\n}\n" : "");
    base::WriteFileForTest(config(), conf);
    if (!process_.Start({kDovecot, "-F", "-c", config()}, dir_ + "/out.log")) {
      *why = "dovecot could not be started";
      return false;
    }
    for (int i = 0; i < 200 && !client_.Connect(socket()); ++i) {
      if (process_.Ended()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!client_.Login(user, password)) {
      *why = "Dovecot's auth server refused a known user: " + base::ReadFileForTest(dir_ + "/dovecot.log") +
             base::ReadFileForTest(dir_ + "/out.log");
      return false;
    }
    return true;
  }

  DovecotAuthClient& client() { return client_; }
  // The client socket, and the configuration (for `doveadm auth test`).
  std::string socket() const { return sockets_.path() + "/auth-client"; }
  std::string config() const { return dir_ + "/dovecot.conf"; }
  // The server's master process; -1 when it is not running.
  pid_t pid() const { return process_.pid(); }

 private:
  std::string dir_;
  bench::SocketFolder sockets_;
  bench::AnchorProcess process_;  // after sockets_: stopped before its folder goes
  DovecotAuthClient client_;
};
