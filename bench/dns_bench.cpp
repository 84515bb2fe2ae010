// DNS look-ups per second against a dnsmasq of its own on a loopback port:
// answers from the answer cache (no packet), and answers over the network
// (one query and reply each), for a few answer sizes; and the network
// look-ups beside glibc's resolver asking the same dnsmasq, taking turns
// (bench_support.h; the ratio is glibc's time over ours). Every benchmark
// checks its answer before timing. Without dnsmasq it prints why and does nothing.
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <resolv.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "net/dns_resolver.h"
#include "tests/dns_peer.h"

namespace {

using base::Require;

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
  base::Require(q.QueryMX(name) && q.reply().mx_names.size() == static_cast<size_t>(state.range(0)),
                "dnsmasq answers the MX look-up with the names it serves");
  for (auto _ : state) {
    const bool ok = q.QueryMX(name);
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NetworkLookup)->Arg(1)->Arg(4)->Arg(16);

// glibc's resolver (res_nquery) asking the same dnsmasq: one query and
// reply each, like ours; both in this process.
class LibcResolver {
 public:
  LibcResolver() {
    Require(res_ninit(&rs_) == 0, "res_ninit");
    rs_.nscount = 1;
    rs_.nsaddr_list[0].sin_family = AF_INET;
    rs_.nsaddr_list[0].sin_port = htons(g_peer->port());
    rs_.nsaddr_list[0].sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rs_.retrans = 2;
    rs_.retry = 1;
  }
  ~LibcResolver() { res_nclose(&rs_); }
  // The MX records of `name`.
  int QueryMX(const std::string& name) {
    unsigned char answer[4096];
    const int n = res_nquery(&rs_, name.c_str(), ns_c_in, ns_t_mx, answer, sizeof answer);
    ns_msg msg;
    if (n < 0 || ns_initparse(answer, n, &msg) != 0) return -1;
    return ns_msg_count(msg, ns_s_an);
  }

 private:
  struct __res_state rs_ {};
};

void BM_NetworkLookupVsLibc(benchmark::State& state) {
  const int records = static_cast<int>(state.range(0));
  const std::string name = "mx" + std::to_string(records) + ".bench";
  net::DnsQuery q(Options());
  LibcResolver libc;
  Require(q.QueryMX(name) && q.reply().mx_names.size() == static_cast<size_t>(records), "our answer");
  Require(libc.QueryMX(name) == records, "glibc's answer");
  constexpr int kBatch = 100;
  bench::Sides("MX look-ups over the network, " + std::to_string(records) + " records", "look-ups", kBatch)
      .Ours({"ours", "DnsQuery::QueryMX, a query and its reply", bench::kOneProcess, bench::kNotFlushed},
            [&] {
              for (int i = 0; i < kBatch; ++i) Require(q.QueryMX(name), "an answer");
            })
      .Anchor({"libc", "res_nquery of glibc, a query and its reply", bench::kOneProcess, bench::kNotFlushed},
              [&] {
                for (int i = 0; i < kBatch; ++i) Require(libc.QueryMX(name) == records, "an answer");
              })
      .Run(state);
}
BENCHMARK(BM_NetworkLookupVsLibc)->Arg(1)->Arg(16)->Iterations(20)->UseManualTime();

void BM_CachedLookup(benchmark::State& state) {
  const std::string name = "mx" + std::to_string(state.range(0)) + ".bench";
  net::DnsCache cache("/nonexistent/hosts", 128);
  net::DnsQueryCache q(&cache, Options());
  net::ResetDNSDownState();
  base::Require(q.QueryMX(name) && q.QueryMX(name) && q.last_source() == net::DnsQueryCache::Source::kCache &&
                    q.reply().mx_names.size() == static_cast<size_t>(state.range(0)),
                "the second look-up comes from the cache with every name");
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
