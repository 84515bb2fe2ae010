/*
 * Holds the one DNS configuration of the process behind a shared mutex: setters lock it alone,
 * readers share it and leave with a copy. Reading the system's resolver file is separate and
 * touches none of this state.
 */
#include "net/dns_config.h"

#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <sstream>

#include "base/string_unit.h"
#include "net/dns_resolver.h"

namespace net {

namespace {

std::shared_mutex g_mu;
DnsServerConfig g_config;

}  // namespace

void CreateDNSCache() {
  (void)SharedDnsCache();
  // Taken after the shared cache has been made, so whoever sees created set finds the cache ready.
  std::unique_lock lock(g_mu);
  g_config.created = true;
}

void SetDNSServers(bool use_cache, int32_t attempts, int32_t timeout_seconds, std::string_view servers) {
  std::vector<std::string> list;
  std::vector<std::string> items;
  base::SplitString(servers, ';', items, true);
  for (std::string& item : items) {
    if (list.size() == kMaxDnsServers) break;
    list.push_back(item.substr(0, 255));
  }
  // The list is ready by now, so the lock is brief, and one lock for all four fields keeps a
  // snapshot from mixing old and new settings.
  std::unique_lock lock(g_mu);
  g_config.use_cache = use_cache;
  g_config.attempts = attempts;
  g_config.timeout_seconds = timeout_seconds;
  g_config.servers = std::move(list);
}

int32_t SetDnsCacheSize(int32_t entries) {
  std::unique_lock lock(g_mu);
  g_config.cache_size = entries > 0 ? entries : kDefaultDnsCacheSize;
  return g_config.cache_size;
}

int32_t DnsCacheSize() {
  std::shared_lock lock(g_mu);
  return g_config.cache_size;
}

DnsServerConfig DnsConfigSnapshot() {
  std::shared_lock lock(g_mu);
  return g_config;
}

std::string GetDNSServers(std::string_view resolv_conf) {
  std::ifstream in{std::string(resolv_conf)};
  std::string line, out;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, value;
    // The first word has to match whole, so "nameserverx" and a "nameserver" without a value are
    // passed over.
    if (!(words >> key >> value) || key != "nameserver") continue;
    if (!out.empty()) out += ';';
    out += value;
  }
  return out;
}

}  // namespace net
