/*
 * Keeps the in-memory table of mail domains and the stored data behind it: a folder per domain
 * with its record, address binding and serial, plus an optional account database. A look-up tries
 * the last hit, then the table, then address literals, then the aliases of "subdomains.dat".
 * Writers that involve the database generally call it before touching files or the table, so a
 * refusal there can stop the change early. The caches here are keyed by the table's generation, by
 * a settings change count or by a file stamp, and that key is read before the data it covers.
 */
#include "store/domains/domains.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/ascii.h"
#include "base/date_time.h"
#include "base/files/atomic_file.h"
#include "base/files/paths.h"
#include "base/files/system_unit.h"
#include "base/numbers.h"
#include "base/reuse_pool.h"
#include "base/string_unit.h"
#include "base/unload.h"
#include "store/accounts/account_cache.h"
#include "store/accounts/account_file.h"
#include "store/accounts/account_index.h"
#include "store/config/config.h"
#include "store/config/config_hold.h"
#include "store/config/config_text.h"
#include "store/config/db_library.h"
#include "store/config/locks.h"
#include "store/config/record_serial.h"
#include "store/config/scramble.h"
#include "store/config/settings_record.h"
#include "store/log/log.h"
#include "store/network.h"

namespace store {

static_assert(base::FieldsFit(kDomainFields, kDomainRecordSize));
static_assert(FieldsCoverRecord(kDomainFields, kDomainRecordSize),
              "domain record rows must be contiguous and cover all 913 bytes");
static_assert(FieldIdsUnique(kDomainFields), "a domain setting id appears twice");

namespace {

// Settings the lookups read, by id.
constexpr int32_t kIdDecodeIDN = 173;
constexpr int32_t kIdMapLiterals = 179;
constexpr int32_t kIdAccountStorage = 117;

// Aliases of "subdomains.dat" may name each other; a chain longer than this
// is taken for a loop.
constexpr int kMaxAliasDepth = 8;

// Copies the table's count into the settings record. Call it inside the same WriteDomains call
// that changes the number of entries, so that no reader sees the two disagree.
void StoreCount(const DomainTable& t, SettingsRecord& s) { s.SetI32(settings_offset::kDomainEntryCount, t.Count()); }

std::string DottedAddress(uint32_t a) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
  return buf;
}

// True when `address` is one of the ";"-separated items of `list` (trimmed).
bool ListHolds(std::string_view list, std::string_view address) {
  if (address.empty()) return false;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(';', start);
    if (end == std::string_view::npos) end = list.size();
    if (base::Trim(list.substr(start, end - start)) == address) return true;
    start = end + 1;
  }
  return false;
}

// The configuration folder, native, worked out while the folders stay the
// same: account look-ups ask for it on every call, and a copy of every
// folder setting each time costs more than the look-up. Pooled, not per
// thread: a thread-local object with a destructor would keep the library
// loaded.
struct RootCache {
  uint64_t generation = 0;  // the config's generations start at 1
  std::string root;
};
constinit base::ReusePool<RootCache> g_root_caches;

// fn(the native configuration folder).
template <class Fn>
auto WithConfigRoot(Fn fn) {
  // The pooled object is held until fn returns, so the reference fn receives is good for the
  // length of that call only. A fresh object has generation 0, which no configuration has, so its
  // root is worked out on first use.
  auto cache = g_root_caches.Take();
  const uint64_t generation = TheConfig().FoldersGeneration();
  if (generation != cache->generation) {
    // The generation moves before a change lands, so a root read after it
    // is never older than the generation it is kept under.
    cache->root = base::NativePath(TheConfig().GetFolders().config);
    cache->generation = generation;
  }
  return fn(std::as_const(cache->root));
}

std::string ConfigRoot() {
  // The lambda's return type is deduced as a plain std::string, so this hands out a copy.
  // Returning a reference instead would point into a cache object that has gone back to the pool.
  return WithConfigRoot([](const std::string& root) { return root; });
}

bool PathExists(const std::string& native) {
  // lstat does not follow links, so a symbolic link counts as present even when its target is
  // missing. RenameDomainInStore depends on this to see that a name is taken.
  struct stat st {};
  return lstat(native.c_str(), &st) == 0;
}

base::Result<std::string> DomainFile(std::string_view name, std::string_view file) {
  base::Result<std::string> folder = DomainConfigFolder(name);
  if (!folder) return folder.error();
  return *folder + "/" + std::string(file);
}

DbShortString Short(std::string_view s) { return MakeDbShortString(s); }

// --- the last-hit cache --------------------------------------------------

struct LastHit {
  std::mutex mu;
  std::string name;
  int32_t index = -1;
  uint64_t generation = 0;
};

LastHit& TheLastHit() {
  // Never destroyed while the process runs: lookups may run during exit.
  // Freed when dlclose unloads the library.
  static LastHit* const hit = base::FreedAtUnload(new LastHit);
  return *hit;
}

uint64_t TableGeneration() {
  return TheConfig().ReadDomains([](const DomainTable& t) { return t.Generation(); });
}

// The remembered index of `name`, when it was found in the table as it is now.
std::optional<int32_t> CachedHit(const std::string& name) {
  // Read before the mutex is taken, so the hit's lock is not held during a table read. Any change
  // that moves the generation makes the remembered index useless without anyone having to clear
  // it.
  const uint64_t generation = TableGeneration();
  LastHit& h = TheLastHit();
  std::lock_guard lock(h.mu);
  if (h.index >= 0 && h.generation == generation && h.name == name) return h.index;
  return std::nullopt;
}

void RememberHit(const std::string& name, int32_t index, uint64_t generation) {
  LastHit& h = TheLastHit();
  std::lock_guard lock(h.mu);
  h.name = name;
  h.index = index;
  h.generation = generation;
}

void ForgetHit() {
  LastHit& h = TheLastHit();
  std::lock_guard lock(h.mu);
  h.name.clear();
  h.index = -1;
}

// --- "subdomains.dat" ----------------------------------------------------

using SubdomainRules = std::vector<std::pair<std::string, std::string>>;  // pattern, target

struct SubdomainCache {
  std::mutex mu;
  bool valid = false;
  std::string path;
  struct timespec mtime {};
  off_t size = 0;
  ino_t inode = 0;
  std::shared_ptr<const SubdomainRules> rules;
};

SubdomainCache& TheSubdomainCache() {
  static SubdomainCache* const cache = base::FreedAtUnload(new SubdomainCache);
  return *cache;
}

// Turns each "pattern = target" line into a pair, lowercased and trimmed: "*.Example.com =
// example.com" becomes "*.example.com" and "example.com". Lines without "=" are skipped. The order
// of the file is kept, and it matters, because FindSubdomainAlias stops at the first pattern that
// matches.
SubdomainRules ParseSubdomains(std::string_view text) {
  SubdomainRules rules;
  for (const std::string& raw : base::SplitTextLines(text)) {
    std::string line = base::LowerAscii(StripComment(raw));
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    rules.emplace_back(base::Trim(std::string_view(line).substr(0, eq)),
                       base::Trim(std::string_view(line).substr(eq + 1)));
  }
  return rules;
}

// The rules of the configuration folder's "subdomains.dat", parsed again
// only when the file's stamp (inode, size, modification time) changed.
std::shared_ptr<const SubdomainRules> LoadSubdomainRules() {
  const std::string path = ConfigRoot() + "/subdomains.dat";
  // The stamp is taken before the file is read. If the file changes in between, the new rules are
  // kept under the old stamp, and the next call sees a difference and parses again.
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::make_shared<const SubdomainRules>();
  SubdomainCache& c = TheSubdomainCache();
  std::lock_guard lock(c.mu);
  if (c.valid && c.path == path && c.size == st.st_size && c.inode == st.st_ino &&
      c.mtime.tv_sec == st.st_mtim.tv_sec && c.mtime.tv_nsec == st.st_mtim.tv_nsec) {
    return c.rules;
  }
  base::Result<std::string> text = base::ReadWholeFile(path);
  c.rules = std::make_shared<const SubdomainRules>(text ? ParseSubdomains(*text) : SubdomainRules{});
  // After a failed read the caller gets empty rules, but they are not marked valid, so the next
  // call tries the file again.
  c.valid = text.ok();
  c.path = path;
  c.size = st.st_size;
  c.inode = st.st_ino;
  c.mtime = st.st_mtim;
  // Shared ownership lets a caller walk the rules after the mutex is released, while another
  // thread may put a newer set in the cache. FindSubdomainAlias needs this, as it can come back
  // here while it still holds its own set.
  return c.rules;
}

// Tracks alias recursion, which passes through LookupDomainIndex and so has no parameter to carry
// a depth. Each thread follows its own chain. The struct has no destructor to run, so being
// thread-local does not hold the library in memory.
struct AliasDepth {
  int depth = 0;
  bool overflow = false;
};
thread_local AliasDepth t_alias;

// --- the primary domain's binding ----------------------------------------

struct PrimaryBinding {
  std::mutex mu;
  uint64_t generation = 0;
  bool has_binding = false;
};

PrimaryBinding& ThePrimaryBinding() {
  static PrimaryBinding* const p = base::FreedAtUnload(new PrimaryBinding);
  return *p;
}

// --- local addresses -----------------------------------------------------

std::string DefaultLocalAddresses() { return Network().LocalAddresses(); }
std::atomic<LocalAddressesProvider> g_local_addresses{&DefaultLocalAddresses};

// --- finding -------------------------------------------------------------

struct Found {
  int32_t index = -1;
  uint64_t generation = 0;  // the table state the index belongs to
};

// Replaces the table by the library's, once after each load that connected
// it, when the library reports domains.
void RefreshFromDatabase() {
  // A cheap test without the lock, as nearly every look-up passes here. TakeDomainRefresh decides
  // again under the general lock, so of several threads that get this far one does the refresh.
  if (!TheConfig().DomainRefreshPending() || !IsDatabaseMode()) return;
  // The lock order is general before database: a caller inside a database
  // call leaves the refresh to a later look-up.
  if (HoldsLock(lkDatabase) && !HoldsLock(lkGeneral)) return;
  LockGuard general(lkGeneral);
  if (!TheConfig().TakeDomainRefresh()) return;
  int32_t n = 0;
  std::vector<std::byte> entries;
  (void)WithDBLibrary([&](const DbEntryPoints& db) {
    n = db.get_domain_count();
    // A count of zero or less, or one above the limit, leaves entries empty and the table as it
    // was. The refresh has been taken by then, so it is not tried again until another one becomes
    // pending.
    if (n <= 0 || n > kMaxDomainEntries) return;
    entries.assign(static_cast<size_t>(n) * kDomainEntrySize, std::byte{0});
    db.get_domains(reinterpret_cast<uint8_t*>(entries.data()), n);
  });
  if (entries.empty()) return;
  TheConfig().WriteDomains([&](DomainTable& t, SettingsRecord& s) {
    t.LoadFromBytes(entries, n);
    StoreCount(t, s);
  });
}

// The steps run from the table itself to literals to aliases, and a later step is tried only when
// the earlier ones found nothing. The work is done on a copy of the name, since decoding, literals
// and aliases rewrite it. An empty name gives index -1.
Found FindDomainImpl(std::string_view name, bool no_refresh) {
  if (!no_refresh) RefreshFromDatabase();
  Found found;
  if (name.empty()) return found;
  std::string n(name);
  if (SettingByte(kIdDecodeIDN) != 0) (void)DecodeIDNDomain(n);
  TheConfig().ReadDomains([&](const DomainTable& t) {
    found.index = t.Find(n);
    // Taken in the same read as the index, so the two belong together. A literal or alias found
    // below keeps this earlier generation: if the table changed meanwhile, the remembered hit no
    // longer matches and the look-up is simply repeated.
    found.generation = t.Generation();
    return 0;
  });
  if (found.index >= 0) return found;
  if (SettingByte(kIdMapLiterals) != 0 && n.find('[') != std::string::npos) found.index = ResolveLiteralDomain(n);
  if (found.index < 0 && TheConfig().SubdomainsFileExists()) found.index = FindSubdomainAlias(n);
  return found;
}

}  // namespace

// ---------------------------------------------------------------------------
// The table

bool IsDatabaseMode() { return SettingByte(kIdAccountStorage) == 2 && IsDBLibraryLoaded(); }

int32_t DomainCount() {
  RefreshFromDatabase();
  return TheConfig().ReadDomains([](const DomainTable& t) { return t.Count(); });
}

std::vector<std::string> DomainNames() {
  RefreshFromDatabase();
  return TheConfig().ReadDomains([](const DomainTable& t) {
    std::vector<std::string> names;
    names.reserve(static_cast<size_t>(t.Count()));
    for (int32_t i = 0; i < t.Count(); ++i) names.push_back(t.Name(i));
    return names;
  });
}

void ClearDomains() {
  LockGuard general(lkGeneral);
  TheConfig().WriteDomains([](DomainTable& t, SettingsRecord&) {
    t.Clear();
    return 0;
  });
  ForgetHit();
}

bool AddDomainEntry(std::string_view name) {
  if (name.empty()) return false;
  LockGuard general(lkGeneral);
  TheConfig().WriteDomains([&](DomainTable& t, SettingsRecord& s) {
    t.Append(name);
    StoreCount(t, s);
  });
  return true;
}

// Removing index 1 of 4 leaves a count of 3, so the entries now at 1 and 2 have their bindings
// applied again; removing the last entry leaves nothing to carry. An index the table refuses
// yields -1 and changes nothing. The general lock is held across the whole pass.
bool RemoveDomainEntry(int32_t index) {
  LockGuard general(lkGeneral);
  const int32_t moved_until = TheConfig().WriteDomains([&](DomainTable& t, SettingsRecord& s) {
    if (!t.Remove(index)) return -1;
    StoreCount(t, s);
    return t.Count();
  });
  if (moved_until < 0) return false;
  // Every entry after the removed one moved down one place: its binding is
  // applied again at its new index ("bind.dat", the listed mark and, in
  // database mode, the library's record), so none is left pointing at the
  // domain that now holds its old place.
  for (int32_t i = index; i < moved_until; ++i) {
    const std::string binding = GetDomainBinding(i);
    const uint32_t address = TheConfig().ReadDomains([&](const DomainTable& t) { return t.Address(i); });
    if (binding.empty() && address == 0 && !IsDatabaseMode()) continue;  // nothing bound, nothing to carry
    (void)SetDomainBinding(i, binding, false);
  }
  return true;
}

bool DeleteDomainEntry(int32_t index) { return RemoveDomainEntry(index); }

std::string GetDomainEntryName(int32_t index) {
  return TheConfig().ReadDomains([&](const DomainTable& t) { return t.Name(index); });
}

bool SetDomainEntryName(int32_t index, std::string_view name) {
  LockGuard general(lkGeneral);
  return TheConfig().WriteDomains([&](DomainTable& t, SettingsRecord&) { return t.SetName(index, name); });
}

std::string GetDomainEntryIP(int32_t index) {
  uint32_t a = TheConfig().ReadDomains([&](const DomainTable& t) { return t.Address(index); });
  return a == 0 ? std::string() : DottedAddress(a);
}

// Sets the address in the table alone; "bind.dat" and the database are left as they are. Blank
// text clears it to 0. Other text must be a full dotted IPv4 address, and it is converted to host
// order, as DottedAddress expects.
bool SetDomainEntryIP(int32_t index, std::string_view text) {
  const std::string trimmed = base::Trim(text);
  uint32_t address = 0;
  if (!trimmed.empty()) {
    in_addr parsed{};
    if (inet_pton(AF_INET, trimmed.c_str(), &parsed) != 1) return false;
    address = ntohl(parsed.s_addr);
  }
  LockGuard general(lkGeneral);
  return TheConfig().WriteDomains([&](DomainTable& t, SettingsRecord&) { return t.SetAddress(index, address); });
}

int32_t FindDomain(std::string_view name, bool no_refresh) { return FindDomainImpl(name, no_refresh).index; }

// With unknown_as_minus_one false an unknown name gives 0, which is also the index of the primary
// domain, so a caller that must tell them apart passes true. Misses are not remembered and go
// through the full search each time.
int32_t LookupDomainIndex(std::string_view name, bool unknown_as_minus_one) {
  RefreshFromDatabase();
  const std::string lower = base::LowerAscii(name);
  if (std::optional<int32_t> hit = CachedHit(lower)) return *hit;
  Found found = FindDomainImpl(lower, false);
  if (found.index >= 0) {
    RememberHit(lower, found.index, found.generation);
    return found.index;
  }
  return unknown_as_minus_one ? -1 : 0;
}

bool IsLocalDomain(std::string_view name_or_address) {
  RefreshFromDatabase();
  std::string lower = base::LowerAscii(name_or_address);
  if (CachedHit(lower)) return true;
  if (lower.find('@') != std::string::npos && lower.find(':') == std::string::npos) {
    lower = lower.substr(lower.rfind('@') + 1);
  }
  Found found = FindDomainImpl(lower, false);
  if (found.index < 0) return false;
  RememberHit(lower, found.index, found.generation);
  return true;
}

// Decodes the name label by label: in "xn--mnchen-3ya.de" the first label becomes "münchen" and
// "de" is copied. Returns false and leaves the name alone when it has no "xn--" or has at most
// four bytes. An empty label ends the loop, so a trailing dot is dropped, along with anything
// after a double dot.
bool DecodeIDNDomain(std::string& name) {
  if (name.size() <= 4 || name.find("xn--") == std::string::npos) return false;
  std::string out;
  size_t start = 0;
  bool first = true;
  while (start <= name.size()) {
    size_t end = name.find('.', start);
    if (end == std::string::npos) end = name.size();
    std::string label = base::Trim(std::string_view(name).substr(start, end - start));
    if (label.empty()) break;
    if (label.compare(0, 4, "xn--") == 0) label = Network().PunycodeToUtf8(std::string_view(label).substr(4));
    if (!first) out += '.';
    out += label;
    first = false;
    start = end + 1;
  }
  name = std::move(out);
  return true;
}

int32_t ResolveLiteralDomain(std::string& name) {
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  if (PrimaryDomainHasBinding()) {
    // The names are copied out first because GetDomainBinding reads the table itself and also
    // opens a file, which should not happen inside a ReadDomains callback.
    const std::vector<std::string> names = TheConfig().ReadDomains([](const DomainTable& t) {
      std::vector<std::string> v;
      for (int32_t i = 0; i < t.Count(); ++i) v.push_back(t.Name(i));
      return v;
    });
    for (size_t i = 0; i < names.size(); ++i) {
      if (ListHolds(GetDomainBinding(static_cast<int32_t>(i)), name)) {
        name = names[i];
        return static_cast<int32_t>(i);
      }
    }
    return -1;
  }
  LocalAddressesProvider provider = g_local_addresses.load();
  if (provider != nullptr && ListHolds(provider(), name)) {
    std::string primary = GetDomainEntryName(0);
    if (primary.empty()) return -1;  // no domains: no primary domain to answer with
    name = std::move(primary);
    return 0;
  }
  return -1;
}

int32_t FindSubdomainAlias(std::string& name) {
  // Depth 0 means that this is the outermost call, so a mark left by an earlier chain on this
  // thread is cleared. The mark is needed because the -1 returned at the limit passes through
  // LookupDomainIndex with false, which turns it into 0, the primary domain.
  if (t_alias.depth == 0) t_alias.overflow = false;
  if (t_alias.depth >= kMaxAliasDepth) {
    t_alias.overflow = true;
    return -1;
  }
  std::shared_ptr<const SubdomainRules> rules = LoadSubdomainRules();
  for (const auto& [pattern, target] : *rules) {
    if (!base::MatchWildcard(name, pattern)) continue;
    // A pattern can match its own target, as "*example.com" does with "example.com". Following it
    // would lead straight back here, so the name is reported as having no alias.
    if (target == name) return -1;
    name = target;
    ++t_alias.depth;
    int32_t index = LookupDomainIndex(target, false);
    --t_alias.depth;
    return t_alias.depth == 0 && t_alias.overflow ? -1 : index;
  }
  return -1;
}

// Rewrites the name into the one its files are kept under. The literal goes first, as it may yield
// a domain name, and decoding comes before the aliases so that patterns see the decoded form. A
// domain that has its own "domain.cfg" is not aliased, even when a pattern matches it.
void ResolveDomainAlias(std::string& name) {
  if (SettingByte(kIdMapLiterals) != 0 && !name.empty() && name.front() == '[') (void)ResolveLiteralDomain(name);
  if (SettingByte(kIdDecodeIDN) != 0) (void)DecodeIDNDomain(name);
  if (TheConfig().SubdomainsFileExists()) {
    base::Result<std::string> file = DomainFile(name, "domain.cfg");
    if (!file || !PathExists(*file)) (void)FindSubdomainAlias(name);
  }
}

std::string GetDomainBinding(int32_t index) {
  std::string name;
  uint32_t address = 0;
  bool valid = TheConfig().ReadDomains([&](const DomainTable& t) {
    if (index < 0 || index >= t.Count()) return false;
    name = t.Name(index);
    address = t.Address(index);
    return true;
  });
  if (!valid) return {};
  std::string out;
  if (address != 0 && address != kAddressListed) out = DottedAddress(address);
  if (base::Result<std::string> file = DomainFile(name, "bind.dat")) {
    if (base::Result<std::string> text = base::ReadWholeFile(*file)) {
      std::string line = base::Trim(std::string_view(*text).substr(0, text->find_first_of("\r\n")));
      if (!line.empty()) out += ";" + line;
    }
  }
  // When the table supplied no address, the text from the file begins with the separator added
  // above.
  if (!out.empty() && out.front() == ';') out.erase(0, 1);
  return out;
}

// Applies a binding in three places, in order: database, "bind.dat", table. An empty list removes
// the file and sets the address to 0. With no_file the file is left alone, but the database and
// the table are still updated. refused is set to true only when the database step failed, which
// separates that from a bad index or a file error.
bool SetDomainBinding(int32_t index, std::string_view list, bool no_file, bool* refused) {
  if (refused != nullptr) *refused = false;
  ConfigChangeHold hold;
  std::string name;
  bool valid = TheConfig().ReadDomains([&](const DomainTable& t) {
    name = t.Name(index);
    return index >= 0 && index < t.Count();
  });
  if (!valid) return false;
  const std::string trimmed = base::Trim(list);

  // In database mode the database takes the addresses first: when it
  // refuses (or the library went away), nothing changes anywhere.
  const bool database = IsDatabaseMode();
  // Fetched before anything changes, because it is what the database is given back if the file
  // cannot be written.
  const std::string before = database ? GetDomainBinding(index) : std::string();
  auto tell_database = [&name](const std::string& text) {
    const DbShortString n = Short(name), l = Short(text);
    bool done = false;
    const bool bound = WithDBLibrary([&](const DbEntryPoints& db) { done = db.set_domain_ip(&n, &l) != 0; });
    return bound && done;
  };
  if (database && !tell_database(trimmed)) {
    if (refused != nullptr) *refused = true;
    return false;
  }
  auto write_file = [&]() -> bool {
    if (no_file) return true;
    base::Result<std::string> folder = DomainConfigFolder(name);
    if (!folder) return false;
    const std::string file = *folder + "/bind.dat";
    // A file that is already missing counts as removed, so clearing an unbound domain succeeds.
    if (trimmed.empty()) return unlink(file.c_str()) == 0 || errno == ENOENT;
    return base::ForceDirectories(*folder) && base::ReplaceFile(file, trimmed + "\r\n").ok();
  };
  if (!write_file()) {
    // The file keeps the old addresses: so does the database.
    if (database) (void)tell_database(before);
    return false;
  }
  const uint32_t address = trimmed.empty() ? 0 : kAddressListed;
  return TheConfig().WriteDomains([&](DomainTable& t, SettingsRecord&) { return t.SetAddress(index, address); });
}

// GetDomainBinding with a memory, so that repeated calls need not read "bind.dat" again. Entries
// hold for one pair of table generation and settings change count, and a move of either drops them
// all. When no change count is available nothing is remembered.
std::string KnownDomainBinding(int32_t index) {
  struct Known {
    std::mutex mu;
    uint64_t generation = 0;
    uint64_t changes = 0;
    std::unordered_map<int32_t, std::string> bindings;  // by index, for that table
  };
  // Never destroyed while the process runs (logins may run during exit);
  // freed when dlclose unloads the library.
  static Known* const known = base::FreedAtUnload(new Known);
  // Read before the file: a change after them moves one of them.
  const std::optional<uint64_t> changes = SettingsChangeCount();
  if (!changes) return GetDomainBinding(index);
  const uint64_t generation = TableGeneration();
  {
    std::lock_guard lock(known->mu);
    if (known->generation != generation || known->changes != *changes) {
      known->bindings.clear();
      known->generation = generation;
      known->changes = *changes;
    }
    const auto it = known->bindings.find(index);
    if (it != known->bindings.end()) return it->second;
  }
  std::string binding = GetDomainBinding(index);
  std::lock_guard lock(known->mu);
  // The mutex was free while the file was read, so another thread may have moved the cache on to a
  // newer state. The binding just read might be older than that, so it is returned but not stored.
  if (known->generation == generation && known->changes == *changes) {
    try {
      known->bindings.emplace(index, binding);
    } catch (const std::bad_alloc&) {
      // Not remembered: read again next time.
    }
  }
  return binding;
}

bool PrimaryDomainHasBinding() {
  // Taken before the binding is read. If the table changes in between, the answer is stored under
  // the older generation and the next call works it out again.
  const uint64_t generation = TableGeneration();
  PrimaryBinding& p = ThePrimaryBinding();
  {
    std::lock_guard lock(p.mu);
    if (p.generation == generation) return p.has_binding;
  }
  bool has = !GetDomainBinding(0).empty();
  std::lock_guard lock(p.mu);
  p.generation = generation;
  p.has_binding = has;
  return has;
}

// ---------------------------------------------------------------------------
// Folders

bool IsDomainFolderName(std::string_view name) {
  auto plain = [](std::string_view n) {
    return base::IsPlainName(n) && n.front() != '.' && n.back() != '.' && n.find("..") == std::string_view::npos;
  };
  if (!plain(name)) return false;
  std::string decoded(name);
  return !DecodeIDNDomain(decoded) || plain(decoded);
}

base::Result<std::string> DomainConfigFolder(std::string_view name) {
  if (!base::IsPlainName(name)) return base::MakeError(base::ErrorCode::kUnsafePath, "unsafe domain folder name");
  return WithConfigRoot([name](const std::string& root) { return base::ConfinedPath(root, name); });
}

base::Result<std::string> DomainMailFolder(std::string_view name) {
  base::Result<std::string> root = MailRoot();
  if (!root) return root.error();
  if (!base::IsPlainName(name)) return base::MakeError(base::ErrorCode::kUnsafePath, "unsafe domain folder name");
  return base::ConfinedPath(*root, name);
}

base::Status DeleteDomainMailFolder(std::string_view name) {
  base::Result<std::string> root = MailRoot();
  if (!root) return root.error();
  base::Result<std::string> target = DomainMailFolder(name);
  if (!target) return target.error();
  // A mail folder set to the installation folder would make a domain named
  // "config" hold the configuration: that is never deleted with a domain.
  if (base::IsStrictlyInside(*target, ConfigRoot() + "/x")) {
    return base::MakeError(base::ErrorCode::kUnsafePath, "the domain's mail folder holds the configuration");
  }
  // The root is passed along so that the deletion stays inside it. A folder that does not exist is
  // reported as success, so deleting a domain twice, or one without mail, is no error.
  base::Status s = base::DeleteTreeConfined(*root, *target);
  if (!s.ok() && s.error().code == base::ErrorCode::kNotFound) return base::Status();
  return s;
}

// ---------------------------------------------------------------------------
// Records

bool LoadDomainConfig(std::string_view name, DomainRecord& record, bool use_cache) {
  record.fill(std::byte{0});
  std::string n = base::LowerAscii(name);
  ResolveDomainAlias(n);
  if (use_cache && DomainCacheLookup(n, record, true, false)) return true;
  if (IsDatabaseMode()) {
    const DbShortString dn = Short(n);
    bool found = false;
    if (WithDBLibrary([&](const DbEntryPoints& db) {
          found = db.get_domain(&dn, reinterpret_cast<uint8_t*>(record.data())) != 0;
        })) {
      return found;
    }
  }
  base::Result<std::string> file = DomainFile(n, "domain.cfg");
  if (!file) return false;
  // Stamped before the read, so that a change meanwhile leaves the cached
  // record stale rather than wrong.
  const FileStamp stamp = use_cache ? GetFileStamp(*file) : FileStamp{};
  base::Result<std::string> bytes = base::ReadWholeFile(*file);
  if (!bytes) return false;
  // A file shorter than the record is accepted: with 600 bytes the remaining 313 stay zero from
  // the fill above. Anything beyond 913 bytes is ignored. Just the bytes that were read are
  // unscrambled, so the zeros stay zeros.
  const size_t k = std::min(bytes->size(), kDomainRecordSize);
  std::memcpy(record.data(), bytes->data(), k);
  ScrambleBuffer(std::span(record).first(k), 0);
  if (use_cache) (void)DomainCacheStore(n, record, stamp);
  return true;
}

bool ReadDomainRecord(DomainRecord& record, int32_t index) {
  record.fill(std::byte{0});
  std::string name;
  bool valid = TheConfig().ReadDomains([&](const DomainTable& t) {
    name = t.Name(index);
    return index >= 0 && index < t.Count();
  });
  return valid && LoadDomainConfig(name, record, true);
}

bool WriteDomainRecord(const DomainRecord& record, int32_t index) {
  std::string name;
  bool valid = TheConfig().ReadDomains([&](const DomainTable& t) {
    name = t.Name(index);
    return index >= 0 && index < t.Count();
  });
  return valid && WriteDomainRecordByName(record, name);
}

// The return value speaks for the file alone; the database's answer is dropped and the file is
// written either way. The folder is created when missing. The name is used as given, neither
// lowercased nor resolved through aliases.
bool WriteDomainRecordByName(const DomainRecord& record, std::string_view name, bool tell_database) {
  if (name.empty()) return false;
  ConfigChangeHold hold;
  if (tell_database && IsDatabaseMode()) {
    const DbShortString dn = Short(name);
    (void)WithDBLibrary(
        [&](const DbEntryPoints& db) { (void)db.set_domain(&dn, reinterpret_cast<const uint8_t*>(record.data())); });
  }
  base::Result<std::string> folder = DomainConfigFolder(name);
  if (!folder || !base::ForceDirectories(*folder)) return false;
  DomainRecord stored = record;
  // Works on a copy, since the caller's record must stay readable. LoadDomainConfig makes the same
  // call with the same 0 to undo it, so the two must change together.
  ScrambleBuffer(stored, 0);
  return base::ReplaceFile(*folder + "/domain.cfg",
                           std::string_view(reinterpret_cast<const char*>(stored.data()), stored.size()))
      .ok();
}

// ---------------------------------------------------------------------------
// Adding, renaming, deleting

bool AddDomainToStore(std::string_view name) {
  if (!IsDatabaseMode()) return true;
  const DbShortString dn = Short(base::LowerAscii(name));
  bool done = false;
  (void)WithDBLibrary([&](const DbEntryPoints& db) { done = db.add_domain(&dn) != 0; });
  return done;
}

bool AddDomainWithRecord(std::string_view name, const DomainRecord& record) {
  if (!IsDatabaseMode()) return true;
  const DbShortString dn = Short(base::LowerAscii(name));
  bool done = false;
  (void)WithDBLibrary(
      [&](const DbEntryPoints& db) { done = db.set_domain(&dn, reinterpret_cast<const uint8_t*>(record.data())) != 0; });
  return done;
}

bool DeleteDomainFromDatabase(std::string_view name) {
  if (!IsDatabaseMode()) return true;
  const DbShortString dn = Short(base::LowerAscii(name));
  bool done = false;
  (void)WithDBLibrary([&](const DbEntryPoints& db) { done = db.delete_domain(&dn) != 0; });
  return done;
}

// Renames in the order database, folder, table, serial. If the folder cannot be moved, the
// database is renamed back and the table still has the old name; a log entry is written when even
// that step back fails. A domain without a folder is renamed in the database and the table only.
base::Status RenameDomainInStore(int32_t index, std::string_view new_name) {
  using base::ErrorCode;
  ConfigChangeHold hold;
  const std::string target = base::LowerAscii(new_name);
  if (target.empty() || target.size() > kDomainNameCapacity) {
    return base::MakeError(ErrorCode::kInvalidArgument, "a domain name has 1 to 91 bytes");
  }
  if (!IsDomainFolderName(target)) return base::MakeError(ErrorCode::kUnsafePath, "unsafe domain name");
  std::string old;
  int32_t other = -1;
  bool valid = TheConfig().ReadDomains([&](const DomainTable& t) {
    old = t.Name(index);
    other = t.Find(target);
    return index >= 0 && index < t.Count();
  });
  if (!valid) return base::MakeError(ErrorCode::kNotFound, "no such domain");
  // Finding the domain itself under the new name is allowed, so a rename to the same name, or one
  // that differs in letter case, is not refused as a duplicate.
  if (other >= 0 && other != index) return base::MakeError(ErrorCode::kInvalidArgument, "the name is another domain's");

  // Every check comes before the database renames, so what can refuse
  // refuses while nothing has changed yet.
  std::string from_folder, to_folder;
  if (old != target) {
    base::Result<std::string> from = DomainConfigFolder(old);
    base::Result<std::string> to = DomainConfigFolder(target);
    if (from && PathExists(*from)) {
      if (!to || PathExists(*to)) return base::MakeError(ErrorCode::kIo, "the domain's new folder is taken");
      from_folder = *from;
      to_folder = *to;
    }
  }
  // The domain stays the same domain: its serial goes with it (into the
  // new folder, also where the old name had none stored).
  const uint64_t serial = DomainSerial(old);
  const bool database = IsDatabaseMode();
  auto db_rename = [](const std::string& from, const std::string& to) {
    const DbShortString f = Short(from), t = Short(to);
    bool done = false;
    // A library that went away meanwhile takes nothing.
    const bool bound = WithDBLibrary([&](const DbEntryPoints& db) { done = db.rename_domain(&f, &t) != 0; });
    return bound && done;
  };
  if (database && !db_rename(old, target)) {
    return base::MakeError(ErrorCode::kUnavailable, "the account database refused the rename");
  }
  if (!from_folder.empty()) {
    // The old account file's index goes (and its kept file closes); other
    // processes see both names' files rewritten.
    UserIndexInvalidate(from_folder + "/" + std::string(kUsersFileName));
    (void)CountUserFileRewrite(from_folder + "/" + std::string(kUsersFileName));
    (void)CountUserFileRewrite(to_folder + "/" + std::string(kUsersFileName));
    if (std::rename(from_folder.c_str(), to_folder.c_str()) != 0) {
      // The text is saved at once, as the database call that follows may change errno.
      const std::string why = std::strerror(errno);
      if (database && !db_rename(target, old)) {
        WriteLog(0, 10, "SYSTEM",
                 "Domain rename: " + old + " is named " + target +
                     " in the account database, its folder could not be renamed: " + why,
                 1);
      }
      return base::MakeError(ErrorCode::kIo, "the domain's folder could not be renamed");
    }
  }
  (void)SetDomainEntryName(index, target);
  // A stored serial has moved with the folder and already matches. One that was derived from the
  // old name would come out differently for the new name, so it is written down here to keep it.
  if (old != target && DomainSerial(target) != serial) (void)StoreDomainSerial(target, serial);
  return base::Status();
}

// ---------------------------------------------------------------------------
// Serials

namespace {

constexpr std::string_view kSerialFileName = "domain.id";

// Accepts a file whose trimmed content is one decimal number: "42\r\n" gives 42, while "42x",
// "-1", an empty file or a number too large for 64 bits gives nothing. Zero counts as none stored,
// and a file over 64 bytes is not parsed.
std::optional<uint64_t> StoredDomainSerial(const std::string& folder) {
  const base::Result<std::string> text = base::ReadWholeFile(folder + "/" + std::string(kSerialFileName));
  if (!text || text->size() > 64) return std::nullopt;
  const std::string line = base::Trim(*text);
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), v);
  if (ec != std::errc() || end != line.data() + line.size() || v == 0) return std::nullopt;
  return v;
}

struct DomainSerialCache {
  std::mutex mu;
  std::string config;
  uint64_t generation = 0;
  std::shared_ptr<const std::vector<uint64_t>> serials;
};
DomainSerialCache& TheDomainSerialCache() {
  static DomainSerialCache* const cache = base::FreedAtUnload(new DomainSerialCache);
  return *cache;
}

}  // namespace

// Falls back to a serial derived from the lowercased name when none is stored, so each name has an
// answer without a file being written. Such a serial changes with the name unless
// StoreDomainSerial has fixed it.
uint64_t DomainSerial(std::string_view name) {
  const std::string lower = base::LowerAscii(name);
  if (base::Result<std::string> folder = DomainConfigFolder(lower)) {
    if (const std::optional<uint64_t> stored = StoredDomainSerial(*folder)) return *stored;
  }
  return DerivedSerial(lower);
}

bool StoreDomainSerial(std::string_view name, uint64_t serial) {
  base::Result<std::string> folder = DomainConfigFolder(base::LowerAscii(name));
  if (!folder || !base::ForceDirectories(*folder)) return false;
  return base::ReplaceFile(*folder + "/" + std::string(kSerialFileName), std::to_string(serial) + "\r\n").ok();
}

// Returns the serials in table order, so position i belongs to domain index i of the generation
// that was read. The list is shared and constant, and a caller may keep it after the cache has
// moved on. Serial files are read with no lock held, so two threads may both build a list, and the
// later one stays.
std::shared_ptr<const std::vector<uint64_t>> DomainSerialsNow() {
  std::vector<std::string> names;
  uint64_t generation = 0;
  (void)TheConfig().ReadDomains([&](const DomainTable& t) {
    generation = t.Generation();
    for (int32_t i = 0; i < t.Count(); ++i) names.push_back(t.Name(i));
    return 0;
  });
  const std::string config = TheConfig().GetFolders().config;
  DomainSerialCache& cache = TheDomainSerialCache();
  {
    std::lock_guard lock(cache.mu);
    // The folder is part of the key because the same table under another configuration folder has
    // other serial files. A rewritten "domain.id" does not move this key, which is why
    // FindDomainBySerial checks its match against the file.
    if (cache.serials && cache.generation == generation && cache.config == config &&
        cache.serials->size() == names.size()) {
      return cache.serials;
    }
  }
  auto list = std::make_shared<std::vector<uint64_t>>();
  list->reserve(names.size());
  for (const std::string& n : names) list->push_back(DomainSerial(n));
  std::lock_guard lock(cache.mu);
  cache.config = config;
  cache.generation = generation;
  cache.serials = list;
  return list;
}

int32_t FindDomainBySerial(uint64_t serial) {
  const std::shared_ptr<const std::vector<uint64_t>> list = DomainSerialsNow();
  for (size_t i = 0; i < list->size(); ++i) {
    if ((*list)[i] != serial) continue;
    // Read again: the file is the word, not what this process kept.
    const int32_t at = static_cast<int32_t>(i);
    if (DomainSerial(GetDomainEntryName(at)) == serial) return at;
  }
  return -1;
}

bool DeleteDomainFromStore(int32_t index, bool keep_folder) {
  return DeleteDomainFromStore(std::string_view(GetDomainEntryName(index)), keep_folder);
}

// Returns true on each path, since failures of the database and of the folder deletion are
// ignored. The table entry stays; RemoveDomainEntry takes that away. With the index overload this
// must run before the entry is removed, because the name is read from the table.
bool DeleteDomainFromStore(std::string_view name, bool keep_folder) {
  if (name.empty()) return true;
  if (IsDatabaseMode()) {
    const DbShortString dn = Short(name);
    (void)WithDBLibrary([&](const DbEntryPoints& db) { (void)db.delete_domain(&dn); });
  }
  if (keep_folder) return true;
  if (base::Result<std::string> folder = DomainConfigFolder(name)) {
    // Its index goes and its kept file closes, so the space is freed.
    UserIndexInvalidate(*folder + "/" + std::string(kUsersFileName));
    (void)CountUserFileRewrite(*folder + "/" + std::string(kUsersFileName));
    (void)base::DeleteTreeConfined(ConfigRoot(), *folder);
  }
  return true;
}

// Returns the provider used until now, so a caller can put it back later. A null argument restores
// the default, which asks the network layer. The exchange is atomic and may happen while look-ups
// run.
LocalAddressesProvider SetLocalAddressesProvider(LocalAddressesProvider provider) {
  return g_local_addresses.exchange(provider == nullptr ? &DefaultLocalAddresses : provider);
}

}  // namespace store
