/*
 * Checks the ASCII case, position, UTF-8 and control-byte helpers of namespace base. Most tests
 * run a table of cases through one function and compare each result with the value written beside
 * it, so a new edge case is usually one more row. High bytes are spelled as hexadecimal escapes,
 * which keeps the expected bytes independent of the source file's encoding. The tests share no
 * state and can run in any order.
 */
#include "base/ascii.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace base {
namespace {

TEST(AsciiTest, CaseMappingTouchesOnlyAsciiLetters) {
  // "É" in UTF-8 (C3 89) and other high bytes must pass unchanged.
  EXPECT_EQ(LowerAscii("MiXeD-\xC3\x89-Z@["), "mixed-\xC3\x89-z@[");
  // The bytes '`' and '{' sit just before 'a' and just after 'z', as '@' and '[' do around A-Z, so
  // a range that is off by one at either end fails here.
  EXPECT_EQ(UpperAscii("mixed-\xC3\xA9-z`{"), "MIXED-\xC3\xA9-Z`{");
  EXPECT_TRUE(EqualsNoCase("InstallDir", "INSTALLDIR"));
  EXPECT_FALSE(EqualsNoCase("\xC3\xA9", "\xC3\x89"));  // no Unicode folding
  EXPECT_FALSE(EqualsNoCase("abc", "abcd"));
  EXPECT_TRUE(StartsWithNoCase("HKLM\\Software", "hklm\\"));
  EXPECT_TRUE(EndsWithNoCase("file.TXT", ".txt"));
  // The suffix is longer than the text; taking the tail at 1 - 4 in size_t would wrap around.
  EXPECT_FALSE(EndsWithNoCase("t", ".txt"));
}

// Cases from Markus Kuhn's UTF-8 decoder stress test: boundaries, then
// what a decoder must refuse (RFC 3629 section 3).
TEST(AsciiTest, Utf8SequenceAtTakesOnlyWellFormedSequences) {
  // The row with C3 and "A" is written as two literals because a hexadecimal escape takes every
  // hex digit that follows, and the A would become part of it.
  const struct Case {
    std::string_view text;
    size_t len;
    uint32_t cp;
  } cases[] = {
      {"A", 1, 0x41},
      {"\xC2\x80", 2, 0x80},
      {"\xDF\xBF", 2, 0x7FF},
      {"\xE0\xA0\x80", 3, 0x800},
      {"\xED\x9F\xBF", 3, 0xD7FF},
      {"\xEE\x80\x80", 3, 0xE000},
      {"\xEF\xBF\xBD", 3, 0xFFFD},
      {"\xF0\x90\x80\x80", 4, 0x10000},
      {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"\x80", 0, 0},  // a lone continuation byte
      {"\xC3", 0, 0},  // cut short
      {"\xE2\x82", 0, 0},
      {"\xC3"
       "A",
       0, 0},              // a start byte and no continuation
      {"\xC0\xAF", 0, 0},  // overlong "/"
      {"\xE0\x80\xAF", 0, 0},
      {"\xF0\x80\x80\xAF", 0, 0},
      {"\xE0\x9F\xBF", 0, 0},  // overlong U+07FF
      {"\xED\xA0\x80", 0, 0},  // surrogates U+D800, U+DFFF
      {"\xED\xBF\xBF", 0, 0},
      {"\xF4\x90\x80\x80", 0, 0},  // above U+10FFFF
      {"\xF5\x80\x80\x80", 0, 0},
      {"\xFE", 0, 0},
      {"\xFF", 0, 0},
  };
  for (const Case& c : cases) {
    uint32_t cp = 0;
    const size_t len = Utf8SequenceAt(c.text, 0, cp);
    EXPECT_EQ(len, c.len) << testing::PrintToString(std::string(c.text));
    // Refused rows hold 0 in `cp` only as a filler, so the code point is compared only when a
    // sequence was found.
    if (len != 0) {
      EXPECT_EQ(cp, c.cp) << testing::PrintToString(std::string(c.text));
    }
  }
  uint32_t cp = 0;
  // Index 1 skips the "x". E2 82 AC carries the bits 2, 2 and 0x2C, which gives 0x2000 + 0x80 +
  // 0x2C = 0x20AC.
  EXPECT_EQ(Utf8SequenceAt("x\xE2\x82\xAC", 1, cp), 3u) << "a sequence inside a text";
  EXPECT_EQ(cp, 0x20ACu);
}

TEST(AsciiTest, PosCountsFromOneAndFindsNoEmptyNeedle) {
  struct Case {
    std::string_view needle, hay;
    size_t from, want;
    const char* why;
  } cases[] = {
      {"b", "abcb", 1, 2, ""},
      {"b", "abcb", 3, 4, "search starts at `from`"},
      {"b", "abcb", 0, 2, "from below 1 counts as 1"},
      {"b", "abcb", 5, 0, "from past the end"},
      {"", "abc", 1, 0, "an empty needle is found nowhere"},
      {"", "", 1, 0, "not even in an empty text"},
      {"abcd", "abc", 1, 0, "needle longer than the text"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Pos(c.needle, c.hay, c.from), c.want) << c.needle << " in " << c.hay << " " << c.why;
  }
  // In "abcb" the "b" at position 2 is not enough: "cb" begins at position 3.
  EXPECT_EQ(PosNoCase("CB", "abcb"), 3u);
  EXPECT_EQ(PosNoCase("", "abcb"), 0u);
}

TEST(AsciiTest, Utf8CutNeverSplitsASequence) {
  const std::string euro = "\xE2\x82\xAC";  // 3 bytes
  // The texts are owned strings because rows such as "a" + euro are temporaries, and a view of one
  // would dangle once the table is built.
  struct Case {
    std::string text;
    size_t capacity;
    std::string want;
  } cases[] = {
      {"abc", 5, "abc"},
      {"abc", 2, "ab"},
      {"a" + euro, 3, "a"},  // the euro sign would need bytes 2..4
      {"a" + euro, 4, "a" + euro},
      {euro + euro, 5, euro},
      {"\xF0\x9F\x98\x80z", 3, ""},     // a 4-byte sequence does not fit
      {"\xFF\xFE\xFD", 2, "\xFF\xFE"},  // invalid bytes are single characters
      {"a\xE2\x82", 2, "a\xE2"},        // a truncated sequence is cut bytewise
      {std::string(300, 'x'), 255, std::string(255, 'x')},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf8Cut(c.text, c.capacity), c.want) << "capacity " << c.capacity;
  }
}

TEST(AsciiTest, AppendUtf8WritesEachLength) {
  const struct {
    uint32_t cp;
    const char* want;
  } cases[] = {
      {0x00, "\x00"},  // a NUL is one byte too
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xD800, "\xED\xA0\x80"},  // a lone surrogate is written, not refused
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    // Starting from "x" shows that the bytes are appended and that earlier content survives.
    std::string got = "x";
    AppendUtf8(got, c.cp);
    // The length of "\x00" read as a C string is 0, so the NUL row states its length of 1 itself.
    const std::string want = "x" + std::string(c.want, c.cp == 0 ? 1 : std::char_traits<char>::length(c.want));
    EXPECT_EQ(got, want) << "code point " << c.cp;
  }
}

TEST(AsciiTest, ShowControlBytesEscapesEveryControlByteAndNothingElse) {
  std::string all;
  // The counter is an int because an 8-bit one could never reach 256 and the loop would not end.
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  const std::string shown = ShowControlBytes(all);
  std::string want;
  for (int b = 0; b < 256; ++b) {
    if (b < 0x20 || b == 0x7F) {
      // An escape such as "\x1B" takes four characters and the closing NUL, so 8 bytes are enough.
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", b);
      want += hex;
    } else {
      want += static_cast<char>(b);
    }
  }
  EXPECT_EQ(shown, want);
  EXPECT_FALSE(HasControlBytes(shown)) << "nothing of it acts on a terminal";
  EXPECT_EQ(ShowControlBytes(shown), shown) << "showing twice changes nothing";
  EXPECT_EQ(ShowControlBytes("\xC3\xA9 \\x1B"), "\xC3\xA9 \\x1B") << "UTF-8 and backslashes stay";
}

TEST(AsciiTest, TrailingBlanksAndFormatsAreTrimmed) {
  const struct {
    std::string name, also, want;
    const char* why;
  } cases[] = {
      {"a.exe \t\r\n", "", "a.exe", "ASCII white space"},
      {"a.exe\xC2\xA0\xE3\x80\x80\xE2\x80\x83", "", "a.exe", "no-break, ideographic and em spaces"},
      {"a.exe\xE2\x80\x8B\xE2\x80\x8E\xE2\x80\xAE\xEF\xBB\xBF\xC2\xAD", "", "a.exe",
       "zero-width space, direction marks, BOM, soft hyphen (format characters)"},
      {"a.exe\xF3\xA0\x80\x81", "", "a.exe", "a tag character"},
      {"a.exe. \xC2\xA0.", ".", "a.exe", "with dots"},
      {"a.exe. \xC2\xA0.", "", "a.exe. \xC2\xA0.", "a dot stays unless asked for"},
      {"\xC2\xA0\x61\xC2\xA0.exe", "", "\xC2\xA0\x61\xC2\xA0.exe", "only the end"},
      {"a.exe\xA0", "", "a.exe\xA0", "a lone byte is no character: the trim ends there"},
      {"a.exe\xC3\xA9", "", "a.exe\xC3\xA9", "a letter"},
      {"\xE2\x80\x8B ", "", "", "nothing but blanks"},
  };
  // With "." in `also`, "a.exe. \xC2\xA0." loses the dot, the no-break space, the space and the
  // other dot, then stops at "e"; the dot inside the name is never reached.
  for (const auto& c : cases) EXPECT_EQ(TrimTrailingBlanksAndFormats(c.name, c.also), c.want) << c.why;
}

}  // namespace
}  // namespace base
