/*
 * Checks the number helpers against exact expected results, mostly at the limits of 32 bits, on
 * malformed text and on signs. The table tests loop over their rows with EXPECT checks, so one
 * failing row does not hide the rest, and the message shows the input that failed. Rows for
 * malformed text pin the value returned, so a changed loop condition in a reader shows up here.
 */
#include "base/numbers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace base {
namespace {

TEST(NumbersTest, HexDigitValue) {
  struct Case {
    char ch;
    int want;
  };
  // '\xFF' is negative where char is signed and must still fall outside all three digit ranges.
  const Case cases[] = {{'0', 0},    {'9', 9}, {'A', 10}, {'f', 15}, {'F', 15}, {'g', 0},  // not a hex digit
                        {'\xFF', 0}, {' ', 0}};
  for (const Case& c : cases) {
    // Printed as a number, because a byte such as 0xFF has no readable form.
    EXPECT_EQ(HexDigitValue(c.ch), c.want) << "char " << static_cast<int>(c.ch);
  }
}

TEST(NumbersTest, HexToInt) {
  struct Case {
    const char* s;
    uint32_t want;
    const char* why;
  };
  // In "123456789" the ninth digit pushes the leading 1 out past bit 31. "1G" still shifts for the
  // bad byte: 1 * 16 + 0.
  const Case cases[] = {
      {"ff", 255, ""},
      {"0A", 10, ""},
      {"", 0, "empty text"},
      {"1G", 16, "a non-hex character counts as 0"},
      {"123456789", 0x23456789u, "only the last eight digits survive"},
      {"FFFFFFFF", 0xFFFFFFFFu, ""},
      {"$10", 16, "no prefix recognised: '$' counts as 0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HexToInt(c.s), c.want) << "HexToInt(\"" << c.s << "\") " << c.why;
  }
}

TEST(NumbersTest, IntToHexStr) {
  struct Case {
    int32_t value;
    bool no_pad;
    const char* want;
  };
  // 0x123 has an odd digit count, so it shows that no_pad really leaves out the zero. The negative
  // values would hang or lose digits if the shift were signed.
  const Case cases[] = {
      {10, false, "0A"}, {10, true, "A"}, {-1, false, "FFFFFFFF"},        {255, false, "FF"},   {256, false, "0100"},
      {0, false, "00"},  {0, true, "0"},  {INT32_MIN, false, "80000000"}, {0x123, true, "123"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IntToHexStr(c.value, c.no_pad), c.want) << "IntToHexStr(" << c.value << ", " << c.no_pad << ")";
  }
}

TEST(NumbersTest, StrToNum) {
  struct Case {
    const char* s;
    int32_t want;
    const char* why;
  };
  // The long decimal rows sit on both sides of the overflow check: after 214748364 a tenth digit
  // is accepted, even a 9, but after 214748365 it is refused. The seven digits "FFFFFFF" leave the
  // largest value that may take another hex digit, so "$FFFFFFFF" is read in full. Rows that end
  // early expect the magnitude, as the sign is applied only after a complete read.
  const Case cases[] = {
      {"42", 42, ""},
      {" -42", -42, "leading blanks skipped, sign applied at end of text"},
      {"-42x", 42, "trailing garbage: magnitude without sign"},
      {"$1F", 31, ""},
      {"0x1f", 31, ""},
      {"x10", 16, ""},
      {"X10", 16, ""},
      {"-$10", -16, "sign before the prefix"},
      {"-0x10", -16, ""},
      {"", 0, ""},
      {"12 ", 12, "a trailing blank ends the read"},
      {"-12 ", 12, "a trailing blank drops the sign"},
      {"- 5", 0, "blank after the sign is a bad character"},
      {"+7", 7, ""},
      {"--5", 0, "a second sign is a bad character"},
      {"abc", 0, ""},
      {"-", 0, ""},
      {"$", 0, ""},
      {"   ", 0, ""},
      {"12.5", 12, ""},
      {"007", 7, "no octal form"},
      {"\t5", 0, "only code 32 counts as a leading blank"},
      {"2147483647", INT32_MAX, ""},
      {"-2147483647", -INT32_MAX, ""},
      {"2147483648", INT32_MIN, "returned as its 32-bit pattern"},
      {"2147483649", static_cast<int32_t>(2147483649u), ""},
      {"2147483650", 214748365, "the last digit would overflow: read stops, magnitude only"},
      {"99999999999", 999999999, "overflow stops the read"},
      {"$FFFFFFFF", -1, "eight hex digits fill 32 bits"},
      {"$123456789", 0x12345678, "a ninth hex digit stops the read"},
      {"0", 0, ""},
      {"0x", 0, "prefix without digits"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StrToNum(c.s), c.want) << "StrToNum(\"" << c.s << "\") " << c.why;
  }
}

TEST(NumbersTest, StrToFloatAny) {
  struct Case {
    const char* s;
    double want;
    const char* why;
  };
  // In "1.5x" the fraction text "5x" reads as 5 but has length 2, so 5 / 100 is added.
  // "4294967295.5" stops after 429496729, which is too large to take a tenth digit. In the
  // 13-character fraction ten digits are read, while the divisor is still 10^13.
  const Case cases[] = {
      {"-1,25", -1.25, "comma separator and sign"},
      {"3", 3.0, ""},
      {"0.05", 0.05, ""},
      {"", 0.0, ""},
      {"1.5x", 1.05, "the divisor counts the trailing garbage"},
      {"1e5", 1.0, "no exponents"},
      {"2.", 2.0, "nothing after the separator"},
      {"1.2,5", 1.002, "the first '.' is the separator; '2,5' reads as 2 over 10^3"},
      {"2147483649.5", 2147483649.5, "integer part unsigned"},
      {"4294967295.5", 429496729.5, "an overflowing integer part stops at nine digits"},
      {"0.1234567890123", 1234567890.0 / 1e13, "13 characters: no 32-bit overflow of the divisor"},
  };
  for (const Case& c : cases) {
    // Compared within a few units in the last place, since a sum of integer part and quotient need
    // not equal the literal bit for bit.
    EXPECT_DOUBLE_EQ(StrToFloatAny(c.s), c.want) << "StrToFloatAny(\"" << c.s << "\") " << c.why;
  }
}

TEST(NumbersTest, FloatToStrDec) {
  struct Case {
    int decimals;
    double x;
    const char* want;
  };
  // Some results come from how doubles are stored: 1.0005 lies just below its decimal value and
  // rounds down, and 9007199254740993 is 2^53 + 1, which the literal itself cannot hold. The -0.04
  // row expects the sign to go once the digits are all zero.
  const Case cases[] = {
      {0, 3.9, "3"},
      {0, -3.9, "-3"},
      {-2, 12345.6, "12345"},
      {2, 3.14159, "3.14"},
      {2, 2.0, "2.00"},
      {1, -0.04, "0.0"},
      {3, 1.0005, "1.000"},
      {0, 1e300, "0"},
      {0, 9007199254740993.0, "9007199254740992"},
      {2, 1234567.891, "1234567.89"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FloatToStrDec(c.decimals, c.x), c.want) << "FloatToStrDec(" << c.decimals << ", " << c.x << ")";
  }
}

TEST(NumbersTest, IntPower) {
  // The largest power of ten that fits in the result, and the divisor StrToFloatAny uses for
  // nine-character fractions.
  EXPECT_EQ(IntPower(10, 9), 1000000000);
  EXPECT_EQ(IntPower(2, 31), INT32_MIN) << "wraps in 32 bits";
  EXPECT_EQ(IntPower(2, 32), 0) << "wraps in 32 bits";
  // The expected value is cut from 64 bits: 10000000000 - 2 * 2^32 = 1410065408.
  EXPECT_EQ(IntPower(10, 10), static_cast<int32_t>(10000000000LL & 0xFFFFFFFF));
  EXPECT_EQ(IntPower(-3, 3), -27);
  EXPECT_EQ(IntPower(7, 0), 1);
  EXPECT_EQ(IntPower(7, -5), 1);
  // Modulo 2^32, 3 to the power 2^31 is 1, so this power is the inverse of 3: 3 * 0xAAAAAAAB =
  // 0x200000001, whose low 32 bits are 1.
  EXPECT_EQ(static_cast<uint32_t>(IntPower(3, INT32_MAX)), 0xAAAAAAABu) << "large exponent, 32-bit wrap";
}

TEST(NumbersTest, RotateAndSwap) {
  EXPECT_EQ(Rol32(0x80000001u, 1), 0x00000003u);
  EXPECT_EQ(Rol32(0x12345678u, 0), 0x12345678u);
  EXPECT_EQ(Rol32(0x12345678u, 32), 0x12345678u) << "shift taken mod 32";
  // 36 mod 32 is 4 bits, one hex digit, so the leading 1 moves to the end.
  EXPECT_EQ(Rol32(0x12345678u, 36), 0x23456781u);
  EXPECT_EQ(Rol32(0x12345678u, 255), Rol32(0x12345678u, 31));
  EXPECT_EQ(ByteSwap32(0x12345678u), 0x78563412u);
  EXPECT_EQ(ByteSwap32(ByteSwap32(0xDEADBEEFu)), 0xDEADBEEFu);
}

TEST(NumbersTest, Interpolate) {
  EXPECT_DOUBLE_EQ(Interpolate(0, 10, 0, 100, 5), 50.0);
  // 10 + (4 - 1) * (20 - 10) / (3 - 1) = 25; x is not clamped to the range.
  EXPECT_DOUBLE_EQ(Interpolate(1, 3, 10, 20, 4), 25.0) << "extrapolates beyond x1";
  EXPECT_DOUBLE_EQ(Interpolate(0, 2, 5, 1, 1), 3.0) << "falling line";
}

}  // namespace
}  // namespace base
