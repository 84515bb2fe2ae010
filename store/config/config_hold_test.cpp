#include "store/config/config_hold.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/test_support.h"
#include "store/config/config.h"
#include "store/config/config_for_test.h"
#include "store/config/locks.h"

namespace store {
namespace {

class ConfigHoldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CreateLocks(true);
    FreshConfigForTest(dir_.path());
  }
  void TearDown() override { TheConfig().Reset(); }

  std::string lock_path() const { return dir_.path() + "/config/" + std::string(kConfigLockName); }

  // Whether another open of the path (as another process makes it) could
  // take the flock `operation` now.
  bool PathLockFree(int operation = LOCK_EX) const {
    const int fd = open(lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool free = flock(fd, operation | LOCK_NB) == 0;
    close(fd);
    return free;
  }

  // The settings count as the file at the path holds it.
  uint64_t StoredCount() const {
    uint64_t v = 0;
    const int fd = open(lock_path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      (void)!pread(fd, &v, sizeof v, 0);
      close(fd);
    }
    return v;
  }

  base::TempDirForTest dir_;
};

// The lock file removed or replaced while the process runs (an
// administrator's cleanup, a restore of a package that held one): the next
// change locks, and counts in, the file the path names, as every other
// process then does.
TEST_F(ConfigHoldTest, AChangeLocksTheFileThePathNamesNow) {
  {
    ConfigChangeHold hold;
    ASSERT_TRUE(hold.across_processes());
    EXPECT_FALSE(PathLockFree()) << "the hold locks config.lock";
  }
  for (const char* how : {"removed", "replaced"}) {
    if (std::strcmp(how, "removed") == 0) {
      ASSERT_EQ(unlink(lock_path().c_str()), 0);
    } else {
      base::WriteFileForTest(lock_path() + ".new", std::string(4096, '\0'));
      ASSERT_EQ(rename((lock_path() + ".new").c_str(), lock_path().c_str()), 0);
    }
    ConfigChangeHold hold;
    ASSERT_TRUE(hold.across_processes()) << how;
    EXPECT_FALSE(PathLockFree()) << "after the lock file was " << how << ", the hold locks the one the path names";
    const std::optional<uint64_t> count = CountSettingsChange();
    ASSERT_TRUE(count.has_value());
    EXPECT_EQ(StoredCount(), *count) << "the count is kept in the file the path names (" << how << ")";
    EXPECT_EQ(SettingsChangeCount(), count);
  }
  EXPECT_TRUE(PathLockFree()) << "released";
}

// A read hold shares the flock with other readers and keeps changes out; a
// change inside it (same thread) keeps every other process out until the
// outermost hold ends; a change hold alone keeps readers out too.
TEST_F(ConfigHoldTest, AReadHoldSharesTheLockAndKeepsChangesOut) {
  struct Case {
    const char* what;
    bool read_outer;
    bool change_inner;
    bool want_readers_in;
  };
  const Case cases[] = {
      {"a read hold", true, false, true},
      {"a change inside a read hold", true, true, false},
      {"a change hold (control)", false, false, false},
  };
  for (const Case& c : cases) {
    {
      ConfigChangeHold outer(c.read_outer ? HoldMode::kRead : HoldMode::kChange);
      ASSERT_TRUE(outer.across_processes()) << c.what;
      EXPECT_TRUE(InConfigChangeHold()) << c.what;
      std::optional<ConfigChangeHold> inner;
      if (c.change_inner) inner.emplace();
      EXPECT_FALSE(PathLockFree(LOCK_EX)) << c.what << ": another process's change waits";
      EXPECT_EQ(PathLockFree(LOCK_SH), c.want_readers_in) << c.what << ": another process's read";
      inner.reset();
      EXPECT_EQ(PathLockFree(LOCK_SH), c.want_readers_in) << c.what << ": until the outermost hold ends";
    }
    EXPECT_FALSE(InConfigChangeHold()) << c.what;
    EXPECT_TRUE(PathLockFree(LOCK_EX)) << c.what << ": released";
  }
  {
    ConfigReadHold read;
    EXPECT_TRUE(read.across_processes());
    EXPECT_TRUE(PathLockFree(LOCK_SH));
    EXPECT_FALSE(PathLockFree(LOCK_EX));
  }
}

// Children forked after the parent took a hold (so the lock file is open)
// keep each other out: a forked child would otherwise share the parent's
// open file description, and with it every flock taken on it.
TEST_F(ConfigHoldTest, ForkedProcessesKeepEachOtherOut) {
  { ConfigChangeHold warm; }  // the lock file opened before the fork
  const std::string counter = dir_.path() + "/counter";
  base::WriteFileForTest(counter, "0");
  constexpr int kProcesses = 4, kRounds = 25;
  for (const int code : base::ExitCodesOfProcessesStartedTogether(kProcesses, [&](int) {
         for (int r = 0; r < kRounds; ++r) {
           ConfigChangeHold hold;
           const long n = std::strtol(base::ReadFileForTest(counter).c_str(), nullptr, 10);
           usleep(200);  // a read-change-write that others must not interleave
           base::WriteFileForTest(counter, std::to_string(n + 1));
         }
         return 0;
       })) {
    EXPECT_EQ(code, 0);
  }
  EXPECT_EQ(base::ReadFileForTest(counter), std::to_string(kProcesses * kRounds)) << "no change was lost";
}

}  // namespace
}  // namespace store
