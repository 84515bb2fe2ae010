// apictl_virus.h - apictl's virus scan of a message file, run in this
// process with the installation's settings, engines and delivery, as the
// download road scans a fetched message: the library's code is started as
// libapi.so starts it (apictl_in_process.h), so what the scan queues
// (quarantine copies to addresses, reports) is SRS-rewritten and signed as
// the installation says, and the command line's scanners and blocked
// extensions are set through the host interface (include/mshost.h).
//
//   apictl --install /srv/mailsuite virus-scan /srv/in/m.tmp
//   apictl --install /srv/mailsuite virus-scan --to "<ann@example.com>" --block .exe,.scr m.tmp
//   apictl --install /srv/mailsuite virus-scan --scanner "/usr/bin/clamdscan --no-summary" 1 m.tmp
//
// The file is a stored message in the flat form (dot-stuffed, ended by a
// "." line). The scan acts as it does on delivery: an infected message may
// be rewritten in place, copied to the quarantine and reported. It prints
// one line: the virus status bits and their words, the virus name, and the
// outcome ("delivered" or "refused").
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace apictl {

// The scan options of a command line: "--block EXTS" (a "," or ";"
// list, repeatable) and "--scanner COMMAND CODES" (repeatable).
struct ScanOptions {
  struct Scanner {
    std::string command;
    std::string codes;
  };
  std::vector<std::string> blocked;
  std::vector<Scanner> scanners;
};
// When args[k] starts a scan option, adds it to `options`, moves `k` to
// its last argument and returns true; false otherwise (`k` unchanged).
bool TakeScanOption(const std::vector<std::string>& args, size_t& k, ScanOptions& options);
// Sets `options` as the scan configuration through the host interface (the
// engines' switch as loaded; settings 159 and 267 follow the lists). False
// when it was refused.
bool SetScanOptions(const ScanOptions& options);

// True for the command word "virus-scan".
bool IsVirusScanCommand(const std::string& cmd);

// Moves `i` from "virus-scan" at args[i] to its last argument; false when
// the command line ends before its file.
bool SkipVirusScanArguments(const std::vector<std::string>& args, size_t& i);

// Runs "virus-scan" at args[i] against the installation `install` (its
// configuration loaded into this process) and moves `i` to its last
// argument. 0 scanned and deliverable, 1 refused or the installation could
// not be loaded, 2 wrong command line.
int VirusScanCommand(const std::string& install, const std::vector<std::string>& args, size_t& i);

}  // namespace apictl
