/*
 * Remembers what records looked like when they were handed out, so that a later save can be
 * compared with what its holder started from. Loaded keeps a packed copy and returns a Mark, a
 * holder number and a copy number, which WriteMark and ReadMark carry as bytes. BaseOf turns a
 * mark back into the base record, and Saved moves that base on to what the holder just saved.
 * Equal copies of a record are shared; the least recently used ones are dropped, after which
 * BaseOf may answer kForgotten. The tables are guarded by mu_, which the inner helpers expect to
 * be held.
 */
#include "api/known_records.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace api {

namespace {

// HoldsMark looks at these bytes alone, while ReadMark also wants this process's key; a mark from
// another process is thus recognised but not read.
constexpr std::byte kMagic[4] = {std::byte{0x4B}, std::byte{0x6E}, std::byte{0x6F}, std::byte{0x77}};

// This process's key: random, and new in a forked child, so a mark is
// never taken for one of another process that shares its numbers.
uint64_t ProcessKey() {
  static std::mutex mu;
  static pid_t pid = 0;
  static uint64_t key = 0;
  const std::lock_guard lock(mu);
  const pid_t now = getpid();
  // A forked child inherits both statics, but its getpid differs from the stored `pid`, so it
  // draws a new key.
  if (now != pid || key == 0) {
    pid = now;
    uint64_t k = 0;
    if (getrandom(&k, sizeof k, 0) != static_cast<ssize_t>(sizeof k)) {
      k = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
          (static_cast<uint64_t>(now) << 32) ^ reinterpret_cast<uintptr_t>(&k);
    }
    // 0 stands for "no key yet" in the test above, so a drawn 0 becomes 1.
    key = k == 0 ? 1 : k;
  }
  return key;
}

// Low byte first on any machine, and byte by byte, so `at` needs no alignment.
void Put64(std::byte* at, uint64_t v) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<std::byte>(v >> (8 * i));
}
uint64_t Get64(const std::byte* at) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(at[i]) << (8 * i);
  return v;
}

// Seven bits per byte, lowest first; a set high bit says more follow. 300 becomes 0xAC 0x02.
void PutCount(std::string& out, size_t n) {
  while (n >= 0x80) {
    out += static_cast<char>((n & 0x7F) | 0x80);
    n >>= 7;
  }
  out += static_cast<char>(n);
}
// Reads five bytes at most. False when the input ends inside a number or the fifth byte still
// announces another.
bool GetCount(std::string_view in, size_t& at, size_t& n) {
  n = 0;
  for (int shift = 0; shift < 35; shift += 7) {
    if (at >= in.size()) return false;
    const auto b = static_cast<uint8_t>(in[at++]);
    n |= static_cast<size_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

// Whether `packed` (PackRecord's form) holds exactly `record`, read in
// place.
bool SamePacked(std::string_view packed, std::span<const std::byte> record) {
  size_t in = 0, at = 0;
  while (at < record.size()) {
    size_t zeros = 0, literal = 0;
    if (!GetCount(packed, in, zeros) || !GetCount(packed, in, literal)) return false;
    // The order keeps the unsigned subtractions from wrapping: `zeros` is known to fit before it
    // is subtracted. The last test bounds the memcmp below.
    if (zeros > record.size() - at || literal > record.size() - at - zeros || literal > packed.size() - in)
      return false;
    for (size_t end = at + zeros; at < end; ++at) {
      if (record[at] != std::byte{0}) return false;
    }
    if (std::memcmp(record.data() + at, packed.data() + in, literal) != 0) return false;
    at += literal;
    in += literal;
  }
  return in == packed.size();
}

}  // namespace

// Needs 28 bytes at `at`: 4 fixed ones, then key, holder and copy with 8 each.
void WriteMark(std::byte* at, const Mark& m) {
  std::memcpy(at, kMagic, sizeof kMagic);
  Put64(at + 4, ProcessKey());
  Put64(at + 12, m.holder);
  Put64(at + 20, m.copy);
}

std::optional<Mark> ReadMark(const std::byte* at) {
  if (!HoldsMark(at) || Get64(at + 4) != ProcessKey()) return std::nullopt;
  return Mark{Get64(at + 12), Get64(at + 20)};
}

bool HoldsMark(const std::byte* at) { return std::memcmp(at, kMagic, sizeof kMagic) == 0; }

std::string SerialKey(uint64_t serial) {
  std::string key(8, '\0');
  for (int i = 0; i < 8; ++i) key[static_cast<size_t>(i)] = static_cast<char>(serial >> (8 * i));
  return key;
}

uint64_t SerialOfKey(std::string_view key) {
  if (key.size() != 8) return 0;
  uint64_t v = 0;
  // The cast through uint8_t prevents sign extension: where char is signed, 0x80 would otherwise
  // set all the higher bits.
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(key[static_cast<size_t>(i)])) << (8 * i);
  return v;
}

// Writes pairs of counts, zeros then literals, each followed by the literal bytes. 00 00 05 00 07
// 00 00 00 becomes 02 03 05 00 07 03 00: the single zero stays inside the literal, the last three
// form their own run.
std::string PackRecord(std::span<const std::byte> record) {
  std::string out;
  size_t at = 0;
  while (at < record.size()) {
    size_t zeros = 0;
    while (at + zeros < record.size() && record[at + zeros] == std::byte{0}) ++zeros;
    at += zeros;
    // A literal run ends at the next run of at least three zero bytes.
    size_t end = at;
    while (end < record.size()) {
      // A new pair costs at least two count bytes, so splitting for one or two zeros would gain
      // nothing.
      if (record[end] == std::byte{0} && end + 2 < record.size() && record[end + 1] == std::byte{0} &&
          record[end + 2] == std::byte{0}) {
        break;
      }
      ++end;
    }
    PutCount(out, zeros);
    PutCount(out, end - at);
    out.append(reinterpret_cast<const char*>(record.data() + at), end - at);
    at = end;
  }
  return out;
}

// `out` must have the length of the packed record; any other length gives false, possibly with
// `out` partly written.
bool UnpackRecord(std::string_view packed, std::span<std::byte> out) {
  size_t in = 0, at = 0;
  while (at < out.size()) {
    size_t zeros = 0, literal = 0;
    if (!GetCount(packed, in, zeros) || !GetCount(packed, in, literal)) return false;
    if (zeros > out.size() - at || literal > out.size() - at - zeros || literal > packed.size() - in) return false;
    std::fill_n(out.begin() + static_cast<ptrdiff_t>(at), zeros, std::byte{0});
    at += zeros;
    std::memcpy(out.data() + at, packed.data() + in, literal);
    at += literal;
    in += literal;
  }
  return in == packed.size();
}

// ---------------------------------------------------------------------------
// Scopes and records

KnownRecords::Scope& KnownRecords::ScopeOf(const std::string& name) {
  // Scopes sit behind pointers because copies_ and saved_ refer to them by address.
  std::unique_ptr<Scope>& s = scopes_[name];
  if (!s) {
    s = std::make_unique<Scope>();
    s->name = name;
  }
  return *s;
}

KnownRecords::Scope* KnownRecords::FindScope(const std::string& name) {
  auto it = scopes_.find(name);
  return it == scopes_.end() ? nullptr : it->second.get();
}

uint32_t KnownRecords::SlotOf(Scope& s, const std::string& identity) {
  if (auto it = s.live.find(identity); it != s.live.end()) return it->second;
  uint32_t slot;
  if (!s.free.empty()) {
    slot = s.free.back();
    s.free.pop_back();
  } else {
    slot = static_cast<uint32_t>(s.slots.size());
    s.slots.emplace_back();
  }
  Slot& r = s.slots[slot];
  // Also resets `forgotten`. Older marks cannot reach the new record, since a slot is freed only
  // without copies and copy numbers are not reused.
  r = Slot{};
  r.identity = identity;
  r.used = true;
  s.live.emplace(identity, slot);
  ++slots_;
  return slot;
}

// Frees a slot nothing refers to any more.
void KnownRecords::Release(Scope& s, uint32_t slot) {
  Slot& r = s.slots[slot];
  // Callers need not check first: a slot that is free already or still has copies or holders is
  // left as it is.
  if (!r.used || !r.copies.empty() || !r.holders.empty()) return;
  if (auto it = s.live.find(r.identity); it != s.live.end() && it->second == slot) s.live.erase(it);
  r = Slot{};
  s.free.push_back(slot);
  --slots_;
}

void KnownRecords::Gone(const std::string& scope, const std::string& identity) {
  const std::lock_guard lock(mu_);
  Scope* s = FindScope(scope);
  if (s == nullptr) return;
  auto it = s->live.find(identity);
  if (it == s->live.end()) return;
  const uint32_t slot = it->second;
  DropRecordState(*s, slot);
  Release(*s, slot);
}

void KnownRecords::DropScope(const std::string& scope) {
  const std::lock_guard lock(mu_);
  auto it = scopes_.find(scope);
  if (it == scopes_.end()) return;
  Scope& s = *it->second;
  // Copies and holders point to the scope, so they must go before it is erased.
  for (uint32_t slot = 0; slot < s.slots.size(); ++slot) {
    if (!s.slots[slot].used) continue;
    DropRecordState(s, slot);
    --slots_;
  }
  scopes_.erase(it);
}

void KnownRecords::MoveScope(const std::string& from, const std::string& to) {
  if (from == to) return;
  {
    const std::lock_guard lock(mu_);
    if (FindScope(from) == nullptr) return;
  }
  // DropScope takes mu_ itself, so it is called with the lock released, and `from` is looked up
  // again afterwards.
  DropScope(to);
  const std::lock_guard lock(mu_);
  auto it = scopes_.find(from);
  if (it == scopes_.end()) return;
  // Only the pointer moves; the Scope keeps its address, so existing copies and marks go on
  // working under the new name.
  std::unique_ptr<Scope> moved = std::move(it->second);
  scopes_.erase(it);
  moved->name = to;
  scopes_[to] = std::move(moved);
}

// ---------------------------------------------------------------------------
// Copies and holders

void KnownRecords::Touch(Copy& c) {
  c.used = ++tick_;
  // splice moves the node without invalidating `in_lru`.
  lru_.splice(lru_.begin(), lru_, c.in_lru);
}

void KnownRecords::DropHolder(uint64_t holder) {
  auto it = saved_.find(holder);
  if (it == saved_.end()) return;
  Slot& r = it->second.scope->slots[it->second.slot];
  std::erase(r.holders, holder);
  saved_.erase(it);
}

void KnownRecords::DropCopy(uint64_t id) {
  auto it = copies_.find(id);
  if (it == copies_.end()) return;
  Scope& s = *it->second.scope;
  const uint32_t slot = it->second.slot;
  lru_.erase(it->second.in_lru);
  copies_.erase(it);
  Slot& r = s.slots[slot];
  std::erase(r.copies, id);
  // Holders whose saved base this was no longer know what they changed.
  const std::vector<uint64_t> holders = r.holders;
  for (const uint64_t h : holders) {
    if (saved_.at(h).copy != id) continue;
    // Example: holder 7 loaded copy 3 and saved copy 5. When 5 is dropped, `forgotten` becomes 7,
    // so BaseOf does not fall back to the outdated copy 3.
    r.forgotten = std::max(r.forgotten, h);
    DropHolder(h);
  }
  Release(s, slot);
}

// Leaves the slot itself in use; the caller releases it or drops the whole scope.
void KnownRecords::DropRecordState(Scope& s, uint32_t slot) {
  const std::vector<uint64_t> holders = s.slots[slot].holders;
  for (const uint64_t h : holders) DropHolder(h);
  const std::vector<uint64_t> copies = s.slots[slot].copies;
  for (const uint64_t id : copies) {
    auto it = copies_.find(id);
    if (it == copies_.end()) continue;
    lru_.erase(it->second.in_lru);
    copies_.erase(it);
  }
  s.slots[slot].copies.clear();
}

uint64_t KnownRecords::AddCopy(Scope& s, uint32_t slot, std::span<const std::byte> record) {
  for (const uint64_t id : s.slots[slot].copies) {
    Copy& c = copies_.at(id);
    if (SamePacked(c.packed, record)) {
      Touch(c);
      return id;
    }
  }
  std::string packed = PackRecord(record);
  const uint64_t id = ++next_copy_;
  lru_.push_front(id);
  copies_.emplace(id, Copy{&s, slot, std::move(packed), ++tick_, lru_.begin()});
  Slot& r = s.slots[slot];
  r.copies.push_back(id);
  if (r.copies.size() > kCopiesPerRecord) {
    uint64_t oldest = 0, when = UINT64_MAX;
    for (const uint64_t c : r.copies) {
      // The new copy is exempt, and because it stays, DropCopy cannot release the slot in use
      // here.
      if (c != id && copies_.at(c).used < when) {
        when = copies_.at(c).used;
        oldest = c;
      }
    }
    DropCopy(oldest);
  }
  return id;
}

void KnownRecords::Trim() {
  // The budget grows with the records: 100 of them allow 400 copies, or kCopyFloor if that is
  // more.
  const size_t budget = std::max(kCopyFloor, 4 * slots_);
  while (copies_.size() > budget && !lru_.empty()) DropCopy(lru_.back());
}

bool KnownRecords::Unpack(const std::string& packed, std::vector<std::byte>& out) const {
  out.assign(record_size_, std::byte{0});
  return UnpackRecord(packed, out);
}

Mark KnownRecords::Loaded(const std::string& scope, const std::string& identity, std::span<const std::byte> record) {
  const std::lock_guard lock(mu_);
  Scope& s = ScopeOf(scope);
  const uint32_t slot = SlotOf(s, identity);
  // Each load gets a higher holder number, even when the copy is shared; the comparison with
  // `forgotten` relies on that order.
  const Mark m{++next_holder_, AddCopy(s, slot, record)};
  Trim();
  return m;
}

KnownRecords::BaseState KnownRecords::BaseOf(const Mark& mark, const std::string& scope, Base* out) {
  const std::lock_guard lock(mu_);
  uint64_t id = mark.copy;
  // A saved base takes precedence over the copy named in the mark, which is only what was loaded
  // first.
  if (auto sv = saved_.find(mark.holder); sv != saved_.end()) {
    id = sv->second.copy;
  } else if (auto c = copies_.find(id); c != copies_.end()) {
    // Holders up to `forgotten` that have no saved base get kForgotten, even those that never
    // saved: the two cases cannot be told apart.
    if (mark.holder <= c->second.scope->slots[c->second.slot].forgotten) return BaseState::kForgotten;
  }
  auto it = copies_.find(id);
  if (it == copies_.end()) return BaseState::kForgotten;
  Copy& c = it->second;
  if (c.scope->name != scope) return BaseState::kOtherScope;
  Touch(c);
  out->identity = c.scope->slots[c.slot].identity;
  if (!Unpack(c.packed, out->record)) return BaseState::kForgotten;
  return BaseState::kKnown;
}

void KnownRecords::Saved(const Mark& mark, std::span<const std::byte> mine) {
  const std::lock_guard lock(mu_);
  Scope* s = nullptr;
  uint32_t slot = 0;
  uint64_t base = mark.copy;
  if (auto sv = saved_.find(mark.holder); sv != saved_.end()) {
    s = sv->second.scope;
    slot = sv->second.slot;
    base = sv->second.copy;
  } else if (auto c = copies_.find(mark.copy); c != copies_.end()) {
    s = c->second.scope;
    slot = c->second.slot;
  }
  if (s == nullptr) return;
  const uint64_t id = AddCopy(*s, slot, mine);
  // saved_ is looked up again because AddCopy may have dropped this holder's old base, and its
  // entry with it.
  if (id == base && saved_.count(mark.holder) == 0) {
    // Saved what it loaded: the loaded copy stays its base.
    Trim();
    return;
  }
  Slot& r = s->slots[slot];
  // Removed and appended again, so r.holders stays ordered by latest save and its front is the one
  // to give up.
  if (saved_.count(mark.holder) != 0) std::erase(r.holders, mark.holder);
  saved_[mark.holder] = SavedBase{s, slot, id};
  r.holders.push_back(mark.holder);
  if (r.holders.size() > kSavedHoldersPerRecord) {
    const uint64_t oldest = r.holders.front();
    r.forgotten = std::max(r.forgotten, oldest);
    DropHolder(oldest);
  }
  Trim();
}

KnownRecords::Counts KnownRecords::counts() {
  const std::lock_guard lock(mu_);
  Counts n;
  n.copies = copies_.size();
  n.records = slots_;
  n.holders = saved_.size();
  return n;
}

}  // namespace api
