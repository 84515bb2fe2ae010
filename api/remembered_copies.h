// remembered_copies.h - what the callers of this process loaded or looked
// up through the flat exports, so that a save or delete by index reaches
// the record the caller meant and a save writes what the caller changed.
//
// The flat exports name a record by its index and do not tell which caller
// calls. The process remembers, per scope (a domain's accounts; "" for the
// remote accounts) and index, the identity of the record the index named
// when a load, look-up or enumeration last handed it out; and per identity
// the copies its callers hold: a load adds a holder of the copy it gave, a
// save moves one holder from the copy it was made from to what it saved.
// So one caller that saves x, then y, then x again has y as its base the
// third time, and x is a change; two callers that loaded one copy keep it
// as their base until each saved. A load by the thread whose save made
// the copy it gives takes over that save's holder (one caller reloading
// what it saved); two callers of one thread that interleave so that one
// loads what the other saved are then taken for one.
//
//   RememberedCopies<store::UserRecord> copies;
//   copies.Loaded("example.com", 3, "john", rec);
//   std::optional<std::string> id = copies.IdentityAt("example.com", 3);   // "john"
//   std::optional<store::UserRecord> base = copies.Nearest("example.com", *id, mine, distance);
//   copies.Saved("example.com", 2, *id, "john", base, mine);   // the account is at 2 now
//
// The base of a save is the copy nearest the caller's record (fewest units
// differ by `distance`; the copy used last wins a tie): the caller's record
// is its own copy plus the units it changed, while another copy differs
// from that in units another caller changed as well.
//
// Memory: at most `max_copies` copies (at most `max_versions` per
// identity) and as many index entries; those used longest ago go first. A
// save or delete whose index the process no longer remembers acts on the
// index as it is. Thread safety: every member may be called from any
// thread (one mutex). Nothing throws but std::bad_alloc.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace api {

template <typename Record>
class RememberedCopies {
 public:
  RememberedCopies(size_t max_copies, size_t max_versions) : max_copies_(max_copies), max_versions_(max_versions) {}

  // A load gave `record` (the account `identity`) for `index`.
  void Loaded(const std::string& scope, int32_t index, const std::string& identity, const Record& record) {
    std::lock_guard lock(mu_);
    Name(scope, index, identity);
    Hold(scope, identity, record, /*saved=*/false);
  }
  // A look-up or enumeration named `identity` by `index`.
  void Named(const std::string& scope, int32_t index, const std::string& identity) {
    std::lock_guard lock(mu_);
    Name(scope, index, identity);
  }
  // The identity `index` named when it was last handed out.
  std::optional<std::string> IdentityAt(const std::string& scope, int32_t index) {
    std::lock_guard lock(mu_);
    auto it = names_.find({scope, index});
    if (it == names_.end()) return std::nullopt;
    order_.splice(order_.begin(), order_, it->second.used);
    return it->second.identity;
  }
  // The remembered copy of `identity` nearest `mine`; nullopt when none.
  template <typename Distance>
  std::optional<Record> Nearest(const std::string& scope, const std::string& identity, const Record& mine,
                                Distance distance) {
    std::lock_guard lock(mu_);
    auto it = copies_.find({scope, identity});
    if (it == copies_.end()) return std::nullopt;
    const Copy* best = nullptr;
    size_t best_distance = 0;
    for (const Copy& c : it->second.copies) {  // used last first
      const size_t d = distance(mine, c.record);
      if (best == nullptr || d < best_distance) {
        best = &c;
        best_distance = d;
      }
    }
    if (best == nullptr) return std::nullopt;
    return best->record;
  }
  // A save made from `base` (nullopt: none was remembered) stored `mine`
  // for the account `identity`, which now is `new_identity` at `index`.
  void Saved(const std::string& scope, int32_t index, const std::string& identity, const std::string& new_identity,
             const std::optional<Record>& base, const Record& mine) {
    std::lock_guard lock(mu_);
    if (base) Release(scope, identity, *base);
    if (new_identity != identity) {
      // Every index that named the account names it by its new identity,
      // and the other callers' copies follow it.
      for (auto& [key, name] : names_) {
        if (key.first == scope && name.identity == identity) name.identity = new_identity;
      }
      if (auto it = copies_.find({scope, identity}); it != copies_.end()) {
        Versions moved = std::move(it->second);
        copies_.erase(it);
        Versions& into = copies_[{scope, new_identity}];
        for (Copy& c : moved.copies) into.copies.push_back(std::move(c));
        into.tick = ++tick_;
        Trim(into);
      }
    }
    Name(scope, index, new_identity);
    Hold(scope, new_identity, mine, /*saved=*/true);
  }
  // The account `identity` is gone: its indexes and copies are forgotten.
  void Gone(const std::string& scope, const std::string& identity) {
    std::lock_guard lock(mu_);
    for (auto it = names_.begin(); it != names_.end();) {
      if (it->first.first == scope && it->second.identity == identity) {
        order_.erase(it->second.used);
        it = names_.erase(it);
      } else {
        ++it;
      }
    }
    if (auto it = copies_.find({scope, identity}); it != copies_.end()) {
      total_ -= it->second.copies.size();
      copies_.erase(it);
    }
  }

 private:
  struct Copy {
    Record record;
    size_t holders = 0;
    // The thread whose save made its last holder, until a load takes it.
    std::thread::id saved_by;
  };
  struct Versions {
    std::vector<Copy> copies;  // used last first
    uint64_t tick = 0;
  };
  using Place = std::pair<std::string, int32_t>;
  struct Name_ {
    std::string identity;
    typename std::list<Place>::iterator used;  // its place in order_
  };
  using Key = std::pair<std::string, std::string>;

  void Name(const std::string& scope, int32_t index, const std::string& identity) {
    const Place place{scope, index};
    if (auto it = names_.find(place); it != names_.end()) {
      it->second.identity = identity;
      order_.splice(order_.begin(), order_, it->second.used);
      return;
    }
    order_.push_front(place);
    names_.emplace(place, Name_{identity, order_.begin()});
    if (names_.size() <= max_copies_) return;
    names_.erase(order_.back());
    order_.pop_back();
  }
  void Hold(const std::string& scope, const std::string& identity, const Record& record, bool saved) {
    Versions& v = copies_[{scope, identity}];
    v.tick = ++tick_;
    const std::thread::id self = std::this_thread::get_id();
    Copy held{record, 1, saved ? self : std::thread::id()};
    auto same = std::find_if(v.copies.begin(), v.copies.end(), [&](const Copy& c) { return c.record == record; });
    if (same != v.copies.end()) {
      // A thread that loads what it saved last goes on from it: its save's
      // holder is its load's (so one caller that reloads after each save
      // and sets a value back has the copy it saved last as its base).
      const bool reload = !saved && same->saved_by == self;
      held.holders = reload ? same->holders : same->holders + 1;
      if (!reload && !saved) held.saved_by = same->saved_by;
      v.copies.erase(same);
      --total_;
    }
    v.copies.insert(v.copies.begin(), held);
    ++total_;
    Trim(v);
    while (total_ > max_copies_ && copies_.size() > 1) {
      auto oldest = std::min_element(copies_.begin(), copies_.end(),
                                     [](const auto& a, const auto& b) { return a.second.tick < b.second.tick; });
      total_ -= oldest->second.copies.size();
      copies_.erase(oldest);
    }
  }
  void Release(const std::string& scope, const std::string& identity, const Record& record) {
    auto it = copies_.find({scope, identity});
    if (it == copies_.end()) return;
    std::vector<Copy>& copies = it->second.copies;
    auto same = std::find_if(copies.begin(), copies.end(), [&](const Copy& c) { return c.record == record; });
    if (same == copies.end() || --same->holders > 0) return;
    copies.erase(same);
    --total_;
  }
  void Trim(Versions& v) {
    while (v.copies.size() > max_versions_) {
      v.copies.pop_back();
      --total_;
    }
  }

  const size_t max_copies_;
  const size_t max_versions_;
  std::mutex mu_;
  std::map<Place, Name_> names_;
  std::list<Place> order_;  // used last first
  std::map<Key, Versions> copies_;
  size_t total_ = 0;
  uint64_t tick_ = 0;
};

}  // namespace api
