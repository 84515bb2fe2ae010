// DNS look-ups per second against a dnsmasq of its own on a loopback port:
// answers from the answer cache (no packet), and answers over the network
// (one query and reply each), for a few answer sizes. Every benchmark checks
// its answer before timing. Without dnsmasq it prints why and does nothing.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "net/dns_resolver.h"
#include "tests/dns_peer.h"

namespace {

dns_peer::DnsmasqPeer* g_peer = nullptr;

// mxN.bench has N MX records (1, 4 or 16: replies stay within 512 bytes).
std::vector<std::string> Records() {
  std::vector<std::string> r = {"--host-record=host.bench,192.0.2.10", "--local-ttl=3600"};
  for (int n : {1, 4, 16}) {
    for (int i = 0; i < n; ++i) {
      r.push_back("--mx-host=mx" + std::to_string(n) + ".bench,mail" + std::to_string(i) + ".bench," +
                  std::to_string(i + 1));
    }
  }
  return r;
}

net::DnsQueryOptions Options() {
  net::DnsQueryOptions o;
  o.server = "127.0.0.1";
  o.port = g_peer->port();
  o.timeout_seconds = 2;
  return o;
}

void BM_NetworkLookup(benchmark::State& state) {
  const std::string name = "mx" + std::to_string(state.range(0)) + ".bench";
  net::DnsQuery q(Options());
  if (!q.QueryMX(name) || q.reply().mx_names.size() != static_cast<size_t>(state.range(0))) {
    state.SkipWithError("unexpected answer from dnsmasq");
    return;
  }
  for (auto _ : state) {
    const bool ok = q.QueryMX(name);
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NetworkLookup)->Arg(1)->Arg(4)->Arg(16);

void BM_CachedLookup(benchmark::State& state) {
  const std::string name = "mx" + std::to_string(state.range(0)) + ".bench";
  net::DnsCache cache("/nonexistent/hosts", 128);
  net::DnsQueryCache q(&cache, Options());
  net::ResetDNSDownState();
  if (!q.QueryMX(name) || !q.QueryMX(name) || q.last_source() != net::DnsQueryCache::Source::kCache ||
      q.reply().mx_names.size() != static_cast<size_t>(state.range(0))) {
    state.SkipWithError("the second look-up did not come from the cache");
    return;
  }
  for (auto _ : state) {
    const bool ok = q.QueryMX(name);
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CachedLookup)->Arg(1)->Arg(4)->Arg(16);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (dns_peer::DnsmasqPeer::Program().empty()) {
    std::printf("dns_bench: skipped, dnsmasq is not installed (Debian package dnsmasq-base)\n");
    return 0;
  }
  dns_peer::DnsmasqPeer peer;
  std::string why;
  if (!peer.Start(Records(), &why)) {
    std::printf("dns_bench: dnsmasq did not start: %s\n", why.c_str());
    return 1;
  }
  g_peer = &peer;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
