// store/logins/ - logging in: passwords and their cipher, the login
// methods' answer checks, authentication and lockout, one-time passwords,
// outside logons (directory and system). Uses base/, platform/, the store's
// seams, store/config/, store/domains/ and store/accounts/.
//
// authentication.h - whether a login name and a password (or a challenge
// answer) belong to an account, and the count of failed logins per account.
//
// AuthenticateAccount serves the AuthenticateUser export and the login
// methods of the account object. It finds the account by its login name
// (the mailbox name, or alias + "@" + domain where the settings want the
// domain), checks the password by the login method and the account's
// password keeper (the record itself, a PAM logon, an LDAP bind), counts
// failed logins in the account's "login.dat" and makes the caller of a
// failed login wait.
//
//   store::UserRecord rec;
//   std::string domain;                          // in: the challenge (methods 1-7)
//   if (store::AuthenticateAccount(store::kAuthPlain, "John@Example.com", "s3cret", rec, domain,
//                                  "192.0.2.7", false, true, false)) {
//     use(rec, domain);                          // the account and its domain's name
//   }
//   int32_t m = store::ParseAuthMethod("CRAM-MD5");   // kAuthCramMD5
//
// Policies for the whole file:
// - Texts are byte strings (UTF-8); login names are compared in ASCII lower
//   case, passwords and digests exactly. Digests and passwords are compared
//   in constant time (the time depends on the lengths only).
// - Waits (3 s after every failed login unless the caller says otherwise,
//   20 s more when the login hit a locked account) go through the injectable
//   clock's sleeper (base::CurrentClock().SleepFor), so tests run without
//   waiting. No lock is held while waiting.
// - "login.dat" (kLoginFailuresSize bytes, see LoginFailures) lives in the
//   account's mailbox folder as store::MailboxPath names it; a mailbox field
//   that does not name a folder below the mail folder has no file and no
//   count. The file is read whole and replaced whole (base::ReplaceFile);
//   each read-count-write cycle, a reset and the rewrite of "active.dat"
//   run under the flock of the mailbox folder, which holds across
//   processes and threads alike, so failures counted at once by several
//   processes all count. The flock is taken while the caller may hold
//   lkGeneral or lkCaches; nothing is waited for under it but the file's
//   own reads and writes.
// - One failed call counts one failure for each account whose identity it
//   matched, however often the search met that account (cache and file,
//   both passes).
// - Storage mode 2: the account-database library delivers the candidate
//   accounts (by mailbox name, or by alias in the login's domain) through
//   its candidate walks; every check above runs here on them exactly as
//   on "users.cfg" records. The account cache takes no part then.
// - Cost: a login reads its settings once and looks at each account file
//   it searches once (one `stat`, shared by the account cache's check and
//   the file's look-ups, store/accounts/account_index.h); the record comes from
//   memory while the file is unchanged and settled, and the domain's
//   binding is remembered (store::KnownDomainBinding). Only the records
//   whose identity matches have their password deciphered.
// - Thread safety: every function may be called from any thread. The search
//   reads "users.cfg" without a lock; the account cache is used through
//   store/accounts/account_cache.h; the write-back of an outside password holds
//   lkGeneral across its find, re-read and write. Nothing throws.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "store/accounts/account_record.h"
#include "store/logins/credentials.h"

namespace store {

// The code of a method name (ASCII case ignored): "MD5" 1, "SHA1" 5,
// "CRAM-MD5" 2; every other name, "PLAIN" and "" included, 0.
int32_t ParseAuthMethod(std::string_view name);

// `login` with every "%", "&" and "/" replaced by "@".
std::string NormalizeLoginSeparators(std::string_view login);


// The password keepers outside the record, replaceable for tests. A member
// left empty means the real check: store::CheckSystemLogon (PAM) and
// store::CheckDirectoryBind (LDAP simple bind) of store/external_logon.h.
struct ExternalPasswordChecks {
  std::function<bool(std::string_view user, std::string_view domain, std::string_view password)> system_logon;
  std::function<bool(std::string_view host, uint16_t port, std::string_view bind_name, std::string_view password)>
      directory_bind;
};
// Installs `checks` for the whole process and returns the previous ones.
// Install before the threads that authenticate start, or while none runs a
// check (each check works on a copy taken under a lock).
ExternalPasswordChecks SetExternalPasswordChecks(ExternalPasswordChecks checks);

// The outside check of a user account's password, `domain` being the name
// of the domain the account was found in. False for an empty password.
// AuthMode 1: the system logon of user Mailbox in domain "" or, when
// AuthModeValue is not empty, of its item 1 (when not empty; else Mailbox)
// in its item 0. AuthMode 2: an LDAP simple bind at "localhost":389, or at
// the host (name, else address) and port (389 by default) of item 0 of
// AuthModeValue when that is not empty, as primary alias + "@" + domain, or
// as item 1 of AuthModeValue when that is not empty ("@" + domain appended
// when it holds no "@"); false when item 0 names no host or port 0. Any
// other AuthMode: false.
bool CheckExternalPassword(const UserRecord& record, std::string_view password, std::string_view domain);

// "login.dat": the failed logins of an account since its last success.
inline constexpr size_t kLoginFailuresSize = 24;
inline constexpr std::string_view kLoginFailuresFileName = "login.dat";
struct LoginFailures {
  int32_t count = 0;        // bytes 0-3, little-endian; bytes 4-7 reserved (0)
  double last_failure = 0;  // bytes 8-15, day number; bytes 16-23 reserved (0)
  friend bool operator==(const LoginFailures&, const LoginFailures&) = default;
};
// The 24 bytes of `failures` (reserved bytes zero).
std::string EncodeLoginFailures(const LoginFailures& failures);
// The fields of a file's content; nullopt when it is not exactly 24 bytes.
std::optional<LoginFailures> DecodeLoginFailures(std::string_view bytes);
// The native path of the account's "login.dat"; nullopt when its
// MailboxFolder names no folder below the mail folder.
std::optional<std::string> LoginFailuresPath(const UserRecord& record);

// The login count of one check of an account's credentials:
// - `delay`: waits 20 s through the clock's sleeper; false.
// - false when the lockout count (setting 244) is 0 or below, or the
//   account's mailbox folder cannot be named.
// - not `failed` (a correct password): deletes "login.dat"; false.
// - `failed`: reads the file (missing, not 24 bytes or a negative count:
//   zeros), adds one to the count (never past INT32_MAX), stores it with
//   the time now (the mailbox folder is made when missing). True (locked)
//   when the count is at least setting 244 and now is not later than the
//   previous failure's time + setting 245 minutes. A file that cannot be
//   written leaves the answer as computed.
bool CheckLoginFailures(const UserRecord& record, bool delay, bool failed);

// Decides a login. `login` is trimmed and lower-cased (with setting 121 on,
// "%", "&" and "/" stand for "@"); `password` is the password of method 0 or
// the answer of methods 1-7. On entry `domain_text` holds the challenge of
// methods 1-7; `ip` is the address the client came through ("" for none).
// With `require_domain` (or setting 115) the login must be alias@domain of
// a known domain; otherwise the account's Mailbox must equal the whole
// login. Domains searched: all (no "@"), or the login's domain and then all
// (with "@"), or the domain whose IP binding holds `ip` and then all (when
// the primary domain has a binding). `use_cache` lets the account cache
// answer first and learn the answer.
// True when an account accepted: `record` holds it (with the given password
// when an outside keeper checked it) and `domain_text` its domain's name.
// False otherwise: `record` and `domain_text` are unchanged; the answer
// comes after a 3 s wait unless `no_delay`, and after 20 s more (also with
// `no_delay`) when the call met a locked account.
// After a success: an account with inactivity expiry gets a fresh, empty
// "active.dat"; otherwise, after a plain login checked by an outside keeper
// with a password that differs from the record's, the account's stored
// password becomes the given one (only that field of the freshly read
// record, under lkGeneral; nothing is written when the account is gone,
// has changed its primary alias, mailbox or keeper, or the password cannot
// be stored).
bool AuthenticateAccount(int32_t method, std::string_view login, std::string_view password, UserRecord& record,
                         std::string& domain_text, std::string_view ip, bool no_delay, bool use_cache,
                         bool require_domain);


}  // namespace store
