// apictl_virus.cpp - the "virus-scan" command.
#include "tools/apictl_virus.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "antivirus/message_scan.h"
#include "base/files/paths.h"
#include "base/string_unit.h"
#include "base/text/message_header.h"
#include "base/text/mime.h"
#include "delivery/connection.h"
#include "delivery/download/download_checks.h"
#include "delivery/local_delivery.h"
#include "include/mshost.h"
#include "store/log/log.h"
#include "tools/apictl_commands.h"
#include "tools/apictl_in_process.h"

namespace apictl {

bool TakeScanOption(const std::vector<std::string>& args, size_t& k, ScanOptions& options) {
  const std::string& a = args[k];
  // A "--block" with no value after it is not taken and `k` stays put; Parse then rejects it as an
  // unknown "--" option.
  if (a == "--block" && k + 1 < args.size()) {
    std::string list = args[++k];
    // Commas become semicolons so that one split handles both separators: ".exe,.scr" turns into
    // ".exe;.scr" and gives two items.
    base::StrReplace(list, ",", ";", true, true);
    std::vector<std::string> items;
    (void)base::SplitString(list, ';', items, true);
    // Appended, so repeated options add up instead of replacing each other.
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
  // The entries borrow the character pointers of the strings in `options`, so those strings must
  // stay alive and unchanged until the host call returns.
  std::vector<MsHostScanner> scanners;
  for (const ScanOptions::Scanner& s : options.scanners) {
    scanners.push_back({s.command.c_str(), nullptr, s.codes.c_str(), 0, nullptr, 0});
  }
  std::vector<const char*> blocked;
  for (const std::string& b : options.blocked) blocked.push_back(b.c_str());
  // The engine switch just read is passed back as it was, because the call takes the whole
  // configuration at once.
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
  // Works on a copy of the index, so `i` is left alone when the line turns out to be wrong.
  size_t k = i + 1;
  for (; k < args.size(); ++k) {
    const std::string& a = args[k];
    if (a == "--to" && k + 1 < args.size()) {
      // A second "--to" replaces the first, unlike the scan options, which accumulate.
      line.recipients = args[++k];
    } else if (TakeScanOption(args, k, line.scan)) {
      continue;
    } else if (a.starts_with("--")) {
      // Reached by unknown options and by known ones whose values are missing.
      return std::nullopt;
    } else {
      line.file = a;
      // The first word that is not an option is the file and ends the command. With "virus-scan
      // --to X m.tmp" starting at index 2, `i` ends on 5, and later words are left to the caller.
      break;
    }
  }
  if (line.file.empty()) return std::nullopt;
  i = k;
  return line;
}

constexpr uint8_t kErrorLog = 10;  // the error log's kind

// The program of a scanner's command line: its first word (quoted or not).
std::string ProgramOf(const std::string& command) {
  size_t start = command.find_first_not_of(' ');
  if (start == std::string::npos) return {};
  // A quoted program may contain spaces: "/opt/my scan/av" -q gives /opt/my scan/av. Without a
  // closing quote, the rest of the line is taken.
  if (command[start] == '"') {
    const size_t end = command.find('"', start + 1);
    return command.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
  }
  const size_t end = command.find(' ', start);
  return command.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// True when `program` (a path, or a name looked for in $PATH) can be run.
bool ProgramExists(const std::string& program) {
  if (program.empty()) return false;
  // A name with a slash is tested as a path and $PATH is not searched, as a shell does.
  if (program.find('/') != std::string::npos) return access(program.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  // The bound is inclusive so that an empty last entry is still tried: in "/bin:" the second round
  // starts at 5, the length, and looks in the current directory. After the last entry `start` is
  // one past the length, which ends the loop.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = (end > start ? dirs.substr(start, end - start) : ".") + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Joins the words of the set bits in table order, so scanned and infected give "scanned infected".
// Bits outside the table add nothing, and a status with none of the listed bits reads "not
// scanned".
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

// Uses the same parser as the command itself, so skipping and running end on the same argument.
bool SkipVirusScanArguments(const std::vector<std::string>& args, size_t& i) { return Parse(args, i).has_value(); }

int VirusScanCommand(const std::string& install, const std::vector<std::string>& args, size_t& i) {
  const std::optional<VirusScanLine> line = Parse(args, i);
  if (!line) {
    return Error(kExitUsage, "virus-scan needs a message file (options: --to, --block, --scanner; `apictl help virus-scan`)");
  }
  if (install.empty()) {
    return Error(kExitUsage, "virus-scan needs --install DIR");
  }
  if (!StartInProcess(install)) {
    return Error(kExitFailed, "virus-scan " + line->file + ": the configuration of " + install + " cannot be read");
  }
  if (access(line->file.c_str(), R_OK) != 0) {
    return Error(kExitNotJudged, "virus-scan: not scanned: the message file " + line->file + " cannot be read");
  }
  // With no scan options given, the installation's own scan configuration stays in force.
  if ((!line->scan.blocked.empty() || !line->scan.scanners.empty()) && !SetScanOptions(line->scan)) {
    return Error(kExitFailed, "virus-scan " + line->file + ": the scan configuration was refused");
  }
  bool scanner_missing = false;
  // A missing program does not stop the run, since the remaining checks can still find something.
  // It is logged and reported, and it later keeps a scan without a finding from counting as
  // judged.
  for (const ScanOptions::Scanner& s : line->scan.scanners) {
    const std::string program = ProgramOf(s.command);
    if (ProgramExists(program)) continue;
    scanner_missing = true;
    const std::string text = "virus-scan: the scanner program " + program + " does not exist or cannot be run";
    store::WriteLog(0, kErrorLog, "SYSTEM", text, 1);
    std::fprintf(stderr, "apictl: %s\n", text.c_str());
  }
  delivery::Connection conn;
  conn.message_file = line->file;
  const std::string from =
      delivery::FirstFromAddress(base::GetFileHeaderStr(line->file, "From:"));
  // Without a usable From: address the sender becomes "<>", the empty address of SMTP; otherwise
  // the bare address is put in angle brackets.
  conn.sender = from.empty() ? "<>" : "<" + from + ">";
  if (!line->recipients.empty()) delivery::SetRecipients(conn, line->recipients);
  const bool refused = antivirus::ScanMessage(&conn, line->file, 0, 1) == antivirus::ScanOutcome::kRefused;
  delivery::ResetConnection(conn, true);
  std::printf("virus-scan %s: status %u (%s), virus '%s', %s\n", line->file.c_str(),
              static_cast<unsigned>(conn.virus.status), StatusWords(conn.virus.status).c_str(),
              conn.virus.name.c_str(), refused ? "refused" : "delivered");
  std::fflush(stdout);
  // A refusal counts as a finding even when the infected bit is not set.
  const bool found = (conn.virus.status & delivery::kVirusInfected) != 0 || refused;
  // A finding stands even if a scanner was missing. Without one, the scanned bit must be set and
  // every scanner given on the command line must have been runnable.
  const bool judged = found || ((conn.virus.status & delivery::kVirusScanned) != 0 && !scanner_missing);
  if (g_json_output) {
    AddJsonDocument("{\"file\": " + JsonString(line->file) + ", \"status\": " + std::to_string(conn.virus.status) +
                    ", \"status_words\": " + JsonString(StatusWords(conn.virus.status)) +
                    ", \"virus\": " + JsonString(conn.virus.name) + ", \"found\": " + (found ? "true" : "false") +
                    ", \"judged\": " + (judged ? "true" : "false") +
                    ", \"outcome\": " + JsonString(refused ? "refused" : "delivered") + "}");
  }
  // Tested before `judged`, so a finding decides the exit code first.
  if (found) return kExitFound;
  // "Scanned" without "clean" is what the checks in force could ask (a
  // blocked type only, say) and found nothing; "not scanned" is no verdict.
  if (!judged) {
    return Error(kExitNotJudged, std::string("virus-scan: not judged: ") +
                                     (scanner_missing ? "a scanner program is missing"
                                                      : "no engine or scanner could examine the message"));
  }
  return kExitOk;
}

}  // namespace apictl
