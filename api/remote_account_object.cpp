/*
 * Lets automation callers edit one remote account in memory and write it to the store on request.
 * Calls by name or number go through a member table to the methods, which work on a private record
 * buffer; property and schedule setters change just that buffer, and Save carries it to the store.
 * A flag picks between appending and rewriting, and a second copy of the record, taken after a
 * successful load or save, supplies the serial that identifies the account and the base that edits
 * are compared with. New or Open should therefore come before the edits, since both replace what
 * the object held.
 */
#include "api/remote_account_object.h"

#include <array>
#include <optional>
#include <string>

#include "api/marshal.h"
#include "api/remote_exports.h"
#include "api/schedule_exports.h"
#include "api/schedule_object.h"
#include "api/told_positions.h"
#include "store/domains/domains.h"

namespace api {

namespace {

constexpr int32_t kGetBuffer = 255;  // the property read's buffer never grows
constexpr uint32_t kLocalDomainCapacity = 63;

// Adapts a member function, given as a template argument, to the plain handler type the table
// stores.
template <auto Fn>
constexpr platform::MemberHandler M = MethodThunk<RemoteAccountObject, Fn>;

constexpr platform::Member kMembers[] = {
    {"LastErr", 201, M<&RemoteAccountObject::LastErr>},
    {"Data", 202, M<&RemoteAccountObject::Data>},
    {"New", 203, M<&RemoteAccountObject::New>},
    {"Open", 204, M<&RemoteAccountObject::Open>},
    {"Save", 205, M<&RemoteAccountObject::Save>},
    {"Delete", 206, M<&RemoteAccountObject::Delete>},
    {"SetProperty", 207, M<&RemoteAccountObject::SetProperty>},
    {"GetProperty", 208, M<&RemoteAccountObject::GetProperty>},
    {"DeleteIndex", 209, M<&RemoteAccountObject::DeleteIndex>},
    {"Count", 210, M<&RemoteAccountObject::Count>},
    {"GetSchedule", 211, M<&RemoteAccountObject::GetSchedule>},
    {"SetSchedule", 212, M<&RemoteAccountObject::SetSchedule>},
};

}  // namespace

const platform::ClassInfo kRemoteAccountObjectClass{
    kRemoteAccountObjectProgId, *platform::Guid::Parse("{0C1F6B52-93A4-4E7D-8B20-6D3E5A9F1C84}"),
    "Remote Account Object", kMembers, platform::CreateInstanceOf<RemoteAccountObject>};

RemoteAccountObject::RemoteAccountObject() : ComObject(kRemoteAccountObjectClass) {}

// Leaves last_err_ alone, so Delete can set its result first and still report it afterwards.
void RemoteAccountObject::Reset() {
  record_ = store::RemoteAccountRecord();
  new_ = true;
  index_ = -1;
  loaded_.reset();
}

int32_t RemoteAccountObject::LastErr() { return LastErrValue(); }
int32_t RemoteAccountObject::Data() { return handle_; }

bool RemoteAccountObject::New() {
  Reset();
  last_err_ = 0;
  return true;
}

// An index that resolves to neither a place nor a serial never reaches the load, and LastErr
// becomes kResultUnknown.
bool RemoteAccountObject::Open(int32_t index) {
  // The index means the position the calling thread was told (Count, as
  // GetRACount tells it), as the flat LoadRA reads it.
  const ToldIndex told = ResolveRemoteIndex(index);
  int32_t r = kResultUnknown;
  if (told.kind == ToldIndex::Kind::kPlace || told.kind == ToldIndex::Kind::kSerial) {
    r = LoadRAImpl(index, record_.data(), kRemoteAccountLength,
                   told.kind == ToldIndex::Kind::kSerial ? &told.serial : nullptr);
  }
  last_err_ = r;
  new_ = false;
  index_ = index;
  // Cleared before the result is tested, so a failed Open cannot leave the previous account's
  // serial paired with the new index.
  loaded_.reset();
  if (r >= 0) loaded_ = record_;
  return r >= 0;
}

bool RemoteAccountObject::Save() {
  // Runs ahead of both paths, so an existing account whose local domain was blanked gets the first
  // domain's name too.
  if (record_.GetText(store::remote_offset::kLocalDomain, kLocalDomainCapacity).empty()) {
    record_.SetText(store::remote_offset::kLocalDomain, kLocalDomainCapacity, store::GetDomainEntryName(0));
  }
  if (new_) {
    // The store appends and names the index under one hold of the general
    // lock, and tells the POP3 component once it has let the lock go.
    int32_t at = -1;
    uint64_t serial = 0;
    const int32_t r = AddRAImpl(record_.data(), kRemoteAccountLength, &at, &serial);
    last_err_ = r;
    if (r >= 0) {
      index_ = at;
      // Must precede the copy into loaded_: later Save and Delete calls take the serial from
      // there.
      record_.SetStoredSerial(serial);  // the account it is from now on
      loaded_ = record_;
    }
    // Cleared even when the append failed; another Save then takes the rewrite path with index_
    // still -1 and no serial, until New starts over.
    new_ = false;
    return last_err_ >= 0;
  }
  const std::optional<uint64_t> serial = loaded_ ? std::optional<uint64_t>(loaded_->Serial()) : std::nullopt;
  // Starts as the known index and comes back as the account's present one: opened at 3 and since
  // shifted to 2, it is saved at 2 and index_ follows.
  int32_t at = index_;
  last_err_ = SaveRAImpl(index_, record_.data(), kRemoteAccountLength, serial ? &*serial : nullptr,
                         loaded_ ? &*loaded_ : nullptr, &at);
  // A failed save keeps the old index and base, so a retry still counts the same edits as changes.
  if (last_err_ >= 0) {
    index_ = at;
    loaded_ = record_;
  }
  return last_err_ >= 0;
}

// The serial is copied out before Reset drops loaded_. Reset runs on failure as well, so the
// object is then a new, empty record.
bool RemoteAccountObject::Delete() {
  const std::optional<uint64_t> serial = loaded_ ? std::optional<uint64_t>(loaded_->Serial()) : std::nullopt;
  const int32_t r = DeleteRAImpl(index_, serial ? &*serial : nullptr);
  last_err_ = r;
  Reset();
  return r >= 0;
}

bool RemoteAccountObject::DeleteIndex(int32_t index) {
  const int32_t r = DeleteRAExport(index);
  last_err_ = r;
  return r >= 0;
}

int32_t RemoteAccountObject::Count() { return GetRACountExport(); }

// A command that does not resolve returns its failure early and leaves LastErr as it was. Text is
// cut to 255 except for the whole-record id, which needs its full length.
Outcome<bool> RemoteAccountObject::SetProperty(platform::Variant command, platform::Variant value) {
  auto resolved = ResolveCommand(command, &value);
  if (resolved.failure) return *resolved.failure;
  const auto [id, type] = resolved.value;
  const std::string bytes = VariantToSettingBuffer(
      value, type, id == store::kRemoteWholeRecordId ? TextLimit::kWhole : TextLimit::kCut255);
  const int32_t r =
      SetRASettingImpl(record_.data(), kRemoteAccountLength, id, bytes.data(), static_cast<int32_t>(bytes.size()));
  last_err_ = r;
  return r >= 0;
}

Outcome<platform::Variant> RemoteAccountObject::GetProperty(platform::Variant command) {
  auto resolved = ResolveCommand(command, nullptr);
  if (resolved.failure) return *resolved.failure;
  const auto [id, type] = resolved.value;
  std::array<char, kGetBuffer> buffer{};
  const int32_t r = GetRASettingImpl(record_.data(), kRemoteAccountLength, id, buffer.data(), kGetBuffer);
  last_err_ = r;
  if (r < 0) return platform::Variant();
  // A non-negative result is the byte count, so just that part of the buffer is converted.
  return SettingBufferToVariant(type, std::string_view(buffer.data(), static_cast<size_t>(r)));
}

// The lambda lends the shared transfer code access to record_; its results are not put in
// last_err_ here.
Outcome<platform::Variant> RemoteAccountObject::GetSchedule(platform::Variant command) {
  return GetScheduleTransfer(command, [&](int32_t id, void* buffer, int32_t length) {
    return GetRASettingImpl(record_.data(), kRemoteAccountLength, id, buffer, length);
  });
}

Outcome<bool> RemoteAccountObject::SetSchedule(platform::Variant command, platform::Variant schedule) {
  return SetScheduleTransfer(command, schedule, [&](int32_t id, const void* value, int32_t length) {
    return SetRASettingImpl(record_.data(), kRemoteAccountLength, id, value, length);
  });
}

}  // namespace api
