// fake_pipe_server_for_test.h - a Unix-socket server for the tests of the
// pipe clients: it listens at a socket path, keeps what each connection
// sends and answers with a fixed reply.
//
//   ScriptedPipe pipe(*platform::PipeSocketPath("P"), 4, reply);
//   ASSERT_TRUE(pipe.listening());
//   ... the code under test connects, writes 4 bytes, reads `reply` ...
//   EXPECT_EQ(pipe.requests(), std::vector<std::string>{request});
//
// DrippingPipe answers one byte at a time, for the deadlines of a reply.
//
// One server thread serves the connections one after another; requests()
// may be called from the test thread at any time. The destructor stops the
// thread (within about 20 ms), closes the socket and removes its path.
//
// Tests fork children while these servers run. A child inherits every lock
// as it stood at the fork, and the sanitizers' allocator takes none of its
// own around a fork: a server thread caught allocating left the child
// hanging at its first allocation. Each server thread therefore stops,
// holding nothing, while any thread of the process forks (ForkGate).
// Header-only; for tests only.
#pragma once

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace net {

// A stream socket bound to `path` and listening with `backlog`; -1 when the
// socket cannot be made, bound or put to listen (nothing is left open then).
inline int ListenAtForTest(const std::string& path, int backlog) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    close(fd);
    return -1;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, backlog) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Holds a server thread still while the process forks. The thread calls
// Checkpoint() where it holds no lock (between its system calls) and Ended()
// when it leaves; a fork (pthread_atfork) waits until every registered
// thread has stopped at a checkpoint or ended, and lets them go after it.
class ForkGate {
 public:
  ForkGate() {
    std::lock_guard lock(Registry().mu);
    Registry().gates.push_back(this);
  }
  ~ForkGate() {
    std::lock_guard lock(Registry().mu);
    std::erase(Registry().gates, this);
  }
  ForkGate(const ForkGate&) = delete;
  ForkGate& operator=(const ForkGate&) = delete;

  // Waits here while a fork is under way.
  void Checkpoint() {
    std::unique_lock lock(mu_);
    if (!forking_) return;
    stopped_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !forking_; });
    stopped_ = false;
  }
  void Ended() {
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }

 private:
  struct Gates {
    std::mutex mu;  // held from the fork's preparation to its end
    std::vector<ForkGate*> gates;
  };
  static Gates& Registry() {
    static Gates* gates = [] {
      (void)pthread_atfork(&Prepare, &Release, &ReleaseInChild);
      return new Gates;  // never destroyed: a fork may come after exit began
    }();
    return *gates;
  }
  static void Prepare() {
    Registry().mu.lock();
    for (ForkGate* g : Registry().gates) {
      std::unique_lock lock(g->mu_);
      g->forking_ = true;
      g->cv_.wait(lock, [&] { return g->stopped_ || g->ended_; });
    }
  }
  static void Release() {
    for (ForkGate* g : Registry().gates) {
      std::lock_guard lock(g->mu_);
      g->forking_ = false;
      g->cv_.notify_all();
    }
    Registry().mu.unlock();
  }
  // The child has none of the threads: nothing waits, and the waits its
  // copies of the condition variables still record are not its own. Each
  // gate stays stopped or ended there, so a fork in the child waits for no
  // thread.
  static void ReleaseInChild() {
    for (ForkGate* g : Registry().gates) g->forking_ = false;
    Registry().mu.unlock();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool forking_ = false;
  bool stopped_ = false;
  bool ended_ = false;
};

// A pipe served by the test: each connection's first `request_size` bytes
// (fewer when the client closes first) are kept, then `reply` is written and
// the connection closed; with `hold` nothing is written and the connection
// stays open until the client closes it.
class ScriptedPipe {
 public:
  ScriptedPipe(const std::string& path, size_t request_size, std::string reply, bool hold = false)
      : path_(path), request_size_(request_size), reply_(std::move(reply)), hold_(hold) {
    listener_ = ListenAtForTest(path, 8);
    if (listener_ >= 0) {
      thread_ = std::thread([this] { Serve(); });
    } else {
      gate_.Ended();
    }
  }
  ~ScriptedPipe() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(listener_);
    unlink(path_.c_str());
  }
  ScriptedPipe(const ScriptedPipe&) = delete;
  ScriptedPipe& operator=(const ScriptedPipe&) = delete;

  bool listening() const { return listener_ >= 0; }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  // Waits for `fd` to be readable, checking the stop flag every 20 ms.
  bool WaitReadable(int fd) {
    while (!stop_) {
      gate_.Checkpoint();
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }
  void Serve() {
    Serving();
    gate_.Ended();
  }
  void Serving() {
    while (WaitReadable(listener_)) {
      int conn = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      std::string got;
      char buf[4096];
      while (got.size() < request_size_ && WaitReadable(conn)) {
        ssize_t n = recv(conn, buf, std::min(sizeof buf, request_size_ - got.size()), 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(got);
      }
      if (hold_) {
        while (WaitReadable(conn) && recv(conn, buf, sizeof buf, 0) > 0) {
        }
      } else {
        (void)send(conn, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      }
      close(conn);
    }
  }

  std::string path_;
  size_t request_size_;
  std::string reply_;
  bool hold_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> requests_;
  ForkGate gate_;
  std::thread thread_;
};

// A component that answers slowly: after each connection's first
// `request_size` bytes it sends `head` at once, then `body` one byte every
// `pause`, until the body is sent, the client closes or the server stops.
//
//   DrippingPipe pipe(path, 1, LE32(1000000), std::string(1000000, '1'), 3s);
//
// One server thread; the destructor stops it (within about 20 ms).
class DrippingPipe {
 public:
  DrippingPipe(const std::string& path, size_t request_size, std::string head, std::string body,
               std::chrono::milliseconds pause)
      : path_(path), request_size_(request_size), head_(std::move(head)), body_(std::move(body)), pause_(pause) {
    listener_ = ListenAtForTest(path, 8);
    if (listener_ >= 0) {
      thread_ = std::thread([this] { Serve(); });
    } else {
      gate_.Ended();
    }
  }
  ~DrippingPipe() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(listener_);
    unlink(path_.c_str());
  }
  DrippingPipe(const DrippingPipe&) = delete;
  DrippingPipe& operator=(const DrippingPipe&) = delete;

  bool listening() const { return listener_ >= 0; }
  // Body bytes sent so far, over all connections.
  size_t dripped() const { return dripped_; }

 private:
  // Waits up to `ms` for `fd` to be readable, checking the stop flag every
  // 20 ms; false on time-out or stop.
  bool Readable(int fd, std::chrono::milliseconds ms) {
    for (auto waited = std::chrono::milliseconds(0); waited < ms && !stop_; waited += std::chrono::milliseconds(20)) {
      gate_.Checkpoint();
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }
  void Serve() {
    Serving();
    gate_.Ended();
  }
  void Serving() {
    while (!stop_) {
      if (!Readable(listener_, std::chrono::milliseconds(100))) continue;
      int conn = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      std::string got;
      char buf[4096];
      while (got.size() < request_size_ && Readable(conn, std::chrono::milliseconds(5000))) {
        ssize_t n = recv(conn, buf, std::min(sizeof buf, request_size_ - got.size()), 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      bool open = send(conn, head_.data(), head_.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head_.size());
      for (size_t i = 0; open && i < body_.size() && !stop_; ++i) {
        // A client that gave up closes: its end reads as readable, then 0.
        if (i > 0 && Readable(conn, pause_) && recv(conn, buf, sizeof buf, 0) <= 0) break;
        open = send(conn, body_.data() + i, 1, MSG_NOSIGNAL) == 1;
        if (open) ++dripped_;
      }
      close(conn);
    }
  }

  std::string path_;
  size_t request_size_;
  std::string head_;
  std::string body_;
  std::chrono::milliseconds pause_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> dripped_{0};
  ForkGate gate_;
  std::thread thread_;
};

}  // namespace net
