// Virus scan throughput: messages scanned per second through the engine
// dispatcher with libclamav loaded as an engine library (ClamAV's library
// in process, tests/clamav_engine.cpp in the place of "QBAV.so"), side by
// side with ClamAV's own client on the same message files against a clamd
// that is already running with the same signatures:
//   - clamdscan once per message, as an external scanner runs it;
//   - clamdscan once for all the messages (one process, one session), the
//     cheapest use of the daemon from outside.
// clamd runs one scanning thread, as the dispatcher here scans one file
// after another on one thread.
// Equal work: every side scans the whole stored message (libclamav and
// clamd both parse the mail and decode its Base64 attachment), with the
// same two-signature database made by sigtool, no official signatures.
// Before timing, all sides must agree on which messages are infected
// (every tenth carries the test marker inside its encoded attachment).
// The shared runner (bench_support.h) takes turns between the three and
// prints the messages per second and the ratios.
//
//   cmake -DMAILSUITE_BENCH=ON ... && build/bench/virus_scan_bench
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "antivirus/engines.h"
#include "bench/bench_support.h"
#include "base/base64.h"
#include "base/test_support.h"
#include "store/config.h"
#include "store/config_for_test.h"
#include "store/settings_record.h"
#include "tests/clamav_peer.h"

namespace {

using base::Require;

constexpr int kMessages = 200;
constexpr int kInfectedEvery = 10;
constexpr uint32_t kQbavSwitch = 22205;

std::string Base64Lines(const std::string& data) {
  const std::string b = base::EncodeBase64(data);
  std::string out;
  for (size_t i = 0; i < b.size(); i += 76) out += b.substr(i, 76) + "\r\n";
  return out;
}

bool Infected(int i) { return i % kInfectedEvery == kInfectedEvery - 1; }

// A message of about 30 KB: a text body and a 16 KiB attachment, holding
// the marker (only in its decoded form) when `Infected(i)`.
std::string Message(int i) {
  std::string attachment = base::SeededBytesForBench(16 * 1024 + static_cast<size_t>(i));
  if (Infected(i)) attachment.replace(4096, std::string(kClamMarker).size(), kClamMarker);
  std::string m = "From: Ann <ann@example.com>\r\nTo: bob@example.org\r\nSubject: report " + std::to_string(i) +
                  "\r\nMessage-ID: <" + std::to_string(i) + "@example.com>\r\nMIME-Version: 1.0\r\n"
                  "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n";
  for (int l = 0; l < 100; ++l) m += "Line " + std::to_string(l) + " of the weekly report, nothing unusual.\r\n";
  m += "--b\r\nContent-Type: application/octet-stream; name=\"data.bin\"\r\nContent-Transfer-Encoding: base64\r\n"
       "Content-Disposition: attachment; filename=\"data.bin\"\r\n\r\n" +
       Base64Lines(attachment) + "--b--\r\n";
  return m;
}

struct Setup {
  base::TempDirForTest dir;
  base::TempDirForTest install;
  std::vector<std::string> files;
  ClamDatabase db;
  ClamdPeer clamd;
  std::string error;  // why the benchmark cannot run
};

// Makes the messages and the database, starts clamd and the engine;
// leaves the reason in `s.error` when ClamAV is missing.
void Prepare(Setup& s) {
  std::string why;
  if (!ClamAvInstalled(&why)) {
    s.error = why;
    return;
  }
  const std::string listed = s.dir.path() + "/listed.bin";
  base::WriteFileForTest(listed, "a file the signature database lists by its MD5 hash\n");
  Require(MakeClamDatabase(s.dir.path() + "/db", listed, &s.db, &why), "sigtool makes the database");
  for (int i = 0; i < kMessages; ++i) {
    const std::string f = s.dir.path() + "/messages/m" + std::to_string(i) + ".eml";
    base::PutFileForTest(f, Message(i));
    s.files.push_back(f);
  }
  // The engine library in the installation, switched on as QBAV.
  store::FreshConfigForTest(s.install.path());
  Require(::symlink(MAILSUITE_CLAMAV_ENGINE, (s.install.path() + "/QBAV.so").c_str()) == 0,
          "the engine library is placed");
  ::setenv("MAILSUITE_CLAMAV_DB", s.db.folder.c_str(), 1);
  store::TheConfig().WriteSettings([](store::SettingsRecord& r) {
    r.SetByte(kQbavSwitch, 1);
    return 0;
  });
  Require(antivirus::InitAntivirus(), "libclamav starts as an engine");
  // Last: after clamd runs nothing may abort, so that it is stopped at exit.
  // One scanning thread: clamd would otherwise scan the files of one
  // clamdscan call in parallel, where ours scans one after the other.
  Require(s.clamd.Start(s.dir.path(), s.db.folder, &why, 1), "clamd starts");
}

// One setup for the program; at exit clamd is stopped and the folders go.
Setup& TheSetup() {
  static Setup s;
  static const bool prepared = (Prepare(s), true);
  (void)prepared;
  return s;
}

// Our dispatcher: the indexes of the messages found infected.
std::vector<int> ScanOurs(const Setup& s) {
  std::vector<int> found;
  for (int i = 0; i < kMessages; ++i) {
    std::string name;
    uint32_t flags = 0;
    if (antivirus::ScanFileForViruses(s.files[static_cast<size_t>(i)], name, flags)) found.push_back(i);
  }
  return found;
}

std::vector<std::string> ClamdscanArgs(const Setup& s) {
  return {kClamdscan, "--config-file=" + s.clamd.config(), "--no-summary", "--infected"};
}

// clamdscan per message: the infected ones by exit code 1.
std::vector<int> ScanClamdscanEach(const Setup& s) {
  std::vector<int> found;
  for (int i = 0; i < kMessages; ++i) {
    std::vector<std::string> argv = ClamdscanArgs(s);
    argv.push_back(s.files[static_cast<size_t>(i)]);
    const int rc = RunCapturing(argv, nullptr);
    if (rc != 0) found.push_back(rc == 1 ? i : -1);  // -1: no verdict
  }
  return found;
}

// clamdscan for all messages at once: the infected ones from its "FOUND"
// lines (--infected prints only those).
std::vector<int> ScanClamdscanBatch(const Setup& s) {
  std::vector<std::string> argv = ClamdscanArgs(s);
  argv.insert(argv.end(), s.files.begin(), s.files.end());
  std::string out;
  const int rc = RunCapturing(argv, &out);
  std::vector<int> found;
  if (rc != 0 && rc != 1) found.push_back(-1);  // no verdict
  for (int i = 0; i < kMessages; ++i) {
    if (out.find(s.files[static_cast<size_t>(i)] + ": " + kClamMarkerName + " FOUND") != std::string::npos) {
      found.push_back(i);
    }
  }
  return found;
}

void BM_VirusScan(benchmark::State& state) {
  Setup& s = TheSetup();
  if (!bench::Have(state, s.error.empty(), s.error)) return;
  std::vector<int> want;
  for (int i = 0; i < kMessages; ++i) {
    if (Infected(i)) want.push_back(i);
  }
  // Checked before timing; a disagreement skips (clamd is still stopped at
  // exit, which an abort would not do).
  if (ScanOurs(s) != want || ScanClamdscanEach(s) != want || ScanClamdscanBatch(s) != want) {
    state.SkipWithError("the three scans do not find exactly the marked messages");
    return;
  }
  bench::Sides("virus scan of ~30 KB messages", "messages", kMessages)
      .Ours({"ours", "ScanFileForViruses with libclamav loaded as an engine", bench::kOneProcess,
             bench::kNotFlushed},
            [&] { benchmark::DoNotOptimize(ScanOurs(s)); })
      .Anchor({"clamdscan", "clamdscan of each file to the running clamd", bench::kProcessPerItem,
               bench::kNotFlushed},
              [&] { benchmark::DoNotOptimize(ScanClamdscanEach(s)); })
      .Anchor({"clamdscan-all", "one clamdscan of all files to the running clamd", bench::kProcessPerTurn,
               bench::kNotFlushed},
              [&] { benchmark::DoNotOptimize(ScanClamdscanBatch(s)); })
      .Run(state);
}
BENCHMARK(BM_VirusScan)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
