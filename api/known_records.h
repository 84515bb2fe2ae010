// known_records.h - which copy each record the flat exports handed out in
// this process was made from, so that a save writes what its caller
// changed.
//
// A load (or any export that hands a record to a caller) stamps a mark
// (kMarkSize bytes: this process's random key, a holder number and a copy
// number) into bytes of the caller's record that no field reads, and keeps
// the copy it gave, under the record's identity (its serial,
// store/config/record_serial.h, as SerialKey). A save of a record carrying
// the mark knows its base exactly: the copy the load gave, or what that
// same holder saved last (so x, y, x from one buffer is a change each
// time). Copies of one record with the same bytes are kept once. A record
// without this process's mark has no base. Which record an index means is
// api/told_positions.h's business.
//
//   KnownRecords known(2848);
//   const Mark m = known.Loaded(scope, SerialKey(serial), rec);   // stamp m into the caller's record
//   KnownRecords::Base base;
//   if (known.BaseOf(m, scope, &base) == KnownRecords::BaseState::kKnown) ... merge against base.record ...
//   known.Saved(m, mine);                                          // the holder's next base
//
// Memory grows with the records copied and the copies callers hold, not
// with the calls: one entry per record copied, copies deduplicated per
// record and kept compact (runs of zero bytes stored as counts). Copies are
// bounded by kCopiesPerRecord per record and by max(kCopyFloor, 4 x the
// records known) in all; the copy used longest ago goes first. Each record
// keeps the saved bases of its last kSavedHoldersPerRecord holders. A
// record this process saw deleted (Gone) leaves nothing behind. A save from
// a copy that went (or by a holder whose saved base went, or of a record
// that was deleted) is answered kForgotten: the caller must load again;
// nothing is ever merged against a guessed base.
//
// Thread safety: every member may be called from any thread (one mutex).
// Nothing throws but std::bad_alloc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace api {

// A mark: 4 bytes of magic, this process's key, the holder and the copy
// (64-bit little-endian each).
inline constexpr size_t kMarkSize = 28;

struct Mark {
  uint64_t holder = 0;
  uint64_t copy = 0;
};

// Writes `m` as this process's mark into the kMarkSize bytes at `at`.
void WriteMark(std::byte* at, const Mark& m);
// The mark in the kMarkSize bytes at `at` when it is this process's (a
// forked child has a key of its own); nullopt otherwise.
std::optional<Mark> ReadMark(const std::byte* at);
// True when the kMarkSize bytes at `at` hold a mark of any process.
bool HoldsMark(const std::byte* at);

class KnownRecords {
 public:
  static constexpr size_t kCopiesPerRecord = 64;
  static constexpr size_t kCopyFloor = 4096;
  static constexpr size_t kSavedHoldersPerRecord = 64;

  explicit KnownRecords(size_t record_size) : record_size_(record_size) {}
  KnownRecords(const KnownRecords&) = delete;
  KnownRecords& operator=(const KnownRecords&) = delete;

  // A scope is one list of records (a domain's accounts of one
  // installation, an installation's domains or remote accounts).

  // The record `identity` is gone: its copies and holders are dropped (a
  // save from one is kForgotten from now on).
  void Gone(const std::string& scope, const std::string& identity);
  // Everything of `scope` is dropped (a domain deleted) or moves to
  // `to` (a domain renamed).
  void DropScope(const std::string& scope);
  void MoveScope(const std::string& from, const std::string& to);

  // --- Copies. Records are record_size bytes, as the exports keep them
  // (the caller puts them in a normal form first: a mark never inside).

  // A load gave `record`, a copy of `identity`: the mark to stamp.
  Mark Loaded(const std::string& scope, const std::string& identity, std::span<const std::byte> record);
  enum class BaseState {
    kKnown,       // `*out` is the holder's base
    kOtherScope,  // the mark is of a record of another scope
    kGone,        // the record the copy was made from is gone
    kForgotten,   // the copy (or the holder's saved base) is no longer kept
  };
  struct Base {
    std::string identity;
    std::vector<std::byte> record;
  };
  // The base of a save by the holder of `mark` in `scope`.
  BaseState BaseOf(const Mark& mark, const std::string& scope, Base* out);
  // The holder of `mark` saved `mine`: its base from now on.
  void Saved(const Mark& mark, std::span<const std::byte> mine);

  // For tests and benchmarks: copies, records and holders kept.
  struct Counts {
    size_t copies = 0, records = 0, holders = 0;
  };
  Counts counts();

 private:
  struct Slot {
    std::string identity;
    bool used = false;       // not on the free list
    uint64_t forgotten = 0;  // holders up to this one may have lost their saved base
    std::vector<uint64_t> copies;
    std::vector<uint64_t> holders;  // with a saved base, oldest first
  };
  struct Scope {
    std::string name;
    std::vector<Slot> slots;
    std::vector<uint32_t> free;
    std::unordered_map<std::string, uint32_t> live;  // identity -> slot
  };
  struct Copy {
    Scope* scope;
    uint32_t slot;
    std::string packed;
    uint64_t used;
    std::list<uint64_t>::iterator in_lru;
  };
  struct SavedBase {
    Scope* scope;
    uint32_t slot;
    uint64_t copy;
  };

  Scope& ScopeOf(const std::string& name);
  Scope* FindScope(const std::string& name);
  uint32_t SlotOf(Scope& s, const std::string& identity);
  void Release(Scope& s, uint32_t slot);
  void DropCopy(uint64_t id);
  void DropHolder(uint64_t holder);
  void DropRecordState(Scope& s, uint32_t slot);
  uint64_t AddCopy(Scope& s, uint32_t slot, std::span<const std::byte> record);
  void Touch(Copy& c);
  void Trim();
  bool Unpack(const std::string& packed, std::vector<std::byte>& out) const;

  const size_t record_size_;
  std::mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<Scope>> scopes_;
  std::unordered_map<uint64_t, Copy> copies_;
  std::list<uint64_t> lru_;  // used last first
  std::unordered_map<uint64_t, SavedBase> saved_;
  size_t slots_ = 0;  // slots in use, all scopes
  uint64_t next_copy_ = 0;
  uint64_t next_holder_ = 0;
  uint64_t tick_ = 0;
};

// The base of a save in `scope` of a record carrying `mark` (none: no
// base, answered as kOtherScope): on kKnown `identity` and `loaded` are set
// (`Record` holds record_size bytes at data()), else left as they were.
template <typename Record>
KnownRecords::BaseState BaseOfSave(KnownRecords& known, const std::optional<Mark>& mark, const std::string& scope,
                                   std::optional<std::string>& identity, std::optional<Record>& loaded) {
  if (!mark) return KnownRecords::BaseState::kOtherScope;
  KnownRecords::Base base;
  const KnownRecords::BaseState state = known.BaseOf(*mark, scope, &base);
  if (state == KnownRecords::BaseState::kKnown) {
    identity = std::move(base.identity);
    loaded.emplace();
    std::memcpy(loaded->data(), base.record.data(), base.record.size());
  }
  return state;
}

// A serial (store/config/record_serial.h) as an identity of KnownRecords,
// and back (0 for a text that is none).
std::string SerialKey(uint64_t serial);
uint64_t SerialOfKey(std::string_view key);

// Bytes `record` with runs of zero bytes as counts, and back (for tests).
std::string PackRecord(std::span<const std::byte> record);
bool UnpackRecord(std::string_view packed, std::span<std::byte> out);

}  // namespace api
