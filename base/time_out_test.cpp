/*
 * Checks deadlines, answer time, the tick and the throttle at their exact boundaries, without real
 * waiting. Tests that depend on time install a ManualClock through a ScopedClock and move it with
 * Advance; the throttle's sleeps move the same clock, so expected times are exact. The ScopedClock
 * is declared after its ManualClock and is therefore destroyed before it.
 */
#include "base/time_out.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "base/clock.h"

namespace base {
namespace {

using std::chrono::milliseconds;

TEST(TimeOutTest, ZeroTimeOutHasPassedAtOnce) {
  ManualClock clock;
  ScopedClock use(clock);
  Deadline d;
  SetTimeOut(0, d);
  EXPECT_TRUE(TimedOut(d));
}

TEST(TimeOutTest, DeadlinePassesAfterItsMilliseconds) {
  ManualClock clock;
  ScopedClock use(clock);
  Deadline d;
  SetTimeOut(1000, d);
  EXPECT_FALSE(TimedOut(d));
  // One millisecond short, then exactly on the point: TimedOut compares with >=, so the deadline's
  // own instant already counts as passed.
  clock.Advance(milliseconds(999));
  EXPECT_FALSE(TimedOut(d));
  clock.Advance(milliseconds(1));
  EXPECT_TRUE(TimedOut(d));
}

TEST(TimeOutTest, WallClockChangesDoNotMoveDeadlines) {
  ManualClock clock;
  ScopedClock use(clock);
  Deadline d;
  SetTimeOut(60000, d);
  clock.SetWallUnix(0);  // the wall clock jumps back by decades
  // With a single millisecond left, even a small shift caused by either wall clock jump would
  // change the result.
  clock.Advance(milliseconds(59999));
  EXPECT_FALSE(TimedOut(d));
  clock.SetWallUnix(4102444800);  // and forward to 2100
  EXPECT_FALSE(TimedOut(d)) << "a jump forward does not end the wait early";
  clock.Advance(milliseconds(1));
  EXPECT_TRUE(TimedOut(d));
}

TEST(TimeOutTest, LongestTimeOut) {
  ManualClock clock;
  ScopedClock use(clock);
  Deadline d;
  SetTimeOut(UINT32_MAX, d);
  // The 32-bit maximum is widened before the arithmetic, and the two advances land one millisecond
  // before the end and exactly on it.
  clock.Advance(milliseconds(int64_t{UINT32_MAX} - 1));
  EXPECT_FALSE(TimedOut(d));
  clock.Advance(milliseconds(1));
  EXPECT_TRUE(TimedOut(d));
}

TEST(AnswerTimeTest, NetworkTimeOutPlusTheBytesAtTheFloorRate) {
  struct Case {
    uint32_t timeout_ms;
    uint64_t bytes;
    uint32_t floor;
    uint32_t want;
    const char* why;
  };
  // The million-byte row shows the rounding: 1000000 * 1000 / 4096 is 244140.625, which becomes
  // 244141 ms on top of the time-out. The two UINT32_MAX results reach the limit differently: the
  // huge count through the transfer time, the longest time-out only when the 3 ms for 10 bytes are
  // added.
  const Case cases[] = {
      {5000, 0, kAnswerFloorBytesPerSecond, 5000, "nothing arrived: the time-out alone"},
      {5000, 4096, 4096, 6000, "one second of bytes at the floor"},
      {5000, 1, 4096, 5001, "a part of a millisecond counts as a whole one"},
      {10000, 1000000, 4096, 10000 + 244141, "a million bytes at 4 KiB/s"},
      {5000, 4096, 0, 6000, "floor 0 is the default floor"},
      {0, 1000000, 4096, 0, "no time-out: no deadline"},
      {60000, UINT64_MAX, 4096, UINT32_MAX, "an absurd count saturates"},
      {UINT32_MAX, 10, 4096, UINT32_MAX, "the longest time-out saturates"},
      {1000, 64 * 1024, 64 * 1024, 2000, "a floor raised for a short test"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AnswerTimeMs(c.timeout_ms, c.bytes, c.floor), c.want) << c.why;
  }
  EXPECT_EQ(AnswerTimeMs(5000, 8192), 7000u) << "the default floor is kAnswerFloorBytesPerSecond";
}

// The deadline of an answer grows with what arrived, and only with that.
TEST(AnswerDeadlineTest, GrowsOnlyWithTheBytesThatArrived) {
  ManualClock clock;
  ScopedClock use(clock);
  AnswerDeadline answer;
  EXPECT_FALSE(answer.active());
  answer.Start(5000, 4096);
  EXPECT_TRUE(answer.active());
  clock.Advance(milliseconds(4999));
  EXPECT_EQ(answer.LeftMs(), 1);
  // Arrives with 1 ms left and moves the end from 5000 to 6000 ms after the start, which itself
  // stays put.
  answer.Arrived(4096);  // one second more at the floor
  EXPECT_EQ(answer.AllowedMs(), 6000u);
  clock.Advance(milliseconds(1000));
  EXPECT_FALSE(answer.Passed()) << "at 5999 ms of 6000";
  clock.Advance(milliseconds(1));
  EXPECT_TRUE(answer.Passed());
  EXPECT_EQ(answer.LeftMs(), 0);
  // A drip of one byte every two seconds, whatever size was announced: cut
  // off right after the time-out.
  answer.Start(5000, 4096);
  // At 2000 and 4000 ms a byte arrives, but one or two bytes at 4096 bytes/s both round up to 1
  // ms, so the limit stays at 5001 ms and the check at 6000 ms finds it passed.
  int64_t waited = 0;
  while (!answer.Passed()) {
    clock.Advance(milliseconds(2000));
    waited += 2000;
    if (!answer.Passed()) answer.Arrived(1);
  }
  EXPECT_EQ(waited, 6000) << "the third drip comes too late";
  answer.Start(0);
  EXPECT_FALSE(answer.active()) << "no time-out: no deadline";
  answer.Start(5000);
  answer.Stop();
  EXPECT_FALSE(answer.active());
}

TEST(GetTickTest, CountsMillisecondsAndWraps) {
  ManualClock clock;
  ScopedClock use(clock);
  uint32_t t0 = GetTick();
  clock.Advance(milliseconds(1234));
  EXPECT_EQ(GetTick() - t0, 1234u);
  // Move close to the 32-bit wrap and past it: differences stay right, and
  // a deadline set before the wrap is not stretched by it.
  clock.Advance(milliseconds(int64_t{UINT32_MAX} - GetTick() - 10));
  // The tick is now 4294967285, ten below the largest value. After 50 ms it reads 39, and the
  // unsigned difference 39 - 4294967285 still comes to 50.
  uint32_t before = GetTick();
  Deadline d;
  SetTimeOut(100, d);
  clock.Advance(milliseconds(50));
  EXPECT_LT(GetTick(), before) << "the tick wrapped";
  EXPECT_EQ(static_cast<uint32_t>(GetTick() - before), 50u);
  EXPECT_FALSE(TimedOut(d));
  clock.Advance(milliseconds(50));
  EXPECT_TRUE(TimedOut(d));
}

TEST(ThrottleTest, OffWhenRateIsZero) {
  ManualClock clock;
  ScopedClock use(clock);
  ThrottleRecord rec;
  int64_t start = MonotonicMs();
  Throttle(1000000, rec);
  Throttle(1000000, rec);
  EXPECT_EQ(MonotonicMs(), start) << "no sleep";
  // A zero rate returns before the record is touched, so no wait builds up for later calls.
  EXPECT_EQ(rec.next_ms, 0);
}

TEST(ThrottleTest, WaitsForThePreviousTransfer) {
  ManualClock clock;
  ScopedClock use(clock);
  ThrottleRecord rec{.bytes_per_second = 500};
  const int64_t start = MonotonicMs();
  Throttle(1000, rec);  // the first call does not wait
  EXPECT_EQ(MonotonicMs(), start);
  EXPECT_EQ(rec.next_ms, start + 2000);
  clock.Advance(milliseconds(300));  // the transfer itself took a while
  // Sleeps only the 1700 ms that remain, because the 300 ms spent on the transfer count towards
  // the 2000 ms wait.
  Throttle(1000, rec);
  EXPECT_EQ(MonotonicMs(), start + 2000) << "the second call waits until 2000 ms after the first";
  EXPECT_EQ(rec.next_ms, start + 4000) << "counted from the tick after the sleep";
  clock.Advance(milliseconds(5000));  // idle longer than needed
  // Idle time earns no credit: the new wait starts at the present 7000 ms, not at the old 4000 ms
  // mark, and one byte at 500 bytes/s adds 2 ms.
  Throttle(1, rec);
  EXPECT_EQ(MonotonicMs(), start + 7000) << "no wait once the time has passed";
  EXPECT_EQ(rec.next_ms, start + 7002);
}

TEST(ThrottleTest, DelayIsTruncated) {
  struct Case {
    uint32_t rate;
    int32_t bytes;
    int64_t want_delay;
  };
  // The last row gives 2147483647000 ms, far beyond 32 bits, so the delay must be computed and
  // stored in wider types.
  const Case cases[] = {
      {3, 1, 333},  // 333.33 ms truncated
      {3, 2, 666},
      {1000, 999, 999},
      {7, 0, 0},
      {7, -10, 0},  // a negative count is no transfer
      {1, INT32_MAX, int64_t{INT32_MAX} * 1000},
  };
  for (const Case& c : cases) {
    // A new clock and record for each case keep one case's wait from delaying the next.
    ManualClock clock;
    ScopedClock use(clock);
    ThrottleRecord rec{.bytes_per_second = c.rate};
    Throttle(c.bytes, rec);
    EXPECT_EQ(rec.next_ms - MonotonicMs(), c.want_delay) << c.bytes << " bytes at " << c.rate << " bytes/s";
  }
}

}  // namespace
}  // namespace base
