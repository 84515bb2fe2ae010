#include "automation/mailer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/files/fd_io.h"

namespace automation {
namespace {

using namespace std::chrono_literals;

// An SMTP server on loopback for one connection. Dripping, it sends a
// "220-" continuation line every `pause` and never the final line, for at
// most `give_up` (then it closes, so a client without a deadline fails the
// test instead of hanging it). Otherwise it greets and accepts a message.
class TestSmtpServer {
 public:
  TestSmtpServer(bool drip, std::chrono::milliseconds pause, std::chrono::seconds give_up)
      : drip_(drip), pause_(pause), give_up_(give_up) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listener_.get(), 4) != 0 || ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      return;
    }
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~TestSmtpServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  TestSmtpServer(const TestSmtpServer&) = delete;
  TestSmtpServer& operator=(const TestSmtpServer&) = delete;

  uint16_t port() const { return port_; }
  // True when the client closed the connection (the server saw its end).
  bool client_left() const { return client_left_; }

 private:
  // Waits up to `ms` for `fd` to be readable, in steps that notice stop_.
  bool Readable(int fd, std::chrono::milliseconds ms) {
    for (auto waited = 0ms; waited < ms && !stop_; waited += 20ms) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  bool Say(int fd, const std::string& text) {
    return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }

  // The next line the client sends (CR LF removed); false when it left.
  bool Line(int fd, std::string& pending, std::string& line) {
    for (;;) {
      const size_t end = pending.find("\r\n");
      if (end != std::string::npos) {
        line = pending.substr(0, end);
        pending.erase(0, end + 2);
        return true;
      }
      if (!Readable(fd, 10000ms)) return false;
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      pending.append(buf, static_cast<size_t>(n));
    }
  }

  void Serve() {
    if (!Readable(listener_.get(), 10000ms)) return;
    base::UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) return;
    if (drip_) {
      const auto until = std::chrono::steady_clock::now() + give_up_;
      while (!stop_ && std::chrono::steady_clock::now() < until) {
        if (!Say(conn.get(), "220-mail.example.test still warming up\r\n")) break;
        // A client that ends the session closes the connection: see it.
        if (Readable(conn.get(), pause_)) {
          char c;
          if (::recv(conn.get(), &c, 1, 0) <= 0) {
            client_left_ = true;
            return;
          }
        }
      }
      return;
    }
    std::string pending, line;
    if (!Say(conn.get(), "220 mail.example.test ready\r\n")) return;
    bool in_data = false;
    while (Line(conn.get(), pending, line)) {
      if (in_data) {
        if (line == ".") {
          in_data = false;
          Say(conn.get(), "250 queued\r\n");
        }
      } else if (line.starts_with("DATA")) {
        in_data = true;
        Say(conn.get(), "354 go ahead\r\n");
      } else if (line.starts_with("QUIT")) {
        Say(conn.get(), "221 bye\r\n");
        break;
      } else {
        Say(conn.get(), "250 ok\r\n");
      }
    }
    client_left_ = true;
  }

  bool drip_;
  std::chrono::milliseconds pause_;
  std::chrono::seconds give_up_;
  base::UniqueFd listener_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> client_left_{false};
  std::thread thread_;
};

// Waits of a few seconds, so the test ends quickly: 2 s per wait, and the
// whole reply within 2 s plus what arrived at 64 KiB/s.
SmtpLimits ShortLimits() {
  SmtpLimits limits;
  limits.reply_wait_ms = 2000;
  limits.floor_bytes_per_second = 64 * 1024;
  return limits;
}

TEST(MailerTest, DrippingServerEndsWithinTheReplyDeadline) {
  // One "220-" line every 500 ms: each wait for data succeeds long before
  // its 2 s, so only the deadline of the whole reply can end the session.
  TestSmtpServer server(true, 500ms, 30s);
  ASSERT_NE(server.port(), 0);
  Mailer m;
  m.set_limits(ShortLimits());
  m.remote_host_ = "127.0.0.1:" + std::to_string(server.port());
  m.AddRecipient("you@example.org", "You");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(m.SendMail());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(m.GetResult(), -3) << "the dialogue failed";
  EXPECT_EQ(m.GetResponse(), "Timed out: no complete reply from the server within 3 s");
  EXPECT_LT(took, 15s) << "the dripping server held SendMail past its deadline";
  EXPECT_GE(took, 1900ms) << "ended before its deadline";
}

TEST(MailerTest, ServerThatAnswersSendsTheMessage) {
  TestSmtpServer server(false, 0ms, 0s);
  ASSERT_NE(server.port(), 0);
  Mailer m;
  m.set_limits(ShortLimits());
  m.remote_host_ = "127.0.0.1:" + std::to_string(server.port());
  m.AddRecipient("you@example.org", "You");
  m.PutBodyText("Hello");
  EXPECT_TRUE(m.SendMail());
  EXPECT_EQ(m.GetResult(), 1);
  EXPECT_EQ(m.GetResponse(), "");
}

TEST(MailerTest, SilentServerKeepsTheLastReplyAsResponse) {
  // A wait that runs out of its own time-out, inside the deadline, is the
  // reply time-out of old: the response stays the last reply ("" here).
  TestSmtpServer server(true, 60s, 30s);  // one line, then silence
  ASSERT_NE(server.port(), 0);
  Mailer m;
  SmtpLimits limits = ShortLimits();
  limits.reply_wait_ms = 500;
  limits.floor_bytes_per_second = 4096;
  m.set_limits(limits);
  m.remote_host_ = "127.0.0.1:" + std::to_string(server.port());
  m.AddRecipient("you@example.org", "You");
  EXPECT_FALSE(m.SendMail());
  EXPECT_EQ(m.GetResult(), -3);
  EXPECT_EQ(m.GetResponse(), "");
}

}  // namespace
}  // namespace automation
