// domain_table.h - the in-memory table of the served mail domains.
//
// One 96-byte entry per domain, as "domains.cfg" stores them: a short text of
// at most 91 bytes (the lower-case domain name) and an IPv4 binding in
// network byte order (0.0.0.0 none, 255.255.255.255 listed in the domain's
// "bind.dat"). Entry 0 is the primary domain. The entry count is kept in the
// settings record (offset 7020) and stored with "settings.cfg".
//
//   store::DomainTable t = store::LoadDomainTable({file_bytes, count, false, legacy});
//   int32_t i = t.Find("example.com");       // -1 when absent
//   t.Append("Other.Example");               // stored as "other.example"
//   std::string bytes = t.Serialize();       // count x 96 bytes, raw
//
// Policies:
// - Names are byte strings (UTF-8), cut to 91 bytes without splitting a
//   UTF-8 sequence, lower-cased in ASCII only. Find compares exactly (the
//   caller lower-cases); the first entry of a name wins, as in a scan.
// - Every change gives the table a new generation number, unique across all
//   tables of the process, so that a cache can tell whether an answer it
//   remembers still belongs to the table it sees.
// - Not synchronised itself: the configuration store keeps the one live
//   table under its reader-writer lock (store/config/config.h); lookups there run
//   under the shared lock, changes under the exclusive one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace store {

inline constexpr size_t kDomainEntrySize = 96;
inline constexpr size_t kDomainNameCapacity = 91;
inline constexpr size_t kDomainAddressOffset = 92;
// The address of an entry whose binding is listed in the domain's "bind.dat".
inline constexpr uint32_t kAddressListed = 0xFFFFFFFFu;

// The older layouts: 32-byte entries whose name holds at most 31 bytes, and
// the table that followed byte 20344 of an old "settings.cfg".
inline constexpr size_t kOldDomainEntrySize = 32;
inline constexpr size_t kOldDomainNameCapacity = 31;
inline constexpr size_t kLegacyDomainTableOffset = 20344;
// The even older list inside the settings record: 100 names of at most 127
// bytes; a table rebuilt from it takes at most this many.
inline constexpr int32_t kLegacyDomainListEntries = 100;

// The most entries a table takes from a file or the account database; a
// larger count in a stored record is not believed.
inline constexpr int32_t kMaxDomainEntries = 1 << 20;

using DomainEntry = std::array<std::byte, kDomainEntrySize>;

class DomainTable {
 public:
  DomainTable();

  // Replaces the table with min(`count`, bytes / 96) entries taken from
  // `bytes` (so the count never exceeds what the bytes hold); names are
  // lower-cased. A count of 0 or below gives an empty table.
  void LoadFromBytes(std::span<const std::byte> bytes, int32_t count);
  void Clear();

  int32_t Count() const { return static_cast<int32_t>(entries_.size()); }
  // The name of entry `index`; '' for an index outside 0..Count()-1.
  std::string Name(int32_t index) const;
  // The IPv4 binding of entry `index` as a number whose high byte is the
  // first octet; 0 for an index outside the table.
  uint32_t Address(int32_t index) const;
  // The index of the first entry named exactly `name`; -1 when none is.
  int32_t Find(std::string_view name) const;

  // Appends an entry (name lower-cased and cut to 91 bytes, no binding).
  void Append(std::string_view name);
  // Stores `name` (lower-cased, cut to 91 bytes) into entry `index`; false
  // for an index outside the table (nothing changes).
  bool SetName(int32_t index, std::string_view name);
  // Stores `address` (high byte = first octet) into entry `index`; false
  // for an index outside the table.
  bool SetAddress(int32_t index, uint32_t address);
  // Removes entry `index`; the later entries (name and binding) move down
  // one place. False for an index outside the table (nothing changes).
  bool Remove(int32_t index);

  // A number that changes with every change of the table; equal numbers
  // mean equal contents.
  uint64_t Generation() const { return generation_; }

  // The table as "domains.cfg" stores it: Count() x 96 raw bytes.
  std::string Serialize() const;
  const std::vector<DomainEntry>& Entries() const { return entries_; }

 private:
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  void Touch();
  void RebuildIndex();

  std::vector<DomainEntry> entries_;
  // name -> index of its first entry.
  std::unordered_map<std::string, int32_t, NameHash, std::equal_to<>> index_;
  uint64_t generation_;
};

// What the settings load knows when it builds the table.
struct DomainTableSource {
  // "domains.cfg" as read, or the unscrambled tail of an old "settings.cfg".
  std::span<const std::byte> bytes;
  // The entry count of the settings record (offset 7020).
  int32_t count = 0;
  // The layout flag (offset 7001) is 0: entries are in the 32-byte layout.
  bool old_layout = false;
  // The names of the older list in the settings record (offset 7024), in
  // order; only the first kLegacyDomainListEntries are looked at.
  std::span<const std::string> legacy_names;
};

// Builds the domain table the settings load installs:
// 1. min(count, bytes / entry size) entries are read, the entry size being
//    32 bytes in the old layout (each name, at most 31 bytes, moves into a
//    96-byte entry with no binding) and 96 bytes otherwise; names are
//    lower-cased.
// 2. When the count is above 0 and the first entry is missing or has an
//    empty name, the table is rebuilt from the first min(count, 100) names
//    of the older list (empty names skipped) when its first name is not
//    empty, and is empty otherwise. A table rebuilt so is already in the
//    96-byte layout.
// The caller stores the result's Count() as the new entry count and sets
// the layout flag.
DomainTable LoadDomainTable(const DomainTableSource& source);

}  // namespace store
