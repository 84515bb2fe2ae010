/*
 * Checks the damage text against a table of sizes, then runs the repair on real files in a
 * temporary folder. The repair test damages the same path twice and ends on a whole file, so each
 * stage depends on the files the earlier one left behind. The last test covers a missing path and
 * a folder in its place.
 */
#include "base/files/record_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "base/test_support.h"

namespace base {
namespace {

TEST(CutRecordDamageTest, Table) {
  struct Row {
    int64_t size;
    size_t record;
    const char* want;  // "" for a whole file
  };
  // In the last row 5596 % 2848 = 2748: one whole record, then a second that lacks 100 bytes.
  const Row rows[] = {
      {0, 10, ""},
      {30, 10, ""},
      {35, 10, "/c/f holds 35 bytes: 5 bytes past the last whole 10-byte record (a damaged file)"},
      {9, 10, "/c/f holds 9 bytes: 9 bytes past the last whole 10-byte record (a damaged file)"},  // no whole one
      {5696 - 100, 2848, "/c/f holds 5596 bytes: 2748 bytes past the last whole 2848-byte record (a damaged file)"},
  };
  for (const Row& r : rows) {
    // The path goes in with backslashes and is expected back with slashes, which covers the native
    // path in the text.
    EXPECT_EQ(CutRecordDamage("\\c\\f", r.size, r.record), r.want) << "size " << r.size;
  }
}

class SetCutRecordAsideTest : public ::testing::Test {
 protected:
  // The fixture creates nothing at this path, so a test starts with the file missing.
  std::string file() const { return dir_.path() + "/records.cfg"; }
  TempDirForTest dir_;
};

TEST_F(SetCutRecordAsideTest, KeepsTheWholeRecordsAndSetsTheRestAsideNeverOverAFile) {
  const std::string records = "AAAAABBBBB";
  WriteFileForTest(file(), records + "cc");
  Result<CutRecordAside> first = SetCutRecordAside(file(), 5, FileMode::kSecret);
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(first->records, 2);
  EXPECT_EQ(first->cut_bytes, 2);
  EXPECT_EQ(first->aside, file() + ".cut");
  EXPECT_EQ(ReadFileForTest(file()), records);
  EXPECT_EQ(ReadFileForTest(file() + ".cut"), "cc");
  struct stat st {};
  ASSERT_EQ(stat(file().c_str(), &st), 0);
  // The mask drops the file type bits; 0600 shows that the replaced file took the mode passed in.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second damage: the earlier cut bytes stay, these go beside them.
  WriteFileForTest(file(), records + "ddd");
  Result<CutRecordAside> second = SetCutRecordAside(file(), 5, FileMode::kSecret);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->aside, file() + ".cut.2");
  EXPECT_EQ(ReadFileForTest(file() + ".cut"), "cc");
  EXPECT_EQ(ReadFileForTest(file() + ".cut.2"), "ddd");
  EXPECT_EQ(ReadFileForTest(file()), records);

  // Control: a whole file is left as it is, nothing written beside it.
  Result<CutRecordAside> whole = SetCutRecordAside(file(), 5, FileMode::kSecret);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole->cut_bytes, 0);
  EXPECT_EQ(whole->aside, "");
  EXPECT_FALSE(ExistsForTest(file() + ".cut.3"));
}

TEST_F(SetCutRecordAsideTest, WhatIsNoFileIsRefused) {
  EXPECT_EQ(SetCutRecordAside(file(), 5, FileMode::kSecret).error().code, ErrorCode::kNotFound);
  // A folder can be opened read-only, so it gets past the open and is refused by the file type
  // check.
  ASSERT_EQ(mkdir(file().c_str(), 0700), 0);
  EXPECT_EQ(SetCutRecordAside(file(), 5, FileMode::kSecret).error().code, ErrorCode::kCorrupt);
}

}  // namespace
}  // namespace base
