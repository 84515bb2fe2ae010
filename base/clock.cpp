/*
 * Provides the real clock, a manual one for tests and the pointer that chooses between them.
 * Readers go through CurrentClock, which falls back to the real clock while no ScopedClock has
 * installed another.
 */
#include "base/clock.h"

#include <atomic>
#include <new>
#include <thread>

namespace base {

namespace {

class RealClock final : public Clock {
 public:
  std::chrono::system_clock::time_point WallNow() override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point MonotonicNow() override { return std::chrono::steady_clock::now(); }
  void SleepFor(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

// Null stands for the system clock, so no clock object has to exist before the first call.
std::atomic<Clock*> g_current{nullptr};

}  // namespace

Clock& SystemClock() {
  // Never destroyed: threads may read it during exit. Built in static
  // storage rather than on the heap, so a library that is unloaded (db.so)
  // leaves no unreachable allocation behind.
  alignas(RealClock) static unsigned char storage[sizeof(RealClock)];
  // The language runs this initialisation once even when several threads arrive together, and a
  // plain pointer has no destructor to run at exit.
  static RealClock* clock = new (storage) RealClock;
  return *clock;
}

Clock& CurrentClock() {
  Clock* c = g_current.load(std::memory_order_acquire);
  return c != nullptr ? *c : SystemClock();
}

int64_t MonotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(CurrentClock().MonotonicNow().time_since_epoch())
      .count();
}

ManualClock::ManualClock()
    // 2026-01-15 12:00:00 UTC: a fixed, ordinary instant.
    : wall_(std::chrono::system_clock::time_point(std::chrono::seconds(1768478400))),
      mono_(std::chrono::steady_clock::time_point(std::chrono::hours(1000))) {}

std::chrono::system_clock::time_point ManualClock::WallNow() {
  std::lock_guard lock(mu_);
  return wall_;
}

std::chrono::steady_clock::time_point ManualClock::MonotonicNow() {
  std::lock_guard lock(mu_);
  return mono_;
}

// Takes no lock itself: Advance locks `mu_`, and a std::mutex must not be locked twice by one
// thread.
void ManualClock::SleepFor(std::chrono::milliseconds duration) { Advance(duration); }

// Both times move under one lock, so a wall-clock change cannot slip in between them.
void ManualClock::Advance(std::chrono::milliseconds duration) {
  std::lock_guard lock(mu_);
  wall_ += duration;
  mono_ += duration;
}

void ManualClock::SetWall(std::chrono::system_clock::time_point instant) {
  std::lock_guard lock(mu_);
  wall_ = instant;
}

void ManualClock::SetWallUnix(int64_t seconds) {
  SetWall(std::chrono::system_clock::time_point(std::chrono::seconds(seconds)));
}

// The exchange returns the clock it replaces, which the destructor puts back. Nested guards
// therefore have to end in reverse order, as block scopes do.
ScopedClock::ScopedClock(Clock& clock) : previous_(g_current.exchange(&clock, std::memory_order_acq_rel)) {}

ScopedClock::~ScopedClock() { g_current.store(previous_, std::memory_order_release); }

}  // namespace base
