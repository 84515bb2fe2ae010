#include "store/logins/authentication.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <charconv>
#include <chrono>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <variant>
#include <vector>

#include "base/ascii.h"
#include "base/clock.h"
#include "base/crypto/md5.h"
#include "base/date_time.h"
#include "base/files/atomic_file.h"
#include "base/files/fd_io.h"
#include "base/files/paths.h"
#include "base/files/system_unit.h"
#include "base/host_address.h"
#include "base/record.h"
#include "base/string_unit.h"
#include "base/unload.h"
#include "store/accounts/account_cache.h"
#include "store/accounts/account_file.h"
#include "store/accounts/groups.h"
#include "store/accounts/quotas.h"
#include "store/config/config.h"
#include "store/config/db_library.h"
#include "store/config/locks.h"
#include "store/config/settings_record.h"
#include "store/domains/addresses.h"
#include "store/domains/domains.h"
#include "store/logins/external_logon.h"
#include "store/logins/otp.h"
#include "store/logins/password.h"

namespace store {

namespace {

constexpr int32_t kIdLoginNeedsDomain = 115;
constexpr int32_t kIdAccountStorage = 117;
constexpr int32_t kIdLoginAtSubstitutes = 121;
constexpr int32_t kIdLockout = 243;
constexpr int32_t kIdLockoutAttempts = 244;
constexpr int32_t kIdLockoutMinutes = 245;

constexpr std::chrono::milliseconds kFailedLoginDelay{3000};
constexpr std::chrono::milliseconds kLockedLoginDelay{20000};
constexpr uint16_t kDirectoryPort = 389;
constexpr std::string_view kDirectoryHost = "localhost";
constexpr std::string_view kActiveFileName = "active.dat";
constexpr double kMinutesPerDay = 24.0 * 60.0;
// AuthModeValue (byte 900 of a user account): "domain;user" or "host:port;bind name".
constexpr uint32_t kAuthModeValueCapacity = 116;

void Wait(std::chrono::milliseconds duration) { base::CurrentClock().SleepFor(duration); }

// --- the outside password keepers -------------------------------------------

std::mutex g_external_mu;
ExternalPasswordChecks& ExternalChecks() {
  static ExternalPasswordChecks* checks = base::FreedAtUnload(new ExternalPasswordChecks);
  return *checks;
}

ExternalPasswordChecks CurrentExternalChecks() {
  std::lock_guard lock(g_external_mu);
  return ExternalChecks();
}

// --- "login.dat" -------------------------------------------------------------

// Serialises the read-count-write cycles of "login.dat" in this process
// where the mailbox folder's flock cannot be had (a folder that cannot be
// made or opened).
std::mutex g_login_file_mu;

// The hold under which "login.dat" and "active.dat" of a mailbox are
// decided and written: the flock of the mailbox folder (as for "flags.dat"
// and "limits.dat"), which keeps out every other process and, each hold
// being an open file description of its own, the other threads of this one.
// The folder stays while the files in it are replaced. Where it cannot be
// locked, the threads of this process are still kept apart.
class MailboxFileHold {
 public:
  explicit MailboxFileHold(const std::string& folder) : flock_(base::HeldFlock::OnFolder(folder)) {
    if (!flock_.held()) fallback_.emplace(g_login_file_mu);
  }

 private:
  base::HeldFlock flock_;
  std::optional<std::unique_lock<std::mutex>> fallback_;
};

// The file's counts; zeros for a missing, short, long or corrupt file. A
// symbolic link is not followed.
LoginFailures ReadLoginFailures(const std::string& path) {
  base::UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return {};
  char buf[kLoginFailuresSize + 1];
  const ssize_t got = base::ReadAt(fd.get(), std::as_writable_bytes(std::span(buf)), 0);
  if (got < 0) return {};
  std::optional<LoginFailures> f = DecodeLoginFailures(std::string_view(buf, static_cast<size_t>(got)));
  if (!f || f->count < 0) return {};
  return *f;
}

// The count of one check of an account's credentials (CheckLoginFailures
// without its wait), with the lockout settings as the caller read them.
bool CountLogin(const UserRecord& record, bool failed, int64_t limit, int64_t minutes_setting) {
  if (limit <= 0 || record.MailboxFolder().empty()) return false;
  const std::optional<std::string> path = LoginFailuresPath(record);
  if (!path) return false;
  const std::string folder = path->substr(0, path->size() - kLoginFailuresFileName.size());
  const double minutes = static_cast<double>(minutes_setting);

  if (!failed) {
    // No mailbox folder, no count to reset: nothing is made for it.
    struct stat st {};
    if (lstat(path->c_str(), &st) != 0) return false;
    const MailboxFileHold hold(folder);
    (void)unlink(path->c_str());
    return false;
  }
  // Read, counted and written under one hold across processes (the folder
  // is made for it when missing): failures counted at once by several
  // processes (or threads) each count once.
  const MailboxFileHold hold(folder);
  LoginFailures f = ReadLoginFailures(*path);
  const double previous = f.last_failure;
  if (f.count < std::numeric_limits<int32_t>::max()) ++f.count;
  const double now = base::LocalNow();
  f.last_failure = now;
  (void)base::ReplaceFile(*path, EncodeLoginFailures(f));
  return f.count >= limit && now <= previous + minutes / kMinutesPerDay;
}

// --- one login call ----------------------------------------------------------

// The settings a login reads, taken once per call.
struct LoginSettings {
  bool domain_required = false;  // 115
  bool at_substitutes = false;   // 121
  bool lockout = false;          // 243
  int64_t lockout_attempts = 0;  // 244
  int64_t lockout_minutes = 0;   // 245
  int64_t storage = 0;           // 117
};

LoginSettings ReadLoginSettings() {
  static constexpr const base::FieldDef* kFields[] = {
      SettingsRecord::FieldById(kIdLoginNeedsDomain), SettingsRecord::FieldById(kIdLoginAtSubstitutes),
      SettingsRecord::FieldById(kIdLockout),          SettingsRecord::FieldById(kIdLockoutAttempts),
      SettingsRecord::FieldById(kIdLockoutMinutes),   SettingsRecord::FieldById(kIdAccountStorage)};
  return TheConfig().ReadSettings([](const SettingsRecord& s) {
    auto number = [&s](const base::FieldDef* f) {
      const base::FieldValue v = s.Get(*f);
      const int64_t* n = std::get_if<int64_t>(&v);
      return n != nullptr ? *n : int64_t{0};
    };
    LoginSettings out;
    out.domain_required = number(kFields[0]) != 0;
    out.at_substitutes = number(kFields[1]) != 0;
    out.lockout = number(kFields[2]) != 0;
    out.lockout_attempts = number(kFields[3]);
    out.lockout_minutes = number(kFields[4]);
    out.storage = number(kFields[5]);
    return out;
  });
}

// The text field at `offset` of a plain record, without a copy: valid while
// the record is.
std::string_view TextIn(const UserRecord& rec, uint32_t offset, uint32_t capacity) {
  const auto* bytes = reinterpret_cast<const char*>(rec.data());
  const uint32_t length = std::min<uint32_t>(static_cast<uint8_t>(bytes[offset]), capacity);
  return std::string_view(bytes + offset + 1, length);
}

// The login data of one AuthenticateAccount call, shared by every check of
// an account it makes.
struct LoginCall {
  int32_t method = kAuthPlain;
  std::string login;          // trimmed, lower-cased, separators normalised
  std::string alias;          // the part before "@" (domain required)
  int32_t wanted_index = -1;  // the login's domain (domain required)
  std::string_view password;
  std::string_view challenge;
  std::string_view ip;
  bool domain_required = false;
  bool lockout_on = false;
  int64_t lockout_attempts = 0;
  int64_t lockout_minutes = 0;
  bool locked = false;            // a check met a locked account
  std::set<std::string> counted;  // accounts whose failure this call counted
};

// The identity test: is `rec`, found in domain `domain_index` named
// `domain`, the account the login names? By alias, the store's answer of
// membership (a group the account's list names holds the alias or its
// address in the domain).
bool IdentityMatches(const LoginCall& call, const UserRecord& rec, int32_t domain_index, std::string_view domain) {
  if (rec.Kind() != kUserAccount) return false;
  if (call.domain_required) {
    // An alias never holds ";": such a login would name several accounts.
    if (call.alias.empty() || call.alias.find(';') != std::string::npos) return false;
    return call.wanted_index >= 0 && domain_index == call.wanted_index &&
           IsAliasMemberOf(call.alias, rec.Aliases(), domain);
  }
  const std::string_view box = TextIn(rec, user_offset::kMailbox, kMailboxCapacity);
  return box.size() == call.login.size() && base::EqualsNoCase(box, call.login);
}

// The credential test of an account whose identity matched.
bool CredentialsHold(const LoginCall& call, const UserRecord& rec, std::string_view domain) {
  switch (rec.GetByte(user_offset::kAuthMode)) {
    case kAuthModeRecord: return CheckAuthResponse(call.method, call.password, call.challenge, rec.Password());
    case kAuthModeSystem:
    case kAuthModeDirectory:
      if (call.method == kAuthPlain) return CheckExternalPassword(rec, call.password, domain);
      return CheckAuthResponse(call.method, call.password, call.challenge, rec.Password());
    default: return false;  // 3 (no login) and values no keeper is defined for
  }
}

// CheckAccountCredentials: true when `rec`, an account of domain
// `domain_index` named `domain`, accepts the login. Counts a failure of an
// account whose identity matched (once per account and call).
bool CheckAccount(LoginCall& call, const UserRecord& rec, int32_t domain_index, const std::string& domain) {
  if (!IdentityMatches(call, rec, domain_index, domain)) return false;
  const bool ok = CredentialsHold(call, rec, domain);
  if (call.lockout_on && !call.locked) {
    if (ok) {
      (void)CountLogin(rec, false, call.lockout_attempts, call.lockout_minutes);
    } else if (call.counted.insert(domain + "\n" + base::LowerAscii(rec.PrimaryAlias())).second) {
      call.locked = CountLogin(rec, true, call.lockout_attempts, call.lockout_minutes);
    }
  }
  if (!ok) return false;
  if (!call.ip.empty()) {
    const std::string binding = KnownDomainBinding(domain_index);
    if (!base::Trim(binding).empty() && !IsMemberOf(call.ip, binding, false)) return false;
  }
  return true;
}

// The domains to search: `first` to `last` in the first pass, all in the
// others.
struct SearchPlan {
  int32_t first = 0;
  int32_t last = -1;
  int passes = 1;
};

SearchPlan PlanSearch(LoginCall& call, int32_t domain_count) {
  SearchPlan plan{0, domain_count - 1, 1};
  const bool has_at = call.login.find('@') != std::string::npos;
  if (has_at || call.domain_required) {
    std::string domain;
    SplitAddress(call.login, call.alias, domain);
    call.wanted_index = LookupDomainIndex(base::LowerAscii(domain), true);
    plan.first = plan.last = call.wanted_index;
    plan.passes = (!has_at || call.wanted_index < 0) ? 0 : (call.domain_required ? 1 : 2);
  }
  int32_t bound = -1;
  if (!call.ip.empty() && PrimaryDomainHasBinding() && FindDomainByBinding(call.ip, bound)) {
    plan.first = plan.last = bound;
    plan.passes = 2;
  }
  return plan;
}

// The account cache's answer: the first valid entry that accepts the login.
bool SearchCache(LoginCall& call, UserRecord& record, std::string& domain) {
  int32_t checked_index = -1;
  std::string checked_domain;
  auto check = [&](const UserRecord& rec, const std::string& entry_domain) {
    const int32_t d = LookupDomainIndex(entry_domain, true);
    if (d < 0 || !CheckAccount(call, rec, d, entry_domain)) return false;
    checked_index = d;
    checked_domain = entry_domain;
    return true;
  };
  // Runs under the cache lock: the identity once more, on the entry as it
  // is now, without looking anything up in the domain table.
  auto confirm = [&](const UserRecord& rec, const std::string& entry_domain) {
    return entry_domain == checked_domain && IdentityMatches(call, rec, checked_index, checked_domain);
  };
  AccountCacheLogin login;
  login.by_alias = call.domain_required;
  login.name = call.domain_required ? call.alias : call.login;
  return AccountCacheSearch(login, check, confirm, record, domain);
}

// Calls the visitor for the accounts of domain `name` (index `d`) that may
// be the login, in account order; the position the visitor accepted, or -1.
// `state`, when given, gets the state of the account file the candidates
// were read in (file store).
using CandidateVisit = std::function<bool(int32_t, UserRecord&)>;
using CandidateSource = std::function<int32_t(int32_t d, const std::string& name, const CandidateVisit& visit,
                                              std::optional<UserFileState>* state)>;

// The accounts that may be the login in the planned domains, taken from the
// database in one walk (by mailbox name: every domain; by alias: the wanted
// domain only, the one the identity test can accept), grouped by domain.
CandidateSource DatabaseCandidates(const LoginCall& call, const SearchPlan& plan,
                                   const std::vector<std::string>& names) {
  auto by_domain = std::make_shared<std::map<std::string, std::vector<UserCandidate>>>();
  std::optional<std::vector<UserCandidate>> found;
  if (plan.passes > 0) {
    if (!call.domain_required) {
      found = DatabaseUserCandidates("", false, call.login);
    } else if (call.wanted_index >= 0 && call.wanted_index < static_cast<int32_t>(names.size())) {
      found = DatabaseUserCandidates(names[static_cast<size_t>(call.wanted_index)], true, call.alias);
    }
  }
  if (found) {
    for (UserCandidate& c : *found) (*by_domain)[c.domain].push_back(std::move(c));
  }
  return [by_domain](int32_t, const std::string& name, const CandidateVisit& visit, std::optional<UserFileState>*) {
    auto it = by_domain->find(base::LowerAscii(name));
    if (it == by_domain->end()) return -1;
    for (UserCandidate& c : it->second) {
      if (visit(c.position, c.record)) return c.position;
    }
    return -1;
  };
}

// The accounts of the planned domains, checked in plan order: the file
// store's "users.cfg" files through their index, or the database's
// candidates.
bool SearchAccounts(LoginCall& call, const SearchPlan& plan, const std::vector<std::string>& names,
                    const CandidateSource& candidates, bool use_cache, UserRecord& record, std::string& domain) {
  // A hit is kept against the state of "users.cfg" its look-up read it in.
  std::optional<UserFileState> state;
  const int32_t count = static_cast<int32_t>(names.size());
  // A domain searched in the first pass is not searched again: its records
  // would give the same answers.
  std::vector<bool> searched(names.size(), false);
  for (int pass = 0; pass < plan.passes; ++pass) {
    const int32_t first = pass == 0 ? plan.first : 0;
    const int32_t last = pass == 0 ? plan.last : count - 1;
    for (int32_t d = std::max(first, 0); d <= last && d < count; ++d) {
      if (searched[static_cast<size_t>(d)]) continue;
      searched[static_cast<size_t>(d)] = true;
      const std::string& name = names[static_cast<size_t>(d)];
      // Only the records the index names for the login are read, and only
      // the one whose identity matches has its password deciphered.
      UserRecord hit;
      const int32_t position = candidates(
          d, name,
          [&](int32_t, UserRecord& rec) {
            if (!IdentityMatches(call, rec, d, name)) return false;
            DecodeStoredPassword(rec);
            if (!CheckAccount(call, rec, d, name)) return false;
            hit = rec;
            return true;
          },
          use_cache ? &state : nullptr);
      if (position < 0) continue;
      // The state was taken before the record was read: a change of the
      // file meanwhile leaves a stale cache entry rather than a wrong one.
      if (use_cache && state) {
        (void)AccountCacheStore(base::LowerAscii(hit.PrimaryAlias()), base::LowerAscii(name), hit, *state);
      }
      record = hit;
      domain = name;
      return true;
    }
  }
  return false;
}

// Writes a fresh, empty "active.dat" into the account's mailbox folder,
// under the mailbox's hold.
void TouchActiveMarker(const UserRecord& record) {
  base::Result<std::string> box = MailboxPath(record.MailboxFolder(), false, "");
  if (!box) return;
  const std::string folder = base::NativePath(*box);
  if (!base::ForceDirectories(folder)) return;
  const MailboxFileHold hold(folder);
  (void)base::ReplaceFile(folder + std::string(kActiveFileName), "");
}

// Keeps the password an outside keeper accepted as the account's local
// copy.
void StoreOutsidePassword(const UserRecord& record, const std::string& domain, std::string_view password) {
  if (!CheckPasswordStorable(password).ok()) return;
  const std::string primary = base::LowerAscii(record.PrimaryAlias());
  if (primary.empty()) return;
  // The first record sharing an alias; when that is another account (one
  // naming the same group, say), the record of the primary alias alone.
  // With `write` the password is stored; without, the answer is whether it
  // would be.
  auto store_password = [&](bool write) {
    const int32_t d = LookupDomainIndex(domain, true);
    if (d < 0) return false;
    for (const std::string& key : {record.Aliases(), primary}) {
      const int32_t index = FindUserIndex(d, key);
      if (index < 0) continue;
      UserRecord fresh;
      if (ReadUserRecord(d, fresh, index) <= index) continue;
      const uint8_t mode = fresh.GetByte(user_offset::kAuthMode);
      if (fresh.Kind() != kUserAccount || base::LowerAscii(fresh.PrimaryAlias()) != primary ||
          base::LowerAscii(fresh.Mailbox()) != base::LowerAscii(record.Mailbox()) ||
          (mode != kAuthModeSystem && mode != kAuthModeDirectory)) {
        continue;
      }
      if (fresh.Password() == password) return false;
      if (!write) return true;
      fresh.SetPassword(password);
      return WriteUserRecord(d, fresh, index, false);
    }
    return false;
  };
  // A login whose password is stored already changes nothing and takes no
  // lock; otherwise the account is found, read afresh and written back with
  // only its password changed under one hold across processes, so that a
  // concurrent change or delete is never overwritten.
  if (!store_password(false)) return;
  ConfigChange change;
  (void)store_password(true);
}


}  // namespace

int32_t ParseAuthMethod(std::string_view name) {
  const std::string upper = base::UpperAscii(name);
  if (upper == "MD5") return kAuthMD5;
  if (upper == "SHA1") return kAuthSHA1;
  if (upper == "CRAM-MD5") return kAuthCramMD5;
  return kAuthPlain;
}

std::string NormalizeLoginSeparators(std::string_view login) {
  std::string out(login);
  for (char& c : out) {
    if (c == '%' || c == '&' || c == '/') c = '@';
  }
  return out;
}

ExternalPasswordChecks SetExternalPasswordChecks(ExternalPasswordChecks checks) {
  std::lock_guard lock(g_external_mu);
  std::swap(ExternalChecks(), checks);
  return checks;
}

bool CheckExternalPassword(const UserRecord& record, std::string_view password, std::string_view domain) {
  if (password.empty()) return false;
  const std::string value = record.GetText(user_offset::kAuthModeValue, kAuthModeValueCapacity);
  const std::string item0 = base::StrIndex(value, 0, ';');
  const std::string item1 = base::StrIndex(value, 1, ';');
  const ExternalPasswordChecks checks = CurrentExternalChecks();
  switch (record.GetByte(user_offset::kAuthMode)) {
    case kAuthModeSystem: {
      std::string user = record.Mailbox();
      std::string system_domain;
      if (!value.empty()) {
        system_domain = item0;
        if (!item1.empty()) user = item1;
      }
      return checks.system_logon ? checks.system_logon(user, system_domain, password)
                                 : CheckSystemLogon(user, system_domain, password);
    }
    case kAuthModeDirectory: {
      std::string host(kDirectoryHost);
      uint16_t port = kDirectoryPort;
      if (!item0.empty()) {
        const base::HostPort hp = base::ParseHostPort(item0, kDirectoryPort);
        host = !hp.host_name.empty() ? hp.host_name : hp.address;
        port = hp.port;
      }
      if (host.empty() || port == 0) return false;
      std::string bind_name = record.PrimaryAlias() + "@" + std::string(domain);
      if (!item1.empty()) {
        bind_name = item1;
        if (bind_name.find('@') == std::string::npos) bind_name += "@" + std::string(domain);
      }
      return checks.directory_bind ? checks.directory_bind(host, port, bind_name, password)
                                   : CheckDirectoryBind(host, port, bind_name, password);
    }
    default: return false;
  }
}

std::string EncodeLoginFailures(const LoginFailures& failures) {
  std::array<std::byte, kLoginFailuresSize> bytes{};
  base::StoreLE<int32_t>(bytes, 0, failures.count);
  base::StoreLE<double>(bytes, 8, failures.last_failure);
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::optional<LoginFailures> DecodeLoginFailures(std::string_view bytes) {
  if (bytes.size() != kLoginFailuresSize) return std::nullopt;
  std::array<std::byte, kLoginFailuresSize> raw{};
  std::memcpy(raw.data(), bytes.data(), raw.size());
  return LoginFailures{base::LoadLE<int32_t>(raw, 0), base::LoadLE<double>(raw, 8)};
}

std::optional<std::string> LoginFailuresPath(const UserRecord& record) {
  base::Result<std::string> box = MailboxPath(record.MailboxFolder(), false, "");
  if (!box) return std::nullopt;
  return base::NativePath(*box) + std::string(kLoginFailuresFileName);
}

bool CheckLoginFailures(const UserRecord& record, bool delay, bool failed) {
  if (delay) {
    Wait(kLockedLoginDelay);
    return false;
  }
  return CountLogin(record, failed, SettingNumber(kIdLockoutAttempts), SettingNumber(kIdLockoutMinutes));
}

bool AuthenticateAccount(int32_t method, std::string_view login, std::string_view password, UserRecord& record,
                         std::string& domain_text, std::string_view ip, bool no_delay, bool use_cache,
                         bool require_domain) {
  // The settings are read once, and each account file is looked at once:
  // the cache's check of an entry and the file's look-ups share the `stat`.
  const LoginSettings settings = ReadLoginSettings();
  UserLookupScope scope;
  LoginCall call;
  call.method = method;
  call.password = password;
  call.challenge = domain_text;
  call.ip = ip;
  call.login = base::Trim(base::LowerAscii(login));
  if (settings.at_substitutes) call.login = NormalizeLoginSeparators(call.login);
  call.domain_required = settings.domain_required || require_domain;
  call.lockout_on = settings.lockout;
  call.lockout_attempts = settings.lockout_attempts;
  call.lockout_minutes = settings.lockout_minutes;

  UserRecord found;
  std::string found_domain;
  bool ok = false;
  const bool database = settings.storage == 2 && IsDBLibraryLoaded();
  if (database || settings.storage == 0 || settings.storage == 1) {
    const std::vector<std::string> names = DomainNames();
    const SearchPlan plan = PlanSearch(call, static_cast<int32_t>(names.size()));
    if (database) {
      // The database gives the candidates by index probes; the checks are
      // the file store's own (identity, keepers, lockout counts, bindings).
      // The account cache does not take part in database logins.
      ok = SearchAccounts(call, plan, names, DatabaseCandidates(call, plan, names), false, found, found_domain);
    } else {
      const bool cache = use_cache && AccountCacheCapacity() > 0;
      if (cache && plan.passes >= 1) ok = SearchCache(call, found, found_domain);
      const std::string& key = call.domain_required ? call.alias : call.login;
      const CandidateSource from_files = [&](int32_t, const std::string& name, const CandidateVisit& visit,
                                             std::optional<UserFileState>* state) {
        return VisitUserCandidates(name, call.domain_required, key, visit, state);
      };
      if (!ok) ok = SearchAccounts(call, plan, names, from_files, cache, found, found_domain);
    }
    if (!ok && call.locked) Wait(kLockedLoginDelay);
  }

  if (!ok) {
    if (!no_delay) Wait(kFailedLoginDelay);
    return false;
  }

  if ((found.GetU32(user_offset::kExpiresIfInactive) >> 16) > 0) {
    TouchActiveMarker(found);
  } else if (method == kAuthPlain) {
    const uint8_t keeper = found.GetByte(user_offset::kAuthMode);
    if ((keeper == kAuthModeSystem || keeper == kAuthModeDirectory) && found.Password() != password) {
      StoreOutsidePassword(found, found_domain, password);
      found.SetPassword(password);
    }
  }
  record = found;
  domain_text = found_domain;
  return true;
}


}  // namespace store
