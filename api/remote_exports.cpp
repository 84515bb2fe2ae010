#include "api/remote_exports.h"

#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "api/library.h"
#include "api/marshal.h"
#include "api/remembered_copies.h"
#include "base/compression.h"
#include "base/record.h"
#include "store/config.h"
#include "store/remote_accounts.h"

namespace api {

namespace {

using store::kRemoteAccountSize;
using store::RemoteAccountRecord;
namespace ro = store::remote_offset;

constexpr uint32_t kNameCapacity = 63;
constexpr uint32_t kWorkFileCapacity = 255;

// What LoadRA handed out in this process (api/remembered_copies.h):
// accounts known by their name and work-file base (SameRemoteAccount).
RememberedCopies<RemoteAccountRecord>& Copies() {
  static auto* copies =
      new RememberedCopies<RemoteAccountRecord>(1024, 4);  // never destroyed: exports may run during exit
  return *copies;
}

// The installation's "remote.cfg" (a process may Init another one).
std::string Scope() { return store::TheConfig().GetFolders().config; }

std::string IdentityOf(const RemoteAccountRecord& rec) {
  return rec.GetText(ro::kAccountName, kNameCapacity) + '\0' + rec.GetText(ro::kWorkFileBase, kWorkFileCapacity);
}

// A record that is only the account `identity` names (for a delete).
RemoteAccountRecord IdentityRecord(const std::string& identity) {
  RemoteAccountRecord rec;
  const size_t cut = identity.find('\0');
  rec.SetText(ro::kAccountName, kNameCapacity, identity.substr(0, cut));
  if (cut != std::string::npos) rec.SetText(ro::kWorkFileBase, kWorkFileCapacity, identity.substr(cut + 1));
  return rec;
}

size_t ChangedFields(const RemoteAccountRecord& a, const RemoteAccountRecord& b) {
  size_t n = 0;
  for (const base::FieldDef& f : store::kRemoteAccountFields) {
    n += std::memcmp(a.data() + f.offset, b.data() + f.offset, base::FieldSize(f)) != 0;
  }
  return n;
}

bool ShortRecord(const void* record, int32_t length) {
  return record == nullptr || length < kRemoteAccountLength;
}

std::span<const std::byte> RecordIn(const void* record) {
  return {static_cast<const std::byte*>(record), kRemoteAccountSize};
}
std::span<std::byte> RecordOut(void* record) { return {static_cast<std::byte*>(record), kRemoteAccountSize}; }

int32_t Store(int32_t index, const void* record, int32_t length, int32_t* written_at = nullptr) {
  if (!IsInitialised()) return kResultNotInitialised;
  if (ShortRecord(record, length)) return kResultTooSmall;
  RemoteAccountRecord rec;
  std::memcpy(rec.data(), record, kRemoteAccountSize);
  // A save of an index this process loaded: the account it named then,
  // with the caller's copy of it as the base.
  std::optional<RemoteAccountRecord> loaded;
  std::string identity = IdentityOf(rec);
  if (index >= 0) {
    if (std::optional<std::string> named = Copies().IdentityAt(Scope(), index)) {
      identity = *named;
      loaded = Copies().Nearest(Scope(), identity, rec, ChangedFields);
    }
  }
  int32_t used_by = -1, at = -1;
  if (store::WriteRemoteAccount(rec, index, &at, &used_by, loaded ? &*loaded : nullptr)) {
    if (written_at != nullptr) *written_at = at;
    if (index >= 0) Copies().Saved(Scope(), at, identity, IdentityOf(rec), loaded, rec);
    return kResultOk;
  }
  return used_by >= 0 ? kResultInUse : kResultUnknown;
}

}  // namespace

int32_t GetRACountImpl() {
  if (!IsInitialised()) return kResultNotInitialised;
  store::RemoteAccountRecord unused;
  return store::ReadRemoteAccount(unused, -1);
}

int32_t LoadRAImpl(int32_t index, void* buffer, int32_t length) {
  if (!IsInitialised()) return kResultNotInitialised;
  if (ShortRecord(buffer, length)) return kResultTooSmall;
  store::RemoteAccountRecord rec;
  const int32_t count = store::ReadRemoteAccount(rec, index);
  if (index < 0 || index >= count) return kResultUnknown;
  std::memcpy(buffer, rec.data(), kRemoteAccountSize);
  Copies().Loaded(Scope(), index, IdentityOf(rec), rec);
  return kRemoteAccountLength;
}

int32_t SaveRAImpl(int32_t index, const void* record, int32_t length) { return Store(index, record, length); }

int32_t AddRAImpl(const void* record, int32_t length, int32_t* index) { return Store(-1, record, length, index); }

int32_t DeleteRAImpl(int32_t index) {
  if (!IsInitialised()) return kResultNotInitialised;
  // The account the index named when this process loaded it, wherever it
  // is now.
  const std::optional<std::string> identity = index >= 0 ? Copies().IdentityAt(Scope(), index) : std::nullopt;
  const RemoteAccountRecord named = identity ? IdentityRecord(*identity) : RemoteAccountRecord();
  if (!store::DeleteRemoteAccountRecord(index, identity ? &named : nullptr)) return kResultUnknown;
  if (identity) Copies().Gone(Scope(), *identity);
  return kResultOk;
}

int32_t GetRASettingImpl(const void* record, int32_t record_length, int32_t id, void* buffer, int32_t length) {
  if (!IsInitialised()) return kResultNotInitialised;
  if (ShortRecord(record, record_length)) return kResultTooSmall;
  auto rec = RecordIn(record);
  if (id == store::kRemoteWholeRecordId) return PutText(base::RecordToText(rec), buffer, length);
  const base::FieldDef* f = store::RemoteAccountRecord::FieldById(id);
  return f == nullptr ? kResultUnknown : PutField(rec, *f, buffer, length);
}

int32_t SetRASettingImpl(void* record, int32_t record_length, int32_t id, const void* value, int32_t length) {
  if (!IsInitialised()) return kResultNotInitialised;
  if (ShortRecord(record, record_length)) return kResultTooSmall;
  auto rec = RecordOut(record);
  if (id == store::kRemoteWholeRecordId) {
    (void)base::TextToRecord(TakeText(value, length), rec);
    return kResultOk;
  }
  const base::FieldDef* f = store::RemoteAccountRecord::FieldById(id);
  return f != nullptr && TakeField(rec, *f, value, length) ? kResultOk : kResultUnknown;
}

}  // namespace api
