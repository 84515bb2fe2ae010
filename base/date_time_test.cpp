/*
 * Pins the date conversions to known values: calendar dates in both directions, refused fields,
 * times of day, Unix and MS-DOS times, and the current time. The tests of local time create a
 * ScopedTz before they convert, so the expected numbers do not depend on the machine's zone. The
 * last test also puts a ManualClock in place, which makes the result of LocalNow predictable.
 */
#include "base/date_time.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/clock.h"
#include "base/test_support.h"

namespace base {
namespace {

TEST(DateTimeTest, KnownDayNumbers) {
  struct Case {
    int y, m, d;
    double want;
  } cases[] = {
      {1899, 12, 30, 0}, {1899, 12, 31, 1}, {1900, 1, 1, 2}, {1970, 1, 1, 25569},
      {2000, 2, 29, 36585}, {2026, 12, 13, 46369}, {1899, 12, 29, -1}, {1, 1, 1, -693593},
  };
  for (const Case& c : cases) {
    auto dt = EncodeDate(c.y, c.m, c.d);
    ASSERT_TRUE(dt) << c.y << "-" << c.m << "-" << c.d;
    EXPECT_EQ(*dt, c.want) << c.y << "-" << c.m << "-" << c.d;
    // Decodes the expected number rather than the encoded one, so a fault shared by both
    // directions cannot cancel out.
    DateParts p = DecodeDateTime(c.want);
    // Packs the date into one number, so 2026-12-13 is compared as 20261213.
    EXPECT_EQ(p.year * 10000 + p.month * 100 + p.day, c.y * 10000 + c.m * 100 + c.d) << "day " << c.want;
  }
  EXPECT_EQ(DecodeDateTime(0).day_of_week, 7);  // 1899-12-30 was a Saturday
  EXPECT_EQ(DecodeDateTime(46369).day_of_week, 1);  // 2026-12-13 is a Sunday
}

TEST(DateTimeTest, HugeAndInvalidDayNumbersDecodeToDayZero) {
  // 2958466 is the first day after 9999-12-31.
  for (double dt : {1e300, -1e300, 2958466.0, std::nan("")}) {
    DateParts p = DecodeDateTime(dt);
    EXPECT_EQ(p.year * 10000 + p.month * 100 + p.day, 18991230) << dt;
  }
  // A time on the last day is still inside the calendar; this is 18:00 on 9999-12-31.
  EXPECT_EQ(DecodeDateTime(2958465.75).year, 9999);
}

TEST(DateTimeTest, RefusesImpossibleFields) {
  EXPECT_FALSE(EncodeDate(2026, 2, 29));
  EXPECT_FALSE(EncodeDate(2026, 13, 1));
  EXPECT_FALSE(EncodeDate(2026, 4, 31));
  EXPECT_FALSE(EncodeDate(0, 1, 1));
  EXPECT_FALSE(EncodeTime(24, 0, 0, 0));
  EXPECT_FALSE(EncodeTime(0, 60, 0, 0));
  EXPECT_TRUE(EncodeDate(2000, 2, 29));
  EXPECT_FALSE(EncodeDate(1900, 2, 29));
}

TEST(DateTimeTest, TimeOfDayRoundTripsAndNegativeDaysCountForward) {
  DateParts in{2026, 12, 13, 23, 59, 59, 999, 0};
  // One millisecond before midnight must not round up into the next day.
  DateParts out = DecodeDateTime(*EncodeDateTime(in));
  EXPECT_EQ(out.hour, 23);
  EXPECT_EQ(out.minute, 59);
  EXPECT_EQ(out.second, 59);
  EXPECT_EQ(out.millisecond, 999);
  // -1.25 is 1899-12-29 06:00: the fraction counts forward from midnight.
  DateParts neg = DecodeDateTime(-1.25);
  EXPECT_EQ(neg.day, 29);
  EXPECT_EQ(neg.hour, 6);
  EXPECT_EQ(*EncodeDateTime({1899, 12, 29, 6, 0, 0, 0, 0}), -1.25);
}

TEST(DateTimeTest, UnixConversions) {
  EXPECT_EQ(DateTimeToUnix(25569.5), 43200);
  // A quarter of a day before 1970 is 6 hours, or -21600 seconds.
  EXPECT_EQ(DateTimeToUnix(25568.75), -21600);  // truncated toward zero
  EXPECT_EQ(UnixToDateTime(86400), 25570.0);
  ScopedTz tz("EST5EDT");
  DateTime local = DateTimeFromUnixLocal(1781136000);  // 2026-06-11 00:00 UTC = 20:00 EDT on the 10th
  DateParts p = DecodeDateTime(local);
  EXPECT_EQ(p.day, 10);
  EXPECT_EQ(p.hour, 20);
  EXPECT_EQ(DateTimeToUnixLocal(local), 1781136000);
}

// Local times around both clock changes of a rule-based zone (no zone
// files needed); the Unix times are those of Python's calendar.timegm for
// the UTC instants.
TEST(DateTimeTest, LocalTimesAroundClockChanges) {
  // The rule string puts the changes on the last Sundays of March and October: 02:00 becomes 03:00
  // in spring, and 03:00 becomes 02:00 in autumn.
  ScopedTz tz("CET-1CEST,M3.5.0,M10.5.0/3");
  const struct {
    DateParts local;
    int64_t want;
    const char* why;
  } cases[] = {
      {{2026, 1, 15, 12, 0, 0, 0}, 1768474800, "winter"},
      {{2026, 7, 1, 12, 0, 0, 0}, 1782900000, "summer"},
      {{2026, 3, 29, 1, 59, 59, 0}, 1774745999, "the last second before the spring change"},
      {{2026, 3, 29, 2, 30, 0, 0}, 1774747800, "skipped: read with the offset before the change"},
      {{2026, 3, 29, 3, 0, 0, 0}, 1774746000, "the first second after the spring change"},
      {{2026, 10, 25, 1, 59, 59, 0}, 1792886399, "summer time on the night of the autumn change"},
      {{2026, 10, 25, 2, 30, 0, 0}, 1792891800, "repeated: the later instant"},
      {{2026, 10, 25, 3, 0, 0, 0}, 1792893600, "winter time after the autumn change"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DateTimeToUnixLocal(*EncodeDateTime(c.local)), c.want) << c.why;
  }
  EXPECT_FALSE(TryDateTimeToUnixLocal(std::nan(""))) << "not a number";
  EXPECT_FALSE(TryDateTimeToUnixLocal(kMaxDayNumber + 2)) << "past the calendar";
}

TEST(DateTimeTest, DosDateTime) {
  DateTime dt = *EncodeDateTime({2026, 12, 13, 14, 30, 17, 0, 0});
  uint32_t dos = DateTimeToDos(dt);
  EXPECT_EQ(dos >> 16, static_cast<uint32_t>(((2026 - 1980) << 9) | (12 << 5) | 13));
  // Seconds are stored halved, so 17 becomes 8 and comes back as 16.
  EXPECT_EQ(dos & 0xFFFF, static_cast<uint32_t>((14 << 11) | (30 << 5) | 8));  // two-second steps
  DateParts back = DecodeDateTime(*DosToDateTime(dos));
  EXPECT_EQ(back.second, 16);
  EXPECT_EQ(DateTimeToDos(*EncodeDate(1979, 12, 31)), 0u);
  EXPECT_FALSE(DosToDateTime(0));  // month 0 is not a date
}

TEST(DateTimeTest, LocalNowReadsTheCurrentClock) {
  // With local time equal to UTC, LocalNow can be compared with UnixToDateTime, which knows no
  // zones.
  ScopedTz tz("UTC0");
  ManualClock clock;
  ScopedClock use(clock);
  clock.SetWallUnix(1781136000);
  EXPECT_DOUBLE_EQ(LocalNow(), UnixToDateTime(1781136000));
  clock.Advance(std::chrono::hours(12));
  EXPECT_DOUBLE_EQ(LocalNow(), UnixToDateTime(1781136000) + 0.5);
}

}  // namespace
}  // namespace base
