// external_scanners.h - outside virus scanners run for a file: programs
// judged by their exit code (or by whether they removed the file), and
// functions the host hands in.
//
// The host sets what the anti-virus scan checks besides the engines with
// one call; every list starts empty:
//
//   antivirus::ScanConfiguration c;
//   antivirus::ExternalScanner clamscan;
//   clamscan.command = "/usr/bin/clamscan --no-summary";
//   clamscan.codes = "1";                       // exit code 1 means infected
//   c.scanners.push_back(clamscan);
//   c.blocked_extensions = {".exe", ".scr"};
//   antivirus::SetScanConfiguration(c);
//   std::string name; uint32_t flags = 0;
//   if (antivirus::RunExternalScanners(1, "/srv/tmp/part.bin", name, flags)) ... infected
//
// Policies for the whole file:
// - No shell, ever. A command is Command + " " + Parameters split into an
//   argument vector (base::SplitCommandLine); the file to scan becomes one
//   more argument, or replaces every "%s" (either case) inside the later
//   arguments as plain text. It is never a format and never split, so a
//   file name holding blanks, quotes, "$(...)" or backquotes runs nothing.
//   The program name itself is never replaced.
// - A scanner that cannot be started, that runs past its time-out (killed
//   with its process group), whose function throws or answers that it did
//   not run finds nothing and gives no answer (verdict.h): the file is not
//   examined by it. Each outcome is logged.
// - Codes lists are bounded by their 255-byte field; a number is decimal
//   (an optional "-" and digits, within 32 bits), nothing else.
// - Thread-safe: the configuration is one value (ScanLists) replaced whole;
//   a scan takes it once when it begins and keeps it to its end.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "antivirus/verdict.h"
#include "base/files/process.h"
#include "base/time_out.h"

namespace antivirus {

// A scanner function of the host: the file (zero-terminated), the entry's
// user value, out flags, out name (255 bytes, zero-filled before the call).
// Answers 0 when it ran; flags bit 1 then means infected.
using ScannerFunction = int32_t (*)(const char* file, int32_t user_value, int32_t* flags, char* name);
inline constexpr size_t kScannerNameSize = 255;

enum ScannerKind : uint8_t {
  kScannerCommand = 0,
  kScannerFunction = 1,   // the stdcall form of the original host; called alike here
  kScannerFunctionC = 2,
};

struct ExternalScanner {
  std::string command;     // program path, or the command with "%s" where the file goes
  std::string parameters;  // appended after a blank
  std::string codes;       // exit codes meaning infected: "1;5-7,9;timeout=60"
  bool check_file = false; // clean when the file still exists with its old size
  uint8_t kind = kScannerCommand;
  ScannerFunction function = nullptr;
  int32_t user_value = 0;
};

// What the anti-virus scan of a message checks besides the engines.
struct ScanConfiguration {
  std::vector<ExternalScanner> scanners;        // asked in order
  std::vector<std::string> blocked_extensions;  // ".exe"; compared without case, a missing "." is added
  bool use_engines = true;                      // the settings byte that switches the engines on
  // When given, the settings' switches of the scanners (setting 159: on
  // runs them) and of the blocked types (setting 267: on checks them) too;
  // otherwise they stay as they are.
  std::optional<bool> run_scanners;
  std::optional<bool> check_blocked;
};

// The host's lists as one value, as SetScanConfiguration installed them.
struct ScanLists {
  std::vector<ExternalScanner> scanners;         // in order, texts cut to 255 bytes
  std::vector<std::string> blocked;              // lower case, with their "."
  std::unordered_set<std::string> blocked_set;   // the same, for look-ups
};
// The lists in force (empty until set). The value never changes; a new
// configuration replaces it.
std::shared_ptr<const ScanLists> CurrentScanLists();

// Installs `config`: the scanner and blocked-extension lists (each text
// cut to 255 bytes) and, in one write of the settings record, the engines'
// switch and the switches `config` gives. Runs already under way finish
// with the lists they started with.
void SetScanConfiguration(const ScanConfiguration& config);
// The scanner list in force (empty until set).
std::vector<ExternalScanner> ExternalScanners();
// The blocked extensions in force, as stored (lower case, with their ".";
// empty until set).
std::vector<std::string> BlockedExtensions();
// True when the extension of `name` (from its last ".") is a blocked one.
// Dots, blanks and TABs at the end of the name are passed over first, as
// Windows drops them from a file name ("run.exe. " is an ".exe"), and so
// are Unicode white space and format characters, which do not show
// ("run.exe" + U+00A0, U+3000 or U+200B is an ".exe").
bool IsBlockedExtension(std::string_view name);
// The same against `lists` (a hash probe).
bool IsBlockedExtension(std::string_view name, const ScanLists& lists);

// A Codes field read: the exit-code list ("" when it names no code) and
// the time-out.
struct ScannerCodes {
  std::string codes;       // lower case, items separated by ";" only, "timeout=" removed
  uint32_t timeout_ms = 30000;  // base::kWaitForever for "timeout=0"
};
// Reads a Codes field: trimmed, lower-cased, "," turned into ";". A
// "timeout=N" item sets the time-out to N seconds (0: no limit); an N that
// is not a decimal number, or is negative, keeps the default of 30 s.
ScannerCodes ParseScannerCodes(std::string_view codes);

// True when `exit_code` means infected under `codes` (as ParseScannerCodes
// gives them): a list that names no code makes every non-zero exit code
// infected; otherwise an item equal to the code in decimal, or a range
// "A-B" with A <= code <= B, matches (a bound that is not a number counts
// as -1; an item starting with "-" is a negative number, not a range).
bool MatchExitCode(int32_t exit_code, std::string_view codes);

// The argument vector of `command` (Command + " " + Parameters) for
// `file` (a trailing "\" or "/" dropped), as the file policy says. Empty
// when the command is empty.
std::vector<std::string> FormatScannerCommand(std::string_view command, std::string_view file);

// Runs one scanner on `file`; true when it finds the file clean.
// `virus_name` is emptied first and holds "Unknown Virus" (programs) or
// the function's name text when infected. Lines "Antivirus - ..." are
// logged with log kind `log_kind`.
bool RunExternalScanner(uint8_t log_kind, const ExternalScanner& scanner, std::string_view file,
                        std::string& virus_name);

// Runs one scanner on `file` with its time-out cut to `max_wait_ms`:
// kClean, kInfected (`virus_name` as RunExternalScanner gives it), or
// kNoAnswer when it could not start, ran past the time-out, or its function
// did not run. `timed_out` (when given) is set when it ran past the
// time-out. `virus_name` is emptied first.
Verdict AskExternalScanner(uint8_t log_kind, const ExternalScanner& scanner, std::string_view file,
                           std::string& virus_name, uint32_t max_wait_ms = base::kWaitForever,
                           bool* timed_out = nullptr);

// Asks the scanners in list order until one finds a virus: then `flags`
// gets bit 1 and the answer is true. False, with `virus_name` and `flags`
// as they were, when none does or none is set.
bool RunExternalScanners(uint8_t log_kind, std::string_view file, std::string& virus_name, uint32_t& flags);

// The external scanners as one message's scan asks them: the list in force
// when the run began, until the run's deadline (a command's time-out is cut
// to the time left), and without the scanners that gave no answer for an
// earlier file: a scanner that ran past its time-out or could not run is
// not asked again in this run. One run belongs to one thread.
class ScannerRun {
 public:
  // A run over the lists in force now, or over `lists`.
  explicit ScannerRun(base::Deadline deadline);
  ScannerRun(base::Deadline deadline, const ScanLists& lists);
  // True when the run has no scanner at all.
  bool empty() const { return scanners_.empty(); }
  // Asks the scanners still in the run in list order until one finds a
  // virus (`flags` then gets bit 1 and `virus_name` its name): the
  // combined verdict of those asked; kNoAnswer when none answered or the
  // deadline has passed.
  Verdict Scan(uint8_t log_kind, std::string_view file, std::string& virus_name, uint32_t& flags);
  // Scanners that ran past their time-out in this run.
  size_t timed_out() const { return timed_out_; }

 private:
  std::vector<ExternalScanner> scanners_;
  std::vector<bool> dropped_;
  base::Deadline deadline_;
  size_t timed_out_ = 0;
};

}  // namespace antivirus
