// dns_config.h - the process-wide DNS configuration.
//
// The settings load fills one shared configuration (servers, attempts,
// time-out, whether the answer cache is used, its size); the resolver
// (net/dns_resolver.h) reads a snapshot of it for each query. The system's
// own servers come from "/etc/resolv.conf".
//
//   net::SetDNSServers(true, 3, 5, "10.0.0.53;10.0.0.54");
//   net::DnsServerConfig c = net::DnsConfigSnapshot();
//   std::string system = net::GetDNSServers();       // "192.0.2.1;192.0.2.2"
//
// Thread-safe: readers get a copy taken under a shared lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace net {

inline constexpr int32_t kDefaultDnsCacheSize = 128;
inline constexpr size_t kMaxDnsServers = 16;

struct DnsServerConfig {
  bool created = false;  // CreateDNSCache ran
  bool use_cache = false;
  int32_t attempts = 1;
  int32_t timeout_seconds = 5;
  std::vector<std::string> servers;  // at most 16, each at most 255 bytes
  int32_t cache_size = kDefaultDnsCacheSize;
};

// Creates the shared configuration and answer cache (SharedDnsCache) once;
// later calls do nothing. Until then DnsQuery::UseSharedConfig refuses.
void CreateDNSCache();

// Fills the configuration from the settings: `servers` is a ";" list whose
// trimmed, non-empty items (at most 16, each cut to 255 bytes) are kept in
// order. An item is an IP literal ("192.0.2.1", "2001:db8::a"), an address
// with a port ("192.0.2.1:5353", "[2001:db8::a]:5353") or a host name with
// an optional port.
void SetDNSServers(bool use_cache, int32_t attempts, int32_t timeout_seconds, std::string_view servers);

// Sets the answer cache's size in entries; a size of zero or below takes
// kDefaultDnsCacheSize, whatever the size was. Returns the size in force
// afterwards.
int32_t SetDnsCacheSize(int32_t entries);
int32_t DnsCacheSize();

DnsServerConfig DnsConfigSnapshot();

// The system's DNS servers as a ";" list, from the "nameserver" lines of
// `resolv_conf` (default "/etc/resolv.conf"); '' when none is found.
std::string GetDNSServers(std::string_view resolv_conf = "/etc/resolv.conf");

}  // namespace net
