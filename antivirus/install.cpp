#include "antivirus/install.h"

#include "antivirus/attachments.h"
#include "antivirus/cleaning.h"
#include "antivirus/engines.h"
#include "antivirus/message_scan.h"
#include "delivery/attachment_hooks.h"
#include "delivery/connection.h"
#include "delivery/download/download_checks.h"

namespace antivirus {

namespace {

class Attachments final : public delivery::AttachmentHooks {
 public:
  std::string AttachmentNames(std::string_view message_file) override { return GetAttachmentNames(message_file); }

  std::vector<std::string> ExtractAttachments(std::string_view message_file, std::string_view folder,
                                              bool include_whole_message, bool overwrite) override {
    ExtractOptions options;
    options.include_whole_message = include_whole_message;
    options.overwrite_existing = overwrite;
    std::vector<std::string> files;
    for (AttachmentObject& a : antivirus::ExtractAttachments(message_file, folder, options).items) {
      files.push_back(std::move(a.file_name));
    }
    return files;
  }

  // The content filters' strip: one item that names the part (every part
  // when the name is empty), with the notice as the name template.
  void RemoveAttachments(delivery::Connection& conn, std::string_view part_name, std::string_view notice) override {
    AttachmentObject part;
    part.name = std::string(part_name);
    part.source_file = conn.message_file;
    part.status = kInfectedRemovable;
    (void)RemoveInfectedParts({part}, true, part_name.empty(), notice);
  }
};

class Engines final : public store::AntivirusServices {
 public:
  bool AntivirusRunning() override { return AntivirusInitialized(); }
  bool InitAntivirus() override { return antivirus::InitAntivirus(); }
  bool GetAntivirusInfo(store::AntivirusInfo& info) override { return antivirus::GetAntivirusInfo(info); }
  bool DoneAntivirus() override { return antivirus::DoneAntivirus(); }
};

// The scan of downloaded messages: log kind 1, no error code of its own.
class DownloadScan final : public delivery::VirusScanHooks {
 public:
  delivery::VirusScanOutcome ScanMessage(delivery::Connection* conn, std::string_view message_file) override {
    return antivirus::ScanMessage(conn, message_file, 0, 1);
  }
};

}  // namespace

void InstallAntivirus() {
  static Engines engines;
  static DownloadScan scan;
  store::SetAntivirusServices(&engines);
  delivery::SetVirusScanHooks(&scan);
}

void ShutDownAntivirus() { (void)DoneAntivirus(); }

void InstallAttachments() {
  static Attachments attachments;
  delivery::SetAttachmentHooks(&attachments);
}

}  // namespace antivirus
