// Attachment extraction throughput: ExtractAttachments over 40 stored
// messages (a text body, a quoted-printable text attachment, three Base64
// attachments of 16, 64 and 256 KiB, one of them inside a forwarded
// message, and a uuencoded block), side by side with ripmime (Debian's
// ripmime, one process per message, as a mail filter runs it) extracting
// the same files. Passes of ours and of ripmime take turns
// (bench_support.h); ripmime's start (measured alone on a one-line message
// before timing) is taken off each of its runs, so both count the
// extraction alone, nothing flushed. The ratio is ripmime's time over ours.
// Before timing, both must write the same bytes for the named attachments
// (ripmime adds the line end before a boundary to a text part).
//
//   cmake -DMAILSUITE_BENCH=ON ... && build/bench/attachments_bench
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "antivirus/attachments.h"
#include "base/codecs/base64.h"
#include "base/files/paths.h"
#include "base/files/system_unit.h"
#include "base/test_support.h"
#include "bench/bench_support.h"
#include "delivery/connection.h"
#include "store/config/config_for_test.h"

extern char** environ;

namespace {

using base::Require;

constexpr int kMessages = 40;
constexpr const char* kRipmime = "/usr/bin/ripmime";

std::string Base64Lines(const std::string& data) {
  const std::string b = base::EncodeBase64(data);
  std::string out;
  for (size_t i = 0; i < b.size(); i += 76) out += b.substr(i, 76) + "\r\n";
  return out;
}

std::string Attachment(const std::string& boundary, const std::string& name, const std::string& data) {
  return "--" + boundary + "\r\nContent-Type: application/octet-stream; name=\"" + name +
         "\"\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"" + name +
         "\"\r\n\r\n" + Base64Lines(data);
}

std::string Message(int i) {
  const std::string a = base::SeededBytesForBench(16 * 1024 + static_cast<size_t>(i));
  const std::string b = base::SeededBytesForBench(64 * 1024 + static_cast<size_t>(i));
  const std::string c = base::SeededBytesForBench(256 * 1024 + static_cast<size_t>(i));
  std::string uu = "begin 644 block.bin\r\n";
  const std::string u = base::SeededBytesForBench(4500 + static_cast<size_t>(i));
  for (size_t k = 0; k < u.size(); k += 45) {
    const std::string piece = u.substr(k, 45);
    uu += static_cast<char>(32 + piece.size());
    for (size_t j = 0; j < piece.size(); j += 3) {
      unsigned char t[3] = {0, 0, 0};
      for (size_t q = 0; q < 3 && j + q < piece.size(); ++q) t[q] = static_cast<unsigned char>(piece[j + q]);
      const int v[4] = {t[0] >> 2, ((t[0] & 3) << 4) | (t[1] >> 4), ((t[1] & 15) << 2) | (t[2] >> 6), t[2] & 63};
      for (int x : v) uu += static_cast<char>(x == 0 ? '`' : 32 + x);
    }
    uu += "\r\n";
  }
  uu += "`\r\nend\r\n";
  std::string m = "From: Ann <ann@example.com>\r\nTo: bob@example.org\r\nSubject: files " + std::to_string(i) +
                   "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n";
  m += "--outer\r\nContent-Type: text/plain\r\n\r\nHere are the files.\r\n" + uu;
  m += "--outer\r\nContent-Type: text/plain; name=\"notes.txt\"\r\nContent-Transfer-Encoding: quoted-printable\r\n"
       "Content-Disposition: attachment; filename=\"notes.txt\"\r\n\r\n";
  for (int l = 0; l < 200; ++l) m += "Line " + std::to_string(l) + " of the notes, caf=E9 and =3D signs.\r\n";
  m += Attachment("outer", "small.bin", a) + Attachment("outer", "medium.bin", b);
  m += "--outer\r\nContent-Type: message/rfc822\r\n\r\nFrom: Carl <carl@example.net>\r\nSubject: fwd\r\n"
       "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"inner\"\r\n\r\n"
       "--inner\r\nContent-Type: text/plain\r\n\r\nforwarded\r\n" +
       Attachment("inner", "large.bin", c) + "--inner--\r\n";
  m += "--outer--\r\n";
  return m;
}

struct Corpus {
  base::TempDirForTest dir;
  std::vector<std::string> files;
};

// Made at the first call; its folder goes at exit.
const Corpus& TheCorpus() {
  static Corpus corpus;
  static const bool made = [] {
    store::FuzzMessageConfig(corpus.dir.path() + "/temp");
    for (int i = 0; i < kMessages; ++i) {
      const std::string f = corpus.dir.path() + "/m" + std::to_string(i) + ".tmp";
      base::WriteFileForTest(f, delivery::DotStuffLines(Message(i)) + ".\r\n");
      corpus.files.push_back(f);
    }
    return true;
  }();
  (void)made;
  return corpus;
}

int RunRipmime(const std::string& file, const std::string& out) {
  std::vector<std::string> args = {kRipmime, "-i", file, "-d", out};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (::posix_spawn(&pid, kRipmime, nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

void Clear(const std::string& root, const std::string& folder) { (void)base::DeleteTreeConfined(root, folder); }

void BM_ExtractAttachments(benchmark::State& state) {
  if (::access(kRipmime, X_OK) != 0) {
    state.SkipWithError("ripmime is not installed (Debian: ripmime)");
    return;
  }
  const Corpus& c = TheCorpus();
  const std::string root = c.dir.path();
  const std::string ours_dir = root + "/ours", rip_dir = root + "/ripmime";
  // The same bytes for every named attachment of the first message.
  const antivirus::ExtractResult r = antivirus::ExtractAttachments(c.files[0], ours_dir, {});
  base::ForceDirectories(rip_dir);
  Require(RunRipmime(c.files[0], rip_dir) == 0, "ripmime extracts");
  int compared = 0;
  for (const antivirus::AttachmentObject& a : r.items) {
    if (a.generated) continue;
    // ripmime keeps the line end before a boundary, which belongs to the
    // boundary (RFC 2046); the bytes before it must agree.
    const std::string ours = base::ReadFileForTest(a.file_name);
    const std::string theirs = base::ReadFileForTest(rip_dir + "/" + a.name);
    Require(!ours.empty() && (theirs == ours || theirs == ours + "\r\n"), "ours and ripmime write the same attachment");
    ++compared;
  }
  Require(compared == 4, "four named attachments compared");
  Clear(root, ours_dir);
  Clear(root, rip_dir);

  // ripmime's start, measured alone on a one-line message: taken off each
  // of its runs, so both sides count the extraction only.
  const std::string tiny = root + "/tiny.eml";
  base::WriteFileForTest(tiny, "Subject: x\r\n\r\nx\r\n");
  double start = 1e9;
  for (int i = 0; i < 5; ++i) {
    base::ForceDirectories(rip_dir);
    const auto t0 = bench::Clock::now();
    Require(RunRipmime(tiny, rip_dir) == 0, "ripmime reads a one-line message");
    start = std::min(start, bench::SecondsSince(t0));
    Clear(root, rip_dir);
  }
  bench::Sides("attachment extraction", "messages", kMessages)
      .Before([&] {
        Clear(root, ours_dir);
        Clear(root, rip_dir);
        for (size_t i = 0; i < c.files.size(); ++i) base::ForceDirectories(rip_dir + "/" + std::to_string(i));
      })
      .Ours({"ours", "ExtractAttachments of each file", bench::kOneProcess, bench::kNotFlushed},
            [&] {
              for (size_t i = 0; i < c.files.size(); ++i) {
                benchmark::DoNotOptimize(antivirus::ExtractAttachments(c.files[i], ours_dir + "/" + std::to_string(i), {}));
              }
            })
      .AnchorTimingItself({"ripmime", "ripmime of each file (a process each, its start taken off)", bench::kOneProcess,
                           bench::kNotFlushed},
                          [&] {
                            const auto t0 = bench::Clock::now();
                            for (size_t i = 0; i < c.files.size(); ++i) {
                              Require(RunRipmime(c.files[i], rip_dir + "/" + std::to_string(i)) == 0, "ripmime extracts");
                            }
                            return bench::OwnSeconds{bench::SecondsSince(t0) - start * static_cast<double>(kMessages)};
                          })
      .Run(state);
  state.counters["ripmime_start_ms"] = start * 1000;
  Clear(root, ours_dir);
  Clear(root, rip_dir);
}
BENCHMARK(BM_ExtractAttachments)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
