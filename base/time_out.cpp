/*
 * Measures fixed time-outs, whole-answer deadlines and transfer pacing on the clock that
 * CurrentClock() returns at the moment of use. A Deadline stores an absolute point, while an
 * AnswerDeadline keeps its start and byte count and works out the end again at each query, so
 * bytes that arrive extend it at once.
 */
#include "base/time_out.h"

#include <algorithm>
#include <cmath>

#include "base/clock.h"

namespace base {

namespace {

int64_t NowMs(Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.MonotonicNow().time_since_epoch()).count();
}

}  // namespace

void SetTimeOut(uint32_t ms, Deadline& deadline) {
  deadline.at = CurrentClock().MonotonicNow() + std::chrono::milliseconds(ms);
}

bool TimedOut(const Deadline& deadline) { return CurrentClock().MonotonicNow() >= deadline.at; }

uint32_t GetTick() { return static_cast<uint32_t>(static_cast<uint64_t>(MonotonicMs())); }

void Throttle(int32_t bytes, ThrottleRecord& rec) {
  if (rec.bytes_per_second == 0) return;
  Clock& clock = CurrentClock();
  int64_t now = NowMs(clock);
  if (now < rec.next_ms) {
    clock.SleepFor(std::chrono::milliseconds(rec.next_ms - now));
    // Read again because the sleep may overrun: the next wait counts from when this transfer can
    // really start.
    now = NowMs(clock);
  }
  double wait = static_cast<double>(bytes < 0 ? 0 : bytes) / rec.bytes_per_second * 1000.0;
  rec.next_ms = now + static_cast<int64_t>(std::trunc(wait));
}

uint32_t AnswerTimeMs(uint32_t timeout_ms, uint64_t bytes, uint32_t floor_bytes_per_second) {
  if (timeout_ms == 0) return 0;
  const uint64_t rate = floor_bytes_per_second == 0 ? kAnswerFloorBytesPerSecond : floor_bytes_per_second;
  // At 4096 bytes/s, more than 17592186040 bytes goes straight to kMost.
  constexpr uint64_t kMost = UINT32_MAX;
  // bytes * 1000 would overflow past ~1.8e16 bytes; such an answer
  // saturates anyway.
  const uint64_t transfer_ms = bytes > kMost * rate / 1000 ? kMost : (bytes * 1000 + rate - 1) / rate;
  return static_cast<uint32_t>(std::min<uint64_t>(kMost, timeout_ms + transfer_ms));
}

void AnswerDeadline::Start(uint32_t timeout_ms, uint32_t floor_bytes_per_second) {
  // Passed() does not look at active_: after Start(0) the allowed time is 0 and it is true at
  // once, so callers check active() first.
  active_ = timeout_ms != 0;
  start_ = CurrentClock().MonotonicNow();
  timeout_ms_ = timeout_ms;
  floor_ = floor_bytes_per_second == 0 ? kAnswerFloorBytesPerSecond : floor_bytes_per_second;
  received_ = 0;
}

Deadline AnswerDeadline::At() const { return Deadline{start_ + std::chrono::milliseconds(AllowedMs())}; }

int64_t AnswerDeadline::LeftMs() const {
  const auto left = At().at - CurrentClock().MonotonicNow();
  // Rounding up keeps Passed() false while a fraction of a millisecond is left.
  return std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

}  // namespace base
