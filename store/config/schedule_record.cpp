#include "store/config/schedule_record.h"

#include <array>
#include <cstring>
#include <vector>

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

namespace {

using Item = std::array<std::byte, kScheduleItemSize>;

Item ItemAt(const ScheduleRecord& s, int32_t index) {
  Item item;
  std::memcpy(item.data(), s.data() + ScheduleRecord::ItemOffset(index), kScheduleItemSize);
  return item;
}

std::vector<Item> ItemsOf(const ScheduleRecord& s) {
  std::vector<Item> items;
  for (int32_t i = 0; i < s.ItemsInUse(); ++i) items.push_back(ItemAt(s, i));
  return items;
}

const std::vector<base::MergeUnit>& ItemUnits() {
  static const std::vector<base::MergeUnit> units = base::MergeUnitsOf(kScheduleItemFields, kScheduleItemSize);
  return units;
}

}  // namespace

bool MergeScheduleChanges(const ScheduleRecord& base, const ScheduleRecord& mine, ScheduleRecord& target) {
  // The header bytes but the count, as fields.
  static const base::MergeUnit header[] = {{2, 1}, {3, 1}};
  (void)base::MergeChangedUnits(header, base.span(), mine.span(), target.span());

  const std::vector<Item> was = ItemsOf(base);
  const std::vector<Item> now = ItemsOf(mine);
  std::vector<Item> stored = ItemsOf(target);
  if (was == now) return true;

  // Which item of `mine` each base item became (-1: removed). With as many
  // items or more the places pair up and the rest were added; with fewer,
  // a base item whose bytes the next item of `mine` does not hold was
  // removed while more base items are left than items of `mine`.
  const size_t nb = was.size(), nm = now.size();
  std::vector<int32_t> became(nb, -1);
  size_t j = 0;
  for (size_t i = 0; i < nb; ++i) {
    if (j < nm && (now[j] == was[i] || nb - i <= nm - j)) became[i] = static_cast<int32_t>(j++);
  }
  const size_t added_from = nm >= nb ? nb : j;

  // Each base item's stored item: the first one not taken that holds its
  // bytes, else the one at its place when that is not taken.
  std::vector<bool> taken(stored.size(), false);
  std::vector<int32_t> at(nb, -1);
  for (size_t i = 0; i < nb; ++i) {
    for (size_t k = 0; k < stored.size(); ++k) {
      if (!taken[k] && stored[k] == was[i]) {
        at[i] = static_cast<int32_t>(k);
        taken[k] = true;
        break;
      }
    }
  }
  for (size_t i = 0; i < nb; ++i) {
    // Only a changed item follows its place: a removed one goes only when
    // it is still stored as the caller saw it.
    if (at[i] >= 0 || became[i] < 0 || i >= stored.size() || taken[i]) continue;
    at[i] = static_cast<int32_t>(i);
    taken[i] = true;
  }

  std::vector<bool> drop(stored.size(), false);
  for (size_t i = 0; i < nb; ++i) {
    if (at[i] < 0) continue;  // another writer removed or changed it
    if (became[i] < 0) {
      drop[static_cast<size_t>(at[i])] = true;
      continue;
    }
    const Item& want = now[static_cast<size_t>(became[i])];
    if (want == was[i]) continue;
    (void)base::MergeChangedUnits(ItemUnits(), was[i], want, stored[static_cast<size_t>(at[i])]);
  }
  std::vector<Item> result;
  for (size_t k = 0; k < stored.size(); ++k) {
    if (!drop[k]) result.push_back(stored[k]);
  }
  for (size_t m = added_from; m < nm; ++m) result.push_back(now[m]);
  const bool fits = result.size() <= static_cast<size_t>(kScheduleItems);
  if (!fits) result.resize(kScheduleItems);
  for (size_t k = 0; k < result.size(); ++k) {
    std::memcpy(target.data() + ScheduleRecord::ItemOffset(static_cast<int32_t>(k)), result[k].data(),
                kScheduleItemSize);
  }
  target.SetU16(0, static_cast<uint16_t>(result.size()));
  return fits;
}

bool MergeScheduleAt(uint32_t offset, std::span<const std::byte> base, std::span<const std::byte> mine,
                     std::span<const std::byte> stored, std::span<std::byte> target) {
  auto at = [&](std::span<const std::byte> rec) {
    ScheduleRecord s;
    std::memcpy(s.data(), rec.data() + offset, kScheduleSize);
    return s;
  };
  ScheduleRecord merged = at(stored);
  (void)MergeScheduleChanges(at(base), at(mine), merged);
  if (std::memcmp(target.data() + offset, merged.data(), kScheduleSize) == 0) return false;
  std::memcpy(target.data() + offset, merged.data(), kScheduleSize);
  return true;
}

}  // namespace store
