// domain_table.h - the in-memory table of the served mail domains.
//
// One 96-byte entry per domain, as "domains.cfg" stores them: a short text of
// at most 91 bytes (the lower-case domain name) and an IPv4 binding in
// network byte order (0.0.0.0 none, 255.255.255.255 listed in the domain's
// "bind.dat"). Entry 0 is the primary domain. The entry count is kept in the
// settings record (offset 7020) and stored with "settings.cfg".
//
//   store::DomainTable t;
//   t.LoadFromBytes(file_bytes, count);     // what "domains.cfg" holds
//   std::string first = t.Name(0);
//   std::string bytes = t.Serialize();       // count x 96 bytes, raw
//
// Not synchronised itself: the configuration store guards it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace store {

inline constexpr size_t kDomainEntrySize = 96;
inline constexpr size_t kDomainNameCapacity = 91;
inline constexpr size_t kLegacyDomainTableOffset = 20344;  // in an old "settings.cfg"

using DomainEntry = std::array<std::byte, kDomainEntrySize>;

class DomainTable {
 public:
  // Replaces the table with `count` entries taken from `bytes` (entries the
  // bytes do not reach are dropped, so the count never exceeds what the file
  // holds); names are lower-cased.
  void LoadFromBytes(std::span<const std::byte> bytes, int32_t count);
  void Clear() { entries_.clear(); }

  int32_t Count() const { return static_cast<int32_t>(entries_.size()); }
  // The name of entry `index`; '' for an index outside the table.
  std::string Name(int32_t index) const;
  // The raw IPv4 binding of entry `index` (network byte order), 0 outside.
  uint32_t Address(int32_t index) const;
  // Appends an entry (name cut to 91 bytes, lower-cased, no binding).
  void Append(std::string_view name);
  std::vector<DomainEntry>& Entries() { return entries_; }
  const std::vector<DomainEntry>& Entries() const { return entries_; }

  // The table as "domains.cfg" stores it: Count() x 96 raw bytes.
  std::string Serialize() const;

 private:
  std::vector<DomainEntry> entries_;
};

}  // namespace store
