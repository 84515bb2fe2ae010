// told_positions.h - the positions each caller of the flat exports was last
// told, so that an index means the place its caller was told of.
//
// The flat exports address records by index, a position in their table.
// A count, a listing, a look-up or the start of an enumeration tells the
// calling thread the positions of that table as they are: the serial of
// every record by position (store/config/record_serial.h), as a shared list
// that never changes. A load, save or delete by an index resolves against
// the list its thread was told last (else against the one the process was
// told last): the serial at that position is the record meant, found
// wherever other callers and processes moved it since, or gone. The
// thread's own adds and deletes move the list it resolves against as the
// store moved (a delete takes the record out, an add puts the new one at
// the end); renames move nothing (a serial survives them). Threads never
// re-bind each other's lists: each holds its own.
//
//   ToldPositions& told = ...;
//   told.Tell(scope, store::UserSerialsNow(d));     // GetUserCount
//   Positions list = told.Current(scope);            // LoadUser(d, 2)
//   if (list && 2 < list->size()) { uint64_t serial = (*list)[2]; ... }
//   told.Deleted(scope, serial);                     // DeleteUser succeeded
//
// A scope is one table: a domain's accounts of one installation, an
// installation's domains or remote accounts.
//
// Memory: one list per state of a table that some thread was told (shared
// by every thread told it), one pointer per thread and scope told; a
// thread's pointers go when the thread ends. What remains: one caller
// interleaving two tables of positions on one thread shares that thread's
// list (the second caller's count tells the first one's too).
//
// Thread safety: every member may be called from any thread (one mutex;
// the lists themselves are immutable). Nothing throws but std::bad_alloc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace api {

// The serial of each record of a table, by position.
using Positions = std::shared_ptr<const std::vector<uint64_t>>;

class ToldPositions {
 public:
  ToldPositions();
  ~ToldPositions();
  ToldPositions(const ToldPositions&) = delete;
  ToldPositions& operator=(const ToldPositions&) = delete;

  // This thread was told `list` of `scope` (nullptr is ignored).
  void Tell(const std::string& scope, Positions list);
  // The list an index of this thread resolves against: this thread's last
  // told, else the process's; nullptr when neither was told.
  Positions Current(const std::string& scope);
  // This thread deleted the record `serial` of `scope` / appended the
  // record `serial`: the list it resolves against (its own, else the
  // process's) moves as the store did.
  void Deleted(const std::string& scope, uint64_t serial);
  void Appended(const std::string& scope, uint64_t serial);
  // The scope's table is gone (a domain deleted) or is `to` now (renamed).
  void DropScope(const std::string& scope);
  void MoveScope(const std::string& from, const std::string& to);

  // For tests: the lists held (process and threads), and the threads.
  struct Counts {
    size_t lists = 0, threads = 0;
  };
  Counts counts();

  struct State;

 private:
  State* state_;
};

// The process's positions, for every kind of record (never destroyed while
// the process runs; freed when dlclose unloads the library).
ToldPositions& TheToldPositions();

// How an index of a told list reaches a record.
struct ToldIndex {
  enum class Kind {
    kPlace,   // nothing told: the index is the place in the table now
    kSerial,  // the record `serial` (wherever it is now)
    kPast,    // past the told positions: the place count-now + `past`
    kNone,    // a negative index
  } kind = Kind::kPlace;
  uint64_t serial = 0;
  int32_t past = 0;
};
ToldIndex ResolveTold(const Positions& list, int32_t index);

}  // namespace api
