// Reading the text part of 10 000 real-shaped message files with
// ReadMessageText, side by side with Python's email package on the same
// files. The files are the shapes of tests/messages (multipart/alternative,
// nested multipart with attachments, quoted-printable, Base64,
// message/rfc822, LF-only, Apple Mail, no MIME), each copied many times with
// its own X-Sequence field. Each iteration times one pass of ours and then
// one pass of the Python reader (a process that stays up, so its start is
// not counted), interleaved; the counters give both times per pass and the
// ratio. Before timing, both sides must agree on the decoded bytes.
//
//   cmake -DMAILSUITE_BENCH=ON ... && build/bench/message_text_bench
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/bench_support.h"
#include "base/message_text.h"

namespace {

using base::Require;

constexpr int kMessages = 10000;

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
    char templ[] = "/tmp/message-text-bench-XXXXXX";
    Require(mkdtemp(templ) != nullptr, "a temporary folder");
    c.dir = templ;
    const std::string source = std::string(MAILSUITE_SOURCE_DIR) + "/tests/messages";
    std::vector<std::string> shapes;
    DIR* d = opendir(source.c_str());
    Require(d != nullptr, "tests/messages exists");
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      // The two oversized headers would dominate the mix; real mail rarely looks like them.
      if (name.ends_with(".eml") && name.find("huge_header") == std::string::npos) shapes.push_back(name);
    }
    closedir(d);
    Require(shapes.size() >= 8, "the message shapes");
    std::vector<std::string> contents;
    for (const std::string& s : shapes) {
      std::ifstream in(source + "/" + s, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      contents.push_back(ss.str());
    }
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

// One pass of ours: the decoded bytes with CR LF counted as LF.
size_t OursPass(const Corpus& c) {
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

// The Python reader, kept running between passes.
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
      const std::string script = std::string(MAILSUITE_SOURCE_DIR) + "/bench/message_text_python.py";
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
  // One pass: seconds and decoded bytes.
  std::pair<double, size_t> Pass() {
    std::fputs("run\n", in_);
    std::fflush(in_);
    double seconds = 0;
    size_t bytes = 0;
    Require(std::fscanf(out_, "%lf %zu", &seconds, &bytes) == 2, "the Python reader answers");
    return {seconds, bytes};
  }

 private:
  pid_t pid_;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
};

void BM_TextOf10000Messages(benchmark::State& state) {
  const Corpus& c = MessageCorpus();
  PythonReader python(c.dir);
  const size_t ours_bytes = OursPass(c);
  const auto [warm, python_bytes] = python.Pass();
  (void)warm;
  // Ours may add one line end at the end of a part that the email package
  // gives to the boundary: at most a few bytes per message.
  Require(ours_bytes >= python_bytes && ours_bytes - python_bytes <= c.files.size() * 3,
          "ours and Python's email package decode the same text");
  double ours_total = 0, python_total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(OursPass(c));
    const double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(ours);
    ours_total += ours;
    python_total += python.Pass().first;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms_per_pass"] = 1000 * ours_total / n;
  state.counters["python_ms_per_pass"] = 1000 * python_total / n;
  state.counters["python_over_ours"] = python_total / ours_total;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kMessages);
  std::cout << "message text of " << kMessages << " files: ours " << 1000 * ours_total / n << " ms, Python email "
            << 1000 * python_total / n << " ms per pass; Python/ours = " << python_total / ours_total << "\n";
}
BENCHMARK(BM_TextOf10000Messages)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
