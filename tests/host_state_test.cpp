// host_state_test.cpp - what loading and using libapi.so leaves of its
// host's process-wide state, and where SingleProcessor places the host's
// threads (tests/host_state_driver, libapi.so loaded with dlopen, on a new
// installation: an empty "settings.cfg", the built-in settings).
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/test_support.h"
#include "tests/piped_child.h"
#include "tests/run_capture.h"

namespace {

class HostStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hosts find neither this machine's registry file nor running
    // components.
    setenv("MAILSUITE_REGISTRY", "/nonexistent/registry.ini", 1);
    setenv("MAILSUITE_RUN_DIR", "/nonexistent/run", 1);
    base::PutFileForTest(install() + "/config/settings.cfg", "");
  }
  std::string install() const { return dir_.path() + "/install"; }

  // The "CHANGED ..." lines of a `state` run on a new installation of its own.
  std::vector<std::string> Changed(bool disturb) {
    const std::string own = dir_.path() + (disturb ? "/disturbed" : "/undisturbed");
    base::PutFileForTest(own + "/config/settings.cfg", "");
    std::vector<std::string> argv = {MAILSUITE_HOST_STATE_DRIVER, MAILSUITE_API_LIBRARY, own, "state"};
    if (disturb) argv.push_back("disturb");
    std::string out;
    EXPECT_EQ(RunCapturing(argv, &out), 0) << out;
    EXPECT_NE(out.find("END "), std::string::npos) << out;
    EXPECT_EQ(out.find("X "), std::string::npos) << "an export failed: " << out;
    std::vector<std::string> changed;
    size_t at = 0;
    while ((at = out.find("CHANGED ", at)) != std::string::npos) {
      const size_t end = out.find('\n', at);
      changed.push_back(out.substr(at + 8, end - at - 8));
      at = end;
    }
    return changed;
  }

  // The CPU sets of the host's threads, one a thread, up to "END".
  static std::vector<std::string> Threads(PipedChild& host) {
    std::vector<std::string> sets;
    std::string line;
    while (host.ReadLine(line, 120000) && line != "END") {
      EXPECT_EQ(line.rfind("THREAD ", 0), 0u) << line;
      sets.push_back(line.substr(7));
    }
    EXPECT_EQ(line, "END");
    return sets;
  }

  base::TempDirForTest dir_;
};

// Loading the library, loading a new installation and using the exports
// change none of the host's umask, signal handlers and blocked signals,
// locale, working folder, processors, environment and C random sequence.
// The control: the host changes each itself, and each shows.
TEST_F(HostStateTest, TheLibraryLeavesTheHostsProcessWideStateAlone) {
  const std::vector<std::string> control = Changed(true);
  std::vector<std::string> kinds = {"umask",          "signal handlers", "blocked signals", "locale",
                                    "working folder", "environment",     "random sequence"};
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  if (CPU_COUNT(&allowed) > 1) kinds.push_back("processors");
  for (const std::string& kind : kinds) {
    EXPECT_NE(std::find(control.begin(), control.end(), kind), control.end()) << "the control's " << kind;
  }
  const std::vector<std::string> changed = Changed(false);
  for (const std::string& kind : changed) ADD_FAILURE() << "the library changed the host's " << kind;
}

// A host placed on two processors (as taskset places it: the set is this
// test's when it starts the host) keeps them after loading a new
// installation; once an administrator switches SingleProcessor on (another
// process saves it), every thread of the host runs on the first of the two;
// switched off, every thread has both again.
TEST_F(HostStateTest, SingleProcessorPlacesTheHostOnTheFirstOfItsProcessorsAndBack) {
  const std::vector<int> cpus = base::TwoHighestCpusForTest();
  if (cpus.size() < 2) GTEST_SKIP() << "one processor: nothing to place";
  const std::string both = std::to_string(cpus[0]) + "," + std::to_string(cpus[1]);
  const std::string first = std::to_string(cpus[0]);

  PipedChild host;
  {
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    cpu_set_t two;
    CPU_ZERO(&two);
    CPU_SET(cpus[0], &two);
    CPU_SET(cpus[1], &two);
    ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
    const bool started = host.Start({MAILSUITE_HOST_STATE_DRIVER, MAILSUITE_API_LIBRARY, install(), "threads"});
    ASSERT_EQ(sched_setaffinity(0, sizeof allowed, &allowed), 0);
    ASSERT_TRUE(started);
  }
  auto set = [&](const char* value) {
    std::string out;
    EXPECT_EQ(RunCapturing({MAILSUITE_HOST_STATE_DRIVER, MAILSUITE_API_LIBRARY, install(), "set", "76", value}, &out),
              0)
        << out;
    EXPECT_NE(out.find("DONE "), std::string::npos) << out;
  };
  struct Step {
    const char* setting;  // the value saved before the step, or nullptr
    std::string want;
    const char* what;
  };
  const Step steps[] = {
      {nullptr, both, "a new installation's settings"},
      {"1", first, "SingleProcessor switched on"},
      {"0", both, "switched off again"},
  };
  for (const Step& s : steps) {
    if (s.setting != nullptr) {
      set(s.setting);
      ASSERT_TRUE(host.Write("g"));
    }
    const std::vector<std::string> sets = Threads(host);
    EXPECT_GE(sets.size(), 2u) << s.what << ": the host's own thread and its main thread";
    for (const std::string& got : sets) EXPECT_EQ(got, s.want) << s.what;
  }
}

}  // namespace
