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

std::map<std::string, std::string> Tree(const std::string& root, const std::string& sub = "") {
  std::map<std::string, std::string> out;
  DIR* d = opendir((root + sub).c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st {};
    lstat((root + sub + "/" + n).c_str(), &st);
    if (S_ISDIR(st.st_mode)) {
      auto inner = Tree(root, sub + "/" + n);
      out.insert(inner.begin(), inner.end());
    } else {
      out[sub + "/" + n] = base::ReadFileForTest(root + sub + "/" + n);
    }
  }
  closedir(d);
  return out;
}

void Put(const std::string& path, const std::string& bytes) {
  ASSERT_TRUE(base::ForceDirectories(path.substr(0, path.rfind('/'))));
  base::WriteFileForTest(path, bytes);
}

class PackagePythonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::mt19937 rng(2026);
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    Put(src() + "/settings.cfg", all);
    Put(src() + "/empty", "");
    Put(src() + "/random.bin", base::RandomBytesForTest(rng, 200000));
    Put(src() + "/text/log.txt", std::string(150000, 'x') + "tail");
    Put(src() + "/text/Ünïcödé name.txt", "utf-8");
    Put(src() + "/a/b/c/d/deep.dat", "deep");
    Put(src() + "/a/b/sibling.dat", "s");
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
    EXPECT_EQ(Tree(back), Tree(src()));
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
    EXPECT_EQ(Tree(back), Tree(src()));

    // The same tree gives the same bytes from both writers (both deflate at
    // zlib's default level).
    const std::string ours = dir_.path() + "/same" + std::to_string(flag) + ".pkg";
    ASSERT_TRUE(base::PackageAdd(ours, src(), false, "", flag, "", true));
    EXPECT_EQ(base::ReadFileForTest(ours), base::ReadFileForTest(pkg)) << "flag " << int{flag};
  }
}

}  // namespace
