// fake_mail_server_for_test.h - a scripted TCP server on loopback for the
// tests of the remote-mailbox client threads, and a recording stand-in for
// message delivery.
//
//   net::FakeMailServer server("+OK hello\r\n", [](const std::string& line) {
//     if (line.rfind("USER", 0) == 0) return std::string("+OK\r\n");
//     return std::string(net::FakeMailServer::kClose);
//   });
//   ... a client connects to 127.0.0.1:server.port() ...
//   EXPECT_EQ(server.lines()[0], "USER john");
//
//   net::RecordingDelivery delivery;   // installed for its life
//   ... delivery.messages[i] holds the bytes of each downloaded file ...
//
// The server accepts one connection after another on its own thread, sends
// the greeting, then answers each line the client sends (CR LF removed)
// with what the responder returns: bytes to send, kClose to close the
// connection (bytes followed by kClose: those bytes, then the close),
// kSilent to send nothing. Header-only; for tests only.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/files/paths.h"
#include "base/files/system_unit.h"
#include "net/mailbox_client.h"

namespace net {

class FakeMailServer {
 public:
  static constexpr const char* kClose = "\x01<close>";
  static constexpr const char* kSilent = "\x01<silent>";
  // Put before bytes to send (an answer or the greeting): they go one by
  // one, kDripMs apart (a server that holds the connection with a byte
  // now and then).
  static constexpr const char* kDrip = "\x01<drip>";
  static constexpr int kDripMs = 250;
  using Responder = std::function<std::string(const std::string& line)>;

  // `greet`, when given, makes the greeting of each connection (in place
  // of `greeting`) as it is accepted: a test's mailbox state may change
  // with a new connection.
  FakeMailServer(std::string greeting, Responder responder, std::function<std::string()> greet = nullptr)
      : greeting_(std::move(greeting)), responder_(std::move(responder)), greet_(std::move(greet)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        listen(listener_, 4) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      return;
    }
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeMailServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(listener_);
  }
  FakeMailServer(const FakeMailServer&) = delete;
  FakeMailServer& operator=(const FakeMailServer&) = delete;

  uint16_t port() const { return port_; }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  bool WaitReadable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      const int r = poll(&p, 1, 20);
      if (r > 0) return true;
      if (r < 0) return false;
    }
    return false;
  }
  static bool SendAllBytes(int fd, const std::string& data) {
    size_t at = 0;
    while (at < data.size()) {
      const ssize_t n = send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }
  bool Send(int fd, const std::string& data) {
    const std::string_view drip(kDrip);
    if (!data.starts_with(drip)) return SendAllBytes(fd, data);
    for (size_t i = drip.size(); i < data.size() && !stop_; ++i) {
      if (!SendAllBytes(fd, data.substr(i, 1))) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(kDripMs));
    }
    return !stop_;
  }
  void Serve() {
    while (!stop_) {
      if (!WaitReadable(listener_)) continue;
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      Converse(fd);
      close(fd);
    }
  }
  void Converse(int fd) {
    const std::string greeting = greet_ ? greet_() : greeting_;
    if (!greeting.empty() && !Send(fd, greeting)) return;
    std::string pending;
    while (!stop_) {
      size_t lf;
      while ((lf = pending.find('\n')) == std::string::npos) {
        if (!WaitReadable(fd)) return;
        char buf[4096];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        pending.append(buf, static_cast<size_t>(n));
      }
      std::string line = pending.substr(0, lf);
      pending.erase(0, lf + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      {
        std::lock_guard<std::mutex> lock(mu_);
        lines_.push_back(line);
      }
      const std::string answer = responder_(line);
      if (answer == kSilent) continue;
      const std::string_view close_mark(kClose);
      const bool then_close = answer.ends_with(close_mark);
      if (!Send(fd, then_close ? answer.substr(0, answer.size() - close_mark.size()) : answer) || then_close) {
        return;
      }
    }
  }

  std::string greeting_;
  Responder responder_;
  std::function<std::string()> greet_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Message delivery that keeps the bytes of every downloaded file (and
// removes the file), and answers `answer`, or the next of `results` while
// any is left.
class RecordingDelivery final : public DownloadDelivery {
 public:
  RecordingDelivery() : previous_(SetDownloadDelivery(this)) {}
  ~RecordingDelivery() override { SetDownloadDelivery(previous_); }

  DownloadResult DeliverDownloadedMessage(ClientConnection& connection, uint8_t find_recipients,
                                          RunMode mode) override {
    (void)find_recipients, (void)mode;
    const std::string native = base::NativePath(connection.file_name);
    std::lock_guard<std::mutex> lock(mu);
    messages.push_back(base::LoadFileToString(native, false));
    ids.push_back(connection.message_id);
    folders.push_back(connection.imap_folder);
    unlink(native.c_str());
    if (next_result < results.size()) return results[next_result++];
    return answer ? DownloadResult::kDelivered : DownloadResult::kFailed;
  }
  void FinishMigratedAccount(const ClientConnection& connection, RunMode mode) override {
    (void)connection;
    std::lock_guard<std::mutex> lock(mu);
    finished.push_back(static_cast<int>(mode));
  }

  std::mutex mu;
  std::vector<std::string> messages, ids, folders;
  std::vector<int> finished;
  bool answer = true;
  std::vector<DownloadResult> results;
  size_t next_result = 0;

 private:
  DownloadDelivery* previous_;
};

}  // namespace net
