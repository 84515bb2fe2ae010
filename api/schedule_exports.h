// schedule_exports.h - single fields of a schedule record held by the caller.
//
// Ids: 0 the whole schedule's switch; 2 to 8 and 12 an item's flags; 9, 11
// an item's numbers; 10 an item's time of day in seconds; 13, 14 an item's
// numbers kept as doubles (whole numbers here); 15 the whole record as a
// compressed record text. `item` (0 to 6) selects the item for ids 2 to 14.
//
//   int32_t r = api::SetScheduleSettingImpl(rec, 284, 0, 10, &seconds, 4);  // 0
//   int32_t n = api::GetScheduleSettingImpl(rec, 284, 0, 10, &out, 4);      // 4
//
// A time of day is stored as a fraction of a day and read back rounded to
// the nearest second, so every whole second written reads back unchanged.
// Stored doubles that are not finite read as 0. Neither call touches the
// item count. Thread-safe for distinct records; the caller owns `record`.
#pragma once

#include <cstdint>

#include "store/config/schedule_record.h"

namespace api {

using store::kScheduleWholeRecordId;

inline constexpr int32_t kScheduleRecordLength = 284;

// Bytes written; -1 unknown id; -3 short record, item out of range or
// buffer too small; -5 not initialised.
int32_t GetScheduleSettingImpl(const void* record, int32_t record_length, int32_t item, int32_t id, void* buffer,
                               int32_t length);
// 0; -1 unknown id (record unchanged); -3 short record or item out of
// range; -5 not initialised.
int32_t SetScheduleSettingImpl(void* record, int32_t record_length, int32_t item, int32_t id, const void* value,
                               int32_t length);

}  // namespace api
