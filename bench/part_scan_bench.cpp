// The part scan of content conditions with 20 part conditions (body text,
// any line, attachment names, attachment presence) over 2 000 message
// files of mixed shapes (those of tests/messages: alternative,
// quoted-printable, Base64, nested, message/rfc822, LF-only, attachments,
// no MIME), side by side with Python's email package parsing the same
// files and decoding every part. Passes of ours and of the Python reader
// (a process that stays up and times its own pass) take turns, both
// reading only (bench_support.h); the ratio is Python's time over ours.
// Before timing,
// both sides must count the same text/plain and text/html parts.
//
//   cmake -DMAILSUITE_BENCH=ON ... && build/bench/part_scan_bench
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/message_corpus.h"
#include "delivery/filters/part_scan.h"

namespace {

using base::Require;

constexpr int kMessages = 2000;

delivery::ContentFilterConditions TwentyConditions() {
  struct C {
    uint8_t h, op;
    const char* pattern;
  };
  // Patterns that do not occur: every line meets every condition.
  const C list[] = {{6, 4, "wire transfer now"},  {6, 4, "lottery winner"},      {6, 8, "viagra;casino;bitcoin wallet"},
                    {6, 2, "dear beneficiary"},   {6, 3, "act now!!!"},          {6, 10, "free\\s+money\\s+\\d+"},
                    {6, 5, "zzzqqq"},             {6, 4, "unsubscribe-xyz"},     {13, 4, "x-mailer: spamtool"},
                    {13, 8, "bulk;junk;spam-tag"}, {13, 10, "^received: from evil"}, {13, 4, "content-type: application/x-ms"},
                    {8, 3, ".exe"},               {8, 3, ".scr"},                {8, 8, ".bat;.cmd;.pif"},
                    {8, 10, "\\.(js|vbs)$"},      {14, 0, ""},                   {14, 1, ""},
                    {6, 4, "kind regards from nowhere"}, {13, 4, "this text is nowhere"}};
  delivery::ContentFilterConditions out;
  for (const C& c : list) {
    delivery::ContentFilterCondition x;
    x.HeaderType = c.h;
    x.ContainType = c.op;
    x.Contain = c.pattern;
    out.push_back(x);
  }
  return out;
}

// One pass of ours: the plain and html part counts.
std::pair<int64_t, int64_t> OursPass(const MessageCorpus& c, const delivery::ContentFilterConditions& conditions) {
  int64_t plain = 0, html = 0;
  for (const std::string& f : c.files) {
    delivery::Connection conn;
    conn.message_file = f;
    delivery::ContentFilterRecord rec;
    rec.ConditionList = &conditions;
    delivery::PrepareMessageScan(conn, rec);
    Require(rec.Scanned, "the scan ran");
    plain += rec.PlainParts;
    html += rec.HtmlParts;
  }
  return {plain, html};
}

struct PythonPass {
  double seconds = 0;
  int64_t plain = 0, html = 0;
};

PythonPass Parse(const std::string& line) {
  PythonPass p;
  Require(std::sscanf(line.c_str(), "%lf %ld %ld", &p.seconds, &p.plain, &p.html) == 3, "the Python reader answers");
  return p;
}

void BM_PartScan20Conditions(benchmark::State& state) {
  const MessageCorpus& c = SharedMessageCorpus("part-scan", kMessages);
  const delivery::ContentFilterConditions conditions = TwentyConditions();
  PythonAnchor python("bench/part_scan_python.py", c.dir);
  const auto [plain, html] = OursPass(c, conditions);
  const PythonPass warm = Parse(python.Pass());
  Require(plain == warm.plain && html == warm.html, "ours and Python's email package count the same text parts");
  bench::Sides("the part scan, 20 conditions, " + std::to_string(kMessages) + " files", "messages", kMessages)
      .Ours({"ours", "PrepareMessageScan of each file with 20 part conditions", bench::kOneProcess, bench::kNotFlushed},
            [&] { benchmark::DoNotOptimize(OursPass(c, conditions)); })
      .AnchorTimingItself({"python", "Python's email package: parse, every part decoded (a process kept up)",
                           bench::kOneProcess, bench::kNotFlushed},
                          [&] { return bench::OwnSeconds{Parse(python.Pass()).seconds}; })
      .Run(state);
}
BENCHMARK(BM_PartScan20Conditions)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
