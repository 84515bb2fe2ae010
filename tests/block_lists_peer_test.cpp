// DNS block lists and the reverse look-up against dnsmasq on a free
// loopback port (dns_peer.h starts it with its own records and stops it).
// The zones hold the RFC 5782 test points: 127.0.0.2 listed (with a TXT
// text) and 127.0.0.1 not, the IPv6 points ::FFFF:7F00:2 listed and
// ::FFFF:7F00:1 not; a list that answers only the error reply
// 127.255.255.254; a list without TXT records; an allow list; PTR records
// present, absent (the name exists without a PTR) and a name error. Under
// CI=true a missing dnsmasq fails.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/test_support.h"
#include "delivery/delivery_for_test.h"
#include "delivery/filters/block_lists.h"
#include "delivery/filters/filter_evaluation.h"
#include "net/dns_config.h"
#include "net/dns_resolver.h"
#include "tests/dns_peer.h"

namespace delivery {
namespace {

// The nibble form of ::FFFF:7F00:N, as RFC 5782 queries it.
std::string V6Point(char last) {
  return std::string(1, last) + ".0.0.0.0.0.f.7.f.f.f.f.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0";
}

std::vector<std::string> Records() {
  return {
      // list A lists nothing
      "--local=/a.test/",
      // list B: the test points, with TXT texts
      "--local=/b.test/",
      "--host-record=2.0.0.127.b.test,127.0.0.2",
      "--txt-record=2.0.0.127.b.test,B lists 127.0.0.2",
      "--host-record=" + V6Point('2') + ".b.test,127.0.0.2",
      "--txt-record=" + V6Point('2') + ".b.test,B lists the IPv6 point",
      // an allow list that lists 127.0.0.2
      "--local=/allow.test/",
      "--host-record=2.0.0.127.allow.test,127.0.0.2",
      // a list with address records only
      "--local=/notxt.test/",
      "--host-record=2.0.0.127.notxt.test,127.0.0.3",
      // a list whose only answer is the error reply
      "--local=/err.test/",
      "--host-record=2.0.0.127.err.test,127.255.255.254",
      // reverse look-ups
      "--local=/2.0.192.in-addr.arpa/",
      "--ptr-record=7.2.0.192.in-addr.arpa,mail.example.test",
      "--txt-record=8.2.0.192.in-addr.arpa,exists without PTR",
  };
}

class BlockListsPeerTest : public DeliveryTest {
 protected:
  void SetUp() override {
    DeliveryTest::SetUp();
    if (dns_peer::DnsmasqPeer::Program().empty()) {
      if (dns_peer::InCI()) FAIL() << "dnsmasq is missing under CI (install dnsmasq-base)";
      GTEST_SKIP() << "dnsmasq is not installed";
    }
    std::string why;
    ASSERT_TRUE(peer_.Start(Records(), &why)) << why;
    net::CreateDNSCache();
    net::ResetDNSDownState();
    // No answer cache: every case reaches the server.
    net::SetDNSServers(false, 1, 2, "127.0.0.1:" + std::to_string(peer_.port()));
  }
  void TearDown() override {
    net::SetDNSServers(false, 1, 5, "");
    DeliveryTest::TearDown();
  }
  void WriteRbl(const std::string& text) { base::WriteFileForTest(config() + "/rbl.dat", text); }

  dns_peer::DnsmasqPeer peer_;
};

TEST_F(BlockListsPeerTest, Entries) {
  struct Case {
    std::string address;
    std::string entry;
    bool listed;
    std::string text;
    const char* reason;
  };
  const Case cases[] = {
      {"127.0.0.2", "b.test", true, "", "the listed test point"},
      {"127.0.0.1", "b.test", false, "", "the test point that is never listed"},
      {"127.0.0.2", "b.test;Listed by B", true, "Listed by B", "the entry's response text"},
      {"127.0.0.2", "b.test,1;Listed by B", true, "B lists 127.0.0.2", "the TXT text replaces it"},
      {"::FFFF:7F00:2", "b.test", true, "", "IPv6: nibbles reversed"},
      {"::ffff:7f00:2", "b.test,1", true, "B lists the IPv6 point", "IPv6 with TXT"},
      {"::FFFF:7F00:1", "b.test", false, "", "the IPv6 point that is never listed"},
      {"127.0.0.2", "notxt.test,1;no text", true, "no text", "no TXT record: the address record decides"},
      {"127.0.0.1", "notxt.test,1", false, "", "no TXT, no address: not listed"},
      {"127.0.0.2", "err.test", false, "", "127.255.255.254 is an error reply, not a listing"},
      {"127.0.0.2", "err.test,1", false, "", "the error reply after a TXT query without answer"},
      {"127.0.0.2", "a.test", false, "", "a list that lists nothing (name error)"},
      {"127.0.0.2", " b.test ; spaced ", true, "spaced", "blanks around the items"},
  };
  for (const Case& c : cases) {
    std::string response = "untouched";
    EXPECT_EQ(CheckBlockLists(c.address, response, c.entry), !c.listed) << c.reason;
    EXPECT_EQ(response, "untouched") << c.reason << ": an entry leaves the response alone";
    std::string text;
    const std::string reversed = c.address.find(':') != std::string::npos
                                     ? (c.address.back() == '2' ? V6Point('2') : V6Point('1'))
                                     : std::string(c.address == "127.0.0.2" ? "2.0.0.127" : "1.0.0.127");
    EXPECT_EQ(QueryBlockList(c.entry, reversed, text), !c.listed) << c.reason;
    EXPECT_EQ(text, c.text) << c.reason;
  }
}

TEST_F(BlockListsPeerTest, TheListFile) {
  struct Case {
    std::string rbl;
    std::string address;
    bool listed;
    std::string response;
    const char* reason;
  };
  const Case cases[] = {
      {"a.test\r\nb.test\r\n", "127.0.0.2", true, "b.test", "A then B: B's line"},
      {"a.test\r\nb.test;Listed by B # comment\r\n", "127.0.0.2", true, "Listed by B", "B's response text"},
      {"a.test\r\nb.test,1;Listed by B\r\n", "127.0.0.2", true, "B lists 127.0.0.2", "B's TXT text"},
      {"1:allow.test\r\nb.test\r\n", "127.0.0.2", false, "", "an allow list that lists it wins"},
      {"b.test\r\n1:allow.test\r\n", "127.0.0.2", true, "b.test", "the first listing decides"},
      {"x:b.test\r\n", "127.0.0.2", true, "b.test", "any other prefix marks a normal list"},
      {"# only a comment\r\n\r\n", "127.0.0.2", false, "", "no entries"},
      {"a.test\r\nb.test\r\n", "127.0.0.1", false, "", "the address listed nowhere"},
      {"err.test\r\nb.test\r\n", "127.0.0.2", true, "b.test", "an error reply goes on to the next list"},
  };
  for (const Case& c : cases) {
    WriteRbl(c.rbl);
    std::string response;
    EXPECT_EQ(CheckBlockLists(c.address, response, ""), !c.listed) << c.reason;
    EXPECT_EQ(response, c.response) << c.reason;
  }
  unlink((config() + "/rbl.dat").c_str());
  std::string response;
  EXPECT_TRUE(CheckBlockLists("127.0.0.2", response, "")) << "no rbl.dat";
}

TEST_F(BlockListsPeerTest, NoQueryForTextsThatAreNoAddresses) {
  // A socket of the test stands in for the server and counts what reaches
  // it: texts that are no address send nothing; a real address does.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  net::SetDNSServers(false, 1, 1, "127.0.0.1:" + std::to_string(ntohs(sa.sin_port)));
  auto datagrams = [&] {
    int n = 0;
    char buf[512];
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 0) == 1 && recv(fd, buf, sizeof buf, 0) >= 0) ++n;
    return n;
  };
  WriteRbl("b.test\r\n");
  Connection conn;
  conn.downloaded = true;
  ContentFilterCondition c;
  c.Expression = kConditionBlockList;
  c.DummyString = "b.test";
  for (const char* text : {"", "localhost", "127.0.0.2.evil.test", "[127.0.0.2]", "::1:xyz", "1.2.3",
                           "127.0.0.2 x"}) {
    std::string response;
    EXPECT_TRUE(CheckBlockLists(text, response, "")) << text;
    EXPECT_TRUE(CheckBlockLists(text, response, "b.test")) << text;
    std::string name = "x";
    EXPECT_TRUE(ReverseLookupName(text, name)) << text;
    EXPECT_EQ(name, "") << text;
    conn.peer_address = text;
    ContentFilterRecord rec;
    EXPECT_FALSE(EvaluateCondition(conn, c, rec)) << text;
    EXPECT_FALSE(MatchHeaderCondition(conn, 19, 4, "x", "", 0)) << text;
  }
  EXPECT_EQ(datagrams(), 0);
  std::string response;
  EXPECT_TRUE(CheckBlockLists("127.0.0.2", response, "b.test")) << "no reply: not listed";
  EXPECT_EQ(datagrams(), 1) << "an address is asked for";
  close(fd);
}

TEST_F(BlockListsPeerTest, ReverseLookup) {
  struct Case {
    std::string address;
    bool answered;
    std::string name;
    const char* reason;
  };
  const Case cases[] = {
      {"192.0.2.7", true, "mail.example.test", "PTR present"},
      {"192.0.2.8", true, "", "the name exists without a PTR record"},
      {"192.0.2.9", false, "", "a name error is a definite DNS error"},
  };
  for (const Case& c : cases) {
    std::string name = "sentinel";
    EXPECT_EQ(ReverseLookupName(c.address, name), c.answered) << c.reason;
    EXPECT_EQ(name, c.name) << c.reason;
  }
  // Header type 19 reads the peer's host name.
  Connection conn;
  conn.downloaded = true;
  conn.peer_address = "192.0.2.7";
  EXPECT_TRUE(MatchHeaderCondition(conn, 19, 3, ".example.test", "", 0));
  conn.peer_address = "192.0.2.9";
  EXPECT_TRUE(MatchHeaderCondition(conn, 19, 0, "", "", 0)) << "no name: the empty text";

  peer_.Stop();
  std::string name = "sentinel";
  EXPECT_TRUE(ReverseLookupName("192.0.2.7", name)) << "no reply is no definite error";
  EXPECT_EQ(name, "");
  std::string response;
  EXPECT_TRUE(CheckBlockLists("127.0.0.2", response, "b.test")) << "an unreachable server lists nothing";
}

}  // namespace
}  // namespace delivery
