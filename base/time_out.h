// time_out.h - deadlines, the millisecond tick and the transfer throttle.
//
// Deadlines are measured on the monotonic clock of base/clock.h, so a change
// of the wall clock, of daylight-saving time or the wrap of the 32-bit tick
// never stretches or cuts a time-out. Tests install a base::ManualClock with
// base::ScopedClock and run without waiting.
//
//   base::Deadline d;
//   base::SetTimeOut(5000, d);
//   while (!base::TimedOut(d)) { ... }
//   base::ThrottleRecord rec{.bytes_per_second = 500};
//   base::Throttle(1000, rec);           // the next call waits ~2 s
//
// A peer's whole answer gets a deadline of its own besides the time-out of
// each read, so a peer that sends a byte now and then never holds its
// caller for long (net/sockets.h applies it to every read). The deadline
// grows only with the bytes that arrived, never with a size the peer
// announced:
//
//   base::AnswerDeadline answer;
//   answer.Start(timeout_ms);            // the time-out from now ...
//   answer.Arrived(n);                   // ... and n bytes more at the floor rate
//   if (answer.Passed()) ...             // the answer did not come whole in time
//
// Thread-safe: no state of its own; each Deadline and ThrottleRecord belongs
// to its caller (one record per socket direction).
#pragma once

#include <chrono>
#include <cstdint>

namespace base {

// A point on the monotonic clock.
struct Deadline {
  std::chrono::steady_clock::time_point at;
};

// deadline := now + ms milliseconds (monotonic). A zero `ms` gives a
// deadline that has passed already.
void SetTimeOut(uint32_t ms, Deadline& deadline);

// True when the monotonic now has reached `deadline`.
bool TimedOut(const Deadline& deadline);

// The low 32 bits of the monotonic clock in milliseconds (wraps after about
// 49.7 days). Use it only for differences; deadlines use Deadline.
uint32_t GetTick();

// The state of one throttled transfer direction. bytes_per_second = 0 turns
// throttling off; next_ms is the monotonic millisecond before which the next
// transfer must not start (0 = no wait pending).
struct ThrottleRecord {
  uint32_t bytes_per_second = 0;
  int64_t next_ms = 0;
};

// Called before each transfer of `bytes` bytes: when rec.bytes_per_second
// is 0 nothing happens; otherwise the thread sleeps (through the current
// clock) until rec.next_ms, then rec.next_ms := now + bytes / rate * 1000
// milliseconds, truncated toward zero. A negative `bytes` counts as 0.
void Throttle(int32_t bytes, ThrottleRecord& rec);

// The slowest rate at which a peer still counts as sending the answer it
// announced. An answer that comes slower than this, on average, is taken
// as a peer that holds the connection without answering.
inline constexpr uint32_t kAnswerFloorBytesPerSecond = 4096;

// The time an answer of which `bytes` bytes arrived may have taken so
// far, in milliseconds: the network time-out `timeout_ms` (the wait for
// the answer to begin) plus the time those bytes take at
// `floor_bytes_per_second` (rounded up). Saturates at UINT32_MAX. A
// `timeout_ms` of 0 (no time-out) gives 0, no deadline either; a floor of
// 0 counts as kAnswerFloorBytesPerSecond.
uint32_t AnswerTimeMs(uint32_t timeout_ms, uint64_t bytes,
                      uint32_t floor_bytes_per_second = kAnswerFloorBytesPerSecond);

// The deadline of one whole answer: from Start, AnswerTimeMs of the
// time-out and the bytes that Arrived so far. A size the peer announces
// moves nothing: a peer that announces 10^9 bytes and sends one now and
// then is cut off about one time-out after it began. Measured on the
// current clock (base/clock.h). One object per answer; not thread-safe.
class AnswerDeadline {
 public:
  // Starts an answer now. `timeout_ms` 0 (no time-out) sets no deadline:
  // active() stays false. A floor of 0 counts as kAnswerFloorBytesPerSecond.
  void Start(uint32_t timeout_ms, uint32_t floor_bytes_per_second = kAnswerFloorBytesPerSecond);
  // No answer is awaited any more.
  void Stop() { active_ = false; }
  // True from a Start with a time-out to Stop.
  bool active() const { return active_; }
  // `bytes` more bytes of the answer arrived.
  void Arrived(uint64_t bytes) { received_ += bytes; }
  uint64_t received() const { return received_; }
  // The whole time the answer may take from its start, as it stands.
  uint32_t AllowedMs() const { return AnswerTimeMs(timeout_ms_, received_, floor_); }
  // The point at which it passes, as it stands.
  Deadline At() const;
  // Milliseconds until it passes, rounded up; 0 once it has passed.
  int64_t LeftMs() const;
  bool Passed() const { return LeftMs() <= 0; }

 private:
  bool active_ = false;
  std::chrono::steady_clock::time_point start_{};
  uint32_t timeout_ms_ = 0;
  uint32_t floor_ = kAnswerFloorBytesPerSecond;
  uint64_t received_ = 0;
};

}  // namespace base
