/*
 * Keeps the domain table as fixed-size records and moves them to and from raw file bytes. Names
 * are lower-cased on loading and appending, while Serialize copies the records out as they stand.
 */
#include "store/domain_table.h"

#include <algorithm>
#include <cstring>

#include "base/ascii.h"
#include "base/record.h"

namespace store {

namespace {

void LowerName(DomainEntry& e) {
  std::string name = base::LowerAscii(base::LoadShortText(e, 0, kDomainNameCapacity));
  base::StoreShortText(e, 0, kDomainNameCapacity, name);
}

}  // namespace

void DomainTable::LoadFromBytes(std::span<const std::byte> bytes, int32_t count) {
  entries_.clear();
  // Tested before the cast below, which would turn a negative count into a huge size_t.
  if (count <= 0) return;
  // Whole entries only: 200 bytes with a count of 3 give two, and the last 8 bytes are ignored.
  size_t n = std::min<size_t>(static_cast<size_t>(count), bytes.size() / kDomainEntrySize);
  entries_.resize(n);
  for (size_t i = 0; i < n; ++i) {
    std::memcpy(entries_[i].data(), bytes.data() + i * kDomainEntrySize, kDomainEntrySize);
    LowerName(entries_[i]);
  }
}

std::string DomainTable::Name(int32_t index) const {
  if (index < 0 || index >= Count()) return {};
  return base::LoadShortText(entries_[static_cast<size_t>(index)], 0, kDomainNameCapacity);
}

uint32_t DomainTable::Address(int32_t index) const {
  if (index < 0 || index >= Count()) return 0;
  // The binding follows the name's length byte and 91 text bytes: 1 + 91 = 92.
  return base::LoadBE32(entries_[static_cast<size_t>(index)], 92);
}

void DomainTable::Append(std::string_view name) {
  DomainEntry e{};
  base::StoreShortText(e, 0, kDomainNameCapacity, base::LowerAscii(name));
  entries_.push_back(e);
}

std::string DomainTable::Serialize() const {
  std::string out(entries_.size() * kDomainEntrySize, '\0');
  for (size_t i = 0; i < entries_.size(); ++i) {
    std::memcpy(out.data() + i * kDomainEntrySize, entries_[i].data(), kDomainEntrySize);
  }
  return out;
}

}  // namespace store
