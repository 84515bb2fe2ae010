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

// The most of "spam.db" read for its header line.
inline constexpr size_t kSpamDbHeaderMax = 64 * 1024;

class AntiSpamModule final : public store::AntiSpamServices {
 public:
  // Reading (`save` false): the file's lines are kept for a rewrite, and
  // the keys the summary holds take the values the file gives ("Key=" with
  // an empty value changes nothing; a switch is on for a value that reads as
  // the number 1; keys the file lacks keep their values). A file that
  // cannot be read changes no setting. Writing (`save` true): the lines kept
  // by the last read replace the file whole (crash-safe) when that read
  // succeeded; after a missing or unreadable file (or none read yet) nothing
  // is written, so the file is never replaced by an empty or stale one. A
  // file with a non-empty "SpamChallengeConnection=" line is written 0600
  // (the connection may hold a password); any other keeps its mode.
  // Errors are not reported.
  void LoadSpamSettings(std::string_view file_name, bool save) override;
  store::SpamSettingsSummary SpamSettings() override;
  // The connection takes the place of the file's last
  // "SpamChallengeConnection=" line (or a line is added) in the lines kept
  // for the rewrite, and of the summary's value. After a read that found no
  // file the rewrite creates it with the lines set since; after a file
  // that could not be read the rewrite still writes nothing.
  void SetChallengeConnection(std::string_view connection) override;
  // Reads the header line (the text up to the first line end, within the
  // first kSpamDbHeaderMax bytes) of "spam.db" in the anti-spam folder:
  // `other` := its fifth tab-separated field, `date` := its fourth, a
  // year/month/day date given back in the local short date form (left as
  // read when it is no valid date); each cut to 255 bytes. Both empty when
  // the file cannot be read. Always true.
  bool GetSpamDBInfo(std::string& date, std::string& other) override;

  // The anti-spam folder: "path.dat" line 5, else the installation folder +
  // "spam\" (stored form, trailing "\").
  std::string SpamFolder() const;
  void Reset();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // the file as read, for a rewrite
  bool read_ = false;               // the last read succeeded
  bool missing_ = false;            // the last read found no file
  store::SpamSettingsSummary summary_;
};

AntiSpamModule& TheAntiSpam();

}  // namespace antispam
