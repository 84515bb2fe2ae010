/*
 * Connects the configuration store to the networking code without the store having to link against
 * it directly. The store calls an abstract interface, and the one object built here passes those
 * calls on to the functions of net/, converting component ids and strings where the two sides
 * differ. A constant at namespace scope installs the object during start-up, and
 * InstallStoreNetwork may be called earlier or again.
 */
#include "net/store_network.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <tuple>

#include "net/auth_scheme.h"
#include "net/component_control.h"
#include "net/component_requests.h"
#include "net/components.h"
#include "net/dns_config.h"
#include "net/dns_resolver.h"
#include "net/ipv6.h"
#include "net/ldap_mirror.h"
#include "net/punycode.h"
#include "net/session_table.h"
#include "store/network.h"

namespace net {
namespace {

// These checks guard the plain cast in Id(): the two sides number the components separately, and a
// change on one side alone stops the build instead of addressing the wrong component.
static_assert(static_cast<uint8_t>(store::Component::kSmtp) == kComponentSmtp);
static_assert(static_cast<uint8_t>(store::Component::kPop3) == kComponentPop3);
static_assert(static_cast<uint8_t>(store::Component::kControl) == kComponentControl);
static_assert(static_cast<uint8_t>(store::Component::kIm) == kComponentIm);
static_assert(static_cast<uint8_t>(store::Component::kGroupWare) == kComponentGroupWare);
static_assert(static_cast<uint8_t>(store::Component::kHost) == kComponentHost);
// The default cache size and the length of the POP3 status array are also declared on both sides
// and have to stay equal.
static_assert(store::kDefaultDnsCacheEntries == kDefaultDnsCacheSize);
static_assert(std::tuple_size_v<store::Pop3Status> == kPop3StatusSize);

uint8_t Id(store::Component id) { return static_cast<uint8_t>(id); }

class StoreNetwork final : public store::NetworkServices {
 public:
  bool NotifyComponent(store::Component id, uint32_t wparam) override {
    return NotifyService(Id(id), WM_SERVERCOMMAND, wparam, 0);
  }
  void SendServerCommand(store::Component id) override { (void)SendComponentMessage(Id(id), WM_SERVERCOMMAND, 0, 0); }
  std::string ComponentName(store::Component id, int kind) override { return GetComponentServiceName(Id(id), kind); }
  // The net:: prefix is needed here and in the methods below that share a name with a free
  // function. Without it the member hides that function and the call would resolve to the method
  // itself.
  bool QueryPop3Status(store::Pop3Status& status) override { return net::QueryPop3Status(status); }

  std::string SystemDNSServers() override { return GetDNSServers(); }
  void CreateDNSCache() override { net::CreateDNSCache(); }
  void SetDNSServers(bool use_cache, int32_t attempts, int32_t timeout_seconds, std::string_view servers) override {
    net::SetDNSServers(use_cache, attempts, timeout_seconds, servers);
  }
  void SetDnsCacheSize(int32_t entries) override { (void)net::SetDnsCacheSize(entries); }
  bool ProbeDNSServer(std::string_view server, int32_t timeout_seconds, std::string_view host) override {
    DnsQueryOptions options;
    options.server = std::string(server);
    options.timeout_seconds = timeout_seconds;
    // One attempt only, so a dead server is not asked again and again while the caller waits for
    // the verdict.
    options.attempts = 1;
    DnsQuery query(options);
    // A reply alone is not enough: the server must report no error and return at least one answer.
    // A response code of 0 with no answers, as for a host without MX records, therefore counts as
    // a failed probe.
    return query.QueryMX(host) && query.RCode() == 0 && query.AnswerCount() > 0;
  }

  std::string LocalAddresses() override { return GetLocalAddresses(); }
  std::string PunycodeToUtf8(std::string_view label) override { return PunycodeToWide(label); }

  void AddSystemSessionEntry(uint8_t kind, uint8_t status, std::string_view text) override {
    net::AddSystemSessionEntry(kind, status, text);
  }

  bool CheckNTLMResponse(std::string_view response, std::string_view challenge, std::string_view password) override {
    return net::CheckNTLMResponse(response, challenge, password);
  }
  bool CheckDigestResponse(std::string_view client_text, std::string_view challenge, std::string_view password,
                           bool http_style, std::string_view method) override {
    return net::CheckDigestResponse(client_text, challenge, password, http_style, method);
  }

  store::DirectoryMirror* LdapMirror() override { return &TheLdapMirror(); }
};

// Every program that links net/ links this object itself
// (net/CMakeLists.txt): its store has the services before main runs.
[[maybe_unused]] const bool g_installed = (InstallStoreNetwork(), true);

}  // namespace

void InstallStoreNetwork() {
  // Never destroyed: the store may log from other objects' destructors at
  // exit. Built in static storage rather than on the heap, so a library
  // that is unloaded (db.so) leaves no unreachable allocation behind.
  alignas(StoreNetwork) static unsigned char storage[sizeof(StoreNetwork)];
  // The object is built in the first call only, and C++ makes that initialisation safe when
  // several threads arrive at once. Later calls pass the same pointer to the store again.
  static StoreNetwork* const services = new (storage) StoreNetwork;
  (void)store::SetNetworkServices(services);
}

}  // namespace net
