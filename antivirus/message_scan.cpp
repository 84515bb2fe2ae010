// message_scan.cpp - the virus scan of a stored message.
#include "antivirus/message_scan.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>

#include "antivirus/cleaning.h"
#include "antivirus/engines.h"
#include "antivirus/external_scanners.h"
#include "antivirus/selection.h"
#include "antivirus/virus_reports.h"
#include "base/file_unit.h"
#include "base/fd_io.h"
#include "base/paths.h"
#include "base/string_unit.h"
#include "base/system_unit.h"
#include "delivery/settings.h"
#include "store/config.h"
#include "store/locks.h"
#include "store/log.h"
#include "store/mailbox_names.h"
#include "store/settings_record.h"

namespace antivirus {

namespace {

// Settings ids (and the one byte without an id).
constexpr int32_t kWholeMessage = 15;        // byte 246
constexpr uint32_t kUseEnginesOffset = 247;  // no setting id
constexpr int32_t kSkipExternal = 159;       // byte 237: 0 runs the external scanners
constexpr int32_t kBlockedTypes = 267;       // byte 21383
constexpr int32_t kRemoveInfected = 14;      // byte 245: 2 removes named infected parts
constexpr int32_t kRepair = 158;             // byte 6997
constexpr int32_t kQuarantine = 51;          // byte 1445
constexpr int32_t kQuarantineList = 125;     // text at 3769
constexpr int32_t kQuarantineParts = 217;    // byte 210
constexpr int32_t kDetailLog = 151;          // byte 3635

constexpr uint8_t kAntivirusLog = 4;

bool EnginesOn() {
  return store::TheConfig().ReadSettings([](const store::SettingsRecord& s) { return s.GetByte(kUseEnginesOffset); }) != 0;
}

void Log(uint8_t kind, const std::string& text, uint8_t message_class) {
  store::WriteLog(0, kind, "SYSTEM", text, message_class);
}

std::string KiloBytes(int64_t size) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(size) / 1024.0);
  return buf;
}

std::string FirstItem(const std::string& list) { return base::StrIndex(list, 0, ';'); }

// The native folder of the temporary folder setting; "" when unset.
std::string TempFolderNative() {
  std::string temp = base::NativePath(delivery::TempFolder());
  if (base::Trim(temp).empty()) return {};
  while (temp.size() > 1 && temp.back() == '/') temp.pop_back();
  return temp;
}

// A fresh work folder below the temporary folder; "" when none can be made.
std::string MakeWorkFolder(const std::string& temp) {
  if (temp.empty() || !base::ForceDirectories(temp)) return {};
  std::string pattern = temp + "/scan-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

// A copy of the whole message in the work folder, as a generated item: the
// extraction stopped at a limit, so the parts past it are seen this way.
std::optional<AttachmentObject> WholeMessageItem(std::string_view message_file, const std::string& work) {
  std::string name = SanitizeFileName(LastPathComponent(base::NativePath(message_file)));
  if (name.empty()) name = "message.tmp";
  const std::string copy = CopyWithoutReplacing(message_file, work, name);
  if (copy.empty()) return std::nullopt;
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
std::string KeepRepairedCopy(const std::string& file) {
  base::Result<std::string> name = store::UniqueFileName(delivery::TempFolder(), ".tmp");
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
  if (conn != nullptr) conn->virus_name = std::string(base::Utf8Cut(name, delivery::kVirusNameCapacity));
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

// A part past the extraction limit whose name is of a blocked type: the
// whole message stands for it, infected and not removable.
bool BlockedPastTheLimit(uint8_t log_kind, delivery::Connection* conn, const ExtractResult& extracted,
                         std::vector<AttachmentObject>& items, std::string& virus_name) {
  if (!store::SettingOn(kBlockedTypes)) return false;
  const auto blocked = std::find_if(extracted.unwritten_names.begin(), extracted.unwritten_names.end(),
                                    [](const std::string& n) { return IsBlockedExtension(n); });
  if (blocked == extracted.unwritten_names.end()) return false;
  for (AttachmentObject& item : items) {
    if (item.kind != PartKind::kWholeMessage) continue;
    AttachmentObject named = item;
    named.name = *blocked;
    RecordVirus(log_kind, conn, named, std::string(kBlockedFileTypeName), store::SettingByte(kDetailLog) != 0);
    item.virus_name = named.virus_name;
    item.status = kInfectedUnremovable;
    virus_name = named.virus_name;
    return true;
  }
  return false;
}

}  // namespace

std::string CopyWithoutReplacing(std::string_view src, std::string_view folder, std::string_view name) {
  if (!base::IsPlainName(name)) return {};
  const std::string dir(folder);
  // The copy is written whole under a private name first, then linked in:
  // a reader never sees part of it, and link() never replaces a file.
  std::string staging = dir + "/.copy-XXXXXX";
  base::UniqueFd fd(::mkstemp(staging.data()));
  if (!fd) return {};
  fd.reset();
  if (!base::CopyFileTo(base::NativePath(src), staging)) {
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
  if (!IsBlockedExtension(item.name)) return false;
  virus_name = std::string(kBlockedFileTypeName);
  return true;
}

bool ScanAttachments(uint8_t log_kind, delivery::Connection* conn, std::string& virus_name,
                     std::vector<AttachmentObject>& items) {
  bool clean = true;
  const bool blocked_types = store::SettingOn(kBlockedTypes);
  const bool engines = EnginesOn();
  const bool external = store::SettingByte(kSkipExternal) == 0;
  const bool removes = store::SettingByte(kRemoveInfected) == 2;
  const bool repairs = store::SettingOn(kRepair);
  const bool details = store::SettingByte(kDetailLog) != 0;
  try {
    for (AttachmentObject& item : items) {
      std::string name;
      uint32_t flags = 0;
      bool infected = blocked_types && IsBlockedFileType(item, name);
      if (item.size == 0) continue;  // nothing in it to scan
      if (engines && !infected) infected = ScanFileForViruses(item.file_name, name, flags);
      if (external && !infected) infected = RunExternalScanners(log_kind, item.file_name, name, flags);
      if ((flags & kScanPasswordProtected) != 0) SetVirusStatus(conn, delivery::kVirusPasswordProtected);
      if (!infected) {
        if (details) Log(kAntivirusLog, "No virus in '" + item.name + "' (" + KiloBytes(item.size) + "kB)", 1);
        continue;
      }
      RecordVirus(log_kind, conn, item, name, details);
      virus_name = name;
      clean = false;
      bool removable = removes && !item.generated;
      if (!item.generated && repairs && RepairInfectedFile(item.file_name)) {
        item.repaired_file = KeepRepairedCopy(item.file_name);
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
  return clean;
}

void QuarantineMessage(const delivery::Connection* conn, std::string_view message_file,
                       const std::vector<AttachmentObject>& items) {
  if (!base::FileExists(base::NativePath(message_file))) return;
  const bool parts = store::SettingOn(kQuarantineParts);
  std::vector<std::string> entries;
  (void)base::SplitString(store::SettingText(kQuarantineList), ';', entries, true);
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

bool ScanMessage(delivery::Connection* conn, std::string_view message_file, int32_t error_code, uint8_t log_kind) {
  if (!AntivirusEnabledFor(conn)) return false;
  SetVirusStatus(conn, delivery::kVirusScanned);
  const std::string temp = TempFolderNative();
  const std::string work = MakeWorkFolder(temp);
  if (work.empty()) {
    Log(log_kind, "Antivirus - No work folder for '" + std::string(message_file) + "'", 1);
    return false;
  }
  ExtractResult extracted;
  try {
    store::GateGuard gate(store::kGateAntiVirus);
    ExtractOptions options;
    options.include_whole_message = store::SettingOn(kWholeMessage);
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
  bool refused = false;
  if (!items.empty()) {
    const bool scans = EnginesOn() || store::SettingByte(kSkipExternal) == 0 || store::SettingOn(kBlockedTypes);
    std::string virus_name;
    bool clean = !scans || ScanAttachments(log_kind, conn, virus_name, items);
    // Parts the extraction did not write are judged by their names too.
    if (extracted.cut == ExtractCut::kFiles && BlockedPastTheLimit(log_kind, conn, extracted, items, virus_name)) {
      clean = false;
    }
    if (clean) {
      SetVirusStatus(conn, delivery::kVirusClean);
    } else {
      SetVirusStatus(conn, delivery::kVirusInfected);
      if (store::SettingOn(kQuarantine)) QuarantineMessage(conn, message_file, items);
      if (!RemoveInfectedParts(items, false, false, "")) refused = true;
      SendVirusReports(message_file, conn, virus_name, error_code);
    }
    RemoveItemFiles(items);
  }
  (void)base::DeleteTreeConfined(temp, work);
  return refused;
}

}  // namespace antivirus
