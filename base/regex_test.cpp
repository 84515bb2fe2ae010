#include "base/regex.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace base
