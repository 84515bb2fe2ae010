/*
 * These tests build packages byte by byte to pin down the listing, and run the packager on
 * temporary folders to check packing, restoring and appending. The small builders at the top
 * compose: a head followed by entries gives a complete package, and cutting or altering the string
 * gives a damaged one. Hand-built packages that are to be restored need their flag byte changed
 * first, because the head builder sets it to 1.
 */
#include "automation/tdp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/files/package.h"
#include "base/files/system_unit.h"
#include "base/test_support.h"

namespace automation {
namespace {

// The bytes are copied in host order, so they match the little-endian format only on a
// little-endian machine.
std::string Le32(int32_t v) {
  std::string s(4, '\0');
  std::memcpy(s.data(), &v, 4);
  return s;
}

// Gives 13 bytes: magic, extension length, flag at offset 8, version. The length is written as
// given and adds no bytes, so a test that passes 9 must append the four extra bytes itself.
std::string Head(int32_t version, int32_t ext_len = 5) { return "TLDS" + Le32(ext_len) + '\x01' + Le32(version); }
// The name must be at most 255 bytes to fit its length byte. ShortEntry("a", "abc") takes 1 + 1 +
// 4 + 3 = 9 bytes.
std::string ShortEntry(const std::string& name, const std::string& data) {
  return static_cast<char>(name.size()) + name + Le32(static_cast<int32_t>(data.size())) + data;
}
// Spaces fill the rest of the field, so a listing that ignored the length byte would show them.
// The data starts 260 bytes into the entry.
std::string OldEntry(const std::string& name, const std::string& data) {
  std::string field(256, ' ');
  field[0] = static_cast<char>(name.size());
  field.replace(1, name.size(), name);
  return field + Le32(static_cast<int32_t>(data.size())) + data;
}

TEST(TdpTest, Listings) {
  struct Case {
    const char* why;
    std::string bytes;
    std::string want;
  };
  const std::string two = Head(2) + ShortEntry("a\\x.txt", "abc") + ShortEntry("b", "");
  // The cuts are counted in bytes: ShortEntry("c", "1234") has 10, so keeping 8 leaves 2 of the 4
  // data bytes its size promises. Literals such as "\x01" "b" are split because a hex escape would
  // otherwise take in the letter as another digit.
  const Case cases[] = {
      {"empty file", "", ""},
      {"version 2: entries of 3 and 0 bytes", two, "a\\x.txt;3\r\nb;0\r\n"},
      {"no head: 256-byte names from the first byte", OldEntry("old.dat", "12345") + OldEntry("n", "z"),
       "old.dat;5\r\nn;1\r\n"},
      {"version 1 head: 256-byte names", Head(1) + OldEntry("v1", "xy"), "v1;2\r\n"},
      {"cut inside the second entry's data", Head(2) + ShortEntry("a", "abc") + ShortEntry("c", "1234").substr(0, 8),
       "a;3\r\n"},
      {"cut inside a name", Head(2) + ShortEntry("abc", "1").substr(0, 2), ""},
      {"negative size ends the listing", Head(2) + ShortEntry("a", "1") + "\x01" "b" + Le32(-5) + ShortEntry("c", ""),
       "a;1\r\n"},
      {"size past the end", Head(2) + "\x01" "a" + Le32(1 << 30) + "xyz", ""},
      {"a longer head extension is skipped", Head(2, 9) + "pad!" + ShortEntry("e", "1"), "e;1\r\n"},
      {"a head extension too short for the version", Head(2, 3), ""},
  };
  base::TempDirForTest dir;
  const std::string file = dir.path() + "/p.pkg";
  for (const Case& c : cases) {
    base::WriteFileForTest(file, c.bytes);
    // Set again for each case, to show that old text is cleared even when nothing is listed.
    std::string text = "sentinel";
    EXPECT_TRUE(ListPackageFiles(file, text)) << c.why;
    EXPECT_EQ(text, c.want) << c.why;
  }
  std::string text = "sentinel";
  EXPECT_FALSE(ListPackageFiles(dir.path() + "/missing.pkg", text));
  EXPECT_EQ(text, "");
  TDP tdp;
  EXPECT_EQ(tdp.ListFiles(dir.path() + "/missing.pkg"), "");
}

TEST(TdpTest, AddFilesPacksSubFoldersCompressedAndRestoresThem) {
  base::TempDirForTest dir;
  const std::string src = dir.path() + "/src";
  ASSERT_TRUE(base::ForceDirectories(src + "/sub/deeper"));
  base::WriteFileForTest(src + "/top.txt", "top");
  base::WriteFileForTest(src + "/sub/deeper/leaf.bin", std::string(5000, '\x07'));
  const std::string pkg = dir.path() + "/p.pkg";
  // Not a valid package, so the add succeeds only if the old content is discarded and not appended
  // to.
  base::WriteFileForTest(pkg, "an older package that AddFiles replaces");
  TDP tdp;
  ASSERT_TRUE(tdp.AddFiles(pkg, src));
  base::Result<base::PackageListing> listing = base::PackageList(pkg);
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->flag, 1);
  ASSERT_EQ(listing->entries.size(), 2u);
  // The stored sizes come from PackageList, since the compressed lengths depend on the compressor.
  // Both readers must agree on them and on the order, with the sub folder's file first.
  const std::string text = tdp.ListFiles(pkg);
  EXPECT_EQ(text, "sub\\deeper\\leaf.bin;" + std::to_string(listing->entries[0].stored_size) + "\r\ntop.txt;" +
                      std::to_string(listing->entries[1].stored_size) + "\r\n");
  ASSERT_TRUE(tdp.RestoreFiles(pkg, dir.path() + "/out"));
  EXPECT_EQ(base::ReadFileForTest(dir.path() + "/out/sub/deeper/leaf.bin"), std::string(5000, '\x07'));
  EXPECT_EQ(base::ReadFileForTest(dir.path() + "/out/top.txt"), "top");
  // The extended forms: only the files listed, and no overwrite.
  ASSERT_TRUE(base::ForceDirectories(dir.path() + "/out2"));
  // This file exists before the restore and must survive it, while the missing leaf file is still
  // created and the call still succeeds.
  base::WriteFileForTest(dir.path() + "/out2/top.txt", "kept");
  ASSERT_TRUE(tdp.RestoreFilesEx(pkg, dir.path() + "/out2", false, "", 0, "top.txt;sub\\deeper\\leaf.bin"));
  EXPECT_EQ(base::ReadFileForTest(dir.path() + "/out2/top.txt"), "kept");
  EXPECT_TRUE(base::ExistsForTest(dir.path() + "/out2/sub/deeper/leaf.bin"));
  // Appending a raw file to a compressed package is refused.
  EXPECT_FALSE(tdp.AddFilesEx(pkg, src + "/top.txt", true, "x\\", false, ""));
  // The refused append must have left the package usable, as the same call with compression now
  // succeeds on it.
  ASSERT_TRUE(tdp.AddFilesEx(pkg, src + "/top.txt", true, "x\\", true, ""));
  EXPECT_NE(tdp.ListFiles(pkg).find("x\\top.txt;"), std::string::npos);
}

TEST(TdpTest, RestoreStaysInsideItsFolder) {
  base::TempDirForTest dir;
  const std::string pkg = dir.path() + "/evil.pkg";
  // Offset 8 is the flag byte; 0 lets the entries hold plain data. The explicit count of 1 is
  // needed because the literal would otherwise end at its zero byte and be empty.
  base::WriteFileForTest(pkg, Head(2).replace(8, 1, "\x00", 1) + ShortEntry("..\\escaped.txt", "x") +
                                  ShortEntry("ok.txt", "y"));
  TDP tdp;
  EXPECT_FALSE(tdp.RestoreFiles(pkg, dir.path() + "/target"));
  EXPECT_FALSE(base::ExistsForTest(dir.path() + "/escaped.txt"));
  // The harmless entry must be missing too: one bad name fails the whole restore, not just its own
  // file.
  EXPECT_FALSE(base::ExistsForTest(dir.path() + "/target/ok.txt"));
}

// RestoreFilesEx passes the keep list through: without overwriting, the
// files it names stay and every other existing file is replaced.
TEST(TdpTest, RestoreFilesExKeepsTheListedFiles) {
  base::TempDirForTest dir;
  const std::string pkg = dir.path() + "/cfg.pkg";
  base::WriteFileForTest(pkg, Head(2).replace(8, 1, "\x00", 1) + ShortEntry("users.cfg", "new users") +
                                  ShortEntry("domains.cfg", "new domains"));
  const std::string target = dir.path() + "/target";
  base::PutFileForTest(target + "/users.cfg", "old users");
  base::PutFileForTest(target + "/domains.cfg", "old domains");
  TDP tdp;
  // Overwrite is false, yet domains.cfg is replaced: a keep list that names files decides what
  // stays. With an empty list, as in the packing test above, the existing file was kept.
  EXPECT_TRUE(tdp.RestoreFilesEx(pkg, target, false, ";users.cfg;", 0, ""));
  EXPECT_EQ(base::ReadFileForTest(target + "/users.cfg"), "old users");
  EXPECT_EQ(base::ReadFileForTest(target + "/domains.cfg"), "new domains");
}

}  // namespace
}  // namespace automation
