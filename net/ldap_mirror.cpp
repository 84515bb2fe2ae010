/*
 * Writes one user account at a time into an LDAP directory, as an add, a modify or a delete.
 * SyncAccountToLDAP drives everything while it holds lkLDAP: it loads the slapd.conf values on
 * first use, builds the entry's name, connects, binds as the administrator and sends the change.
 * AccountEntryOf turns the record into attribute values, WriteEntry and ModList turn those into
 * libldap's structures, and WaitResult collects the answer. A step that cannot be completed ends
 * the call quietly, because the caller gets no result.
 */
#include "net/ldap_mirror.h"

#include <ldap.h>
#include <sys/time.h>

#include <cstring>
#include <memory>

#include "base/ascii.h"
#include "base/edition.h"
#include "base/files/paths.h"
#include "base/files/system_unit.h"
#include "base/record.h"
#include "base/sigpipe_guard.h"
#include "base/string_unit.h"
#include "base/unload.h"
#include "platform/host.h"
#include "platform/registry.h"
#include "store/accounts/account_record.h"
#include "store/accounts/mailbox_names.h"
#include "store/config/config.h"
#include "store/config/locks.h"
#include "store/config/settings_record.h"
#include "store/domains/list_match.h"
#include "store/logins/external_logon.h"

namespace net {

namespace {

constexpr size_t kMaxSlapdValue = 255;
constexpr std::string_view kSlapdConf = "ldap\\slapd.conf";
constexpr std::string_view kBypassFile = "ldapbypass.dat";

// An empty folder stays empty, so that the file name appended to it does not become a path from
// the root.
std::string WithTrailingSeparator(std::string folder) {
  if (!folder.empty() && folder.back() != '\\' && folder.back() != '/') folder += '\\';
  return folder;
}

// slapd.conf beside the host program, else below the registry's
// installation folder; "" when neither exists.
std::string FindSlapdConf() {
  // The path is returned with its backslashes; callers convert it with base::NativePath before
  // opening it, as the existence tests here do.
  const std::string beside = WithTrailingSeparator(platform::HostExecutableFolder()) + std::string(kSlapdConf);
  if (base::FileExists(base::NativePath(beside))) return beside;
  std::optional<std::string> install = platform::RegistryReadString(platform::InstallationKey(), "InstallDir");
  if (!install || base::Trim(*install).empty()) return "";
  const std::string below = WithTrailingSeparator(base::Trim(*install)) + std::string(kSlapdConf);
  return base::FileExists(base::NativePath(below)) ? below : "";
}

// One attribute of an add or a modify, its values as byte strings.
struct Attribute {
  // LDAP_MOD_ADD or LDAP_MOD_REPLACE alone; ModList adds the flag for binary values.
  int op;
  const char* name;
  // May be empty for a replace, which then removes the attribute.
  std::vector<std::string> values;
};

// The LDAPMod arrays libldap takes, pointing into `attrs`, which must
// outlive them.
class ModList {
 public:
  explicit ModList(std::vector<Attribute>& attrs) {
    // Both vectors get their final size first, because pointers to their elements are kept and a
    // later reallocation would leave those dangling.
    mods_.resize(attrs.size());
    values_.resize(attrs.size());
    for (size_t i = 0; i < attrs.size(); ++i) {
      // Growth of the outer vector moves the inner ones, whose buffers stay where they are, so the
      // berval pointers taken below remain valid.
      std::vector<berval>& store = bervals_.emplace_back(attrs[i].values.size());
      for (size_t v = 0; v < attrs[i].values.size(); ++v) {
        store[v].bv_len = static_cast<ber_len_t>(attrs[i].values[v].size());
        store[v].bv_val = attrs[i].values[v].data();
        values_[i].push_back(&store[v]);
      }
      // libldap finds the end of the values by this null pointer. It must be added before data()
      // is taken below, since push_back may move the array.
      values_[i].push_back(nullptr);
      // With this flag libldap reads mod_bvalues, whose explicit lengths let a value contain NUL
      // bytes.
      mods_[i].mod_op = attrs[i].op | LDAP_MOD_BVALUES;
      mods_[i].mod_type = const_cast<char*>(attrs[i].name);
      mods_[i].mod_bvalues = values_[i].data();
      pointers_.push_back(&mods_[i]);
    }
    pointers_.push_back(nullptr);
  }
  LDAPMod** get() { return pointers_.data(); }

 private:
  std::vector<LDAPMod> mods_;
  std::vector<std::vector<berval*>> values_;
  std::vector<std::vector<berval>> bervals_;
  std::vector<LDAPMod*> pointers_;
};

// The result code of operation `msgid`, waited for at most
// kLdapMirrorTimeoutSeconds; -1 when no answer came (time-out, error,
// connection lost).
int WaitResult(LDAP* ld, int msgid) {
  if (msgid < 0) return -1;
  timeval limit{kLdapMirrorTimeoutSeconds, 0};
  LDAPMessage* answer = nullptr;
  const int kind = ldap_result(ld, msgid, LDAP_MSG_ALL, &limit, &answer);
  if (kind <= 0 || answer == nullptr) {
    if (answer != nullptr) ldap_msgfree(answer);
    // Only a time-out leaves the operation open; abandoning it tells the library and the server
    // that nobody waits for the answer any more.
    if (kind == 0) ldap_abandon_ext(ld, msgid, nullptr, nullptr);
    return -1;
  }
  int code = -1;
  // The last argument makes ldap_parse_result free the answer, so it must not be freed again here.
  if (ldap_parse_result(ld, answer, &code, nullptr, nullptr, nullptr, nullptr, 1) != LDAP_SUCCESS) return -1;
  return code;
}

// Adds the entry `dn` (its naming value `address`) or replaces its values.
// A modify may not remove the value that names the entry (RFC 4511, 4.6;
// servers answer notAllowedOnRDN), so the address is a second cn value
// beside the full name, in adds too, where the directory would add it.
int WriteEntry(LDAP* ld, const std::string& dn, const std::string& address, const AccountEntry& entry, bool modify) {
  const int op = modify ? LDAP_MOD_REPLACE : LDAP_MOD_ADD;
  std::vector<Attribute> attrs;
  attrs.push_back({op, "objectClass", {"inetOrgPerson"}});
  attrs.push_back({op, "cn", {entry.cn}});
  // When the full name equals the address, a second copy is left out, because a directory refuses
  // the same value twice in one attribute.
  if (entry.cn != address) attrs.back().values.push_back(address);
  // A replace without values removes a given name the entry held before.
  if (!entry.given_name.empty()) {
    attrs.push_back({op, "givenName", {entry.given_name}});
  } else if (modify) {
    attrs.push_back({op, "givenName", {}});
  }
  attrs.push_back({op, "sn", {entry.sn}});
  if (!entry.mail.empty()) attrs.push_back({op, "mail", entry.mail});
  ModList mods(attrs);
  int msgid = -1;
  const int rc = modify ? ldap_modify_ext(ld, dn.c_str(), mods.get(), nullptr, nullptr, &msgid)
                        : ldap_add_ext(ld, dn.c_str(), mods.get(), nullptr, nullptr, &msgid);
  // The request could not be sent, so there is no message to wait for.
  if (rc != LDAP_SUCCESS) return -1;
  return WaitResult(ld, msgid);
}

uint16_t LdapPort() {
  const uint16_t port = store::TheConfig().ReadSettings(
      [](const store::SettingsRecord& s) { return base::LoadLE<uint16_t>(s.span(), store::settings_offset::kLDAPPort); });
  return port == 0 ? kLdapDefaultPort : port;
}

}  // namespace

SlapdValues ParseSlapdConf(std::string_view text) {
  std::string suffix, user_suffix;
  SlapdValues out;
  for (std::string line : base::SplitTextLines(text)) {
    for (char& c : line) {
      if (c == '\t') c = ' ';
    }
    line = base::Trim(line);
    if (line.empty()) continue;
    const size_t blank = line.find(' ');
    const std::string key = base::LowerAscii(line.substr(0, blank));
    std::string value = blank == std::string::npos ? std::string() : base::Trim(line.substr(blank));
    // The cut comes before the quotes are removed: a quoted value of 300 bytes loses its closing
    // quote here and its opening quote next, which leaves 254 bytes.
    if (value.size() > kMaxSlapdValue) value.resize(kMaxSlapdValue);
    if (!value.empty() && value.front() == '"') value.erase(0, 1);
    if (!value.empty() && value.back() == '"') value.pop_back();
    value = base::Trim(value);
    if (key == "suffix") {
      suffix = value;
    } else if (key == "usersuffix") {
      user_suffix = value;
    } else if (key == "rootdn") {
      out.root_dn = value;
    } else if (key == "rootpw") {
      out.root_pw = value;
    }
  }
  // Chosen after the loop, so "usersuffix" wins wherever it stands in the file.
  out.suffix = user_suffix.empty() ? suffix : user_suffix;
  return out;
}

std::string EscapeDNValue(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 8);
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    // NUL must be handled before the strchr test below, which would also match the terminator of
    // its own string.
    if (c == '\0') {
      out += "\\00";
      continue;
    }
    const bool special = std::strchr(",+\"\\<>;=", c) != nullptr;
    const bool leading = i == 0 && (c == ' ' || c == '#');
    const bool trailing = i + 1 == value.size() && c == ' ';
    if (special || leading || trailing) out += '\\';
    out += c;
  }
  return out;
}

std::optional<std::string> FormatSuffix(std::string_view suffix, std::string_view domain) {
  const size_t first = suffix.find('%');
  if (first == std::string_view::npos) return std::string(suffix);
  // The suffix is never used as a printf format. "ou=%s,dc=%s" fails on the second "%", "ou=%d" on
  // the specifier.
  if (suffix.substr(first, 2) != "%s" || suffix.find('%', first + 2) != std::string_view::npos) return std::nullopt;
  return std::string(suffix.substr(0, first)) + EscapeDNValue(domain) + std::string(suffix.substr(first + 2));
}

std::optional<std::string> BuildAccountDN(const store::UserRecord& record, std::string_view domain,
                                          std::string_view suffix) {
  const std::string alias = record.PrimaryAlias();
  if (alias.empty()) return std::nullopt;
  std::optional<std::string> tail = FormatSuffix(suffix, domain);
  if (!tail) return std::nullopt;
  // The address is joined before it is escaped, so the rules for the first and last byte apply to
  // the whole value and not to its parts.
  return "cn=" + EscapeDNValue(alias + "@" + std::string(domain)) + "," + *tail;
}

// "Mary Ann Lee" gives the given name "Mary" and the surname "Ann Lee"; "Mary" alone gives only
// the surname. With an empty name and the alias "john", both cn and sn become "john". The surname
// matters most, because inetOrgPerson requires an sn.
AccountEntry AccountEntryOf(const store::UserRecord& record, std::string_view domain) {
  AccountEntry e;
  const std::string full = base::StrIndex(record.Name(), 0, ';', false, true);
  const std::string first_alias = record.PrimaryAlias();
  std::string given = base::StrIndexCollapsed(full, 0, ' ');
  if (given.empty()) given = first_alias;
  std::string surname = base::StrIndexCollapsed(full, 1, ' ', true);
  if (surname.empty()) {
    surname = given;
    given.clear();
  }
  e.cn = base::Trim(full).empty() ? surname : full;
  e.given_name = given;
  e.sn = surname;
  const std::string aliases = record.Aliases();
  for (int i = 0;; ++i) {
    const std::string item = base::StrIndex(aliases, i, ';');
    // The aliases "a;b;;c" give two mail values, as the empty third item ends the loop.
    if (item.empty()) break;
    e.mail.push_back(item + "@" + std::string(domain));
  }
  return e;
}

void LdapMirror::SyncAccountToLDAP(const store::UserRecord& record, std::string_view domain,
                                   store::LdapSyncMode mode) {
  if (record.Kind() != store::kUserAccount) return;
  // Held during the whole exchange with the server, so changes reach the directory one after
  // another and a slow server delays the other callers too.
  store::LockGuard hold(store::lkLDAP);
  try {
    if (config_pending_) {
      // Cleared first: a missing file is not looked for again.
      config_pending_ = false;
      const std::string file = FindSlapdConf();
      if (!file.empty()) {
        base::Result<std::string> text = base::ReadWholeFile(base::NativePath(file));
        if (text) values_ = ParseSlapdConf(*text);
      }
    }
    // Also the way out on later calls when the file was missing or unreadable, until
    // ForgetConfiguration is called.
    if (values_.suffix.empty()) return;
    const std::string address = record.PrimaryAlias() + "@" + std::string(domain);
    if (!store::AddressNotInListFile(address, kBypassFile)) return;
    const std::optional<std::string> dn = BuildAccountDN(record, domain, values_.suffix);
    if (!dn) return;
    const std::optional<std::string> url = store::DirectoryUrl(store::DefaultHostName(), LdapPort());
    if (!url) return;

    // Declared before the connection and therefore destroyed after it, so the guard still covers
    // the unbind, which writes to the socket.
    base::SigpipeGuard no_sigpipe;
    LDAP* ld = store::OpenDirectoryConnection(*url);
    if (ld == nullptr) return;
    // Closes the connection on each way out below, exceptions included.
    std::unique_ptr<LDAP, void (*)(LDAP*)> connection(ld,
                                                      [](LDAP* l) { ldap_unbind_ext_s(l, nullptr, nullptr); });
    if (!store::SimpleBind(ld, values_.root_dn, values_.root_pw)) return;
    switch (mode) {
      case store::LdapSyncMode::kModify: {
        const AccountEntry entry = AccountEntryOf(record, domain);
        // Only the server's clear answer that the entry is missing leads to an add; after a
        // time-out or another error the entry may well exist.
        if (WriteEntry(ld, *dn, address, entry, true) == LDAP_NO_SUCH_OBJECT) {
          (void)WriteEntry(ld, *dn, address, entry, false);
        }
        break;
      }
      case store::LdapSyncMode::kAdd:
        (void)WriteEntry(ld, *dn, address, AccountEntryOf(record, domain), false);
        break;
      case store::LdapSyncMode::kDelete: {
        int msgid = -1;
        // The answer is awaited although its code is not used, so that the connection is not
        // closed while the delete is under way.
        if (ldap_delete_ext(ld, dn->c_str(), nullptr, nullptr, &msgid) == LDAP_SUCCESS) (void)WaitResult(ld, msgid);
        break;
      }
    }
  } catch (...) {
    // The account change stands whatever the directory does.
  }
}

void LdapMirror::ForgetConfiguration() {
  store::LockGuard hold(store::lkLDAP);
  config_pending_ = true;
  // Wiped before the assignment, which need not overwrite the old characters; explicit_bzero is
  // not optimised away as a plain memset could be.
  explicit_bzero(values_.root_pw.data(), values_.root_pw.size());
  values_ = SlapdValues{};
}

// The local static is initialised once, even when several threads make the first call together.
LdapMirror& TheLdapMirror() {
  // Never destroyed while the process runs: the store may call it until the
  // process ends. Freed when dlclose unloads the library.
  static LdapMirror* mirror = base::FreedAtUnload(new LdapMirror());
  return *mirror;
}

}  // namespace net
