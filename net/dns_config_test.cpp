/*
 * Tests the shared DNS configuration and the reader of the resolver file; the configuration
 * belongs to the process, so what one test sets is still there in the next.
 */
#include "net/dns_config.h"

#include <fstream>
#include <gtest/gtest.h>

#include "base/test_support.h"

namespace net {
namespace {

TEST(DnsConfigTest, ServersFromTheSettingsList) {
  SetDNSServers(true, 3, 5, " 10.0.0.53 ; ;10.0.0.54;");
  DnsServerConfig c = DnsConfigSnapshot();
  EXPECT_TRUE(c.use_cache);
  EXPECT_EQ(c.attempts, 3);
  EXPECT_EQ(c.timeout_seconds, 5);
  ASSERT_EQ(c.servers, (std::vector<std::string>{"10.0.0.53", "10.0.0.54"}));
  std::string many;
  // Twenty addresses against a limit of 16: the last four are dropped without an error.
  for (int i = 0; i < 20; ++i) many += "10.0.0." + std::to_string(i) + ";";
  SetDNSServers(false, 1, 1, many);
  EXPECT_EQ(DnsConfigSnapshot().servers.size(), kMaxDnsServers);
}

TEST(DnsConfigTest, CacheSizeOfZeroOrBelowTakesTheDefault) {
  struct Case {
    int32_t before, set, want;
  } cases[] = {
      {500, 0, 128},  // whatever the size was
      {500, -3, 128},
      {7, 0, 128},
      {7, 1, 1},
      {128, 300, 300},
  };
  for (const Case& c : cases) {
    // Puts a known size in force first, so the row shows that the result does not depend on it.
    ASSERT_EQ(SetDnsCacheSize(c.before), c.before);
    EXPECT_EQ(SetDnsCacheSize(c.set), c.want) << c.before << " then " << c.set;
    EXPECT_EQ(DnsCacheSize(), c.want);
  }
  // Puts the default back for other tests in the same process.
  SetDnsCacheSize(kDefaultDnsCacheSize);
}

TEST(DnsConfigTest, SystemServersFromResolvConf) {
  base::TempDirForTest dir;
  const std::string file = dir.path() + "/resolv.conf";
  // The tab and the word "nameserverx" check that whole words are compared and not the start of
  // the line.
  std::ofstream(file) << "# comment\nsearch example.com\nnameserver 192.0.2.1\nnameserver\t2001:db8::1\n"
                         "nameserverx 1.1.1.1\n";
  EXPECT_EQ(GetDNSServers(file), "192.0.2.1;2001:db8::1");
  EXPECT_EQ(GetDNSServers(dir.path() + "/missing"), "");
}

}  // namespace
}  // namespace net
