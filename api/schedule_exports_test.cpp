/*
 * Exercises the flat get and set calls for single schedule fields against a zeroed 284-byte
 * record. The fixture starts the library on a test installation, and its two helpers move every
 * value as a 4-byte integer. Tests that care about storage look past the calls and read or plant
 * raw bytes and doubles in the record, so the byte layout is pinned as well as the round trip. The
 * last test stands outside the fixture because it needs a library that is not initialised.
 */
#include "api/schedule_exports.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "api/library.h"
#include "api/marshal.h"
#include "api/test_installation.h"
#include "base/record.h"
#include "store/config/schedule_record.h"

namespace api {
namespace {

using Rec = std::array<std::byte, 284>;

class ScheduleExportsTest : public ::testing::Test {
 protected:
  // Has to succeed first: without it both calls would answer -5 and no field test would reach its
  // field.
  void SetUp() override { ASSERT_EQ(InitLibrary(inst_.path()), 0); }

  int32_t SetInt(Rec& r, int32_t item, int32_t id, int32_t v) {
    return SetScheduleSettingImpl(r.data(), 284, item, id, &v, 4);
  }
  // The expected answer of 4 is the size of the integer written, so the check covers ids whose
  // stored form is one byte or an 8-byte double too.
  int32_t GetInt(const Rec& r, int32_t item, int32_t id) {
    int32_t v = 0;
    EXPECT_EQ(GetScheduleSettingImpl(r.data(), 284, item, id, &v, 4), 4) << "id " << id;
    return v;
  }

  TestInstallation inst_;
};

TEST_F(ScheduleExportsTest, EveryWholeSecondOfTheDayRoundTrips) {
  Rec r{};
  int32_t wrong = 0;
  int32_t first_wrong = -1;
  // Mismatches are counted instead of asserted, so one run reports how many seconds fail and which
  // was the first.
  for (int32_t sec = 0; sec < 86400; ++sec) {
    ASSERT_EQ(SetInt(r, 3, 10, sec), 0);
    if (GetInt(r, 3, 10) != sec) {
      if (first_wrong < 0) first_wrong = sec;
      ++wrong;
    }
  }
  EXPECT_EQ(wrong, 0) << "first at " << first_wrong;
  // The stored value is the plain quotient.
  ASSERT_EQ(SetInt(r, 0, 10, 43200), 0);
  // Item 0 starts at byte 4, after the record's head, and its time lies 8 bytes in. 43200 / 86400
  // is exactly 0.5, so the comparison needs no tolerance.
  EXPECT_EQ(base::LoadLE<double>(r, 4 + 8), 0.5);
  ASSERT_EQ(SetInt(r, 0, 10, 3600), 0);
  EXPECT_EQ(base::LoadLE<double>(r, 4 + 8), 3600 / 86400.0);
}

TEST_F(ScheduleExportsTest, FieldsLandAtTheirBytes) {
  // Item i starts at byte 4 + 40 * i: 44 is item 1, 84 item 2 and 164 item 4. Byte 264 is 4 + 6 *
  // 40 + 20, the flag of id 12 in the last item.
  struct Case {
    int32_t item, id, value;
    size_t offset;   // byte of the record that changes
    int32_t stored;  // its value as a byte
  };
  // Id 0 belongs to the whole schedule, so item 99 is accepted there and reaches the same byte 2
  // as item 0. 300 is 0x12C, of which id 9 keeps the low byte 0x2C, or 44. -2 is stored
  // little-endian as FE FF FF FF, so its first byte is 0xFE.
  const Case cases[] = {
      {0, 0, 1, 2, 1},      {99, 0, 1, 2, 1},      {0, 8, 1, 4, 1},      {0, 2, 1, 5, 1},
      {1, 7, 1, 44 + 6, 1}, {2, 9, 300, 84 + 7, 44}, {6, 12, 1, 264, 1},  {4, 11, -2, 164 + 16, 0xFE},
  };
  for (const Case& c : cases) {
    Rec r{};
    EXPECT_EQ(SetInt(r, c.item, c.id, c.value), 0) << c.id;
    EXPECT_EQ(std::to_integer<int>(r[c.offset]), c.stored) << "id " << c.id << " item " << c.item;
    int changed = 0;
    // The record started as zeros, so counting non-zero bytes finds stray writes anywhere in it.
    // Only the -2 of id 11 fills four bytes; each other case leaves one.
    for (std::byte b : r) changed += b != std::byte{0};
    EXPECT_EQ(changed, c.id == 11 ? 4 : 1) << "id " << c.id;
  }
}

TEST_F(ScheduleExportsTest, NumbersKeepTheirSign) {
  Rec r{};
  for (int32_t id : {11, 13, 14}) {
    // A double holds every 32-bit integer exactly, so both extremes must survive ids 13 and 14 as
    // well as the integer of id 11.
    for (int32_t v : {-5, 0, 7, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()}) {
      ASSERT_EQ(SetInt(r, 5, id, v), 0);
      EXPECT_EQ(GetInt(r, 5, id), v) << "id " << id;
    }
  }
  // Id 9 keeps the low byte and reads it unsigned.
  ASSERT_EQ(SetInt(r, 5, 9, 0x1FF), 0);
  EXPECT_EQ(GetInt(r, 5, 9), 0xFF);
}

TEST_F(ScheduleExportsTest, CorruptDoublesReadAsNumbersWithoutFaults) {
  Rec r{};
  // Id 13 is a whole number (truncated, the 64-bit bounds' low 32 bits
  // past them); id 10 a time of day, whose last second is 86 399.
  struct Case {
    // Each double is planted under both ids. For 1e300 the 64-bit maximum has low 32 bits of all
    // ones, hence -1; for -1e300 the minimum has low bits of zero, hence 0. As a time, -0.25 gives
    // -0.25 * 86400 = -21600.
    double stored;
    int32_t number, seconds;
    const char* why;
  } cases[] = {
      {std::nan(""), 0, 0, "not a number reads as 0"},
      {HUGE_VAL, 0, 86399, "infinity: no number; a time past the day's end"},
      {-HUGE_VAL, 0, 0, "minus infinity"},
      {1e300, -1, 86399, "past the 64-bit range"},
      {-1e300, 0, 0, "below it"},
      {5.9, 5, 86399, "a time of more than a day"},
      {-0.25, 0, -21600, "a negative time keeps its sign"},
  };
  for (const Case& c : cases) {
    // The doubles are written straight into item 0, id 13 at 24 bytes in and id 10 at 8, because
    // the setter takes integers here and could not produce them.
    base::StoreLE<double>(r, 4 + 24, c.stored);
    base::StoreLE<double>(r, 4 + 8, c.stored);
    EXPECT_EQ(GetInt(r, 0, 13), c.number) << c.why;
    EXPECT_EQ(GetInt(r, 0, 10), c.seconds) << c.why;
  }
}

// A time of day rounds to the nearest second, except that nothing at or
// past 86 399.5 s rounds up to 86 400, a second the day does not have.
TEST_F(ScheduleExportsTest, TheLastHalfSecondReadsAsTheLastSecond) {
  Rec r{};
  struct Case {
    // The halves at 86398.5 and 43199.5 show ordinary rounding upwards; from 86399.5 on the result
    // is held at 86399.
    double seconds;
    int32_t want;
  } cases[] = {
      {86398.5, 86399},  {86399.0, 86399}, {86399.49, 86399}, {86399.5, 86399},
      {86399.99, 86399}, {86400.0, 86399}, {0.49, 0},         {43199.5, 43200},
  };
  for (const Case& c : cases) {
    base::StoreLE<double>(r, 4 + 8, c.seconds / 86400.0);
    EXPECT_EQ(GetInt(r, 0, 10), c.want) << c.seconds;
  }
  // This is one step below 1.0. Times 86400 it would round to 86400, so it shows the cap also
  // works on a fraction still inside the day.
  base::StoreLE<double>(r, 4 + 8, std::nextafter(1.0, 0.0));
  EXPECT_EQ(GetInt(r, 0, 10), 86399) << "the largest fraction below a day";
}

TEST_F(ScheduleExportsTest, ErrorsAndTheUntouchedRecord) {
  Rec r{};
  // A non-zero mark lets the comparison at the end notice a call that cleared the record as well
  // as one that wrote to it.
  r[100] = std::byte{7};
  const Rec before = r;
  char buf[8];
  // The unknown ids 1 and 99 are in the list on purpose: with 283 bytes they too answer too small,
  // so the record length is checked before the id.
  for (int32_t id : {0, 2, 10, 14, 15, 1, 99}) {
    EXPECT_EQ(GetScheduleSettingImpl(r.data(), 283, 0, id, buf, 8), kResultTooSmall) << id;
  }
  EXPECT_EQ(GetScheduleSettingImpl(nullptr, 284, 0, 2, buf, 8), kResultTooSmall);
  // Valid items are 0 to 6, so 7 and -1 are the nearest values outside on either side.
  EXPECT_EQ(SetInt(r, 7, 12, 1), kResultTooSmall);
  EXPECT_EQ(SetInt(r, -1, 2, 1), kResultTooSmall);
  EXPECT_EQ(GetScheduleSettingImpl(r.data(), 284, 7, 12, buf, 8), kResultTooSmall);
  EXPECT_EQ(SetInt(r, 0, 1, 1), kResultUnknown);
  EXPECT_EQ(SetInt(r, 0, 16, 1), kResultUnknown);
  EXPECT_EQ(GetScheduleSettingImpl(r.data(), 284, 0, 1, buf, 8), kResultUnknown);
  EXPECT_EQ(r, before);
  // A buffer too small for the value.
  EXPECT_EQ(GetScheduleSettingImpl(r.data(), 284, 0, 15, buf, 2), kResultTooSmall);
}

TEST_F(ScheduleExportsTest, WholeRecordTextCopiesOneScheduleIntoAnother) {
  Rec a{};
  ASSERT_EQ(SetInt(a, 0, 10, 3600), 0);
  ASSERT_EQ(SetInt(a, 6, 14, -9), 0);
  // The count is written by hand because setting fields never changes it; the text must carry it
  // along with the items.
  base::StoreLE<uint16_t>(a, 0, 2);
  std::vector<char> text(4000);
  const int32_t n = GetScheduleSettingImpl(a.data(), 284, 0, 15, text.data(), 4000);
  ASSERT_GT(n, 0);
  Rec b{};
  // The target starts with a byte the source does not have, so equality holds only if the whole
  // record is replaced, not merged.
  b[7] = std::byte{9};
  ASSERT_EQ(SetScheduleSettingImpl(b.data(), 284, 0, 15, text.data(), n), 0);
  EXPECT_EQ(a, b);
}

// Uses no fixture, whose SetUp would initialise the library. The value 1 is non-zero so that a
// write slipping through would make the record differ from zeros.
TEST(ScheduleExportsNotInitialisedTest, AnswersMinusFive) {
  TestInstallation inst(false);
  ResetLibraryForTest();
  Rec r{};
  int32_t v = 1;
  EXPECT_EQ(GetScheduleSettingImpl(r.data(), 284, 0, 2, &v, 4), kResultNotInitialised);
  EXPECT_EQ(SetScheduleSettingImpl(r.data(), 284, 0, 2, &v, 4), kResultNotInitialised);
  EXPECT_EQ(r, Rec{});
}

}  // namespace
}  // namespace api
