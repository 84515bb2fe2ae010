// SPF checks per second against a dnsmasq of its own on a loopback port,
// beside pyspf (python3-spf) asking the same dnsmasq for the same
// scenarios: a plain ip4 policy passing and failing, an include with "a"
// and "mx" terms, and an "exists" over a macro. Every check starts with an
// empty scoring cache, so each one asks dnsmasq. Rounds of ours and of
// pyspf (a process kept up, timing its own) take turns (bench_support.h);
// the ratio is pyspf's time over ours. The results are
// compared before timing. Without dnsmasq or pyspf it prints why and does
// nothing.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "antispam/sender/spf.h"
#include "bench/bench_support.h"
#include "net/dns_config.h"
#include "net/dns_resolver.h"
#include "tests/dns_peer.h"

namespace {

struct Scenario {
  const char* ip;
  const char* sender;
  const char* helo;
  const char* want;
};
constexpr Scenario kScenarios[] = {
    {"192.0.2.7", "a@plain.bench", "h.bench", "pass"},
    {"198.51.100.1", "a@plain.bench", "h.bench", "fail"},
    {"192.0.2.7", "a@chain.bench", "h.bench", "pass"},
    {"198.51.100.2", "a@chain.bench", "h.bench", "pass"},
    {"192.0.2.9", "a@macro.bench", "h.bench", "pass"},
};

std::vector<std::string> Records() {
  return {"--local=/bench/",
          "--txt-record=plain.bench,v=spf1 ip4:192.0.2.0/24 -all",
          "--txt-record=chain.bench,v=spf1 include:inc.bench mx -all",
          "--txt-record=inc.bench,v=spf1 a:hosts.bench ~all",
          "--host-record=hosts.bench,198.51.100.2",
          "--mx-host=chain.bench,mx.bench,10",
          "--host-record=mx.bench,192.0.2.7",
          "--txt-record=macro.bench,v=spf1 exists:%{ir}.list.bench -all",
          "--host-record=9.2.0.192.list.bench,127.0.0.2"};
}

const char* Name(int code) {
  static const char* kNames[] = {"permerror", "none", "temperror", "fail", "pass", "neutral", "softfail"};
  return code >= 0 && code <= 6 ? kNames[code] : "?";
}

std::string OursOnce() {
  std::string out;
  antispam::NetworkDnsSource network;
  for (const Scenario& s : kScenarios) {
    antispam::ScoringDns dns(&network);
    if (!out.empty()) out += ' ';
    out += Name(antispam::SpfCheck(dns, s.ip, s.sender, s.helo));
  }
  return out;
}

uint16_t g_port = 0;

void BM_SpfChecksBesidePyspf(benchmark::State& state) {
  base::TempDirForTest dir;
  const std::string scenarios = dir.path() + "/scenarios", fifo = dir.path() + "/commands";
  {
    std::ofstream f(scenarios);
    for (const Scenario& s : kScenarios) f << s.ip << ' ' << s.sender << ' ' << s.helo << '\n';
  }
  base::Require(mkfifo(fifo.c_str(), 0600) == 0, "a FIFO for pyspf's commands");
  const std::string command = std::string("/usr/bin/python3 ") + MAILSUITE_SPF_PYSPF + " " + std::to_string(g_port) +
                              " " + scenarios + " " + fifo;
  FILE* py = popen(command.c_str(), "r");
  std::ofstream commands(fifo);
  auto ask = [&](const std::string& line) {
    commands << line << '\n' << std::flush;
    char buf[512] = {};
    if (fgets(buf, sizeof buf, py) == nullptr) return std::string();
    std::string s(buf);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  };
  std::string want;
  for (const Scenario& s : kScenarios) want += std::string(want.empty() ? "" : " ") + s.want;
  const std::string ours = OursOnce(), theirs = ask("check");
  // A wrong answer of either side ends the program (pyspf ends with its
  // commands' FIFO): it is never timed.
  base::Require(ours == want && theirs == want,
                "results agree: ours '" + ours + "', pyspf '" + theirs + "', want '" + want + "'");
  const int rounds = static_cast<int>(state.range(0));
  bench::Sides("SPF checks, " + std::to_string(std::size(kScenarios)) + " scenarios", "checks",
               rounds * static_cast<int64_t>(std::size(kScenarios)))
      .Ours({"ours", "SpfCheck, every question asked of dnsmasq", bench::kOneProcess, bench::kNotFlushed},
            [&] {
              for (int r = 0; r < rounds; ++r) benchmark::DoNotOptimize(OursOnce());
            })
      .AnchorTimingItself({"pyspf", "pyspf's check, every question asked of dnsmasq (a process kept up)",
                           bench::kOneProcess, bench::kNotFlushed},
                          [&] { return bench::OwnSeconds{std::stod(ask(std::to_string(rounds)))}; })
      .Run(state);
  commands.close();
  pclose(py);
}
BENCHMARK(BM_SpfChecksBesidePyspf)->Arg(10)->Arg(50)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (dns_peer::DnsmasqPeer::Program().empty() || access("/usr/lib/python3/dist-packages/spf.py", R_OK) != 0) {
    std::printf("spf_bench: skipped, dnsmasq (dnsmasq-base) or pyspf (python3-spf) is not installed\n");
    return 0;
  }
  dns_peer::DnsmasqPeer peer;
  std::string why;
  if (!peer.Start(Records(), &why)) {
    std::printf("spf_bench: dnsmasq did not start: %s\n", why.c_str());
    return 1;
  }
  g_port = peer.port();
  net::CreateDNSCache();
  net::SetDNSServers(false, 1, 2, "127.0.0.1:" + std::to_string(peer.port()));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
