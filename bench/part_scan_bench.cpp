// The part scan of content conditions with 20 part conditions (body text,
// any line, attachment names, attachment presence) over 2 000 message
// files of mixed shapes (those of tests/messages: alternative,
// quoted-printable, Base64, nested, message/rfc822, LF-only, attachments,
// no MIME), side by side with Python's email package parsing the same
// files and decoding every part. Each iteration times one pass of ours
// and then one pass of the Python reader (a process that stays up),
// interleaved; the counters give both times and the ratio. Before timing,
// both sides must count the same text/plain and text/html parts.
//
//   cmake -DMAILSUITE_BENCH=ON ... && build/bench/part_scan_bench
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/bench_support.h"
#include "delivery/part_scan.h"

namespace {

using base::Require;

constexpr int kMessages = 2000;

struct Corpus {
  std::string dir;
  std::vector<std::string> files;
  ~Corpus() {
    for (const std::string& f : files) unlink(f.c_str());
    if (!dir.empty()) rmdir(dir.c_str());
  }
};

const Corpus& MessageCorpus() {
  static const Corpus corpus = [] {
    Corpus c;
    char templ[] = "/tmp/part-scan-bench-XXXXXX";
    Require(mkdtemp(templ) != nullptr, "a temporary folder");
    c.dir = templ;
    const std::string source = std::string(MAILSUITE_SOURCE_DIR) + "/tests/messages";
    std::vector<std::string> contents;
    DIR* d = opendir(source.c_str());
    Require(d != nullptr, "tests/messages exists");
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (!name.ends_with(".eml") || name.find("huge_header") != std::string::npos) continue;
      std::ifstream in(source + "/" + name, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      contents.push_back(ss.str());
    }
    closedir(d);
    Require(contents.size() >= 8, "the message shapes");
    for (int i = 0; i < kMessages; ++i) {
      const std::string& m = contents[static_cast<size_t>(i) % contents.size()];
      const std::string eol = m.find("\r\n") != std::string::npos ? "\r\n" : "\n";
      const std::string file = c.dir + "/" + std::to_string(100000 + i) + ".eml";
      std::ofstream(file, std::ios::binary) << "X-Sequence: " << i << eol << m;
      c.files.push_back(file);
    }
    return c;
  }();
  return corpus;
}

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
std::pair<int64_t, int64_t> OursPass(const Corpus& c, const delivery::ContentFilterConditions& conditions) {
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

class PythonReader {
 public:
  explicit PythonReader(const std::string& dir) {
    int to_child[2], from_child[2];
    Require(pipe(to_child) == 0 && pipe(from_child) == 0, "pipes");
    pid_ = fork();
    Require(pid_ >= 0, "fork");
    if (pid_ == 0) {
      dup2(to_child[0], 0);
      dup2(from_child[1], 1);
      close(to_child[1]);
      close(from_child[0]);
      const std::string script = std::string(MAILSUITE_SOURCE_DIR) + "/bench/part_scan_python.py";
      execl("/usr/bin/python3", "python3", script.c_str(), dir.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    in_ = fdopen(to_child[1], "w");
    out_ = fdopen(from_child[0], "r");
  }
  ~PythonReader() {
    fclose(in_);
    fclose(out_);
  }
  struct Pass {
    double seconds = 0;
    int64_t plain = 0, html = 0;
  };
  Pass Run() {
    std::fputs("run\n", in_);
    std::fflush(in_);
    Pass p;
    Require(std::fscanf(out_, "%lf %ld %ld", &p.seconds, &p.plain, &p.html) == 3, "the Python reader answers");
    return p;
  }

 private:
  pid_t pid_;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
};

void BM_PartScan20Conditions(benchmark::State& state) {
  const Corpus& c = MessageCorpus();
  const delivery::ContentFilterConditions conditions = TwentyConditions();
  PythonReader python(c.dir);
  const auto [plain, html] = OursPass(c, conditions);
  const PythonReader::Pass warm = python.Run();
  Require(plain == warm.plain && html == warm.html, "ours and Python's email package count the same text parts");
  double ours_total = 0, python_total = 0;
  size_t bytes = 0;
  for (const std::string& f : c.files) {
    std::ifstream in(f, std::ios::binary | std::ios::ate);
    bytes += static_cast<size_t>(in.tellg());
  }
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(OursPass(c, conditions));
    const double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(ours);
    ours_total += ours;
    python_total += python.Run().seconds;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms_per_pass"] = 1000 * ours_total / n;
  state.counters["python_ms_per_pass"] = 1000 * python_total / n;
  state.counters["python_over_ours"] = python_total / ours_total;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  std::cout << "part scan, 20 conditions, " << kMessages << " files (" << bytes / 1024 << " KiB): ours "
            << 1000 * ours_total / n << " ms, Python email " << 1000 * python_total / n
            << " ms per pass; Python/ours = " << python_total / ours_total << "\n";
}
BENCHMARK(BM_PartScan20Conditions)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
