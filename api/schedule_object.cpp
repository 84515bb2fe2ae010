/*
 * Wraps one schedule record in an automation object and moves such objects in and out of
 * schedule-valued settings. The member table routes calls by name or number to the methods;
 * property reads and writes resolve the command to an id and type, then go through the flat
 * schedule calls on the selected item. The two transfer functions at the end copy a whole record
 * between an object and a caller's getter or setter, holding the object's mutex only for the copy.
 */
#include "api/schedule_object.h"

#include <array>
#include <cstring>
#include <mutex>

#include "api/marshal.h"
#include "api/schedule_exports.h"

namespace api {

namespace {

constexpr int32_t kGetBuffer = 255;  // the property read's buffer

template <auto Fn>
constexpr platform::MemberHandler M = MethodThunk<ScheduleObject, Fn>;

// Count is the one entry with a getter and a setter; the rest are plain methods. The numbers are
// the dispatch ids a client may have bound to, so they must stay with their names.
constexpr platform::Member kMembers[] = {
    {"LastErr", 201, M<&ScheduleObject::LastErr>},
    {"Data", 202, M<&ScheduleObject::Data>},
    {"Add", 203, M<&ScheduleObject::Add>},
    {"Delete", 204, M<&ScheduleObject::Delete>},
    {"Select", 205, M<&ScheduleObject::Select>},
    {"GetProperty", 207, M<&ScheduleObject::GetProperty>},
    {"SetProperty", 208, M<&ScheduleObject::SetProperty>},
    {"Count", 206, PropertyThunk<ScheduleObject, &ScheduleObject::Count, &ScheduleObject::SetCount>},
};

}  // namespace

// The parsed result is dereferenced at once, so the text must stay a well-formed GUID.
const platform::ClassInfo kScheduleObjectClass{kScheduleObjectProgId,
                                               *platform::Guid::Parse("{5B0C7E0A-8D52-4C39-A1B6-0F4E2D9C7A31}"),
                                               "Schedule Object", kMembers,
                                               platform::CreateInstanceOf<ScheduleObject>};

ScheduleObject::ScheduleObject() : ComObject(kScheduleObjectClass) {}

int32_t ScheduleObject::LastErr() { return LastErrValue(); }
int32_t ScheduleObject::Data() { return handle_; }
// The record updates current_ itself here and in Delete and Select, which keeps the selection in
// step with the items.
bool ScheduleObject::Add() { return record_.AddItem(current_); }
bool ScheduleObject::Delete(int32_t index) { return record_.DeleteItem(index, current_); }
bool ScheduleObject::Select(int32_t index) { return store::ScheduleRecord::SelectItem(index, current_); }
int32_t ScheduleObject::Count() { return record_.ItemsInUse(); }
// The answer is dropped: a count outside 0 to 7 leaves the record alone and the property put still
// succeeds.
void ScheduleObject::SetCount(int32_t value) { (void)record_.SetItemCount(value); }

Outcome<platform::Variant> ScheduleObject::GetProperty(platform::Variant command) {
  auto resolved = ResolveCommand(command, nullptr);
  if (resolved.failure) return *resolved.failure;
  const auto [id, type] = resolved.value;
  std::array<char, kGetBuffer> buffer{};
  const int32_t r =
      GetScheduleSettingImpl(record_.data(), kScheduleRecordLength, current_, id, buffer.data(), kGetBuffer);
  // Keeps the raw result, so a successful read leaves its byte count here, for example 4, and a
  // failed one its negative code. A command that does not resolve returns earlier and leaves the
  // old value.
  last_err_ = r;
  if (r < 0) return platform::Variant();
  // The view is cut to the r bytes written; the rest of the buffer is not part of the value.
  return SettingBufferToVariant(type, std::string_view(buffer.data(), static_cast<size_t>(r)));
}

Outcome<bool> ScheduleObject::SetProperty(platform::Variant command, platform::Variant value) {
  auto resolved = ResolveCommand(command, &value);
  if (resolved.failure) return *resolved.failure;
  const auto [id, type] = resolved.value;
  // Only the whole-record text goes through uncut, since a shortened compressed text could not
  // restore the record.
  const std::string bytes =
      VariantToSettingBuffer(value, type, id == kScheduleWholeRecordId ? TextLimit::kWhole : TextLimit::kCut255);
  const int32_t r = SetScheduleSettingImpl(record_.data(), kScheduleRecordLength, current_, id, bytes.data(),
                                           static_cast<int32_t>(bytes.size()));
  last_err_ = r;
  return r >= 0;
}

Outcome<platform::Variant> GetScheduleTransfer(const platform::Variant& command, const ScheduleGetter& get) {
  auto resolved = ResolveCommand(command, nullptr);
  if (resolved.failure) return *resolved.failure;
  // The class must be registered before CreateObject can find it by its ProgID.
  EnsureComClassesRegistered();
  platform::Ref<platform::AutoObject> made;
  const platform::HRESULT hr = platform::CreateObject(kScheduleObjectProgId, &made);
  auto* schedule = dynamic_cast<ScheduleObject*>(made.get());
  // The cast also yields null when creation reported success but gave another class; that case is
  // answered with E_UNEXPECTED below.
  if (platform::Failed(hr) || schedule == nullptr) {
    std::optional<platform::ErrorInfo> info = platform::GetErrorInfo();
    return MethodFailure{info ? info->description : platform::HResultText(hr),
                         platform::Failed(hr) ? hr : platform::E_UNEXPECTED};
  }
  store::ScheduleRecord rec;
  // The exact length is what marks a setting as a schedule. A text setting or an error code gives
  // another number, and the new object is then released unused.
  if (get(resolved.value.first, rec.data(), kScheduleRecordLength) != kScheduleRecordLength) {
    return platform::Variant();
  }
  {
    std::lock_guard<std::mutex> lock(schedule->mutex());
    schedule->set_record(rec);
  }
  return platform::Variant::Dispatch(std::move(made));
}

Outcome<bool> SetScheduleTransfer(const platform::Variant& command, const platform::Variant& schedule,
                                  const ScheduleSetter& set) {
  auto resolved = ResolveCommand(command, nullptr);
  if (resolved.failure) return *resolved.failure;
  // The type is tested before object() is asked for, and the cast then turns away automation
  // objects of other classes.
  auto* object = schedule.type() == platform::VT_DISPATCH ? dynamic_cast<ScheduleObject*>(schedule.object()) : nullptr;
  if (object == nullptr) return false;
  store::ScheduleRecord rec;
  {
    std::lock_guard<std::mutex> lock(object->mutex());
    // Copied under the lock so that the setter below works on a consistent record and runs without
    // holding the object's mutex.
    rec = object->record();
  }
  return set(resolved.value.first, rec.data(), kScheduleRecordLength) >= 0;
}

}  // namespace api
