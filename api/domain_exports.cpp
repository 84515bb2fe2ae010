#include "api/domain_exports.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/account_exports.h"
#include "api/known_records.h"
#include "api/library.h"
#include "api/told_positions.h"
#include "api/marshal.h"
#include "base/ascii.h"
#include "base/codecs/compression.h"
#include "base/files/paths.h"
#include "base/files/system_unit.h"
#include "base/record.h"
#include "base/unload.h"
#include "store/config/record_serial.h"
#include "store/accounts/account_defaults.h"
#include "store/config/config.h"
#include "store/config/config_text.h"
#include "store/config/domain_table_damage.h"
#include "store/config/locks.h"
#include "store/config/settings_record.h"
#include "store/domains/domains.h"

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

// What the flat exports handed out in this process (api/known_records.h):
// domains known by their serial (store::DomainSerial).
KnownRecords& Known() {
  // Never destroyed while the process runs (exports may run during exit);
  // freed when dlclose unloads the library.
  static auto* known = base::FreedAtUnload(new KnownRecords(kDomainRecordSize));
  return *known;
}

// The installation's domains (a process may Init another one).
std::string Scope() { return store::TheConfig().GetFolders().config + std::string("\0d", 2); }

// The index of the domain whose serial is `serial`: `index` while it is
// that domain, else where it stands now (renamed or not); -1 when it is not
// in the table.
int32_t LocateDomain(int32_t index, uint64_t serial) {
  if (index >= 0 && index < Count() && store::DomainSerial(store::GetDomainEntryName(index)) == serial) return index;
  return store::FindDomainBySerial(serial);
}

// The domain record has no reserved byte; a load's mark goes into the tail
// of each text field whose text leaves room for it (bytes behind a text's
// length belong to no field).
template <typename Fn>
void ForEachMarkPlace(std::span<const std::byte, kDomainRecordSize> rec, Fn fn) {
  for (const base::FieldDef& f : store::kDomainFields) {
    if (f.kind != base::FieldKind::kShortText || f.capacity < kMarkSize) continue;
    const size_t length = std::min<size_t>(static_cast<uint8_t>(rec[f.offset]), f.capacity);
    if (length + kMarkSize <= f.capacity) fn(f.offset + 1 + f.capacity - kMarkSize);
  }
}

void StampDomainMark(std::span<std::byte, kDomainRecordSize> rec, const Mark& m) {
  ForEachMarkPlace(rec, [&](uint32_t at) { WriteMark(rec.data() + at, m); });
}

std::optional<Mark> DomainMark(std::span<const std::byte, kDomainRecordSize> rec) {
  std::optional<Mark> found;
  ForEachMarkPlace(rec, [&](uint32_t at) {
    if (!found) found = ReadMark(rec.data() + at);
  });
  return found;
}

// Zeroes the bytes behind each text's length: with `all` in every text
// field, else only in those whose tail holds a mark. The record's form for
// comparing two records, and a mark never reaches the store.
void ClearTextTails(store::DomainRecord& rec, bool all) {
  for (const base::FieldDef& f : store::kDomainFields) {
    if (f.kind != base::FieldKind::kShortText) continue;
    const size_t length = std::min<size_t>(static_cast<uint8_t>(rec[f.offset]), f.capacity);
    std::byte* tail = rec.data() + f.offset + 1 + length;
    const size_t room = f.capacity - length;
    if (!all && (room < kMarkSize || !HoldsMark(tail + room - kMarkSize))) continue;
    std::fill_n(tail, room, std::byte{0});
  }
}

store::DomainRecord Canonical(store::DomainRecord rec) {
  ClearTextTails(rec, /*all=*/true);
  return rec;
}

store::DomainRecord DomainRecordFrom(const void* record) {
  store::DomainRecord rec{};
  std::memcpy(rec.data(), record, kDomainRecordSize);
  return rec;
}

}  // namespace

store::DomainRecord MergeDomainChanges(const store::DomainRecord& loaded, const store::DomainRecord& mine,
                                       const store::DomainRecord& stored) {
  static const std::vector<base::MergeUnit> units = base::MergeUnitsOf(store::kDomainFields, kDomainRecordSize);
  store::DomainRecord out = stored;
  (void)base::MergeChangedUnits(units, Canonical(loaded), Canonical(mine), out);
  return out;
}

int32_t GetDomainCountImpl() {
  if (!IsInitialised()) return kResultNotInitialised;
  store::LockGuard general(store::lkGeneral);
  store::NoteDomainTableDamage();
  return store::DomainCount();
}

int32_t GetDomainListImpl(char* buffer, int32_t length, std::vector<std::string>* names) {
  if (!IsInitialised()) return kResultNotInitialised;
  store::LockGuard general(store::lkGeneral);
  store::NoteDomainTableDamage();
  std::string text;
  const std::vector<std::string> listed = store::DomainNames();
  for (const std::string& name : listed) {
    text += name;
    text += '\0';
  }
  text += '\0';
  const int32_t r = ZeroAndCopy(text, buffer, length);
  if (r >= 0 && names != nullptr) *names = listed;
  return r;
}

int32_t GetDomainNameImpl(int32_t index, char* buffer, int32_t length, const uint64_t* serial) {
  if (!IsInitialised()) return kResultNotInitialised;
  store::LockGuard general(store::lkGeneral);
  if (serial != nullptr) index = LocateDomain(index, *serial);
  if (index < 0 || index >= store::DomainCount()) return kResultTooSmall;
  return ZeroAndCopy(store::GetDomainEntryName(index), buffer, length);
}

int32_t GetDomainIndexImpl(const char* name) {
  if (!IsInitialised()) return kResultNotInitialised;
  if (name == nullptr) return kResultUnknown;
  store::LockGuard general(store::lkGeneral);
  return store::LookupDomainIndex(name, true);
}

int32_t LoadDomainImpl(int32_t index, void* buffer, int32_t length, const uint64_t* serial) {
  if (!IsInitialised()) return kResultNotInitialised;
  store::LockGuard general(store::lkGeneral);
  if (serial != nullptr) index = LocateDomain(index, *serial);
  if (!ValidIndex(index) || ShortRecord(buffer, length)) return kResultTooSmall;
  store::NoteDomainTableDamage();
  store::DomainRecord record{};
  if (!store::ReadDomainRecord(record, index)) return kResultUnknown;
  std::memcpy(buffer, record.data(), kDomainRecordSize);
  return static_cast<int32_t>(kDomainRecordSize);
}

int32_t SaveDomainImpl(int32_t index, const void* record, int32_t length, const store::DomainRecord* loaded,
                       const uint64_t* serial, int32_t* saved_at) {
  if (!IsInitialised()) return kResultNotInitialised;
  const store::ConfigChange change;
  if (serial != nullptr) index = LocateDomain(index, *serial);
  if (!ValidIndex(index) || ShortRecord(record, length)) return kResultTooSmall;
  // A damaged table is changed by no road until its repair.
  if (store::RefuseDamagedDomainTable()) return kResultUnknown;
  store::DomainRecord copy = DomainRecordFrom(record);
  if (loaded != nullptr) {
    // What the caller changed, onto the record as stored now (read past
    // the domain cache; a record that cannot be read is the caller's copy).
    store::DomainRecord stored{};
    if (!store::LoadDomainConfig(store::GetDomainEntryName(index), stored, /*use_cache=*/false)) stored = *loaded;
    copy = MergeDomainChanges(*loaded, copy, stored);
  }
  ClearTextTails(copy, /*all=*/false);  // a load's mark never reaches the store
  if (!store::WriteDomainRecord(copy, index)) return kResultUnknown;
  if (saved_at != nullptr) *saved_at = index;
  (void)UpdateConfigurationNow();
  return kResultOk;
}

int32_t AddDomainImpl(const char* name, const void* record, int32_t length, uint64_t* added) {
  if (!IsInitialised()) return kResultNotInitialised;
  const store::ConfigChange change;
  if (ShortRecord(record, length)) return kResultTooSmall;
  const std::string wanted = base::LowerAscii(CutName(name));
  if (wanted.empty() || wanted.size() > store::kDomainNameCapacity || !store::IsValidDomainChars(wanted) ||
      !store::IsDomainFolderName(wanted) || store::IsLocalDomain(wanted) || store::DomainTableUnreadable() ||
      store::RefuseDamagedDomainTable()) {
    return kResultUnknown;
  }
  store::DomainRecord copy{};
  std::memcpy(copy.data(), record, kDomainRecordSize);
  base::Result<std::string> folder = store::DomainConfigFolder(wanted);
  const bool folder_existed = !folder || PathExists(*folder);
  auto remove_new_folder = [&] {
    if (!folder_existed) (void)base::DeleteTreeConfined(base::NativePath(store::TheConfig().GetFolders().config), *folder);
  };

  // The folder with its serial and "domain.cfg" come first: a crash before
  // the table names the domain leaves at most a folder that no entry lists.
  const uint64_t serial = store::NewRecordSerial();
  if (!store::StoreDomainSerial(wanted, serial) ||
      !store::WriteDomainRecordByName(copy, wanted, /*tell_database=*/false)) {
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
  TheToldPositions().Appended(Scope(), serial);  // at the end of this caller's positions
  if (added != nullptr) *added = serial;
  return kResultOk;
}

int32_t RenameDomainImpl(const char* old_name, const char* new_name) {
  if (!IsInitialised()) return kResultNotInitialised;
  if (old_name == nullptr || new_name == nullptr || old_name == new_name) return kResultTooSmall;
  const store::ConfigChange change;
  const std::string target = CutName(new_name);
  if (!store::IsValidDomainChars(target) || store::DomainTableUnreadable() || store::RefuseDamagedDomainTable()) {
    return kResultUnknown;
  }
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
  // The domain keeps its serial; what this process knows of its accounts
  // follows it.
  const std::string renamed = store::GetDomainEntryName(index);
  MoveKnownAccounts(entry, renamed);
  (void)UpdateConfigurationNow();
  return kResultOk;
}

int32_t DeleteDomainImpl(int32_t index, const uint64_t* serial, uint64_t* deleted) {
  if (!IsInitialised()) return kResultNotInitialised;
  const store::ConfigChange change;
  if (serial != nullptr) index = LocateDomain(index, *serial);
  if (!ValidIndex(index)) return kResultTooSmall;
  if (store::RefuseDamagedDomainTable()) return kResultUnknown;
  const std::string name = store::GetDomainEntryName(index);
  const uint64_t gone = store::DomainSerial(name);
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
  // Its copies go; its accounts are gone.
  Known().Gone(Scope(), SerialKey(gone));
  TheToldPositions().Deleted(Scope(), gone);
  ForgetKnownAccounts(name);
  if (deleted != nullptr) *deleted = gone;
  (void)UpdateConfigurationNow();
  return kResultOk;
}

int32_t GetDomainSettingImpl(const void* record, int32_t record_length, int32_t id, void* buffer, int32_t length) {
  if (!IsInitialised()) return kResultNotInitialised;
  if (ShortRecord(record, record_length)) return kResultTooSmall;
  auto rec = RecordIn(record);
  if (id == store::kDomainWholeRecordId) {
    // A load's mark is no part of the record: the text tails that hold it
    // read as 0.
    store::DomainRecord whole = DomainRecordFrom(record);
    ClearTextTails(whole, /*all=*/false);
    return PutText(base::RecordToText(whole), buffer, length);
  }
  const base::FieldDef* f = store::DomainFieldById(id);
  return f == nullptr ? kResultUnknown : PutField(rec, *f, buffer, length);
}

int32_t SetDomainSettingImpl(void* record, int32_t record_length, int32_t id, const void* value, int32_t length) {
  if (!IsInitialised()) return kResultNotInitialised;
  if (ShortRecord(record, record_length)) return kResultTooSmall;
  auto rec = RecordOut(record);
  // A text written clears the bytes behind it: a load's mark there is put
  // back where the new text leaves room.
  const std::optional<Mark> mark = DomainMark(rec);
  int32_t r = kResultOk;
  if (id == store::kDomainWholeRecordId) {
    (void)base::TextToRecord(TakeText(value, length), rec);
  } else {
    const base::FieldDef* f = store::DomainFieldById(id);
    r = f != nullptr && TakeField(rec, *f, value, length) ? kResultOk : kResultUnknown;
  }
  if (mark && !DomainMark(rec)) StampDomainMark(rec, *mark);
  return r;
}

int32_t SetDomainDefaultsImpl(void* record, int32_t record_length, uint8_t force) {
  if (!IsInitialised()) return kResultNotInitialised;
  if (ShortRecord(record, record_length)) return kResultTooSmall;
  const base::FieldDef* use_defaults = store::SettingsRecord::FieldById(kIdUseDefaults);
  const bool on = store::TheConfig().ReadSettings(
      [&](const store::SettingsRecord& s) { return s.GetByte(use_defaults->offset) != 0; });
  if (force == 0 && !on) return kResultOk;
  store::DomainRecord copy = DomainRecordFrom(record);
  const std::optional<Mark> mark = DomainMark(copy);
  store::ApplyDefaultsFile("", copy);  // the global file: the record carries no domain name
  if (mark && !DomainMark(copy)) StampDomainMark(copy, *mark);
  std::memcpy(record, copy.data(), kDomainRecordSize);
  return static_cast<int32_t>(kDomainRecordSize);
}

int32_t GetDomainIPImpl(int32_t index, char* buffer, int32_t length, const uint64_t* serial) {
  if (!IsInitialised()) return kResultNotInitialised;
  store::LockGuard general(store::lkGeneral);
  if (serial != nullptr) index = LocateDomain(index, *serial);
  if (!ValidIndex(index)) return kResultTooSmall;
  return ZeroAndCopy(store::GetDomainBinding(index), buffer, length);
}

int32_t SetDomainIPImpl(int32_t index, const char* value, int32_t length, const uint64_t* serial) {
  if (!IsInitialised()) return kResultNotInitialised;
  const store::ConfigChange change;
  if (serial != nullptr) index = LocateDomain(index, *serial);
  if (!ValidIndex(index)) return kResultTooSmall;
  if (store::RefuseDamagedDomainTable()) return kResultUnknown;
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

// ---------------------------------------------------------------------------
// The flat exports

namespace {

// The domains' positions now, told to this thread.
void TellDomains() { TheToldPositions().Tell(Scope(), store::DomainSerialsNow()); }

// Runs `call` with the serial the index of this caller names (null: the
// place itself); an index past the told positions, or negative, answers -3
// (a bad index) at once, and so does one whose domain is gone.
template <typename Call>
int32_t ByPosition(int32_t index, Call call) {
  if (!IsInitialised()) return kResultNotInitialised;
  const ToldIndex told = ResolveTold(TheToldPositions().Current(Scope()), index);
  if (told.kind == ToldIndex::Kind::kNone || told.kind == ToldIndex::Kind::kPast) return kResultTooSmall;
  if (told.kind == ToldIndex::Kind::kPlace) return call(nullptr);
  const int32_t r = call(&told.serial);
  if (r == kResultTooSmall && store::FindDomainBySerial(told.serial) < 0) Known().Gone(Scope(), SerialKey(told.serial));
  return r;
}

}  // namespace

int32_t GetDomainCountExport() {
  if (!IsInitialised()) return kResultNotInitialised;
  store::LockGuard general(store::lkGeneral);  // the count and the positions are one state
  const int32_t r = GetDomainCountImpl();
  if (r >= 0) TellDomains();
  return r;
}

int32_t GetDomainListExport(char* buffer, int32_t length) {
  if (!IsInitialised()) return kResultNotInitialised;
  store::LockGuard general(store::lkGeneral);
  const int32_t r = GetDomainListImpl(buffer, length);
  if (r >= 0) TellDomains();
  return r;
}

int32_t GetDomainNameExport(int32_t index, char* buffer, int32_t length) {
  return ByPosition(index, [&](const uint64_t* serial) { return GetDomainNameImpl(index, buffer, length, serial); });
}

int32_t GetDomainIndexExport(const char* name) {
  if (!IsInitialised()) return kResultNotInitialised;
  store::LockGuard general(store::lkGeneral);
  const int32_t r = GetDomainIndexImpl(name);
  if (r >= 0) TellDomains();
  return r;
}

int32_t LoadDomainExport(int32_t index, void* buffer, int32_t length) {
  return ByPosition(index, [&](const uint64_t* serial) {
    uint64_t loaded = 0;
    int32_t r;
    {
      store::LockGuard general(store::lkGeneral);  // the serial read is the record's
      r = LoadDomainImpl(index, buffer, length, serial);
      if (r >= 0) loaded = serial != nullptr ? *serial : store::DomainSerial(store::GetDomainEntryName(index));
    }
    if (r < 0) return r;
    const store::DomainRecord copy = Canonical(DomainRecordFrom(buffer));
    StampDomainMark(RecordOut(buffer), Known().Loaded(Scope(), SerialKey(loaded), copy));
    return r;
  });
}

int32_t SaveDomainExport(int32_t index, const void* record, int32_t length) {
  if (!IsInitialised()) return kResultNotInitialised;
  if (ShortRecord(record, length)) return kResultTooSmall;
  const store::DomainRecord mine = DomainRecordFrom(record);
  // The domain this save is for: the one the caller's copy was loaded
  // from, with that copy (or what the same holder saved since) as the base;
  // without a mark of this process, the one at the position this caller
  // was told.
  std::optional<std::string> identity;
  std::optional<store::DomainRecord> loaded;
  const std::optional<Mark> mark = DomainMark(mine);
  switch (BaseOfSave(Known(), mark, Scope(), identity, loaded)) {
    case KnownRecords::BaseState::kGone: return kResultTooSmall;      // the record it was loaded from
    case KnownRecords::BaseState::kForgotten: return kResultUnknown;  // what it changed is not known
    default: break;
  }
  int32_t r;
  if (identity) {
    const uint64_t serial = SerialOfKey(*identity);
    r = SaveDomainImpl(index, record, length, &*loaded, &serial);
    if (r == kResultTooSmall && store::FindDomainBySerial(serial) < 0) Known().Gone(Scope(), *identity);
  } else {
    r = ByPosition(index,
                   [&](const uint64_t* serial) { return SaveDomainImpl(index, record, length, nullptr, serial); });
  }
  if (r == kResultOk && loaded) Known().Saved(*mark, Canonical(mine));
  return r;
}

int32_t AddDomainExport(const char* name, const void* record, int32_t length) {
  return AddDomainImpl(name, record, length);
}

int32_t DeleteDomainExport(int32_t index) {
  return ByPosition(index, [&](const uint64_t* serial) { return DeleteDomainImpl(index, serial); });
}

int32_t GetDomainIPExport(int32_t index, char* buffer, int32_t length) {
  return ByPosition(index, [&](const uint64_t* serial) { return GetDomainIPImpl(index, buffer, length, serial); });
}

int32_t SetDomainIPExport(int32_t index, const char* value, int32_t length) {
  return ByPosition(index, [&](const uint64_t* serial) { return SetDomainIPImpl(index, value, length, serial); });
}

}  // namespace api
