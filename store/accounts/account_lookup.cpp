#include "store/accounts/account_lookup.h"

#include <atomic>
#include <cassert>
#include <optional>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "base/files/paths.h"
#include "base/string_unit.h"
#include "store/accounts/account_cache.h"
#include "store/accounts/account_file.h"
#include "store/accounts/account_index.h"
#include "store/accounts/groups.h"
#include "store/config/config.h"
#include "store/config/db_library.h"
#include "store/config/locks.h"
#include "store/config/settings_record.h"
#include "store/domains/addresses.h"
#include "store/domains/domains.h"

namespace store {

namespace {

constexpr int32_t kIdAccountStorage = 117;
constexpr int32_t kIdSearchAllDomains = 88;
// A sub-folder taken from an address holds at most this many bytes.
constexpr size_t kSubFolderCapacity = 127;
// Domain type of an ordinary domain (not an alias of another one).
constexpr uint8_t kOrdinaryDomain = 0;

// The database's answer through DBGetLocalUser(address, record).
bool DatabaseLocalUser(std::string_view address, UserRecord& record) {
  const DbShortString text = MakeDbShortString(address);
  UserRecord answer;
  bool found = false;
  (void)WithDBLibrary([&](const DbEntryPoints& db) {
    found = db.get_local_user(&text, reinterpret_cast<uint8_t*>(answer.data())) != 0;
  });
  if (!found) return false;
  DecodeStoredPassword(answer);
  record = answer;
  return true;
}

// The sub-folder of a quoted local part, when it may name a folder of the
// mailbox: a relative path of plain names, without control characters and
// without ";" (which would change the folder options that follow it).
bool IsSafeSubFolder(std::string_view folder) {
  for (unsigned char ch : folder) {
    if (ch < 32 || ch == 127 || ch == ';') return false;
  }
  return base::ConfinedPath("/", folder).ok();
}

// Splits a quoted local part at the sub-address separator. `alias` loses
// its double quotes and, when it holds the separator, everything from it
// on; the text behind the separator is returned when it is a safe folder.
std::optional<std::string> SplitSubAddress(std::string& alias) {
  if (alias.find('"') == std::string::npos) return std::nullopt;
  std::erase(alias, '"');
  const size_t at = alias.find(TheConfig().LookupSeparator());
  if (at == std::string::npos) return std::nullopt;
  std::string folder(base::Utf8Cut(std::string_view(alias).substr(at + 1), kSubFolderCapacity));
  alias.resize(at);
  if (!IsSafeSubFolder(folder)) return std::nullopt;
  return folder;
}

// Whether `record` answers `alias` only through a group its alias list
// names: such an answer is not kept in the account cache, which knows of
// "users.cfg" but not of "groups.dat" (read anew at every look-up).
bool ThroughGroup(std::string_view alias, const UserRecord& record) {
  return !IsMemberOf(alias, record.Aliases(), false);
}

// The first record of `domain`'s "users.cfg" whose alias list holds
// `alias` (group references resolved, IsAliasMemberOf).
bool FindInDomainFile(std::string_view domain, std::string_view alias, UserRecord& record,
                      std::optional<UserFileState>* state = nullptr) {
  return FindUserInDomain(domain, alias, record, state) >= 0;
}

// The file store's answer: the cache, the domain's own file, and with
// setting 88 the other domains. The cache's check of its entry and the
// look-up in the file share one `stat` of the file (the scope).
bool FindInFiles(const std::string& alias, const std::string& domain, UserRecord& record, bool use_cache) {
  const std::string key_alias = base::LowerAscii(alias);
  const std::string key_domain = base::LowerAscii(domain);
  const UserLookupScope scope;
  use_cache = use_cache && AccountCacheCapacity() > 0;
  if (use_cache && AccountCacheLookup(key_alias, key_domain, record, false, true)) return true;

  // The state is that of the file the record was read in: a change of the
  // file meanwhile makes the cached answer stale instead of wrong.
  std::optional<UserFileState> state;
  if (FindInDomainFile(domain, alias, record, use_cache ? &state : nullptr)) {
    if (use_cache && state && !ThroughGroup(alias, record)) {
      (void)AccountCacheStore(key_alias, key_domain, record, *state);
    }
    return true;
  }

  if (SettingByte(kIdSearchAllDomains) == 0) return false;
  // A domain without a record (zeroed) counts as an ordinary one.
  DomainRecord domain_record{};
  (void)LoadDomainConfig(domain, domain_record, true);
  if (static_cast<uint8_t>(domain_record[domain_offset::kDomainType]) != kOrdinaryDomain) return false;
  for (const std::string& other : DomainNames()) {
    // The address's own domain was read just now.
    if (other == key_domain) continue;
    if (FindInDomainFile(other, alias, record)) return true;
  }
  return false;
}

bool FindInDatabase(const std::string& alias, const std::string& domain, UserRecord& record, bool use_cache) {
  const std::string key_alias = base::LowerAscii(alias);
  const std::string key_domain = base::LowerAscii(domain);
  // The library matches alias items; when "groups.dat" puts the alias in a
  // group, an account naming that group answers too, as in the file store.
  const bool through_groups = GroupsHoldAnyAliasOf(alias, domain);
  AccountStoreGuard guard;
  if (use_cache && AccountCacheLookup(key_alias, key_domain, record, true, true)) return true;
  const bool found = through_groups ? FindDatabaseUserByAlias(domain, alias, record)
                                    : DatabaseLocalUser(alias + "@" + domain, record);
  if (!found) return false;
  // The library's own answer is cached as it matched; one found through a
  // group, only when it holds the alias itself.
  if (use_cache && !(through_groups && ThroughGroup(alias, record))) {
    (void)AccountCacheLookup(key_alias, key_domain, record, false, false);
  }
  return true;
}

}  // namespace


bool FindUserByAddress(std::string_view address, UserRecord& record, bool use_cache) {
  std::string alias, domain;
  SplitAddress(address, alias, domain);
  if (alias.empty()) return false;
  const std::optional<std::string> sub_folder = SplitSubAddress(alias);
  // An alias list item never holds ";": such a local part is no alias.
  if (alias.empty() || alias.find(';') != std::string::npos) return false;

  domain = base::LowerAscii(domain);
  ResolveDomainAlias(domain);
  if (!IsLocalDomain(domain)) return false;

  UserRecord found;
  bool ok = false;
  if (IsDatabaseMode()) {
    ok = FindInDatabase(alias, domain, found, use_cache);
  } else {
    const uint8_t mode = SettingByte(kIdAccountStorage);
    if (mode != 0 && mode != 1) return false;
    ok = FindInFiles(alias, domain, found, use_cache);
  }
  if (!ok) return false;

  if (sub_folder && found.Kind() == kUserAccount) {
    const uint8_t type = found.GetByte(user_offset::kMailboxType);
    const std::string options = base::StrIndex(found.DefaultFolder(), 1, ';');
    if ((type == 1 || type == 2) && options.find('1') != std::string::npos) {
      found.SetText(user_offset::kDefaultFolder, kDefaultFolderCapacity, *sub_folder + ";!");
    }
  }
  record = found;
  return true;
}

}  // namespace store
