/*
 * Checks how rule text becomes a RuleSet and when the engine reads a folder again. The parsing
 * tests hand text to Parse and read the finished set back, mostly rule by rule through RuleOf,
 * with tables of cases. The fixture tests write rule files into a temporary folder and load them
 * through LoadRuleFiles, an engine of their own or the process-wide one. Tests that expect log
 * lines replace the log sink around the parse and then put the old one back.
 */
#include "antispam/rules/rule_set.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "antispam/spam_settings.h"
#include "base/host_address.h"
#include "base/test_support.h"
#include "store/log/log.h"

namespace antispam {
namespace {

// Ends with Finish rather than FinishRules, so the set has its defaults filled in, its meta rules
// parsed and ordered, and its matcher built.
std::shared_ptr<RuleSet> Parse(const std::string& text) {
  RuleSetBuilder b;
  b.AddFileText(text);
  return b.Finish();
}

// A missing name fails the test without ending it, and the caller goes on with an empty rule
// instead of indexing with -1. The reference points into `s`, so the set must be held for as long
// as the rule is read.
const Rule& RuleOf(const RuleSet& s, const std::string& name) {
  const int at = s.Find(name);
  EXPECT_GE(at, 0) << name;
  // Static because a reference to it leaves the function.
  static const Rule none;
  return at < 0 ? none : s.rules[static_cast<size_t>(at)];
}

// One text with a line for every rule kind and several ways to write a test. Sixteen lines go in
// and twelve rules come out; the last four lines must leave no trace.
TEST(RuleSetTest, RuleDefinitions) {
  const auto s = Parse(
      "header X From =~ /abc/i [if-unset: none]\n"
      "header MID MESSAGEID =~ /x/\n"
      "uri U1 /example\\.test/\n"
      "body Y m{a/b}s\n"
      "body HASH /a\\#b/ # a comment\n"
      "header NEG Subject !~ /^Re:/\n"
      "header E eval:check_rbl('x', 'zen.test.')\n"
      "header H exists:X-Foo\n"
      "rawbody R /\\bfree\\b/\n"
      "full F /^Received:/m\n"
      "meta M (X && !Y) || Z\n"
      "body A_RULE_NAME_LONGER_THAN_THIRTY_TWO_CHARS /x/\n"
      "body BAD /unclosed(/\n"
      "body NOSLASH abc\n"
      "body EMPTY\n"
      "unknown_keyword W /x/\n");
  struct Case {
    const char* name;
    RuleKind kind;
    RuleTest test;
    const char* text;
    int flags;
    const char* target;
    const char* argument;
  };
  // In the flags column the letter i adds 1, m adds 4 and s adds 8, on top of the 256 that every
  // pattern row has. The 4 also comes without an m for uri rules and for the MESSAGEID header, so
  // /x/ gives 260 there but 256 in a body rule.
  const Case cases[] = {
      {"X", RuleKind::kHeader, RuleTest::kPattern, "/abc/i", 257, "From", "none"},
      {"MID", RuleKind::kHeader, RuleTest::kPattern, "/x/", 260, "MESSAGEID", ""},
      {"U1", RuleKind::kUri, RuleTest::kPattern, "/example\\.test/", 260, "", ""},
      {"Y", RuleKind::kBody, RuleTest::kPattern, "/a/b/s", 264, "", ""},
      {"HASH", RuleKind::kBody, RuleTest::kPattern, "/a#b/", 256, "", ""},
      {"NEG", RuleKind::kHeader, RuleTest::kPattern, "/^Re:/", 256, "Subject", ""},
      {"E", RuleKind::kHeader, RuleTest::kEval, "eval:check_rbl('x', 'zen.test.')", 0, "check_rbl",
       "'x', 'zen.test.'"},
      {"H", RuleKind::kHeader, RuleTest::kExists, "exists:X-Foo", 0, "X-Foo", ""},
      {"R", RuleKind::kRawBody, RuleTest::kPattern, "/\\bfree\\b/", 256, "", ""},
      {"F", RuleKind::kFull, RuleTest::kPattern, "/^Received:/m", 260, "", ""},
      {"M", RuleKind::kMeta, RuleTest::kNone, "(X && !Y) || Z", 0, "", ""},
      {"A_RULE_NAME_LONGER_THAN_THIRTY_TWO_CHARS", RuleKind::kBody, RuleTest::kPattern, "/x/", 256, "", ""},
  };
  for (const Case& c : cases) {
    const Rule& r = RuleOf(*s, c.name);
    EXPECT_EQ(r.name, c.name);
    EXPECT_EQ(r.kind, c.kind) << c.name;
    EXPECT_EQ(r.test, c.test) << c.name;
    EXPECT_EQ(r.text, c.text) << c.name;
    // Rows without a pattern write 0 for the flags, but that number is not compared.
    if (c.test == RuleTest::kPattern) {
      EXPECT_EQ(r.pattern_flags, c.flags) << c.name;
      EXPECT_NE(r.pattern, nullptr) << c.name;
    }
    EXPECT_EQ(r.target, c.target) << c.name;
    EXPECT_EQ(r.argument, c.argument) << c.name;
  }
  EXPECT_TRUE(RuleOf(*s, "NEG").negate);
  EXPECT_FALSE(RuleOf(*s, "X").negate);
  // Four different reasons to drop a line: a pattern that does not compile, a text that opens with
  // no delimiter, no text at all, and an unknown keyword.
  for (const char* dropped : {"BAD", "NOSLASH", "EMPTY", "W"}) EXPECT_EQ(s->Find(dropped), -1) << dropped;
  EXPECT_EQ(s->rules.size(), 12u);
  EXPECT_EQ(s->rules.front().name, "X") << "definition order";
  EXPECT_EQ(s->rules.back().name, "A_RULE_NAME_LONGER_THAN_THIRTY_TWO_CHARS");
}

// Lines that change a rule work on a rule that already exists, so their order counts. The 5 for
// EARLY comes one line too soon and is lost, and the lines for NOSUCH do not create a rule.
TEST(RuleSetTest, ScoresDescriptionsAndRedefinitions) {
  const auto s = Parse(
      "score EARLY 5\n"
      "body EARLY /x/\n"
      "body Z /z/\n"
      "body T_Z /t/\n"
      "body TWO /2/\n"
      "body FOUR /4/\n"
      "score Z\n"
      "score T_Z\n"
      "score TWO 1 2\n"
      "score FOUR 0.5 1,5 2.25 -3\n"
      "describe Z  Zed is a rule whose description is longer than fifty characters in all\n"
      "uridnsbl URIBL zone.test. A\n"
      "score URIBL 4\n"
      "body URIBL /redefined/\n"
      "score NOSUCH 3\n"
      "describe NOSUCH text\n");
  struct Case {
    const char* name;
    std::array<double, 4> scores;
    bool multiple;
  };
  // A score line without a number leaves Z at 1 and T_Z at 0.01. One number fills all four sets,
  // as the 4 of URIBL does. Several are taken by position and the sets left over get 0, so "1 2"
  // becomes 1, 2, 0, 0. A comma counts as the decimal point: 1,5 is 1.5.
  const Case cases[] = {
      {"EARLY", {1, 1, 1, 1}, false},  // a score before the definition has no effect
      {"Z", {1, 1, 1, 1}, false},
      {"T_Z", {0.01, 0.01, 0.01, 0.01}, false},
      {"TWO", {1, 2, 0, 0}, true},
      {"FOUR", {0.5, 1.5, 2.25, -3}, true},
      {"URIBL", {4, 4, 4, 4}, false},  // a redefinition keeps the score its own line gave
  };
  for (const Case& c : cases) {
    const Rule& r = RuleOf(*s, c.name);
    for (int i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(r.Score(i), c.scores[static_cast<size_t>(i)]) << c.name << " " << i;
    EXPECT_EQ(r.multiple_scores, c.multiple) << c.name;
  }
  EXPECT_EQ(RuleOf(*s, "Z").Score(4), 0);
  EXPECT_EQ(RuleOf(*s, "Z").description, "Zed is a rule whose description is longer than fif");
  const Rule& uribl = RuleOf(*s, "URIBL");
  EXPECT_EQ(uribl.kind, RuleKind::kBody);
  EXPECT_EQ(uribl.sub_kind, RuleSubKind::kUriDnsbl) << "a redefinition keeps the sub-kind";
  EXPECT_EQ(uribl.zone_text, "zone.test. A") << "and the zone";
  EXPECT_EQ(s->Find("NOSUCH"), -1);
}

// Patterns are delimited as Perl reads a match operator: "/.../" or "m"
// with any delimiter, bracketing pairs closing with their partner.
TEST(RuleSetTest, PatternDelimiters) {
  const struct Case {
    // The first row writes \# because comments are stripped before the pattern is read; a bare #
    // would cut the line off inside the character class.
    const char* line;
    // The text is rewritten with slashes whatever the delimiter was, and slashes inside it are not
    // escaped: m!a/b!s is stored as /a/b/s. Splitting the text at its second slash therefore does
    // not give the pattern back.
    const char* text;  // "" when the rule is dropped
    int flags;
  } cases[] = {
      {"uri T m%^https?://[^/?&\\#]*[bcdf]{7}%i", "/^https?://[^/?&#]*[bcdf]{7}/i", 261},
      {"uri T m,^http://si20.com/auth,", "/^http://si20.com/auth/", 260},
      {"body T m!a/b!s", "/a/b/s", 264},
      {"body T m{a{1,2}}", "/a{1,2}/", 256},
      {"body T m(a|b)i", "/a|b/i", 257},
      {"body T m[x]", "/x/", 256},
      {"body T m<x>", "/x/", 256},
      {"header T Subject =~ m'x'", "/x/", 256},
      {"body T mxabcx", "", 0},
      {"body T m x ", "", 0},
      {"body T m%unclosed", "", 0},
  };
  // Bracketing pairs nest: in m{a{1,2}} the first closing brace belongs to the quantifier and the
  // last one ends the pattern. A letter or a blank after the m is not taken as a delimiter, so
  // those two rows are dropped, as is the row whose delimiter does not come a second time.
  for (const Case& c : cases) {
    const auto s = Parse(c.line);
    if (c.text[0] == '\0') {
      EXPECT_EQ(s->Find("T"), -1) << c.line << ": got a rule, want it dropped";
      continue;
    }
    const Rule& r = RuleOf(*s, "T");
    EXPECT_EQ(r.text, c.text) << c.line;
    EXPECT_EQ(r.pattern_flags, c.flags) << c.line;
    EXPECT_EQ(r.test, RuleTest::kPattern) << c.line;
  }
}

// A rule defined again is the new definition; only what lines of their
// own set (score, description, the URI list of the name) carries over.
TEST(RuleSetTest, RedefinitionIsTheNewDefinition) {
  const struct Case {
    const char* text;
    RuleKind kind;
    RuleTest test;
    bool negate;
    const char* target;
    const char* argument;
    double score;
    const char* why;
  } cases[] = {
      {"header T Subject !~ /free/\nscore T 2\nbody T /free/\n", RuleKind::kBody, RuleTest::kPattern, false, "", "", 2,
       "a negated header rule defined again as a body rule is not negated"},
      {"header T X-A =~ /^x$/ [if-unset: x]\nheader T X-B =~ /^y$/\n", RuleKind::kHeader, RuleTest::kPattern, false,
       "X-B", "", 1, "the default of the old header does not survive"},
      {"body T /x/\nscore T 3\nmeta T A && B\n", RuleKind::kMeta, RuleTest::kNone, false, "", "", 3,
       "a body rule defined again as a meta rule is a meta rule"},
      {"meta T A && B\nbody T /x/\n", RuleKind::kBody, RuleTest::kPattern, false, "", "", 1,
       "a meta rule defined again as a body rule"},
      {"header T eval:check_rbl('a', 'z.test.')\nheader T From =~ /x/\n", RuleKind::kHeader, RuleTest::kPattern,
       false, "From", "", 1, "an eval rule defined again loses its call"},
      {"header T From =~ /x/\nscore T 5\nbody T /unclosed(/\n", RuleKind::kHeader, RuleTest::kPattern, false, "From",
       "", 5, "an invalid definition leaves the old one"},
      {"body T /x/\nscore T 2\nscore T 4\n", RuleKind::kBody, RuleTest::kPattern, false, "", "", 4,
       "a score defined again"},
  };
  for (const Case& c : cases) {
    const auto s = Parse(c.text);
    // The later line takes over the rule's place instead of adding a second one. The check is
    // fatal because rules[0] is read next.
    ASSERT_EQ(s->rules.size(), 1u) << c.why;
    const Rule& r = s->rules[0];
    EXPECT_EQ(r.kind, c.kind) << c.why;
    EXPECT_EQ(r.test, c.test) << c.why;
    EXPECT_EQ(r.negate, c.negate) << c.why;
    EXPECT_EQ(r.target, c.target) << c.why;
    EXPECT_EQ(r.argument, c.argument) << c.why;
    EXPECT_EQ(r.Score(0), c.score) << c.why;
    // The compiled pattern and the parsed expression must come and go with the definition: a body
    // rule turned into a meta rule loses its pattern and gains an expression, and the other way
    // round.
    EXPECT_EQ(r.pattern != nullptr, c.test == RuleTest::kPattern) << c.why;
    EXPECT_EQ(r.meta != nullptr, c.kind == RuleKind::kMeta) << c.why;
  }
  // Four lines make one rule. The first creates U with its zone, the second turns it into a body
  // rule that calls a function, and the last swaps list type and zone while the call and the
  // description stay.
  const auto uri = Parse(
      "uridnsbl U zone.test. A\nbody U eval:check_uridnsbl('U')\ndescribe U listed\nurirhsbl U other.test. A\n");
  const Rule& u = RuleOf(*uri, "U");
  EXPECT_EQ(u.kind, RuleKind::kBody) << "a URI list line leaves the eval rule of the name";
  EXPECT_EQ(u.target, "check_uridnsbl");
  EXPECT_EQ(u.sub_kind, RuleSubKind::kUriRhsbl);
  EXPECT_EQ(u.zone_text, "other.test. A");
  EXPECT_EQ(u.description, "listed");
}

// The on/off settings are given the opposite of their defaults (use_bayes and use_surbl start
// true, the others false), so a keyword that went unread would fail here.
TEST(RuleSetTest, EngineSettings) {
  const auto s = Parse(
      "required_hits 5,5\n"
      "use_bayes 0\nfold_headers 1\nrewrite_subject 1\nbayes_auto_learn 1\nskip_rbl_check 1\n"
      "use_spf 1\nuse_surbl 0\nuse_domainkeys 1\nreport_safe 2\nrbl_timeout 30\ndns_available yes\n"
      "subject_tag   [SPAM]   _HITS_\n"
      "report_contact postmaster@example.test\n"
      "report \"  quoted text \"\nreport plain\nclear_report_template\nreport after clear\n"
      "add_header spam Flag YES\nadd_header all Level _STARS(*)_\nadd_header ham Flag NO\nadd_header bogus X y\n"
      "remove_header spam Flag\n"
      "trusted_networks 10/8 192.168.1.0/24 172.16. 192.168/24 127.0.0.1\n"
      "ok_locales en ja\n"
      "whitelist_from *@Good.Test friend@example.test\nblacklist_from friend@example.test\n"
      "unwhitelist_from friend@example.test\nmore_spam_to Boss@corp.test\n");
  const EngineSettings& e = s->settings;
  EXPECT_DOUBLE_EQ(e.required_hits, 5.5);
  EXPECT_FALSE(e.use_bayes);
  EXPECT_TRUE(e.fold_headers && e.rewrite_subject && e.bayes_auto_learn && e.skip_rbl_check && e.use_spf &&
              e.use_domainkeys && e.dns_available);
  EXPECT_FALSE(e.use_surbl);
  EXPECT_EQ(e.report_safe, 2);
  EXPECT_EQ(e.rbl_timeout, 30);
  // Blanks between the keyword and its value are dropped; those inside the value stay.
  EXPECT_EQ(e.subject_tag, "[SPAM]   _HITS_");
  EXPECT_EQ(e.report_contact, "postmaster@example.test");
  // A report line adds its text and a CR LF to the template. The clear line throws away the quoted
  // and the plain text before it, so just the line after it is left.
  EXPECT_EQ(e.report_template, "after clear\r\n");
  // Removal marks an entry and does not erase it, so all four add_header lines still count and
  // keep their positions.
  ASSERT_EQ(e.added_headers.size(), 4u);
  EXPECT_TRUE(e.added_headers[0].removed);
  EXPECT_EQ(e.added_headers[1].kind, AddedHeader::kAll);
  EXPECT_EQ(e.added_headers[1].value, "_STARS(*)_");
  EXPECT_FALSE(e.added_headers[2].removed) << "remove_header spam leaves the ham entry";
  EXPECT_EQ(e.added_headers[3].kind, AddedHeader::kAll) << "an unknown kind is all";

  // Trusted networks, checked by what they match.
  struct Net {
    const char* ip;
    bool trusted;
  };
  const Net nets[] = {{"10.1.2.3", true},      {"11.1.2.3", false},   {"192.168.1.77", true},
                      {"192.168.0.7", true},   {"192.168.5.1", false}, {"172.16.9.9", true},
                      {"172.17.0.1", false},   {"127.0.0.1", true}};
  for (const Net& n : nets) {
    bool hit = false;
    for (const std::string& mask : e.trusted_networks) hit = hit || base::MatchIPMask(n.ip, mask);
    EXPECT_EQ(hit, n.trusted) << n.ip << " '192.168/24' keeps its prefix length";
  }
  // One entry for en and sixteen for ja.
  ASSERT_EQ(e.allowed_charsets.size(), 17u);
  EXPECT_EQ(e.allowed_charsets[0], "") << "en adds one empty entry";
  EXPECT_EQ(e.allowed_charsets[1], "eucjp");
  EXPECT_EQ(e.allowed_charsets[16], "jisx0212");
  // The word all lifts the restriction wherever it stands: neither ja before it nor zh after it
  // leaves an entry, and an empty list restricts nothing.
  EXPECT_TRUE(Parse("ok_locales ja all zh\n")->settings.allowed_charsets.empty());

  // Two entries come from the whitelist line, one from the blacklist line and one from
  // more_spam_to. The unwhitelist line adds none; it marks the entries that have its pattern.
  ASSERT_EQ(e.address_lists.size(), 4u);
  EXPECT_EQ(e.address_lists[0].pattern, "*@good.test") << "patterns are lowered";
  EXPECT_FALSE(e.address_lists[0].removed);
  EXPECT_TRUE(e.address_lists[1].removed);
  EXPECT_TRUE(e.address_lists[2].removed) << "unwhitelist also removes the blacklist entry";
  EXPECT_EQ(e.address_lists[3].list, ListEntry::kMoreSpam);
  EXPECT_FALSE(e.address_lists[3].sender);

  // An empty text shows the defaults from both sources: threshold, subject tag and time-out are
  // filled in by Finish, while the two flags keep the initial values of EngineSettings.
  const auto d = Parse("");
  EXPECT_DOUBLE_EQ(d->settings.required_hits, 3.0);
  EXPECT_EQ(d->settings.subject_tag, "*****SPAM*****");
  EXPECT_EQ(d->settings.rbl_timeout, 15);
  EXPECT_TRUE(d->settings.use_bayes && d->settings.use_surbl);
  EXPECT_FALSE(Parse("dns_available no\n")->settings.dns_available);
}

// The threshold by either of its names; the last line that sets it wins.
TEST(RuleSetTest, RequiredScoreIsTheThreshold) {
  const struct {
    const char* lines;
    double want;
  } cases[] = {
      {"required_score 5\n", 5.0},
      {"required_score 6,5\n", 6.5},
      {"required_hits 4\nrequired_score 7\n", 7.0},
      {"required_score 7\nrequired_hits 4\n", 4.0},
      {"required_score 0\n", 3.0},
      {"Required_Score 9\n", 3.0},
  };
  // Zero is also what an unset threshold holds, so "required_score 0" ends as the default 3.0. The
  // capitalised keyword is not recognised, which leads to the same 3.0.
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(Parse(c.lines)->settings.required_hits, c.want) << c.lines;
  }
}

// The meta rules by name in the order the set evaluates them.
std::string MetaOrder(const RuleSet& s) {
  std::string names;
  // meta_order holds positions in `rules`, not names, so each one is looked up there.
  for (uint32_t at : s.meta_order) names += (names.empty() ? "" : " ") + s.rules[at].name;
  return names;
}

// Meta rules come after the meta rules they name, wherever defined; a
// cycle's rules come together in definition order, each reading the names
// of its cycle as 0, and each cycle is named in the log once.
TEST(RuleSetTest, MetaRulesInTheOrderTheirNamesNeed) {
  // In the first chain A needs B and B needs C, so C comes first although it is defined last. OUT
  // is defined before A and B, but it reads B, so the whole cycle has to be evaluated before it.
  const struct {
    const char* rules;
    const char* order;
    std::vector<std::string> log;
    const char* why;
  } cases[] = {
      {"meta A B\nmeta B C\nmeta C X\nbody X /x/\n", "C B A", {}, "a chain defined in reverse"},
      {"meta A X\nmeta B A && C\nmeta C A\nbody X /x/\n", "A C B", {}, "definition order where the names allow"},
      {"uridnsbl U zone.example. A\nmeta M U && X\nbody X /x/\n", "U M", {}, "URI list rules are meta rules too"},
      {"meta S S || X\nbody X /x/\n", "S",
       {"Rule files: meta rule S names itself; it reads its own name as 0"}, ""},
      {"meta OUT B\nmeta A B || X\nmeta B A\nbody X /x/\n", "A B OUT",
       {"Rule files: meta rules A, B name each other in a cycle; each reads the names of the cycle as 0"},
       "a cycle's rules together, before the rule naming them"},
      {"meta A B\nmeta B C\nmeta C A\nmeta D D\nmeta E A\n", "A B C D E",
       {"Rule files: meta rules A, B, C name each other in a cycle; each reads the names of the cycle as 0",
        "Rule files: meta rule D names itself; it reads its own name as 0"},
       ""},
      {"meta A B\nbody B /x/\nmeta B A\n", "A B",
       {"Rule files: meta rules A, B name each other in a cycle; each reads the names of the cycle as 0"},
       "a body rule defined again as a meta rule"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> log;
    // Cycles are logged while Parse finishes the set, so the sink must be in place before that
    // call. It refers to this round's `log` and has to be replaced again before that vector goes
    // away.
    const store::LogSink previous = store::SetLogSink([&](const store::LogLine& l) { log.push_back(l.text); });
    const auto s = Parse(c.rules);
    store::SetLogSink(previous);
    EXPECT_EQ(MetaOrder(*s), c.order) << c.rules << c.why;
    EXPECT_EQ(log, c.log) << c.rules;
  }
  // In a cycle a rule's own cycle reads 0, the rest as it is.
  const auto s = Parse("meta A B || X\nmeta B A || Y\nbody X /x/\nbody Y /y/\n");
  // Values are looked up by rule position, one slot for each rule. A and B are set to 1 to show
  // that an expression disregards the slots of its own cycle: A is B || X and still gives 0 while
  // X is 0.
  std::vector<double> values(s->rules.size(), 0);
  values[static_cast<size_t>(s->Find("A"))] = values[static_cast<size_t>(s->Find("B"))] = 1;
  EXPECT_DOUBLE_EQ(RuleOf(*s, "A").meta->Value(values), 0) << "B reads 0 in A";
  values[static_cast<size_t>(s->Find("X"))] = 1;
  EXPECT_DOUBLE_EQ(RuleOf(*s, "A").meta->Value(values), 1) << "X counts";
}

// Chains and cycles of any length take no stack in proportion to them,
// and the log names a large cycle in one bounded line.
TEST(RuleSetTest, LongChainsAndCyclesOfMetaRules) {
  constexpr int kRules = 100000;
  std::string chain, cycle;
  // Each chain rule names the next one, so the evaluation order is the exact reverse of the
  // definitions. The modulo lets C99999 name C0, which closes one cycle of all 100000 rules.
  for (int i = 0; i < kRules; ++i) {
    chain += "meta M" + std::to_string(i) + " M" + std::to_string(i + 1) + "\n";
    cycle += "meta C" + std::to_string(i) + " C" + std::to_string((i + 1) % kRules) + "\n";
  }
  // One more meta rule, M100000, ends the chain at a body rule. That is why meta_order has kRules
  // + 1 entries; the body rule X is not among them.
  const auto s = Parse(chain + "meta M" + std::to_string(kRules) + " X\nbody X /x/\n");
  ASSERT_EQ(s->meta_order.size(), static_cast<size_t>(kRules) + 1);
  EXPECT_EQ(s->rules[s->meta_order.front()].name, "M" + std::to_string(kRules));
  EXPECT_EQ(s->rules[s->meta_order.back()].name, "M0");
  std::vector<std::string> log;
  const store::LogSink previous = store::SetLogSink([&](const store::LogLine& l) { log.push_back(l.text); });
  const auto c = Parse(cycle);
  store::SetLogSink(previous);
  EXPECT_EQ(c->meta_order.size(), static_cast<size_t>(kRules));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_LE(log[0].size(), 1000u);
  EXPECT_NE(log[0].find("C0, C1, C2"), std::string::npos) << log[0];
  // Twelve names are written out and the others counted: 100000 - 12 = 99988.
  EXPECT_NE(log[0].find(" and 99988 more"), std::string::npos) << log[0];
  // Many cycles: a line for each of the first, then one for the rest.
  std::string selves;
  // A rule that names itself is a cycle of one, so this makes 1000 cycles. Twenty get a line each
  // and the 21st line counts the rest: 1000 - 20 = 980.
  for (int i = 0; i < 1000; ++i) selves += "meta S" + std::to_string(i) + " S" + std::to_string(i) + "\n";
  log.clear();
  const store::LogSink again = store::SetLogSink([&](const store::LogLine& l) { log.push_back(l.text); });
  (void)Parse(selves);
  store::SetLogSink(again);
  ASSERT_EQ(log.size(), 21u);
  EXPECT_EQ(log.back(), "Rule files: 980 more cycles of meta rules, read as above");
}

TEST(RuleSetTest, Comments) {
  // The result is not trimmed: the blank in front of a comment stays, so "a \# b # c" becomes "a #
  // b " and whatever parses the line next has to allow for blanks at its end.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"# x", ""},
      {"a \\# b # c", "a # b "},
      {"no comment", "no comment"},
      {"body X /a\\#b\\#c/ # tail", "body X /a#b#c/ "},
      {"a\\#", "a#"},
      {"x#", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(StripRuleComment(c.in), c.out) << c.in;
}

// GoogleTest makes a new fixture object for each test, so each one starts with a temporary folder
// of its own. That does not cover the process-wide engine; a test that uses it has to reset it.
class RuleFilesTest : public ::testing::Test {
 protected:
  void Put(const std::string& name, const std::string& text) { base::PutFileForTest(dir_.path() + "/" + name, text); }
  // Sets the time of `name` to `seconds` (a change the engine notices
  // without waiting for the clock).
  void Touch(const std::string& name, time_t seconds) {
    utimbuf t{seconds, seconds};
    // A failure here returns from Touch but not from the test that called it, which is marked as
    // failed and runs on.
    ASSERT_EQ(utime((dir_.path() + "/" + name).c_str(), &t), 0);
  }
  // Pattern texts begin with a slash, so "(none)" cannot be mistaken for one, and a single
  // comparison checks both that the rule exists and what it holds.
  std::string Text(const std::shared_ptr<const RuleSet>& s, const std::string& name) {
    const int at = s->Find(name);
    return at < 0 ? "(none)" : s->rules[static_cast<size_t>(at)].text;
  }
  base::TempDirForTest dir_;
};

// Four files define R, and a later definition replaces an earlier one, so the text of R tells
// which file was read last: 10_a, 20_b, 9_z, then custom/x. Without custom rules the last is 9_z,
// whose extension in capitals must still match its mask.
TEST_F(RuleFilesTest, FilesInOrderAndTheirMasks) {
  Put("20_b.cf", "body R /from-20/\nbody ONLY20 /x/\n");
  Put("10_a.cf", "body R /from-10/\n");
  Put("9_z.CF", "body R /from-9/\n");
  Put("notes.txt", "body TXT /x/\n");
  Put("custom/x", "body R /from-custom/\nbody C /c/\n");
  Put("local.cf", "body L /l/\n");
  auto s = LoadRuleFiles(dir_.path(), false);
  EXPECT_EQ(Text(s, "R"), "/from-custom/") << "1*.cf in name order, then 9*.cf, then custom";
  EXPECT_EQ(Text(s, "TXT"), "(none)");
  EXPECT_EQ(Text(s, "L"), "/l/");
  s = LoadRuleFiles(dir_.path(), true);
  EXPECT_EQ(Text(s, "R"), "/from-9/") << "no custom rules";
  EXPECT_EQ(Text(s, "C"), "(none)");
  // A folder that does not exist is not an error: the set is empty but not null, so it can be read
  // at once.
  EXPECT_EQ(LoadRuleFiles(dir_.path() + "/missing", false)->rules.size(), 0u);
}

// While folder and switch stay the same, the engine looks at local.cf alone. The text of A shows
// when the files were really read: 10_a.cf goes from /one/ to /two/ to /three/, and a set picks up
// the new text only once local.cf has changed too.
TEST_F(RuleFilesTest, ReloadsWhenLocalCfTheFolderOrTheSwitchChanges) {
  Put("10_a.cf", "body A /one/\n");
  RuleEngine engine;
  // Sets are compared by address. The earlier ones stay held until the end of the test, so a new
  // set cannot be placed at a freed address and pass for an old one.
  auto first = engine.Load(dir_.path(), false, "mail.test", 50);
  EXPECT_EQ(first->settings.host_name, "mail.test");
  EXPECT_EQ(first->settings.maximum_score, 50);
  Put("10_a.cf", "body A /two/\n");
  EXPECT_EQ(engine.Load(dir_.path(), false, "mail.test", 50), first) << "without local.cf the set is loaded once";
  // Up to here the folder had no local.cf; its appearance counts as a change.
  Put("local.cf", "body L /l/\n");
  Touch("local.cf", 1000);
  auto second = engine.Load(dir_.path(), false, "mail.test", 50);
  EXPECT_NE(second, first);
  EXPECT_EQ(Text(second, "A"), "/two/");
  Put("10_a.cf", "body A /three/\n");
  EXPECT_EQ(engine.Load(dir_.path(), false, "mail.test", 50), second) << "other files do not reload";
  // Content and size stay as they were, so the time alone has to trigger this load.
  Touch("local.cf", 2000);
  auto third = engine.Load(dir_.path(), false, "mail.test", 50);
  EXPECT_EQ(Text(third, "A"), "/three/");
  EXPECT_EQ(Text(second, "A"), "/two/") << "a set in use never changes";
  EXPECT_NE(engine.Load(dir_.path(), true, "mail.test", 50), third) << "the no-custom switch reloads";
  base::TempDirForTest other;
  EXPECT_EQ(engine.Load(other.path(), true)->rules.size(), 0u) << "another folder reloads";
  // The engine keeps one set, that of the latest load, and not one for each folder.
  EXPECT_EQ(engine.Current()->rules.size(), 0u);
}

// Checks that start together ask the engine for the same rules at once:
// one of them reads the files, the others wait for it and take its set.
// A changed local.cf is seen by the next call, as by a single caller; an
// unchanged folder is not read again.
TEST_F(RuleFilesTest, ChecksThatStartTogetherShareOneLoad) {
  std::string rules;
  for (int i = 0; i < 200; ++i) rules += "body R" + std::to_string(i) + " /word" + std::to_string(i) + "\\s+x/\n";
  Put("10_a.cf", rules);
  Put("local.cf", "body L /l/\n");
  RuleEngine engine;
  constexpr int kChecks = 8;
  std::vector<std::shared_ptr<const RuleSet>> got(kChecks);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kChecks; ++t) {
    // Each thread writes its own slot of a vector sized beforehand, so the slots need no lock, and
    // the joins below come before any slot is read.
    threads.emplace_back([&, t] {
      // A start gate: no thread goes on to Load until all eight have been counted.
      ++ready;
      while (ready.load() < kChecks) std::this_thread::yield();
      got[static_cast<size_t>(t)] = engine.Load(dir_.path(), false, "mail.test", 50);
    });
  }
  for (std::thread& t : threads) t.join();
  // The count is 1 however the threads fall: one that arrives during the load waits for it, and
  // one that comes later finds the set in force.
  EXPECT_EQ(engine.loads(), 1u) << "one load for " << kChecks << " checks";
  for (const auto& set : got) {
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set.get(), got[0].get()) << "every check scores with the one set";
  }
  EXPECT_EQ(got[0]->rules.size(), 201u);
  // The single caller's road is as before.
  EXPECT_EQ(engine.Load(dir_.path(), false, "mail.test", 50), got[0]);
  Put("local.cf", "body L /changed/\n");
  Touch("local.cf", 3000);
  const auto changed = engine.Load(dir_.path(), false, "mail.test", 50);
  EXPECT_EQ(Text(changed, "L"), "/changed/");
  // The call with nothing changed left the count at 1; the second load is the one for the new
  // local.cf.
  EXPECT_EQ(engine.loads(), 2u);
}

// One temporary folder holds two rule folders, "rules" and "custom", and the names of the rules
// found show which of them a settings record led to.
TEST_F(RuleFilesTest, TheSettingsChooseFolderSwitchAndMaximum) {
  Put("rules/10_a.cf", "body FROM_SPAM_FOLDER /x/\n");
  Put("custom/10_b.cf", "body FROM_PATH /x/\n");
  Put("custom/custom/x", "body CUSTOM /x/\n");
  SpamSettingsValue value;
  // "rules\" is appended directly to this text, so it ends with a separator.
  value.spam_folder = dir_.path() + "/";
  value.settings.spam_assassin_max_score = 1250;
  // The engine belongs to the whole process, so the test starts with no set in force. It also
  // leaves none behind, since the folder it loaded from is deleted with the fixture.
  TheRuleEngine().Reset();
  auto set = RulesForSettings(value);
  EXPECT_GE(set->Find("FROM_SPAM_FOLDER"), 0) << "the spam folder's rules";
  EXPECT_DOUBLE_EQ(set->settings.maximum_score, 12.5) << "hundredths of a point in spam.dat";
  // A rules path that is set replaces the spam folder's own rules. The inner "custom" of
  // custom/custom/x is the custom folder that belongs to this path.
  value.settings.spam_assassin_rules_path = dir_.path() + "/custom";
  set = RulesForSettings(value);
  EXPECT_GE(set->Find("FROM_PATH"), 0);
  EXPECT_GE(set->Find("CUSTOM"), 0);
  // The folder is the same as in the call before, so the switch alone has to bring a new set.
  value.settings.spam_assassin_no_custom = true;
  EXPECT_EQ(RulesForSettings(value)->Find("CUSTOM"), -1);
  TheRuleEngine().Reset();
}

}  // namespace
}  // namespace antispam
