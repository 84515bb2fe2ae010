/*
 * Asks the system logon or a directory server whether a password is right. Both checks first turn
 * away empty texts and texts holding NUL. The system path then reads the service name and hands
 * over to base::CheckLogonAs; the directory path builds a URL, opens a handle for it, binds once
 * and unbinds. The one state shared between calls is the once flag of libldap's set-up.
 */
#include "store/logins/external_logon.h"

#include <arpa/inet.h>
#include <ldap.h>
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>

#include <cstring>
#include <mutex>

#include "base/edition.h"
#include "base/files/process.h"
#include "base/sigpipe_guard.h"
#include "base/string_unit.h"
#include "platform/registry.h"

namespace store {

namespace {

bool HoldsNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

bool IsIPv6Address(std::string_view text) {
  // INET6_ADDRSTRLEN counts the closing NUL, so the longest text let through is one byte shorter.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return false;
  // inet_pton reads up to a NUL, which a string_view need not have.
  const std::string copy(text);
  in6_addr addr{};
  return inet_pton(AF_INET6, copy.c_str(), &addr) == 1;
}

bool IsHostNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// libldap sets up its process-wide defaults on first use; do that once, in
// one thread, before handles are made in several.
void InitDirectoryLibrary() {
  static std::once_flag once;
  // Reading the option is what sets libldap up; the value read is dropped.
  std::call_once(once, [] {
    int version = 0;
    ldap_get_option(nullptr, LDAP_OPT_PROTOCOL_VERSION, &version);
  });
}

}  // namespace

LDAP* OpenDirectoryConnection(const std::string& url) {
  InitDirectoryLibrary();
  LDAP* ld = nullptr;
  if (ldap_initialize(&ld, url.c_str()) != LDAP_SUCCESS || ld == nullptr) return nullptr;
  const int version = LDAP_VERSION3;
  const timeval limit{kDirectoryTimeoutSeconds, 0};
  // A handle that lacks one of these settings is given up: without the limits, a bind could wait
  // on a dead server without end.
  if (ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version) != LDAP_OPT_SUCCESS ||
      ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &limit) != LDAP_OPT_SUCCESS ||
      ldap_set_option(ld, LDAP_OPT_TIMEOUT, &limit) != LDAP_OPT_SUCCESS ||
      ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF) != LDAP_OPT_SUCCESS) {
    ldap_unbind_ext_s(ld, nullptr, nullptr);
    return nullptr;
  }
  return ld;
}

bool SimpleBind(LDAP* ld, std::string_view bind_name, std::string_view password) {
  const std::string dn(bind_name);
  // berval wants a writable pointer, and a copy of our own can be wiped below.
  std::string secret(password);
  berval credentials{static_cast<ber_len_t>(secret.size()), secret.data()};
  const bool ok =
      ldap_sasl_bind_s(ld, dn.c_str(), LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr, nullptr) == LDAP_SUCCESS;
  // explicit_bzero is not optimised away, as a memset on a string about to die may be.
  explicit_bzero(secret.data(), secret.size());
  return ok;
}

std::string PamServiceName() {
  std::optional<std::string> value = platform::RegistryReadString(platform::InstallationKey(), kPamServiceValueName);
  // Trimmed before the empty test, so a value of blanks also gives the default.
  std::string service = value ? base::Trim(*value) : std::string();
  return service.empty() ? std::string(base::kDefaultPamService) : service;
}

bool CheckSystemLogon(std::string_view user, std::string_view domain, std::string_view password) {
  // The domain item names a Windows logon domain; Linux accounts have none,
  // so the user name is authenticated as it is.
  static_cast<void>(domain);
  if (user.empty() || password.empty() || HoldsNul(user) || HoldsNul(password)) return false;
  return base::CheckLogonAs(PamServiceName(), user, password);
}

std::optional<std::string> DirectoryUrl(std::string_view host, uint16_t port) {
  constexpr size_t kMaxHostLength = 255;
  if (port == 0 || host.empty() || host.size() > kMaxHostLength) return std::nullopt;
  std::string bracketed;
  if (host.front() == '[') {
    // The back() test comes first: it fails for a lone "[", so size() - 2 cannot wrap below zero.
    // "[]" yields an empty address and is refused.
    if (host.back() != ']' || !IsIPv6Address(host.substr(1, host.size() - 2))) return std::nullopt;
    bracketed = std::string(host);
  } else if (host.find(':') != std::string_view::npos) {
    if (!IsIPv6Address(host)) return std::nullopt;
    bracketed = "[" + std::string(host) + "]";
  } else {
    for (char c : host) {
      if (!IsHostNameByte(c)) return std::nullopt;
    }
    bracketed = std::string(host);
  }
  return "ldap://" + bracketed + ":" + std::to_string(port);
}

bool CheckDirectoryBind(std::string_view host, uint16_t port, std::string_view bind_name, std::string_view password) {
  // A simple bind without a password is an unauthenticated bind, and one
  // without a name an anonymous bind; a server may answer either with
  // success, and neither proves a password.
  if (password.empty() || bind_name.empty() || HoldsNul(password) || HoldsNul(bind_name)) return false;
  const std::optional<std::string> url = DirectoryUrl(host, port);
  if (!url) return false;

  // Lives to the end of the function, so it also covers the unbind, which may write to a
  // connection that the server has dropped.
  base::SigpipeGuard no_sigpipe;
  LDAP* ld = OpenDirectoryConnection(*url);
  if (ld == nullptr) return false;
  const bool ok = SimpleBind(ld, bind_name, password);
  ldap_unbind_ext_s(ld, nullptr, nullptr);
  return ok;
}

}  // namespace store
