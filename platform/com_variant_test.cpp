/*
 * Checks how Variant values convert to integers, dates, text and truth values, and how they behave
 * when moved. Most tests are tables: each row holds an input and the expected optional, where
 * nullopt means the conversion must fail, and a loop converts the row and compares. The Show
 * overloads turn both sides into text for the failure message. Separate tests send arbitrary bytes
 * through the wide text and back, and pin the tie rule of RoundHalfEven that the integer rows rely
 * on.
 */
#include "platform/com_variant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/date_time.h"
#include "base/test_support.h"

namespace platform {
namespace {

// Failure messages print "none" for an empty optional. The double overload uses std::to_string
// with its six decimals, so two values that differ by less can look alike in a message.
std::string Show(const std::optional<int32_t>& v) { return v ? std::to_string(*v) : "none"; }
std::string Show(const std::optional<double>& v) { return v ? std::to_string(*v) : "none"; }
std::string Show(const std::optional<std::string>& v) { return v ? "\"" + *v + "\"" : "none"; }
std::string Show(const std::optional<bool>& v) { return v ? (*v ? "true" : "false") : "none"; }

TEST(ComVariantTest, ToInt32) {
  struct Case {
    Variant in;
    std::optional<int32_t> want;
    const char* why;
  };
  // The two rows around 2147483647 pin the order of the steps: rounding comes first, the range
  // check second. 2147483647.4 rounds down to the largest int32_t and converts, while 2147483647.5
  // is a tie that goes to the even 2147483648 and overflows.
  const std::vector<Case> cases = {
      {Variant::I4(7), 7, ""},
      {Variant::I2(-3), -3, ""},
      {Variant::Bool(true), -1, "true is -1"},
      {Variant(), 0, "empty converts to 0"},
      {Variant::Null(), std::nullopt, "null has no number"},
      {Variant::R8(2.5), 2, "half to even rounds down to 2"},
      {Variant::R8(3.5), 4, "half to even rounds up to 4"},
      {Variant::R8(-2.5), -2, "negative half to even"},
      {Variant::R8(-2.6), -3, ""},
      {Variant::R8(2.4999), 2, ""},
      {Variant::R8(2147483647.4), 2147483647, "rounds into range"},
      {Variant::R8(2147483647.5), std::nullopt, "rounds out of range: overflow"},
      {Variant::R8(-2147483648.0), INT32_MIN, ""},
      {Variant::R8(NAN), std::nullopt, ""},
      {Variant::Date(45000.75), 45001, "a date converts by its day number"},
      {Variant::FromUtf8("42"), 42, ""},
      {Variant::FromUtf8("  -17  "), -17, "blanks around are allowed"},
      {Variant::FromUtf8("4.5"), 4, "text numbers round half to even too"},
      {Variant::FromUtf8("1e3"), 1000, ""},
      {Variant::FromUtf8("&HFF"), 255, "hexadecimal form"},
      {Variant::FromUtf8("&HFFFFFFFF"), -1, "a 32-bit pattern"},
      {Variant::FromUtf8("abc"), std::nullopt, "a text that is not a number fails"},
      {Variant::FromUtf8("12abc"), std::nullopt, "trailing garbage fails"},
      {Variant::FromUtf8(""), std::nullopt, "an empty text is not a number"},
      {Variant::FromUtf8("."), std::nullopt, ""},
      {Variant::FromUtf8("99999999999"), std::nullopt, "out of range"},
  };
  for (const Case& c : cases) {
    auto got = c.in.ToInt32();
    EXPECT_EQ(got, c.want) << c.why << ": got " << Show(got) << ", want " << Show(c.want);
  }
}

TEST(ComVariantTest, ToDate) {
  // The expected day numbers are written for UTC, so the zone is fixed for the length of this
  // test.
  base::ScopedTz tz("UTC");
  struct Case {
    Variant in;
    std::optional<double> want;
    const char* why;
  };
  // The fraction of a day number is the time of day: noon is 12/24 = 0.5 and 6 PM is 18/24 = 0.75,
  // so 2/29/2024 6:00 PM is 45351 + 0.75.
  const std::vector<Case> cases = {
      {Variant::I4(2), 2.0, "a number is a day number"},
      {Variant::R8(45000.25), 45000.25, ""},
      {Variant::FromUtf8("45000.5"), 45000.5, "a number in text"},
      {Variant::FromUtf8("1899-12-30"), 0.0, "day 0"},
      {Variant::FromUtf8("2024-02-29 12:00:00"), 45351.5, "ISO date and time"},
      {Variant::FromUtf8("2/29/2024"), 45351.0, "en-US month/day/year"},
      {Variant::FromUtf8("2/29/2024 6:00 PM"), 45351.75, ""},
      {Variant::FromUtf8("12:00 AM"), 0.0, "a time alone is on day 0"},
      {Variant::FromUtf8("18:00"), 0.75, ""},
      {Variant::FromUtf8("2023-02-29"), std::nullopt, "no such day"},
      {Variant::FromUtf8("25:00"), std::nullopt, ""},
      {Variant::FromUtf8("yesterday"), std::nullopt, "neither date nor number"},
      {Variant::Null(), std::nullopt, ""},
      {Variant::R8(1e300), std::nullopt, "beyond the last day"},
  };
  for (const Case& c : cases) {
    auto got = c.in.ToDate();
    // This has to be an ASSERT: past it both optionals are known to agree, so a filled got means
    // that want can be dereferenced too.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.why << ": got " << Show(got) << ", want " << Show(c.want);
    if (got) {
      // The tolerance is in days: 1e-9 of a day is about 86 microseconds.
      EXPECT_NEAR(*got, *c.want, 1e-9) << c.why << ": got " << Show(got) << ", want " << Show(c.want);
    }
  }
}

TEST(ComVariantTest, ToUtf8) {
  struct Case {
    Variant in;
    std::optional<std::string> want;
    const char* why;
  };
  // Dates choose their form by value: a whole day number prints only the date, a value within day
  // 0 only the time, others both. Negative zero must lose its sign.
  const std::vector<Case> cases = {
      {Variant::I4(-7), "-7", ""},
      {Variant::R8(1.5), "1.5", ""},
      {Variant::R8(0.1), "0.1", "15 significant digits hide the binary error"},
      {Variant::R8(1e20), "1E+20", ""},
      {Variant::R8(-0.0), "0", ""},
      {Variant::Bool(false), "False", ""},
      {Variant(), "", "empty is the empty text"},
      {Variant::Null(), std::nullopt, ""},
      {Variant::Date(45351.75), "2/29/2024 6:00:00 PM", "en-US date form"},
      {Variant::Date(45351), "2/29/2024", "midnight shows no time"},
      {Variant::Date(0.5), "12:00:00 PM", "day 0 shows only the time"},
      {Variant::FromUtf8("t\xC3\xA9xt"), "t\xC3\xA9xt", ""},
  };
  for (const Case& c : cases) {
    auto got = c.in.ToUtf8();
    EXPECT_EQ(got, c.want) << c.why << ": got " << Show(got) << ", want " << Show(c.want);
  }
}

TEST(ComVariantTest, ToBoolAndDouble) {
  struct Case {
    Variant in;
    std::optional<bool> want;
  };
  // Both words and numbers in text count as truth values. Words match in either case and with
  // blanks around them, and a text that is neither gives nullopt, not false.
  const std::vector<Case> cases = {
      {Variant::I4(0), false}, {Variant::I4(5), true},          {Variant::FromUtf8("TRUE"), true},
      {Variant::FromUtf8(" false "), false}, {Variant::FromUtf8("0"), false}, {Variant::FromUtf8("x"), std::nullopt},
      {Variant(), false},      {Variant::Null(), std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = c.in.ToBool();
    EXPECT_EQ(got, c.want) << "got " << Show(got) << ", want " << Show(c.want);
  }
  // True is -1 as a double as well, in line with the integer table.
  EXPECT_EQ(Variant::Bool(true).ToDouble(), -1.0);
  EXPECT_EQ(Variant::FromUtf8("x1").ToDouble(), std::nullopt);
}

// Every byte value, alone and inside texts, and broken UTF-8 sequences
// survive the trip through the wide text.
TEST(ComVariantTest, WideTextsRoundTripEveryByte) {
  std::vector<std::string> samples;
  std::string all;
  // Besides the 256 single bytes this builds one ascending text. In it no lead byte is followed by
  // a continuation byte, so its upper half is invalid byte by byte.
  for (int b = 0; b < 256; ++b) {
    samples.push_back(std::string(1, static_cast<char>(b)));
    all += static_cast<char>(b);
  }
  samples.push_back(all);
  samples.push_back("\xC3");              // cut-off sequence
  samples.push_back("\xE2\x82");          // cut-off three-byte sequence
  samples.push_back("\xC0\x80");          // overlong NUL
  samples.push_back("\xED\xA0\x80");      // encoded surrogate
  samples.push_back("\xF4\x90\x80\x80");  // above U+10FFFF
  samples.push_back("ok\xF0\x9F\x98\x80" "ok");
  // The explicit length keeps the embedded NUL; without it the string would end after "a".
  samples.push_back(std::string("a\0b", 3));
  for (const std::string& s : samples) {
    Variant v = Variant::FromUtf8(s);
    auto back = v.ToUtf8();
    // Stops the test before back is dereferenced below.
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, s) << "got " << base::HexForTest(*back) << ", want " << base::HexForTest(s);
  }
  // A lone invalid byte b is the low surrogate U+DC00 + b (U+DC80..U+DCFF),
  // as Python's "surrogateescape" has it.
  EXPECT_EQ(Variant::FromUtf8("\xFF").text(), std::u16string(1, char16_t(0xDCFF)));
  EXPECT_EQ(Variant::FromUtf8("\x80").text(), std::u16string(1, char16_t(0xDC80)));
}

TEST(ComVariantTest, RoundHalfEven) {
  // Doubles near 1e15 are 0.125 apart, so 1e15 + 0.5 is an exact tie and goes to the even 1e15.
  // For -0.5 a result of -0.0 would pass too, as it compares equal to 0.
  const double in[] = {0.5, 1.5, 2.5, -0.5, -1.5, 1e15 + 0.5};
  const double want[] = {0, 2, 2, 0, -2, 1e15};
  for (size_t i = 0; i < std::size(in); ++i) {
    EXPECT_EQ(RoundHalfEven(in[i]), want[i]) << "of " << in[i] << ": got " << RoundHalfEven(in[i]) << ", want " << want[i];
  }
}

TEST(ComVariantTest, MoveLeavesEmpty) {
  Variant a = Variant::FromUtf8("text");
  Variant b = std::move(a);
  // A moved-from variant must be empty, not merely valid, so that it no longer claims to be a
  // text.
  EXPECT_EQ(a.type(), VT_EMPTY);  // NOLINT(bugprone-use-after-move): moved-from state is specified
  EXPECT_EQ(b.ToUtf8(), "text");
}

}  // namespace
}  // namespace platform
