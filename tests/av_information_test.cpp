// The engines' definitions as the rest of the system shows them: the
// template variable "%%VirusDBDate%%" and the settings 329-331, read with
// the host tool (`apictl get-setting 329`) from a fresh process, which
// starts the engines for the read. The engines are the Avast form of
// av_engine_fake.cpp placed in the installation and a scripted AVG daemon.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "antivirus/avg_client.h"
#include "antivirus/avg_daemon_for_test.h"
#include "antivirus/engines.h"
#include "antivirus/install.h"
#include "base/test_support.h"
#include "delivery/connection.h"
#include "delivery/templates.h"
#include "store/config/config.h"
#include "store/config/config_for_test.h"
#include "store/config/settings_record.h"
#include "tests/run_capture.h"

namespace antivirus {
namespace {

constexpr uint32_t kAvastSwitch = 22204;
constexpr uint32_t kAvgSwitch = 22207;

// An Avast definitions record: the version number at bytes 4-7, a number
// at 8-11 and the date text at 12-22.
std::string VpsRecord(uint32_t version, uint32_t number, const std::string& date) {
  std::string r(23, '\0');
  for (int i = 0; i < 4; ++i) {
    r[4 + i] = static_cast<char>(version >> (8 * i));
    r[8 + i] = static_cast<char>(number >> (8 * i));
  }
  r.replace(12, date.size(), date);
  return r;
}

class VirusDbDateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store::FreshConfigForTest(install_.path());
    setenv("MAILSUITE_AV_FAKE_DIR", fake_.path().c_str(), 1);
    mkdir((install_.path() + "/avast").c_str(), 0755);
    ASSERT_EQ(symlink(MAILSUITE_AV_FAKE_AVAST, (install_.path() + "/avast/aswengin.so").c_str()), 0);
    base::WriteFileForTest(fake_.path() + "/vps.bin", VpsRecord(0x12AB3C, 42, "14.12.2026"));
    previous_ = store::SetAntivirusServices(nullptr);
    InstallAntivirus();
  }
  void TearDown() override {
    DoneAntivirus();
    SetAvgEndpoint({});
    store::SetAntivirusServices(previous_);
    store::TheConfig().Reset();
  }
  void Switch(uint8_t avast, uint8_t avg) {
    store::TheConfig().WriteSettings([&](store::SettingsRecord& s) {
      s.SetByte(kAvastSwitch, avast);
      s.SetByte(kAvgSwitch, avg);
      return 0;
    });
  }

  base::TempDirForTest install_;
  base::TempDirForTest fake_;
  store::AntivirusServices* previous_ = nullptr;
};

TEST_F(VirusDbDateTest, TheActiveEnginesDateOrTheVariableStays) {
  ScriptedAvgDaemon avg;
  avg.greeting = {"220-AVG daemon\r\n220-Program\r\n", "220 avg 7.5 271.1.1/99 2026-11-30\r\n"};
  avg.Start();
  AvgEndpoint reachable;
  reachable.port = avg.port();
  reachable.wait_ms = 3000;
  AvgEndpoint gone;
  gone.port = 1;  // nothing listens there
  gone.wait_ms = 300;
  const std::string text = "Definitions of %%VirusDBDate%%.";
  const struct {
    uint8_t avast, avg;
    const AvgEndpoint* endpoint;
    std::string want;
    const char* why;
  } cases[] = {
      {0, 0, &reachable, text, "no engine switched on: the variable stays"},
      {1, 0, &reachable, "Definitions of " + LocalShortDate(2026, 12, 14) + ".", "Avast's definitions date"},
      {0, 1, &reachable, "Definitions of " + LocalShortDate(2026, 11, 30) + ".", "the AVG daemon's date"},
      {1, 1, &reachable, "Definitions of " + LocalShortDate(2026, 11, 30) + ".", "AVG's answer replaces Avast's"},
      {0, 1, &gone, text, "the AVG daemon cannot be reached: the variable stays"},
      {2, 0, &reachable, text, "a switch byte other than 1 is off"},
  };
  for (const auto& c : cases) {
    DoneAntivirus();
    Switch(c.avast, c.avg);
    SetAvgEndpoint(*c.endpoint);
    delivery::Connection conn;
    EXPECT_EQ(delivery::ExpandVariables(conn, text, true, false), c.want) << c.why;
  }
}

}  // namespace
}  // namespace antivirus

namespace {

// Settings 329-331 through the management library as a host program loads
// it: a fresh apictl process finds the engines stopped, starts them for the
// read and prints what they report.
TEST(ApictlAntivirusSettingsTest, GetSettingStartsTheEnginesForTheRead) {
  base::TempDirForTest install;
  base::TempDirForTest fake;
  setenv("MAILSUITE_AV_FAKE_DIR", fake.path().c_str(), 1);
  base::WriteFileForTest(fake.path() + "/vps.bin", antivirus::VpsRecord(0x12AB3C, 42, "14.12.2026"));
  auto apictl = [&](const std::vector<std::string>& args, std::string& out) {
    std::vector<std::string> argv = {MAILSUITE_APICTL, "--install", install.path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCapturing(argv, &out);
  };
  std::string out;
  ASSERT_EQ(apictl({"create"}, out), 0) << out;
  const std::vector<std::string> read = {"get-setting", "329", "get-setting", "330", "get-setting", "331"};

  // Without an engine switched on nothing starts: each read fails.
  EXPECT_EQ(apictl(read, out), 1) << out;
  EXPECT_NE(out.find("setting 329: "), std::string::npos) << out;
  EXPECT_EQ(out.find("setting 329 = "), std::string::npos) << out;

  // Avast switched on (setting 309) but its library not installed: still
  // nothing starts.
  ASSERT_EQ(apictl({"set-setting", "309", "1", "save"}, out), 0) << out;
  EXPECT_EQ(apictl(read, out), 1) << out;
  EXPECT_EQ(out.find("setting 331 = "), std::string::npos) << out;

  mkdir((install.path() + "/avast").c_str(), 0755);
  ASSERT_EQ(symlink(MAILSUITE_AV_FAKE_AVAST, (install.path() + "/avast/aswengin.so").c_str()), 0);
  ASSERT_EQ(apictl(read, out), 0) << out;
  EXPECT_NE(out.find("setting 329 = \"" + antivirus::LocalShortDate(2026, 12, 14) + "\"\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("setting 330 = 42\n"), std::string::npos) << out;
  EXPECT_NE(out.find("setting 331 = \"12.AB.3C\"\n"), std::string::npos) << out;
}

}  // namespace
