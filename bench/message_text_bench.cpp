// Reading the text part of 10 000 real-shaped message files with
// ReadMessageText, side by side with Python's email package on the same
// files. The files are the shapes of tests/messages (multipart/alternative,
// nested multipart with attachments, quoted-printable, Base64,
// message/rfc822, LF-only, Apple Mail, no MIME), each copied many times with
// its own X-Sequence field. Passes of ours and of the Python reader (a
// process that stays up and times its own pass, so its start is not
// counted) take turns, both reading only (bench_support.h); the ratio is
// Python's time over ours. Before timing, both sides must agree on the decoded bytes.
//
//   cmake -DMAILSUITE_BENCH=ON ... && build/bench/message_text_bench
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/text/message_text.h"
#include "bench/bench_support.h"
#include "bench/message_corpus.h"

namespace {

using base::Require;

constexpr int kMessages = 10000;

// One pass of ours: the decoded bytes with CR LF counted as LF.
size_t OursPass(const MessageCorpus& c) {
  size_t total = 0;
  for (const std::string& f : c.files) {
    std::string text;
    int64_t lines = 0;
    base::Result<bool> r = base::ReadMessageText(f, text, 0, lines);
    Require(r.ok(), "ReadMessageText reads every file");
    size_t crlf = 0;
    for (size_t p = text.find("\r\n"); p != std::string::npos; p = text.find("\r\n", p + 2)) ++crlf;
    total += text.size() - crlf;
  }
  return total;
}

// One pass of the Python reader: seconds and decoded bytes.
std::pair<double, size_t> PythonPassOf(PythonAnchor& python) {
  double seconds = 0;
  size_t bytes = 0;
  Require(std::sscanf(python.Pass().c_str(), "%lf %zu", &seconds, &bytes) == 2, "the Python reader answers");
  return {seconds, bytes};
}

void BM_TextOf10000Messages(benchmark::State& state) {
  const MessageCorpus& c = SharedMessageCorpus("message-text", kMessages);
  PythonAnchor python("bench/message_text_python.py", c.dir);
  const size_t ours_bytes = OursPass(c);
  const auto [warm, python_bytes] = PythonPassOf(python);
  (void)warm;
  // Ours may add one line end at the end of a part that the email package
  // gives to the boundary: at most a few bytes per message.
  Require(ours_bytes >= python_bytes && ours_bytes - python_bytes <= c.files.size() * 3,
          "ours and Python's email package decode the same text");
  bench::Sides("the text of " + std::to_string(kMessages) + " message files", "messages", kMessages)
      .Ours({"ours", "ReadMessageText of each file", bench::kOneProcess, bench::kNotFlushed},
            [&] { benchmark::DoNotOptimize(OursPass(c)); })
      .AnchorTimingItself({"python", "Python's email package: parse, the text part decoded (a process kept up)",
                           bench::kOneProcess, bench::kNotFlushed},
                          [&] { return bench::OwnSeconds{PythonPassOf(python).first}; })
      .Run(state);
}
BENCHMARK(BM_TextOf10000Messages)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
