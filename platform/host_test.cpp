/*
 * Checks that the folder found through /proc/self/exe is an absolute stored path ending in a
 * separator, and that it leads back to the test's own executable.
 */
#include "platform/host.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files/paths.h"

namespace platform {
namespace {

TEST(HostTest, ExecutableFolderHoldsThisTestProgram) {
  std::string folder = HostExecutableFolder();
  ASSERT_GE(folder.size(), 1u);
  EXPECT_EQ(folder.front(), '\\') << "got '" << folder << "', want an absolute stored path";
  EXPECT_EQ(folder.back(), '\\') << "got '" << folder << "', want a trailing separator";
  EXPECT_EQ(folder.find('/'), std::string::npos) << "got '" << folder << "', want the stored form";
  struct stat st {};
  // Holds only while the test binary is named platform_tests.
  std::string self = base::NativePath(folder) + "platform_tests";
  EXPECT_EQ(stat(self.c_str(), &st), 0) << self << " does not exist";
}

}  // namespace
}  // namespace platform
