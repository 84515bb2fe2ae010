// external_logon.h - passwords kept outside the account store: the system
// logon (accounts of authentication mode 1) and the directory bind (mode 2).
//
// A system logon is a PAM authentication followed by the PAM account check,
// under the PAM service that the installation names (registry value
// "PamService" of the installation key, default "mailsuite"). A directory
// bind is an LDAP version 3 simple bind over "ldap://host:port" with
// OpenLDAP's client library; the connection is closed again in every case.
//
//   if (store::CheckSystemLogon("john", "", password)) ...
//   if (store::CheckDirectoryBind("ldap.example.com", 389,
//                                 "uid=john@example.com,ou=people,dc=example,dc=com", password)) ...
//   std::optional<std::string> url = store::DirectoryUrl("::1", 389);   // "ldap://[::1]:389"
//
// Policies for the whole file:
// - Texts are byte strings and reach PAM and the directory as they are
//   (UTF-8 expected). A text holding a NUL byte is refused: it would reach
//   the C interfaces cut short.
// - An empty password fails at once, before any PAM module or server is
//   asked: an LDAP simple bind with a name and no password is an
//   unauthenticated bind that many servers answer with success.
// - The host text of a directory bind must be a host name, an IPv4 address
//   or an IPv6 address (bare or in brackets); anything else (blanks, "/",
//   "?", "@", "%", a port of its own) fails without a connection, so that a
//   stored host can never change the URL beyond host and port.
// - Every directory exchange is bounded: connecting and each wait for the
//   server's answer time out after kDirectoryTimeoutSeconds.
// - Neither function writes to a log or keeps the password; SIGPIPE from a
//   server that drops the connection is kept from the host process.
// - Thread-safe. System logons run one at a time (base::PamLogonAs); binds
//   run in parallel, each on its own connection. Nothing throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

typedef struct ldap LDAP;

namespace store {

// The registry value of the installation key that names the PAM service of
// system logons.
inline constexpr std::string_view kPamServiceValueName = "PamService";

// The limit of the TCP connect and of each wait for an answer of the
// directory server, in seconds. A dead server costs at most about twice
// this (connect plus the bind's answer).
inline constexpr int kDirectoryTimeoutSeconds = 5;

// The PAM service of system logons: the trimmed registry value
// kPamServiceValueName of the installation key, read now (not cached);
// base::kDefaultPamService when the value is absent or empty. The value is
// returned as it is; while it is not a plain name (it names a policy file),
// PAM is not asked and every system logon fails.
std::string PamServiceName();

// The system logon of authentication mode 1: true when PAM (service
// PamServiceName()) authenticates `user` with `password` and its account
// check passes. `domain` is the Windows domain of the stored form; Linux
// has no logon domains, so it is not used and `user` is authenticated as it
// is. A check installed with base::SetLogonCheck answers instead of PAM
// (for tests of callers).
// False for an empty user or password, a text holding NUL, a configured
// service that is not a plain name, and on every PAM failure.
bool CheckSystemLogon(std::string_view user, std::string_view domain, std::string_view password);

// The URL of a directory server: "ldap://" + host + ":" + port, an IPv6
// address always in brackets. nullopt for port 0, an empty host, a host
// longer than 255 bytes, a bracketed text that is not an IPv6 address, a
// text with ":" that is not an IPv6 address, and any other host holding a
// byte besides ASCII letters, digits, "-", "." and "_".
std::optional<std::string> DirectoryUrl(std::string_view host, uint16_t port);

// The directory bind of authentication mode 2: an LDAP version 3 simple
// bind of `bind_name` (passed as the bind DN as it is; OpenLDAP servers
// need a DN there, Active Directory also takes "alias@domain") with
// `password` at DirectoryUrl(host, port).
// True when the server answers the bind with success. False for an empty
// password or bind name (an anonymous bind proves nothing), a NUL byte in the name or the password, a host refused by
// DirectoryUrl (all without connecting), a server that cannot be reached,
// does not answer within kDirectoryTimeoutSeconds or drops the connection,
// and every bind result other than success.
bool CheckDirectoryBind(std::string_view host, uint16_t port, std::string_view bind_name, std::string_view password);

// A libldap handle for `url` (from DirectoryUrl) set up as every directory
// exchange here needs it: LDAP version 3, connect and answer time-outs of
// kDirectoryTimeoutSeconds, no referrals chased. Nothing is sent yet.
// nullptr when the handle could not be made; otherwise the caller ends it
// with ldap_unbind_ext_s. Callers keep SIGPIPE away (base::SigpipeGuard).
LDAP* OpenDirectoryConnection(const std::string& url);

// A simple bind of `bind_name` with `password` on `ld`, waited for within
// the handle's time-out. True when the server answered with success. The
// copy of the password made for the call is wiped before it returns.
bool SimpleBind(LDAP* ld, std::string_view bind_name, std::string_view password);

}  // namespace store
