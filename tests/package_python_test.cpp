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

#include "base/package.h"
#include "base/system_unit.h"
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

}  // namespace
