// Messages scored per second by the rule engine with Debian's rule files
// (/usr/share/spamassassin), side by side with `spamassassin -L --mbox` on
// the same rule files and the same 200 messages in one run (its Check
// plugin only, as the engine runs no plugins). Passes of ours over the
// message files and spamassassin runs over the same messages as an mbox
// take turns (bench_support.h); spamassassin's start (measured alone, on a
// one-message mbox, before timing) is taken off its time, so both count
// the work of one process over all messages; neither writes anything. The
// ratio is spamassassin's time over ours. Before timing, both must give
// every message a verdict. A second comparison scores a 64 KB body of
// nothing but "http://" beside a plain 64 KB body (ours both, whole text):
// its ratio shows what a line of nested links costs over plain text.
//
//   cmake -DMAILSUITE_BENCH=ON ... && build/bench/rule_engine_bench
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "antispam/rule_scoring.h"
#include "antispam/rule_set.h"
#include "bench/bench_support.h"
#include "base/test_support.h"

namespace {

using base::Require;

constexpr int kMessages = 200;
constexpr const char* kRules = "/usr/share/spamassassin";

struct Setup {
  base::TempDirForTest dir;
  std::vector<std::string> files;
  std::shared_ptr<const antispam::RuleSet> rules;
  double spamassassin_start = 0;
};
Setup* g = nullptr;

// Seconds of one spamassassin run over `mbox`, and the verdicts it printed.
std::pair<double, int> SpamAssassinRun(const std::string& mbox) {
  const std::string cmd = "spamassassin -L --mbox -C " + std::string(kRules) + " --siteconfigpath=" + g->dir.path() +
                          "/site -p " + g->dir.path() + "/prefs < " + mbox + " 2>/dev/null";
  const auto start = std::chrono::steady_clock::now();
  FILE* p = popen(cmd.c_str(), "r");
  Require(p != nullptr, "spamassassin runs");
  int verdicts = 0;
  char line[8192];
  while (std::fgets(line, sizeof line, p) != nullptr) verdicts += std::string(line).rfind("X-Spam-Status:", 0) == 0;
  pclose(p);
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), verdicts};
}

int OursPass() {
  int scored = 0;
  for (const std::string& f : g->files) scored += antispam::ScoreMessage(f, {}, false, g->rules).read;
  return scored;
}

void BM_ScoreMessages(benchmark::State& state) {
  Require(OursPass() == kMessages, "ours scores every message");
  Require(SpamAssassinRun(g->dir.path() + "/all.mbox").second == kMessages, "spamassassin scores every message");
  bench::Sides("the rule engine, " + std::to_string(g->rules->rules.size()) + " rules", "messages", kMessages)
      .Ours({"ours", "ScoreMessage of each file", bench::kOneProcess, bench::kNotFlushed},
            [&] { Require(OursPass() == kMessages, "ours scores every message"); })
      .AnchorTimingItself({"spamassassin", "spamassassin -L --mbox over the same messages, its start taken off",
                           bench::kOneProcess, bench::kNotFlushed},
                          [&] {
                            return bench::OwnSeconds{SpamAssassinRun(g->dir.path() + "/all.mbox").first -
                                                     g->spamassassin_start};
                          })
      .Run(state);
}
BENCHMARK(BM_ScoreMessages)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// A 64 KB body of nothing but "http://" against a plain 64 KB body, both
// scored with Debian's rules over the whole text: the link list grows with
// the text, so the first costs at most about twice the second (goal: a
// ratio of 0.5 or more).
void BM_LinkHeavyBody(benchmark::State& state) {
  const std::string links = g->dir.path() + "/links.eml", plain = g->dir.path() + "/plain.eml";
  std::string repeated, words;
  while (repeated.size() < 64 * 1024) repeated += "http://";
  while (words.size() < 64 * 1024) words += "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do. ";
  const std::string header = "From: a@example.com\r\nTo: b@example.net\r\nSubject: links\r\n\r\n";
  base::WriteFileForTest(links, header + repeated + "\r\n");
  base::WriteFileForTest(plain, header + words + "\r\n");
  constexpr int kPerTurn = 4;
  const auto score = [&](const std::string& file) {
    for (int i = 0; i < kPerTurn; ++i) {
      const antispam::ScoreOutcome out = antispam::ScoreMessage(file, {}, false, g->rules);
      Require(out.read && !out.out_of_time, "the message is scored within its time");
    }
  };
  score(links);
  score(plain);
  bench::Sides("the rule engine on a 64 KB body, whole text", "messages", kPerTurn)
      .Ours({"links", "ScoreMessage of a 64 KB body of repeated \"http://\"", bench::kOneProcess, bench::kNotFlushed},
            [&] { score(links); })
      .Anchor({"plain", "ScoreMessage of a 64 KB body of plain words", bench::kOneProcess, bench::kNotFlushed},
              [&] { score(plain); })
      .Run(state);
}
BENCHMARK(BM_LinkHeavyBody)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (::access("/usr/bin/spamassassin", X_OK) != 0 || ::access(kRules, R_OK) != 0) {
    std::printf("rule_engine_bench: skipped, spamassassin is not installed\n");
    return 0;
  }
  Setup setup;
  g = &setup;
  base::PutFileForTest(g->dir.path() + "/site/v320.pre", "loadplugin Mail::SpamAssassin::Plugin::Check\n");
  base::PutFileForTest(g->dir.path() + "/prefs", "");
  std::string mbox;
  const std::vector<std::string> bodies = {
      "Get it free at http://shop.example.com/x today, cheap pills and more.\r\n",
      "Dear friend, I am a prince and need your help to move $10,000,000 USD.\r\n",
      "Hi Bob,\r\n\r\nthe meeting moved to Thursday at noon. See you there.\r\n\r\nAnn\r\n",
      "<html><body><p>CLICK <b>HERE</b> to <a href=\"http://win.example.com/\">WIN</a></p></body></html>\r\n",
  };
  for (int i = 0; i < kMessages; ++i) {
    const bool html = i % 4 == 3;
    std::string text = "From: Ann <a" + std::to_string(i) + "@example.com>\r\nTo: bob@example.net\r\nSubject: message " +
                       std::to_string(i) + "\r\nMessage-Id: <" + std::to_string(i) +
                       "@example.com>\r\nDate: Tue, 15 Dec 2026 12:00:00 +0000\r\n" +
                       (html ? "MIME-Version: 1.0\r\nContent-Type: text/html\r\n" : "") + "\r\n" +
                       bodies[static_cast<size_t>(i) % bodies.size()];
    for (int k = 0; k < 20; ++k) text += "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do.\r\n";
    const std::string file = g->dir.path() + "/m" + std::to_string(i) + ".eml";
    base::WriteFileForTest(file, text);
    g->files.push_back(file);
    std::string lf = text;
    for (size_t p; (p = lf.find("\r\n")) != std::string::npos;) lf.replace(p, 2, "\n");
    mbox += "From MAILER-DAEMON Tue Dec 15 12:00:00 2026\n" + lf + "\n";
  }
  base::WriteFileForTest(g->dir.path() + "/all.mbox", mbox);
  base::WriteFileForTest(g->dir.path() + "/one.mbox", mbox.substr(0, mbox.find("\nFrom MAILER-DAEMON", 1) + 1));
  g->rules = antispam::LoadRuleFiles(kRules, false);
  Require(g->rules->rules.size() > 500, "Debian's rules load");
  double start = 1e9;
  for (int i = 0; i < 3; ++i) start = std::min(start, SpamAssassinRun(g->dir.path() + "/one.mbox").first);
  g->spamassassin_start = start;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
