/*
 * Connects to Unix-domain stream sockets and moves bytes with a limit on the waits. ConnectUnix
 * leaves the waiting to the kernel through the send time-out, while SendAll and ReadSome first try
 * without blocking and go to poll through WaitFor when the socket is not ready. After a wait they
 * try again, and that call reports data, a closed peer or an error. The two count time
 * differently: ReadSome has one deadline for the whole call, SendAll a new one for each stall.
 */
#include "platform/unix_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace platform {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Copied into a string at once, since a later strerror call may overwrite its text.
std::string ErrnoText(int err) { return std::strerror(err); }

// Milliseconds left until `end` for poll, at least 0 and at most INT_MAX.
int PollMs(steady_clock::time_point end) {
  // The cast drops fractions, so with 0.9 ms left the result is 0 and poll looks once without
  // waiting.
  auto left = std::chrono::duration_cast<milliseconds>(end - steady_clock::now()).count();
  if (left <= 0) return 0;
  return left > 0x7fffffff ? 0x7fffffff : static_cast<int>(left);
}

// Waits for `events` on `fd` until `end`: 1 ready, 0 timed out, -1 failed
// (errno set).
int WaitFor(int fd, short events, steady_clock::time_point end) {
  for (;;) {
    pollfd p{fd, events, 0};
    int r = poll(&p, 1, PollMs(end));
    // A signal cut the wait short. The time left is worked out again from the fixed `end`, so
    // repeated signals cannot stretch the wait.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return r;
    return 1;  // readable, writable, hung up or in error: the next call tells which
  }
}

}  // namespace

UnixSocket& UnixSocket::operator=(UnixSocket&& other) noexcept {
  // Without this test, assigning a socket to itself would close the descriptor it is meant to
  // keep.
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void UnixSocket::Close() {
  if (fd_ >= 0) close(fd_);
  // Marks the socket empty, so a second Close or the destructor does not close a number the system
  // may have given out again.
  fd_ = -1;
}

base::Result<UnixSocket> ConnectUnix(std::string_view path, milliseconds timeout) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The size test leaves room for the terminating zero that addr{} already holds: with the 108
  // bytes Linux has here, 107 characters pass and 108 fail. A zero inside would cut the path short
  // or, in first place, select Linux's abstract namespace.
  if (path.empty() || path.size() >= sizeof addr.sun_path || path.find('\0') != std::string_view::npos) {
    return base::MakeError(base::ErrorCode::kInvalidArgument, "unusable socket path '" + std::string(path) + "'");
  }
  std::memcpy(addr.sun_path, path.data(), path.size());

  const bool wait = timeout.count() > 0;
  UnixSocket sock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (wait ? 0 : SOCK_NONBLOCK), 0));
  if (!sock.valid()) return base::MakeError(base::ErrorCode::kIo, "socket: " + ErrnoText(errno));
  if (wait) {
    // A Unix-domain connect only waits while the listener's queue is full;
    // the send time-out bounds that wait.
    timeval tv{};
    // 1500 ms becomes 1 s and 500000 us. A time-out of zero would mean no limit to the kernel,
    // which is why that case uses a non-blocking socket instead.
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    if (setsockopt(sock.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
      return base::MakeError(base::ErrorCode::kIo, "setsockopt: " + ErrnoText(errno));
    }
  }
  if (connect(sock.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first, because building the message may change errno.
    int err = errno;
    const std::string where = std::string(path) + ": " + ErrnoText(err);
    switch (err) {
      case ENOENT:
      case ECONNREFUSED:
      case ENOTDIR: return base::MakeError(base::ErrorCode::kNotFound, where);
      case EAGAIN:
      case EINPROGRESS:
      case ETIMEDOUT: return base::MakeError(base::ErrorCode::kUnavailable, "busy: " + where);
      default: return base::MakeError(base::ErrorCode::kIo, where);
    }
  }
  return sock;
}

base::Status SendAll(const UnixSocket& sock, std::span<const std::byte> data, milliseconds timeout, size_t* sent) {
  size_t done = 0;
  base::Status result;
  while (done < data.size()) {
    ssize_t n = send(sock.fd(), data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The limit starts afresh at each stall: with 50 ms, a peer that makes room every 40 ms
      // never times out, however long the whole send takes.
      int r = WaitFor(sock.fd(), POLLOUT, steady_clock::now() + timeout);
      if (r > 0) continue;
      result = r == 0 ? base::MakeError(base::ErrorCode::kUnavailable, "send timed out")
                      : base::MakeError(base::ErrorCode::kIo, "poll: " + ErrnoText(errno));
      break;
    }
    result =
        base::MakeError(base::ErrorCode::kIo, n == 0 ? std::string("send wrote nothing") : "send: " + ErrnoText(errno));
    break;
  }
  // Set on success and failure alike, so a caller can tell how much of the data went out before an
  // error.
  if (sent != nullptr) *sent = done;
  return result;
}

base::Status SendAll(const UnixSocket& sock, std::string_view data, milliseconds timeout, size_t* sent) {
  return SendAll(sock, std::as_bytes(std::span<const char>(data.data(), data.size())), timeout, sent);
}

base::Result<size_t> ReadSome(const UnixSocket& sock, std::span<std::byte> buffer, milliseconds timeout) {
  // A read into no space would return 0, which callers take as the peer having closed.
  if (buffer.empty()) return base::MakeError(base::ErrorCode::kInvalidArgument, "empty read buffer");
  const steady_clock::time_point end = steady_clock::now() + timeout;
  for (;;) {
    // Reading comes before waiting, so bytes already queued are returned even with a time-out of
    // zero.
    ssize_t n = recv(sock.fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return base::MakeError(base::ErrorCode::kIo, "recv: " + ErrnoText(errno));
    int r = WaitFor(sock.fd(), POLLIN, end);
    if (r == 0) return base::MakeError(base::ErrorCode::kUnavailable, "read timed out");
    if (r < 0) return base::MakeError(base::ErrorCode::kIo, "poll: " + ErrnoText(errno));
  }
}

}  // namespace platform
