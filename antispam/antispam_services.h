// antispam_services.h - the anti-spam settings and the spam database header
// as the management library uses them.
//
// The anti-spam settings file ("spam.dat" in the anti-spam folder) is made of
// key=value lines; the load reads the switches that decide whether the
// account-database library is needed, the anti-spam gate's limit and the
// challenge-response connection text. The spam word database ("spam.db")
// starts with a tab-separated header line.
//
//   antispam::AntiSpamModule& m = antispam::TheAntiSpam();
//   store::SetAntiSpamServices(&m);         // at library load
//   m.LoadSpamSettings("", false);
//
// Thread-safe: the settings are guarded by a mutex.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "store/neighbours.h"

namespace antispam {

class AntiSpamModule final : public store::AntiSpamServices {
 public:
  void LoadSpamSettings(std::string_view file_name, bool save) override;
  store::SpamSettingsSummary SpamSettings() override;
  bool GetSpamDBInfo(std::string& date, std::string& other) override;

  // The anti-spam folder: "path.dat" line 5, else the installation folder +
  // "spam\" (stored form, trailing "\").
  std::string SpamFolder() const;
  void Reset();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // the file as read, for a rewrite
  store::SpamSettingsSummary summary_;
};

AntiSpamModule& TheAntiSpam();

}  // namespace antispam
