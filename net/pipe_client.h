// pipe_client.h - the client end of a component's named pipe.
//
// A component serves one request per connection on its pipe, named by its
// service name. The pipe "\\.\pipe\NAME" is the Unix-domain socket
// RUN/pipe/NAME (platform/run_dir.h); a PipeClient opens one connection,
// and the caller writes one request, reads at most one reply and destroys
// the client, which closes the connection.
//
//   net::PipeClient pipe("BrakmontSMTP");
//   if (!pipe.Connected()) return 0;
//   if (!pipe.WriteString(request)) return 0;
//   std::string reply;
//   if (pipe.ReadString(reply, 2048) && reply.size() >= 4) ...
//
// Policies for the whole file:
// - Nothing here reports errors beyond the Boolean results; a missing pipe,
//   an unsafe run folder (CheckRunDirSafe) or a name that is not a plain
//   name leave the client unconnected.
// - A pipe that exists but is busy (its queue of pending connections full)
//   is waited for once, at most the busy wait (10 s); only one thread of the
//   process waits for a busy pipe at a time.
// - Every read and write waits at most the I/O time-out (10 s) for the
//   component, and a framed reply (ReadBlock) must come whole within its
//   deadline: the I/O time-out plus the bytes that arrived at the floor
//   rate (base::AnswerDeadline; the length it announces moves nothing),
//   so a component that sends a byte now and then cannot hold the caller
//   (answer_timed_out() tells). These limits are process-wide and may be
//   changed by tests (SetPipeTimeouts).
// - A framed reply (ReadBlock) is at most kMaxPipeBlock bytes, or the
//   smaller bound a caller gives; a larger length fails the read without
//   reading further.
// - Binary-safe. A client belongs to the thread that made it; different
//   clients may be used on different threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/time_out.h"
#include "platform/unix_socket.h"

namespace net {

// Time limits of the component channel.
inline constexpr std::chrono::milliseconds kComponentIoTimeout{10000};  // one read or write
inline constexpr std::chrono::milliseconds kPipeBusyWait{10000};        // a busy pipe, once

// The largest framed reply a component may send.
inline constexpr size_t kMaxPipeBlock = 16 * 1024 * 1024;

struct PipeTimeouts {
  std::chrono::milliseconds io = kComponentIoTimeout;
  std::chrono::milliseconds busy_wait = kPipeBusyWait;
  // The slowest rate at which a framed reply still counts as coming.
  uint32_t floor_bytes_per_second = base::kAnswerFloorBytesPerSecond;
};

// The limits in force, used by every client and by the window messages of
// net/component_control.h.
PipeTimeouts GetPipeTimeouts();
// Sets the limits in force (values below 1 ms count as 1 ms, a floor of 0
// as the default floor) and returns the previous ones. Meant for tests;
// takes effect for connections opened later.
PipeTimeouts SetPipeTimeouts(PipeTimeouts timeouts);

class PipeClient {
 public:
  // Opens the pipe of the component whose service name is `name`.
  explicit PipeClient(std::string_view name);
  PipeClient(const PipeClient&) = delete;
  PipeClient& operator=(const PipeClient&) = delete;

  // True when the constructor obtained a connection.
  bool Connected() const { return sock_.valid(); }

  // One read of up to buffer.size() bytes. False without reading for an
  // empty buffer; false when not connected, when the read fails, when
  // nothing arrives within the I/O time-out, or when the component has
  // closed the connection without sending more (as a broken pipe fails a
  // read). True with `bytes_read` > 0 otherwise. `bytes_read` is 0 on
  // failure.
  bool Read(std::span<std::byte> buffer, size_t& bytes_read);

  // Writes all of `data`. True when every byte was written; false when not
  // connected, when a write fails or stalls past the I/O time-out.
  // `bytes_written` is the total written either way.
  bool Write(std::span<const std::byte> data, size_t& bytes_written);

  // One Read of up to `count` bytes into `s`, which then holds exactly the
  // bytes that arrived ("" after a failed read). The result is the read's.
  bool ReadString(std::string& s, size_t count);

  // Reads a framed reply: a 4-byte little-endian signed length, then that
  // many bytes, all within the reply's deadline (the I/O time-out from the
  // call, grown by what arrived at the floor rate: base::AnswerDeadline).
  // True with `s` = "" for a
  // length below 1, true with the whole block; false with `s` = "" when the
  // length cannot be read in full, exceeds `max_bytes` (at most
  // kMaxPipeBlock), the deadline passes (answer_timed_out() then true), or
  // the connection fails or closes before the block is complete.
  bool ReadBlock(std::string& s, size_t max_bytes = kMaxPipeBlock);

  // True when the last ReadBlock failed because its deadline passed.
  bool answer_timed_out() const { return answer_timed_out_; }

  // True without writing for an empty `s`; otherwise Write of all of `s`.
  bool WriteString(std::string_view s);

 private:
  platform::UnixSocket sock_;
  std::chrono::milliseconds io_timeout_;
  uint32_t floor_bytes_per_second_;
  // The deadline of the reply being read by ReadBlock (inactive when none
  // is being read).
  base::AnswerDeadline answer_;
  bool answer_timed_out_ = false;
};

}  // namespace net
