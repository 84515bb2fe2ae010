// config_for_test.h - a fresh configuration for a store test: new locks, an
// empty settings cache, and installation folders under a temporary folder.
//
//   base::TempDirForTest dir_;
//   void SetUp() override { store::FreshConfigForTest(dir_.path()); }
//   void TearDown() override { store::TheConfig().Reset(); }
//
// The installation folder is `root` itself and the configuration folder
// `root`/config (made here, 0755). Not thread-safe: call it before the test
// starts threads. Header-only; for tests only.
#pragma once

#include <sys/stat.h>

#include <string>

#include "store/config.h"
#include "store/locks.h"

namespace store {

inline void FreshConfigForTest(const std::string& root) {
  CreateLocks(true);
  TheConfig().Reset();
  mkdir((root + "/config").c_str(), 0755);
  SetInstallFolders(root);
}

// For fuzz targets, once per process: locks on, the installation folder
// `root` (the target's scratch folder) and its "config" folder made.
// Returns the configuration folder (native). Unlike FreshConfigForTest it
// leaves the loaded configuration as it is.
inline std::string ScratchInstallationForFuzz(const std::string& root) {
  CreateLocks(true);
  SetInstallFolders(root);
  const std::string config = root + "/config";
  mkdir(config.c_str(), 0755);
  return config;
}

}  // namespace store
