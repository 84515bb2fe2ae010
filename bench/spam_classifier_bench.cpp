// Messages classified per second against a word database of 200 000 words,
// side by side with `bogofilter -B` classifying the same message files with
// the same counts (loaded by bogoutil; strength 0.45, neutral 0.5, every
// word taking part). Ours reads each file through the content scan
// (header fields and body into the word list) and combines the words;
// passes of ours and bogofilter runs over the same 500 files take turns
// (bench_support.h; the ratio is bogofilter's time over ours). Before
// timing both must agree on every message within 1e-4. A second benchmark
// times loading "spam.db" beside reading the same file's lines into memory.
//
//   cmake -DMAILSUITE_BENCH=ON ... && build/bench/spam_classifier_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "antispam/bayes/spam_index.h"
#include "antispam/bayes/word_database.h"
#include "antispam/bayes/word_list.h"
#include "antispam/parsed_message.h"
#include "antispam/spam_settings.h"
#include "bench/bench_support.h"
#include "base/test_support.h"

namespace {

using base::Require;

constexpr int kWords = 200000;
constexpr int kMessages = 500;
constexpr int kWordsPerMessage = 100;

std::string Shell(const std::string& command) { return bench::ShellOutput(command); }

struct Corpus {
  base::TempDirForTest dir;
  std::string db_file;
  std::string bogo_dir;
  std::vector<std::string> files;
  std::string file_list;  // quoted names for the bogofilter command
};

// Made at the first call; its folder goes at exit.
const Corpus& SharedCorpus() {
  static Corpus corpus;
  static const Corpus* c = [] {
    Corpus* c = &corpus;
    std::mt19937 rng(46);
    const std::vector<std::string> words = bench::DistinctWords(rng, kWords);
    const std::set<std::string> used(words.begin(), words.end());
    std::string db = std::to_string(kWords) + "\t20000\t15000\t2026/12/01\tbench\r\n";
    std::string list = ".MSG_COUNT 15000 20000\n";
    for (const std::string& w : used) {  // byte order
      const uint32_t genuine = rng() % 200, spam = rng() % 200;
      db += w + "\t46000\t" + std::to_string(genuine) + "\t" + std::to_string(spam) + "\r\n";
      list += w + " " + std::to_string(spam) + " " + std::to_string(genuine) + "\n";
    }
    c->db_file = c->dir.path() + "/spam.db";
    base::WriteFileForTest(c->db_file, db);
    base::WriteFileForTest(c->dir.path() + "/list.txt", list);
    c->bogo_dir = c->dir.path() + "/bogo";
    Shell("mkdir -p '" + c->bogo_dir + "' && bogoutil -l '" + c->bogo_dir + "/wordlist.db' < '" + c->dir.path() +
          "/list.txt'");
    for (int m = 0; m < kMessages; ++m) {
      // No header fields: both sides see only the body's words.
      std::string text = "\n";
      for (int i = 0; i < kWordsPerMessage; ++i) text += words[rng() % words.size()] + (i % 10 == 9 ? "\n" : " ");
      c->files.push_back(c->dir.path() + "/m" + std::to_string(m) + ".eml");
      base::WriteFileForTest(c->files.back(), text);
      c->file_list += " '" + c->files.back() + "'";
    }
    return c;
  }();
  return *c;
}

std::string BogofilterCommand(const Corpus& c) {
  return "bogofilter -C -H -d '" + c.bogo_dir + "' --robs=0.45 --robx=0.5 --min-dev=-0.0000001 -T -B" + c.file_list;
}

std::vector<double> OursPass(const Corpus& c, const antispam::WordDatabase& db) {
  std::vector<double> out;
  out.reserve(c.files.size());
  const auto settings = antispam::CurrentSpamSettings();
  antispam::ParseOptions options;
  options.settings = &settings->settings;
  options.rule_texts = options.form_texts = false;
  for (const std::string& f : c.files) {
    const antispam::ParsedMessage m = antispam::ParseMessage(f, options);
    out.push_back(antispam::ComputeSpamScore(m.words, db, true));
  }
  return out;
}

std::vector<double> BogofilterPass(const Corpus& c) {
  std::vector<double> out;
  const std::string text = Shell(BogofilterCommand(c));
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    out.push_back(std::strtod(line.c_str() + line.rfind(' ') + 1, nullptr));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

void BM_ClassifyBesideBogofilter(benchmark::State& state) {
  if (std::system("command -v bogofilter >/dev/null 2>&1") != 0) {
    state.SkipWithError("bogofilter is not installed");
    return;
  }
  const Corpus& c = SharedCorpus();
  antispam::WordDatabase db;
  Require(db.Load(c.db_file, false, false) && db.WordCount() == kWords, "the database loads");
  const std::vector<double> ours = OursPass(c, db);
  const std::vector<double> theirs = BogofilterPass(c);
  Require(ours.size() == theirs.size(), "bogofilter classifies every file");
  for (size_t i = 0; i < ours.size(); ++i) Require(std::fabs(ours[i] - theirs[i]) < 1e-4, "both agree");
  bench::Sides("classification, " + std::to_string(kWords) + "-word database", "messages", kMessages)
      .Ours({"ours", "the reading of each file for its words and the combined probability", bench::kOneProcess,
             bench::kNotFlushed},
            [&] { benchmark::DoNotOptimize(OursPass(c, db)); })
      .Anchor({"bogofilter", "bogofilter -B over the same files (one run a pass)", bench::kProcessPerTurn,
               bench::kNotFlushed},
              [&] { benchmark::DoNotOptimize(BogofilterPass(c)); })
      .Run(state);
}
BENCHMARK(BM_ClassifyBesideBogofilter)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_LoadBesideReadingLines(benchmark::State& state) {
  const Corpus& c = SharedCorpus();
  bench::Sides("loading a " + std::to_string(kWords) + "-word spam.db", "loads", 1)
      .Ours({"ours", "WordDatabase::Load", bench::kOneProcess, bench::kNotFlushed},
            [&] {
              antispam::WordDatabase db;
              Require(db.Load(c.db_file, false, false) && db.WordCount() == kWords, "the database loads");
            })
      .Anchor({"read-lines", "std::getline of every line into a vector", bench::kOneProcess, bench::kNotFlushed},
              [&] {
                std::ifstream in(c.db_file, std::ios::binary);
                std::vector<std::string> lines;
                for (std::string line; std::getline(in, line);) lines.push_back(line);
                Require(lines.size() == kWords + 1, "every line read");
              })
      .Run(state);
}
BENCHMARK(BM_LoadBesideReadingLines)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
