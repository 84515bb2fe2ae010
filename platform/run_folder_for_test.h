// run_folder_for_test.h - gives a test its own run folder and registry file
// under a temporary folder, through the MAILSUITE_RUN_DIR and
// MAILSUITE_REGISTRY environment variables.
//
//   base::TempDirForTest dir_;
//   void SetUp() override { ASSERT_TRUE(platform::UseRunFolderForTest(dir_.path())); }
//   void TearDown() override { platform::ForgetRunFolderForTest(); }
//
// The run folder is `root`/run and the registry file `root`/registry.ini.
// Changes the process environment: not for tests that run other threads
// reading it meanwhile. Header-only; for tests only.
#pragma once

#include <cstdlib>
#include <string>

#include "platform/run_dir.h"

namespace platform {

// Points the run folder and the registry file under `root` and makes the
// run folder; true when the folder is ready.
inline bool UseRunFolderForTest(const std::string& root) {
  setenv("MAILSUITE_RUN_DIR", (root + "/run").c_str(), 1);
  setenv("MAILSUITE_REGISTRY", (root + "/registry.ini").c_str(), 1);
  return EnsureRunDir().ok();
}

// Unsets both variables again.
inline void ForgetRunFolderForTest() {
  unsetenv("MAILSUITE_RUN_DIR");
  unsetenv("MAILSUITE_REGISTRY");
}

}  // namespace platform
