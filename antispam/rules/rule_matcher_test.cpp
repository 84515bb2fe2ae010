#include "antispam/rules/rule_matcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "antispam/rules/rule_matcher_for_test.h"
#include "antispam/rules/rule_scoring.h"
#include "antispam/rules/rule_set.h"
#include "base/expressions/regex.h"
#include "base/test_support.h"

namespace antispam {
namespace {

constexpr int kBase = base::kRegexBase;
constexpr int kCaseless = base::kRegexBase | base::kRegexCaseless;
constexpr int kBodyFlags = base::kRegexBase | base::kRegexMultiline | base::kRegexCrlf;

struct ReadCase {
  const char* why;
  std::string pattern;
  int flags;
  std::string hit;   // a text the pattern matches
  std::string miss;  // a text it does not match that the prefilter turns away; "" when it is always searched
};

// What the pattern tells a prefilter must hold where it matches, and must
// turn texts away where it does not.
TEST(RuleMatcherTest, PatternsAreReadForWhatTheirMatchesHold) {
  const std::vector<ReadCase> cases = {
      {"plain words", "cheap\\s+viagra", kCaseless, "Get CHEAP \t Viagra now", "cheap stuff only"},
      {"alternation: one of its words", "(?:viagra|cialis|levitra)\\b", kBase, "buy cialis", "buy aspirin"},
      {"a class in a word", "v[i1!]agra", kBase, "v1agra", "vlagra"},
      {"inline caseless for the rest of the group", "ab(?i)cd", kBase, "abCD", "ABcd"},
      {"caseless group", "(?i:AB)CD", kBase, "abCD", "abcd"},
      {"caseless switched off", "(?-i:Money)Back", kCaseless, "MoneyBACK", "moneyback"},
      {"counted repeat", "ab{2}cd", kBase, "xabbcdx", "abcd abbbd"},
      {"repeated group", "x(?:abc)+yz", kBase, "xabcabcyz", "xyz abc"},
      {"optional group left out", "(?:free )?offer expires", kBase, "offer expires", "offer ends"},
      {"lookarounds match nothing themselves", "(?<=foo)barbaz(?!qux)", kBase, "foobarbazz", "foobar baz"},
      {"quoted text", "\\Q$10.00\\E", kBase, "only $10.00", "only $10,00"},
      {"escaped characters", "\\x41\\x{42}C\\.", kBase, "ABC.", "ABCD"},
      {"UTF-8 word", "caf\xc3\xa9 cr\xc3\xa8me", kBase, "caf\xc3\xa9 cr\xc3\xa8me", "cafe creme"},
      {"caseless UTF-8: other cases are other bytes", "caf\xc3\xa9s", kCaseless, "CAF\xc3\x89S", "cave"},
      {"posix classes", "[[:digit:]]{3}-[[:digit:]]{4}", kBase, "call 555-1234", "call 555 1234"},
      {"a negated class between words", "click[^a-z]here", kBase, "click-here", "press-now"},
      {"\\W in a class", "pay[_\\W]pal", kBase, "pay.pal", "money"},
      {"line anchors of a body rule", "^Subject: win$", kBodyFlags, "x\r\nSubject: win\r\ny", "Subject: lose"},
      {"Latin-1 pattern in byte mode", "r\xe9sum\xe9", kCaseless, "R\xe9SUM\xe9", "resume"},
      {"KELVIN SIGN is a caseless k", "kiss me", kCaseless, "\xe2\x84\xaaI\xc5\xbf\xc5\xbf ME", "kiss you"},
      {"LONG S is a caseless s", "sssss", kCaseless, "\xc5\xbfS\xc5\xbfs\xc5\xbf", ""},
      {"KELVIN SIGN in a caseless class", "[k]ing", kCaseless, "\xe2\x84\xaaING", "kong"},
      {"a class of UTF-8 letters", "[\xc3\xa9\xc3\xa8]t\xc3\xa9", kBase, "\xc3\xa8t\xc3\xa9", "tea"},
      {"a backreference is anything", "(\\w+) \\1", kBase, "the the", ""},
      {"dots alone say nothing", "a.b.c", kBase, "a-b-c", ""},
      {"a short class run says nothing", "\\d{2}", kBase, "12", ""},
      {"extended mode is not read", "(?x) free \\s money", kBase, "free money", ""},
      {"recursion is not read", "a(?1)?(b)", kBase, "abb", ""},
      {"later PCRE2 reads {,3} otherwise", "ab{,3}cdef", kBase, "ab{,3}cdef", ""},
      {"verbs are not read", "(*UCP)\\bword\\b", kBase, "word", ""},
      {"big repeats", "(?:,[^,]{1,90}){30}x", kBase, [] { std::string t; for (int i = 0; i < 30; ++i) t += ",a"; return t + "x"; }(), ""},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.why);
    base::RegexPattern* p = base::RegComp(c.pattern, c.flags);
    ASSERT_NE(p, nullptr) << c.pattern;
    const bool utf = !base::RegIsByteMode(p);
    EXPECT_EQ(base::RegExecute(p, c.hit), 1) << "the row's hit text matches";
    if (!c.miss.empty()) {
      EXPECT_EQ(base::RegExecute(p, c.miss), 0) << "the row's miss text does not match";
    }
    base::RegFreePattern(p);
    EXPECT_EQ(UnsoundFor(c.pattern, c.flags, c.hit), "");
    const PatternPrefilter read = ReadPattern(c.pattern, c.flags, utf);
    if (c.miss.empty()) {
      EXPECT_TRUE(read.factors.empty()) << "got factors, want none";
      continue;
    }
    ASSERT_FALSE(read.factors.empty()) << "got no factors for " << c.pattern;
    for (const Factor& f : read.factors) EXPECT_FALSE(FactorOccurs(f, c.miss)) << "a factor occurs in the miss text";
    ASSERT_FALSE(read.expression.empty());
    EXPECT_EQ(ExpressionMatchesForTest(read.expression, c.miss), false) << read.expression;
  }
}

// Random patterns of the pieces the reader models (and some it does not)
// against random texts of letters that fold in UTF-8 (k, s, their signs),
// Latin-1 bytes and line ends: wherever PCRE2 matches, the factors and the
// expression must match too.
TEST(RuleMatcherTest, RandomPatternsNeverLoseAMatch) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const std::vector<std::string> atoms = {
      "a", "b", "k", "s", "K", "S", "ab", "sk", "\\x{212a}", "\xc5\xbf", "\xc3\xa9", "\xe9", "\\d", "\\w", "\\s",
      "\\W", "\\S", ".", "[a-c]", "[^a]", "[kK]", "[^\\W]", "[\\w\\-]", "\\b", "^", "$", "(?i)", "(?-i)",
      "\\Qa.b\\E", "(?=a)", "(?<!b)", "\\n", "\\r", " ", "\\x20", "[[:alpha:]]", "\\1", "\\R", "\\h",
  };
  const std::vector<std::string> quantifiers = {"", "", "", "?", "*", "+", "{2}", "{1,3}", "{0,2}", "+?", "{20}"};
  const std::vector<std::string> letters = {"a", "b", "k", "s", "K", "S", "\xe2\x84\xaa", "\xc5\xbf", "\xc3\xa9",
                                            "\xc3\x89", "\xe9", "\xc9", "\n", "\r\n", " ", "1", "_", ".", "-"};
  const std::vector<int> flag_sets = {kBase, kCaseless, kBodyFlags, kBodyFlags | base::kRegexCaseless,
                                      kBase | base::kRegexDotAll};
  auto pick = [&](const auto& v) { return v[rng() % v.size()]; };
  std::function<std::string(int)> piece = [&](int depth) {
    std::string out;
    const int n = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < n; ++i) {
      std::string item = pick(atoms);
      if (depth < 2 && rng() % 4 == 0) {
        item = "(" + std::string(rng() % 2 ? "?:" : "") + piece(depth + 1);
        if (rng() % 2) item += "|" + piece(depth + 1);
        item += ")";
      }
      out += item + pick(quantifiers);
    }
    return out;
  };
  size_t checked = 0;
  for (int round = 0; round < 3000; ++round) {
    const std::string pattern = "(x)" + piece(0);
    const int flags = pick(flag_sets);
    for (int t = 0; t < 20; ++t) {
      std::string text;
      const int len = static_cast<int>(rng() % 12);
      for (int i = 0; i < len; ++i) text += pick(letters);
      if (rng() % 2) text = "x" + text;
      const std::string why = UnsoundFor(pattern, flags, text);
      ASSERT_EQ(why, "") << "pattern " << pattern << " flags " << flags << " text " << text;
      ++checked;
    }
  }
  EXPECT_EQ(checked, 60000u);
}

// A rule set scored with its matcher and with every pattern searched: the
// same rules hit. Header rules group by the header they ask; a negated
// rule and one that falls back on its default are searched as before.
TEST(RuleMatcherTest, ScoringWithTheMatcherHitsWhatEverySearchHits) {
  const std::string rules_text =
      "body B_FREE /\\bfree\\s+money\\b/i\n"
      "body B_PILLS /(?:viagra|cialis)/i\n"
      "body B_ALWAYS /\\d{2}/\n"
      "rawbody R_BOLD /<b>click/i\n"
      "uri U_SHOP /shop\\.example\\.com/\n"
      "header H_SUBJ Subject =~ /lottery winner/i\n"
      "header H_FROM From =~ /lottery winner/i\n"
      "header H_NEG Subject !~ /lottery winner/i\n"
      "header H_DEFAULT X-Absent =~ /^none here$/ [if-unset: none here]\n"
      "header H_ALL ALL =~ /^X-Mailer: Bulk/m\n"
      "full F_WHOLE /Content-Type: text\\/html/i\n";
  RuleSetBuilder builder;
  builder.AddFileText(rules_text);
  std::shared_ptr<const RuleSet> rules = builder.Finish();
  ASSERT_TRUE(rules->matcher);
  if (rules->matcher->active()) {
    EXPECT_EQ(rules->matcher->prefiltered(), 10u) << "all but the negated rule";
  }
  auto plain = std::make_shared<RuleSet>(*rules);
  plain->matcher = nullptr;
  const std::vector<std::string> messages = {
      "From: a@example.test\r\nSubject: you are a Lottery Winner\r\nX-Mailer: Bulk 1\r\n\r\nFree   money at "
      "http://shop.example.com/x, call 55\r\n",
      "From: Lottery Winner <b@example.test>\r\nSubject: hello\r\nMIME-Version: 1.0\r\n"
      "Content-Type: text/html\r\n\r\n<p><b>Click</b> for CIALIS</p>\r\n",
      "From: c@example.test\r\nSubject: nothing\r\n\r\nplain words only\r\n",
      // Long enough that the rules scanned for their factors search only
      // where a match may start: near misses and hits far into the text.
      [] {
        std::string m = "From: d@example.test\r\nSubject: long\r\n\r\n";
        for (int i = 0; i < 300; ++i)
          m += "free moneybags and a freeze on money, viagra-free " + std::to_string(i) + "\r\n";
        return m + "and at last: free\r\n  money\r\n";
      }(),
  };
  base::TempDirForTest dir;
  for (size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE("message " + std::to_string(i));
    const std::string file = dir.path() + "/m" + std::to_string(i) + ".eml";
    base::WriteFileForTest(file, messages[i]);
    const ScoreOutcome with = ScoreMessage(file, {}, false, rules);
    base::WriteFileForTest(file, messages[i]);
    const ScoreOutcome without = ScoreMessage(file, {}, false, plain);
    ASSERT_EQ(with.results.size(), rules->rules.size());
    for (size_t r = 0; r < rules->rules.size(); ++r) {
      EXPECT_EQ(with.results[r], without.results[r]) << rules->rules[r].name;
    }
    EXPECT_EQ(with.hit_list, without.hit_list);
  }
  const ScoreOutcome first = ScoreMessage(dir.path() + "/m0.eml", {}, false, rules);
  EXPECT_NE(first.hit_list.find("H_SUBJ="), std::string::npos) << first.hit_list;
  EXPECT_EQ(first.hit_list.find("H_FROM="), std::string::npos) << "the From rule scans its own header";
  EXPECT_NE(first.hit_list.find("H_DEFAULT="), std::string::npos) << first.hit_list;
}

// A factor that stands nearly everywhere in text ("[a-z]{8}") names its
// rule at its first place but tells no places: its rule searches the
// whole text. A factor of a word tells where its matches may start.
TEST(RuleMatcherTest, FactorsOfAnyWordTellNoPlaces) {
  std::vector<MatcherPattern> in(2);
  const std::vector<std::string> sources = {"\\b[a-z]{8,}\\b", "free\\s+money"};
  for (size_t i = 0; i < in.size(); ++i) {
    in[i].pattern = true;
    in[i].source = sources[i];
    in[i].flags = kBodyFlags;
  }
  const auto matcher = RuleMatcher::Build(in);
  if (!matcher->active()) GTEST_SKIP() << "no Hyperscan on this machine";
  const std::string text = "a longwinded offer of free money";
  RuleMatchState state(matcher.get());
  std::vector<std::pair<size_t, size_t>> starts;
  ASSERT_TRUE(state.MayMatch(0, text));
  EXPECT_FALSE(state.MatchStarts(0, starts)) << "got " << starts.size() << " ranges, want none told";
  ASSERT_TRUE(state.MayMatch(1, text));
  ASSERT_TRUE(state.MatchStarts(1, starts));
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].second, text.find("free"));
}

// A match that ends at the text's last byte names its rule, for texts of
// every length, whatever else the rule's database scans for (Vectorscan
// 5.4 missed such matches: in texts of up to 32 bytes, and in longer ones
// among expressions reported once).
TEST(RuleMatcherTest, AMatchAtTheEndOfTheTextNamesItsRule) {
  struct Set {
    MatchText text;
    std::vector<std::string> sources;  // the last one is asked
    bool utf;
    std::vector<std::string> texts;    // each ends with its only match of the last source
  };
  std::vector<std::string> padded_words;
  for (size_t n = 0; n <= 40; ++n) padded_words.push_back(std::string(n, 'x') + " a.b");
  const std::vector<Set> sets = {
      {MatchText::kBody, {"\\W\xe6\xe9\\W|a\\.b"}, false, padded_words},
      {MatchText::kBody, {"\\W\xe6\xe9\\W", "a\\.b"}, false, padded_words},
      {MatchText::kHeader,
       {"\xe6[^a]..", "[ab]\\x2e"},
       false,
       {"\xe6" "ayxya\xe6\xe6. xxxy\xe6" "bx  \xe6y  xx\xe6y.. y.y.axy..\xe6" "a\xe6xybbay\xe6xbx\xe6" "a  b."}},
  };
  for (const Set& set : sets) {
    std::vector<MatcherPattern> in(set.sources.size());
    for (size_t i = 0; i < in.size(); ++i) {
      in[i].pattern = true;
      in[i].source = set.sources[i];
      in[i].flags = kBase;
      in[i].utf = set.utf;
      in[i].text = set.text;
      in[i].header = "Subject";
    }
    const auto matcher = RuleMatcher::Build(in);
    if (!matcher->active()) GTEST_SKIP() << "no Hyperscan on this machine";
    ASSERT_EQ(matcher->prefiltered(), in.size()) << set.sources.back();
    for (const std::string& text : set.texts) {
      base::RegexPattern* p = base::RegComp(set.sources.back(), kBase);
      ASSERT_NE(p, nullptr);
      const bool matches = base::RegExecute(p, text) == 1;
      base::RegFreePattern(p);
      ASSERT_TRUE(matches) << text;
      RuleMatchState state(matcher.get());
      EXPECT_TRUE(state.MayMatch(in.size() - 1, text)) << set.sources.back() << " in " << text.size() << " bytes";
    }
  }
}

// The matcher of one set serves many threads at once, each scan with a
// scratch of its own.
TEST(RuleMatcherTest, StatesOnManyThreadsAgree) {
  std::vector<MatcherPattern> in(3);
  const std::vector<std::string> sources = {"free\\s+money", "(?:viagra|cialis)", "winner"};
  for (size_t i = 0; i < in.size(); ++i) {
    in[i].pattern = true;
    in[i].source = sources[i];
    in[i].flags = kCaseless;
  }
  const auto matcher = RuleMatcher::Build(in);
  const std::string text = "You are a WINNER of free money";
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int n = 0; n < 200; ++n) {
        RuleMatchState state(matcher.get());
        const bool a = state.MayMatch(0, text), b = state.MayMatch(1, text), c = state.MayMatch(2, text);
        if (!a || !c || (matcher->active() && b)) ++wrong;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Rules for the tests of the databases and of their bytes: 20 body rules
// and 9 header rules (two headers, taking turns) of patterns too weak for
// factors ("a\d"), each scanned for its own expression, and three rules
// scanned for their factors, two of them with places.
struct MixedRules {
  std::vector<std::string> sources;
  std::vector<MatcherPattern> in;
  MixedRules() {
    for (char c = 'a'; c < 'a' + 20; ++c) sources.push_back(std::string(1, c) + "\\d");
    for (char c = 'a'; c < 'a' + 9; ++c) sources.push_back(std::string(1, c) + "[0-9]");
    sources.insert(sources.end(), {"free\\s+money", "(?:viagra|cialis)", "lottery winner"});
    in.resize(sources.size());
    for (size_t i = 0; i < in.size(); ++i) {
      in[i].pattern = true;
      in[i].source = sources[i];
      in[i].flags = i >= 29 ? kCaseless : kBase;
      const bool header = (i >= 20 && i < 29) || i == 31;
      in[i].text = header ? MatchText::kHeader : MatchText::kBody;
      in[i].header = header ? (i % 2 == 0 ? "Subject" : "From") : "";
    }
  }
  // Rule i's text in `texts` (body, Subject, From).
  static std::string_view TextOf(const MatcherPattern& p, const std::vector<std::string>& texts) {
    if (p.text == MatchText::kBody) return texts[0];
    return p.header == "Subject" ? texts[1] : texts[2];
  }
};

const std::vector<std::vector<std::string>>& MixedTexts() {
  static const std::vector<std::vector<std::string>> texts = {
      {"c5 and t9 here, then free   money", "a1 b2", "h8"},
      {"nothing", "none", "none"},
      {std::string(5000, 'x') + " FREE MONEY and Cialis " + std::string(5000, 'y') + " s0", "lottery winner e3",
       "d4 i0"},
  };
  return texts;
}

// Patterns' expressions are compiled a few to a database: 20 body rules
// make three databases, 9 header rules two (the rules of one header
// together), and the factors of the text one more. Each rule is named
// where its pattern matches and only there.
TEST(RuleMatcherTest, ExpressionsAreCompiledAFewToADatabase) {
  const MixedRules set;
  const auto matcher = RuleMatcher::Build(set.in);
  if (!matcher->active()) GTEST_SKIP() << "no Hyperscan on this machine";
  ASSERT_EQ(matcher->prefiltered(), set.in.size());
  // Body: the factors, then 20 expressions 8 at a time; header: the
  // factor of one rule, then 9 expressions.
  EXPECT_EQ(matcher->databases(), 1u + 3u + 1u + 2u);
  static_assert(RuleMatcher::kExpressionsPerDatabase == 8);
  for (const std::vector<std::string>& texts : MixedTexts()) {
    RuleMatchState state(matcher.get());
    for (size_t i = 0; i < set.in.size(); ++i) {
      const std::string_view text = MixedRules::TextOf(set.in[i], texts);
      base::RegexPattern* p = base::RegComp(set.sources[i], set.in[i].flags);
      ASSERT_NE(p, nullptr);
      const bool matches = base::RegExecute(p, text) == 1;
      base::RegFreePattern(p);
      EXPECT_EQ(state.MayMatch(i, text), matches) << set.sources[i] << " in " << text.substr(0, 40);
    }
  }
}

// What a matcher's bytes give back answers every rule as the matcher that
// was built: the same candidates, the same starts.
TEST(RuleMatcherTest, ASerializedMatcherAnswersAsTheOneBuilt) {
  const MixedRules set;
  const auto built = RuleMatcher::Build(set.in);
  std::string bytes;
  if (!built->active()) {
    EXPECT_FALSE(built->Serialize(bytes));
    EXPECT_EQ(RuleMatcher::Deserialize(bytes, set.in), nullptr);
    GTEST_SKIP() << "no Hyperscan on this machine";
  }
  ASSERT_TRUE(built->Serialize(bytes));
  const auto read = RuleMatcher::Deserialize(bytes, set.in);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->prefiltered(), built->prefiltered());
  EXPECT_EQ(read->databases(), built->databases());
  std::string again;
  ASSERT_TRUE(read->Serialize(again));
  EXPECT_EQ(again, bytes) << "the bytes of what was read are the bytes it was read from";
  for (const std::vector<std::string>& texts : MixedTexts()) {
    RuleMatchState a(built.get()), b(read.get());
    for (size_t i = 0; i < set.in.size(); ++i) {
      const std::string_view text = MixedRules::TextOf(set.in[i], texts);
      ASSERT_EQ(a.MayMatch(i, text), b.MayMatch(i, text)) << set.sources[i];
      std::vector<std::pair<size_t, size_t>> sa, sb;
      EXPECT_EQ(a.MatchStarts(i, sa), b.MatchStarts(i, sb)) << set.sources[i];
      EXPECT_EQ(sa, sb) << set.sources[i];
    }
  }
}

// Bytes that are not a whole matcher of these very patterns give none:
// every cut of them, a byte more, and the bytes of a matcher of other
// patterns (a rule fewer, a rule of another text or header, a rule that is
// no longer scanned for).
TEST(RuleMatcherTest, DeserializeTakesOnlyAWholeMatcherOfThesePatterns) {
  const MixedRules set;
  const auto built = RuleMatcher::Build(set.in);
  if (!built->active()) GTEST_SKIP() << "no Hyperscan on this machine";
  std::string bytes;
  ASSERT_TRUE(built->Serialize(bytes));
  ASSERT_NE(RuleMatcher::Deserialize(bytes, set.in), nullptr) << "the control: the whole bytes";
  for (size_t cut = 0; cut < bytes.size(); cut += cut < 2048 ? 1 : 61) {
    ASSERT_EQ(RuleMatcher::Deserialize(std::string_view(bytes).substr(0, cut), set.in), nullptr) << cut << " bytes";
  }
  EXPECT_EQ(RuleMatcher::Deserialize(bytes + '\0', set.in), nullptr) << "a byte more";
  struct Other {
    const char* why;
    std::function<void(std::vector<MatcherPattern>&)> change;
  };
  const Other others[] = {
      {"a rule fewer", [](std::vector<MatcherPattern>& in) { in.pop_back(); }},
      {"a body rule now a link rule", [](std::vector<MatcherPattern>& in) { in[3].text = MatchText::kUri; }},
      {"a header rule now asks another header", [](std::vector<MatcherPattern>& in) { in[21].header = "To"; }},
      {"a header rule now a body rule",
       [](std::vector<MatcherPattern>& in) { in[22].text = MatchText::kBody, in[22].header.clear(); }},
      {"a rule no longer scanned for (negated)", [](std::vector<MatcherPattern>& in) { in[5].prefilter = false; }},
      {"a rule no longer a pattern", [](std::vector<MatcherPattern>& in) { in[30].pattern = false; }},
  };
  for (const Other& o : others) {
    std::vector<MatcherPattern> in = set.in;
    o.change(in);
    EXPECT_EQ(RuleMatcher::Deserialize(bytes, in), nullptr) << o.why;
  }
}

}  // namespace
}  // namespace antispam
