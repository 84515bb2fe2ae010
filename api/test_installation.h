// test_installation.h - a fresh installation folder for tests of the library core.
//
//   TestInstallation inst;                // install/config/settings.cfg (empty)
//   ASSERT_EQ(api::InitLibrary(inst.path()), 0);
//
// The library's state is reset on construction; the folder is removed on
// destruction. For tests only.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <string>

#include "api/library.h"
#include "base/test_support.h"
#include "store/config/locks.h"

namespace api {

class TestInstallation {
 public:
  explicit TestInstallation(bool with_settings = true) {
    store::CreateLocks(true);
    ResetLibraryForTest();
    mkdir((dir_.path() + "/config").c_str(), 0755);
    // An empty "settings.cfg" loads as the built-in content.
    if (with_settings) std::ofstream(dir_.path() + "/config/settings.cfg");
  }
  ~TestInstallation() { ResetLibraryForTest(); }

  const std::string& path() const { return dir_.path(); }
  std::string file(const std::string& relative) const { return dir_.path() + "/" + relative; }

 private:
  base::TempDirForTest dir_;
};

}  // namespace api
