// external_scanners.cpp - outside scanners and the host's scan configuration.
#include "antivirus/external_scanners.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>
#include <optional>

#include "base/ascii.h"
#include "base/clock.h"
#include "base/files/process.h"
#include "base/string_unit.h"
#include "store/config/config.h"
#include "store/config/settings_record.h"
#include "store/log/log.h"

namespace antivirus {

namespace {

// Asks outside virus scanners about a file and turns each outcome into a Verdict.
// SetScanConfiguration builds a new ScanLists and swaps it in under ListsMutex, so a reader keeps
// an unchanging snapshot. A ScannerRun copies the scanners of one snapshot and hands them in turn,
// with the time left, to AskExternalScanner, which starts a program or calls a host function. For
// programs, ParseScannerCodes must come before MatchExitCode, which expects the list it has
// normalised.
constexpr size_t kFieldCapacity = 255;
constexpr uint32_t kUseEnginesOffset = 247;  // settings byte without a setting id
// Dereferenced in a constant expression, so a setting id unknown to FieldById stops the build
// instead of failing at run time.
constexpr uint32_t kSkipScannersOffset = store::SettingsRecord::FieldById(159)->offset;
constexpr uint32_t kBlockedTypesOffset = store::SettingsRecord::FieldById(267)->offset;
constexpr std::string_view kTimeoutKey = "timeout=";
constexpr std::string_view kUnknownVirus = "Unknown Virus";

std::mutex& ListsMutex() {
  static std::mutex m;
  return m;
}
// Callers must hold ListsMutex, since this hands out the shared pointer itself. It starts as an
// empty ScanLists, not as null, so a snapshot can be dereferenced without a check.
std::shared_ptr<const ScanLists>& Lists() {
  static std::shared_ptr<const ScanLists> s = std::make_shared<ScanLists>();
  return s;
}

std::string Cut(std::string_view s) { return std::string(base::Utf8Cut(s, kFieldCapacity)); }

// A decimal number: an optional "-" and digits, within 32 bits.
std::optional<int32_t> Decimal(std::string_view s) {
  if (s.empty() || s == "-") return std::nullopt;
  int32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be consumed: "7x" stops at the x and is refused, as is 2147483648, which
  // overflows int32_t. from_chars takes no leading blank or "+", so blanks must be trimmed
  // beforehand.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

void Log(uint8_t kind, const std::string& text) { store::WriteLog(0, kind, "SYSTEM", "Antivirus - " + text, 1); }

// The argument vector as one line for the log, arguments with blanks or
// quotes in double quotes.
std::string JoinForLog(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& a : args) {
    if (!line.empty()) line += ' ';
    if (a.empty() || a.find_first_of(" \t\"") != std::string::npos) {
      std::string quoted = a;
      base::StrReplace(quoted, "\"", "\\\"", true, true);
      line += '"' + quoted + '"';
    } else {
      line += a;
    }
  }
  return line;
}

std::optional<int64_t> FileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

Verdict RunCommandScanner(uint8_t log_kind, const ExternalScanner& scanner, std::string_view file,
                          uint32_t max_wait_ms, bool& timed_out) {
  ScannerCodes codes = ParseScannerCodes(scanner.codes);
  // The caller's limit can only shorten the scanner's own. Finite waits are kept below
  // kWaitForever, so with "timeout=0" and 4000 ms left the minimum is 4000.
  codes.timeout_ms = std::min(codes.timeout_ms, max_wait_ms);
  const std::vector<std::string> args = FormatScannerCommand(scanner.command + " " + scanner.parameters, file);
  Log(log_kind, "Checking '" + JoinForLog(args) + "'");
  const std::string native(file);
  const std::optional<int64_t> size_before = FileSize(native);
  int32_t exit_code = -1;
  if (!base::RunProcessArgs(args, exit_code, codes.timeout_ms)) {
    Log(log_kind, "Scanner could not be started: '" + (args.empty() ? std::string() : args[0]) + "'");
    return Verdict::kNoAnswer;
  }
  // The process did start, so -1 here stands for a time-out. It must be tested before the codes
  // list, where a range or an empty list could take it for a virus.
  if (exit_code == -1) {
    Log(log_kind, "Scanner stopped after its time-out of " + std::to_string(codes.timeout_ms / 1000) + " s");
    timed_out = true;
    return Verdict::kNoAnswer;
  }
  bool clean;
  if (scanner.check_file) {
    const std::optional<int64_t> size_after = FileSize(native);
    // The exit code plays no part in this mode. If either size cannot be read, or they differ, the
    // file counts as infected: 1200 bytes before and no file after gives kInfected.
    clean = size_before && size_after && *size_before == *size_after;
  } else {
    clean = !MatchExitCode(exit_code, codes.codes);
  }
  Log(log_kind, "Exit code: " + std::to_string(exit_code) + ", Status: " + (clean ? "0" : "1"));
  return clean ? Verdict::kClean : Verdict::kInfected;
}

Verdict RunFunctionScanner(const ExternalScanner& scanner, std::string_view file, std::string& virus_name) {
  if (scanner.function == nullptr) return Verdict::kNoAnswer;
  const std::string name_arg(file);
  // One byte more than the stated size, all zero, so a name that fills 255 bytes is still
  // terminated.
  char name[kScannerNameSize + 1] = {};
  int32_t flags = 0;
  int32_t result = -1;
  try {
    result = scanner.function(name_arg.c_str(), scanner.user_value, &flags, name);
  } catch (...) {
    result = -1;
  }
  if (result != 0) return Verdict::kNoAnswer;  // the function did not run
  if ((flags & 1) == 0) return Verdict::kClean;
  virus_name = std::string(name, ::strnlen(name, kScannerNameSize));
  return Verdict::kInfected;
}

// Milliseconds left until `deadline` (0 once it has passed), within the
// range of a process wait.
uint32_t MillisecondsLeft(const base::Deadline& deadline) {
  if (deadline.at == std::chrono::steady_clock::time_point::max()) return base::kWaitForever;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline.at -
                                                                          base::CurrentClock().MonotonicNow());
  if (left.count() <= 0) return 0;
  // Capped one below kWaitForever, so that a far deadline is not read as no limit.
  return static_cast<uint32_t>(std::min<int64_t>(left.count(), base::kWaitForever - 1));
}

}  // namespace

std::shared_ptr<const ScanLists> CurrentScanLists() {
  std::lock_guard<std::mutex> lock(ListsMutex());
  return Lists();
}

void SetScanConfiguration(const ScanConfiguration& config) {
  auto next = std::make_shared<ScanLists>();
  for (ExternalScanner s : config.scanners) {
    s.command = Cut(s.command);
    s.parameters = Cut(s.parameters);
    s.codes = Cut(s.codes);
    next->scanners.push_back(std::move(s));
  }
  for (const std::string& e : config.blocked_extensions) {
    std::string ext = base::LowerAscii(base::Trim(e));
    if (ext.empty()) continue;
    // The look-up text begins at the dot, so entries must carry one: " EXE " is stored as ".exe".
    if (ext.front() != '.') ext.insert(ext.begin(), '.');
    next->blocked.push_back(Cut(ext));
    next->blocked_set.insert(next->blocked.back());
  }
  {
    // The lists were built outside the lock, which covers just the pointer swap. Scans that hold
    // the old value keep it alive until they finish.
    std::lock_guard<std::mutex> lock(ListsMutex());
    Lists() = std::move(next);
  }
  store::TheConfig().WriteSettings([&](store::SettingsRecord& s) {
    s.SetBool(kUseEnginesOffset, config.use_engines);
    // Setting 159 is "not run" when on.
    if (config.run_scanners) s.SetBool(kSkipScannersOffset, !*config.run_scanners);
    if (config.check_blocked) s.SetBool(kBlockedTypesOffset, *config.check_blocked);
    return 0;
  });
}

std::vector<ExternalScanner> ExternalScanners() { return CurrentScanLists()->scanners; }

std::vector<std::string> BlockedExtensions() { return CurrentScanLists()->blocked; }

bool IsBlockedExtension(std::string_view name) { return IsBlockedExtension(name, *CurrentScanLists()); }

bool IsBlockedExtension(std::string_view name, const ScanLists& lists) {
  // Windows drops dots and blanks at the end of a file name, and white
  // space or a format character (U+00A0, U+3000, U+200B, U+202E ...) at
  // the end does not show: Python's email strips the first, a reader sees
  // neither, so the type is the one before them.
  name = base::TrimTrailingBlanksAndFormats(name, ".");
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  return lists.blocked_set.contains(base::LowerAscii(name.substr(dot)));
}

ScannerCodes ParseScannerCodes(std::string_view codes) {
  ScannerCodes out;
  std::string text = base::LowerAscii(base::Trim(codes));
  base::StrReplace(text, ",", ";", true, true);
  text += ';';
  const size_t at = text.find(kTimeoutKey);
  if (at != std::string::npos) {
    const size_t value_start = at + kTimeoutKey.size();
    const size_t end = text.find(';', value_start);  // there is one: the text ends in ";"
    const std::optional<int32_t> seconds = Decimal(base::Trim(text.substr(value_start, end - value_start)));
    if (seconds && *seconds == 0) {
      out.timeout_ms = base::kWaitForever;
    } else if (seconds && *seconds > 0) {
      // Multiplied in 64 bits because a large number of seconds would overflow 32; the cap keeps
      // the result from equalling kWaitForever.
      out.timeout_ms = static_cast<uint32_t>(std::min<int64_t>(int64_t{*seconds} * 1000, base::kWaitForever - 1));
    }
    // Cuts the item out with its semicolon: "1;5-7,9;timeout=60" has become "1;5-7;9;timeout=60;"
    // and leaves "1;5-7;9;" with 60000 ms.
    text = base::Trim(text.substr(0, at)) + text.substr(end + 1);
  }
  out.codes = text;
  return out;
}

bool MatchExitCode(int32_t exit_code, std::string_view codes) {
  bool any_item = false;
  std::vector<std::string> items;
  (void)base::SplitString(codes, ';', items, true);
  for (const std::string& item : items) {
    any_item = true;
    if (Decimal(item) == exit_code) return true;
    // Searching from the second character leaves a leading minus to the number: "-5--2" splits at
    // index 2 into -5 and -2, so -3 matches.
    const size_t dash = item.find('-', 1);
    if (dash == std::string::npos) continue;
    const int32_t low = Decimal(base::Trim(item.substr(0, dash))).value_or(-1);
    const int32_t high = Decimal(base::Trim(item.substr(dash + 1))).value_or(-1);
    if (low <= exit_code && exit_code <= high) return true;
  }
  // A list that names no code: any failure of the scanner means infected.
  return !any_item && exit_code != 0;
}

std::vector<std::string> FormatScannerCommand(std::string_view command, std::string_view file) {
  // Split before the file name goes in, so blanks in the name cannot create arguments: "scan
  // --in=%s" with "/tmp/a b" gives two arguments, the second being "--in=/tmp/a b".
  std::vector<std::string> args = base::SplitCommandLine(command);
  if (args.empty()) return args;
  std::string_view f = file;
  if (!f.empty() && (f.back() == '\\' || f.back() == '/')) f.remove_suffix(1);
  bool placed = false;
  for (size_t i = 1; i < args.size(); ++i) {
    if (base::LowerAscii(args[i]).find("%s") == std::string::npos) continue;
    base::StrReplace(args[i], "%s", f, false, true);  // inserted text is not scanned again
    placed = true;
  }
  if (!placed && base::LowerAscii(args[0]).find("%s") == std::string::npos) args.emplace_back(f);
  return args;
}

Verdict AskExternalScanner(uint8_t log_kind, const ExternalScanner& scanner, std::string_view file,
                           std::string& virus_name, uint32_t max_wait_ms, bool* timed_out) {
  virus_name.clear();
  bool timed = false;
  Verdict v = Verdict::kNoAnswer;
  switch (scanner.kind) {
    case kScannerCommand:
      v = RunCommandScanner(log_kind, scanner, file, max_wait_ms, timed);
      if (v == Verdict::kInfected) virus_name = kUnknownVirus;
      break;
    case kScannerFunction:
    case kScannerFunctionC:
      v = RunFunctionScanner(scanner, file, virus_name);
      break;
    default:
      break;
  }
  if (timed_out != nullptr) *timed_out = timed;
  return v;
}

bool RunExternalScanner(uint8_t log_kind, const ExternalScanner& scanner, std::string_view file,
                        std::string& virus_name) {
  // kNoAnswer also yields true here, so a scanner that could not run is not told apart from a
  // clean result; AskExternalScanner keeps the two distinct.
  return AskExternalScanner(log_kind, scanner, file, virus_name) != Verdict::kInfected;
}

bool RunExternalScanners(uint8_t log_kind, std::string_view file, std::string& virus_name, uint32_t& flags) {
  // A fresh run for each call: a scanner that failed for one file is asked again at the next call,
  // and a program is limited by its own time-out alone.
  ScannerRun run(base::Deadline{std::chrono::steady_clock::time_point::max()});
  return run.Scan(log_kind, file, virus_name, flags) == Verdict::kInfected;
}

ScannerRun::ScannerRun(base::Deadline deadline) : ScannerRun(deadline, *CurrentScanLists()) {}

// dropped_ takes its size from scanners_, which works because scanners_ is declared first and so
// initialised first.
ScannerRun::ScannerRun(base::Deadline deadline, const ScanLists& lists)
    : scanners_(lists.scanners), dropped_(scanners_.size(), false), deadline_(deadline) {}

Verdict ScannerRun::Scan(uint8_t log_kind, std::string_view file, std::string& virus_name, uint32_t& flags) {
  Verdict verdict = Verdict::kNoAnswer;
  for (size_t i = 0; i < scanners_.size(); ++i) {
    if (dropped_[i]) continue;
    const uint32_t left = MillisecondsLeft(deadline_);
    if (left == 0) break;
    std::string name;
    bool timed_out = false;
    // The name goes to a local first, so the caller's virus_name changes only on a find.
    const Verdict v = AskExternalScanner(log_kind, scanners_[i], file, name, left, &timed_out);
    if (v == Verdict::kInfected) {
      virus_name = name;
      flags |= 1;
      return v;
    }
    // Indexes match scanners_: if the first of two scanners gives no answer, the next file goes to
    // the second alone.
    if (v == Verdict::kNoAnswer) dropped_[i] = true;
    if (timed_out) ++timed_out_;
    verdict = Combine(verdict, v);
  }
  return verdict;
}

}  // namespace antivirus
