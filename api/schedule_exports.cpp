#include "api/schedule_exports.h"

#include <cmath>
#include <cstring>
#include <string>

#include "api/library.h"
#include "api/marshal.h"
#include "base/codecs/compression.h"
#include "store/config/schedule_record.h"

namespace api {

namespace {

using base::FieldKind;
constexpr double kSecondsPerDay = 86400.0;

bool ItemId(int32_t id) { return id >= 2 && id <= 14; }

// The low 32 bits of a finite double made whole by `whole` (trunc or
// round); 0 for NaN and infinities, the int64 range bounds past it.
uint32_t Low32(double value, double (*whole)(double)) {
  if (!std::isfinite(value)) return 0;
  const double w = whole(value);
  if (w >= 9.2e18) return static_cast<uint32_t>(INT64_MAX);
  if (w <= -9.2e18) return static_cast<uint32_t>(INT64_MIN);
  return static_cast<uint32_t>(static_cast<int64_t>(w));
}

// A stored time of day (a fraction of a day) in whole seconds, rounded to
// the nearest: a time at or past 86 399.5 s (also a corrupt one of a day
// or more) reads as the day's last second, 86 399, never as 86 400.
uint32_t TimeOfDaySeconds(double day_fraction) {
  constexpr double kLastSecond = kSecondsPerDay - 1;
  const double seconds = day_fraction * kSecondsPerDay;
  if (seconds >= kLastSecond + 0.5) return static_cast<uint32_t>(kLastSecond);
  return Low32(seconds, std::round);
}

// The checks both calls share: 0 when the call may go on.
int32_t Check(const void* record, int32_t record_length, int32_t item, int32_t id) {
  if (!IsInitialised()) return kResultNotInitialised;
  if (record == nullptr || record_length < kScheduleRecordLength) return kResultTooSmall;
  if (ItemId(id) && (item < 0 || item >= store::kScheduleItems)) return kResultTooSmall;
  return kResultOk;
}

}  // namespace

int32_t GetScheduleSettingImpl(const void* record, int32_t record_length, int32_t item, int32_t id, void* buffer,
                               int32_t length) {
  if (int32_t r = Check(record, record_length, item, id); r != kResultOk) return r;
  store::ScheduleRecord s;
  std::memcpy(s.data(), record, store::kScheduleSize);
  if (id == 0) return PutByte(s.GetByte(2), buffer, length);
  if (id == kScheduleWholeRecordId) return PutText(base::RecordToText(s.span()), buffer, length);
  const base::FieldDef* f = store::FindScheduleItemField(id);
  if (f == nullptr) return kResultUnknown;
  const uint32_t at = store::ScheduleRecord::ItemOffset(item) + f->offset;
  switch (f->kind) {
    case FieldKind::kBool: return PutByte(s.GetByte(at), buffer, length);
    case FieldKind::kByte: return PutInteger(s.GetByte(at), buffer, length);
    case FieldKind::kInt32: return PutInteger(s.GetU32(at), buffer, length);
    case FieldKind::kDouble:
      if (id == 10) return PutInteger(TimeOfDaySeconds(s.GetDate(at)), buffer, length);
      return PutInteger(Low32(s.GetDate(at), std::trunc), buffer, length);
    default: return kResultUnknown;
  }
}

int32_t SetScheduleSettingImpl(void* record, int32_t record_length, int32_t item, int32_t id, const void* value,
                               int32_t length) {
  if (int32_t r = Check(record, record_length, item, id); r != kResultOk) return r;
  store::ScheduleRecord s;
  std::memcpy(s.data(), record, store::kScheduleSize);
  int32_t result = kResultOk;
  if (id == 0) {
    s.SetByte(2, TakeBoolean(value, length));
  } else if (id == kScheduleWholeRecordId) {
    (void)base::TextToRecord(TakeText(value, length), s.span());
  } else if (const base::FieldDef* f = store::FindScheduleItemField(id)) {
    const uint32_t at = store::ScheduleRecord::ItemOffset(item) + f->offset;
    const auto signed_value = static_cast<int32_t>(TakeInteger(value, length));
    switch (f->kind) {
      case FieldKind::kBool: s.SetByte(at, TakeBoolean(value, length)); break;
      case FieldKind::kByte: s.SetByte(at, static_cast<uint8_t>(signed_value)); break;
      case FieldKind::kInt32: s.SetI32(at, signed_value); break;
      case FieldKind::kDouble:
        s.SetDate(at, id == 10 ? signed_value / kSecondsPerDay : static_cast<double>(signed_value));
        break;
      default: result = kResultUnknown; break;
    }
  } else {
    result = kResultUnknown;
  }
  std::memcpy(record, s.data(), store::kScheduleSize);
  return result;
}

}  // namespace api
