// fault_proxy.h - a POP3/IMAP proxy of the tests' own on loopback that puts
// one fault between a client and a real server (tests/dovecot_peer.h).
//
// Commands are passed on one by one and each answer is read to its end
// (POP3: one line, or to CR LF "." CR LF for RETR, LIST, UIDL, CAPA and
// TOP; IMAP: to the line of the command's tag, literals read whole). The
// first command that matches the fault's pattern gets the fault:
//   kRefuse   the proxy answers "-ERR" / "<tag> NO" itself; the server never
//             sees the command;
//   kCut      the answer is cut after `keep` bytes and both connections close;
//   kBigSize  in the answer, the size announced for the message numbered
//             `message` (POP3 LIST "n size", IMAP "* n FETCH (... RFC822.SIZE
//             size ...)") becomes 4294967296000;
//   kOmit     the answer leaves out the line of the message numbered
//             `message` (POP3 UIDL or LIST "n ...", IMAP "* n FETCH ...").
//
//   FaultProxy proxy(peer.imap_port(), true, {FaultProxy::kRefuse, "EXPUNGE"});
//   ... connect the client to 127.0.0.1:proxy.port() ...
//   EXPECT_TRUE(proxy.faulted());
//
// Connections are served one after another on the proxy's thread. For
// tests only; header-only.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>

#include "base/ascii.h"

namespace fault_proxy {

class FaultProxy {
 public:
  enum Kind { kNone, kRefuse, kCut, kBigSize, kOmit };
  struct Fault {
    Kind kind = kNone;
    std::string pattern;  // ECMAScript regex, matched against the command without its IMAP tag
    size_t keep = 0;      // kCut: bytes of the answer passed on
    int message = 1;      // kBigSize, kOmit: the message whose size grows, whose line goes
  };

  FaultProxy(uint16_t server_port, bool imap, Fault fault)
      : server_port_(server_port), imap_(imap), fault_(std::move(fault)), pattern_(fault_.pattern) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && listen(listener_, 8) == 0 &&
        getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
      port_ = ntohs(sa.sin_port);
    }
    thread_ = std::thread([this] { Serve(); });
  }
  ~FaultProxy() {
    stop_ = true;
    thread_.join();
    close(listener_);
  }
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  uint16_t port() const { return port_; }
  bool faulted() const { return faulted_; }

 private:
  static bool SendAll(int fd, const std::string& s) {
    size_t at = 0;
    while (at < s.size()) {
      const ssize_t n = send(fd, s.data() + at, s.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }
  // Reads until `buffer` holds a line feed at or after `from`; false on close.
  bool ReadLine(int fd, std::string& buffer, size_t from, size_t& lf) {
    for (;;) {
      lf = buffer.find('\n', from);
      if (lf != std::string::npos) return true;
      if (!ReadMore(fd, buffer)) return false;
    }
  }
  bool ReadMore(int fd, std::string& buffer) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) return false;
    char chunk[65536];
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
  }
  // One answer of the server, whole.
  bool ReadAnswer(int server, std::string& pending, const std::string& command, const std::string& tag,
                  std::string& answer) {
    answer.clear();
    size_t at = 0, lf = 0;
    if (!imap_) {
      if (!ReadLine(server, pending, 0, lf)) return false;
      const std::string upper = base::UpperAscii(command);
      const bool multi = base::StartsWithNoCase(pending, "+OK") &&
                         (upper.rfind("RETR", 0) == 0 || upper == "LIST" || upper == "UIDL" || upper == "CAPA" ||
                          upper.rfind("TOP", 0) == 0);
      if (multi) {
        while (pending.find("\r\n.\r\n", lf - 1) == std::string::npos) {
          if (!ReadMore(server, pending)) return false;
        }
        lf = pending.find("\r\n.\r\n", lf - 1) + 4;
      }
      answer = pending.substr(0, lf + 1);
      pending.erase(0, lf + 1);
      return true;
    }
    for (;;) {
      if (!ReadLine(server, pending, at, lf)) return false;
      const std::string line = pending.substr(at, lf + 1 - at);
      if (!tag.empty() && line.rfind(tag + " ", 0) == 0) break;
      if (tag.empty()) break;  // the greeting
      // A literal: its bytes whole, then the rest of the line.
      if (line.size() >= 3 && line.compare(line.size() - 3, 3, "}\r\n") == 0 && line.find('{') != std::string::npos) {
        const size_t open = line.rfind('{');
        const size_t size = std::stoull(line.substr(open + 1, line.size() - open - 4));
        while (pending.size() < lf + 1 + size) {
          if (!ReadMore(server, pending)) return false;
        }
        at = lf + 1 + size;
        continue;
      }
      at = lf + 1;
    }
    answer = pending.substr(0, lf + 1);
    pending.erase(0, lf + 1);
    return true;
  }
  std::string Grow(const std::string& answer) const {
    const std::string n = std::to_string(fault_.message);
    if (!imap_) return std::regex_replace(answer, std::regex("(^|\\n)" + n + " [0-9]+"), "$01" + n + " 4294967296000");
    return std::regex_replace(answer, std::regex("(\\* " + n + " FETCH \\([^\\r\\n]*RFC822\\.SIZE )[0-9]+"),
                              "$014294967296000");
  }
  std::string Omit(const std::string& answer) const {
    const std::string n = std::to_string(fault_.message);
    return std::regex_replace(answer, std::regex(imap_ ? "(^|\\n)\\* " + n + " FETCH [^\\n]*\\n" : "(^|\\n)" + n + " [^\\n]*\\n"),
                              "$01");
  }
  void Relay(int client) {
    const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(server_port_);
    std::string from_server, from_client, answer;
    if (connect(server, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        !ReadAnswer(server, from_server, "", "", answer) || !SendAll(client, answer)) {
      close(server);
      return;
    }
    for (;;) {
      size_t lf = 0;
      if (!ReadLine(client, from_client, 0, lf)) break;
      std::string line = from_client.substr(0, lf + 1);
      from_client.erase(0, lf + 1);
      std::string command = line.substr(0, line.find_last_not_of("\r\n") + 1);
      std::string tag;
      if (imap_) {
        tag = command.substr(0, command.find(' '));
        command = command.find(' ') == std::string::npos ? "" : command.substr(command.find(' ') + 1);
      }
      const bool hit = !faulted_ && fault_.kind != kNone && std::regex_search(command, pattern_);
      if (hit) faulted_ = true;
      if (hit && fault_.kind == kRefuse) {
        if (!SendAll(client, imap_ ? tag + " NO refused by the test's proxy\r\n" : "-ERR refused by the test's proxy\r\n")) {
          break;
        }
        continue;
      }
      if (!SendAll(server, line) || !ReadAnswer(server, from_server, command, tag, answer)) break;
      if (hit && fault_.kind == kCut) {
        (void)SendAll(client, answer.substr(0, fault_.keep));
        break;
      }
      if (hit && fault_.kind == kBigSize) answer = Grow(answer);
      if (hit && fault_.kind == kOmit) answer = Omit(answer);
      if (!SendAll(client, answer)) break;
    }
    close(server);
  }
  void Serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      Relay(client);
      close(client);
    }
  }

  uint16_t server_port_;
  bool imap_;
  Fault fault_;
  std::regex pattern_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> faulted_{false};
  std::thread thread_;
};

}  // namespace fault_proxy
