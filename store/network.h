// network.h - what the configuration store asks of the networking layer:
// telling the server components to act, the POP3 component's status, the
// DNS configuration and the DNS-server probe, the local addresses, Punycode
// labels, the session table, the login-response checks of NTLM and
// DIGEST-MD5, and the LDAP directory mirror.
//
// The store sits below net/: it names here what it needs, and net/ supplies
// it (net/store_network.cpp, installed while the program starts in every
// program that links net/). A program without net/ gets the answers of an
// installation with no components and no network: nothing is sent, no DNS
// servers or local addresses, no Punycode, no session entries, no
// challenge-response matches and no directory mirror.
//
//   store::Network().NotifyComponent(store::Component::kPop3, 0);
//   std::string servers = store::Network().SystemDNSServers();
//
// Installing is not synchronised with calls: install before the program
// serves calls (start-up, test set-up) and keep the object alive until after
// the last call. Every method may be called from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace store {

class DirectoryMirror;

// The server components the store tells to act, by their numbers in the
// components' table.
enum class Component : uint8_t {
  kSmtp = 0,
  kPop3 = 1,
  kControl = 2,
  kIm = 3,
  kGroupWare = 4,
  kHost = 12,  // the host program itself
};

// The DNS answer cache's size, in entries, that a settings record with no
// size of its own takes.
inline constexpr int32_t kDefaultDnsCacheEntries = 128;

// The 40-byte migration status of the POP3 component.
using Pop3Status = std::array<std::byte, 40>;

class NetworkServices {
 public:
  virtual ~NetworkServices() = default;

  // Components. Posts the component's server command (window message 1280)
  // with `wparam` through its service road; true when it was delivered.
  virtual bool NotifyComponent(Component id, uint32_t wparam) {
    (void)id, (void)wparam;
    return false;
  }
  // Sends the component's server command (window message 1280, no
  // arguments) to its window and waits for the answer, which is dropped.
  virtual void SendServerCommand(Component id) { (void)id; }
  // Kind 0: the component's service name; any other kind its display name
  // (for kHost the host program's file name). "" without an entry.
  virtual std::string ComponentName(Component id, int kind) {
    (void)id, (void)kind;
    return {};
  }
  // Zeroes `status` and fills it from the POP3 component's reply; true
  // when a reply came.
  virtual bool QueryPop3Status(Pop3Status& status) {
    status.fill(std::byte{0});
    return false;
  }

  // DNS. The system's DNS servers as a ";" list.
  virtual std::string SystemDNSServers() { return {}; }
  // Creates the shared DNS configuration and cache (once; later calls do
  // nothing).
  virtual void CreateDNSCache() {}
  // Fills the shared DNS configuration from the settings (`servers` a ";"
  // list).
  virtual void SetDNSServers(bool use_cache, int32_t attempts, int32_t timeout_seconds, std::string_view servers) {
    (void)use_cache, (void)attempts, (void)timeout_seconds, (void)servers;
  }
  // Sets the answer cache's size; zero or below takes
  // kDefaultDnsCacheEntries.
  virtual void SetDnsCacheSize(int32_t entries) { (void)entries; }
  // True when `server` answers an MX question for `host` within
  // `timeout_seconds` (one attempt) with no error and at least one answer.
  virtual bool ProbeDNSServer(std::string_view server, int32_t timeout_seconds, std::string_view host) {
    (void)server, (void)timeout_seconds, (void)host;
    return false;
  }

  // Addresses. The IPv4 addresses of the first network adapter, each
  // followed by ";"; "" when there is none.
  virtual std::string LocalAddresses() { return {}; }
  // The Punycode `label` (without "xn--") decoded to UTF-8; "" when it does
  // not decode.
  virtual std::string PunycodeToUtf8(std::string_view label) {
    (void)label;
    return {};
  }

  // The session table's entry of one log line of the system.
  virtual void AddSystemSessionEntry(uint8_t kind, uint8_t status, std::string_view text) {
    (void)kind, (void)status, (void)text;
  }

  // Login responses. True when `response` is the NTLM version 1 response
  // to `challenge` under `password`.
  virtual bool CheckNTLMResponse(std::string_view response, std::string_view challenge, std::string_view password) {
    (void)response, (void)challenge, (void)password;
    return false;
  }
  // True when the client's digest `client_text` carries the response to
  // `challenge` under `password` (HTTP style or SASL DIGEST-MD5, `method`
  // the request's method).
  virtual bool CheckDigestResponse(std::string_view client_text, std::string_view challenge, std::string_view password,
                                   bool http_style, std::string_view method) {
    (void)client_text, (void)challenge, (void)password, (void)http_style, (void)method;
    return false;
  }

  // The LDAP mirror of the accounts, or nullptr for none.
  virtual DirectoryMirror* LdapMirror() { return nullptr; }
};

// The installed services, or the no-network default above.
NetworkServices& Network();
// Installs `services` (nullptr restores the default); returns the previous
// one.
NetworkServices* SetNetworkServices(NetworkServices* services);

}  // namespace store
