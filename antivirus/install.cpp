/*
 * Connects the anti-virus functions to two interfaces: Engines passes the store's calls on to the
 * engine functions, and VirusChecks turns delivery's content checks into calls for scanning,
 * extraction and cleaning. Delivery's plain strings and flags are converted to and from this
 * library's types here.
 */
#include "antivirus/install.h"

#include "antivirus/attachments.h"
#include "antivirus/cleaning.h"
#include "antivirus/engines.h"
#include "antivirus/message_scan.h"
#include "delivery/connection.h"

namespace antivirus {

namespace {

class Engines final : public store::AntivirusServices {
 public:
  bool AntivirusRunning() override { return AntivirusInitialized(); }
  // The namespace must be written out: inside the class the bare name means this method, which
  // would call itself without end.
  bool InitAntivirus() override { return antivirus::InitAntivirus(); }
  bool GetAntivirusInfo(store::AntivirusInfo& info) override { return antivirus::GetAntivirusInfo(info); }
  bool DoneAntivirus() override { return antivirus::DoneAntivirus(); }
};

}  // namespace

delivery::VirusScanOutcome VirusChecks::ScanMessage(delivery::Connection* conn, std::string_view message_file) {
  return antivirus::ScanMessage(conn, message_file, 0, 1);
}

std::string VirusChecks::AttachmentNames(std::string_view message_file) { return GetAttachmentNames(message_file); }

std::vector<std::string> VirusChecks::ExtractAttachments(std::string_view message_file, std::string_view folder,
                                                         bool include_whole_message, bool overwrite) {
  ExtractOptions options;
  options.include_whole_message = include_whole_message;
  options.overwrite_existing = overwrite;
  std::vector<std::string> files;
  for (AttachmentObject& a : antivirus::ExtractAttachments(message_file, folder, options).items) {
    files.push_back(std::move(a.file_name));
  }
  return files;
}

void VirusChecks::RemoveAttachments(delivery::Connection& conn, std::string_view part_name, std::string_view notice) {
  AttachmentObject part;
  part.name = std::string(part_name);
  part.source_file = conn.message_file;
  // No scan has run here, so the status is set by hand to mark the part as one to remove.
  part.status = kInfectedRemovable;
  (void)RemoveInfectedParts({part}, true, part_name.empty(), notice);
}

void InstallAntivirus() {
  // Being static, the object outlives this call, and a second call hands over the same one.
  static Engines engines;
  store::SetAntivirusServices(&engines);
}

void ShutDownAntivirus() { (void)DoneAntivirus(); }

}  // namespace antivirus
