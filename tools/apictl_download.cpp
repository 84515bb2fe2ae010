// apictl_download.cpp - the "download" command.
#include "tools/apictl_download.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "api/host_interface.h"
#include "base/ascii.h"
#include "base/date_time.h"
#include "base/numbers.h"
#include "base/string_unit.h"
#include "include/mshost.h"
#include "store/domains/remote_accounts.h"
#include "store/log/log.h"
#include "store/log/log_writer.h"
#include "tools/apictl_commands.h"
#include "tools/apictl_in_process.h"
#include "tools/apictl_virus.h"

namespace apictl {

namespace {

// The log sink in DownloadCommand compares each line's kind with this value; only matching lines
// are repeated as reasons.
constexpr uint8_t kErrorLog = 10;  // the error log's kind

// Gives one wording to the JSON result, the summary line and the fallback error message. The
// default case also covers the failure that DownloadCommand records when the download throws.
const char* ResultWords(int32_t r) {
  switch (r) {
    case MSHOST_OK: return "ended well";
    case MSHOST_BAD_ARGUMENT: return "refused: no such remote account, server or protocol";
    case MSHOST_NOT_INITIALISED: return "the installation is not loaded";
    case MSHOST_BUSY: return "not run: another download of this remote account is running";
    default: return "failed (the error log says why)";
  }
}

}  // namespace

// On entry args[i] is the command word; i is moved to the last argument taken, so the caller can
// go on after it. Arguments are parsed before the installation is loaded, and the account's
// settings are checked before a session starts, so a mistake there costs no connection.
int DownloadCommand(const std::string& install, const std::vector<std::string>& args, size_t& i) {
  const auto is_index = [](const std::string& s) {
    // Nine digits at most keep the value within int32_t (999999999 fits, 4294967296 would not),
    // and a sign is refused. The test for empty is needed because all_of is true for an empty
    // string.
    return !s.empty() && s.size() <= 9 && std::all_of(s.begin(), s.end(), base::IsAsciiDigit);
  };
  if (i + 2 >= args.size() || !is_index(args[i + 1])) {
    return Error(kExitUsage, "download needs a remote account's index and a server (`apictl help download`)");
  }
  const int32_t index = static_cast<int32_t>(base::StrToNum(args[++i]));
  const std::string server = args[++i];
  int32_t protocol = MSHOST_POP3;
  bool spam = false;
  ScanOptions scan;
  // Takes everything up to the end of the line, in any order. With both protocol words given, the
  // later one wins: "pop3 imap" selects IMAP.
  for (size_t k = i + 1; k < args.size(); ++k) {
    if (args[k] == "pop3" || args[k] == "imap") {
      protocol = args[k] == "imap" ? MSHOST_IMAP : MSHOST_POP3;
    } else if (args[k] == "--spam") {
      spam = true;
    } else if (!TakeScanOption(args, k, scan)) {
      std::fprintf(stderr, "apictl: download: unknown option %s\n", args[k].c_str());
      return 2;
    }
    i = k;
  }
  if (install.empty()) {
    return Error(kExitUsage, "download needs --install DIR");
  }
  if (!StartInProcess(install)) {
    return Error(kExitFailed, "download: the installation " + install + " cannot be read (make it with `create`)");
  }
  // The reasons that can be told before the session.
  store::RemoteAccountRecord account;
  const int32_t count = store::ReadRemoteAccount(account, index);
  // Indexes start at 0, so with a count of 3 the last valid index is 2. The record must not be
  // used before this test.
  if (index >= count) {
    return Error(kExitFailed, "download: no remote account " + std::to_string(index) + " (there are " +
                                  std::to_string(count) + "; `apictl remote list` lists them)");
  }
  // Leaving mail on the server needs the work file that remembers what was
  // fetched.
  const std::string work_file = account.GetText(store::remote_offset::kWorkFileBase, 255);
  // A name of blanks only counts as no name. An account that does not leave mail on the server
  // passes without one.
  if (base::Trim(work_file).empty() && account.GetByte(store::remote_offset::kLeaveOnServer) != 0) {
    return Error(kExitFailed, "download: remote account " + std::to_string(index) +
                                  " leaves mail on the server but names no work file (setting WorkFileBase, 244): "
                                  "`apictl remote set " + std::to_string(index) + " WorkFileBase NAME`");
  }
  // The flag is added to the bits already set, so other anti-spam settings stay in force.
  if (spam) (void)MsHostSetAntiSpam(MsHostGetAntiSpam() | MSHOST_ANTISPAM_ACTIVE);
  // Without scan options on the command line, SetScanOptions is not called at all.
  if ((!scan.blocked.empty() || !scan.scanners.empty()) && !SetScanOptions(scan)) {
    return Error(kExitFailed, "download: the scan configuration was refused");
  }
  // The export's count of *downloaded does not tell the outcomes apart; the
  // core it wraps does.
  api::DownloadCounts counts;
  int32_t r = MSHOST_FAILED;
  // The reasons of a failure go to the error log as ever, and to stderr.
  std::vector<std::string> reasons;
  // The sink writes each line to the log itself, since it does not call the previous one. It holds
  // a reference to the local reasons, so the previous sink must be back before this function
  // returns.
  const store::LogSink previous = store::SetLogSink([&](const store::LogLine& l) {
    if (l.kind == kErrorLog) reasons.push_back(l.text);
    store::WriteLogLine(l.id, l.kind, l.source, l.text, l.message_class);
  });
  // On a terminal a line on stderr says that the (possibly long) work runs.
  const bool terminal = isatty(STDERR_FILENO) != 0;
  // No line end here: the counts printed after the download complete this line.
  if (terminal) std::fprintf(stderr, "downloading remote account %d from %s ...", index, server.c_str());
  try {
    r = api::HostDownloadRemoteAccount(index, server.c_str(), protocol, &counts);
  } catch (...) {
    // Catching everything here makes sure the log sink is restored below and a result is still
    // reported.
    r = MSHOST_FAILED;
  }
  store::SetLogSink(previous);
  if (terminal) std::fprintf(stderr, " %d delivered, %d refused\n", counts.delivered, counts.refused);
  if (g_json_output) {
    std::string why = "[";
    // The text starts as "[", so its size is 1 only before the first reason; two reasons give
    // ["a", "b"].
    for (const std::string& line : reasons) why += (why.size() > 1 ? ", " : "") + JsonString(line);
    AddJsonDocument("{\"index\": " + std::to_string(index) + ", \"server\": " + JsonString(server) +
                    ", \"ok\": " + (r == MSHOST_OK ? "true" : "false") + ", \"result\": " + JsonString(ResultWords(r)) +
                    ", \"delivered\": " + std::to_string(counts.delivered) + ", \"refused\": " +
                    std::to_string(counts.refused) + ", \"left_on_server\": " + std::to_string(counts.left_on_server) +
                    ", \"left_exact\": " + (counts.left_exact ? "true" : "false") + ", \"reasons\": " + why + "]}");
  }
  // When the count of remaining mail is not exact, it is shown as a lower bound, such as "at least
  // 5 left on the server".
  std::printf("download %d from %s: %s; messages: %d delivered, %d refused, %s%d left on the server\n", index,
              server.c_str(), ResultWords(r), counts.delivered, counts.refused, counts.left_exact ? "" : "at least ",
              counts.left_on_server);
  if (r != MSHOST_OK) {
    // Flushing puts the summary ahead of the reasons when stdout and stderr go to the same place.
    std::fflush(stdout);
    for (const std::string& line : reasons) std::fprintf(stderr, "apictl: download: %s\n", line.c_str());
    // A failure that logged no error still gets one line on stderr.
    if (reasons.empty()) std::fprintf(stderr, "apictl: download: %s\n", ResultWords(r));
  }
  return r == MSHOST_OK ? 0 : 1;
}

// Takes its arguments like DownloadCommand but checks no account record first: a wrong index or
// server shows up in the result of HostForgetPassedOver.
int DownloadClearCommand(const std::string& install, const std::vector<std::string>& args, size_t& i) {
  const auto is_index = [](const std::string& s) {
    return !s.empty() && s.size() <= 9 && std::all_of(s.begin(), s.end(), base::IsAsciiDigit);
  };
  if (i + 2 >= args.size() || !is_index(args[i + 1])) {
    return Error(kExitUsage,
                 "download-clear needs a remote account's index and a server (`apictl help download-clear`)");
  }
  const int32_t index = static_cast<int32_t>(base::StrToNum(args[++i]));
  const std::string server = args[++i];
  int32_t protocol = MSHOST_POP3;
  // One protocol word is accepted, directly after the server; anything else stays unconsumed for
  // the caller.
  if (i + 1 < args.size() && (args[i + 1] == "pop3" || args[i + 1] == "imap")) {
    protocol = args[++i] == "imap" ? MSHOST_IMAP : MSHOST_POP3;
  }
  if (install.empty()) return Error(kExitUsage, "download-clear needs --install DIR");
  if (!StartInProcess(install)) {
    return Error(kExitFailed, "download-clear: the installation " + install + " cannot be read");
  }
  std::vector<net::PassedOverItem> forgotten;
  const int32_t r = api::HostForgetPassedOver(index, server.c_str(), protocol, &forgotten);
  // Every result but MSHOST_OK returns here, so the list below is printed only after success. An
  // empty list is a success too and prints 0 messages.
  switch (r) {
    case MSHOST_OK: break;
    case MSHOST_BAD_ARGUMENT:
      return Error(kExitFailed, "download-clear: no remote account " + std::to_string(index) + " or no such server");
    case MSHOST_BUSY:
      return Error(kExitFailed,
                   "download-clear: a download of remote account " + std::to_string(index) + " is running");
    default: return Error(kExitFailed, "download-clear: failed (the error log says why)");
  }
  std::printf("download-clear %d from %s: %zu message(s) forgotten\n", index, server.c_str(), forgotten.size());
  for (const net::PassedOverItem& item : forgotten) {
    const std::optional<base::DateTime> since = base::DosToDateTime(item.since);
    // The date part is left out when the stored time does not convert. The temporary string behind
    // c_str() lives until the printf call has finished.
    std::printf("  %s %s%s\n", item.id.c_str(), item.reason.c_str(),
                since ? (" (since " + base::FormatDateTime("yyyy-mm-dd hh:nn", *since) + ")").c_str() : "");
  }
  return kExitOk;
}

}  // namespace apictl
