// ldap_mirror.h - the user accounts mirrored into a local LDAP directory.
//
// When the account store adds, changes or deletes a user account while the
// two mirror settings (ids 214 and 109) are on, the mirror writes the
// account's `inetOrgPerson` entry into the directory whose own
// configuration file "ldap\slapd.conf" (beside the host program, else below
// the registry's installation folder) names the suffix ("suffix" or
// "usersuffix", which may hold one "%s" for the domain) and the
// administrator ("rootdn", "rootpw"). The entry is named
// "cn=<first alias>@<domain>,<suffix>" and holds cn (the full name and the
// address, the naming value, which a modify may not remove), givenName,
// sn and one mail value per alias. The directory server is the default host name of
// the settings on the LDAP port (setting 18, 389 when 0).
//
//   net::LdapMirror& m = net::TheLdapMirror();           // the store's mirror
//   m.SyncAccountToLDAP(record, "example.com", store::LdapSyncMode::kAdd);
//   std::optional<std::string> dn = net::BuildAccountDN(record, "example.com", "ou=%s,dc=local");
//   // "cn=john@example.com,ou=example.com,dc=local"
//
// Policies for the whole file:
// - Texts are UTF-8 and reach the directory as they are; DN values (the
//   address and the domain put into the suffix) are escaped as RFC 4514
//   prescribes. A suffix with another "%" specifier than one "%s" names no
//   entry, and nothing is written.
// - Every exchange with the server is bounded: connecting and each wait for
//   an answer time out after kLdapMirrorTimeoutSeconds; a time-out or an
//   error is a failure of that change.
// - Failures are silent and never undo or fail the account change; the
//   administrator's password is never logged and is wiped from the copies
//   made for a bind.
// - Thread-safe: mirroring runs under lkLDAP, which also guards the values
//   read from slapd.conf (read once per process, or again after
//   ForgetConfiguration). Nothing throws out of these functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/neighbours.h"

namespace store {
class UserRecord;
}

namespace net {

inline constexpr int kLdapMirrorTimeoutSeconds = 5;
inline constexpr int kLdapDefaultPort = 389;

// The values of slapd.conf the mirror uses.
struct SlapdValues {
  std::string suffix;       // "usersuffix" when it is set, else "suffix"
  std::string root_dn;      // "rootdn"
  std::string root_pw;      // "rootpw"
};

// Reads the text of a slapd.conf: per line, trimmed and empty lines skipped,
// TABs as blanks; the key is the first blank-separated word (lower-cased),
// the value the rest of the line cut to 255 bytes, one double quote removed
// at its start and one at its end, then trimmed. "suffix", "usersuffix",
// "rootdn" and "rootpw" are taken (a later line wins); every other line is
// ignored. The result's suffix is the user suffix when not empty.
SlapdValues ParseSlapdConf(std::string_view text);

// `value` as an RFC 4514 attribute value: "," "+" """ "\" "<" ">" ";" "="
// escaped with "\", a leading blank or "#" and a trailing blank escaped, a
// NUL byte written "\00". Other bytes (UTF-8 included) pass unchanged.
std::string EscapeDNValue(std::string_view value);

// The suffix of `domain`'s entries: `suffix` with its one "%s" replaced by
// the escaped domain, or `suffix` itself when it holds no "%". nullopt when
// it holds "%" in any other way (another specifier, a lone "%", two "%s").
std::optional<std::string> FormatSuffix(std::string_view suffix, std::string_view domain);

// "cn=" + EscapeDNValue(first alias + "@" + domain) + "," + FormatSuffix(...).
// nullopt when the record has no first alias or the suffix is refused.
std::optional<std::string> BuildAccountDN(const store::UserRecord& record, std::string_view domain,
                                          std::string_view suffix);

// The attribute values of an account's entry.
struct AccountEntry {
  std::string cn;                  // the full name, else the surname
  std::string given_name;          // empty: the entry has none
  std::string sn;
  std::vector<std::string> mail;   // alias@domain for each alias up to the first empty item
};

// The full name is the name field before its first ";". Given name: its
// first blank-separated word, else the first alias; surname: the rest from
// the second word, else the given name (which then becomes empty); an empty
// full name becomes the surname.
AccountEntry AccountEntryOf(const store::UserRecord& record, std::string_view domain);

// The directory mirror of the account store.
class LdapMirror final : public store::DirectoryMirror {
 public:
  // Only user accounts (kind 0) are mirrored; the settings test is the
  // caller's. Under lkLDAP: slapd.conf read when not read yet; nothing
  // without a suffix, for an address listed in "ldapbypass.dat" of the
  // configuration folder, or when the server cannot be reached or refuses
  // the bind. kAdd adds the entry; kModify replaces its values and, when
  // the entry is missing, adds it whole; kDelete removes it.
  void SyncAccountToLDAP(const store::UserRecord& record, std::string_view domain,
                         store::LdapSyncMode mode) override;

  // Makes the next change read slapd.conf again (the configuration is read
  // once per process otherwise). Takes lkLDAP.
  void ForgetConfiguration();

 private:
  bool config_pending_ = true;  // guarded by lkLDAP
  SlapdValues values_;          // guarded by lkLDAP
};

// The one mirror of the process, which the account store calls.
LdapMirror& TheLdapMirror();

}  // namespace net
