#include "api/domain_exports.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "api/library.h"
#include "api/marshal.h"
#include "base/ascii.h"
#include "base/compression.h"
#include "base/paths.h"
#include "base/record.h"
#include "base/system_unit.h"
#include "store/account_defaults.h"
#include "store/config.h"
#include "store/config_text.h"
#include "store/domains.h"
#include "store/locks.h"
#include "store/settings_record.h"

namespace api {

namespace {

using store::kDomainRecordSize;

constexpr size_t kNameCut = 255;        // names are cut to this many bytes before any check
constexpr int32_t kIdUseDefaults = 77;  // account defaults from "default.ini"

// Room in a caller buffer: a null buffer or a negative length holds nothing.
int32_t Room(const void* buffer, int32_t length) { return buffer == nullptr ? 0 : std::max(length, 0); }

// Zeroes the caller's `length` bytes and copies `text` to their start.
int32_t ZeroAndCopy(std::string_view text, char* buffer, int32_t length) {
  const int32_t room = Room(buffer, length);
  if (static_cast<int64_t>(text.size()) > room) return kResultTooSmall;
  std::memset(buffer, 0, static_cast<size_t>(room));
  if (!text.empty()) std::memcpy(buffer, text.data(), text.size());
  return static_cast<int32_t>(text.size());
}

std::string CutName(const char* name) {
  if (name == nullptr) return {};
  return std::string(name, strnlen(name, kNameCut));
}

int32_t Count() {
  return store::TheConfig().ReadDomains([](const store::DomainTable& t) { return t.Count(); });
}

bool ValidIndex(int32_t index) { return index >= 0 && index < Count(); }

void SaveAndNotify() {
  (void)SaveConfigNow();
  (void)UpdateConfigurationNow();
}

std::span<const std::byte, kDomainRecordSize> RecordIn(const void* record) {
  return std::span<const std::byte, kDomainRecordSize>(static_cast<const std::byte*>(record), kDomainRecordSize);
}
std::span<std::byte, kDomainRecordSize> RecordOut(void* record) {
  return std::span<std::byte, kDomainRecordSize>(static_cast<std::byte*>(record), kDomainRecordSize);
}

bool ShortRecord(const void* record, int32_t record_length) {
  return record == nullptr || record_length < static_cast<int32_t>(kDomainRecordSize);
}

bool PathExists(const std::string& native) {
  struct stat st {};
  return lstat(native.c_str(), &st) == 0;
}

}  // namespace

int32_t GetDomainCountImpl() {
  if (!IsInitialised()) return kResultNotInitialised;
  store::LockGuard general(store::lkGeneral);
  return store::DomainCount();
}

int32_t GetDomainListImpl(char* buffer, int32_t length) {
  if (!IsInitialised()) return kResultNotInitialised;
  store::LockGuard general(store::lkGeneral);
  std::string text;
  for (const std::string& name : store::DomainNames()) {
    text += name;
    text += '\0';
  }
  text += '\0';
  return ZeroAndCopy(text, buffer, length);
}

int32_t GetDomainNameImpl(int32_t index, char* buffer, int32_t length) {
  if (!IsInitialised()) return kResultNotInitialised;
  store::LockGuard general(store::lkGeneral);
  if (index < 0 || index >= store::DomainCount()) return kResultTooSmall;
  return ZeroAndCopy(store::GetDomainEntryName(index), buffer, length);
}

int32_t GetDomainIndexImpl(const char* name) {
  if (!IsInitialised()) return kResultNotInitialised;
  if (name == nullptr) return kResultUnknown;
  store::LockGuard general(store::lkGeneral);
  return store::LookupDomainIndex(name, true);
}

int32_t LoadDomainImpl(int32_t index, void* buffer, int32_t length) {
  if (!IsInitialised()) return kResultNotInitialised;
  store::LockGuard general(store::lkGeneral);
  if (!ValidIndex(index) || ShortRecord(buffer, length)) return kResultTooSmall;
  store::DomainRecord record{};
  if (!store::ReadDomainRecord(record, index)) return kResultUnknown;
  std::memcpy(buffer, record.data(), kDomainRecordSize);
  return static_cast<int32_t>(kDomainRecordSize);
}

int32_t SaveDomainImpl(int32_t index, const void* record, int32_t length) {
  if (!IsInitialised()) return kResultNotInitialised;
  const store::ConfigChange change;
  if (!ValidIndex(index) || ShortRecord(record, length)) return kResultTooSmall;
  store::DomainRecord copy{};
  std::memcpy(copy.data(), record, kDomainRecordSize);
  if (!store::WriteDomainRecord(copy, index)) return kResultUnknown;
  (void)UpdateConfigurationNow();
  return kResultOk;
}

int32_t AddDomainImpl(const char* name, const void* record, int32_t length) {
  if (!IsInitialised()) return kResultNotInitialised;
  const store::ConfigChange change;
  if (ShortRecord(record, length)) return kResultTooSmall;
  const std::string wanted = base::LowerAscii(CutName(name));
  if (wanted.empty() || wanted.size() > store::kDomainNameCapacity || !store::IsValidDomainChars(wanted) ||
      !store::IsDomainFolderName(wanted) || store::IsLocalDomain(wanted) || store::DomainTableUnreadable()) {
    return kResultUnknown;
  }
  store::DomainRecord copy{};
  std::memcpy(copy.data(), record, kDomainRecordSize);
  base::Result<std::string> folder = store::DomainConfigFolder(wanted);
  const bool folder_existed = !folder || PathExists(*folder);
  auto remove_new_folder = [&] {
    if (!folder_existed) (void)base::DeleteTreeConfined(base::NativePath(store::TheConfig().GetFolders().config), *folder);
  };

  // The folder and its "domain.cfg" come first: a crash before the table
  // names the domain leaves at most a folder that no entry lists.
  if (!store::WriteDomainRecordByName(copy, wanted, /*tell_database=*/false)) {
    remove_new_folder();
    return kResultUnknown;
  }
  // In database mode the database takes the domain, with its record, in one
  // change before the table names it: a refusal (the server gone, say)
  // leaves both as they were.
  if (!store::AddDomainWithRecord(wanted, copy)) {
    remove_new_folder();
    return kResultUnknown;
  }
  (void)store::AddDomainEntry(wanted);
  const int32_t index = Count() - 1;
  bool written = false;
  (void)SaveConfigNow(&written);
  if (!written) {
    // Not stored: the domain is not added at all.
    (void)store::RemoveDomainEntry(index);
    (void)store::DeleteDomainFromDatabase(wanted);
    remove_new_folder();
    return kResultUnknown;
  }
  // SaveConfig told the components: each is told once per add (every
  // notice makes a component reload its whole configuration).
  return kResultOk;
}

int32_t RenameDomainImpl(const char* old_name, const char* new_name) {
  if (!IsInitialised()) return kResultNotInitialised;
  if (old_name == nullptr || new_name == nullptr || old_name == new_name) return kResultTooSmall;
  const store::ConfigChange change;
  const std::string target = CutName(new_name);
  if (!store::IsValidDomainChars(target) || store::DomainTableUnreadable()) return kResultUnknown;
  // The old name is found as every look-up finds a domain: international,
  // address-literal and sub-domain forms included.
  const std::string old = CutName(old_name);
  const int32_t index = old.empty() ? -1 : store::LookupDomainIndex(old, true);
  if (index < 0) return kResultUnknown;
  const std::string binding = store::GetDomainBinding(index);
  const std::string entry = store::GetDomainEntryName(index);
  if (!store::RenameDomainInStore(index, target).ok()) return kResultUnknown;
  (void)store::SetDomainBinding(index, binding, false);
  bool written = false;
  (void)SaveConfigNow(&written);
  if (!written) {
    // The stored table still names the old domain: its folder (and the
    // database's name) go back, and the rename failed.
    (void)store::RenameDomainInStore(index, entry);
    (void)store::SetDomainBinding(index, binding, false);
    return kResultUnknown;
  }
  (void)UpdateConfigurationNow();
  return kResultOk;
}

int32_t DeleteDomainImpl(int32_t index) {
  if (!IsInitialised()) return kResultNotInitialised;
  const store::ConfigChange change;
  if (!ValidIndex(index)) return kResultTooSmall;
  const std::string name = store::GetDomainEntryName(index);
  // In database mode the database lets the domain and its accounts go
  // first: when it refuses, the domain stays whole on both sides.
  if (!store::DeleteDomainFromDatabase(name)) return kResultUnknown;
  // The stored table stops naming the domain before its folders go: a crash
  // in between leaves folders that no entry lists, never a listed domain
  // without its record.
  (void)store::DeleteDomainEntry(index);
  bool written = false;
  (void)SaveConfigNow(&written);
  if (!written) {
    // The stored table still names the domain: its folders stay whole, the
    // table in memory is the stored one again, and the delete failed.
    (void)store::ReloadSettingsKeepingChanges(true);
    return kResultUnknown;
  }
  (void)store::DeleteDomainFromStore(std::string_view(name));
  if (!name.empty()) (void)store::DeleteDomainMailFolder(name);  // nothing without a mail folder setting
  (void)UpdateConfigurationNow();
  return kResultOk;
}

int32_t GetDomainSettingImpl(const void* record, int32_t record_length, int32_t id, void* buffer, int32_t length) {
  if (!IsInitialised()) return kResultNotInitialised;
  if (ShortRecord(record, record_length)) return kResultTooSmall;
  auto rec = RecordIn(record);
  if (id == store::kDomainWholeRecordId) return PutText(base::RecordToText(rec), buffer, length);
  const base::FieldDef* f = store::DomainFieldById(id);
  return f == nullptr ? kResultUnknown : PutField(rec, *f, buffer, length);
}

int32_t SetDomainSettingImpl(void* record, int32_t record_length, int32_t id, const void* value, int32_t length) {
  if (!IsInitialised()) return kResultNotInitialised;
  if (ShortRecord(record, record_length)) return kResultTooSmall;
  auto rec = RecordOut(record);
  if (id == store::kDomainWholeRecordId) {
    (void)base::TextToRecord(TakeText(value, length), rec);
    return kResultOk;
  }
  const base::FieldDef* f = store::DomainFieldById(id);
  return f != nullptr && TakeField(rec, *f, value, length) ? kResultOk : kResultUnknown;
}

int32_t SetDomainDefaultsImpl(void* record, int32_t record_length, uint8_t force) {
  if (!IsInitialised()) return kResultNotInitialised;
  if (ShortRecord(record, record_length)) return kResultTooSmall;
  const base::FieldDef* use_defaults = store::SettingsRecord::FieldById(kIdUseDefaults);
  const bool on = store::TheConfig().ReadSettings(
      [&](const store::SettingsRecord& s) { return s.GetByte(use_defaults->offset) != 0; });
  if (force == 0 && !on) return kResultOk;
  store::DomainRecord copy{};
  std::memcpy(copy.data(), record, kDomainRecordSize);
  store::ApplyDefaultsFile("", copy);  // the global file: the record carries no domain name
  std::memcpy(record, copy.data(), kDomainRecordSize);
  return static_cast<int32_t>(kDomainRecordSize);
}

int32_t GetDomainIPImpl(int32_t index, char* buffer, int32_t length) {
  if (!IsInitialised()) return kResultNotInitialised;
  store::LockGuard general(store::lkGeneral);
  if (!ValidIndex(index)) return kResultTooSmall;
  return ZeroAndCopy(store::GetDomainBinding(index), buffer, length);
}

int32_t SetDomainIPImpl(int32_t index, const char* value, int32_t length) {
  if (!IsInitialised()) return kResultNotInitialised;
  const store::ConfigChange change;
  if (!ValidIndex(index)) return kResultTooSmall;
  const int32_t n = value == nullptr ? 0 : std::clamp<int32_t>(length, 0, static_cast<int32_t>(kNameCut));
  bool refused = false;
  (void)store::SetDomainBinding(index, std::string_view(value == nullptr ? "" : value, static_cast<size_t>(n)), false,
                                &refused);
  // A refusal of the database (storage mode 2) changed nothing: failure.
  if (refused) return kResultUnknown;
  SaveAndNotify();
  // Otherwise the answer is 0 for every valid index; what was bound shows
  // in GetDomainIP.
  return kResultOk;
}

}  // namespace api
