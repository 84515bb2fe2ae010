#include "api/remote_exports.h"

#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "api/known_records.h"
#include "api/library.h"
#include "api/marshal.h"
#include "base/codecs/compression.h"
#include "base/record.h"
#include "base/unload.h"
#include "store/config/config.h"
#include "store/domains/remote_accounts.h"

namespace api {

namespace {

using store::kRemoteAccountSize;
using store::RemoteAccountRecord;
namespace ro = store::remote_offset;

constexpr uint32_t kNameCapacity = 63;
constexpr uint32_t kWorkFileCapacity = 255;

// What the flat exports handed out in this process (api/known_records.h):
// accounts known by their name and work-file base.
KnownRecords& Known() {
  // Never destroyed while the process runs (exports may run during exit);
  // freed when dlclose unloads the library.
  static auto* known = base::FreedAtUnload(new KnownRecords(kRemoteAccountSize));
  return *known;
}

// The installation's "remote.cfg" (a process may Init another one).
std::string Scope() { return store::TheConfig().GetFolders().config; }

// A load's mark sits in the reserved bytes 1278-1309.
constexpr uint32_t kMarkAt = 1278;
constexpr bool MarkBytesReserved() {
  for (const base::FieldDef& f : store::kRemoteAccountFields) {
    const bool overlaps = f.offset < kMarkAt + kMarkSize && f.offset + base::FieldSize(f) > kMarkAt;
    if (overlaps && f.id >= 0) return false;
  }
  return true;
}
static_assert(MarkBytesReserved(), "no field reads the mark's bytes");

void MarkBytesFrom(RemoteAccountRecord& rec, const RemoteAccountRecord& from) {
  std::memcpy(rec.data() + kMarkAt, from.data() + kMarkAt, kMarkSize);
}

// A record that is only the account `identity` names.
RemoteAccountRecord IdentityRecord(const std::string& identity) {
  RemoteAccountRecord rec;
  const size_t cut = identity.find('\0');
  rec.SetText(ro::kAccountName, kNameCapacity, identity.substr(0, cut));
  if (cut != std::string::npos) rec.SetText(ro::kWorkFileBase, kWorkFileCapacity, identity.substr(cut + 1));
  return rec;
}

bool ShortRecord(const void* record, int32_t length) {
  return record == nullptr || length < kRemoteAccountLength;
}

std::span<const std::byte> RecordIn(const void* record) {
  return {static_cast<const std::byte*>(record), kRemoteAccountSize};
}
std::span<std::byte> RecordOut(void* record) { return {static_cast<std::byte*>(record), kRemoteAccountSize}; }

RemoteAccountRecord RecordFrom(const void* record) {
  RemoteAccountRecord rec;
  std::memcpy(rec.data(), record, kRemoteAccountSize);
  return rec;
}

}  // namespace

std::string IdentityOfRemote(const RemoteAccountRecord& rec) {
  return rec.GetText(ro::kAccountName, kNameCapacity) + '\0' + rec.GetText(ro::kWorkFileBase, kWorkFileCapacity);
}

int32_t GetRACountImpl(std::vector<std::string>* identities) {
  if (!IsInitialised()) return kResultNotInitialised;
  if (identities == nullptr) {
    store::RemoteAccountRecord unused;
    return store::ReadRemoteAccount(unused, -1);
  }
  std::vector<RemoteAccountRecord> records;
  const int32_t count = store::ReadRemoteAccounts(records);
  identities->clear();
  for (const RemoteAccountRecord& r : records) identities->push_back(IdentityOfRemote(r));
  return count;
}

int32_t LoadRAImpl(int32_t index, void* buffer, int32_t length, const std::string* identity, bool* gone) {
  if (!IsInitialised()) return kResultNotInitialised;
  if (ShortRecord(buffer, length)) return kResultTooSmall;
  if (index < 0) return kResultUnknown;
  if (identity == nullptr) {
    RemoteAccountRecord rec;
    const int32_t count = store::ReadRemoteAccount(rec, index);
    if (index >= count) return kResultUnknown;
    std::memcpy(buffer, rec.data(), kRemoteAccountSize);
    return kRemoteAccountLength;
  }
  // The account named, where it stands now (one read of the file).
  std::vector<RemoteAccountRecord> records;
  const int32_t count = store::ReadRemoteAccounts(records);
  int32_t at = index < count && IdentityOfRemote(records[static_cast<size_t>(index)]) == *identity ? index : -1;
  for (int32_t k = 0; at < 0 && k < count; ++k) {
    if (IdentityOfRemote(records[static_cast<size_t>(k)]) == *identity) at = k;
  }
  if (at < 0) {
    if (gone != nullptr) *gone = true;
    return kResultUnknown;
  }
  std::memcpy(buffer, records[static_cast<size_t>(at)].data(), kRemoteAccountSize);
  return kRemoteAccountLength;
}

int32_t SaveRAImpl(int32_t index, const void* record, int32_t length, const std::string* identity,
                   const RemoteAccountRecord* loaded, int32_t* saved_at, bool* gone) {
  if (!IsInitialised()) return kResultNotInitialised;
  if (ShortRecord(record, length)) return kResultTooSmall;
  RemoteAccountRecord rec = RecordFrom(record);
  // A load's mark never reaches the file: its bytes are those of the copy
  // the changes are measured against, or 0.
  if (loaded != nullptr) {
    MarkBytesFrom(rec, *loaded);
  } else if (HoldsMark(rec.data() + kMarkAt)) {
    MarkBytesFrom(rec, RemoteAccountRecord());
  }
  const RemoteAccountRecord account = identity != nullptr ? IdentityRecord(*identity) : RemoteAccountRecord();
  store::RemoteAccountTarget target;
  target.account = identity != nullptr ? &account : nullptr;
  target.loaded = loaded;
  target.gone = gone;
  int32_t used_by = -1, at = -1;
  if (!store::WriteRemoteAccount(rec, index, &at, &used_by, target)) {
    return used_by >= 0 ? kResultInUse : kResultUnknown;
  }
  if (saved_at != nullptr) *saved_at = at;
  return kResultOk;
}

int32_t AddRAImpl(const void* record, int32_t length, int32_t* index) {
  if (!IsInitialised()) return kResultNotInitialised;
  if (ShortRecord(record, length)) return kResultTooSmall;
  RemoteAccountRecord rec = RecordFrom(record);
  if (HoldsMark(rec.data() + kMarkAt)) MarkBytesFrom(rec, RemoteAccountRecord());
  int32_t used_by = -1;
  if (store::WriteRemoteAccount(rec, -1, index, &used_by)) return kResultOk;
  return used_by >= 0 ? kResultInUse : kResultUnknown;
}

int32_t DeleteRAImpl(int32_t index, const std::string* identity, bool* gone) {
  if (!IsInitialised()) return kResultNotInitialised;
  const RemoteAccountRecord account = identity != nullptr ? IdentityRecord(*identity) : RemoteAccountRecord();
  RemoteAccountRecord removed;
  if (!store::DeleteRemoteAccountRecord(index, identity != nullptr ? &account : nullptr, gone, &removed)) {
    return kResultUnknown;
  }
  // Every index that named it fails from now on.
  Known().Gone(Scope(), IdentityOfRemote(removed));
  return kResultOk;
}

int32_t GetRACountExport() {
  std::vector<std::string> identities;
  const int32_t count = GetRACountImpl(&identities);
  if (count >= 0) Known().NameAll(Scope(), identities);
  return count;
}

int32_t LoadRAExport(int32_t index, void* buffer, int32_t length) {
  if (!IsInitialised()) return kResultNotInitialised;
  const std::optional<KnownRecords::Named> named = Known().NameAt(Scope(), index);
  if (named && named->gone) return kResultUnknown;
  bool gone = false;
  const int32_t r = LoadRAImpl(index, buffer, length, named ? &named->identity : nullptr, &gone);
  if (gone) Known().Gone(Scope(), named->identity);
  if (r != kRemoteAccountLength) return r;
  const RemoteAccountRecord rec = RecordFrom(buffer);
  const std::string identity = named ? named->identity : IdentityOfRemote(rec);
  if (!named) Known().Name(Scope(), index, identity);
  WriteMark(static_cast<std::byte*>(buffer) + kMarkAt, Known().Loaded(Scope(), identity, rec.span()));
  return r;
}

int32_t SaveRAExport(int32_t index, const void* record, int32_t length) {
  if (!IsInitialised()) return kResultNotInitialised;
  if (ShortRecord(record, length)) return kResultTooSmall;
  RemoteAccountRecord mine = RecordFrom(record);
  // The account this save is for: the one the caller's copy was loaded
  // from, with that copy (or what the same holder saved since) as the base;
  // without a mark of this process, the one the index names.
  std::optional<std::string> identity;
  std::optional<RemoteAccountRecord> loaded;
  const std::optional<Mark> mark = ReadMark(mine.data() + kMarkAt);
  switch (BaseOfSave(Known(), mark, Scope(), identity, loaded)) {
    case KnownRecords::BaseState::kGone: return kResultUnknown;       // the record it was loaded from
    case KnownRecords::BaseState::kForgotten: return kResultUnknown;  // what it changed is not known
    default: break;
  }
  if (!identity) {
    if (const std::optional<KnownRecords::Named> named = Known().NameAt(Scope(), index)) {
      if (named->gone) return kResultUnknown;
      identity = named->identity;
    }
  }
  bool gone = false;
  const int32_t r =
      SaveRAImpl(index, record, length, identity ? &*identity : nullptr, loaded ? &*loaded : nullptr, nullptr, &gone);
  if (gone) Known().Gone(Scope(), *identity);
  if (r != kResultOk || !identity) return r;
  // The account's name and work file now: each the caller's when it
  // changed it (or wrote the record whole), else the one stored.
  RemoteAccountRecord now = IdentityRecord(*identity);
  for (const uint32_t at : {static_cast<uint32_t>(ro::kAccountName), static_cast<uint32_t>(ro::kWorkFileBase)}) {
    const uint32_t capacity = at == ro::kAccountName ? kNameCapacity : kWorkFileCapacity;
    if (!loaded || mine.GetText(at, capacity) != loaded->GetText(at, capacity))
      now.SetText(at, capacity, mine.GetText(at, capacity));
  }
  if (IdentityOfRemote(now) != *identity) Known().Renamed(Scope(), *identity, IdentityOfRemote(now));
  if (loaded) {
    MarkBytesFrom(mine, *loaded);
    Known().Saved(*mark, mine.span());
  }
  return r;
}

int32_t DeleteRAExport(int32_t index) {
  if (!IsInitialised()) return kResultNotInitialised;
  const std::optional<KnownRecords::Named> named = Known().NameAt(Scope(), index);
  if (named && named->gone) return kResultUnknown;
  bool gone = false;
  const int32_t r = DeleteRAImpl(index, named ? &named->identity : nullptr, &gone);
  if (gone) Known().Gone(Scope(), named->identity);
  return r;
}

int32_t GetRASettingImpl(const void* record, int32_t record_length, int32_t id, void* buffer, int32_t length) {
  if (!IsInitialised()) return kResultNotInitialised;
  if (ShortRecord(record, record_length)) return kResultTooSmall;
  auto rec = RecordIn(record);
  if (id == store::kRemoteWholeRecordId) {
    // A load's mark is no part of the record: its bytes read as 0.
    RemoteAccountRecord whole = RecordFrom(record);
    if (HoldsMark(whole.data() + kMarkAt)) MarkBytesFrom(whole, RemoteAccountRecord());
    return PutText(base::RecordToText(whole.span()), buffer, length);
  }
  const base::FieldDef* f = store::RemoteAccountRecord::FieldById(id);
  return f == nullptr ? kResultUnknown : PutField(rec, *f, buffer, length);
}

int32_t SetRASettingImpl(void* record, int32_t record_length, int32_t id, const void* value, int32_t length) {
  if (!IsInitialised()) return kResultNotInitialised;
  if (ShortRecord(record, record_length)) return kResultTooSmall;
  auto rec = RecordOut(record);
  if (id == store::kRemoteWholeRecordId) {
    // A text without a mark leaves the record's own.
    const std::optional<Mark> mark = ReadMark(rec.data() + kMarkAt);
    (void)base::TextToRecord(TakeText(value, length), rec);
    if (mark && !HoldsMark(rec.data() + kMarkAt)) WriteMark(rec.data() + kMarkAt, *mark);
    return kResultOk;
  }
  const base::FieldDef* f = store::RemoteAccountRecord::FieldById(id);
  return f != nullptr && TakeField(rec, *f, value, length) ? kResultOk : kResultUnknown;
}

}  // namespace api
