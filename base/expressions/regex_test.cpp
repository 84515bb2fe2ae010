/*
 * Pins down what a search answers, using tables of pattern, text and expected result, and how it
 * ends when backtracking explodes. The tables reach the code by three roads: the one-shot call, a
 * compiled handle, and the search limited to some start offsets. Loops over `jit` hold the
 * interpreter and the JIT to the same expectations. The last tests need the match-limit code as
 * their answer, first from one thread and then from eight threads sharing one handle.
 */
#include "base/expressions/regex.h"

#include <gtest/gtest.h>

#include <time.h>

#include <string>
#include <thread>
#include <vector>

namespace base {
namespace {

// Rows come in pairs that differ in one flag or byte, so a failure points at one rule. "caf.$"
// against "caf\xC3\xA9" matches because '.' takes both bytes of the last character; in byte mode,
// "caf\xE9.$" fails against a text with the same two bytes at its end, as '.' takes \xC3 and '$'
// then meets \xA9.
TEST(RegexTest, MatchTable) {
  const struct Case {
    // std::string, not const char*, so that a row can carry a NUL: std::string("a\0bbc", 5) keeps
    // all five bytes, where a plain literal would end after the "a".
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
      {"\xC3", "\xC3", kRegexBase, true, "a pattern that is not UTF-8 matches bytes"},
      {"b$", "a b\r\nc", kRegexBase | kRegexMultiline, false, "'$' before LF only"},
      {"b$", "a b\r\nc", kRegexBase | kRegexMultiline | kRegexCrlf, true, "'$' before CR LF"},
      {"^c", "a b\rc", kRegexBase | kRegexMultiline | kRegexCrlf, true, "a lone CR ends a line"},
      {"b.c", "b\rc", kRegexBase | kRegexCrlf, false, "'.' stops at CR"},
      {"caf\xE9", "caf\xC3\xA9", kRegexBase, false, "a Latin-1 pattern does not match the UTF-8 form"},
      {"caf\xE9", "au caf\xE9 ", kRegexBase, true, "but the Latin-1 bytes"},
      {"\xE9T\xE9", "\xE9t\xE9", kRegexBase | kRegexCaseless, true, "byte mode: ASCII letters ignore case"},
      {"caf\xE9.$", "caf\xE9\xC3\xA9", kRegexBase, false, "byte mode: '.' is one byte"},
      {"a", "A", 0x7FFFFE00, false, "unknown bits change nothing"},
  };
  for (const bool jit : {false, true}) {
    RegexLimits limits;
    limits.jit = jit;
    for (const Case& c : cases) {
      // RegMatch compiles anew for each row, so `limits.jit` takes effect here. It also gives
      // false for a pattern that does not compile, so the "(a" row cannot tell that from a plain
      // miss; CompileExecuteFree checks the null handle.
      EXPECT_EQ(RegMatch(c.pattern, c.text, c.flags, limits), c.want)
          << c.reason << " /" << c.pattern << "/" << (jit ? " (JIT)" : "");
    }
  }
}

// A search of some start offsets: each attempt sees the whole text, so it
// matches where the same attempt of a whole search does and nowhere else.
TEST(RegexTest, SearchesWithinStartOffsets) {
  // Offsets count bytes from 0. In "xx free money" the match starts at 3, so a range of 3 to 3
  // finds it and 4 to 12 does not. In "freemoney money" the word boundary stands at 10 and not at
  // 4. In the row with \xC3\xA9, offset 4 is the second byte of a character that starts at 3, and
  // the attempt moves back to 3.
  const struct Case {
    std::string pattern, text;
    size_t first, last;
    int want;
    const char* reason;
  } cases[] = {
      {"free money", "xx free money", 3, 3, 1, "the one start of the match"},
      {"free money", "xx free money", 4, 12, 0, "starts after the match's"},
      {"free money", "xx free money", 0, 2, 0, "starts before it"},
      {"\\bmoney", "freemoney money", 4, 4, 0, "\\b sees the byte before the first start"},
      {"\\bmoney", "freemoney money", 4, 10, 1, ""},
      {"(?<=free)money", "freemoney", 4, 4, 1, "a lookbehind sees before the first start"},
      {"money$", "money now", 0, 0, 0, "$ sees the text after the last start"},
      {"money(?= now)", "money now", 0, 0, 1, "so does a lookahead"},
      {"^money", "xmoney", 1, 1, 0, "^ is the text's start only"},
      {"\xC3\xA9t\xC3\xA9", "caf\xC3\xA9t\xC3\xA9", 4, 4, 1, "an offset inside a character: its start"},
      {"a", "abc", 2, 1, 0, "first past last"},
      {"a", "abc", 9, 12, 0, "past the end"},
      {"c", "abc", 1, 99, 1, "a last past the end is the end"},
  };
  for (const Case& c : cases) {
    RegexPattern* p = RegComp(c.pattern, kRegexBase);
    ASSERT_NE(p, nullptr) << c.pattern;
    EXPECT_EQ(RegExecuteWithin(p, c.text, c.first, c.last), c.want)
        << c.pattern << " in " << c.text << " from " << c.first << " to " << c.last << " (" << c.reason << ")";
    RegFreePattern(p);
  }
  // A null handle gives its own negative code, so it cannot be taken for 0, "no match".
  EXPECT_EQ(RegExecuteWithin(nullptr, "a", 0, 0), kRegexErrorNoPattern);
}

TEST(RegexTest, CompileExecuteFree) {
  EXPECT_EQ(RegComp("(a", kRegexBase), nullptr);
  EXPECT_EQ(RegExecute(nullptr, "a"), kRegexErrorNoPattern);
  RegFreePattern(nullptr);

  RegexPattern* p = RegComp("^from:\\s*<?([^@>]+)@example\\.com", kRegexBase | kRegexCaseless | kRegexMultiline);
  ASSERT_NE(p, nullptr);
  // '^' holds after the first line's LF because of the multiline flag; then \s* takes the space,
  // <? the bracket and the group "ann". In the "FROM:bob" search below, \s* and <? both match
  // nothing.
  EXPECT_EQ(RegExecute(p, "To: x\r\nFrom: <ann@example.com>\r\n"), 1);
  EXPECT_EQ(RegExecute(p, "From: ann@example.org"), 0);
  EXPECT_EQ(RegExecute(p, "FROM:bob@EXAMPLE.COM"), 1) << "the handle is reusable";
  RegFreePattern(p);
}

// The classic exploding pattern against a long text that does not match:
// the search ends on the match limit instead of running for ages.
TEST(RegexTest, ExplodingPatternFailsOnTheLimit) {
  // The final "b" makes '$' fail after each way of sharing the run of a's between the inner and
  // the outer '+'. A run of n can be shared in 2^(n-1) ways, so about 21 letters already exceed
  // the default of 1,000,000 steps.
  const std::string text = std::string(5000, 'a') + "b";
  RegexPattern* p = RegComp("(a+)+$", kRegexBase);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(RegExecute(p, text), kRegexErrorMatchLimit);
  EXPECT_EQ(RegExecute(p, "aaaa"), 1) << "the same pattern still matches where it can";
  RegFreePattern(p);
  // The one-shot call folds the limit error into false; a caller that must tell "gave up" from "no
  // match" needs RegExecute.
  EXPECT_FALSE(RegMatch("(a+)+$", text, kRegexBase));

  RegexLimits roomy;
  roomy.match_limit = 100'000'000;
  // `p` is assigned anew inside the call, since its former pattern is already freed; the release
  // below belongs to this second one.
  EXPECT_EQ(RegExecute(p = RegComp("(x+x+)+y", kRegexBase, roomy), std::string(12, 'x')), 0)
      << "a larger limit lets a short exploding search finish";
  RegFreePattern(p);
}

// The limits hold for each match attempt: ordinary patterns find matches
// late in long texts and behind a costly start, and an attempt that
// explodes ends the search on the limit.
TEST(RegexTest, LimitsBoundEachAttempt) {
  // The first text has about 2,000,000 start offsets, twice the default match_limit, which is fine
  // because the count starts again at each offset. Fifteen a's before a "c" can be split in 2^14 =
  // 16,384 ways, which stays within the limit, so the search goes on to "ab"; forty a's explode.
  // Without any "b" in the text the answer is 0, as PCRE2 rules out a text that lacks a byte the
  // match needs.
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
      {"\\byour .{0,40}account .{0,40}security", std::string(23'000, 'x') + " your bank account needs security", 1},
  };
  for (const bool jit : {false, true}) {
    RegexLimits limits;
    limits.jit = jit;
    for (const Case& c : cases) {
      // Multiline is on for the "^b" row, whose match lies after a LF; the other patterns have no
      // '^' or '$' and are not affected.
      RegexPattern* q = RegComp(c.pattern, kRegexBase | kRegexMultiline, limits);
      ASSERT_NE(q, nullptr) << c.pattern;
      EXPECT_EQ(RegExecute(q, c.text), c.want) << c.pattern << (jit ? " (JIT)" : "");
      RegFreePattern(q);
    }
  }
}

// Processor time of the calling thread alone, so time spent waiting for a core does not count. 2 s
// and 500,000,000 ns give 2.5.
double ThreadProcessorSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Eight threads search one compiled exploding pattern at once. Each search
// runs under its own bounds, so every thread's searches end as a lone
// thread's do: on the match limit, after about the processor time a lone
// thread spends (a generous margin: the machine may be busy, but another
// thread's search never lends its limit to this one).
TEST(RegexTest, ThreadsSharingAPatternKeepTheirOwnBounds) {
  const std::string text = std::string(4000, 'a') + "b";
  constexpr int kSearches = 8;
  constexpr int kThreads = 8;
  for (const bool jit : {false, true}) {
    RegexLimits limits;
    limits.jit = jit;
    limits.match_limit = 200'000;
    RegexPattern* p = RegComp("(a+)+$", kRegexBase, limits);
    ASSERT_NE(p, nullptr);
    // Runs on whichever thread calls it, and both clock readings must come from that thread. Wrong
    // results are counted, adding 0 or 1 per search, and judged later by the main thread.
    const auto searches = [&](int& wrong) {
      const double started = ThreadProcessorSeconds();
      for (int i = 0; i < kSearches; ++i) wrong += RegExecute(p, text) != kRegexErrorMatchLimit;
      return ThreadProcessorSeconds() - started;
    };
    int alone_wrong = 0;
    // The yardstick for the threads below, taken while no other search of this pattern runs.
    const double alone = searches(alone_wrong);
    EXPECT_EQ(alone_wrong, 0) << "a lone thread's searches end on the limit";

    std::vector<double> seconds(kThreads);
    // One element per thread, sized before the threads start: no two threads write the same
    // element and nothing moves under them. The counts must start at zero, because `searches` adds
    // to them.
    std::vector<int> wrong(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // `t` is captured by value because the loop changes it while threads start; the rest is
      // captured by reference and outlives the threads, which are joined below.
      threads.emplace_back([&, t] { seconds[static_cast<size_t>(t)] = searches(wrong[static_cast<size_t>(t)]); });
    }
    for (std::thread& t : threads) t.join();
    for (int t = 0; t < kThreads; ++t) {
      const size_t i = static_cast<size_t>(t);
      EXPECT_EQ(wrong[i], 0) << "thread " << t << (jit ? " (JIT)" : "") << ": got searches that did not end on the limit";
      // With 0.02 s alone, a thread may use up to 0.13 s. The fixed 0.05 s keeps the bound usable
      // when the lone run is too short to measure well.
      EXPECT_LT(seconds[i], 4 * alone + 0.05)
          << "thread " << t << (jit ? " (JIT)" : "") << ": got " << seconds[i] << " s of processor time, a lone thread "
          << alone << " s";
    }
    // Freed after the joins, when no thread can still be searching it.
    RegFreePattern(p);
  }
}

}  // namespace
}  // namespace base
