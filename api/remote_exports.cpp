#include "api/remote_exports.h"

#include <cstring>
#include <span>

#include "api/library.h"
#include "api/marshal.h"
#include "base/compression.h"
#include "base/record.h"
#include "store/remote_accounts.h"

namespace api {

namespace {

using store::kRemoteAccountSize;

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
  store::RemoteAccountRecord rec;
  std::memcpy(rec.data(), record, kRemoteAccountSize);
  int32_t used_by = -1;
  if (store::WriteRemoteAccount(rec, index, written_at, &used_by)) return kResultOk;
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
  return kRemoteAccountLength;
}

int32_t SaveRAImpl(int32_t index, const void* record, int32_t length) { return Store(index, record, length); }

int32_t AddRAImpl(const void* record, int32_t length, int32_t* index) { return Store(-1, record, length, index); }

int32_t DeleteRAImpl(int32_t index) {
  if (!IsInitialised()) return kResultNotInitialised;
  return store::DeleteRemoteAccountRecord(index) ? kResultOk : kResultUnknown;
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
