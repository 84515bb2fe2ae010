/*
 * Checks the service decision in two ways: as a function of given argument lists, and as the value
 * fixed once for this process. A process can show only one outcome of the second kind, so the
 * table covers both answers, and the process test first makes sure that its own command line leads
 * to true.
 */
#include "net/service_mode.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/files/system_unit.h"

namespace net {
namespace {

TEST(ServiceModeTest, TraySwitchesDecide) {
  struct Case {
    std::vector<std::string> args;
    bool service;
    const char* reason;
  } cases[] = {
      {{}, true, ""},
      {{"/systray"}, false, "how the component control starts programs"},
      {{"-nodaemon"}, false, ""},
      {{"--NoDaemon=1"}, false, "a doubled dash, any case and a value still name the switch"},
      {{"/SYSTRAY"}, false, ""},
      {{"-systray=0"}, false, "the value is not looked at: the switch is there"},
      {{"/install", "-silent", "/systray"}, false, "the switch may come anywhere"},
      {{"systray"}, true, "without \"-\" or \"/\" it is no switch"},
      {{"\\systray"}, true, "a backslash is no switch mark"},
      {{"-systrays", "/nodaemonx"}, true, "longer names are other switches"},
      {{"-", "/"}, true, "a lone mark names nothing"},
      {{"/install", "-silent"}, true, "unrelated switches"},
      {{"-no daemon"}, true, ""},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += "[" + a + "]";
    bool got = DecideServiceMode(c.args);
    EXPECT_EQ(got, c.service) << shown << " (" << c.reason << "): got " << got << ", want " << c.service;
  }
}

// The real command line of this test program, without the program name.
std::vector<std::string> OwnParameters() {
  std::vector<std::string> params;
  base::Result<std::string> cmdline = base::ReadWholeFile("/proc/self/cmdline");
  if (!cmdline.ok()) return params;
  std::string_view rest = *cmdline;
  bool first = true;
  while (!rest.empty()) {
    // Each argument ends with a NUL and the first is the program name: "prog\0-a\0" gives {"-a"}.
    // If the last NUL is absent, the rest is taken as one argument and the loop ends.
    size_t nul = rest.find('\0');
    if (!first) params.emplace_back(rest.substr(0, nul));
    first = false;
    rest.remove_prefix(nul == std::string_view::npos ? rest.size() : nul + 1);
  }
  return params;
}

// This program is started without a tray switch (its arguments are gtest's
// own), so it runs as a service, on every thread and after a second start.
TEST(ServiceModeTest, ProcessRunsAsServiceWithoutATraySwitchAndStaysSo) {
  for (const std::string& p : OwnParameters()) {
    // A plain substring search, stricter than the switch rule: it also stops at a gtest filter
    // that merely contains the word.
    ASSERT_EQ(p.find("systray"), std::string::npos) << "started with " << p;
    ASSERT_EQ(p.find("nodaemon"), std::string::npos) << "started with " << p;
  }
  InitServiceFramework();
  const bool want = true;
  EXPECT_EQ(RunsAsService(), want);
  std::vector<std::thread> threads;
  // The 2 marks an entry no thread has written. The elements are char because vector<bool> packs
  // bits together, and threads writing neighbouring bits would race.
  std::vector<char> seen(8, 2);
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = RunsAsService() ? 1 : 0; });
  }
  for (std::thread& t : threads) t.join();
  for (char s : seen) EXPECT_EQ(s, want ? 1 : 0);
  InitServiceFramework();
  EXPECT_EQ(RunsAsService(), want);
}

}  // namespace
}  // namespace net
