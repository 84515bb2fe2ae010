/*
 * Shows that sleeping on a manual clock moves both times without waiting, and that nested guards
 * restore the clock before them.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(ClockTest, ManualClockMovesOnlyWhenTold) {
  ManualClock clock;
  ScopedClock use(clock);
  int64_t start = MonotonicMs();
  auto wall = CurrentClock().WallNow();
  CurrentClock().SleepFor(std::chrono::milliseconds(1500));
  EXPECT_EQ(MonotonicMs() - start, 1500);
  EXPECT_EQ(CurrentClock().WallNow() - wall, std::chrono::milliseconds(1500));

  // A wall-clock change leaves the monotonic clock alone.
  clock.SetWallUnix(0);
  EXPECT_EQ(MonotonicMs() - start, 1500);
}

TEST(ClockTest, ScopesNestAndRestore) {
  ManualClock outer, inner;
  // The scopes compare addresses, so this hour only sets the two clocks' times apart.
  inner.Advance(std::chrono::hours(1));
  {
    ScopedClock a(outer);
    {
      ScopedClock b(inner);
      EXPECT_EQ(&CurrentClock(), &inner);
    }
    EXPECT_EQ(&CurrentClock(), &outer);
  }
  EXPECT_EQ(&CurrentClock(), &SystemClock());
}

}  // namespace
}  // namespace base
