// install.h - puts the anti-virus half of delivery's content checks and
// the anti-virus engines behind the store's seam.
//
// Delivery reaches the virus scan of a message and its attachments (the
// template variable "%%AttachmentNames%%", the content filters' save and
// strip actions and their remove/replace-attachment conditions) only
// through delivery::ContentChecks; VirusChecks is this library's half of
// it, which the management library composes with the anti-spam half and
// installs when it starts.
//
//   static antivirus::VirusChecks virus;  // or composed with antispam::SpamChecks
//   delivery::SetContentChecks(&virus);  // once, before messages are handled
//   antivirus::InstallAntivirus();       // the engines for settings 329-331 and %%VirusDBDate%%
//   antivirus::ShutDownAntivirus();      // at unload: the engine libraries go
//
// The installed objects live as long as the process; installing again is
// harmless. Thread-safe: the implementation keeps no state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "delivery/content_checks.h"

namespace antivirus {

// The anti-virus half of delivery's content checks; the anti-spam parts
// keep delivery's defaults until a class that also derives from the
// anti-spam half (antispam::SpamChecks) composes both. The base is virtual
// so that one object can hold both halves.
class VirusChecks : public virtual delivery::ContentChecks {
 public:
  // The scan of downloaded messages: ScanMessage of message_scan.h with
  // log kind 1 and no error code of its own.
  delivery::VirusScanOutcome ScanMessage(delivery::Connection* conn, std::string_view message_file) override;
  // GetAttachmentNames of attachments.h.
  std::string AttachmentNames(std::string_view message_file) override;
  // ExtractAttachments of attachments.h; the names of the files written.
  std::vector<std::string> ExtractAttachments(std::string_view message_file, std::string_view folder,
                                              bool include_whole_message, bool overwrite) override;
  // The content filters' strip (RemoveInfectedParts of cleaning.h): one
  // item that names the part (every part when the name is empty), with the
  // notice as the name template.
  void RemoveAttachments(delivery::Connection& conn, std::string_view part_name, std::string_view notice) override;
};

// Installs the engines (engines.h) as store::Antivirus().
void InstallAntivirus();
// Shuts the engines down (DoneAntivirus).
void ShutDownAntivirus();

}  // namespace antivirus
