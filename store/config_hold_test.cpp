#include "store/config_hold.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/test_support.h"
#include "store/config.h"
#include "store/config_for_test.h"
#include "store/locks.h"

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
  // take the flock now.
  bool PathLockFree() const {
    const int fd = open(lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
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

}  // namespace
}  // namespace store
