// config_for_test.h - a fresh configuration for a store test: new locks, an
// empty settings cache, and installation folders under a temporary folder.
//
//   base::TempDirForTest dir_;
//   void SetUp() override { store::FreshConfigForTest(dir_.path()); }
//   void TearDown() override { store::TheConfig().Reset(); }
//
// The installation folder is `root` itself and the configuration folder
// `root`/config (made here, 0755). Not thread-safe: call it before the test
// starts threads. Header-only; for tests and fuzz targets only.
//
//   store::SetMailFolderForTest(dir_.path() + "/mail");   // setting 23
//   int32_t index = store::OnlyLocalDomainForTest("example.com");
//   const std::string& config = store::FuzzConfigDir();
#pragma once

#include <sys/stat.h>

#include <string>

#include "base/files/paths.h"
#include "base/files/system_unit.h"
#include "base/fuzz_support.h"
#include "base/record.h"
#include "store/config/config.h"
#include "store/config/locks.h"
#include "store/config/settings_record.h"
#include "store/domains/domains.h"

namespace store {

inline void FreshConfigForTest(const std::string& root) {
  CreateLocks(true);
  TheConfig().Reset();
  mkdir((root + "/config").c_str(), 0755);
  SetInstallFolders(root);
}

// The configuration of a fuzz target, in its scratch folder, made fresh on
// the first call; the native configuration folder.
inline const std::string& FuzzConfigDir() {
  static const std::string config = [] {
    FreshConfigForTest(base::FuzzScratchDir());
    return base::FuzzScratchDir() + "/config";
  }();
  return config;
}

// FuzzConfigDir's configuration with one local domain, "example.com",
// added on the first call; the native configuration folder.
inline const std::string& FuzzConfigDirWithDomain() {
  static const std::string& config = []() -> const std::string& {
    const std::string& dir = FuzzConfigDir();
    AddDomainEntry("example.com");
    return dir;
  }();
  return config;
}

// FuzzConfigDir's configuration for targets that write messages: the
// server name "mail.example.com" and the native folder `temp` (made here)
// as the temporary folder.
inline void FuzzMessageConfig(const std::string& temp) {
  FuzzConfigDir();
  base::ForceDirectories(temp);
  TheConfig().WriteSettings([&](SettingsRecord& s) {
    s.SetText(settings_offset::kServerName, 127, "mail.example.com");
    s.SetText(settings_offset::kTempFolder, 255, temp + "/");
    return 0;
  });
}

// Makes `name` the one local domain (a standard domain, its record written);
// its index in the domain table.
inline int32_t OnlyLocalDomainForTest(const std::string& name) {
  ClearDomains();
  AddDomainEntry(name);
  const int32_t index = LookupDomainIndex(name, true);
  DomainRecord record{};
  base::StoreShortText(record, 0, 56, name);
  WriteDomainRecord(record, index);
  return index;
}

// Points the mail folder setting at the native folder `mail` (not made here).
inline void SetMailFolderForTest(const std::string& mail) {
  const base::FieldDef* f = SettingsRecord::FieldById(23);
  TheConfig().WriteSettings([&](SettingsRecord& s) {
    s.SetText(f->offset, f->capacity, base::StoredPath(mail) + "\\");
    return 0;
  });
}

}  // namespace store
