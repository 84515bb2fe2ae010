/*
 * Keeps the served domains as fixed-size raw entries and, beside them, an index from name to
 * position for lookups. Changes go to the entries first or keep the index in step, and each ends
 * by drawing a new generation number. LoadDomainTable builds a table from the stored bytes in
 * either layout and falls back on an older list of names when the first entry is missing or
 * unnamed.
 */
#include "store/domains/domain_table.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "base/ascii.h"
#include "base/record.h"

namespace store {

namespace {

// Generations are drawn from one counter, so no two states of any two
// tables share a number.
std::atomic<uint64_t> g_next_generation{1};

// Relaxed order is enough: fetch_add alone makes the numbers unique, and no other data is
// published through the counter.
uint64_t NextGeneration() { return g_next_generation.fetch_add(1, std::memory_order_relaxed); }

void StoreName(DomainEntry& e, std::string_view name) {
  base::StoreShortText(e, 0, kDomainNameCapacity, base::LowerAscii(name));
}

std::string EntryName(const DomainEntry& e) { return base::LoadShortText(e, 0, kDomainNameCapacity); }

}  // namespace

DomainTable::DomainTable() : generation_(NextGeneration()) {}

void DomainTable::Touch() { generation_ = NextGeneration(); }

void DomainTable::RebuildIndex() {
  index_.clear();
  index_.reserve(entries_.size());
  // emplace does not replace an existing key, so of two entries with one name the lower index
  // stays.
  for (size_t i = 0; i < entries_.size(); ++i) index_.emplace(EntryName(entries_[i]), static_cast<int32_t>(i));
}

void DomainTable::LoadFromBytes(std::span<const std::byte> bytes, int32_t count) {
  entries_.clear();
  if (count > 0) {
    // A count of 5 with 200 bytes gives min(5, 200 / 96) = 2 entries; the 8 bytes left over are
    // ignored.
    size_t n = std::min<size_t>(static_cast<size_t>(count), bytes.size() / kDomainEntrySize);
    entries_.resize(n);
    for (size_t i = 0; i < n; ++i) {
      std::memcpy(entries_[i].data(), bytes.data() + i * kDomainEntrySize, kDomainEntrySize);
      // Stores the name back in lower case, since Find compares exactly and the bytes may hold
      // capitals.
      StoreName(entries_[i], EntryName(entries_[i]));
    }
  }
  RebuildIndex();
  Touch();
}

void DomainTable::Clear() {
  entries_.clear();
  index_.clear();
  Touch();
}

std::string DomainTable::Name(int32_t index) const {
  if (index < 0 || index >= Count()) return {};
  return EntryName(entries_[static_cast<size_t>(index)]);
}

uint32_t DomainTable::Address(int32_t index) const {
  if (index < 0 || index >= Count()) return 0;
  return base::LoadBE32(entries_[static_cast<size_t>(index)], kDomainAddressOffset);
}

int32_t DomainTable::Find(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? -1 : it->second;
}

void DomainTable::Append(std::string_view name) {
  DomainEntry e{};
  StoreName(e, name);
  // Count() is still the old size and so the position the entry is about to get; the index must be
  // filled before the push.
  index_.emplace(EntryName(e), Count());  // keeps an earlier entry of the name
  entries_.push_back(e);
  Touch();
}

bool DomainTable::SetName(int32_t index, std::string_view name) {
  if (index < 0 || index >= Count()) return false;
  StoreName(entries_[static_cast<size_t>(index)], name);
  // A full rebuild is needed because the old name may have hidden a later entry of the same name,
  // which must now be found.
  RebuildIndex();
  Touch();
  return true;
}

bool DomainTable::SetAddress(int32_t index, uint32_t address) {
  if (index < 0 || index >= Count()) return false;
  // The index holds names only, so it stays valid here.
  base::StoreBE32(entries_[static_cast<size_t>(index)], kDomainAddressOffset, address);
  Touch();
  return true;
}

bool DomainTable::Remove(int32_t index) {
  if (index < 0 || index >= Count()) return false;
  entries_.erase(entries_.begin() + index);
  // Every entry behind the removed one has moved down, so the stored positions are out of date.
  RebuildIndex();
  Touch();
  return true;
}

std::string DomainTable::Serialize() const {
  std::string out(entries_.size() * kDomainEntrySize, '\0');
  for (size_t i = 0; i < entries_.size(); ++i) {
    std::memcpy(out.data() + i * kDomainEntrySize, entries_[i].data(), kDomainEntrySize);
  }
  return out;
}

DomainTable LoadDomainTable(const DomainTableSource& source) {
  DomainTable table;
  if (source.count <= 0) return table;
  const size_t count = static_cast<size_t>(source.count);
  if (source.old_layout) {
    // Each 32-byte entry is a name of at most 31 bytes; it moves into a
    // zeroed 96-byte entry.
    size_t n = std::min(count, source.bytes.size() / kOldDomainEntrySize);
    // The new elements are zero, so each converted entry has the address 0, no binding.
    std::vector<std::byte> converted(n * kDomainEntrySize);
    for (size_t i = 0; i < n; ++i) {
      std::string name = base::LoadShortText(source.bytes.subspan(i * kOldDomainEntrySize, kOldDomainEntrySize), 0,
                                             kOldDomainNameCapacity);
      base::StoreShortText(std::span(converted).subspan(i * kDomainEntrySize, kDomainEntrySize), 0, kDomainNameCapacity,
                           name);
    }
    // The count may exceed the converted entries; LoadFromBytes limits it again by the size of the
    // bytes.
    table.LoadFromBytes(converted, source.count);
  } else {
    table.LoadFromBytes(source.bytes, source.count);
  }
  // An unnamed first entry rejects the whole table, even if later entries have names.
  if (table.Count() > 0 && !table.Name(0).empty()) return table;

  // The domains are still in the settings' older list (or nowhere).
  table.Clear();
  if (source.legacy_names.empty() || source.legacy_names[0].empty()) return table;
  // Empty names use up places within this limit: with a count of 3, the names "a", "" and "c" give
  // two entries, and a fourth is not looked at.
  size_t n = std::min({count, static_cast<size_t>(kLegacyDomainListEntries), source.legacy_names.size()});
  for (size_t i = 0; i < n; ++i) {
    if (!source.legacy_names[i].empty()) table.Append(source.legacy_names[i]);
  }
  return table;
}

}  // namespace store
