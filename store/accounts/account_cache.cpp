#include "store/accounts/account_cache.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/ascii.h"
#include "base/clock.h"
#include "base/files/paths.h"
#include "base/string_unit.h"
#include "base/unload.h"
#include "store/accounts/account_file.h"
#include "store/config/config.h"
#include "store/config/locks.h"
#include "store/config/settings_record.h"

namespace store {

namespace {

constexpr int32_t kIdAccountStorage = 117;
constexpr int32_t kIdAccountCacheMegabytes = 228;
constexpr std::string_view kDomainFileName = "domain.cfg";

// What an entry is checked against: the state of the domain's "users.cfg"
// as its look-ups see it (stamp and shared rewrites count, one `stat` shared
// with the look-ups of the same call), or the stamp of "domain.cfg".
template <typename Record>
struct StampFor {
  using type = FileStamp;
};
template <>
struct StampFor<UserRecord> {
  using type = UserFileState;
};

template <typename Record>
struct Entry {
  std::string alias;   // empty in the domain cache
  std::string domain;
  Record record{};
  int64_t last_use = 0;  // monotonic nanoseconds
  typename StampFor<Record>::type stamp;
};

struct KeyHash {
  size_t operator()(const std::pair<std::string, std::string>& k) const {
    const size_t a = std::hash<std::string>()(k.first);
    return a ^ (std::hash<std::string>()(k.second) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};

// The entries in use always form a prefix of the cache: a store takes the
// first free entry or replaces a used one, and nothing frees a single
// entry. So only that prefix is kept, and the first free entry is the one
// past its end. A hash table finds an entry by its key, an ordered set by
// its last use (ties by position, the walk's order), and for account
// records a table of the login names each entry can answer to, so that no
// operation walks the entries.
template <typename Record>
struct Cache {
  std::vector<Entry<Record>> entries;
  int32_t capacity = 0;
  std::unordered_map<std::pair<std::string, std::string>, int32_t, KeyHash> by_key;
  std::set<std::pair<int64_t, int32_t>> by_use;
  // Login names (lower-cased mailbox of a user account, "\x01" + trimmed
  // alias item) to the entries holding them; entries naming a group apart.
  std::unordered_map<std::string, std::vector<int32_t>> by_login;
  std::set<int32_t> with_group;

  void Reset(int32_t new_capacity) {
    std::vector<Entry<Record>>().swap(entries);
    by_key.clear();
    by_use.clear();
    by_login.clear();
    with_group.clear();
    capacity = new_capacity;
  }

  template <typename Visit>
  static void LoginKeys(const Record& record, Visit&& visit) {
    if constexpr (std::is_same_v<Record, UserRecord>) {
      const std::string aliases = base::LowerAscii(record.Aliases());
      std::vector<std::string> items;
      (void)base::SplitString(aliases, ';', items, /*trim_items=*/true);
      for (const std::string& item : items) visit("\x01" + item);
      if (record.Kind() == kUserAccount) visit(base::LowerAscii(record.Mailbox()));
    }
  }

  static bool NamesGroup(const Record& record) {
    if constexpr (std::is_same_v<Record, UserRecord>) {
      return record.Aliases().find('[') != std::string::npos;
    } else {
      return false;
    }
  }

  void Forget(int32_t slot) {
    Entry<Record>& e = entries[static_cast<size_t>(slot)];
    by_key.erase({e.alias, e.domain});
    by_use.erase({e.last_use, slot});
    LoginKeys(e.record, [&](const std::string& k) {
      auto it = by_login.find(k);
      if (it == by_login.end()) return;
      std::erase(it->second, slot);
      if (it->second.empty()) by_login.erase(it);
    });
    with_group.erase(slot);
  }

  void Remember(int32_t slot) {
    Entry<Record>& e = entries[static_cast<size_t>(slot)];
    by_key[{e.alias, e.domain}] = slot;
    by_use.insert({e.last_use, slot});
    LoginKeys(e.record, [&](const std::string& k) {
      std::vector<int32_t>& v = by_login[k];
      if (std::find(v.begin(), v.end(), slot) == v.end()) v.push_back(slot);
    });
    if (NamesGroup(e.record)) with_group.insert(slot);
  }

  void Touch(int32_t slot, int64_t now) {
    Entry<Record>& e = entries[static_cast<size_t>(slot)];
    by_use.erase({e.last_use, slot});
    e.last_use = now;
    by_use.insert({e.last_use, slot});
  }

  int32_t Find(std::string_view alias, std::string_view domain) const {
    auto it = by_key.find({std::string(alias), std::string(domain)});
    return it == by_key.end() ? -1 : it->second;
  }
};

struct Caches {
  std::recursive_mutex mu;
  Cache<UserRecord> accounts;
  Cache<DomainRecord> domains;
};

Caches& TheCaches() {
  // Never destroyed while the process runs: lookups may run during exit.
  // Freed when dlclose unloads the library.
  static Caches* const caches = base::FreedAtUnload(new Caches);
  return *caches;
}

std::atomic<int32_t> g_configured_accounts{kInitialCacheCount};
std::atomic<int32_t> g_configured_domains{kInitialCacheCount};

// lkCaches, plus the internal lock for the time the numbered locks are off.
class CacheLock {
 public:
  CacheLock() : numbered_(lkCaches), inner_(TheCaches().mu) {}

 private:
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
  return stored != FileStamp{} && stored == GetFileStamp(file);
}
bool StampHolds(const UserFileState& stored, const std::string& file) {
  const std::optional<UserFileState> now = UserFileStateNow(file);
  return now && stored.stamp.inode != 0 && *now == stored;
}

template <typename Record>
bool Get(Cache<Record>& cache, std::string_view alias, std::string_view domain, const std::string& file,
         Record& out, bool fast) {
  const int32_t slot = cache.Find(alias, domain);
  if (slot < 0) return false;
  Entry<Record>& e = cache.entries[static_cast<size_t>(slot)];
  const int64_t now = NowTicks();
  const bool valid = fast ? e.last_use + kFastWindowTicks >= now : StampHolds(e.stamp, file);
  if (!valid) return false;
  out = e.record;
  cache.Touch(slot, now);
  return true;
}

template <typename Record>
bool Store(Cache<Record>& cache, std::string_view alias, std::string_view domain, const Record& record,
           const typename StampFor<Record>::type& stamp) {
  if (cache.capacity <= 0) return false;
  const int64_t now = NowTicks();
  auto fill = [&](int32_t slot) {
    Entry<Record>& e = cache.entries[static_cast<size_t>(slot)];
    e.alias.assign(alias);
    e.domain.assign(domain);
    e.record = record;
    e.stamp = stamp;
    e.last_use = now;
    cache.Remember(slot);
  };
  // The same key is replaced; otherwise a free entry is taken, else the
  // least recently used one, the first of equal times, counting only times
  // before now (the first entry when every entry was used just now).
  int32_t slot = cache.Find(alias, domain);
  if (slot < 0 && cache.entries.size() < static_cast<size_t>(cache.capacity)) {
    try {
      cache.entries.emplace_back();
      slot = static_cast<int32_t>(cache.entries.size() - 1);
      fill(slot);
      return true;
    } catch (const std::bad_alloc&) {
      // No memory for a new entry: replace the least recently used one.
      if (cache.entries.empty()) return false;
      if (cache.entries.back().last_use == 0) cache.entries.pop_back();
    }
  }
  if (slot < 0) {
    slot = 0;
    if (!cache.by_use.empty() && cache.by_use.begin()->first < now) slot = cache.by_use.begin()->second;
  }
  cache.Forget(slot);
  fill(slot);
  return true;
}

}  // namespace

FileStamp GetFileStamp(std::string_view file_name) {
  const std::string native = base::NativePath(file_name);
  struct stat st {};
  if (native.empty() || native.find('\0') != std::string::npos || stat(native.c_str(), &st) != 0) return {};
  FileStamp s;
  s.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.size = static_cast<int64_t>(st.st_size);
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
  TheConfig().ReadSettings([&](const SettingsRecord& s) {
    mode = s.GetByte(mode_field->offset);
    megabytes = s.GetI32(size_field->offset);
    return 0;
  });

  CacheLock lock;
  Caches& c = TheCaches();
  if (accounts != 0 && domains != 0 && c.accounts.capacity == accounts && c.domains.capacity == domains) return;
  int64_t account_count = accounts;
  if (mode == 0 && megabytes > 0) {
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
  // Zeros (never valid) when there is no file.
  return Store(cache, alias, domain, record, UserFileStateNow(*file).value_or(UserFileState{}));
}

bool AccountCacheStore(std::string_view alias, std::string_view domain, const UserRecord& record,
                       const UserFileState& read_stamp) {
  if (!AccountFile(domain)) return false;
  CacheLock lock;
  return Store(TheCaches().accounts, alias, domain, record, read_stamp);
}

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

bool AccountCacheSearch(const AccountCacheLogin& login, const AccountCacheCheck& check,
                        const AccountCacheCheck& confirm, UserRecord& record, std::string& domain) {
  // The entries that can answer to the login, in the walk's order; every
  // other entry would fail `check` on its identity.
  std::vector<int32_t> slots;
  {
    CacheLock lock;
    Cache<UserRecord>& cache = TheCaches().accounts;
    const std::string key = base::LowerAscii(login.name);
    auto add = [&](const std::string& k) {
      auto it = cache.by_login.find(k);
      if (it != cache.by_login.end()) slots.insert(slots.end(), it->second.begin(), it->second.end());
    };
    if (login.by_alias) {
      add("\x01" + base::Trim(key));
      slots.insert(slots.end(), cache.with_group.begin(), cache.with_group.end());
    } else {
      add(key);
    }
  }
  std::sort(slots.begin(), slots.end());
  slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
  for (const int32_t i : slots) {
    Entry<UserRecord> entry;
    {
      CacheLock lock;
      const std::vector<Entry<UserRecord>>& entries = TheCaches().accounts.entries;
      if (static_cast<size_t>(i) >= entries.size()) return false;
      entry = entries[static_cast<size_t>(i)];
    }
    const std::optional<std::string> file = AccountFile(entry.domain);
    if (!file || !StampHolds(entry.stamp, *file)) continue;
    if (!check(entry.record, entry.domain)) continue;

    CacheLock lock;
    Cache<UserRecord>& cache = TheCaches().accounts;
    if (static_cast<size_t>(i) >= cache.entries.size()) return false;
    Entry<UserRecord>& now = cache.entries[static_cast<size_t>(i)];
    if (!confirm(now.record, now.domain)) return false;
    record = now.record;
    domain = now.domain;
    cache.Touch(i, NowTicks());
    return true;
  }
  return false;
}

}  // namespace store
