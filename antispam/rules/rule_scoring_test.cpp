/*
 * Checks message scoring end to end with GoogleTest: a test writes a message into a temporary
 * directory, builds a rule set from rule text and compares the outcome with values worked out by
 * hand. Tests of the reading stop at ParseScoredMessage and look at the ScoredMessage; tests of
 * the scores go on through ScoreMessage to the hit list and total. Reading a message can rewrite
 * its file, so the tests of forged fields read the file back afterwards. The last two tests also
 * touch state outside the fixture: one swaps the log sink, the other runs threads against its own
 * RuleEngine.
 */
#include "antispam/rules/rule_scoring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/test_support.h"
#include "store/log/log.h"

namespace antispam {
namespace {

// Builds a fresh set from rule text without touching the engine. Passing it explicitly matters,
// because ScoreMessage takes the engine's set in force when it gets null. Rules("") serves tests
// that only look at how the message was read.
std::shared_ptr<const RuleSet> Rules(const std::string& text) {
  RuleSetBuilder b;
  b.AddFileText(text);
  return b.Finish();
}

// GoogleTest constructs a new fixture for each test, so each test has its own directory and no
// message file carries over from one to the next.
class RuleScoringTest : public ::testing::Test {
 protected:
  // With the default name each call replaces the message written before. A test that reads the
  // file back must do so before its next Write.
  std::string Write(const std::string& text, const std::string& name = "m.eml") {
    const std::string path = dir_.path() + "/" + name;
    base::WriteFileForTest(path, text);
    return path;
  }
  // Runs the whole path from text to outcome. Report is false, so no spam headers or subject tag
  // are written into the file.
  ScoreOutcome Score(const std::string& rules, const std::string& message, ScoringFacts facts = {}) {
    return ScoreMessage(Write(message), facts, false, Rules(rules));
  }
  base::TempDirForTest dir_;
};

// Shared by several tests, whose expected hits depend on its exact bytes: an encoded subject, a
// folded field, a bracketed relay address, a date with a zone, and an http link standing before an
// https one. A changed word here can move the golden scores.
const std::string kMessage =
    "Received: from relay.example ([192.0.2.7]) by mx.example\r\n"
    "From: \"Ann Example\" <Ann@Example.test> (work)\r\n"
    "To: bob@example.net\r\n"
    "Cc: carl@example.net\r\n"
    "Subject: =?utf-8?q?Cheap_pills?= today\r\n"
    "Message-Id: <abc@example.test>\r\n"
    "Date: Tue, 15 Dec 2026 12:00:00 +0200\r\n"
    "X-Folded: one\r\n"
    "\ttwo\r\n"
    "\r\n"
    "Buy now at http://shop.example.test/offer and https://secure.example.test/x\r\n"
    "FREE money\r\n";

TEST_F(RuleScoringTest, HeaderAccess) {
  ScoredMessage msg;
  ASSERT_TRUE(ParseScoredMessage(Write(kMessage), Rules(""), {}, msg));
  struct Case {
    const char* name;
    std::string want;
    bool found;
  };
  // The suffix picks the form of the value: "Subject" is decoded, with "_" read as a space, while
  // "Subject:raw" keeps the encoded word. ToCc joins the two fields with a line end, and a folded
  // value is unfolded to one space.
  const std::vector<Case> cases = {
      {"From:addr", "Ann@Example.test", true},
      {"Subject", "Cheap pills today", true},
      {"Subject:raw", "=?utf-8?q?Cheap_pills?= today", true},
      {"ToCc", "bob@example.net\r\ncarl@example.net", true},
      {"X-Folded", "one two", true},
      {"x-folded", "one two", true},
      {"MESSAGEID", "<abc@example.test>", true},
      {"X-Missing", "", false},
  };
  for (const Case& c : cases) {
    // Starts as the opposite of the expected answer, so the check fails if RuleHeader leaves the
    // flag untouched.
    bool found = !c.found;
    EXPECT_EQ(RuleHeader(msg, c.name, &found), c.want) << c.name;
    EXPECT_EQ(found, c.found) << c.name;
  }
  // rfind with position 0 can only match at the start, so this is a prefix test. ALL begins with a
  // line end, which lets a pattern that expects one before a field name match the first field too.
  EXPECT_EQ(RuleHeader(msg, "ALL").rfind("\r\nReceived: from relay", 0), 0u);
  EXPECT_EQ(msg.relay_address, "192.0.2.7");
  EXPECT_EQ(msg.uri_list, "https://secure.example.test/x\r\nhttp://shop.example.test/offer\r\n")
      << "links by prefix, https first";
  // Dates are days with the time as a fraction: 15 Dec 2026 is day 46371 and noon adds 0.5. The
  // zone +0200 is ahead of UTC, so 2/24 is taken off.
  EXPECT_DOUBLE_EQ(msg.message_date, 46371.5 - 2.0 / 24) << "12:00 at +0200 is 10:00 UTC";
}

TEST_F(RuleScoringTest, RelayAddressIsAnAddressOrNothing) {
  // The whole bracket content has to be an address: text after a valid one, a host name or an
  // octet above 255 gives the empty string, not a partial result. The "IPv6:" prefix stays in the
  // value.
  const struct {
    const char* received;
    const char* relay;
  } cases[] = {
      {"Received: from x ([192.0.2.7])\r\n", "192.0.2.7"},
      {"Received: from x ([IPv6:2001:db8::1])\r\n", "IPv6:2001:db8::1"},
      {"Received: from x ([mail.example.test])\r\n", ""},
      {"Received: from x ([10.0.0.1; evil])\r\n", ""},
      {"Received: from x ([300.1.1.1])\r\n", ""},
      {"Received: from x (no brackets)\r\n", ""},
  };
  for (const auto& c : cases) {
    ScoredMessage msg;
    ASSERT_TRUE(ParseScoredMessage(Write(std::string(c.received) + "\r\nbody\r\n"), Rules(""), {}, msg));
    EXPECT_EQ(msg.relay_address, c.relay) << c.received;
  }
}

TEST_F(RuleScoringTest, GoldenScores) {
  // DEFAULTED hits because the if-unset text "none" stands in for the absent header, while NO_XY
  // has no such default and stays 0, which is what META_SUB and META_NOT rely on. META_SUM reads 1
  // + 1 + 1 = 3, above 2. META_BROKEN does not parse and so does not hit.
  const std::string rules =
      "body FREE /free money/i\n"
      "header SUBJ Subject =~ /cheap pills/i\n"
      "header FROM_ADDR From:addr =~ /^ann\\@example\\.test$/i\n"
      "header NO_XY X-Absent !~ /x/\n"
      "header DEFAULTED X-Absent =~ /^none$/ [if-unset: none]\n"
      "header NEG_PRESENT Subject !~ /nothing like this/\n"
      "uri SHOP /shop\\.example\\.test/\n"
      "rawbody RAW /Buy now/\n"
      "full FULL /^Cc: carl/m\n"
      "header EXISTS exists:X-Folded\n"
      "body ZERO /money/\nscore ZERO 0\n"
      "body __SUB /Buy/\n"
      "body HALF /now/\nscore HALF 0.5\n"
      "meta META_BOTH FREE && SUBJ\n"
      "meta META_HALF HALF && FREE\n"
      "meta META_ZERO ZERO || __NOPE\n"
      "meta META_SUB __SUB && !NO_XY\n"
      "meta META_NOT !NO_XY\n"
      "meta META_NOT_MISS !__NOPE\n"
      "meta META_SUM (FREE + SUBJ + SHOP) > 2\n"
      "meta META_LATER META_AFTER\n"
      "meta META_AFTER FREE\n"
      "meta META_BROKEN (FREE &&\n"
      "score META_SUM 2.5\n";
  const ScoreOutcome out = Score(rules, kMessage);
  ASSERT_TRUE(out.read);
  // The list follows definition order, not the order of evaluation: META_LATER is printed before
  // META_AFTER although it needs that rule's value first.
  EXPECT_EQ(out.hit_list,
            "FREE=1.00\r\nSUBJ=1.00\r\nFROM_ADDR=1.00\r\nDEFAULTED=1.00\r\nNEG_PRESENT=1.00\r\nSHOP=1.00\r\n"
            "RAW=1.00\r\nFULL=1.00\r\nEXISTS=1.00\r\nHALF=0.50\r\nMETA_BOTH=1.00\r\nMETA_HALF=1.00\r\nMETA_SUB=1.00\r\n"
            "META_NOT=1.00\r\nMETA_NOT_MISS=1.00\r\nMETA_SUM=2.50\r\nMETA_LATER=1.00\r\nMETA_AFTER=1.00\r\n")
      << "NO_XY: '!~' on an absent header does not hit; ZERO is not evaluated, so META_ZERO sees 0; META_HALF "
         "sees HALF (0.5) as a hit; __SUB hits without a score; META_LATER sees META_AFTER, defined after it";
  // Nine pattern rules at 1 and HALF at 0.5 make 9.5; the five meta rules up to META_NOT_MISS
  // bring 14.5, META_SUM adds 2.5 and the last two add 1 each, giving 19.
  EXPECT_DOUBLE_EQ(out.total, 19.0);
}

// Meta rules run after the meta rules they name, wherever those are
// defined, and read a meta rule's value; in a cycle the names of the
// cycle read 0 and the rest of the expression counts.
TEST_F(RuleScoringTest, MetaRulesReadTheMetaRulesTheyNameWhereverDefined) {
  // Names starting with "__" feed the meta rules but never appear in a hit list, so the expected
  // lists below hold meta names only. The word boundaries keep the three words independent of each
  // other.
  const std::string words = "body __A /\\bwa\\b/\nbody __B /\\bwb\\b/\nbody __C /\\bwc\\b/\n";
  // In the negative case __D is 1 - 3 = -2; it is not zero, so it holds, but it is handed on as 1,
  // and therefore ONE hits and NEG does not. In the first cycle CA reads CB as 0 and hits through
  // __A, while CB reads CA as 0 and lacks __B.
  const struct {
    const char* rules;
    const char* body;
    const char* want;  // the hit list
    const char* why;
  } cases[] = {
      {"meta FWD __LATER\nmeta __LATER __A\n", "wa", "FWD=1.00\r\n", "a meta rule named before its definition"},
      {"meta T3 T2 && __C\nmeta T2 T1\nmeta T1 __A\n", "wa wc", "T3=1.00\r\nT2=1.00\r\nT1=1.00\r\n",
       "a chain defined in reverse"},
      {"meta ALL __N > 2\nmeta __N __A + __B + __C\n", "wa wb wc", "ALL=1.00\r\n", "a meta rule's value: 3"},
      {"meta ALL __N > 2\nmeta __N __A + __B + __C\n", "wa wb", "", "2 is not above 2"},
      {"meta __N __A + __B\nmeta TWO __N == 2\nmeta ONE __N == 1\n", "wa wb", "TWO=1.00\r\n", ""},
      {"meta __H __A / 2\nmeta HALF __H == 0.5\n", "wa", "HALF=1.00\r\n", "a value below 1 stays"},
      {"meta __D __A - 3\nmeta ONE __D == 1\nmeta NEG __D < 0\n", "wa", "ONE=1.00\r\n",
       "a negative value that holds reads 1"},
      {"meta SELF SELF || __A\n", "wa", "SELF=1.00\r\n", "a meta rule naming itself reads itself as 0"},
      {"meta SELF !SELF && __A\n", "wa", "SELF=1.00\r\n", ""},
      {"meta CA CB || __A\nmeta CB CA || __B\n", "wa", "CA=1.00\r\n",
       "in a cycle each reads the other as 0: CB does not see CA"},
      {"meta CA CB || __A\nmeta CB CA || __B\nmeta OUT CA && CB\nmeta OUT2 CA || CB\n", "wa",
       "CA=1.00\r\nOUT2=1.00\r\n", "a rule outside the cycle reads the values its rules got"},
      {"meta CA CB && __A\nmeta CB CA && __B\n", "wa wb", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Score(words + c.rules, "Subject: s\r\n\r\n" + std::string(c.body) + "\r\n").hit_list, c.want)
        << c.rules << "(" << c.why << ")";
  }
}

TEST_F(RuleScoringTest, CapTrustedRelaysAndScoreSets) {
  std::string many;
  for (int i = 0; i < 15; ++i) many += "body R" + std::to_string(i) + " /money/\nscore R" + std::to_string(i) + " 100\n";
  EXPECT_DOUBLE_EQ(Score(many, kMessage).total, 1000) << "1500 is capped";
  EXPECT_DOUBLE_EQ(Score(many + "trusted_networks 192.0.2.\n", kMessage).total, 0) << "a trusted relay";
  EXPECT_DOUBLE_EQ(Score("body A /money/\ntrusted_networks 192.0.2.\nrequired_hits 5\n", kMessage).total, 1)
      << "below the required hits a trusted relay keeps its score";
  // The four scores belong to four settings: neither Bayes nor DNS, DNS only, Bayes only, both.
  // The total therefore names the column that was chosen.
  const std::string sets = "body A /money/\nscore A 1 2 3 4\n";
  ScoringFacts bayes;
  bayes.bayes_in_use = true;
  EXPECT_DOUBLE_EQ(Score(sets, kMessage).total, 1);
  EXPECT_DOUBLE_EQ(Score(sets + "dns_available yes\n", kMessage).total, 2);
  EXPECT_DOUBLE_EQ(Score(sets, kMessage, bayes).total, 3);
  EXPECT_DOUBLE_EQ(Score(sets + "dns_available yes\n", kMessage, bayes).total, 4);
  // Bayes counts only when the facts and the rule settings both allow it: "use_bayes 0" overrules
  // bayes_in_use and leads back to the first column.
  EXPECT_DOUBLE_EQ(Score(sets + "use_bayes 0\n", kMessage, bayes).total, 1);
  EXPECT_FALSE(ScoreMessage(dir_.path() + "/missing", {}, false, Rules(sets)).read);
}

TEST_F(RuleScoringTest, ExistingSpamFieldsLeaveTheFileInAnyCase) {
  // The second field is folded, so its continuation line has to go with it; left behind, it would
  // become part of the From field. The last line looks like a forged field but stands after the
  // empty line and must stay.
  const std::string file = Write(
      "X-Spam-Flag: YES\r\nFrom: a@example.test\r\nX-SPAM-Status: forged\r\n  folded\r\nx-spam-level: ***\r\n"
      "Subject: s\r\n\r\nX-Spam-Flag: in the body stays\r\n");
  ScoredMessage msg;
  ASSERT_TRUE(ParseScoredMessage(file, Rules(""), {}, msg));
  EXPECT_EQ(base::ReadFileForTest(file), "From: a@example.test\r\nSubject: s\r\n\r\nX-Spam-Flag: in the body stays\r\n");
}

TEST_F(RuleScoringTest, HostilePatternsAndTextsEndPromptly) {
  // The closing "!" keeps the run of 200000 letters from ending at the line end. Nested repeats
  // such as (a+)+ then have a huge number of ways to split the run, so only the search limits end
  // the attempt.
  std::string body(200000, 'a');
  body += "!";
  const ScoreOutcome out = Score("body EXPLODE /(a+)+$/\nbody NEST /((a*)*)*b/\n", "Subject: x\r\n\r\n" + body + "\r\n");
  EXPECT_TRUE(out.read);
  EXPECT_EQ(out.hit_list, "") << "a pattern past its limits is no match";
  ScoredMessage msg;
  ASSERT_TRUE(ParseScoredMessage(Write("Subject: x\r\n\r\nno links\r\n"), Rules("body A /x/\nbody B /y/\n"), {}, msg));
  // Unbalanced brackets, missing operands, an oversized number and a division by zero must all
  // come back as a plain result, since rule text of this kind reaches EvalMeta during scoring.
  // Only the absence of an exception is checked here.
  for (const char* e : {"((((", "A &&", "!", "!!", "!(", "A || || B", "99999999999999", "A / 0", "!!A", "!(A && !B)"}) {
    EXPECT_NO_THROW((void)EvalMeta(msg, e)) << e;
  }
  // Values stand in definition order, so A reads 1 and B reads 0 without any rule being run.
  msg.values = {1, 0};
  EXPECT_TRUE(EvalMeta(msg, "!!A"));
  EXPECT_TRUE(EvalMeta(msg, "!(B && A)"));
  EXPECT_FALSE(EvalMeta(msg, "!(A || B)"));
  EXPECT_TRUE(EvalMeta(msg, "A != B"));
}

TEST_F(RuleScoringTest, BareWwwLinkAndDates) {
  ScoredMessage msg;
  ASSERT_TRUE(ParseScoredMessage(Write("Subject: x\r\n\r\nvisit www.example.test/page today\r\n"), Rules(""), {}, msg));
  EXPECT_EQ(msg.uri_list, "http://www.example.test") << "the host, without a line end";
  // A date that lacks the weekday, names a day the month does not have or has an hour above 23
  // gives 0. The zone -0500 is behind UTC, so 5/24 is added.
  const struct {
    const char* date;
    double want;
  } dates[] = {
      {"Tue, 15 Dec 2026 12:00:00 +0000", 46371.5},
      {"Tue, 15 Dec 2026 12:00:00 -0500", 46371.5 + 5.0 / 24},
      {"Tue, 15 Dec 2026 12:00:00", 46371.5},  // no zone: +0000
      {"15 Dec 2026 12:00:00 +0000", 0},
      {"Tue, 31 Feb 2026 12:00:00 +0000", 0},
      {"Tue, 15 Dec 2026 25:00:00 +0000", 0},
      {"garbage", 0},
  };
  for (const auto& d : dates) {
    // The same record is filled again for each date, so a value left over from an earlier valid
    // row would show up in the rows that expect 0.
    ASSERT_TRUE(ParseScoredMessage(Write(std::string("Date: ") + d.date + "\r\n\r\nx\r\n"), Rules(""), {}, msg));
    EXPECT_DOUBLE_EQ(msg.message_date, d.want) << d.date;
  }
}

// `piece` repeated until the text holds at least `bytes`.
std::string Repeated(const std::string& piece, size_t bytes) {
  std::string t;
  while (t.size() < bytes) t += piece;
  return t;
}

// Body and rawbody rules are tested line by line: "^" and "$" hold at the
// lines of their text; full rules see the stored text as one.
TEST_F(RuleScoringTest, BodyRulesAnchorAtLines) {
  // RAW_EOL hits in the middle of the message because "$" holds at the end of the "Dear Friend,"
  // line. FULL_START has no m flag, so its "^" holds only at the start of the stored text, which
  // is the Subject field.
  const ScoreOutcome out = Score(
      "body DEAR /^\\s*Dear Friend\\b/i\n"
      "body SINGLE /^\\s?\\S{1,60}\\s?$/\n"
      "rawbody RAW_EOL /friend,$/i\n"
      "full FULL_START /^Dear/\n"
      "body NO_DOT /Friend.Kindly/\n",
      "Subject: a few words here\r\n\r\nHello there.\r\nDear Friend,\r\nKindly reply.\r\n");
  EXPECT_EQ(out.hit_list, "DEAR=1.00\r\nRAW_EOL=1.00\r\n")
      << "SINGLE: no line of one word; FULL_START: the stored text starts with its header; '.' never crosses a line";
}

// A uri rule searches each link on its own: a pattern that would match
// only across the line end between two links does not hit, with the
// matcher and without it; patterns within one link hit, "^" and "$" at
// its ends.
TEST_F(RuleScoringTest, UriRulesSearchEachLinkOnItsOwn) {
  // Each ACROSS rule would match the list searched as one text. ACROSS_CLASS, for example, needs
  // seven characters without a dot after "one.test": the link itself offers only the four of
  // "/abc", but running on over the line end would offer more.
  const std::string rules =
      "uri ACROSS_SPACE /abc\\s+http/\n"
      "uri ACROSS_CLASS /one\\.test[^.]{7,}/\n"
      "uri ACROSS_TWO /abc.{0,4}http/s\n"
      "uri FIRST /one\\.test\\/abc/\n"
      "uri SECOND_WHOLE /^http:\\/\\/two\\.test\\/def$/\n"
      "uri FIRST_END /abc$/\n"
      "uri ANY_LINK /^https?:/\n";
  const std::string message = "Subject: links\r\n\r\nsee http://one.test/abc\r\nand http://two.test/def\r\n";
  const auto with = Rules(rules);
  // The shared set is const, so the matcher is taken out of a copy. Without it the rules search
  // with no scan before them, and the hit list has to come out the same.
  auto without = std::make_shared<RuleSet>(*with);
  without->matcher = nullptr;
  // Both entries of the braced list must have one type, hence the explicit conversion of the copy
  // to a pointer to const.
  for (const auto& set : {with, std::shared_ptr<const RuleSet>(without)}) {
    const ScoreOutcome out = ScoreMessage(Write(message), {}, false, set);
    ASSERT_TRUE(out.read);
    EXPECT_EQ(out.hit_list, "FIRST=1.00\r\nSECOND_WHOLE=1.00\r\nFIRST_END=1.00\r\nANY_LINK=1.00\r\n")
        << (set->matcher ? "with" : "without") << " the matcher";
  }
  ScoredMessage msg;
  ASSERT_TRUE(ParseScoredMessage(Write(message), with, {}, msg));
  EXPECT_EQ(msg.uri_list, "http://one.test/abc\r\nhttp://two.test/def\r\n") << "the list the rules read";
}

// The links of the text: each ends where a link ends; links nested in
// links are kept, and the list never grows past max(kUriListMinBytes, the
// raw body) however many prefixes a line repeats.
TEST_F(RuleScoringTest, LinkListGrowsWithTheText) {
  // A space, a quote or a line end closes a link, but a tab does not, so the third case keeps two
  // addresses in one entry. A prefix inside a link starts a further entry, and "%41" is decoded to
  // "A".
  const struct Case {
    std::string body;
    std::string want;  // "" when only the size is checked
  } cases[] = {
      {"go http://a.test/r?u=http://b.test/x now\r\n", "http://a.test/r?u=http://b.test/x\r\nhttp://b.test/x\r\n"},
      {"<a href=\"https://a.test/%41\">x</a> mailto:ann@b.test\r\n", "https://a.test/A\r\nmailto:ann@b.test\r\n"},
      {"http://\r\nhttp://a.test\thttp://b.test/\r\n", "http://\r\nhttp://a.test\thttp://b.test/\r\nhttp://b.test/\r\n"},
      {Repeated("http://", 64 * 1024) + "\r\n", ""},
      {Repeated("http://", 1024 * 1024) + "\r\n", ""},
  };
  for (const Case& c : cases) {
    ScoredMessage msg;
    ASSERT_TRUE(ParseScoredMessage(Write("Subject: x\r\n\r\n" + c.body), Rules(""), {}, msg));
    if (!c.want.empty()) {
      EXPECT_EQ(msg.uri_list, c.want) << c.body;
      continue;
    }
    // Every repeated prefix starts a link that runs to the end of the line. Listed in full, the
    // 9363 prefixes of the smaller text alone would need about 307 million bytes, which is why the
    // list has a bound.
    EXPECT_LE(msg.uri_list.size(), std::max(kUriListMinBytes, msg.raw_body.size()))
        << "got a list of " << msg.uri_list.size() << " bytes from a text of " << msg.raw_body.size();
    EXPECT_EQ(msg.uri_list.rfind("http://http://", 0), 0u) << "the first link is listed whole";
  }
}

// A forged "X-Spam-" field leaves the file wherever it stands in a header
// of any length; the body keeps its look-alikes.
TEST_F(RuleScoringTest, SpamFieldsLeaveHeadersOfAnyLength) {
  // About 122 KB of valid fields, so a forged field placed after them is found only if the reading
  // goes through the whole header.
  std::string header;
  for (int i = 0; i < 3000; ++i) header += "Received: from hop" + std::to_string(i) + " by relay.example\r\n";
  // In the last case the line "." is neither a field nor a continuation, so it ends the header
  // without an empty line. The "X-Spam-Flag" line after it is body text and stays.
  const struct Case {
    std::string in, want;
  } cases[] = {
      {header + "X-Spam-Flag: NO\r\nSubject: s\r\n\r\nbody\r\n", header + "Subject: s\r\n\r\nbody\r\n"},
      {"X-Spam-Status: No,\r\n\tscore=-5\r\n" + header + "\r\nX-Spam-Flag: NO\r\n",
       header + "\r\nX-Spam-Flag: NO\r\n"},
      {header + "x-spam-level: \r\n.\r\nX-Spam-Flag: body of a flat message\r\n",
       header + ".\r\nX-Spam-Flag: body of a flat message\r\n"},
  };
  for (const Case& c : cases) {
    const std::string file = Write(c.in);
    ScoredMessage msg;
    ASSERT_TRUE(ParseScoredMessage(file, Rules(""), {}, msg));
    const std::string got = base::ReadFileForTest(file);
    EXPECT_EQ(got.size(), c.want.size());
    // Compared as a bool so that a failure does not print two texts of this size; the size check
    // before it gives the first hint.
    EXPECT_TRUE(got == c.want) << "a forged field stayed, or the rest changed";
  }
}

// The rules of one message share a time budget: past it the rules not yet
// tried do not hit, and one log line names the message.
TEST_F(RuleScoringTest, RulesStopAtTheirTimeBudget) {
  // The needle stands after the first megabyte, so FIRST hits only when the whole body is
  // searched.
  std::string body;
  for (int i = 0; body.size() < 1024 * 1024; ++i) body += "w" + std::to_string(i % 5000) + " ";
  body += "needle\r\n";
  std::string rules = "body FIRST /needle/\n";
  // "(?x)" keeps the matcher from turning these rules away unsearched
  // (it does not read that mode): each searches the whole body.
  for (int i = 0; i < 3000; ++i) rules += "body R" + std::to_string(i) + " /(?x)\\s+z" + std::to_string(i) + "\\b/\n";
  // NOT_LAST would hit if meta rules still ran after the budget, since LAST reads 0 by then. Its
  // absence from the hit list shows that they stop as well.
  rules += "body LAST /needle/\nmeta NOT_LAST !LAST\n";
  std::vector<std::string> lines;
  // The sink refers to the local vector, so the previous one must be back before this function
  // returns. No ASSERT stands between the two calls, because a failing one would leave early and
  // skip the restoring.
  const store::LogSink previous = store::SetLogSink([&](const store::LogLine& l) { lines.push_back(l.text); });
  ScoringFacts facts;
  facts.rule_time = std::chrono::milliseconds(200);
  facts.label = "<id@example.test>";
  // The set is built and the file written before the clock starts, so the measured time covers the
  // scoring alone.
  const auto set = Rules(rules);
  const std::string file = Write("Subject: s\r\n\r\n" + body);
  const auto started = std::chrono::steady_clock::now();
  const ScoreOutcome out = ScoreMessage(file, facts, false, set);
  const auto took = std::chrono::steady_clock::now() - started;
  store::SetLogSink(previous);
  EXPECT_TRUE(out.out_of_time);
  EXPECT_EQ(out.hit_list, "FIRST=1.00\r\n") << "rules past the budget do not hit, meta rules included";
  EXPECT_LT(took, std::chrono::seconds(10)) << "the budget is 200 ms (the message is read besides)";
  // Has to be an ASSERT: the next check reads the first line and must not run on an empty vector.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Rules of message <id@example.test> took their whole time; the remaining ones do not hit");
  facts.rule_time = kRuleTimePerMessage;
  EXPECT_FALSE(Score("body LAST /needle/\n", "Subject: s\r\n\r\n" + body, facts).out_of_time);
}

// Scorings on eight threads while the rule set is swapped: each keeps the
// set it began with (run under ThreadSanitizer by `make test SANITIZE=thread`).
TEST_F(RuleScoringTest, ScoringWhileRulesReload) {
  base::TempDirForTest rules_dir;
  base::PutFileForTest(rules_dir.path() + "/10_a.cf", "body A /money/\nscore A 2\n");
  RuleEngine engine;
  auto first = engine.Load(rules_dir.path(), false);
  // All threads can read this one file at once: it has no "X-Spam-" field to remove and report is
  // false, so no scoring rewrites it.
  const std::string file = Write(kMessage);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      while (!stop) {
        // Taken once and used for both the scoring and the lookup. A second call to Current could
        // return a newer set, and the total would be judged against the wrong rules.
        auto rules = engine.Current();
        const double total = ScoreMessage(file, {}, false, rules).total;
        const bool a = rules->Find("A") >= 0;
        // A set holds either A with score 2 or B with the default 1, and the message contains
        // "money", so no other total is right. Both numbers are exact as doubles, which makes the
        // plain comparison sound.
        if (total != (a ? 2.0 : 1.0)) ++bad;
      }
    });
  }
  // Even rounds define A in both files, where it must still count once; odd rounds leave only B.
  // Both files are written before Load, and by the same thread, so no load reads a half-changed
  // pair.
  for (int i = 0; i < 20; ++i) {
    base::PutFileForTest(rules_dir.path() + "/local.cf", i % 2 ? "body B /money/\n" : "body A /money/\nscore A 2\n");
    base::PutFileForTest(rules_dir.path() + "/10_a.cf", i % 2 ? "" : "body A /money/\nscore A 2\n");
    (void)engine.Load(rules_dir.path(), i % 2 == 1);
  }
  // Must come before the joins, as the threads loop until they see it. The joins in turn must come
  // before the engine and the counters, which the threads use by reference, go out of scope.
  stop = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace antispam
