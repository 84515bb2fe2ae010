#include "base/regex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace base {
namespace {

TEST(RegexTest, MatchTable) {
  const struct Case {
    std::string pattern, text;
    int flags;
    bool want;
    const char* reason;
  } cases[] = {
      {"viagra", "buy VIAGRA now", kRegexBase, false, "case-sensitive by default"},
      {"viagra", "buy VIAGRA now", kRegexBase | kRegexCaseless, true, ""},
      {"^b", "a\nb", kRegexBase, false, "^ only at the start"},
      {"^b", "a\nb", kRegexBase | kRegexMultiline, true, ""},
      {"a.b", "a\nb", kRegexBase, false, "'.' stops at LF"},
      {"a.b", "a\nb", kRegexBase | kRegexDotAll, true, ""},
      {"caf.$", "caf\xC3\xA9", kRegexBase, true, "'.' is one UTF-8 character"},
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9", kRegexBase | kRegexCaseless, true, "caseless beyond ASCII"},
      {"b+c", std::string("a\0bbc", 5), kRegexBase, true, "the text may hold NUL"},
      {"ok", "\xFF\xFE ok", kRegexBase, true, "invalid UTF-8 in the text does not stop the search"},
      {"", "anything", kRegexBase, true, "an empty pattern matches"},
      {"x", "", kRegexBase, false, ""},
      {"(a", "a", kRegexBase, false, "does not compile"},
      {"\xC3", "\xC3", kRegexBase, false, "a pattern that is not UTF-8 does not compile"},
      {"a", "A", 0x7FFFFE00, false, "unknown bits change nothing"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RegMatch(c.pattern, c.text, c.flags), c.want) << c.reason << " /" << c.pattern << "/";
  }
}

TEST(RegexTest, CompileExecuteFree) {
  EXPECT_EQ(RegComp("(a", kRegexBase), nullptr);
  EXPECT_EQ(RegExecute(nullptr, "a"), kRegexErrorNoPattern);
  RegFreePattern(nullptr);

  RegexPattern* p = RegComp("^from:\\s*<?([^@>]+)@example\\.com", kRegexBase | kRegexCaseless | kRegexMultiline);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(RegExecute(p, "To: x\r\nFrom: <ann@example.com>\r\n"), 1);
  EXPECT_EQ(RegExecute(p, "From: ann@example.org"), 0);
  EXPECT_EQ(RegExecute(p, "FROM:bob@EXAMPLE.COM"), 1) << "the handle is reusable";
  RegFreePattern(p);
}

// The classic exploding pattern against a long text that does not match:
// the search ends on the match limit instead of running for ages.
TEST(RegexTest, ExplodingPatternFailsOnTheLimit) {
  const std::string text = std::string(5000, 'a') + "b";
  RegexPattern* p = RegComp("(a+)+$", kRegexBase);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(RegExecute(p, text), kRegexErrorMatchLimit);
  EXPECT_EQ(RegExecute(p, "aaaa"), 1) << "the same pattern still matches where it can";
  RegFreePattern(p);
  EXPECT_FALSE(RegMatch("(a+)+$", text, kRegexBase));

  RegexLimits roomy;
  roomy.match_limit = 100'000'000;
  EXPECT_EQ(RegExecute(p = RegComp("(x+x+)+y", kRegexBase, roomy), std::string(12, 'x')), 0)
      << "a larger limit lets a short exploding search finish";
  RegFreePattern(p);
}

// The step limit holds for the whole search, not once per start position:
// an exploding pattern over a long text that holds no match ends on the
// limit error quickly, while ordinary patterns still find matches late in
// long texts and behind a costly start.
TEST(RegexTest, LimitBoundsTheWholeSearch) {
  // Runs of x that each cost much, but less than the limit, with no "z"
  // anywhere they could end in.
  std::string xs;
  while (xs.size() < 60 * 1024) xs += std::string(18, 'x') + "-";
  xs += "z";
  const auto started = std::chrono::steady_clock::now();
  RegexPattern* p = RegComp("(x+x+)+z", kRegexBase);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(RegExecute(p, xs), kRegexErrorMatchLimit);
  RegFreePattern(p);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));

  const struct Case {
    std::string pattern, text;
    int want;
  } cases[] = {
      {"needle", std::string(2'000'000, 'a') + "needle", 1},
      {"^b", std::string(500'000, 'a') + "\nb", 1},
      {"(a+)+b", std::string(15, 'a') + "c" + std::string(200, ' ') + "ab", 1},
      {"(a+)+b", "xx" + std::string(40, 'a') + "cb", kRegexErrorMatchLimit},
      {"(a+)+b", "xx" + std::string(40, 'a'), 0},
      {"\xC3\xA9+z", "caf\xC3\xA9\xC3\xA9z", 1},
      {"q", std::string(300'000, 'a'), 0},
  };
  for (const Case& c : cases) {
    RegexPattern* q = RegComp(c.pattern, kRegexBase | kRegexMultiline);
    ASSERT_NE(q, nullptr) << c.pattern;
    EXPECT_EQ(RegExecute(q, c.text), c.want) << c.pattern;
    RegFreePattern(q);
  }
}

}  // namespace
}  // namespace base
