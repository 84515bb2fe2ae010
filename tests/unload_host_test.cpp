// Every shipped library unloaded by its host with dlclose, from the main
// thread and from a pool thread, after calls from a worker thread, and
// loaded again many times: the host lives on, the library leaves the
// process each time, a reload reads the installation afresh, and heap,
// descriptors and threads stay flat (tests/unload_host.cpp does the
// loading; each case runs in a process of its own, beside its control that
// never unloads).
//
// MAILSUITE_UNLOAD_CYCLES sets the number of load cycles (default: a count
// that runs in a few seconds, a quarter of it under a sanitizer; 1000 for
// the long run).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/test_support.h"
#include "tests/run_capture.h"

#ifndef MAILSUITE_UNLOAD_CYCLES_DIVISOR
#define MAILSUITE_UNLOAD_CYCLES_DIVISOR 1
#endif

namespace {

struct Shipped {
  const char* kind;
  const char* library;
  int cycles;  // the default count of load cycles
};

const Shipped kShipped[] = {
    {"api", MAILSUITE_API_LIBRARY, 200},
    {"tarnollcom", MAILSUITE_TARNOLLCOM_LIBRARY, 200},
    {"comrt", MAILSUITE_COMRT_LIBRARY, 100},
    {"db", MAILSUITE_DB_LIBRARY, 100},
};

void PrintTo(const Shipped& s, std::ostream* os) { *os << s.kind; }

class UnloadHostTest : public ::testing::TestWithParam<Shipped> {
 protected:
  // Installations on a memory file system where there is one: every load
  // cycle saves the settings durably, and a flush there costs nothing.
  static void SetUpTestSuite() {
    struct stat st {};
    if (std::getenv("TMPDIR") == nullptr && stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode)) {
      setenv("TMPDIR", "/dev/shm", 0);
    }
  }

  void SetUp() override {
    for (const base::TempDirForTest* d : {&a_, &b_}) {
      mkdir((d->path() + "/config").c_str(), 0755);
      std::ofstream(d->path() + "/config/settings.cfg");  // empty: the built-in content
    }
    // The automation library's IMMessage loads the installation the
    // registry names; the management library finds none at its load, so
    // its Init loads the folder it is given.
    std::ofstream(registry_.path() + "/registry.ini")
        << "[HKEY_LOCAL_MACHINE\\Software\\Tarnoll\\Zorla Mail Server]\r\nInstallDir=" << a_.path() << "\r\n";
    const std::string registry = registry_.path() + "/registry.ini";
    const std::string run = registry_.path() + "/run";
    env_registry_ = std::make_unique<base::ScopedEnv>("MAILSUITE_REGISTRY", registry.c_str());
    env_run_ = std::make_unique<base::ScopedEnv>("MAILSUITE_RUN_DIR", run.c_str());
  }

  // Runs the host for `scenario`; its exit status, its output in `out`.
  int Host(const std::string& scenario, int cycles, std::string* out) {
    std::vector<std::string> argv = {MAILSUITE_UNLOAD_HOST, GetParam().kind, scenario, std::to_string(cycles),
                                     GetParam().library,    a_.path(),       b_.path()};
    if (std::string(GetParam().kind) == "comrt") {
      argv.push_back(MAILSUITE_API_LIBRARY);
      argv.push_back(MAILSUITE_TARNOLLCOM_LIBRARY);
    }
    return RunCapturing(argv, out);
  }

  base::TempDirForTest a_, b_, registry_;
  std::unique_ptr<base::ScopedEnv> env_registry_, env_run_;
};

TEST_P(UnloadHostTest, UnloadFromAnyThreadLeavesTheHostRunning) {
  struct Case {
    const char* scenario;
    const char* what;
  };
  const Case cases[] = {
      {"idle", "no call made, unloaded on the main thread, which returns"},
      {"worker", "a worker thread called and ended, unloaded on the main thread, which returns"},
      {"pool", "a worker thread called, unloaded on a pool thread, which ends while main runs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out;
    EXPECT_EQ(Host(std::string("keep-") + c.scenario, 0, &out), 0) << "control, never unloaded:\n" << out;
    EXPECT_EQ(Host(c.scenario, 0, &out), 0) << "exit status (-1: a signal)\n" << out;
    EXPECT_NE(out.find("unmapped"), std::string::npos) << "the library stayed in the process\n" << out;
  }
}

TEST_P(UnloadHostTest, EachReloadStartsAfreshAndNothingGrows) {
  const char* asked = std::getenv("MAILSUITE_UNLOAD_CYCLES");
  const int cycles = asked != nullptr && std::atoi(asked) >= 2 ? std::atoi(asked)
                                                               : GetParam().cycles / MAILSUITE_UNLOAD_CYCLES_DIVISOR;
  std::string out;
  // The host checks after every unload that the library has left
  // /proc/self/maps, and (api) that each load reads the host name the
  // previous load of that installation saved.
  ASSERT_EQ(Host("cycles", cycles, &out), 0) << out;
  long long heap = -1, fds = -1, threads = -1;
  int done = 0;
  ASSERT_EQ(std::sscanf(out.c_str(), "cycles %d heap-growth %lld fds %lld threads %lld", &done, &heap, &fds, &threads),
            4)
      << out;
  EXPECT_EQ(done, cycles);
  EXPECT_EQ(fds, 0) << "descriptors left open by the unloaded libraries";
  EXPECT_EQ(threads, 0) << "threads left running by the unloaded libraries";
  // Measured from the tenth of the cycles on: what allocators keep for
  // reuse, and no more (a leak of a few hundred bytes per load fails).
  const long long allowed = 64 * 1024 + 512LL * (cycles - cycles / 10);
  EXPECT_LT(heap, allowed) << "heap bytes in use grew over " << cycles << " loads";
}

INSTANTIATE_TEST_SUITE_P(Shipped, UnloadHostTest, ::testing::ValuesIn(kShipped),
                         [](const ::testing::TestParamInfo<Shipped>& info) { return std::string(info.param.kind); });

// No shipped library has a thread-local object with a destructor: glibc
// keeps a library that registered one loaded while any thread lives, and
// one registered while the library unloads runs after its code is gone.
TEST(ShippedLibrariesTest, HoldNoThreadExitDestructors) {
  for (const Shipped& s : kShipped) {
    std::string out;
    ASSERT_EQ(RunCapturing({"/usr/bin/nm", "-D", "--undefined-only", s.library}, &out), 0) << out;
    EXPECT_EQ(out.find("__cxa_thread_atexit"), std::string::npos) << s.library << " imports it:\n" << out;
  }
}

}  // namespace
