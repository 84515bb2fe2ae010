// apictl_virus.cpp - the "virus-scan" command.
#include "tools/apictl_virus.h"

#include <cstdio>
#include <optional>

#include "antivirus/message_scan.h"
#include "base/message_header.h"
#include "base/mime.h"
#include "base/paths.h"
#include "base/string_unit.h"
#include "delivery/connection.h"
#include "delivery/download/download_checks.h"
#include "delivery/local_delivery.h"
#include "include/mshost.h"
#include "tools/apictl_in_process.h"

namespace apictl {

const char* const kVirusHelp =
    "  virus-scan [--to LIST] [--block EXTS] [--scanner COMMAND CODES]... FILE\n"
    "                          scan the flat message FILE as delivery would (recipients LIST, \";\"\n"
    "                          separated; blocked extensions EXTS; external scanners with the exit\n"
    "                          codes meaning infected) and print its virus status, the virus name\n"
    "                          and whether it would be delivered (exit status 1 when refused);\n"
    "                          --block and --scanner switch their checks on for this run; needs\n"
    "                          --install DIR\n";

bool TakeScanOption(const std::vector<std::string>& args, size_t& k, ScanOptions& options) {
  const std::string& a = args[k];
  if (a == "--block" && k + 1 < args.size()) {
    std::string list = args[++k];
    base::StrReplace(list, ",", ";", true, true);
    std::vector<std::string> items;
    (void)base::SplitString(list, ';', items, true);
    options.blocked.insert(options.blocked.end(), items.begin(), items.end());
    return true;
  }
  if (a == "--scanner" && k + 2 < args.size()) {
    options.scanners.push_back({args[k + 1], args[k + 2]});
    k += 2;
    return true;
  }
  return false;
}

bool SetScanOptions(const ScanOptions& options) {
  // Through the host interface, as a hosting process sets them; the
  // engines stay as the installation has them (byte 247). The host call
  // switches on what its lists hold, for this run (not saved).
  MsHostScanSummary in_force{};
  (void)MsHostGetScanSummary(&in_force);
  std::vector<MsHostScanner> scanners;
  for (const ScanOptions::Scanner& s : options.scanners) {
    scanners.push_back({s.command.c_str(), nullptr, s.codes.c_str(), 0, nullptr, 0});
  }
  std::vector<const char*> blocked;
  for (const std::string& b : options.blocked) blocked.push_back(b.c_str());
  const MsHostScanConfiguration c = {scanners.data(), static_cast<int32_t>(scanners.size()), blocked.data(),
                                     static_cast<int32_t>(blocked.size()), in_force.use_engines};
  return MsHostSetScanConfiguration(&c) == MSHOST_OK;
}

namespace {

struct VirusScanLine {
  std::string recipients;
  ScanOptions scan;
  std::string file;
};

// Reads the command at args[i]; `i` ends on its last argument.
std::optional<VirusScanLine> Parse(const std::vector<std::string>& args, size_t& i) {
  VirusScanLine line;
  size_t k = i + 1;
  for (; k < args.size(); ++k) {
    const std::string& a = args[k];
    if (a == "--to" && k + 1 < args.size()) {
      line.recipients = args[++k];
    } else if (TakeScanOption(args, k, line.scan)) {
      continue;
    } else if (a.starts_with("--")) {
      return std::nullopt;
    } else {
      line.file = a;
      break;
    }
  }
  if (line.file.empty()) return std::nullopt;
  i = k;
  return line;
}

std::string StatusWords(uint8_t status) {
  static constexpr struct {
    uint8_t bit;
    const char* word;
  } kBits[] = {{delivery::kVirusScanned, "scanned"},
               {delivery::kVirusInfected, "infected"},
               {delivery::kVirusPasswordProtected, "password-protected"},
               {delivery::kVirusClean, "clean"}};
  std::string words;
  for (const auto& b : kBits) {
    if ((status & b.bit) == 0) continue;
    if (!words.empty()) words += ' ';
    words += b.word;
  }
  return words.empty() ? "not scanned" : words;
}

}  // namespace

bool IsVirusScanCommand(const std::string& cmd) { return cmd == "virus-scan"; }

bool SkipVirusScanArguments(const std::vector<std::string>& args, size_t& i) { return Parse(args, i).has_value(); }

int VirusScanCommand(const std::string& install, const std::vector<std::string>& args, size_t& i) {
  const std::optional<VirusScanLine> line = Parse(args, i);
  if (!line) {
    std::fprintf(stderr, "apictl: virus-scan needs a message file (options: --to, --block, --scanner)\n");
    return 2;
  }
  if (install.empty()) {
    std::fprintf(stderr, "apictl: virus-scan needs --install DIR\n");
    return 2;
  }
  if (!StartInProcess(install)) {
    std::printf("virus-scan %s: the configuration of %s cannot be read\n", line->file.c_str(), install.c_str());
    return 1;
  }
  if ((!line->scan.blocked.empty() || !line->scan.scanners.empty()) && !SetScanOptions(line->scan)) {
    std::printf("virus-scan %s: the scan configuration was refused\n", line->file.c_str());
    return 1;
  }
  delivery::Connection conn;
  conn.message_file = line->file;
  const std::string from =
      delivery::FirstFromAddress(base::GetFileHeaderStr(line->file, "From:"));
  conn.sender = from.empty() ? "<>" : "<" + from + ">";
  if (!line->recipients.empty()) delivery::SetRecipients(conn, line->recipients);
  const bool refused = antivirus::ScanMessage(&conn, line->file, 0, 1) == antivirus::ScanOutcome::kRefused;
  delivery::ResetConnection(conn, true);
  std::printf("virus-scan %s: status %u (%s), virus '%s', %s\n", line->file.c_str(),
              static_cast<unsigned>(conn.virus.status), StatusWords(conn.virus.status).c_str(),
              conn.virus.name.c_str(), refused ? "refused" : "delivered");
  return refused ? 1 : 0;
}

}  // namespace apictl
