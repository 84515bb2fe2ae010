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
// caller for long (net/sockets.h applies it to every read):
//
//   uint32_t ms = base::AnswerTimeMs(timeout_ms, announced_size);
//   // timeout_ms + announced_size at kAnswerFloorBytesPerSecond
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

// The time a whole answer of `announced_bytes` may take, in milliseconds:
// the network time-out `timeout_ms` (the wait for the answer to begin) plus
// the time the announced bytes take at `floor_bytes_per_second` (rounded
// up). An answer of unknown size is announced as the most the caller reads
// of it. Saturates at UINT32_MAX. A `timeout_ms` of 0 (no time-out)
// gives 0, no deadline either; a floor of 0 counts as
// kAnswerFloorBytesPerSecond.
uint32_t AnswerTimeMs(uint32_t timeout_ms, uint64_t announced_bytes,
                      uint32_t floor_bytes_per_second = kAnswerFloorBytesPerSecond);

}  // namespace base
