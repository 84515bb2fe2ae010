/*
 * Keeps recently used account and domain records in memory, each with the stamp of the file it
 * belongs to. A get compares that stamp with the file's present one or, in fast mode, trusts an
 * entry used a short time ago; a store replaces the same key, takes a free place or evicts the
 * least recently used entry. Both caches share CacheLock, and file paths are worked out before it
 * is taken. They hold nothing until SizeCaches has given them a capacity, and sizing them again
 * empties them.
 */
#include "store/account_cache.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/paths.h"
#include "store/account_file.h"
#include "store/config.h"
#include "store/locks.h"
#include "store/settings_record.h"

namespace store {

namespace {

constexpr int32_t kIdAccountStorage = 117;
constexpr int32_t kIdAccountCacheMegabytes = 228;
constexpr std::string_view kDomainFileName = "domain.cfg";

template <typename Record>
struct Entry {
  std::string alias;   // empty in the domain cache
  std::string domain;
  Record record{};
  // Set by stores and hits. It decides both which entry is evicted and whether a fast lookup may
  // skip the file.
  int64_t last_use = 0;  // monotonic nanoseconds
  FileStamp stamp;
};

// The entries in use always form a prefix of the cache: a store takes the
// first free entry or replaces a used one, and nothing frees a single
// entry. So only that prefix is kept, and the first free entry is the one
// past its end.
template <typename Record>
struct Cache {
  std::vector<Entry<Record>> entries;
  int32_t capacity = 0;

  void Reset(int32_t new_capacity) {
    // Swapping with an empty vector gives the memory back, which clear() would not do.
    std::vector<Entry<Record>>().swap(entries);
    capacity = new_capacity;
  }
};

struct Caches {
  // Recursive, so that a thread already holding CacheLock, as during the `confirm` call of
  // AccountCacheSearch, can take it again.
  std::recursive_mutex mu;
  Cache<UserRecord> accounts;
  Cache<DomainRecord> domains;
};

Caches& TheCaches() {
  static Caches* const caches = new Caches;  // never destroyed: lookups may run during exit
  return *caches;
}

// Atomic because they are set and read without CacheLock. A new value has no effect until the next
// SizeCaches.
std::atomic<int32_t> g_configured_accounts{kInitialCacheCount};
std::atomic<int32_t> g_configured_domains{kInitialCacheCount};

// lkCaches, plus the internal lock for the time the numbered locks are off.
class CacheLock {
 public:
  CacheLock() : numbered_(lkCaches), inner_(TheCaches().mu) {}

 private:
  // Members are built in the order of declaration and destroyed in reverse, so lkCaches is taken
  // first and released last. Swapping the two lines would change the lock order.
  LockGuard numbered_;
  std::lock_guard<std::recursive_mutex> inner_;
};

int64_t NowTicks() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             base::CurrentClock().MonotonicNow().time_since_epoch())
      .count();
}

constexpr int64_t kFastWindowTicks = std::chrono::duration_cast<std::chrono::nanoseconds>(kFastCacheWindow).count();

std::optional<std::string> AccountFile(std::string_view domain) {
  base::Result<std::string> file = UsersFilePath(domain);
  if (!file) return std::nullopt;
  return std::move(*file);
}

std::optional<std::string> DomainFile(std::string_view domain) {
  base::Result<std::string> folder = DomainConfigFolder(domain);
  if (!folder) return std::nullopt;
  return *folder + "/" + std::string(kDomainFileName);
}

// An entry stored from a file is valid while the file is as it was; a
// missing file (a zero stamp) validates nothing.
bool StampHolds(const FileStamp& stored, const std::string& file) {
  // A zero stamp is refused before the comparison; otherwise an entry stored without a file would
  // match as long as the file is missing.
  return stored != FileStamp{} && stored == GetFileStamp(file);
}

template <typename Record>
bool Get(Cache<Record>& cache, std::string_view alias, std::string_view domain, const std::string& file,
         Record& out, bool fast) {
  for (Entry<Record>& e : cache.entries) {
    if (e.alias != alias || e.domain != domain) continue;
    const int64_t now = NowTicks();
    // The fast window slides: a hit renews last_use, so an entry used again within each window
    // stays valid without a look at its file. The other mode reads the file's stamp on each call.
    const bool valid = fast ? e.last_use + kFastWindowTicks >= now : StampHolds(e.stamp, file);
    // The search can stop here, since Store keeps one entry per key. The outdated entry stays in
    // place until a store replaces it, and `out` is untouched.
    if (!valid) return false;
    out = e.record;
    e.last_use = now;
    return true;
  }
  return false;
}

template <typename Record>
bool Store(Cache<Record>& cache, std::string_view alias, std::string_view domain, const Record& record,
           const FileStamp& stamp) {
  // Also the state before the first SizeCaches, when the capacity is 0.
  if (cache.capacity <= 0) return false;
  const int64_t now = NowTicks();
  auto fill = [&](Entry<Record>& e) {
    e.alias.assign(alias);
    e.domain.assign(domain);
    e.record = record;
    e.stamp = stamp;
    e.last_use = now;
  };
  // The same key is replaced; otherwise the least recently used entry is
  // remembered, the first of equal times, counting only times before now.
  size_t best = 0;
  // With times 50, 20, 20 and now 60, `best` goes to entry 0, then to entry 1, and stays there
  // because the third time is not smaller. When no time is before now, entry 0 is taken.
  int64_t best_time = now;
  for (size_t i = 0; i < cache.entries.size(); ++i) {
    Entry<Record>& e = cache.entries[i];
    if (e.alias == alias && e.domain == domain) {
      fill(e);
      return true;
    }
    if (e.last_use < best_time) {
      best_time = e.last_use;
      best = i;
    }
  }
  if (cache.entries.size() < static_cast<size_t>(cache.capacity)) {
    try {
      cache.entries.emplace_back();
      // Set after the entry exists, so when emplace_back throws, `best` still names the entry to
      // evict.
      best = cache.entries.size() - 1;
    } catch (const std::bad_alloc&) {
      // No memory for a new entry: replace the least recently used one.
      if (cache.entries.empty()) return false;
    }
  }
  fill(cache.entries[best]);
  return true;
}

}  // namespace

FileStamp GetFileStamp(std::string_view file_name) {
  const std::string native = base::NativePath(file_name);
  struct stat st {};
  // Any failure gives the zero stamp, which StampHolds never accepts. A name with a zero inside is
  // refused because stat would see just the part before it.
  if (native.empty() || native.find('\0') != std::string::npos || stat(native.c_str(), &st) != 0) return {};
  FileStamp s;
  s.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.size = static_cast<int64_t>(st.st_size);
  // Tells apart a file replaced by another of equal size and time.
  s.inode = static_cast<uint64_t>(st.st_ino);
  return s;
}

void SetConfiguredCacheCounts(int32_t accounts, int32_t domains) {
  g_configured_accounts = std::max(accounts, 0);
  g_configured_domains = std::max(domains, 0);
}

void SizeCaches() {
  const int32_t accounts = std::min(g_configured_accounts.load(), kMaxCacheEntries);
  const int32_t domains = std::min(g_configured_domains.load(), kMaxCacheEntries);
  const base::FieldDef* mode_field = SettingsRecord::FieldById(kIdAccountStorage);
  const base::FieldDef* size_field = SettingsRecord::FieldById(kIdAccountCacheMegabytes);
  assert(mode_field != nullptr && size_field != nullptr && "cache settings without a field");
  uint8_t mode = 0;
  int32_t megabytes = 0;
  // The values are copied out before CacheLock is taken, so the settings are not read under it.
  TheConfig().ReadSettings([&](const SettingsRecord& s) {
    mode = s.GetByte(mode_field->offset);
    megabytes = s.GetI32(size_field->offset);
    return 0;
  });

  CacheLock lock;
  Caches& c = TheCaches();
  // Keeps the cached entries when nothing changed. The test uses the configured counts, so a count
  // of zero, or a capacity raised by the megabytes below, leads to a reset.
  if (accounts != 0 && domains != 0 && c.accounts.capacity == accounts && c.domains.capacity == domains) return;
  int64_t account_count = accounts;
  if (mode == 0 && megabytes > 0) {
    // The megabytes can raise the count but not lower it. The product needs 64 bits: 2048
    // megabytes are already 2147483648 bytes, one more than int32_t holds.
    account_count = std::max<int64_t>(account_count, int64_t{megabytes} * 1048576 / kAccountCacheEntryBytes);
  }
  c.accounts.Reset(static_cast<int32_t>(std::min<int64_t>(account_count, kMaxCacheEntries)));
  c.domains.Reset(domains);
}

int32_t AccountCacheCapacity() {
  CacheLock lock;
  return TheCaches().accounts.capacity;
}

int32_t DomainCacheCapacity() {
  CacheLock lock;
  return TheCaches().domains.capacity;
}

bool AccountCacheLookup(std::string_view alias, std::string_view domain, UserRecord& record, bool fast, bool get) {
  const std::optional<std::string> file = AccountFile(domain);
  if (!file) return false;
  CacheLock lock;
  Cache<UserRecord>& cache = TheCaches().accounts;
  if (get) return Get(cache, alias, domain, *file, record, fast);
  // With `get` false the call stores `record`, stamped with the file's state at this moment.
  return Store(cache, alias, domain, record, GetFileStamp(*file));
}

// Takes the stamp from the caller. One taken before the record was read makes a change to the file
// during the read show up as a mismatch at the next checked lookup.
bool AccountCacheStore(std::string_view alias, std::string_view domain, const UserRecord& record,
                       const FileStamp& read_stamp) {
  if (!AccountFile(domain)) return false;
  CacheLock lock;
  return Store(TheCaches().accounts, alias, domain, record, read_stamp);
}

// `get` and `fast` come in the opposite order to AccountCacheLookup. Both are bool, so the
// compiler does not notice a swap.
bool DomainCacheLookup(std::string_view domain, DomainRecord& record, bool get, bool fast) {
  const std::optional<std::string> file = DomainFile(domain);
  if (!file) return false;
  CacheLock lock;
  Cache<DomainRecord>& cache = TheCaches().domains;
  if (get) return Get(cache, "", domain, *file, record, fast);
  return Store(cache, "", domain, record, GetFileStamp(*file));
}

bool DomainCacheStore(std::string_view domain, const DomainRecord& record, const FileStamp& read_stamp) {
  if (!DomainFile(domain)) return false;
  CacheLock lock;
  return Store(TheCaches().domains, "", domain, record, read_stamp);
}

// Visits the entries by index and copies each under the lock, then releases it so that the file
// access and `check` do not hold up other threads. The outputs are written on success alone.
bool AccountCacheSearch(const AccountCacheCheck& check, const AccountCacheCheck& confirm, UserRecord& record,
                        std::string& domain) {
  for (size_t i = 0;; ++i) {
    Entry<UserRecord> entry;
    {
      CacheLock lock;
      const std::vector<Entry<UserRecord>>& entries = TheCaches().accounts.entries;
      if (i >= entries.size()) return false;
      entry = entries[i];
    }
    const std::optional<std::string> file = AccountFile(entry.domain);
    if (!file || !StampHolds(entry.stamp, *file)) continue;
    if (!check(entry.record, entry.domain)) continue;

    CacheLock lock;
    std::vector<Entry<UserRecord>>& entries = TheCaches().accounts.entries;
    // The lock was off in between, so the cache may have been emptied or this place given to
    // another account. `confirm` therefore judges the entry as it is now, and a refusal ends the
    // search.
    if (i >= entries.size()) return false;
    Entry<UserRecord>& now = entries[i];
    // Runs under CacheLock with references into the vector, so `confirm` must not store into or
    // resize the account cache: that could move or free the entry.
    if (!confirm(now.record, now.domain)) return false;
    record = now.record;
    domain = now.domain;
    now.last_use = NowTicks();
    return true;
  }
}

}  // namespace store
