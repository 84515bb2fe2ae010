/*
 * Exercises whole-file replacement on a real scratch folder: content, permission bits and what
 * remains after a failure. Each test has its own folder, so none sees another's files.
 */
#include "base/atomic_file.h"

#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/test_support.h"

namespace base {
namespace {

// Only the permission bits, without the file type that st_mode also holds.
mode_t Mode(const std::string& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(AtomicFileTest, WritesCreatesAndReplacesWhole) {
  TempDirForTest dir;
  const std::string file = dir.path() + "/settings.cfg";
  // The explicit length of 5 keeps the NUL and what follows it; a plain literal would end at "a".
  std::string binary("a\0b\r\n", 5);
  ASSERT_TRUE(ReplaceFile(file, binary).ok());
  EXPECT_EQ(ReadFileForTest(file), binary);
  EXPECT_EQ(Mode(file), 0644u);
  ASSERT_TRUE(ReplaceFile(StoredPath(file), "shorter").ok());  // the stored form works too
  EXPECT_EQ(ReadFileForTest(file), "shorter");
  ASSERT_TRUE(ReplaceFile(file, "").ok());
  EXPECT_EQ(ReadFileForTest(file), "");
}

TEST(AtomicFileTest, ModesKeptOrForcedSecret) {
  TempDirForTest dir;
  const std::string file = dir.path() + "/x.dat";
  ASSERT_TRUE(ReplaceFile(file, "1").ok());
  chmod(file.c_str(), 0640);
  ASSERT_TRUE(ReplaceFile(file, "2").ok());
  EXPECT_EQ(Mode(file), 0640u);
  ASSERT_TRUE(ReplaceFile(file, "secret", FileMode::kSecret).ok());
  EXPECT_EQ(Mode(file), 0600u);
}

TEST(AtomicFileTest, FailureKeepsOldContentAndLeavesNoTemporary) {
  TempDirForTest dir;
  // The folder does not exist, so this fails before there is any temporary file.
  EXPECT_FALSE(ReplaceFile(dir.path() + "/missing/x.dat", "1").ok());
  const std::string file = dir.path() + "/keep.dat";
  ASSERT_TRUE(ReplaceFile(file, "old").ok());
  // A folder in the way of the rename: the write fails and "old" stays.
  const std::string blocked = dir.path() + "/blocked";
  mkdir(blocked.c_str(), 0700);
  mkdir((blocked + "/sub").c_str(), 0700);
  // Here the temporary file is made and filled in the scratch folder, and only the rename onto a
  // folder fails, so the clean-up is really put to the test.
  EXPECT_FALSE(ReplaceFile(blocked, "new").ok());
  EXPECT_EQ(ReadFileForTest(file), "old");
  int files = 0;
  DIR* d = opendir(dir.path().c_str());
  while (dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") ++files;
  }
  closedir(d);
  // The two entries are "keep.dat" and "blocked".
  EXPECT_EQ(files, 2) << "a temporary file was left behind";
}

}  // namespace
}  // namespace base
