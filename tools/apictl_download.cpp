// apictl_download.cpp - the "download" command.
#include "tools/apictl_download.h"

#include <algorithm>
#include <cstdio>

#include "api/host_interface.h"
#include "base/ascii.h"
#include "base/numbers.h"
#include "include/mshost.h"
#include "tools/apictl_in_process.h"
#include "tools/apictl_virus.h"

namespace apictl {

const char* const kDownloadHelp =
    "  download INDEX SERVER [pop3|imap] [--spam] [--block EXTS] [--scanner COMMAND CODES]...\n"
    "                          download remote account INDEX from SERVER (\"host\" or \"host:port\";\n"
    "                          POP3 unless imap) as a host does through mshost.h: with --spam\n"
    "                          the anti-spam engine on, with --block and --scanner those checks\n"
    "                          of the virus scan; every message is scanned, checked for spam\n"
    "                          and delivered as the installation's settings say; prints the\n"
    "                          result and the messages delivered (or stored), refused (a\n"
    "                          virus, a filter or rule, the anti-spam actions, a repeated\n"
    "                          Message-Id, a mailbox or size limit) and left on the server\n"
    "                          (what it holds after the session; \"at least N\" when it could\n"
    "                          not all be counted); any failure says\n"
    "                          \"failed\" (the reason is in the error log, logs/e*.log);\n"
    "                          needs --install DIR\n";

namespace {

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

int DownloadCommand(const std::string& install, const std::vector<std::string>& args, size_t& i) {
  const auto is_index = [](const std::string& s) {
    return !s.empty() && s.size() <= 9 && std::all_of(s.begin(), s.end(), base::IsAsciiDigit);
  };
  if (i + 2 >= args.size() || !is_index(args[i + 1])) {
    std::fprintf(stderr, "apictl: download needs a remote account's index and a server\n");
    return 2;
  }
  const int32_t index = static_cast<int32_t>(base::StrToNum(args[++i]));
  const std::string server = args[++i];
  int32_t protocol = MSHOST_POP3;
  bool spam = false;
  ScanOptions scan;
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
    std::fprintf(stderr, "apictl: download needs --install DIR\n");
    return 2;
  }
  if (!StartInProcess(install)) {
    std::printf("download: the installation %s cannot be read\n", install.c_str());
    return 1;
  }
  if (spam) (void)MsHostSetAntiSpam(MsHostGetAntiSpam() | MSHOST_ANTISPAM_ACTIVE);
  if ((!scan.blocked.empty() || !scan.scanners.empty()) && !SetScanOptions(scan)) {
    std::printf("download: the scan configuration was refused\n");
    return 1;
  }
  // The export's count of *downloaded does not tell the outcomes apart; the
  // core it wraps does.
  api::DownloadCounts counts;
  int32_t r = MSHOST_FAILED;
  try {
    r = api::HostDownloadRemoteAccount(index, server.c_str(), protocol, &counts);
  } catch (...) {
    r = MSHOST_FAILED;
  }
  std::printf("download %d from %s: %s; messages: %d delivered, %d refused, %s%d left on the server\n", index,
              server.c_str(), ResultWords(r), counts.delivered, counts.refused, counts.left_exact ? "" : "at least ",
              counts.left_on_server);
  return r == MSHOST_OK ? 0 : 1;
}

}  // namespace apictl
