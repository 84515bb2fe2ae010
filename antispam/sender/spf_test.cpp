/*
 * Runs SpfCheck and ExpandSpfMacros against DNS answers held in a DnsTable, so the results hang on
 * the zone each test writes and not on a live name server. A test fills a table, puts a ScoringDns
 * over it and compares the returned code or expanded text. The table is filled before the first
 * check, because a ScoringDns keeps the answers it has received. Where the number or spelling of
 * questions matters, the test reads the table's log, which grows with each question that reaches
 * the table. Two tables of cases cover result codes and macro text; the later tests cover limits,
 * silence and reuse of answers.
 */
#include "antispam/sender/spf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "antispam/sender/dns_table_for_test.h"
#include "net/dns_resolver.h"

namespace antispam {
namespace {

// Zone lines "name TYPE value" (TYPE: TXT, A, AAAA, MX, PTR; "-" as value
// makes the name exist without records of that type).
void Load(DnsTable& dns, const std::vector<std::string>& zone) {
  // Lines are added in zone order, and a name and type may repeat: two "hosts.test A" lines give
  // one question two addresses, and two "example.test TXT" lines make the two-record error.
  for (const std::string& line : zone) {
    // Only the first two spaces split the line, so a record keeps its own: "example.test TXT
    // v=spf1 a -all" splits at 12 and 16, and the value is "v=spf1 a -all". Each line must hold
    // both spaces, as neither position is checked.
    const size_t a = line.find(' '), b = line.find(' ', a + 1);
    const std::string name = line.substr(0, a), type = line.substr(a + 1, b - a - 1), value = line.substr(b + 1);
    // TXT is the starting value, so a type that matches none of the comparisons below is loaded as
    // TXT too.
    uint16_t t = net::kDnsTypeTXT;
    if (type == "A") t = net::kDnsTypeA;
    if (type == "AAAA") t = net::kDnsTypeAAAA;
    if (type == "MX") t = net::kDnsTypeMX;
    if (type == "PTR") t = net::kDnsTypePTR;
    // The whole value has to be "-"; a record that merely ends in "-all" takes the other branch.
    if (value == "-") {
      dns.AddEmpty(name, t);
    } else {
      dns.Add(name, t, value);
    }
  }
}

// Builds a zone whose record at many.test spends exactly n querying terms before an ip4 term that
// matches 192.0.2.7. The count comes from n: with 10 the check reaches ip4 and passes, with 11 it
// ends in kSpfNothing.
std::vector<std::string> TenAddressTerms(int n) {
  std::vector<std::string> zone;
  std::string record = "v=spf1";
  for (int i = 1; i <= n; ++i) {
    record += " a:x" + std::to_string(i) + ".test";
    // Each name gets an address, so no look-up is void and the limit of two void look-ups cannot
    // end the check first. The address differs from the client's, so no "a" term matches early.
    zone.push_back("x" + std::to_string(i) + ".test A 198.51.100.9");
  }
  // The ip4 term asks the DNS nothing and so does not count towards the ten.
  zone.push_back("many.test TXT " + record + " ip4:192.0.2.7 -all");
  return zone;
}

// One row of the result table: the zone to load, the three arguments of SpfCheck and the code it
// must return.
struct Case {
  // Printed when the row fails; it is the only thing that tells which row it was.
  const char* why;
  std::vector<std::string> zone;
  // Passed on as written, so a row can also use the "IPv6:" prefix form.
  const char* ip;
  const char* sender;
  // Decides the checked domain only in rows whose sender has no "@" or ends in it; elsewhere a
  // plain "h.test" fills the place.
  const char* helo;
  int want;
};

// Many rows end in a term that would give another code if the rule under test were not applied.
// The silent "a" look-up is followed by "-all", for example, so ignoring the lost answer would
// show as kSpfFail instead of kSpfNoAnswer.
TEST(SpfTest, Results) {
  // The include loop has only two distinct names to ask, yet must end in kSpfNothing, so the limit
  // has to count evaluated terms and not questions sent. The "+all foo:bar" row needs the whole
  // record's syntax checked before a match counts. The 64-byte label is one over the DNS maximum
  // of 63, so that "a" term cannot match and "-all" decides.
  const std::vector<Case> cases = {
      {"address inside ip4 network", {"example.test TXT v=spf1 ip4:192.0.2.0/24 -all"}, "192.0.2.7", "a@example.test", "h.test", kSpfPass},
      {"address outside ip4 network", {"example.test TXT v=spf1 ip4:192.0.2.0/24 -all"}, "198.51.100.1", "a@example.test", "h.test", kSpfFail},
      {"the first match decides", {"example.test TXT v=spf1 -ip4:192.0.2.7 +all"}, "192.0.2.7", "a@example.test", "h.test", kSpfFail},
      {"softfail and neutral qualifiers", {"example.test TXT v=spf1 ?ip4:192.0.2.8 ~all"}, "192.0.2.7", "a@example.test", "h.test", kSpfSoftFail},
      {"nothing matched is neutral", {"example.test TXT v=spf1 ip4:192.0.2.8"}, "192.0.2.7", "a@example.test", "h.test", kSpfNeutral},
      {"a sender without @ is checked for the HELO name",
       {"helo.test TXT v=spf1 ip4:192.0.2.7 -all", "example.test TXT v=spf1 -all"}, "192.0.2.7", "nobody", "helo.test", kSpfPass},
      {"an empty sender is checked for the HELO name", {"helo.test TXT v=spf1 -all"}, "192.0.2.7", "", "helo.test", kSpfFail},
      {"a sender ending in @ is checked for the HELO name",
       {"helo.test TXT v=spf1 ip4:192.0.2.7 -all"}, "192.0.2.7", "joe@", "helo.test", kSpfPass},
      {"a sender ending in @ fails by the HELO name's record",
       {"helo.test TXT v=spf1 -all"}, "192.0.2.7", "joe@", "helo.test", kSpfFail},
      {"a sender ending in @ names its HELO identity in macros as postmaster@HELO",
       {"helo.test TXT v=spf1 exists:%{l}.%{o}.x.test -all", "postmaster.helo.test.x.test A 127.0.0.2"},
       "192.0.2.7", "joe@", "helo.test", kSpfPass},
      {"no domain at all", {}, "192.0.2.7", "", "", kSpfNothing},
      {"no record", {"example.test TXT some other text"}, "192.0.2.7", "a@example.test", "h.test", kSpfNoRecord},
      {"a missing name", {}, "192.0.2.7", "a@example.test", "h.test", kSpfNoRecord},
      {"two records are an error", {"example.test TXT v=spf1 +all", "example.test TXT v=spf1 -all"}, "192.0.2.7", "a@example.test", "h.test", kSpfNothing},
      {"v=spf10 is no record", {"example.test TXT v=spf10 +all"}, "192.0.2.7", "a@example.test", "h.test", kSpfNoRecord},
      {"include of a missing record ends the check",
       {"example.test TXT v=spf1 include:missing.test +all"}, "192.0.2.7", "a@example.test", "h.test", kSpfNoRecord},
      {"include whose record fails lets the evaluation go on",
       {"example.test TXT v=spf1 include:fails.test ip4:192.0.2.7 -all", "fails.test TXT v=spf1 -all"}, "192.0.2.7", "a@example.test", "h.test", kSpfPass},
      {"include that passes matches",
       {"example.test TXT v=spf1 include:ok.test -all", "ok.test TXT v=spf1 ip4:192.0.2.0/24 -all"}, "192.0.2.7", "a@example.test", "h.test", kSpfPass},
      {"include loop ends in 0",
       {"example.test TXT v=spf1 include:loop.test -all", "loop.test TXT v=spf1 include:example.test -all"}, "192.0.2.7", "a@example.test", "h.test", kSpfNothing},
      {"redirect", {"example.test TXT v=spf1 redirect=other.test", "other.test TXT v=spf1 ip4:192.0.2.7 -all"}, "192.0.2.7", "a@example.test", "h.test", kSpfPass},
      {"a with its CIDR length on the current domain",
       {"example.test TXT v=spf1 a/24 -all", "example.test A 192.0.2.1"}, "192.0.2.7", "a@example.test", "h.test", kSpfPass},
      {"a without CIDR length needs the exact address",
       {"example.test TXT v=spf1 a -all", "example.test A 192.0.2.1"}, "192.0.2.7", "a@example.test", "h.test", kSpfFail},
      {"a compares every address",
       {"example.test TXT v=spf1 a:hosts.test -all", "hosts.test A 198.51.100.1", "hosts.test A 192.0.2.7"}, "192.0.2.7", "a@example.test", "h.test", kSpfPass},
      {"mx compares every address of every exchanger",
       {"example.test TXT v=spf1 mx -all", "example.test MX mx1.test", "example.test MX mx2.test", "mx1.test A 198.51.100.1",
        "mx2.test A 198.51.100.2", "mx2.test A 192.0.2.7"}, "192.0.2.7", "a@example.test", "h.test", kSpfPass},
      {"mx with CIDR length", {"example.test TXT v=spf1 mx:other.test/24 -all", "other.test MX mx1.test", "mx1.test A 192.0.2.200"}, "192.0.2.7", "a@example.test", "h.test", kSpfPass},
      {"ptr name within the domain",
       {"example.test TXT v=spf1 ptr -all", "7.2.0.192.in-addr.arpa PTR mail.example.test", "mail.example.test A 192.0.2.7"}, "192.0.2.7", "a@example.test", "h.test", kSpfPass},
      {"ptr name that only contains the domain",
       {"example.test TXT v=spf1 ptr -all", "7.2.0.192.in-addr.arpa PTR example.test.attacker.test", "example.test.attacker.test A 192.0.2.7"}, "192.0.2.7", "a@example.test", "h.test", kSpfFail},
      {"ptr name that does not point back",
       {"example.test TXT v=spf1 ptr -all", "7.2.0.192.in-addr.arpa PTR mail.example.test", "mail.example.test A 192.0.2.8"}, "192.0.2.7", "a@example.test", "h.test", kSpfFail},
      {"exists with the reversed address",
       {"example.test TXT v=spf1 exists:%{ir}.list.test -all", "7.2.0.192.list.test A 127.0.0.2"}, "192.0.2.7", "a@example.test", "h.test", kSpfPass},
      {"ip6 compares prefixes", {"example.test TXT v=spf1 ip6:2001:db8::/32 -all"}, "2001:db8::5", "a@example.test", "h.test", kSpfPass},
      {"ip6 outside the prefix", {"example.test TXT v=spf1 ip6:2001:db8::/32 -all"}, "2001:db9::5", "a@example.test", "h.test", kSpfFail},
      {"ip4 never matches an IPv6 client", {"example.test TXT v=spf1 ip4:0.0.0.0/0 -all"}, "2001:db8::5", "a@example.test", "h.test", kSpfFail},
      {"a uses AAAA for an IPv6 client", {"example.test TXT v=spf1 a -all", "example.test AAAA 2001:db8::5"}, "IPv6:2001:db8::5", "a@example.test", "h.test", kSpfPass},
      {"ten querying terms are allowed", TenAddressTerms(10), "192.0.2.7", "a@many.test", "h.test", kSpfPass},
      {"an eleventh querying term ends in 0", TenAddressTerms(11), "192.0.2.7", "a@many.test", "h.test", kSpfNothing},
      {"two void look-ups are allowed",
       {"example.test TXT v=spf1 a:void1.test a:void2.test ip4:192.0.2.7"}, "192.0.2.7", "a@example.test", "h.test", kSpfPass},
      {"a third void look-up ends in 0",
       {"example.test TXT v=spf1 a:void1.test a:void2.test a:void3.test ip4:192.0.2.7"}, "192.0.2.7", "a@example.test", "h.test", kSpfNothing},
      {"record look-up with a server failure", {}, "192.0.2.7", "a@servfail.test", "h.test", kSpfNoAnswer},
      {"an include without response", {"example.test TXT v=spf1 include:silent.test +all"}, "192.0.2.7", "a@example.test", "h.test", kSpfNoAnswer},
      {"an address look-up without response is no fail",
       {"example.test TXT v=spf1 a:silent.test -all"}, "192.0.2.7", "a@example.test", "h.test", kSpfNoAnswer},
      {"an exchanger look-up without response is no fail",
       {"example.test TXT v=spf1 mx:silent.test -all"}, "192.0.2.7", "a@example.test", "h.test", kSpfNoAnswer},
      {"an exists look-up without response is no fail",
       {"example.test TXT v=spf1 exists:silent.test -all"}, "192.0.2.7", "a@example.test", "h.test", kSpfNoAnswer},
      {"a name that cannot exist is no match",
       {"example.test TXT v=spf1 a:" + std::string(64, 'x') + ".test -all"}, "192.0.2.7", "a@example.test", "h.test", kSpfFail},
      {"an address that does not parse", {"example.test TXT v=spf1 +all"}, "192.0.2", "a@example.test", "h.test", kSpfNothing},
      {"a malformed macro", {"example.test TXT v=spf1 exists:%x.test +all"}, "192.0.2.7", "a@example.test", "h.test", kSpfNothing},
      {"a syntax error after the matching term", {"example.test TXT v=spf1 +all foo:bar"}, "192.0.2.7", "a@example.test", "h.test", kSpfNothing},
      {"a second exp", {"example.test TXT v=spf1 exp=a.test exp=b.test +all"}, "192.0.2.7", "a@example.test", "h.test", kSpfNothing},
      {"unknown modifiers are ignored", {"example.test TXT v=spf1 moo=x.%{d} +all"}, "192.0.2.7", "a@example.test", "h.test", kSpfPass},
      {"a domain without a top label", {"example.test TXT v=spf1 a:foo -all"}, "192.0.2.7", "a@example.test", "h.test", kSpfNothing},
      {"a CIDR length on include", {"example.test TXT v=spf1 include:ok.test/24 -all"}, "192.0.2.7", "a@example.test", "h.test", kSpfNothing},
      {"a bad CIDR length", {"example.test TXT v=spf1 ip4:192.0.2.0/33 +all"}, "192.0.2.7", "a@example.test", "h.test", kSpfNothing},
  };
  for (const Case& c : cases) {
    // Each row needs its own table and ScoringDns: most rows reuse example.test, and kept answers
    // would hand an earlier row's record to a later one.
    DnsTable table;
    Load(table, c.zone);
    table.AddServerFailure("servfail.test", net::kDnsTypeTXT);
    // Silence is set per question type, because the terms ask different ones: include asks TXT,
    // "a" and "exists" ask A, and mx asks MX.
    table.AddNoResponse("silent.test", net::kDnsTypeTXT);
    table.AddNoResponse("silent.test", net::kDnsTypeA);
    table.AddNoResponse("silent.test", net::kDnsTypeMX);
    // Takes a pointer to the table, which is declared first and therefore outlives it.
    ScoringDns dns(&table);
    // EXPECT rather than ASSERT, so one failing row does not hide those after it.
    EXPECT_EQ(SpfCheck(dns, c.ip, c.sender, c.helo), c.want) << c.why;
  }
}

// The ip4 term behind mx names the client itself, so going on after the eleventh exchanger would
// give kSpfPass; kSpfNothing means the check ended at mx.
TEST(SpfTest, ElevenExchangersEndInZero) {
  DnsTable table;
  table.Add("example.test", net::kDnsTypeTXT, "v=spf1 mx ip4:192.0.2.7");
  // Runs from mx0.test to mx10.test, one exchanger more than the ten allowed.
  for (int i = 0; i < 11; ++i) table.Add("example.test", net::kDnsTypeMX, "mx" + std::to_string(i) + ".test");
  ScoringDns dns(&table);
  EXPECT_EQ(SpfCheck(dns, "192.0.2.7", "a@example.test", ""), kSpfNothing);
}

// A silent server gives no answer; later questions are still asked (the
// scoring's deadline bounds the waits), and none past the deadline.
TEST(SpfTest, SilentServerGivesNoAnswer) {
  DnsTable table;
  table.silent = true;
  ScoringDns dns(&table);
  EXPECT_EQ(SpfCheck(dns, "192.0.2.7", "a@example.test", ""), kSpfNoAnswer);
  // A different domain, so the second check has no kept outcome to use and must send its own
  // question.
  EXPECT_EQ(SpfCheck(dns, "192.0.2.7", "a@other.test", ""), kSpfNoAnswer);
  // One TXT question per check: without a record there are no terms to evaluate, and so nothing
  // more to ask.
  EXPECT_EQ(table.log.size(), 2u);
  // A new ScoringDns with no time left, over the same table, so the log carries on from 2. The
  // name third.test is new to it, which leaves the deadline as the reason that nothing is sent.
  ScoringDns past(&table, std::chrono::seconds(0));
  EXPECT_EQ(SpfCheck(past, "192.0.2.7", "a@third.test", ""), kSpfNoAnswer);
  EXPECT_EQ(table.log.size(), 2u) << "a question past the deadline is not asked";
}

TEST(SpfTest, EachQuestionAskedOnce) {
  DnsTable table;
  // "Hosts.test" and "hosts.test." differ in case and in the final dot but must share one
  // question.
  table.Add("example.test", net::kDnsTypeTXT, "v=spf1 a:Hosts.test a:hosts.test. mx:hosts.test -all");
  table.Add("hosts.test", net::kDnsTypeA, "198.51.100.1");
  // The exchanger is hosts.test itself, so the address look-up of mx needs the same A answer as
  // the two "a" terms.
  table.Add("hosts.test", net::kDnsTypeMX, "hosts.test");
  ScoringDns dns(&table);
  // No address equals the client's, so every term is evaluated up to "-all"; an early match would
  // leave questions unasked and spoil the count below.
  EXPECT_EQ(SpfCheck(dns, "192.0.2.7", "a@example.test", ""), kSpfFail);
  EXPECT_EQ(SpfCheck(dns, "192.0.2.7", "a@example.test", ""), kSpfFail);
  EXPECT_EQ(table.log.size(), 3u) << "TXT example.test, A hosts.test, MX hosts.test";
}

// Expands each text on its own, without a record around it. The HELO name is fixed at "h.test", as
// no row uses a macro for it.
TEST(SpfTest, MacroExpansion) {
  struct MacroCase {
    const char* text;
    const char* ip;
    const char* sender;
    const char* domain;
    const char* want;  // nullptr: malformed
  };
  // A transformer splits the value, reverses it if "r" is given, and then keeps the rightmost
  // parts. So "%{d2r}" turns email.example.com into com, example, email and keeps example.email,
  // while "%{d4}" asks for more labels than there are and keeps all three. "%{l1r-}" splits
  // strong-bad at "-", reverses it to bad, strong and keeps strong. An upper-case letter escapes
  // the result, giving "a%20b", and a count of 0 is malformed.
  const std::vector<MacroCase> cases = {
      {"%{ir}.%{v}._spf.%{d2}", "192.0.2.3", "a@x.test", "mail.sample.test", "3.2.0.192.in-addr._spf.sample.test"},
      {"%{s}", "192.0.2.3", "strong-bad@email.example.com", "email.example.com", "strong-bad@email.example.com"},
      {"%{o}", "192.0.2.3", "strong-bad@email.example.com", "x.test", "email.example.com"},
      {"%{d4}", "192.0.2.3", "a@x.test", "email.example.com", "email.example.com"},
      {"%{d3}", "192.0.2.3", "a@x.test", "email.example.com", "email.example.com"},
      {"%{d2}", "192.0.2.3", "a@x.test", "email.example.com", "example.com"},
      {"%{d1}", "192.0.2.3", "a@x.test", "email.example.com", "com"},
      {"%{dr}", "192.0.2.3", "a@x.test", "email.example.com", "com.example.email"},
      {"%{d2r}", "192.0.2.3", "a@x.test", "email.example.com", "example.email"},
      {"%{l}", "192.0.2.3", "strong-bad@email.example.com", "x.test", "strong-bad"},
      {"%{l-}", "192.0.2.3", "strong-bad@email.example.com", "x.test", "strong.bad"},
      {"%{lr}", "192.0.2.3", "strong-bad@email.example.com", "x.test", "strong-bad"},
      {"%{lr-}", "192.0.2.3", "strong-bad@email.example.com", "x.test", "bad.strong"},
      {"%{l1r-}", "192.0.2.3", "strong-bad@email.example.com", "x.test", "strong"},
      {"%{ir}.%{v}.ip6.test", "2001:db8::cb01", "a@x.test", "x.test",
       "1.0.b.c.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.ip6.test"},
      {"%%%_%-", "192.0.2.3", "a@x.test", "x.test", "% %20"},
      {"%{p}", "192.0.2.3", "a@x.test", "x.test", "unknown"},
      {"%{L}", "192.0.2.3", "a b@x.test", "x.test", "a%20b"},
      {"%{d0}", "192.0.2.3", "a@x.test", "x.test", nullptr},
      {"%{x}", "192.0.2.3", "a@x.test", "x.test", nullptr},
      {"%{d", "192.0.2.3", "a@x.test", "x.test", nullptr},
      {"a%", "192.0.2.3", "a@x.test", "x.test", nullptr},
  };
  for (const MacroCase& c : cases) {
    // Left empty, so "%{p}" finds no name for the address and gives "unknown".
    DnsTable table;
    ScoringDns dns(&table);
    // Text already in the output shows whether the function replaces it: appending would leave
    // "sentinel" in front and fail the comparison.
    std::string out = "sentinel";
    const bool ok = ExpandSpfMacros(dns, c.text, c.ip, c.sender, "h.test", c.domain, out);
    // For malformed text only the return value is checked; what is left in the output is not part
    // of the test.
    if (c.want == nullptr) {
      EXPECT_FALSE(ok) << c.text;
    } else {
      EXPECT_TRUE(ok) << c.text;
      EXPECT_EQ(out, c.want) << c.text;
    }
  }
}

TEST(SpfTest, PtrMacroTakesOnlyNamesWithinTheDomain) {
  DnsTable table;
  table.Add("7.2.0.192.in-addr.arpa", net::kDnsTypePTR, "example.test.attacker.test");
  table.Add("7.2.0.192.in-addr.arpa", net::kDnsTypePTR, "mail.example.test");
  table.Add("example.test.attacker.test", net::kDnsTypeA, "192.0.2.7");
  table.Add("mail.example.test", net::kDnsTypeA, "192.0.2.7");
  ScoringDns dns(&table);
  std::string out;
  // ASSERT, because the output means something only after a successful expansion.
  ASSERT_TRUE(ExpandSpfMacros(dns, "%{p}", "192.0.2.7", "a@example.test", "", "example.test", out));
  EXPECT_EQ(out, "mail.example.test");
  // The same PTR names against another target: neither ends in ".other.test", so the macro falls
  // back to "unknown".
  ASSERT_TRUE(ExpandSpfMacros(dns, "%{p}", "192.0.2.7", "a@example.test", "", "other.test", out));
  EXPECT_EQ(out, "unknown");
}

TEST(SpfTest, LongExpandedNameLosesLabelsFromTheLeft) {
  std::string local;
  // Labels of 60 bytes stay below the DNS limit of 63, so only the length of the full name is at
  // fault. Different letters show which label was dropped.
  for (char ch = 'a'; ch <= 'e'; ++ch) local += std::string(60, ch) + ".";
  local.pop_back();  // 5 labels of 60: 304 bytes
  // 311 bytes with ".x.test": the first label goes, 250 bytes stay.
  const std::string name = local.substr(61) + ".x.test";
  DnsTable table;
  // The dots inside the local part become label borders once "%{l}" is expanded, which gives the
  // shortening whole labels to remove.
  table.Add("example.test", net::kDnsTypeTXT, "v=spf1 exists:%{l}.x.test -all");
  // Only the shortened name has an address, so cutting too much or too little finds nothing and
  // "-all" gives kSpfFail.
  table.Add(name, net::kDnsTypeA, "127.0.0.2");
  ScoringDns dns(&table);
  EXPECT_EQ(SpfCheck(dns, "192.0.2.7", local + "@example.test", ""), kSpfPass);
  // The matching "exists" ends the check, so its question is the last in the log; this pins the
  // exact name sent.
  EXPECT_EQ(table.log.back().first, name);
}

}  // namespace
}  // namespace antispam
