/*
 * Checks the eval tests from rule text to verdict: small rule files are parsed, a message is
 * written to a temporary file, and rule "T" is evaluated or the whole set is scored. Message facts
 * such as the Bayes probability and part counts are supplied by hand. DNS tests draw on an
 * in-memory table whose log also shows which questions were asked, so the limits on DNS work can
 * be checked along with the hits.
 */
#include "antispam/rules/eval_tests.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "antispam/rules/rule_scoring.h"
#include "antispam/sender/dns_table_for_test.h"
#include "base/test_support.h"
#include "net/dns_resolver.h"

namespace antispam {
namespace {

// Goes through the same builder as rule files do, so the cases also depend on how directives such
// as whitelist_from are parsed.
std::shared_ptr<const RuleSet> Rules(const std::string& text) {
  RuleSetBuilder b;
  b.AddFileText(text);
  return b.Finish();
}

const std::string kHeader =
    "Received: from relay.example ([192.0.2.7]) by mx.example\r\n"
    "From: \"Ann\" <Spammer@Example.test>\r\n"
    "To: Bob <bob@example.net>\r\n";

// Each extra field must bring its own line end; the blank line added here then closes the header.
std::string Message(const std::string& extra_header, const std::string& body = "plain text\r\n") {
  return kHeader + extra_header + "\r\n" + body;
}

std::string HtmlMessage(const std::string& html) {
  return kHeader + "Content-Type: text/html\r\n\r\n" + html;
}

// Hit writes the message, parses it and evaluates a single rule, which must be named "T". Each
// call overwrites the same file and starts from a new ScoredMessage, so no DNS answer or SPF
// result passes from one call to the next.
class EvalTestsTest : public ::testing::Test {
 protected:
  // Whether rule "T" of `rules` hits for `message`.
  bool Hit(const std::string& rules, const std::string& message, ScoringFacts facts = {}) {
    const std::string path = dir_.path() + "/m.eml";
    base::WriteFileForTest(path, message);
    auto set = Rules(rules);
    const int at = set->Find("T");
    EXPECT_GE(at, 0) << rules;
    // EXPECT_GE records the failure but does not stop, and a negative index must not reach the
    // vector below.
    if (at < 0) return false;
    ScoredMessage msg;
    if (!ParseScoredMessage(path, set, facts, msg)) {
      // Reported separately, because the false returned next would satisfy a case that expects no
      // hit.
      ADD_FAILURE() << "message not read";
      return false;
    }
    return EvalRuleTest(msg, set->rules[static_cast<size_t>(at)]);
  }
  base::TempDirForTest dir_;
};

TEST(EvalArgTest, Items) {
  struct Case {
    const char* args;
    int index;
    const char* want;
  };
  // Covers an index past the last item, blanks around unquoted items, both kinds of quote, a lone
  // quote and empty text; the last two must give an empty string.
  const std::vector<Case> cases = {
      {"'0.9', '1.0'", 0, "0.9"},
      {"'0.9', '1.0'", 1, "1.0"},
      {"'0.9', '1.0'", 2, ""},
      {" 0 , 0 ", 1, "0"},
      {"'list.test.'", 0, "list.test."},
      {"\"dq\"", 0, "dq"},
      {"'", 0, ""},
      {"", 0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(EvalArg(c.args, c.index), c.want) << c.args << " #" << c.index;
}

TEST_F(EvalTestsTest, MessageTests) {
  // The part counts, charset and Bayes values are copied into ScoringFacts, not taken from the
  // message, so a row can claim an HTML part while its message is plain text.
  struct Case {
    const char* why;
    std::string rules;
    std::string message;
    bool bayes = false;
    double probability = 0;
    int html = 0, text = 0;
    std::string charset;
    bool want = false;
  };
  const std::string bayes = "body T eval:check_bayes('0.9', '1.0')\n";
  const std::string caps = "header T eval:subject_is_all_caps()\n";
  // Ratio 0.2 and count 2 are tried from both sides: three bad bytes beside two letters pass both,
  // one bad byte fails the count, and two beside sixteen letters give about 0.11 and fail the
  // ratio.
  const std::string illegal = "header T eval:check_illegal_chars('Subject', '0.2', '2')\n";
  // Rows mostly come in pairs that differ in one respect, such as a tag name and a longer one, to
  // pin the exact border. The shifted-date row with bounds 0 and 0 hits for a readable date
  // whatever the clock says, since both sides are open.
  const std::vector<Case> cases = {
      {"Bayes probability exactly 1.0 at the top of the range", bayes, Message(""), true, 1.0, 0, 0, "", true},
      {"Bayes probability inside the range", bayes, Message(""), true, 0.95, 0, 0, "", true},
      {"Bayes probability below the range", bayes, Message(""), true, 0.5, 0, 0, "", false},
      {"Bayes not in use", bayes, Message(""), false, 1.0, 0, 0, "", false},
      {"the range's top is open below 1.0", "body T eval:check_bayes('0.0', '0.5')\n", Message(""), true, 0.5, 0, 0, "", false},
      {"shifted date 0 and 0 with a readable date", "header T eval:check_for_shifted_date('0', '0')\n",
       Message("Date: Tue, 15 Dec 2026 12:00:00 +0000\r\n"), false, 0, 0, 0, "", true},
      {"shifted date without a date", "header T eval:check_for_shifted_date('0', '0')\n", Message(""), false, 0, 0, 0, "", false},
      {"a date far ahead", "header T eval:check_for_shifted_date('24', '0')\n",
       Message("Date: Tue, 15 Dec 2099 12:00:00 +0000\r\n"), false, 0, 0, 0, "", true},
      {"a date in the past is not ahead", "header T eval:check_for_shifted_date('24', '0')\n",
       Message("Date: Tue, 15 Dec 2020 12:00:00 +0000\r\n"), false, 0, 0, 0, "", false},
      {"an HTML part", "body T eval:check_for_mime_html()\n", Message(""), false, 0, 1, 1, "", true},
      {"no HTML part", "body T eval:html_message()\n", Message(""), false, 0, 0, 1, "", false},
      {"HTML only", "body T eval:check_for_mime_html_only()\n", Message(""), false, 0, 1, 0, "", true},
      {"HTML beside text", "body T eval:check_for_mime_html_only()\n", Message(""), false, 0, 1, 1, "", false},
      {"tag in upper case followed by a blank", "body T eval:html_tag_exists('iframe')\n",
       HtmlMessage("<html><IFRAME src=x></html>\r\n"), false, 0, 0, 0, "", true},
      {"a longer tag name", "body T eval:html_tag_exists('iframe')\n", HtmlMessage("<html><iframes></html>\r\n"), false, 0, 0, 0, "", false},
      {"tag closed at once", "body T eval:html_tag_exists('iframe')\n", HtmlMessage("<html><iframe/></html>\r\n"), false, 0, 0, 0, "", true},
      {"the recipient's name in the subject", "header T eval:check_for_to_in_subject()\n",
       Message("Subject: News for BOB today\r\n"), false, 0, 0, 0, "", true},
      {"the subject without the recipient's name", "header T eval:check_for_to_in_subject()\n",
       Message("Subject: News for you\r\n"), false, 0, 0, 0, "", false},
      {"all-caps subject", caps, Message("Subject: CHEAP PILLS NOW\r\n"), false, 0, 0, 0, "", true},
      {"one small letter", caps, Message("Subject: CHEAP PILLs NOW\r\n"), false, 0, 0, 0, "", false},
      {"short subject", caps, Message("Subject: CHEAP\r\n"), false, 0, 0, 0, "", false},
      {"no letter at all", caps, Message("Subject: 1234567890 !!\r\n"), false, 0, 0, 0, "", false},
      {"illegal characters over ratio and count", illegal, Message("Subject: ab\xe9\xe9\xe9\r\n"), false, 0, 0, 0, "", true},
      {"too few illegal characters", illegal, Message("Subject: abcd\xe9\r\n"), false, 0, 0, 0, "", false},
      {"illegal characters under the ratio", illegal, Message("Subject: abcdefghijklmnop\xe9\xe9\r\n"), false, 0, 0, 0, "", false},
      {"tabs do not count", "header T eval:check_illegal_chars('Subject', '0.1', '1')\n", Message("Subject: a\tb\r\n"), false, 0, 0, 0, "", false},
      {"\"en\" allows an empty charset", "ok_locales en\nheader T eval:check_for_faraway_charset_in_headers()\n",
       Message(""), false, 0, 0, 0, "", false},
      {"without \"en\" an empty charset is foreign", "ok_locales ja\nheader T eval:check_for_faraway_charset_in_headers()\n",
       Message(""), false, 0, 0, 0, "", true},
      {"an allowed charset", "ok_locales ja\nheader T eval:check_for_faraway_charset_in_headers()\n",
       Message(""), false, 0, 0, 0, "eucjp", false},
      {"a known charset is not foreign", "ok_locales ja\nheader T eval:check_for_faraway_charset_in_headers()\n",
       Message(""), false, 0, 0, 0, "iso88591", false},
      {"no restriction", "header T eval:check_for_faraway_charset_in_headers()\n", Message(""), false, 0, 0, 0, "koi8r", false},
      {"an unknown test", "header T eval:no_such_test()\n", Message(""), false, 0, 0, 0, "", false},
  };
  for (const Case& c : cases) {
    ScoringFacts f;
    f.bayes_in_use = c.bayes;
    f.bayes_probability = c.probability;
    f.html_parts = c.html;
    f.text_parts = c.text;
    f.charset = c.charset;
    // The reason is printed on failure, as the rule text alone would not tell the rows apart.
    EXPECT_EQ(Hit(c.rules, c.message, f), c.want) << c.why;
  }
}

TEST_F(EvalTestsTest, AddressLists) {
  struct Case {
    const char* why;
    std::string rules;
    bool want;
  };
  // In the "another direction" row the pattern does fit the sender's address, so only the entry's
  // direction can prevent the hit. Likewise the removed entry would match if it were still in
  // force. The "?ob" row needs "?" to stand for one character.
  const std::vector<Case> cases = {
      {"a capital in the address", "whitelist_from spammer@*\nheader T eval:check_from_in_whitelist()\n", true},
      {"a capital in the pattern", "blacklist_from SPAMMER@example.TEST\nheader T eval:check_from_in_blacklist()\n", true},
      {"another list", "blacklist_from spammer@*\nheader T eval:check_from_in_whitelist()\n", false},
      {"another direction", "whitelist_to spammer@*\nheader T eval:check_from_in_whitelist()\n", false},
      {"a removed entry", "whitelist_from spammer@*\nunwhitelist_from spammer@*\nheader T eval:check_from_in_whitelist()\n", false},
      {"recipient lists", "more_spam_to bob@*\nheader T eval:check_to_in_more_spam()\n", true},
      {"all spam", "all_spam_to *@example.net\nheader T eval:check_to_in_all_spam()\n", true},
      {"recipient black list", "blacklist_to ?ob@example.net\nheader T eval:check_to_in_blacklist()\n", true},
      {"recipient white list misses", "whitelist_to carl@*\nheader T eval:check_to_in_whitelist()\n", false},
      {"no lists", "header T eval:check_from_in_whitelist()\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Hit(c.rules, Message("")), c.want) << c.why;
}

// The DNS tests against a table; the dnsmasq peer test covers the network.
class EvalDnsTest : public EvalTestsTest {
 protected:
  // The facts hold a plain pointer to the table, which stays valid because the table is a member
  // of the fixture.
  ScoringFacts Facts() {
    ScoringFacts f;
    f.dns_source = &dns_;
    return f;
  }
  // Each test gets a new fixture and so an empty table and log; within one test, entries and
  // logged questions add up over several calls.
  DnsTable dns_;
};

TEST_F(EvalDnsTest, RelayListNeedsDnsAndRelay) {
  // The relay's address in reverse order, followed by the zone without its trailing dot.
  dns_.Add("7.2.0.192.list.test", net::kDnsTypeA, "127.0.0.2");
  const std::string rule = "header T eval:check_rbl('l', 'list.test.')\n";
  // The listing stays in the table for the next calls, so their misses come from the settings and
  // not from a lack of answers.
  EXPECT_TRUE(Hit("dns_available yes\n" + rule, Message(""), Facts()));
  EXPECT_FALSE(Hit("dns_available no\n" + rule, Message(""), Facts()));
  EXPECT_FALSE(Hit("dns_available yes\nskip_rbl_check 1\n" + rule, Message(""), Facts()));
  // The 32 hex digits of 2001:db8::1 in reverse order, one label each, with the zeros that "::"
  // stands for written out.
  dns_.Add("1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.list.test", net::kDnsTypeA, "127.0.0.2");
  EXPECT_TRUE(Hit("dns_available yes\n" + rule, "Received: from x ([IPv6:2001:db8::1])\r\n\r\nbody\r\n", Facts()))
      << "an IPv6 relay is asked by its nibbles";
  // No Received field, hence no relay address to ask about.
  const std::string no_relay = "From: a@b.test\r\n\r\nbody\r\n";
  EXPECT_FALSE(Hit("dns_available yes\n" + rule, no_relay, Facts()));
}

TEST_F(EvalDnsTest, SpfTestsShareOneCheck) {
  dns_.Add("example.test", net::kDnsTypeTXT, "v=spf1 a:hosts.test ~all");
  dns_.Add("hosts.test", net::kDnsTypeA, "198.51.100.1");
  const std::string rules =
      "use_spf 1\nheader T eval:check_for_spf_softfail()\nheader P eval:check_for_spf_pass()\n"
      "header F eval:check_for_spf_fail()\n";
  ScoringFacts f = Facts();
  // The angle brackets have to be removed before the domain can be asked, so this also exercises
  // the address clean-up in SpfResult.
  f.sender = "<a@example.test>";
  const std::string path = dir_.path() + "/spf.eml";
  base::WriteFileForTest(path, Message(""));
  auto set = Rules(rules);
  // Scores the whole set, because sharing shows only when several SPF rules run on one message.
  const ScoreOutcome out = ScoreMessage(path, f, false, set);
  EXPECT_EQ(out.hit_list, "T=1.00\r\n");
  // One TXT question for the sender's domain and one A question for hosts.test; a separate check
  // for each of the three rules would have asked more if nothing were remembered.
  EXPECT_EQ(dns_.log.size(), 2u);
  EXPECT_FALSE(Hit(rules + "use_spf 0\n", Message(""), f)) << "SPF off";
}

TEST_F(EvalDnsTest, UriHostsAreBounded) {
  std::string body;
  // Each host has a base domain of its own, so no two of them shrink to the same listing name and
  // hide a missing limit.
  for (int i = 0; i < 500; ++i) body += "http://h" + std::to_string(i) + ".site" + std::to_string(i) + ".test/x\r\n";
  std::string rules;
  for (int i = 0; i < 30; ++i) {
    const std::string n = "U" + std::to_string(i);
    // Even numbers make lists of addresses and odd ones lists of domains, so both ways of naming a
    // host are covered. The eval rule of the same name points back at its list.
    rules += (i % 2 ? "urirhsbl " : "uridnsbl ") + n + " zone" + std::to_string(i) + ".test. A\n";
    rules += "body " + n + " eval:check_uridnsbl('" + n + "')\n";
  }
  const std::string path = dir_.path() + "/links.eml";
  // The table is empty, so no host gets an answer that would end a walk early. The bound is 20 *
  // 31 = 620 questions, while 500 hosts against 30 zones would need 15000 for the listings alone.
  base::WriteFileForTest(path, Message("", body));
  (void)ScoreMessage(path, Facts(), false, Rules(rules));
  // Each of the first 20 hosts: one address question, and one question per zone.
  EXPECT_LE(dns_.log.size(), kMaxUriHosts * (1 + 30));
  // The upper bound would also hold if the rules had asked nothing at all.
  EXPECT_GT(dns_.log.size(), 0u);
  // Counting starts at 0, so h20 is the twenty-first host. Its full name would show up in an
  // address question and its domain in a listing question; the dot after "h20" keeps longer
  // numbers such as h200 from being confused with it.
  for (const auto& [name, type] : dns_.log) {
    EXPECT_EQ(name.find("h20."), std::string::npos) << name;
    EXPECT_EQ(name.find("site20.test"), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace antispam
