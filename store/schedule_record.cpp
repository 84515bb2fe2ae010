/*
 * Edits the item count and the item array inside the record's own bytes; a refused call returns
 * false and changes nothing.
 */
#include "store/schedule_record.h"

#include <cstring>

namespace store {

bool ScheduleRecord::SetItemCount(int32_t count) {
  if (count < 0 || count > kScheduleItems) return false;
  SetU16(0, static_cast<uint16_t>(count));
  return true;
}

bool ScheduleRecord::AddItem(int32_t& current) {
  const int32_t count = ItemsInUse();
  if (count >= kScheduleItems) return false;
  SetU16(0, static_cast<uint16_t>(count + 1));
  current = count;
  return true;
}

bool ScheduleRecord::DeleteItem(int32_t index, int32_t& current) {
  const int32_t count = ItemsInUse();
  if (index < 0 || index >= count) return false;
  const uint32_t from = ItemOffset(index + 1);
  const uint32_t end = ItemOffset(count);
  // With 5 items and index 1, items 2 to 4 move down one slot; deleting the last item moves
  // nothing. The ranges overlap, hence memmove.
  if (end > from) std::memmove(data() + ItemOffset(index), data() + from, end - from);
  SetU16(0, static_cast<uint16_t>(count - 1));
  current = 0;
  return true;
}

bool ScheduleRecord::SelectItem(int32_t index, int32_t& current) {
  if (index < 0 || index >= kScheduleItems) return false;
  current = index;
  return true;
}

}  // namespace store
