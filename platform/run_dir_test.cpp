/*
 * Checks the paths in the run folder, the modes of the folders made and the states that must be
 * refused. Each test sets MAILSUITE_RUN_DIR for its own scope, and those that make folders do so
 * below a temporary one. The refusal test starts from a good tree, spoils one thing at a time and
 * expects kUnsafePath, so a failure points to one rule.
 */
#include "platform/run_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/test_support.h"

namespace platform {
namespace {

using base::ScopedEnv;

// Uses lstat, so a link reports its own mode and not that of its target. A path that cannot be
// read gives 0, which equals none of the modes expected here.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(RunDirTest, FolderComesFromTheEnvironment) {
  struct Case {
    const char* env;
    std::string want;
  } cases[] = {
      {nullptr, "/run/mailsuite"},
      {"", "/run/mailsuite"},  // an empty value counts as unset
      {"/tmp/x", "/tmp/x"},
      {"/tmp/x//", "/tmp/x"},  // trailing separators dropped
      {"/", "/"},
  };
  for (const Case& c : cases) {
    ScopedEnv env("MAILSUITE_RUN_DIR", c.env);
    EXPECT_EQ(RunDir(), c.want) << "env " << (c.env ? c.env : "(unset)");
  }
}

TEST(RunDirTest, PathsOfNamesAndRefusedNames) {
  ScopedEnv env("MAILSUITE_RUN_DIR", "/r");
  EXPECT_EQ(*PipeSocketPath("BrakmontSMTP"), "/r/pipe/BrakmontSMTP");
  EXPECT_EQ(*WindowSocketPath("TSMTPForm"), "/r/window/TSMTPForm");
  EXPECT_EQ(*PidFilePath("BrakmontSMTP"), "/r/BrakmontSMTP.pid");
  // The explicit length 3 keeps the zero byte inside the string; 101 bytes is one over the limit,
  // and the last check of the test takes exactly 100.
  const std::string refused[] = {"", ".", "..", "a/b", "a\\b", std::string("a\0b", 3), std::string(101, 'x')};
  for (const std::string& name : refused) {
    EXPECT_FALSE(PipeSocketPath(name).ok()) << "pipe name '" << name << "'";
    EXPECT_FALSE(WindowSocketPath(name).ok()) << "window class '" << name << "'";
    auto pid = PidFilePath(name);
    ASSERT_FALSE(pid.ok()) << "service '" << name << "'";
    EXPECT_EQ(pid.error().code, base::ErrorCode::kInvalidArgument);
  }
  EXPECT_TRUE(PipeSocketPath(std::string(100, 'x')).ok()) << "100 bytes are allowed";
}

TEST(RunDirTest, EnsureRunDirMakesPrivateFolders) {
  base::TempDirForTest dir;
  const std::string run = dir.path() + "/run";
  ScopedEnv env("MAILSUITE_RUN_DIR", run.c_str());
  // Nothing is made yet, so the check must report a missing folder rather than an unsafe one.
  EXPECT_EQ(CheckRunDirSafe().error().code, base::ErrorCode::kNotFound);
  ASSERT_TRUE(EnsureRunDir().ok());
  for (const std::string& path : {run, run + "/pipe", run + "/window"}) {
    EXPECT_EQ(ModeOf(path), 0700u) << path;
  }
  EXPECT_TRUE(CheckRunDirSafe(kRunSubPipe).ok());
  EXPECT_TRUE(EnsureRunDir().ok()) << "a second call finds everything in place";
}

TEST(RunDirTest, UnsafeFoldersAreRefused) {
  base::TempDirForTest dir;
  const std::string run = dir.path() + "/run";
  ScopedEnv env("MAILSUITE_RUN_DIR", run.c_str());
  ASSERT_TRUE(EnsureRunDir().ok());

  struct Case {
    std::string path;
    mode_t mode;
    std::string_view sub;
    const char* why;
  } cases[] = {
      {run, 0770, {}, "group may write the run folder"},
      {run, 0703, kRunSubWindow, "others may write the run folder"},
      {run + "/pipe", 0720, kRunSubPipe, "group may write the pipe folder"},
      {run + "/window", 0702, kRunSubWindow, "others may write the window folder"},
  };
  for (const Case& c : cases) {
    // One write bit for group or others is enough: 0703 gives others write and search but not
    // read, and is still refused.
    ASSERT_EQ(chmod(c.path.c_str(), c.mode), 0);
    base::Status s = CheckRunDirSafe(c.sub);
    EXPECT_FALSE(s.ok()) << c.why;
    if (!s.ok()) {
      EXPECT_EQ(s.error().code, base::ErrorCode::kUnsafePath) << c.why;
    }
    EXPECT_FALSE(EnsureRunDir().ok()) << c.why << ": left as it is and refused";
    EXPECT_EQ(ModeOf(c.path), c.mode) << c.why;
    // Back to 0700, or the next row could fail because of this one.
    ASSERT_EQ(chmod(c.path.c_str(), 0700), 0);
  }
  EXPECT_TRUE(CheckRunDirSafe(kRunSubPipe).ok());

  // A subfolder replaced by a link to elsewhere, or by a file.
  ASSERT_EQ(rmdir((run + "/pipe").c_str()), 0);
  // The link leads to an existing directory, so the refusal must come from the link itself.
  ASSERT_EQ(symlink(dir.path().c_str(), (run + "/pipe").c_str()), 0);
  EXPECT_EQ(CheckRunDirSafe(kRunSubPipe).error().code, base::ErrorCode::kUnsafePath) << "a linked pipe folder";
  ASSERT_EQ(unlink((run + "/pipe").c_str()), 0);
  base::WriteFileForTest(run + "/pipe", "x");
  EXPECT_EQ(CheckRunDirSafe(kRunSubPipe).error().code, base::ErrorCode::kUnsafePath) << "a file, not a folder";
}

TEST(RunDirTest, RunFolderMayBeALinkToASafeFolder) {
  base::TempDirForTest dir;
  ASSERT_EQ(mkdir((dir.path() + "/real").c_str(), 0700), 0);
  ASSERT_EQ(symlink((dir.path() + "/real").c_str(), (dir.path() + "/run").c_str()), 0);
  ScopedEnv env("MAILSUITE_RUN_DIR", (dir.path() + "/run").c_str());
  EXPECT_TRUE(EnsureRunDir().ok());
  // Found below "real", so the subfolders were made through the link.
  EXPECT_EQ(ModeOf(dir.path() + "/real/pipe"), 0700u);
}

}  // namespace
}  // namespace platform
