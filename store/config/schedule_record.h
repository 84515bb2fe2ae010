// schedule_record.h - the 284-byte schedule record.
//
// A schedule tells a server component when to run a recurring task. Five
// live inside the settings record (setting ids 149, 321, 355, 374, 382) and
// one inside every remote account (setting id 246). Layout: a 16-bit item
// count (0 to 7), an on/off byte for the whole schedule, one reserved byte,
// then seven items of 40 bytes from byte 4. A new schedule is 284 zero bytes.
//
//   store::ScheduleRecord s;
//   int32_t current = 0;
//   s.AddItem(current);                       // count 1, current 0
//   s.SetDate(store::ScheduleRecord::ItemOffset(0) + 8, 0.5);  // noon
//   const base::FieldDef* f = store::FindScheduleItemField(10);  // time of day
//
// What the item fields mean belongs to the components that run the tasks;
// this module only knows their kinds. Item-list edits never clear bytes: an
// item that comes back into use shows what its place held. Plain value, not
// synchronised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/record.h"

namespace store {

inline constexpr size_t kScheduleSize = 284;
inline constexpr int32_t kScheduleItems = 7;
inline constexpr uint32_t kScheduleItemSize = 40;
inline constexpr uint32_t kScheduleFirstItem = 4;
// The settings' ids of the schedules that live in the settings record.
inline constexpr int32_t kSettingsScheduleIds[] = {149, 321, 355, 374, 382};
// The setting id of the whole schedule as a compressed record text.
inline constexpr int32_t kScheduleWholeRecordId = 15;

// The header of the record (ids 0 and the count, which has none).
inline constexpr base::FieldDef kScheduleFields[] = {
    {0, base::FieldKind::kUInt16, 2, -1, "ItemCount"},
    {2, base::FieldKind::kBool, 1, 0, "Enabled"},
    {3, base::FieldKind::kRaw, 1, -1, "Reserved3"},
    {4, base::FieldKind::kRaw, kScheduleItems * kScheduleItemSize, -1, "Items"},
};
static_assert(base::FieldsFit(kScheduleFields, kScheduleSize));

// One item, offsets within the item. Id 10 is a time of day as a fraction
// of a day; ids 13 and 14 are numbers kept as doubles.
inline constexpr base::FieldDef kScheduleItemFields[] = {
    {0, base::FieldKind::kBool, 1, 8, "Flag8"},
    {1, base::FieldKind::kBool, 1, 2, "Flag2"},
    {2, base::FieldKind::kBool, 1, 3, "Flag3"},
    {3, base::FieldKind::kBool, 1, 4, "Flag4"},
    {4, base::FieldKind::kBool, 1, 5, "Flag5"},
    {5, base::FieldKind::kBool, 1, 6, "Flag6"},
    {6, base::FieldKind::kBool, 1, 7, "Flag7"},
    {7, base::FieldKind::kByte, 1, 9, "Number9"},
    {8, base::FieldKind::kDouble, 8, 10, "TimeOfDay"},
    {16, base::FieldKind::kInt32, 4, 11, "Number11"},
    {20, base::FieldKind::kBool, 1, 12, "Flag12"},
    {21, base::FieldKind::kRaw, 3, -1, "Reserved21"},
    {24, base::FieldKind::kDouble, 8, 13, "Number13"},
    {32, base::FieldKind::kDouble, 8, 14, "Number14"},
};
static_assert(base::FieldsFit(kScheduleItemFields, kScheduleItemSize));
static_assert(kScheduleFirstItem + kScheduleItems * kScheduleItemSize == kScheduleSize);

// The item row with setting id `id` (2 to 14), or nullptr.
constexpr const base::FieldDef* FindScheduleItemField(int32_t id) {
  return base::FindFieldById(kScheduleItemFields, id);
}

class ScheduleRecord : public base::FixedRecord<kScheduleSize> {
 public:
  // Byte offset of item `item` (0 to 6) in the record.
  static constexpr uint32_t ItemOffset(int32_t item) {
    return kScheduleFirstItem + static_cast<uint32_t>(item) * kScheduleItemSize;
  }

  // The stored item count as it is (a corrupt record may hold more than 7).
  uint16_t ItemCount() const { return GetU16(0); }
  // The count clamped to 0..7: the items that can be in use.
  int32_t ItemsInUse() const { return ItemCount() > kScheduleItems ? kScheduleItems : ItemCount(); }
  // Sets the count when `count` is 0 to 7; true then, false (nothing
  // changed) otherwise. No item is cleared or filled.
  bool SetItemCount(int32_t count);

  // One more item in use, `current` := the new item. False, nothing changed,
  // when seven are in use.
  bool AddItem(int32_t& current);
  // Removes item `index`: the items after it move down by one place, the
  // count drops by one, `current` := 0. False, nothing changed, when
  // `index` is not an item in use.
  bool DeleteItem(int32_t index, int32_t& current);

  // `current` := `index` when it is 0 to 6 (also past the count: a caller
  // may edit an item before raising the count). False, nothing changed,
  // for any other index.
  static bool SelectItem(int32_t index, int32_t& current);

  friend bool operator==(const ScheduleRecord&, const ScheduleRecord&) = default;
};

// Puts what a caller changed onto a schedule as it is stored now: the
// caller made `mine` from `base` (the copy it loaded), `target` is the
// schedule as stored. The on/off and reserved bytes merge as fields; the
// items merge item by item: an item the caller changed gets the fields it
// changed in the stored item it came from (the same bytes as its base item,
// else the same place), an item it removed goes when it is still stored
// unchanged, an item it added (the items past the base's count) is appended.
// Items another writer added, removed or changed keep that writer's
// changes. True when every change was put; false when the added items
// would make more than seven: `target` then holds the first seven. Bytes
// past the stored count are never cleared.
bool MergeScheduleChanges(const ScheduleRecord& base, const ScheduleRecord& mine, ScheduleRecord& target);
// MergeScheduleChanges of the schedules at `offset` of three copies of a
// record that holds one (the settings record): `target`'s schedule becomes
// `stored`'s with what `mine` changed from `base`. All four spans hold the
// whole record. True when `target`'s schedule was changed.
bool MergeScheduleAt(uint32_t offset, std::span<const std::byte> base, std::span<const std::byte> mine,
                     std::span<const std::byte> stored, std::span<std::byte> target);

}  // namespace store
