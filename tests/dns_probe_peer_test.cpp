// The DNS-server test of the management interface against a real server:
// dnsmasq on a free loopback port serves MX records for one name, a name
// error for others in its zone, and an address-only name. The probe host is
// set through the registry file, as an installation sets it. With CI=true a
// missing dnsmasq fails the tests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/test_support.h"
#include "platform/registry.h"
#include "store/accounts/mailbox_names.h"
#include "store/config/config.h"
#include "store/config/config_for_test.h"
#include "store/config/settings_record.h"
#include "tests/dns_peer.h"

namespace {

using dns_peer::DnsmasqPeer;

constexpr const char* kInstallKey = "\\Software\\Quillmore\\Brakmont MailServer";

class DnsProbePeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (DnsmasqPeer::Program().empty()) {
      if (dns_peer::InCI()) FAIL() << "dnsmasq is missing under CI (install dnsmasq-base)";
      GTEST_SKIP() << "dnsmasq is not installed (Debian package dnsmasq-base)";
    }
    ASSERT_FALSE(dir_.path().empty());
    store::FreshConfigForTest(dir_.path());
    store::TheConfig().WriteSettings(
        [](store::SettingsRecord& s) { s.SetByte(store::settings_offset::kDNSTimeout, 1); });
    std::string why;
    ASSERT_TRUE(peer_.Start(
        {
            "--mx-host=probe.test,mx.probe.test,10", "--host-record=mx.probe.test,192.0.2.25",
            "--host-record=addressonly.test,192.0.2.27",
            "--local=/test/",  // other names in test. get a name error
        },
        &why))
        << why;
  }
  void TearDown() override {
    peer_.Stop();
    store::TheConfig().Reset();
  }

  void SetProbeHost(const std::string& host) {
    ASSERT_TRUE(platform::RegistryWriteString(kInstallKey, "DNSProbeHost", host).ok());
  }
  std::string Server() const { return "127.0.0.1:" + std::to_string(peer_.port()); }

  base::TempDirForTest dir_;
  base::ScopedEnv registry_{"MAILSUITE_REGISTRY", (dir_.path() + "/registry.ini").c_str()};
  DnsmasqPeer peer_;
};

TEST_F(DnsProbePeerTest, AnswersOfTheServer) {
  const struct Case {
    const char* reason;
    std::string host;
    bool want;
  } cases[] = {
      {"MX records", "probe.test", true},
      {"the probe name in another letter case", "PROBE.test", true},
      {"a name error", "nothing.test", false},
      {"no MX records: an empty answer", "addressonly.test", false},
  };
  for (const Case& c : cases) {
    SetProbeHost(c.host);
    const bool got = store::ProbeDNSServer(Server());
    EXPECT_EQ(got, c.want) << c.reason << " (" << c.host << "): got " << got << ", want " << c.want;
  }
}

TEST_F(DnsProbePeerTest, OnlyTheFirstServerIsAsked) {
  SetProbeHost("probe.test");
  EXPECT_TRUE(store::ProbeDNSServer(Server() + ";127.0.0.1:1"));
  EXPECT_TRUE(store::ProbeDNSServer(" " + Server() + " ; 192.0.2.1")) << "items are trimmed";
  // A stopped server answers nothing; the good one behind it is not asked.
  DnsmasqPeer dead;
  std::string why;
  ASSERT_TRUE(dead.Start({}, &why)) << why;
  const std::string dead_server = "127.0.0.1:" + std::to_string(dead.port());
  dead.Stop();
  EXPECT_FALSE(store::ProbeDNSServer(dead_server + ";" + Server()));
}

}  // namespace
