// clock.h - the injectable clock and sleeper.
//
// Every "now", sleep and deadline of the system goes through CurrentClock(),
// so that tests of lockouts, expiry, rollover, time-outs and retries can run
// without waiting: they install a ManualClock for their scope.
//
//   base::ManualClock clock;               // starts at a fixed instant
//   base::ScopedClock use(clock);          // CurrentClock() is now `clock`
//   clock.Advance(std::chrono::seconds(30));
//
// Wall time is what the user sees (dates in files and log lines); monotonic
// time measures deadlines and never jumps. The clock in force is a
// process-wide pointer: install test clocks before starting threads that read
// it and remove them after those threads end. ManualClock itself is
// thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace base {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point WallNow() = 0;
  virtual std::chrono::steady_clock::time_point MonotonicNow() = 0;
  virtual void SleepFor(std::chrono::milliseconds duration) = 0;
};

// The real clocks of the system; a process-wide object that is never destroyed.
Clock& SystemClock();

// The clock in force: the innermost ScopedClock's, else SystemClock().
Clock& CurrentClock();

// Milliseconds of the monotonic clock since an arbitrary start.
int64_t MonotonicMs();

// A clock that only moves when told to. SleepFor advances both times by the
// duration and returns at once.
class ManualClock final : public Clock {
 public:
  ManualClock();
  std::chrono::system_clock::time_point WallNow() override;
  std::chrono::steady_clock::time_point MonotonicNow() override;
  void SleepFor(std::chrono::milliseconds duration) override;

  void Advance(std::chrono::milliseconds duration);            // both clocks
  void SetWall(std::chrono::system_clock::time_point instant);  // the wall clock only (a clock change)
  void SetWallUnix(int64_t seconds);

 private:
  std::mutex mu_;
  std::chrono::system_clock::time_point wall_;
  std::chrono::steady_clock::time_point mono_;
};

// Makes `clock` the current clock until the guard is destroyed.
class ScopedClock {
 public:
  explicit ScopedClock(Clock& clock);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  Clock* previous_;
};

}  // namespace base
