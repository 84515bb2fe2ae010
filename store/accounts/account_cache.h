// account_cache.h - the account and domain caches of the store.
//
// Delivery, anti-spam and the folder code ask for the account record behind
// an address many times per message. The account cache keeps recent answers
// keyed by (alias, domain), the domain cache recent domain records keyed by
// domain name, so that "users.cfg" and "domain.cfg" are not read again while
// they have not changed. An entry is valid while the file it came from has
// the stamp (modification time in nanoseconds, size, inode) it had when the
// entry was stored - for "users.cfg" also the shared count of its rewrites
// (store::UserFileRewrites), which a rewrite within one tick of a coarse
// file clock moves when the stamp stays, and the `stat` is the one the
// account look-ups of the same UserLookupScope make; in fast mode
// (database accounts) while it was used less than 30 seconds ago instead.
//
//   store::SetConfiguredCacheCounts(0, 0);     // Init, before every load
//   store::SizeCaches();                        // by the settings load
//   store::UserRecord rec;
//   if (!store::AccountCacheLookup("john", "example.com", rec, false, true)) {
//     ... read "users.cfg" into rec ...
//     store::AccountCacheLookup("john", "example.com", rec, false, false);  // store
//   }
//
// Policies for the whole file:
// - Keys are compared exactly as given (callers lower-case alias and
//   domain) and are kept whole, never cut. A domain name that is not a plain
//   folder name has no file and is neither found nor stored.
// - Capacities come from SizeCaches; a cache of capacity 0 finds and stores
//   nothing. Memory grows with the entries in use, up to the capacity.
// - A store replaces the entry of the same key, else takes the first free
//   entry, else the least recently used one (the first of equal times).
// - Times are those of the injectable clock's monotonic time, so clock
//   changes and daylight-saving steps neither extend nor shorten the fast
//   window, and tests drive them with base::ManualClock.
// - Thread safety: every function may be called from any thread. Each
//   lookup, store and sizing holds lkCaches (lock 4, re-entrant) for its
//   whole walk, and an internal lock besides, so the caches are guarded also
//   while the numbered locks are switched off. Lock order: lkDatabase before
//   lkCaches.
// - Nothing throws.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "store/accounts/account_index.h"
#include "store/accounts/account_record.h"
#include "store/domains/domains.h"

namespace store {

// The configured counts a library starts with, before Init sets them to 0.
inline constexpr int32_t kInitialCacheCount = 32;
// Bytes of memory one account-cache entry is counted with when the
// capacity comes from the cache size in megabytes (setting 228).
inline constexpr int64_t kAccountCacheEntryBytes = 8544;
// No cache is sized beyond this many entries, whatever the settings say.
inline constexpr int32_t kMaxCacheEntries = 1 << 20;
// How long after its last use a fast-mode entry is served without looking
// at the file.
inline constexpr std::chrono::seconds kFastCacheWindow{30};

// What tells one state of a file from another. All zero when the file does
// not exist (or cannot be examined).
struct FileStamp {
  int64_t mtime_ns = 0;  // modification time, nanoseconds since 1970
  int64_t size = 0;
  uint64_t inode = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The stamp of `file_name` (stored "\" or native form), following symbolic
// links. Zeros when it does not exist or cannot be examined.
FileStamp GetFileStamp(std::string_view file_name);

// The two configured entry counts (account, domain) that SizeCaches starts
// from; negative values count as 0. Both are kInitialCacheCount until set.
void SetConfiguredCacheCounts(int32_t accounts, int32_t domains);

// Sizes and clears both caches, unless both already have the configured
// counts and these are not 0 (then nothing changes). The account capacity
// is the configured count, raised in account storage mode 0 (setting 117)
// to megabytes (setting 228) x 1048576 / 8544 when that is larger (10 MB
// give 1227 entries); the domain capacity is the configured count. Both are
// bounded by kMaxCacheEntries.
void SizeCaches();

// The current capacities.
int32_t AccountCacheCapacity();
int32_t DomainCacheCapacity();

// Get mode (`get` true): true when the entry of (alias, domain) is valid;
// its record is copied into `record` and its last-use time set to now.
// False when there is no such entry, it is stale, or the cache has no
// capacity; `record` is then unchanged. Valid means: in `fast` mode used
// within kFastCacheWindow; otherwise the domain's "users.cfg" still has the
// stamp stored with the entry.
// Store mode (`get` false): stores `record` under (alias, domain) with the
// current stamp of the domain's "users.cfg" and last-use time now; true
// when stored, false when the cache has no capacity or the domain name is
// not a plain folder name.
bool AccountCacheLookup(std::string_view alias, std::string_view domain, UserRecord& record, bool fast, bool get);

// Store mode with the state `read_stamp` of the domain's "users.cfg" in
// which the caller read `record` (what its look-up answered for, or what
// UserFileStateNow gave before the read), so that a change of the file
// during the read leaves a stale entry rather than a wrong one. Results as
// the store mode of AccountCacheLookup.
bool AccountCacheStore(std::string_view alias, std::string_view domain, const UserRecord& record,
                       const UserFileState& read_stamp);

// As AccountCacheLookup for domain records, keyed by the domain name alone,
// with the domain's "domain.cfg" as the file.
bool DomainCacheLookup(std::string_view domain, DomainRecord& record, bool get, bool fast);
// As AccountCacheStore for domain records and "domain.cfg".
bool DomainCacheStore(std::string_view domain, const DomainRecord& record, const FileStamp& read_stamp);

// The login check's walk over the account cache. The entries that can
// answer to `login` are visited in cache order: with `by_alias` those whose
// alias list holds the trimmed name as an item or names a group, otherwise
// the user accounts whose lower-cased mailbox name equals the name (every
// other entry fails an identity test, so the walk's answer is that of a
// walk over all entries). For each one whose domain's "users.cfg" still
// has the stored stamp, `check` is called with a copy of its record and its
// domain, with no cache lock held (it may read files, wait, or ask the
// cache itself). The first entry `check` accepts ends the walk: under the
// cache lock, `confirm` is called with the entry as it is then; when it
// accepts, the entry's record and domain are copied out, its last-use time
// is set to now and the result is true. False when no entry passed both
// (the outputs are then unchanged).
struct AccountCacheLogin {
  bool by_alias = false;
  std::string name;  // lower-cased by the walk
};
using AccountCacheCheck = std::function<bool(const UserRecord& record, const std::string& domain)>;
bool AccountCacheSearch(const AccountCacheLogin& login, const AccountCacheCheck& check,
                        const AccountCacheCheck& confirm, UserRecord& record, std::string& domain);

}  // namespace store
