// avg_daemon_for_test.h - a scripted AVG daemon on a free loopback port:
// each connection gets the greeting chunks (sent apart, so the client reads
// them apart), then every line received is recorded and answered with the
// scan reply. Modes for hostile daemons: silent (sends nothing, keeps the
// connection open) and endless (continuation lines without end).
//
//   antivirus::ScriptedAvgDaemon d;
//   d.greeting = {"220-AVG\r\n", "220 ready\r\n"};
//   d.scan_reply = "403 File infected: Eicar\r\n";
//   d.Start();
//   antivirus::SetAvgEndpoint({.port = d.port(), .wait_ms = 2000});
//
// Header-only; for tests only.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace antivirus {

class ScriptedAvgDaemon {
 public:
  enum class Mode { kScripted, kSilent, kEndless };
  std::vector<std::string> greeting = {"220 AVG daemon ready\r\n"};
  std::string scan_reply = "200 OK\r\n";
  Mode mode = Mode::kScripted;

  ~ScriptedAvgDaemon() {
    stop_ = true;
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }

  void Start() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd_, 16);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  uint16_t port() const { return port_; }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  int connections() const { return connections_; }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      Talk(fd);
      ::close(fd);
    }
  }
  bool Send(int fd, const std::string& s) { return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == (ssize_t)s.size(); }
  void Talk(int fd) {
    using namespace std::chrono_literals;
    if (mode == Mode::kSilent) {
      while (!stop_ && !PeerClosed(fd)) std::this_thread::sleep_for(20ms);
      return;
    }
    if (mode == Mode::kEndless) {
      while (!stop_ && Send(fd, "220-more and more and more\r\n")) {
      }
      return;
    }
    for (const std::string& chunk : greeting) {
      if (!Send(fd, chunk)) return;
      std::this_thread::sleep_for(30ms);
    }
    std::string in;
    char buf[512];
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
      for (size_t lf; (lf = in.find('\n')) != std::string::npos; in.erase(0, lf + 1)) {
        {
          std::lock_guard<std::mutex> lock(mu_);
          lines_.push_back(in.substr(0, lf + 1));
        }
        if (!Send(fd, scan_reply)) return;
      }
    }
  }
  static bool PeerClosed(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
  }

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace antivirus
