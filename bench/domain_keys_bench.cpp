// DomainKeys signatures and verifications per second, side by side with
// Mail::DKIM (tests/dkim_check.pl serve, one Perl process that stays up
// between passes, so its start is not counted) on the same 500 messages of
// about 4 KB and the same 1024-bit key made by the openssl program.
// Equal work on both sides: signing reads each message file, signs it
// ("nofws", every header) and writes the signed copy as a new file,
// nothing flushed;
// verifying reads each signed file and asks dnsmasq (on a loopback port of
// its own) for the key record once per message, no answer cache on either
// side. Passes of ours and of Mail::DKIM (timing its own) take turns
// (bench_support.h); before timing both sides must sign every message and
// pass every signature. The ratio is Mail::DKIM's time over ours.
//
//   cmake -DMAILSUITE_BENCH=ON ... && build/bench/domain_keys_bench
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "antispam/sender/domain_keys.h"
#include "base/test_support.h"
#include "base/text/message_header.h"
#include "bench/bench_support.h"
#include "net/dns_config.h"
#include "net/dns_resolver.h"
#include "tests/dns_peer.h"

namespace {

using base::Require;

constexpr int kMessages = 500;

struct Setup {
  base::TempDirForTest dir;
  std::string key_file, key_pem, p;
  std::vector<std::string> messages, signed_files;
  dns_peer::DnsmasqPeer peer;
};
Setup* g = nullptr;

std::string Run(const std::string& cmd) {
  std::string out = bench::ShellOutput(cmd);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Mail::DKIM, kept up between passes.
class PerlAnchor : public bench::KeptUpProgram {
 public:
  PerlAnchor()
      : KeptUpProgram({"/usr/bin/perl", MAILSUITE_SOURCE_DIR "/tests/dkim_check.pl", "serve",
                       std::to_string(g->peer.port()), g->key_file, "sel", "sample.test", g->dir.path()}) {}
  // One pass: seconds and the count of signatures made or passed.
  std::pair<double, int> Pass(const char* what) {
    double seconds = 0;
    int ok = 0;
    Require(std::sscanf(Ask(what).c_str(), "%lf %d", &seconds, &ok) == 2, "Mail::DKIM's answer");
    return {seconds, ok};
  }
};

int OursSign() {
  int ok = 0;
  for (const std::string& m : g->messages) {
    ::unlink((m + ".ours").c_str());  // a new file each time, as the queue's copies are
    ok += DkSignMessage(m, "sel", "sample.test", g->key_pem, antispam::DkCanon::kNofws, "", false, m + ".ours").ok();
  }
  return ok;
}

int OursVerify() {
  int ok = 0;
  for (const std::string& f : g->signed_files) {
    const std::string value = base::GetFileHeaderStr(f, "DomainKey-Signature: ");
    ok += antispam::DkVerifyMessage(f, value, false) == antispam::kDkVerified;
  }
  return ok;
}

void Compare(benchmark::State& state, const char* what, int (*ours_pass)(), const std::string& ours_work,
             const std::string& their_work) {
  PerlAnchor perl;
  Require(ours_pass() == kMessages, "ours handles every message");
  Require(perl.Pass(what).second == kMessages, "Mail::DKIM handles every message");
  bench::Sides(std::string("DomainKeys, ") + what, "messages", kMessages)
      .Ours({"ours", ours_work, bench::kOneProcess, bench::kNotFlushed},
            [&] { Require(ours_pass() == kMessages, "ours handles every message"); })
      .AnchorTimingItself({"mail-dkim", their_work + " (a Perl process kept up)", bench::kOneProcess, bench::kNotFlushed},
                          [&] { return bench::OwnSeconds{perl.Pass(what).first}; })
      .Run(state);
}

void BM_Sign(benchmark::State& state) {
  Compare(state, "sign", OursSign, "DkSignMessage: read, sign, write the signed copy",
          "Mail::DKIM: read, sign, write the signed copy");
}
void BM_Verify(benchmark::State& state) {
  Compare(state, "verify", OursVerify, "DkVerifyMessage, the key record asked of dnsmasq",
          "Mail::DKIM verifying, the key record asked of dnsmasq");
}
BENCHMARK(BM_Sign)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Verify)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (dns_peer::DnsmasqPeer::Program().empty() || Run("perl -MMail::DKIM::Verifier -e 'print 1' 2>&1") != "1") {
    std::printf("domain_keys_bench: skipped, dnsmasq or Mail::DKIM (libmail-dkim-perl) is not installed\n");
    return 0;
  }
  Setup setup;
  g = &setup;
  g->key_file = g->dir.path() + "/key.pem";
  Run("openssl genrsa -traditional -out " + g->key_file + " 1024 2>/dev/null");
  g->key_pem = base::ReadFileForTest(g->key_file);
  g->p = Run("openssl rsa -in " + g->key_file + " -pubout -outform DER 2>/dev/null | base64 -w0");
  Require(!g->p.empty(), "a key made by openssl");
  std::string why;
  Require(g->peer.Start({"--local=/sample.test/", "--txt-record=sel._domainkey.sample.test,k=rsa; p=" + g->p}, &why),
          "dnsmasq starts");
  net::CreateDNSCache();
  net::SetDNSServers(false, 1, 2, "127.0.0.1:" + std::to_string(g->peer.port()));
  const std::string line = "Lorem ipsum dolor sit amet,  consectetur adipiscing elit, sed do eiusmod tempor.\r\n";
  for (int i = 0; i < kMessages; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/m%04d.msg", i);
    const std::string file = g->dir.path() + name;
    std::string text = "From: Ann <ann@sample.test>\r\nTo: bob@example.net\r\nSubject: message " + std::to_string(i) +
                       "\r\n\tfolded\r\nDate: Tue, 15 Dec 2026 12:00:00 +0000\r\nMessage-ID: <" + std::to_string(i) +
                       "@sample.test>\r\n\r\n";
    while (text.size() < 4096) text += line;
    base::WriteFileForTest(file, text);
    g->messages.push_back(file);
    auto signed_file = antispam::DkSignMessage(file, "sel", "sample.test", g->key_pem, antispam::DkCanon::kNofws, "",
                                               false, file.substr(0, file.size() - 4) + ".signed");
    Require(signed_file.ok(), "the verify corpus is signed");
    g->signed_files.push_back(*signed_file);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
