// The DNS resolver against a real server: dnsmasq started on a free loopback
// port with its own records. Every answer is checked against fixed
// expectations and, where dig is installed, against what dig reports for
// the same question. With CI=true a missing dnsmasq fails the tests.
#include "tests/dns_peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/files/process.h"
#include "base/string_unit.h"
#include "net/dns_resolver.h"
#include "net/ipv6.h"

namespace {

using dns_peer::DnsmasqPeer;

const std::string kLongA(200, 'a');
const std::string kLongB(200, 'b');

std::vector<std::string> Records() {
  return {
      "--host-record=host.test,192.0.2.10,2001:db8::10",
      "--host-record=second.test,192.0.2.11",
      "--mx-host=test,mx1.test,20",
      "--mx-host=test,mx2.test,10",
      "--txt-record=txt.test," + kLongA + "," + kLongB + ",end",
      "--txt-record=spf.test,v=spf1 -all",
      "--cname=alias.test,host.test",
      "--ptr-record=10.2.0.192.in-addr.arpa,host.test",
      "--local=/test/",   // names in test. that are not listed get a name error
      "--local-ttl=300",  // local records are served with TTL 0 otherwise, and would not stay cached
  };
}

class DnsPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (DnsmasqPeer::Program().empty()) {
      if (dns_peer::InCI()) FAIL() << "dnsmasq is missing under CI (install dnsmasq-base)";
      GTEST_SKIP() << "dnsmasq is not installed (Debian package dnsmasq-base)";
    }
    std::string why;
    ASSERT_TRUE(peer_.Start(Records(), &why)) << why;
    net::ResetDNSDownState();
  }
  void TearDown() override {
    peer_.Stop();
    net::ResetDNSDownState();
  }

  net::DnsQueryOptions Options() const {
    net::DnsQueryOptions o;
    o.server = "127.0.0.1";
    o.port = peer_.port();
    o.timeout_seconds = 2;
    return o;
  }

  // dig's short answer lines for `name`/`type`, with the quotes of TXT
  // strings joined away; nullopt when dig is not installed.
  std::optional<std::vector<std::string>> Dig(const std::string& type, const std::string& name) const {
    const std::string dig = dns_peer::FindProgram("dig");
    if (dig.empty()) return std::nullopt;
    uint32_t code = 0;
    std::string out;
    const std::string cmd = dig + " @127.0.0.1 -p " + std::to_string(peer_.port()) +
                            " +short +time=2 +tries=1 +noedns " + type + " " + name;
    EXPECT_TRUE(base::RunProcessCapture(cmd, code, 0, out)) << cmd;
    EXPECT_EQ(code, 0u) << cmd << "\n" << out;
    std::vector<std::string> lines;
    for (std::string line : base::SplitTextLines(out)) {
      if (line.empty()) continue;
      if (type == "TXT") {  // "aaa" "bbb" -> aaabbb
        std::string joined;
        bool in_quotes = false;
        for (char c : line) {
          if (c == '"') {
            in_quotes = !in_quotes;
          } else if (in_quotes) {
            joined += c;
          }
        }
        line = joined;
      }
      if (line.size() > 1 && line.back() == '.') line.pop_back();
      lines.push_back(line);
    }
    return lines;
  }

  DnsmasqPeer peer_;
};

std::string Dotted(uint32_t network_order) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &network_order, text, sizeof text);
  return text;
}

// A AAAA address as dig writes it (the compressed standard form).
std::string Compressed(const net::Ipv6Address& a) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, a.data(), text, sizeof text);
  return text;
}

TEST_F(DnsPeerTest, AnswersMatchDig) {
  net::DnsQuery q(Options());
  struct Case {
    const char* why;
    uint16_t type;
    const char* dig_type;
    std::string name;
    std::vector<std::string> want;  // the typed list in answer order
  };
  const Case cases[] = {
      {"A", net::kDnsTypeA, "A", "host.test", {"192.0.2.10"}},
      {"AAAA", net::kDnsTypeAAAA, "AAAA", "host.test", {"2001:db8::10"}},
      {"MX in answer order", net::kDnsTypeMX, "MX", "test", {}},
      {"TXT of three strings over 255 bytes", net::kDnsTypeTXT, "TXT", "txt.test", {kLongA + kLongB + "end"}},
      {"TXT with blanks", net::kDnsTypeTXT, "TXT", "spf.test", {"v=spf1 -all"}},
      {"PTR", net::kDnsTypePTR, "PTR", "10.2.0.192.in-addr.arpa", {"host.test"}},
      {"CNAME", net::kDnsTypeCNAME, "CNAME", "alias.test", {"host.test"}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(q.Query(c.name, c.type)) << c.why;
    EXPECT_EQ(q.RCode(), 0) << c.why;
    std::vector<std::string> got;
    switch (c.type) {
      case net::kDnsTypeA:
        for (uint32_t a : q.reply().a) got.push_back(Dotted(a));
        break;
      case net::kDnsTypeAAAA:
        for (const auto& a : q.reply().aaaa) got.push_back(Compressed(a));
        EXPECT_EQ(net::FormatIPv6(q.GetIPv6(0)), "2001:0db8:00:00:00:00:00:10");
        break;
      case net::kDnsTypeMX:
        for (size_t i = 0; i < q.reply().mx_names.size(); ++i) {
          got.push_back(std::to_string(q.reply().mx_preferences[i]) + " " + q.GetMX(i));
        }
        break;
      default: got = q.reply().texts;
    }
    if (c.type == net::kDnsTypeMX) {
      std::vector<std::string> sorted = got;
      std::sort(sorted.begin(), sorted.end());
      EXPECT_EQ(sorted, (std::vector<std::string>{"10 mx2.test", "20 mx1.test"})) << c.why;
    } else {
      EXPECT_EQ(got, c.want) << c.why;
    }
    if (auto dig = Dig(c.dig_type, c.name)) {
      EXPECT_EQ(got, *dig) << c.why << ": our answers against dig's";
    }
  }
  // An A question for an alias: the CNAME target in the texts, the address in A.
  ASSERT_TRUE(q.QueryA("alias.test"));
  EXPECT_EQ(q.reply().texts, std::vector<std::string>{"host.test"});
  ASSERT_EQ(q.reply().a.size(), 1u);
  EXPECT_EQ(Dotted(q.GetAddress(0)), "192.0.2.10");
  if (auto dig = Dig("A", "alias.test")) {
    EXPECT_EQ(*dig, (std::vector<std::string>{"host.test", "192.0.2.10"}));
  }
  // PTR through the address form.
  ASSERT_TRUE(q.QueryPTR("192.0.2.10"));
  EXPECT_EQ(q.GetText(0), "host.test");
  // A name error is a reply.
  ASSERT_TRUE(q.QueryA("missing.test"));
  EXPECT_EQ(q.RCode(), 3);
  EXPECT_EQ(q.AnswerCount(), 0u);
}

TEST_F(DnsPeerTest, SecondLookupComesFromTheCacheWithoutAPacket) {
  net::DnsCache cache("/nonexistent/hosts", 32);
  net::DnsQueryCache q(&cache, Options());
  ASSERT_TRUE(q.QueryA("host.test"));
  EXPECT_EQ(q.last_source(), net::DnsQueryCache::Source::kNetwork);
  ASSERT_TRUE(q.QueryMX("missing.test"));
  EXPECT_EQ(q.RCode(), 3);
  ASSERT_TRUE(q.QueryTXT("txt.test"));

  // With the server gone no packet can be answered: what follows comes from
  // the cache or fails.
  peer_.Stop();
  ASSERT_TRUE(q.QueryA("HOST.test"));
  EXPECT_EQ(q.last_source(), net::DnsQueryCache::Source::kCache);
  EXPECT_EQ(Dotted(q.GetAddress(0)), "192.0.2.10");
  ASSERT_TRUE(q.QueryMX("missing.test")) << "a name error is cached too";
  EXPECT_EQ(q.RCode(), 3);
  EXPECT_EQ(q.last_source(), net::DnsQueryCache::Source::kCache);
  ASSERT_TRUE(q.QueryTXT("txt.test"));
  EXPECT_EQ(q.GetText(0), kLongA + kLongB + "end");
  EXPECT_FALSE(q.QueryA("second.test")) << "not cached, and the server is gone";
}

}  // namespace
