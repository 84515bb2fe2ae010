// config_hold.h - changing the configuration store with several processes
// at once.
//
// The library is loaded by several processes together (the administrator's
// tools, scripts, the server components). Every change of a stored
// configuration file ("settings.cfg", "domains.cfg", a domain's folder,
// "domain.cfg", "bind.dat" and "users.cfg", "remote.cfg", "migrate.dat") is
// decided and written under one ConfigChangeHold: lkGeneral within the
// process and an exclusive flock on "config.lock" in the configuration
// folder between processes. The lock file stays (a backup leaves it out and
// a restore never replaces it, so every process locks the same file; each
// keeps it open, and a hold that finds the path naming another file moves
// to that one) and also carries change counters in shared memory: each
// save of the settings record and the domain table counts one up, so that
// another process notices the change with one load from memory before it
// uses its copy, without a system call; each rewrite of an account file
// counts in its slot (UserFileRewrites).
//
//   {
//     store::ConfigChangeHold hold;            // blocks until no other process changes
//     ... read the file as it is now, decide, write ...
//   }
//   std::optional<uint64_t> seen = store::SettingsChangeCount();   // nullopt: no counter
//   {
//     store::ConfigReadHold hold;              // waits only for a change in progress
//     ... read several files as one state (a load, a backup) ...
//   }
//
// Policies:
// - Holds nest on a thread: only the outermost takes the flock, inner ones
//   take lkGeneral again (re-entrant). The flock comes after lkGeneral and
//   before lkDatabase and lkCaches; a mailbox's size lock is never taken
//   while it is held.
// - The flock is taken only for a change, and shared by a ConfigReadHold
//   for a reader that takes several files as one state (a load of the
//   settings and the domain table, a backup): processes that read hold it
//   together and wait only for a change in progress, which waits for them.
//   A process that reads an unchanged configuration takes no lock and makes
//   no system call for the counter. A hold costs two system calls (the
//   flock and its release) on the descriptor the process keeps open.
// - Within a process the holds are one at a time (lkGeneral), read holds
//   too. A change hold inside a read hold of the same thread turns the
//   shared flock into an exclusive one (flock's conversion, which lets the
//   lock go for a moment: what the read hold read before may have changed
//   by then, so the change decides on what it reads under its own hold);
//   the flock stays exclusive until the outermost hold ends.
// - Without a configuration folder, or when the lock file cannot be made
//   (a read-only folder), the hold is lkGeneral alone and there is no
//   counter (SettingsChangeCount answers nullopt): the process goes on as before
//   any other process could interfere, and callers compare file stamps.
// - Thread-safe. Nothing throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "store/config/locks.h"

namespace store {

inline constexpr std::string_view kConfigLockName = "config.lock";

// How a hold takes the flock across processes.
enum class HoldMode {
  kChange,  // exclusive: the hold reads, decides and writes
  kRead,    // shared: the hold reads several files as one state
};

class ConfigChangeHold {
 public:
  ConfigChangeHold() : ConfigChangeHold(HoldMode::kChange) {}
  explicit ConfigChangeHold(HoldMode mode);
  ~ConfigChangeHold();
  ConfigChangeHold(const ConfigChangeHold&) = delete;
  ConfigChangeHold& operator=(const ConfigChangeHold&) = delete;
  // True when this hold, or an outer one of this thread, holds the flock.
  bool across_processes() const;

 private:
  LockGuard general_;
  int fd_ = -1;         // the outermost hold's locked descriptor
  bool owned_ = false;  // fd_ is this hold's own (closed at its end)
};

// A hold for a reader that takes several configuration files as one state:
// lkGeneral and a shared flock of "config.lock", so no change of another
// process (nor of this one) lands between its reads. Nests as
// ConfigChangeHold does (inside any hold it only takes lkGeneral again).
class ConfigReadHold {
 public:
  ConfigReadHold() : hold_(HoldMode::kRead) {}
  bool across_processes() const { return hold_.across_processes(); }

 private:
  ConfigChangeHold hold_;
};

// True while this thread is inside a ConfigChangeHold or a ConfigReadHold:
// no other process changes the configuration meanwhile.
bool InConfigChangeHold();

// This thread's span between holds: moves when an outermost
// ConfigChangeHold begins and when it ends, so what was seen of a stored
// file in one span (before a hold, or within one) is known to be seen
// before or outside the current one.
uint64_t ConfigHoldSpan();

// The shared count of saves of the settings record and the domain table in
// the current configuration folder; nullopt when there is no shared counter
// (the caller then compares file stamps). One atomic load while the folder
// is the same.
std::optional<uint64_t> SettingsChangeCount();
// Counts a save of the settings record and the domain table; call it inside
// a ConfigChangeHold, before the first file is replaced (so a save cut short
// between its files still shows). Returns the new count (nullopt without a
// counter).
std::optional<uint64_t> CountSettingsChange();

// Account files ("users.cfg") rewritten: a record overwritten in place or
// the file replaced by another (a delete). Such a write may leave the file's
// stamp (time, size, inode) as it was where the file system's clock is
// coarse, so the account index and a delete prepared from a copy compare
// this count too. An append needs none: the file grows. The counts live in
// kUserFileSlots slots of the shared page, a file's slot chosen by its
// folder's and its own name; a rewrite of another file of the same slot
// only costs a needless reread. 0 without a shared page (the stamps alone
// then tell).
inline constexpr size_t kUserFileSlots = 256;
// The count of `path`'s slot: one atomic load.
uint64_t UserFileRewrites(std::string_view path);
// Counts a rewrite of `path`; call it inside a ConfigChangeHold, before the
// file changes and again once it has changed: a reader takes the count
// before it reads the file, so the count after the write tells one that
// read the old content, and the count before it still tells when the
// writer dies in between. Returns the new count (0 without a shared page).
uint64_t CountUserFileRewrite(std::string_view path);

}  // namespace store
