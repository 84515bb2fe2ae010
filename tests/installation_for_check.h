// installation_for_check.h - the installation a delivery driver of the
// checks runs in: a fresh configuration in a folder, the server name
// "mail.example.com" and a temporary folder of its own.
//
//   std::string temp = checks::InstallationForCheck(work);  // "" when it cannot be made
//
// Header-only; for the drivers of tests/ only.
#pragma once

#include <string>

#include "base/files/system_unit.h"
#include "store/config/config.h"
#include "store/config/config_for_test.h"
#include "store/config/settings_record.h"

namespace checks {

// Makes the installation in `work` and returns its temporary folder (the
// folder delivery writes its copies to); "" when the folder cannot be made.
inline std::string InstallationForCheck(const std::string& work) {
  store::FreshConfigForTest(work);
  const std::string temp = work + "/temp";
  if (!base::ForceDirectories(temp)) return "";
  store::TheConfig().WriteSettings([&](store::SettingsRecord& s) {
    s.SetText(store::settings_offset::kServerName, 127, "mail.example.com");
    s.SetText(store::settings_offset::kTempFolder, 255, temp + "/");
    return 0;
  });
  return temp;
}

}  // namespace checks
