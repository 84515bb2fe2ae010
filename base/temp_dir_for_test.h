// temp_dir_for_test.h - a temporary folder that lives as long as a test.
//
//   TempDirForTest dir;                     // created under $TMPDIR or /tmp
//   std::string file = dir.path() + "/x";   // native path, no trailing "/"
//
// The folder and everything in it is removed (without following links) when
// the object is destroyed. For tests only.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/paths.h"

namespace base {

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

}  // namespace base
