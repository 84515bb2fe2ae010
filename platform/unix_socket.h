// unix_socket.h - client side of Unix-domain stream sockets with time-outs.
//
// The components' pipes and windows are Unix-domain stream sockets in the
// run folder (platform/run_dir.h). This module connects to one and moves
// bytes with a time limit on every wait, so a component that never answers
// cannot hang the caller.
//
//   auto sock = platform::ConnectUnix(path, std::chrono::milliseconds(10000));
//   if (!sock) return sock.error();                  // kNotFound: nobody listens
//   base::Status sent = platform::SendAll(*sock, request, platform::kSocketTimeout);
//   std::array<std::byte, 2048> buf;
//   auto n = platform::ReadSome(*sock, buf, platform::kSocketTimeout);  // 0 = peer closed
//
// Policies for the whole file:
// - Every wait uses poll (reads and writes) or the socket's send time-out
//   (connect) on the real monotonic clock; data moves with MSG_DONTWAIT, and
//   sends with MSG_NOSIGNAL, so a closed peer gives an error, never SIGPIPE.
// - Descriptors are opened close-on-exec. A UnixSocket owns its descriptor
//   and closes it when destroyed; it is move-only.
// - Binary-safe. Thread-safe as far as one socket is used by one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <string_view>

#include "base/result.h"

namespace platform {

// The time limit of one socket wait unless a caller sets another.
inline constexpr std::chrono::milliseconds kSocketTimeout{10000};

// An owned socket descriptor (-1 when empty).
class UnixSocket {
 public:
  UnixSocket() = default;
  explicit UnixSocket(int fd) : fd_(fd) {}
  ~UnixSocket() { Close(); }
  UnixSocket(UnixSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UnixSocket& operator=(UnixSocket&& other) noexcept;
  UnixSocket(const UnixSocket&) = delete;
  UnixSocket& operator=(const UnixSocket&) = delete;

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Close();

 private:
  int fd_ = -1;
};

// Connects to the stream socket at native `path`.
// `timeout` zero makes one attempt that does not wait; otherwise a peer whose
// queue of pending connections is full is waited for at most `timeout`.
// Returns the connected socket; fails with kInvalidArgument for an empty
// path or one too long for a socket address, kNotFound when nothing exists
// at `path` or nobody listens there, kUnavailable when the peer stayed busy
// (its queue full) for the whole wait, kIo for other failures.
base::Result<UnixSocket> ConnectUnix(std::string_view path, std::chrono::milliseconds timeout);

// Writes all of `data`, waiting at most `timeout` for each stretch of room
// in the socket. Success when every byte was written; kUnavailable when a
// wait ran out, kIo when the peer is gone or the send failed. `sent`, when
// given, receives the bytes written either way. An empty `data` succeeds
// without touching the socket.
base::Status SendAll(const UnixSocket& sock, std::span<const std::byte> data, std::chrono::milliseconds timeout,
                     size_t* sent = nullptr);
base::Status SendAll(const UnixSocket& sock, std::string_view data, std::chrono::milliseconds timeout,
                     size_t* sent = nullptr);

// Waits at most `timeout` for data and reads what is there, up to
// buffer.size() bytes. Returns the count read, 0 when the peer has closed
// its side; kInvalidArgument for an empty buffer, kUnavailable when nothing
// arrived in time, kIo when the read failed.
base::Result<size_t> ReadSome(const UnixSocket& sock, std::span<std::byte> buffer, std::chrono::milliseconds timeout);

}  // namespace platform
