// locks.h - the process-wide table of numbered locks and the counted gates.
//
// Calls reach the store on any thread at once. The shared state (domain
// table, caches, files rewritten in place, log channels, the database
// connection) is guarded by eight numbered re-entrant locks that every
// subsystem takes by index, and four counted gates bound how many threads
// run an expensive check (anti-virus, anti-spam, content filters) together.
//
//   store::CreateLocks(true);                       // at library load
//   { store::LockGuard g(store::lkGeneral); ... }   // re-entrant
//   { store::AccountStoreGuard db; ... call the database library ... }
//   { store::GateGuard gate(store::kGateAntiSpam); ... the check ... }
//   store::CreateLocks(false);                      // at library unload
//
// Lock order, outer first; code that takes two of them takes them so:
//   lkGeneral before the configuration's flock (store/config/config_hold.h)
//   before lkDatabase;  lkLog before lkDatabase;
//   lkDatabase before lkCaches (an account write that updates the cache).
// A mailbox's size lock (mailbox_size.h: a file lock, across processes)
// comes before all of them: it is taken while none is held, and a store
// takes lkGeneral inside it. So do the flocks that keep the shared files
// of delivery whole across processes: the mailbox folder's flock around
// "flags.dat" (user_delivery.h) and "tarpit.dat"'s own (address_lists.h)
// are taken while none of these locks is held, and none is taken inside
// them: a thread that waits for another process holds nothing that the
// other threads of its process wait for. The login count ("login.dat",
// store/logins/authentication.h) takes the mailbox folder's flock where its
// caller may hold lkGeneral or lkCaches: every holder of that flock only
// reads and writes its files, so no holder waits for those locks.
// A holder may enter the same lock again (lkGeneral is re-entered this way).
//
// Policies:
// - The locks are static objects that exist for the life of the process;
//   CreateLocks only switches them on and off, so switching off never
//   destroys a lock another thread holds. While they are off, entering does
//   nothing; a leave always releases what this thread actually entered, so
//   a hold taken before CreateLocks(false) is still given back.
// - A leave that has no matching enter on this thread does nothing.
// - Prefer the guards; EnterLock/LeaveLock must be paired on one thread.
// - All functions are thread-safe and never throw.
#pragma once

#include <cstdint>

namespace store {

// Lock indexes. 6 has no name and is taken by no code.
enum LockIndex : uint8_t {
  lkGeneral = 0,    // domain table growth, session table, "users.cfg" and
                    // "remote.cfg" writes, unique names, cipher, folder rights
  lkLDAP = 1,       // LDAP mirroring of accounts
  lkListFiles = 2,  // list-server and mailing-list files
  lkAntiSpam = 3,   // anti-spam data held in memory (word database,
                    // learning)
  lkCaches = 4,     // account and domain caches, authentication
  lkDatabase = 5,   // every call into the account-database library
  lkLog = 7,        // the log writer
};
inline constexpr uint8_t kLockCount = 8;

// With true switches the eight locks on and resets the four gates (count 0,
// limit 0, waiting callers let through); with false switches the locks off.
// Runs at library load and unload.
void CreateLocks(bool create);
// True between CreateLocks(true) and CreateLocks(false).
bool LocksCreated();

// Enters lock `index` (re-entrant). Does nothing when the locks are off or
// `index` is outside 0..7. Blocks while another thread holds the lock.
void EnterLock(uint8_t index);
// Leaves lock `index` once, when this thread entered it (even if the locks
// were switched off meanwhile); otherwise does nothing.
void LeaveLock(uint8_t index);
// True when this thread holds lock `index` (entered and not yet left).
bool HoldsLock(uint8_t index);
// Threads blocked in EnterLock(`index`) right now; for diagnostics and tests.
uint32_t LockWaiters(uint8_t index);

// Holds lock `index` for its scope: enters it on construction (when the
// locks are on) and leaves it on destruction only if it entered it.
class LockGuard {
 public:
  explicit LockGuard(uint8_t index);
  ~LockGuard();
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;
  // True when the constructor entered the lock.
  bool locked() const { return locked_; }

 private:
  uint8_t index_;
  bool locked_;
};

// The "no database lock" setting (setting id 176) is read through this
// provider on every AccountStoreLock enter. The store installs it once at
// start-up; nullptr restores the default (the setting is off). Returns the
// previous provider.
using NoDatabaseLockProvider = bool (*)();
NoDatabaseLockProvider SetNoDatabaseLockProvider(NoDatabaseLockProvider provider);

// With `enter` true enters lkDatabase unless the "no database lock" setting
// is on; with false leaves it only if the matching enter (the latest
// unmatched one on this thread) took it. So enter and leave stay balanced
// even when the setting changes between them. A leave without an enter does
// nothing. Enters nested deeper than 64 on one thread take no lock of their
// own (the outer ones hold it).
void AccountStoreLock(bool enter);

// The scoped form of AccountStoreLock: holds lkDatabase for its scope unless
// the setting was on when it was made.
class AccountStoreGuard {
 public:
  AccountStoreGuard();
  ~AccountStoreGuard();
  AccountStoreGuard(const AccountStoreGuard&) = delete;
  AccountStoreGuard& operator=(const AccountStoreGuard&) = delete;
  bool locked() const { return locked_; }

 private:
  bool locked_;
};

// Counted gates.
enum GateIndex : int {
  kGateAntiVirus = 0,      // anti-virus scans (limit: setting id 273)
  kGateAntiSpam = 1,       // anti-spam checks ("SpamMaxThreads=")
  kGateContentFilter = 2,  // content-filter condition evaluations (id 314)
  kGateFourth = 3,         // limit from setting id 358; entered by no code
};
inline constexpr int kGateCount = 4;

// Bits of a caller's gate state word. The bits from 16 up hold the gate's
// reset generation, so a caller counted before CreateLocks(true) reset the
// gate does not count out a caller of the new generation when it leaves.
inline constexpr uint32_t kGateCounted = 1;  // the caller was counted in
inline constexpr uint32_t kGateFilled = 2;   // the caller's entry filled the gate

// Enters (`enter` true) or leaves a gate. On enter `state` is set to 0 and,
// when the gate's limit is above 0, the caller waits while `limit` callers
// are inside, is then counted (bit kGateCounted) and gets kGateFilled when
// its entry brought the count to the limit. A limit of 0 or less bounds
// nothing: enter and leave change nothing and never block. On leave, a
// counted caller is counted out and one waiting caller may go in; leaving
// never blocks on other callers. `state` must be kept by the caller from
// its enter to its leave and is 0 after the leave. A gate outside 0..3
// does nothing (state 0).
void ConcurrencyGate(int gate, uint32_t& state, bool enter);

// Sets the limit of `gate` (0 or less: no bound); copied from the settings at
// every load. Callers already inside stay counted; waiting callers re-check
// against the new limit. Ignored for a gate outside 0..3.
void SetGateLimit(int gate, int32_t limit);
// Callers counted inside `gate` right now (0 for a gate outside 0..3).
int32_t GateCount(int gate);
// Callers waiting to enter `gate` right now; for diagnostics and tests.
int32_t GateWaiters(int gate);

// Holds a place in a gate for its scope.
class GateGuard {
 public:
  explicit GateGuard(int gate);
  ~GateGuard();
  GateGuard(const GateGuard&) = delete;
  GateGuard& operator=(const GateGuard&) = delete;
  uint32_t state() const { return state_; }

 private:
  int gate_;
  uint32_t state_ = 0;
};

}  // namespace store
