// Virus scans per second of whole stored messages: ScanMessage itself
// (antivirus/message_scan.h: the attachments extracted and decoded, each
// part, the nameless parts and a copy of the whole message checked by the
// engines, the outcome kept in the delivery context) with libclamav loaded
// as an engine library (tests/clamav_engine.cpp in the place of
// "QBAV.so"), side by side with ClamAV's own client against a clamd that is
// already running with the same signatures:
//   - one clamdscan for all the messages (one process, one session), the
//     cheapest use of the daemon from outside;
//   - clamdscan once per message, as an external scanner runs it.
// clamd runs one scanning thread, as ScanMessage here scans one message
// after another on one thread.
// The messages: the corpus of bench/data (bench_corpus.h), 288 messages of
// 2 KB to 2 MB; 19 carry the test marker inside an encoded attachment,
// some of them inside a forwarded message. The settings are the built-in
// defaults (byte 246 on: the nameless parts and the whole message are
// scanned too), the engines on, no external scanner.
// Equal work: every side reads every whole stored message and finds the
// marked ones, with the same two-signature database made by sigtool, no
// official signatures. Ours does more than clamd: it writes each part to
// its work folder (not flushed) before the engine reads it, and with byte
// 246 the whole message is scanned once more as one part. Neither flushes.
// Before timing, all sides must find exactly the marked messages (the
// corpus list's "infected" column).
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
#include "antivirus/message_scan.h"
#include "base/test_support.h"
#include "bench/bench_corpus.h"
#include "bench/bench_support.h"
#include "delivery/connection.h"
#include "store/config/config.h"
#include "store/config/config_for_test.h"
#include "store/config/settings_record.h"
#include "tests/clamav_peer.h"

namespace {

using base::Require;

constexpr uint32_t kQbavSwitch = 22205;

struct Setup {
  base::TempDirForTest dir;
  base::TempDirForTest install;
  std::vector<std::string> files;  // the corpus
  std::vector<int> marked;         // the indexes of the messages with the marker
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
  const bench::Corpus& corpus = bench::Corpus::Shared();
  for (const bench::CorpusMessage& m : corpus.messages()) {
    if (m.infected) s.marked.push_back(static_cast<int>(s.files.size()));
    s.files.push_back(m.path);
  }
  // The engine library in the installation, switched on as QBAV.
  store::FreshConfigForTest(s.install.path());
  base::ForceDirectories(s.install.path() + "/temp");
  store::TheConfig().WriteSettings([&](store::SettingsRecord& r) {
    r.SetText(store::settings_offset::kTempFolder, 255, base::StoredPath(s.install.path() + "/temp") + "\\");
    return 0;
  });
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

enum class Verdict { kClean, kInfected, kNotScanned };

// ScanMessage of one message for a delivery from bob to ann: what it found.
Verdict ScanOne(const std::string& file) {
  delivery::Connection conn;
  conn.sender = "<bob@example.org>";
  conn.message_file = file;
  delivery::SetRecipients(conn, "<ann@example.com>");
  (void)antivirus::ScanMessage(&conn, file, 0, 1);
  return (conn.virus.status & delivery::kVirusInfected) != 0 ? Verdict::kInfected
         : (conn.virus.status & delivery::kVirusClean) != 0  ? Verdict::kClean
                                                             : Verdict::kNotScanned;
}

// ScanMessage of every message: the indexes of those found infected, -1
// for each that was not scanned.
std::vector<int> ScanOurs(const Setup& s) {
  std::vector<int> found;
  for (size_t i = 0; i < s.files.size(); ++i) {
    const Verdict v = ScanOne(s.files[i]);
    if (v != Verdict::kClean) found.push_back(v == Verdict::kInfected ? static_cast<int>(i) : -1);
  }
  return found;
}

std::vector<std::string> ClamdscanArgs(const Setup& s) {
  return {kClamdscan, "--config-file=" + s.clamd.config(), "--no-summary", "--infected"};
}

// clamdscan per message: the infected ones by exit code 1.
std::vector<int> ScanClamdscanEach(const Setup& s) {
  std::vector<int> found;
  for (size_t i = 0; i < s.files.size(); ++i) {
    std::vector<std::string> argv = ClamdscanArgs(s);
    argv.push_back(s.files[i]);
    const int rc = RunCapturing(argv, nullptr);
    if (rc != 0) found.push_back(rc == 1 ? static_cast<int>(i) : -1);  // -1: no verdict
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
  for (size_t i = 0; i < s.files.size(); ++i) {
    if (out.find(s.files[i] + ": " + kClamMarkerName + " FOUND") != std::string::npos) {
      found.push_back(static_cast<int>(i));
    }
  }
  return found;
}

void BM_VirusScan(benchmark::State& state) {
  Setup& s = TheSetup();
  if (!bench::Have(state, s.error.empty(), s.error)) return;
  const int64_t n = static_cast<int64_t>(s.files.size());
  // Checked before timing; a disagreement ends the program (clamd, tied
  // to it, ends too).
  base::Require(ScanOurs(s) == s.marked && ScanClamdscanEach(s) == s.marked && ScanClamdscanBatch(s) == s.marked,
                "the three scans find exactly the marked messages");
  bench::Sides("virus scan of " + std::to_string(n) + " messages of 2 KB to 2 MB", "messages", n)
      .Ours({"ours", "ScanMessage (parts extracted, each and the whole message to libclamav loaded as an engine)",
             bench::kOneProcess, bench::kNotFlushed},
            [&] { benchmark::DoNotOptimize(ScanOurs(s)); })
      .Anchor({"clamdscan-all", "one clamdscan of all files to the running clamd (one scanning thread)",
               bench::kProcessPerTurn, bench::kNotFlushed},
              [&] { benchmark::DoNotOptimize(ScanClamdscanBatch(s)); })
      .Anchor({"clamdscan", "clamdscan of each file to the running clamd", bench::kProcessPerItem,
               bench::kNotFlushed},
              [&] { benchmark::DoNotOptimize(ScanClamdscanEach(s)); })
      .Run(state);
}
BENCHMARK(BM_VirusScan)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
