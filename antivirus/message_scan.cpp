// message_scan.cpp - the virus scan of a stored message.
#include "antivirus/message_scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>

#include "antivirus/cleaning.h"
#include "antivirus/engines.h"
#include "antivirus/external_scanners.h"
#include "antivirus/part_files.h"
#include "antivirus/selection.h"
#include "antivirus/virus_reports.h"
#include "base/clock.h"
#include "base/files/fd_io.h"
#include "base/files/file_unit.h"
#include "base/files/paths.h"
#include "base/files/system_unit.h"
#include "base/string_unit.h"
#include "base/text/mime.h"
#include "delivery/settings.h"
#include "store/accounts/mailbox_names.h"
#include "store/config/config.h"
#include "store/config/locks.h"
#include "store/config/settings_record.h"
#include "store/log/log.h"

namespace antivirus {

namespace {

constexpr uint8_t kAntivirusLog = 4;

void Log(uint8_t kind, const std::string& text, uint8_t message_class) {
  store::WriteLog(0, kind, "SYSTEM", text, message_class);
}

std::string KiloBytes(int64_t size) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(size) / 1024.0);
  return buf;
}

std::string FirstItem(const std::string& list) { return base::StrIndex(list, 0, ';'); }

// The native form of the temporary folder `folder`; "" when unset.
std::string TempFolderNative(const std::string& folder) {
  std::string temp = base::NativePath(folder);
  if (base::Trim(temp).empty()) return {};
  while (temp.size() > 1 && temp.back() == '/') temp.pop_back();
  return temp;
}

// A fresh work folder below the temporary folder; "" when none can be made.
// Its name carries the tag of the download whose delivery scans (see
// store::TempFileTag), so that a kill leaves nothing the download's next run
// does not remove.
std::string MakeWorkFolder(const std::string& temp) {
  if (temp.empty() || !base::ForceDirectories(temp)) return {};
  std::string pattern = temp + "/scan" + std::string(store::TempFileTag::For(temp)) + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

// The whole message in the work folder (linked, not copied, where it
// can be), as a generated item: the extraction stopped at a limit, so the
// parts past it are seen this way.
std::optional<AttachmentObject> WholeMessageItem(std::string_view message_file, const std::string& work) {
  std::string name = SanitizeFileName(LastPathComponent(base::NativePath(message_file)));
  if (name.empty()) name = "message.tmp";
  PartFiles files(work);
  std::optional<NewPartFile> f = files.Create(name, false);
  if (!f || !LinkOrCopy(message_file, *f)) return std::nullopt;
  const std::string copy = f->path;
  AttachmentObject a;
  a.name = std::string(LastPathComponent(copy));
  a.file_name = copy;
  a.source_file = std::string(message_file);
  a.generated = true;
  a.kind = PartKind::kWholeMessage;
  a.size = base::GetFileLength(copy);
  return a;
}

// The repaired file kept aside under a unique name in the temporary folder;
// "" when it cannot be.
std::string KeepRepairedCopy(const std::string& file, const std::string& temp_folder) {
  base::Result<std::string> name = store::UniqueFileName(temp_folder, ".tmp");
  if (!name) return {};
  const std::string native = base::NativePath(*name);
  if (!base::CopyFileTo(file, native)) {
    ::unlink(native.c_str());
    return {};
  }
  return native;
}

bool HasWholeMessage(const std::vector<AttachmentObject>& items) {
  for (const AttachmentObject& a : items) {
    if (a.kind == PartKind::kWholeMessage) return true;
  }
  return false;
}

void RemoveItemFiles(const std::vector<AttachmentObject>& items) {
  for (const AttachmentObject& a : items) {
    if (!a.file_name.empty()) ::unlink(a.file_name.c_str());
    if (a.repaired && !a.repaired_file.empty()) ::unlink(a.repaired_file.c_str());
  }
}

// The virus `name` found in `item`: the context's virus name, the log
// lines, the item's name.
void RecordVirus(uint8_t log_kind, delivery::Connection* conn, AttachmentObject& item, const std::string& name,
                 bool details) {
  if (conn != nullptr) conn->virus.name = std::string(base::Utf8Cut(name, delivery::kVirusNameCapacity));
  Log(log_kind, "Antivirus - Virus found '" + name + "'", 1);
  if (details) {
    std::string line = "Virus '" + name + "' in '" + item.name + "' (" + KiloBytes(item.size) + "kB)";
    if (conn != nullptr) {
      line += ", " + conn->message_id + " '" + FirstItem(conn->sender) + "' '" + FirstItem(conn->recipients) + "'";
    }
    Log(kAntivirusLog, line, 2);
  }
  item.virus_name = name;
}

// A part's name no item carries that is of a blocked type, or a structure
// cut so that not every name could be read: one more item stands for the
// message, infected and not removable, so that the message is refused.
bool BlockedNames(uint8_t log_kind, delivery::Connection* conn, std::string_view message_file,
                  const ExtractResult& extracted, std::vector<AttachmentObject>& items, std::string& virus_name,
                  const VirusScanSettings& settings) {
  const auto blocked = std::find_if(extracted.unwritten_names.begin(), extracted.unwritten_names.end(),
                                    [&](const std::string& n) { return IsBlockedExtension(n, *settings.lists); });
  if (blocked == extracted.unwritten_names.end() && !extracted.names_unknown) return false;
  AttachmentObject stand_in;
  stand_in.name = blocked != extracted.unwritten_names.end()
                      ? std::string(base::Utf8Cut(*blocked, base::kShortTextMax))
                      : std::string(LastPathComponent(base::NativePath(message_file)));
  stand_in.source_file = std::string(message_file);
  stand_in.generated = true;
  stand_in.kind = PartKind::kWholeMessage;
  RecordVirus(log_kind, conn, stand_in, std::string(kBlockedFileTypeName), settings.detail_log);
  stand_in.status = kInfectedUnremovable;
  virus_name = stand_in.virus_name;
  items.push_back(std::move(stand_in));
  return true;
}

// Logs once why parts of a message went unexamined: each cause once.
void LogNotScanned(uint8_t log_kind, std::string_view message_file, const ScanRun& run, const PartsChecked& c,
                   std::chrono::milliseconds deadline) {
  std::string why;
  auto add = [&why](const std::string& cause) { why += (why.empty() ? "" : "; ") + cause; };
  if (!run.can_examine()) add("no anti-virus engine or external scanner can be used");
  if (run.can_examine() && c.unexamined > 0) {
    add(std::to_string(c.unexamined) + " of " + std::to_string(c.unexamined + c.examined) +
        " parts were not examined by any engine or scanner");
  }
  if (run.scanners.timed_out() > 0) add(std::to_string(run.scanners.timed_out()) + " scanner(s) ran past the time-out");
  if (c.deadline_passed) {
    add("the scan's deadline of " + std::to_string(deadline.count() / 1000) + " s passed");
  }
  Log(log_kind, "Antivirus - Not scanned '" + std::string(message_file) + "': " + why, 1);
}

}  // namespace

std::string CopyWithoutReplacing(std::string_view src, std::string_view folder, std::string_view name) {
  if (!base::IsPlainName(name)) return {};
  const std::string dir(folder);
  // The copy is written whole under a private name first, then linked in:
  // a reader never sees part of it, and link() never replaces a file.
  // mkstemp makes it 0600, which the copy keeps whatever the source's mode.
  std::string staging = dir + "/.copy-XXXXXX";
  base::UniqueFd fd(::mkstemp(staging.data()));
  if (!fd) return {};
  base::UniqueFd in(::open(base::NativePath(src).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  const bool copied = in && ::fstat(in.get(), &st) == 0 && S_ISREG(st.st_mode) && CopyBytes(in.get(), fd.get()) &&
                      ::fsync(fd.get()) == 0;
  if (::close(fd.release()) != 0 || !copied) {
    ::unlink(staging.c_str());
    return {};
  }
  std::string placed;
  const std::string target = dir + "/" + std::string(name);
  if (::link(staging.c_str(), target.c_str()) == 0) {
    placed = target;
  } else if (errno == EEXIST) {
    auto try_link = [&](const std::string& candidate) {
      if (::link(staging.c_str(), candidate.c_str()) == 0) return 1;
      return errno == EEXIST ? 0 : -1;
    };
    base::Result<std::string> unique = store::UniqueFileNameFor(dir, "." + std::string(name), try_link);
    if (!unique) unique = store::UniqueFileNameFor(dir, ".tmp", try_link);  // the name was too long
    if (unique) placed = base::NativePath(*unique);
  }
  ::unlink(staging.c_str());
  return placed;
}

bool IsBlockedFileType(const AttachmentObject& item, std::string& virus_name) {
  return IsBlockedFileType(item, virus_name, *CurrentScanLists());
}

bool IsBlockedFileType(const AttachmentObject& item, std::string& virus_name, const ScanLists& lists) {
  bool blocked = IsBlockedExtension(item.name, lists);
  for (const std::string& n : item.header_names) blocked = blocked || IsBlockedExtension(n, lists);
  if (!blocked) return false;
  virus_name = std::string(kBlockedFileTypeName);
  return true;
}

ScanRun::ScanRun(const ScanLimits& limits) : ScanRun(limits, ReadVirusScanSettings()) {}

ScanRun::ScanRun(const ScanLimits& limits, VirusScanSettings taken)
    : settings(std::move(taken)),
      deadline{base::CurrentClock().MonotonicNow() + limits.deadline},
      scanners(deadline, *settings.lists) {
  engine_run.settings = settings.engines;
  engine_run.deadline = deadline;
  engines = settings.use_engines && InitAntivirus();
  external = settings.run_external && !scanners.empty();
  blocked_types = settings.blocked_types;
}

PartsChecked ScanAttachments(uint8_t log_kind, delivery::Connection* conn, std::string& virus_name,
                             std::vector<AttachmentObject>& items, ScanRun& run) {
  PartsChecked checked;
  const bool removes = run.settings.remove_infected;
  const bool repairs = run.settings.repair;
  const bool details = run.settings.detail_log;
  try {
    for (AttachmentObject& item : items) {
      std::string name;
      uint32_t flags = 0;
      Verdict verdict = run.blocked_types && IsBlockedFileType(item, name, *run.settings.lists) ? Verdict::kInfected
                                                                                               : Verdict::kNoAnswer;
      // Nothing in an empty part to scan; its names count all the same.
      if (item.size == 0 && verdict != Verdict::kInfected) continue;
      if (verdict != Verdict::kInfected) {
        // Past the deadline nothing is asked; the names above still count.
        if (base::TimedOut(run.deadline)) {
          ++checked.unexamined;
          checked.deadline_passed = true;
          continue;
        }
        if (run.engines) verdict = ScanFile(item.file_name, name, flags, &run.engine_run);
        if (run.external && verdict != Verdict::kInfected) {
          verdict = Combine(verdict, run.scanners.Scan(log_kind, item.file_name, name, flags));
        }
        if (verdict == Verdict::kNoAnswer && base::TimedOut(run.deadline)) checked.deadline_passed = true;
      }
      if ((flags & kScanPasswordProtected) != 0) SetVirusStatus(conn, delivery::kVirusPasswordProtected);
      if (verdict == Verdict::kNoAnswer) {
        ++checked.unexamined;
        continue;
      }
      ++checked.examined;
      if (verdict == Verdict::kClean) {
        if (details) Log(kAntivirusLog, "No virus in '" + item.name + "' (" + KiloBytes(item.size) + "kB)", 1);
        continue;
      }
      RecordVirus(log_kind, conn, item, name, details);
      virus_name = name;
      checked.infected = true;
      bool removable = removes && !item.generated;
      if (!item.generated && repairs && RepairInfectedFile(item.file_name)) {
        item.repaired_file = KeepRepairedCopy(item.file_name, run.settings.temp_folder);
        if (!item.repaired_file.empty()) {
          item.repaired = true;
          removable = true;
        }
      }
      if (!removable) {
        item.status = kInfectedUnremovable;
        break;  // the message is refused: later items need no scan
      }
      item.status = kInfectedRemovable;
    }
  } catch (...) {
    // The walk ends with the answer so far.
  }
  return checked;
}

void QuarantineMessage(const delivery::Connection* conn, std::string_view message_file,
                       const std::vector<AttachmentObject>& items) {
  QuarantineMessage(conn, message_file, items, ReadVirusScanSettings());
}

void QuarantineMessage(const delivery::Connection* conn, std::string_view message_file,
                       const std::vector<AttachmentObject>& items, const VirusScanSettings& settings) {
  if (!base::FileExists(base::NativePath(message_file))) return;
  const bool parts = settings.quarantine_parts;
  std::vector<std::string> entries;
  (void)base::SplitString(settings.quarantine_list, ';', entries, true);
  std::string addresses;
  for (const std::string& raw : entries) {
    const std::string entry = base::Trim(raw);
    if (entry.empty()) continue;
    if (entry.find_first_of("\\/") == std::string::npos) {
      addresses += entry + ";";
      continue;
    }
    std::string folder = base::NativePath(store::InstallRelative(entry));
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (!base::ForceDirectories(folder)) continue;
    if (parts) {
      for (const AttachmentObject& a : items) {
        (void)CopyWithoutReplacing(a.file_name, folder, LastPathComponent(a.file_name));
      }
    } else {
      const std::string name = SanitizeFileName(LastPathComponent(base::NativePath(message_file)));
      (void)CopyWithoutReplacing(message_file, folder, name.empty() ? "message.tmp" : name);
    }
  }
  if (addresses.empty()) return;
  delivery::Connection copy;
  copy.sender = conn != nullptr && !conn->sender.empty() ? conn->sender : "<>";
  copy.message_file = std::string(message_file);
  (void)delivery::DeliverTo(copy, addresses, false);
  delivery::ResetConnection(copy, true);
}

namespace {

ScanOutcome Scan(delivery::Connection* conn, std::string_view message_file, int32_t error_code, uint8_t log_kind,
                 const ScanLimits& limits) {
  VirusScanSettings settings = ReadVirusScanSettings();
  if (!AntivirusEnabledFor(conn, settings.selection)) return ScanOutcome::kNotScanned;
  ScanRun run(limits, std::move(settings));
  const std::string temp = TempFolderNative(run.settings.temp_folder);
  const std::string work = MakeWorkFolder(temp);
  if (work.empty()) {
    SetVirusStatus(conn, delivery::kVirusScanned);
    Log(log_kind, "Antivirus - No work folder for '" + std::string(message_file) + "'", 1);
    return ScanOutcome::kFailed;
  }
  ExtractResult extracted;
  try {
    store::GateGuard gate(store::kGateAntiVirus);
    ExtractOptions options;
    options.include_whole_message = run.settings.whole_message;
    extracted = ExtractAttachments(message_file, work, options);
    if (extracted.opened && extracted.cut != ExtractCut::kNone && !HasWholeMessage(extracted.items)) {
      if (std::optional<AttachmentObject> whole = WholeMessageItem(message_file, work)) {
        extracted.items.push_back(std::move(*whole));
      }
    }
  } catch (...) {
    // An extraction that failed gives what it wrote so far.
  }
  std::vector<AttachmentObject>& items = extracted.items;
  ScanOutcome outcome = ScanOutcome::kNotScanned;
  if (!extracted.opened) {
    SetVirusStatus(conn, delivery::kVirusScanned);
    Log(log_kind, "Antivirus - Cannot read '" + std::string(message_file) + "'", 1);
    outcome = ScanOutcome::kFailed;
  } else {
    std::string virus_name;
    PartsChecked checked;
    // Names alone may refuse the message; then no part needs a scan.
    checked.infected =
        run.blocked_types && BlockedNames(log_kind, conn, message_file, extracted, items, virus_name, run.settings);
    if (!checked.infected) checked = ScanAttachments(log_kind, conn, virus_name, items, run);
    if (checked.infected) {
      SetVirusStatus(conn, delivery::kVirusScanned | delivery::kVirusInfected);
      if (run.settings.quarantine) QuarantineMessage(conn, message_file, items, run.settings);
      outcome = RemoveInfectedParts(items, false, false, "") ? ScanOutcome::kCleaned : ScanOutcome::kRefused;
      SendVirusReports(message_file, conn, virus_name, error_code);
    } else if (checked.unexamined == 0 && checked.examined > 0) {
      SetVirusStatus(conn, delivery::kVirusScanned | delivery::kVirusClean);
      outcome = ScanOutcome::kClean;
    } else if (checked.examined > 0 || (checked.unexamined == 0 && run.can_examine())) {
      // Part of the message examined, or nothing in it to examine while
      // an engine or scanner was there to ask: scanned, never clean.
      SetVirusStatus(conn, delivery::kVirusScanned);
    }
    if (checked.unexamined > 0) LogNotScanned(log_kind, message_file, run, checked, limits.deadline);
    RemoveItemFiles(items);
  }
  (void)base::DeleteTreeConfined(temp, work);
  return outcome;
}

}  // namespace

ScanOutcome ScanMessage(delivery::Connection* conn, std::string_view message_file, int32_t error_code,
                        uint8_t log_kind, const ScanLimits& limits) {
  const ScanOutcome outcome = Scan(conn, message_file, error_code, log_kind, limits);
  if (conn != nullptr) conn->virus.outcome = outcome;
  return outcome;
}

}  // namespace antivirus
