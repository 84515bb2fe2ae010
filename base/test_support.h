// test_support.h - helpers shared by the tests: a temporary folder that lives
// as long as a test, a scoped time zone, whole-file read and write, and an
// existence check.
//
//   TempDirForTest dir;                     // created under $TMPDIR or /tmp
//   std::string file = dir.path() + "/x";   // native path, no trailing "/"
//   WriteFileForTest(file, std::string("a\0b", 3));
//   EXPECT_EQ(ReadFileForTest(file), std::string("a\0b", 3));
//   EXPECT_TRUE(ExistsForTest(file));       // lstat: links not followed
//   ScopedTz tz("UTC0");                    // TZ restored at scope end
//
// Files are read and written as bytes (binary-safe, no line-end
// translation). ScopedTz changes the process environment: tests that use it
// must not run other threads that read the time zone meanwhile. Header-only.
// For tests only.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "base/paths.h"

namespace base {

// A fresh folder made with mkdtemp; path() is empty when it could not be
// made. The folder and everything in it is removed (without following
// links) when the object is destroyed.
class TempDirForTest {
 public:
  TempDirForTest() {
    const char* tmp = std::getenv("TMPDIR");
    parent_ = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
    std::string templ = parent_ + "/mailsuite-test-XXXXXX";
    if (mkdtemp(templ.data()) != nullptr) path_ = templ;
  }
  ~TempDirForTest() {
    if (!path_.empty()) (void)DeleteTreeConfined(parent_, path_);
  }
  TempDirForTest(const TempDirForTest&) = delete;
  TempDirForTest& operator=(const TempDirForTest&) = delete;

  const std::string& path() const { return path_; }
  // The folder in the stored form with a trailing "\".
  std::string stored() const { return StoredPath(path_) + "\\"; }

 private:
  std::string parent_;
  std::string path_;
};

// Sets TZ (a rule string such as "UTC0" or "CET-1CEST,M3.5.0,M10.5.0/3"
// needs no zone files) and calls tzset; the destructor puts back the earlier
// value, or unsets TZ when it was unset, and calls tzset again.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTz() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTz(const ScopedTz&) = delete;
  ScopedTz& operator=(const ScopedTz&) = delete;

 private:
  bool had_ = false;
  std::string old_;
};

// True when anything (file, folder, link, even a dangling one) stands at
// native `path`; links are not followed.
inline bool ExistsForTest(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// The whole content of the file at native `path`; "" when it cannot be
// opened (a test that cares checks existence separately).
inline std::string ReadFileForTest(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates or truncates the file at native `path` and writes `data` to it.
// Failures are silent; the test's later reads show them.
inline void WriteFileForTest(const std::string& path, std::string_view data) {
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

}  // namespace base
