// Package files against the independent Python reader and writer
// (package_check.py): our packages read there, Python's zlib inflating every
// compressed entry; Python's packages read here; the same tree gives the
// same raw package from both writers.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <random>
#include <string>

#include "base/files/package.h"
#include "base/files/system_unit.h"
#include "base/test_support.h"
#include "tests/run_capture.h"

namespace {

class PackagePythonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::mt19937 rng(2026);
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    base::PutFileForTest(src() + "/settings.cfg", all);
    base::PutFileForTest(src() + "/empty", "");
    base::PutFileForTest(src() + "/random.bin", base::RandomBytesForTest(rng, 200000));
    base::PutFileForTest(src() + "/text/log.txt", std::string(150000, 'x') + "tail");
    base::PutFileForTest(src() + "/text/Ünïcödé name.txt", "utf-8");
    base::PutFileForTest(src() + "/a/b/c/d/deep.dat", "deep");
    base::PutFileForTest(src() + "/a/b/sibling.dat", "s");
  }
  std::string src() { return dir_.path() + "/src"; }
  int Python(const std::vector<std::string>& args, std::string* out) {
    std::vector<std::string> argv{MAILSUITE_PYTHON, MAILSUITE_PACKAGE_CHECK};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCapturing(argv, out);
  }
  base::TempDirForTest dir_;
};

TEST_F(PackagePythonTest, OurPackagesReadInPython) {
  for (uint8_t flag : {0, 1}) {
    const std::string pkg = dir_.path() + "/ours" + std::to_string(flag) + ".pkg";
    ASSERT_TRUE(base::PackageAdd(pkg, src(), false, "", flag, "", true));
    std::string out;
    EXPECT_EQ(Python({"check", pkg, src()}, &out), 0) << out;
    EXPECT_NE(out.find("checked 7 entries (flag " + std::to_string(flag) + ", version 2), 0 problems"),
              std::string::npos)
        << out;
    const std::string back = dir_.path() + "/py-restored" + std::to_string(flag);
    ASSERT_EQ(Python({"restore", pkg, back}, &out), 0) << out;
    EXPECT_EQ(base::FileTreeForTest(back), base::FileTreeForTest(src()));
  }
}

TEST_F(PackagePythonTest, PythonsPackagesReadHere) {
  for (uint8_t flag : {0, 1}) {
    const std::string pkg = dir_.path() + "/py" + std::to_string(flag) + ".pkg";
    std::string out;
    ASSERT_EQ(Python({"write", src(), pkg, std::to_string(flag)}, &out), 0) << out;
    auto list = base::PackageList(pkg);
    ASSERT_TRUE(list) << list.error().message;
    EXPECT_EQ(list->entries.size(), 7u);
    const std::string back = dir_.path() + "/restored" + std::to_string(flag);
    auto r = base::PackageRestore(pkg, back, base::RestoreOptions{});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(base::FileTreeForTest(back), base::FileTreeForTest(src()));

    // The same tree gives the same bytes from both writers (both deflate at
    // zlib's default level).
    const std::string ours = dir_.path() + "/same" + std::to_string(flag) + ".pkg";
    ASSERT_TRUE(base::PackageAdd(ours, src(), false, "", flag, "", true));
    EXPECT_EQ(base::ReadFileForTest(ours), base::ReadFileForTest(pkg)) << "flag " << int{flag};
  }
}

// The keep list against packages written by the independent writer: with
// overwriting off, an existing file stays when the list is empty or names
// it (between ";", any letter case) and is replaced otherwise; a missing
// file is always written. A replaced file keeps its mode but the bits of
// other users, a new one is private.
TEST_F(PackagePythonTest, KeepListAndModesOfRestoredFiles) {
  const std::string pkg = dir_.path() + "/keep.pkg";
  std::string out;
  ASSERT_EQ(Python({"entries", pkg, "1", "users.cfg=new users", "domains.cfg=new domains", "sub\\x.dat=new x",
                    "fresh.dat=new fresh"},
                   &out),
            0)
      << out;
  struct Case {
    const char* why;
    bool overwrite;
    const char* keep;
    std::map<std::string, std::string> want;
  } cases[] = {
      {"overwrite replaces every file", true, "",
       {{"/users.cfg", "new users"}, {"/domains.cfg", "new domains"}, {"/sub/x.dat", "new x"},
        {"/fresh.dat", "new fresh"}}},
      {"an empty keep list keeps every existing file", false, "",
       {{"/users.cfg", "old users"}, {"/domains.cfg", "old domains"}, {"/sub/x.dat", "old x"},
        {"/fresh.dat", "new fresh"}}},
      {"the listed file stays, every other one is replaced", false, ";USERS.CFG;",
       {{"/users.cfg", "old users"}, {"/domains.cfg", "new domains"}, {"/sub/x.dat", "new x"},
        {"/fresh.dat", "new fresh"}}},
      {"names in folders are listed whole", false, ";sub\\x.dat;domains.cfg;",
       {{"/users.cfg", "new users"}, {"/domains.cfg", "old domains"}, {"/sub/x.dat", "old x"},
        {"/fresh.dat", "new fresh"}}},
      {"a name without its two \";\" names nothing", false, "users.cfg",
       {{"/users.cfg", "new users"}, {"/domains.cfg", "new domains"}, {"/sub/x.dat", "new x"},
        {"/fresh.dat", "new fresh"}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string target = dir_.path() + "/t" + std::to_string(n++);
    base::PutFileForTest(target + "/users.cfg", "old users");
    base::PutFileForTest(target + "/domains.cfg", "old domains");
    base::PutFileForTest(target + "/sub/x.dat", "old x");
    ASSERT_EQ(chmod((target + "/users.cfg").c_str(), 0600), 0);
    ASSERT_EQ(chmod((target + "/domains.cfg").c_str(), 0640), 0);
    ASSERT_EQ(chmod((target + "/sub/x.dat").c_str(), 0604), 0);
    base::RestoreOptions o;
    o.overwrite = c.overwrite;
    o.keep_list = c.keep;
    auto r = base::PackageRestore(pkg, target, o);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(base::FileTreeForTest(target), c.want);
    // A replaced file keeps its owner's and group's bits and loses those of
    // other users; a file the restore leaves is untouched.
    const bool x_replaced = c.want.at("/sub/x.dat") == "new x";
    const std::pair<const char*, mode_t> modes[] = {
        {"/users.cfg", 0600}, {"/domains.cfg", 0640}, {"/sub/x.dat", x_replaced ? 0600 : 0604}, {"/fresh.dat", 0600}};
    for (const auto& [name, mode] : modes) {
      struct stat st {};
      ASSERT_EQ(stat((target + name).c_str(), &st), 0) << name;
      EXPECT_EQ(st.st_mode & 07777, mode) << name << ": got " << std::oct << (st.st_mode & 07777) << ", want " << mode;
    }
  }
}

// An append to a package keeps every entry it had and adds the new ones
// at its end, as the independent reader sees it.
TEST_F(PackagePythonTest, AnAppendedPackageReadsInPython) {
  const std::string pkg = dir_.path() + "/appended.pkg";
  const std::string more = dir_.path() + "/more";
  base::PutFileForTest(more + "/late.txt", "appended later");
  ASSERT_TRUE(base::PackageAdd(pkg, src(), false, "", 1, "", true));
  ASSERT_TRUE(base::PackageAdd(pkg, more + "/late.txt", true, "", 1, "", true));
  base::PutFileForTest(src() + "/late.txt", "appended later");
  std::string out;
  EXPECT_EQ(Python({"check", pkg, src()}, &out), 0) << out;
  EXPECT_NE(out.find("checked 8 entries"), std::string::npos) << out;
}

}  // namespace
