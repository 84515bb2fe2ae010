// The rule engine's DNS list tests against dnsmasq on a free loopback port
// (dns_peer.h): relay-address lists answered with dotted and bitmask
// sub-tests, several answers, the lists' error reply and TXT texts; the
// answers that check_rbl_sub sees; URI lists over resolved hosts and base
// domains; the DNS work of a message with 500 link hosts, counted in
// dnsmasq's query log; a server that never answers, and a zone forwarded
// to one while the other lists answer. Under CI=true a
// missing dnsmasq fails.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "antispam/rules/rule_scoring.h"
#include "antispam/rules/rule_set.h"
#include "base/test_support.h"
#include "net/dns_config.h"
#include "net/dns_resolver.h"
#include "tests/dns_peer.h"

namespace antispam {
namespace {

// The relay address of every message is 192.0.2.7.
std::vector<std::string> Records() {
  return {
      "--log-queries",
      "--local=/l2.test/",
      "--host-record=7.2.0.192.l2.test,127.0.0.2",
      "--local=/l4.test/",
      "--host-record=7.2.0.192.l4.test,127.0.0.4",
      "--local=/l6.test/",
      "--host-record=7.2.0.192.l6.test,127.0.0.6",
      "--local=/two.test/",
      "--host-record=7.2.0.192.two.test,127.0.0.2",
      "--host-record=7.2.0.192.two.test,127.0.0.3",
      "--local=/err.test/",
      "--host-record=7.2.0.192.err.test,127.255.255.254",
      "--local=/txt.test/",
      "--txt-record=7.2.0.192.txt.test,Listed because of spam",
      // links
      "--local=/site.test/",
      "--host-record=www.spam.site.test,198.51.100.5",
      "--local=/uri.test/",
      "--host-record=5.100.51.198.uri.test,127.0.0.2",
      "--local=/rhs.test/",
      "--host-record=listed-rhs.test.rhs.test,127.0.0.2",
      "--host-record=bare-site.test.rhs.test,127.0.0.2",
      "--host-record=99.2.0.192.rhs.test,127.0.0.2",
      "--host-record=masked.test.rhs.test,127.0.0.8",
      "--txt-record=listed-rhs.test.rhs.test,listed in rhs",
      "--local=/rhs.tes/",
      "--host-record=listed-rhs.test.rhs.tes,127.0.0.2",
  };
}

// Ends with the empty line, so a test appends its body directly. The bracketed address in Received
// is the one the relay records above are made for; change both together.
const std::string kHeader =
    "Received: from relay.example ([192.0.2.7]) by mx.example\r\n"
    "From: a@example.test\r\n"
    "To: b@example.net\r\n"
    "Subject: hello\r\n"
    "\r\n";

// Each test gets a dnsmasq and a query log of its own, so counts taken from the log cover that
// test's questions only. Score writes a message to disk and runs a rule text over it, Hit reduces
// the outcome to rule T, and Asked shows what really went out to the server.
class EvalTestsPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (dns_peer::DnsmasqPeer::Program().empty()) {
      if (dns_peer::InCI()) FAIL() << "dnsmasq is missing under CI (install dnsmasq-base)";
      GTEST_SKIP() << "dnsmasq is not installed";
    }
    std::string why;
    ASSERT_TRUE(peer_.Start(Records(), &why)) << why;
    net::CreateDNSCache();
    net::ResetDNSDownState();
    // The resolver's configuration is shared by the whole process, so it has to be pointed at this
    // test's port after dnsmasq has started. The third argument is the resolver's time-out in
    // seconds.
    net::SetDNSServers(false, 1, 2, "127.0.0.1:" + std::to_string(peer_.port()));
  }
  // GoogleTest runs this after a skipped or failed SetUp too, so it must not rely on a running
  // dnsmasq. It keeps the next test from inheriting a server address whose port is gone.
  void TearDown() override {
    net::SetDNSServers(false, 1, 5, "");
    net::ResetDNSDownState();
  }

  // The rule set is built anew for each call and the message file is overwritten, so nothing in
  // either carries over between the cases of one test.
  ScoreOutcome Score(const std::string& rules, const std::string& body) {
    const std::string path = dir_.path() + "/m.eml";
    base::WriteFileForTest(path, kHeader + body);
    RuleSetBuilder b;
    b.AddFileText("dns_available yes\n" + rules);
    return ScoreMessage(path, {}, false, b.Finish());
  }
  // Whether rule T hits.
  bool Hit(const std::string& rule, const std::string& body = "text\r\n") {
    // The hit list holds lines such as "T=1.00". This is a plain substring search, so a helper
    // rule whose name ends in T would count as a hit as well; the cases name theirs L.
    return Score(rule, body).hit_list.find("T=") != std::string::npos;
  }
  // The names dnsmasq was asked for, in order (the readiness probe left out).
  std::vector<std::string> Asked() {
    std::vector<std::string> names;
    const std::string log = base::ReadFileForTest(peer_.log_path());
    for (size_t at = log.find("query["); at != std::string::npos; at = log.find("query[", at + 1)) {
      const size_t name = log.find("] ", at) + 2;
      const std::string n = log.substr(name, log.find(' ', name) - name);
      if (n != "ready.probe") names.push_back(n);
    }
    return names;
  }

  dns_peer::DnsmasqPeer peer_;
  base::TempDirForTest dir_;
};

TEST_F(EvalTestsPeerTest, RelayLists) {
  struct Case {
    const char* rule;
    bool want;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"header T eval:check_rbl('s', 'l2.test.', '127.0.0.2')", true, "a dotted sub-test equal to the answer"},
      {"header T eval:check_rbl('s', 'l4.test.', '127.0.0.2')", false, "a dotted sub-test unequal to the answer"},
      {"header T eval:check_rbl('s', 'l4.test.', '4')", true, "bitmask 4 on an answer ending in .4"},
      {"header T eval:check_rbl('s', 'l6.test.', '4')", true, "bitmask 4 on an answer ending in .6"},
      {"header T eval:check_rbl('s', 'l2.test.', '4')", false, "bitmask 4 on an answer ending in .2"},
      {"header T eval:check_rbl('s', 'two.test.', '127.0.0.2')", true, "two answers, the first matches"},
      {"header T eval:check_rbl('s', 'two.test.', '127.0.0.3')", true, "two answers, the second matches"},
      {"header T eval:check_rbl('s', 'two.test')", true, "no sub-test: any answer; zone without dot"},
      {"header T eval:check_rbl('s', 'err.test.')", false, "127.255.255.254 is the list's error reply"},
      {"header T eval:check_rbl('s', 'nothing.test.')", false, "no answer"},
      {"header T eval:check_rbl_txt('s', 'txt.test.')", true, "a TXT answer"},
      {"header T eval:check_rbl_txt('s', 'txt.test.', 'listed BECAUSE of spam')", true, "a TXT sub-test ignores case"},
      {"header T eval:check_rbl_txt('s', 'l2.test.')", false, "no TXT record"},
  };
  for (const Case& c : cases) EXPECT_EQ(Hit(c.rule), c.want) << c.why;
}

TEST_F(EvalTestsPeerTest, SubTestsSeeEarlierAnswersOnly) {
  const ScoreOutcome out = Score(
      "header SUB_BEFORE eval:check_rbl_sub('s', '127.0.0.3')\n"
      "header RBL eval:check_rbl('s', 'two.test.', '127.0.0.2')\n"
      "header SUB_AFTER eval:check_rbl_sub('s', '127.0.0.3')\n"
      "header SUB_OTHER_SET eval:check_rbl_sub('t', '127.0.0.3')\n"
      "header SUB_NO_ANSWER eval:check_rbl_sub('s', '127.0.0.4')\n",
      "text\r\n");
  // Comparing the whole list also proves the misses of the three other rules.
  EXPECT_EQ(out.hit_list, "RBL=1.00\r\nSUB_AFTER=1.00\r\n");
}

TEST_F(EvalTestsPeerTest, UriLists) {
  struct Case {
    std::string rules;
    std::string body;
    bool want;
    const char* why;
  };
  const std::string links = "see http://www.spam.site.test/a and http://host.listed-rhs.test:8080/p\r\n";
  const std::vector<Case> cases = {
      {"uridnsbl T uri.test. A\nbody T eval:check_uridnsbl('T')\n", links, true, "host resolved, its address reversed"},
      {"urirhsbl T rhs.test. A\nbody T eval:check_uridnsbl('T')\n", links, true, "host reduced to its base domain, port dropped"},
      {"urirhsbl T rhs.test. TXT\nbody T eval:check_uridnsbl('T')\n", links, true, "TXT list"},
      {"urirhssub T rhs.test. A 2\nbody T eval:check_uridnsbl('T')\n", links, true, "bitmask sub-test"},
      {"urirhssub T rhs.test. A 127.0.0.3\nbody T eval:check_uridnsbl('T')\n", links, false, "dotted sub-test unequal"},
      {"urirhsbl T rhs.test A\nbody T eval:check_uridnsbl('T')\n", links, true, "a zone without its dot, as written"},
      {"urirhsbl T rhs.test. A\n", links, true, "a URI list rule without an eval rule of its own"},
      {"urirhsbl L rhs.test. A\nbody T eval:check_uridnsbl('L')\nscore L 0\n", links, true, "another rule's zone"},
      {"urirhsbl T rhs.test. A\nbody T eval:check_uridnsbl('T')\n", "http://192.0.2.99/x\r\n", true, "a numeric host is reversed"},
      {"urirhsbl T rhs.test. A\nbody T eval:check_uridnsbl('T')\nuse_surbl 0\n", links, false, "URI lists off"},
      {"body T eval:check_spamcop_uri_rbl('rhs.test.', '127.0.0.2')\n", links, true, "spamcop form: base domains"},
      {"body T eval:check_spamcop_uri_rbl('rhs.test.', '8')\n", "http://a.b.masked.test/\r\n", true, "spamcop form, bitmask"},
  };
  // The hits alone cannot reveal a shortened zone, because listed-rhs.test is listed in rhs.tes
  // too; the query log examined below does.
  for (const Case& c : cases) EXPECT_EQ(Hit(c.rules, c.body), c.want) << c.why;
  for (const std::string& name : Asked()) {
    // The size check comes first because compare throws when its start position, here size() - 8,
    // wraps around for a shorter name.
    EXPECT_FALSE(name.size() >= 8 && name.compare(name.size() - 8, 8, ".rhs.tes") == 0) << name << ": the dot was kept";
  }
}

// bare-site.test is listed in rhs.test, so T would hit if the link were looked up. BARE hits,
// which shows that the link was found and handed to the uri rules and that only the DNS question
// was left out.
TEST_F(EvalTestsPeerTest, BareWwwLinkIsNeverAsked) {
  const ScoreOutcome out = Score(
      "uri BARE /bare-site/\n"
      "urirhsbl T rhs.test. A\nbody T eval:check_uridnsbl('T')\n",
      "visit www.bare-site.test today\r\n");
  EXPECT_EQ(out.hit_list, "BARE=1.00\r\n");
  for (const std::string& name : Asked()) EXPECT_EQ(name.find("bare-site"), std::string::npos) << name;
}

TEST_F(EvalTestsPeerTest, FiveHundredLinkHostsAndThirtyUriRules) {
  std::string body;
  // Every host has a base domain of its own, so no two links can share a question and the limit on
  // hosts shows in the count.
  for (int i = 0; i < 500; ++i) body += "http://h" + std::to_string(i) + ".d" + std::to_string(i) + ".test/\r\n";
  std::string rules;
  for (int i = 0; i < 30; ++i) {
    const std::string n = "U" + std::to_string(i);
    // Ten rules (i = 0, 3, ... 27) list addresses and twenty list domains, each in its own zone
    // below rhs.test. None of these zones has a record, so no U rule may hit.
    rules += std::string(i % 3 == 0 ? "uridnsbl " : "urirhsbl ") + n + " z" + std::to_string(i) + ".rhs.test. A\n";
    rules += "body " + n + " eval:check_uridnsbl('" + n + "')\n";
  }
  // Two sets asking the same zone about the same relay: both rules hit, yet the log must hold one
  // question.
  rules += "header R eval:check_rbl('s', 'l2.test.')\nheader R2 eval:check_rbl('t', 'l2.test.')\n";
  const ScoreOutcome out = Score(rules, body);
  EXPECT_EQ(out.hit_list, "R=1.00\r\nR2=1.00\r\n");
  const std::vector<std::string> asked = Asked();
  // 20 hosts: one address question each (for the uridnsbl rules) and one
  // per zone; one relay question shared by both relay rules.
  EXPECT_LE(asked.size(), 20u * (1 + 30) + 1);
  EXPECT_GT(asked.size(), 20u * 30) << "the first 20 hosts are asked of every zone";
  // Hosts count from 0, so d20 belongs to the twenty-first, the first one beyond the limit.
  for (const std::string& name : asked) EXPECT_EQ(name.find("d20.test"), std::string::npos) << name;
  size_t relay = 0;
  for (const std::string& name : asked) relay += name == "7.2.0.192.l2.test";
  EXPECT_EQ(relay, 1u) << "each name and type is asked once per scoring";
}

// A UDP socket on loopback that reads questions and never answers.
class SilentServer {
 public:
  SilentServer() {
    // The port is left at 0, which makes the kernel pick a free one; getsockname then reads it
    // back. If any step fails port() stays 0, which the tests check before use.
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
      port_ = ntohs(sa.sin_port);
  }
  ~SilentServer() {
    if (fd_ >= 0) close(fd_);
  }
  uint16_t port() const { return port_; }
  // Questions wait in the socket's buffer until this drains it without blocking, so it is called
  // after the scoring. Each call counts only what arrived since the last one, and a question sent
  // twice counts twice.
  int Received() {
    int n = 0;
    char buf[512];
    while (recv(fd_, buf, sizeof buf, MSG_DONTWAIT) > 0) ++n;
    return n;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A resolver that never answers: every question of the scoring goes out
// once, side by side, and the scoring ends at its DNS deadline with no hit.
TEST_F(EvalTestsPeerTest, SilentServerCostsTheDeadlineOnce) {
  SilentServer silent;
  ASSERT_NE(silent.port(), 0);
  // Replaces the dnsmasq that SetUp configured. The time-out of 30 s lies far above the DNS
  // deadline set below, so an end after about 1.5 s can only come from the deadline.
  net::SetDNSServers(false, 1, 30, "127.0.0.1:" + std::to_string(silent.port()));
  std::string body;
  for (int i = 0; i < 100; ++i) body += "http://h" + std::to_string(i) + ".d" + std::to_string(i) + ".test/\r\n";
  const std::string path = dir_.path() + "/silent.eml";
  base::WriteFileForTest(path, kHeader + body);
  RuleSetBuilder b;
  b.AddFileText(
      "dns_available yes\nuse_spf 1\n"
      "header R eval:check_rbl('s', 'l2.test.')\nheader X eval:check_rbl_txt('s', 'txt.test.')\n"
      "uridnsbl U uri.test. A\nbody U eval:check_uridnsbl('U')\nurirhsbl V rhs.test. A\n"
      "header P eval:check_for_spf_pass()\nheader F eval:check_for_spf_fail()\n");
  ScoringFacts facts;
  // Supplies the domain for the SPF rules. P and F both need the record of example.test, which is
  // asked for once.
  facts.sender = "a@example.test";
  facts.dns_time = std::chrono::milliseconds(1500);
  const auto start = std::chrono::steady_clock::now();
  const ScoreOutcome out = ScoreMessage(path, facts, false, b.Finish());
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // An unanswered SPF question is neither a pass nor a fail, so F must stay out of the list as
  // well as P.
  EXPECT_EQ(out.hit_list, "");
  // The relay twice (A and TXT), the SPF record, the 20 hosts' addresses
  // (U) and their base domains in rhs.test (V); U's listings need the
  // addresses, which never come.
  EXPECT_EQ(silent.Received(), 2 + 1 + 20 + 20);
  // The lower bound shows that the scoring did not give up early, and the upper one that waits do
  // not add up over 43 questions.
  EXPECT_GE(seconds, 1.4) << "the questions were waited for up to the deadline";
  EXPECT_LT(seconds, 4.0) << "the deadline is 1.5 s, the resolver's time-out 30 s";
}

// dnsmasq answers the block lists and forwards one zone to a server that
// never answers. A link into that zone, placed first, costs the scoring its
// DNS deadline and nothing else: the later links' listings and the relay's
// still hit.
TEST_F(EvalTestsPeerTest, ASilentZoneLeavesTheOtherListingsStanding) {
  SilentServer silent;
  ASSERT_NE(silent.port(), 0);
  std::vector<std::string> records = Records();
  records.push_back("--server=/silent.test/127.0.0.1#" + std::to_string(silent.port()));
  // A second dnsmasq is needed because the forwarding rule contains the silent server's port,
  // known only now, while the fixture's instance is already running without it.
  dns_peer::DnsmasqPeer forwarding;
  std::string why;
  ASSERT_TRUE(forwarding.Start(records, &why)) << why;
  net::SetDNSServers(false, 1, 30, "127.0.0.1:" + std::to_string(forwarding.port()));
  const std::string path = dir_.path() + "/mixed.eml";
  // The silent link comes first so that a scoring which waited for links in turn would spend its
  // deadline before reaching the listed one.
  base::WriteFileForTest(path, kHeader + "first http://www.first.silent.test/x then http://host.listed-rhs.test/p\r\n");
  RuleSetBuilder b;
  b.AddFileText(
      "dns_available yes\n"
      "uridnsbl U uri.test. A\nbody U eval:check_uridnsbl('U')\n"
      "urirhsbl T rhs.test. A\nbody T eval:check_uridnsbl('T')\n"
      "header R eval:check_rbl('s', 'l2.test.')\n");
  ScoringFacts facts;
  facts.dns_time = std::chrono::milliseconds(2000);
  const auto start = std::chrono::steady_clock::now();
  const ScoreOutcome out = ScoreMessage(path, facts, false, b.Finish());
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // U is absent: its first host stays unresolved and host.listed-rhs.test has no address record.
  EXPECT_EQ(out.hit_list, "T=1.00\r\nR=1.00\r\n");
  EXPECT_GE(silent.Received(), 1) << "the first link's address was asked through dnsmasq";
  EXPECT_LT(seconds, 4.5) << "the DNS deadline is 2 s";
}

}  // namespace
}  // namespace antispam
