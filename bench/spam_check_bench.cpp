// Whole anti-spam checks per second (charset and HTML tests, the Bayesian
// test against a 20 000-word database, the rule engine with Debian's rule
// files, the decision, then the finish: tag, quarantine or drop) on 1, 4
// and 8 threads, side by side with the same work done by the two programs
// that do each half elsewhere: `spamassassin -L` (rules only, its Check
// plugin, the rule files of /usr/share/spamassassin) and `bogofilter -B`
// (the same word counts, loaded by bogoutil), over the same 240 messages.
//
// Equal work: per pass both sides check every message of the corpus once.
// On N threads ours splits the corpus into N shares checked at once; the
// anchor runs N pairs of processes at once, each pair one spamassassin
// process over its share as an mbox (one start per share) followed by one
// bogofilter process over the same share's files. spamassassin's start
// (its rule parsing: measured the same way, N one-message processes at
// once, before timing) is taken off, as ours loads its rules before timing
// too. The sides take turns through bench::Sides (the anchor first every
// second turn), which prints the ratio line.
// spamassassin writes the checked message (its marking) to a pipe; ours
// tags the subject of spam into a new file (the finish), removed afterwards.
//
// Before timing: ours checks every message, its Bayesian value leans the
// way the message's words were drawn, and the corpus gets both spam and
// other verdicts; spamassassin prints a verdict and bogofilter
// a line for every message.
//
//   cmake -DMAILSUITE_BENCH=ON ... && build/bench/spam_check_bench
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "antispam/antispam_module.h"
#include "antispam/spam_check.h"
#include "antispam/spam_finish.h"
#include "antispam/spam_settings.h"
#include "base/bench_support.h"
#include "bench/bench_support.h"
#include "base/paths.h"
#include "base/system_unit.h"
#include "base/test_support.h"
#include "delivery/connection.h"
#include "delivery/filters/content_filters.h"
#include "delivery/download/download_checks.h"
#include "store/config.h"
#include "store/config_for_test.h"
#include "store/domains.h"

namespace {

using base::Require;
using Clock = std::chrono::steady_clock;

constexpr int kMessages = 240;  // 30 per share on 8 threads
constexpr int kWords = 20000;
constexpr const char* kRules = "/usr/share/spamassassin";

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

std::string Shell(const std::string& command) { return bench::ShellOutput(command); }

struct Corpus {
  base::TempDirForTest dir;
  std::vector<std::string> files;  // flat message files (".tmp", ended by ".")
  std::vector<std::string> plain;  // the same messages as plain files, for bogofilter
  std::vector<int32_t> sizes;      // of the flat files
  std::string bogo_dir;
};
Corpus* g = nullptr;

// The messages: a header, words drawn from the spam or the genuine half of
// the vocabulary (their counts lean that way), and for a quarter an HTML
// body; every tenth carries a phrase the rules know.
void MakeCorpus() {
  std::mt19937 rng(50);
  const std::vector<std::string> words = bench::DistinctWords(rng, kWords);
  const std::set<std::string> used(words.begin(), words.end());
  // Words of the first half lean spam, the others genuine.
  std::string db = std::to_string(kWords) + "\t20000\t15000\t2026/12/01\tbench\r\n";
  std::string list = ".MSG_COUNT 15000 20000\n";
  std::vector<std::string> sorted(used.begin(), used.end());
  std::set<std::string> spammy(words.begin(), words.begin() + kWords / 2);
  for (const std::string& w : sorted) {
    const bool s = spammy.count(w) != 0;
    const uint32_t spam = s ? 50 + rng() % 150 : rng() % 20, genuine = s ? rng() % 20 : 50 + rng() % 150;
    db += w + "\t46000\t" + std::to_string(genuine) + "\t" + std::to_string(spam) + "\r\n";
    list += w + " " + std::to_string(spam) + " " + std::to_string(genuine) + "\n";
  }
  base::PutFileForTest(g->dir.path() + "/spam/spam.db", db);
  base::WriteFileForTest(g->dir.path() + "/list.txt", list);
  g->bogo_dir = g->dir.path() + "/bogo";
  Shell("mkdir -p '" + g->bogo_dir + "' && bogoutil -l '" + g->bogo_dir + "/wordlist.db' < '" + g->dir.path() +
        "/list.txt'");
  const char* phrases[] = {"Get it free at http://shop.example.com/x today, cheap pills and more.",
                           "Dear friend, I am a prince and need your help to move $10,000,000 USD."};
  for (int m = 0; m < kMessages; ++m) {
    const bool spam = m % 2 == 0, html = m % 4 == 1;
    std::string body;
    for (int i = 0; i < 120; ++i) {
      const size_t half = kWords / 2;
      body += words[(spam ? 0 : half) + rng() % half] + (i % 12 == 11 ? "\r\n" : " ");
    }
    if (m % 10 == 0) body += std::string(phrases[(m / 10) % 2]) + "\r\n";
    if (html) body = "<html><body><p>" + body + "</p><img src=\"http://img.example.com/a.png\"></body></html>\r\n";
    const std::string text = "From: Ann <a" + std::to_string(m) + "@remote.example>\r\nTo: john@example.com\r\n" +
                             "Subject: message " + std::to_string(m) + "\r\nMessage-Id: <" + std::to_string(m) +
                             "@remote.example>\r\nDate: Tue, 15 Dec 2026 12:00:00 +0000\r\nMIME-Version: 1.0\r\n" +
                             "Content-Type: text/" + (html ? "html" : "plain") + "; charset=us-ascii\r\n\r\n" + body;
    const std::string name = g->dir.path() + "/m" + std::to_string(m);
    base::WriteFileForTest(name + ".eml", text);
    base::WriteFileForTest(name + ".tmp", text + ".\r\n");  // no line starts with "."
    g->plain.push_back(name + ".eml");
    g->files.push_back(name + ".tmp");
    g->sizes.push_back(static_cast<int32_t>(text.size() + 3));
  }
}

// ---- the anchor: spamassassin -L and bogofilter -B, one pair per share ----

// The mbox of messages [from, to) of the corpus, written once per share.
std::string ShareMbox(int shares, int share) {
  const std::string mbox = g->dir.path() + "/share" + std::to_string(shares) + "_" + std::to_string(share) + ".mbox";
  if (base::FileExists(mbox)) return mbox;
  std::string text;
  for (int m = share; m < kMessages; m += shares) {
    std::string lf = base::ReadFileForTest(g->plain[static_cast<size_t>(m)]);
    for (size_t p; (p = lf.find("\r\n")) != std::string::npos;) lf.replace(p, 2, "\n");
    text += "From MAILER-DAEMON Tue Dec 15 12:00:00 2026\n" + lf + "\n";
  }
  base::WriteFileForTest(mbox, text);
  return mbox;
}

std::string ShareFiles(int shares, int share) {
  std::string out;
  for (int m = share; m < kMessages; m += shares) out += " '" + g->plain[static_cast<size_t>(m)] + "'";
  return out;
}

std::string SpamAssassinCommand(const std::string& mbox) {
  return "spamassassin -L --mbox -C " + std::string(kRules) + " --siteconfigpath=" + g->dir.path() + "/site -p " +
         g->dir.path() + "/prefs < '" + mbox + "' 2>/dev/null";
}

std::string BogofilterCommand(const std::string& files) {
  return "bogofilter -C -H -d '" + g->bogo_dir + "' --robs=0.45 --robx=0.5 -T -B" + files;
}

struct AnchorCounts {
  int spamassassin = 0, bogofilter = 0;
};

// One anchor pass on `shares` processes at once; the verdicts seen.
AnchorCounts AnchorPass(int shares, bool one_message) {
  std::vector<AnchorCounts> counts(static_cast<size_t>(shares));
  std::vector<std::thread> threads;
  for (int s = 0; s < shares; ++s) {
    threads.emplace_back([&, s] {
      const std::string mbox = one_message ? g->dir.path() + "/one.mbox" : ShareMbox(shares, s);
      const std::string sa = Shell(SpamAssassinCommand(mbox));
      for (size_t at = 0; (at = sa.find("\nX-Spam-Status: ", at)) != std::string::npos; ++at) {
        ++counts[static_cast<size_t>(s)].spamassassin;
      }
      if (one_message) return;
      const std::string bf = Shell(BogofilterCommand(ShareFiles(shares, s)));
      counts[static_cast<size_t>(s)].bogofilter = static_cast<int>(std::count(bf.begin(), bf.end(), '\n'));
    });
  }
  for (std::thread& t : threads) t.join();
  AnchorCounts total;
  for (const AnchorCounts& c : counts) total.spamassassin += c.spamassassin, total.bogofilter += c.bogofilter;
  return total;
}

}  // namespace

namespace {

// ---- ours: the check and the finish, one share per thread ----

struct OurCounts {
  int checked = 0, bayes_agrees = 0, spam = 0;
};

// Checks message `m` on a hard link of its corpus file (the finish replaces
// a tagged message by a new copy and removes the old name), then removes
// what is left.
void CheckOne(int m, const std::string& work, OurCounts& counts) {
  const std::string& file = g->files[static_cast<size_t>(m)];
  ::unlink(work.c_str());
  Require(::link(file.c_str(), work.c_str()) == 0, "a link of the message");
  delivery::Connection conn;
  conn.sender = "<a" + std::to_string(m) + "@remote.example>";
  conn.message_file = work;
  conn.message_size = g->sizes[static_cast<size_t>(m)];
  conn.downloaded = true;
  delivery::SetRecipients(conn, "<john@example.com>");
  delivery::ContentFilterRecord rec;
  delivery::TheDownloadCheckHooks().AntiSpamCheck(conn, rec);
  bool drop = false, held = false;
  (void)antispam::FinishAntiSpam(conn, drop, held);
  ::unlink(base::NativePath(conn.message_file).c_str());
  ++counts.checked;
  // Even messages take their words from the spam half of the vocabulary.
  counts.bayes_agrees += m % 2 == 0 ? conn.spam.bayes_value >= 9000 : conn.spam.bayes_value <= 1000;
  counts.spam += conn.spam.is_spam;
}

OurCounts OursPass(int threads) {
  std::vector<OurCounts> counts(static_cast<size_t>(threads));
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([t, threads, &counts] {
      const std::string work = g->dir.path() + "/work" + std::to_string(t) + ".tmp";
      for (int m = t; m < kMessages; m += threads) CheckOne(m, work, counts[static_cast<size_t>(t)]);
    });
  }
  for (std::thread& t : pool) t.join();
  OurCounts total;
  for (const OurCounts& c : counts) {
    total.checked += c.checked, total.bayes_agrees += c.bayes_agrees, total.spam += c.spam;
  }
  return total;
}

void BM_WholeChecks(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const OurCounts ours = OursPass(threads);
  Require(ours.checked == kMessages && ours.bayes_agrees == kMessages, "ours: the Bayesian test sees each message's half");
  Require(ours.spam > 0 && ours.spam < kMessages, "ours finds spam and other mail");
  const AnchorCounts theirs = AnchorPass(threads, false);
  Require(theirs.spamassassin == kMessages, "spamassassin gives every message a verdict");
  Require(theirs.bogofilter == kMessages, "bogofilter classifies every message");
  // spamassassin's start on `threads` processes at once, the best of three.
  double start_cost = 1e9;
  for (int i = 0; i < 3; ++i) {
    const auto at = Clock::now();
    Require(AnchorPass(threads, true).spamassassin == threads, "spamassassin checks one message");
    start_cost = std::min(start_cost, Seconds(at));
  }
  const std::string n = std::to_string(threads);
  bench::Sides("whole anti-spam checks on " + n + (threads == 1 ? " thread" : " threads"), "messages", kMessages)
      .Ours({"ours", "check and finish, " + n + " thread(s) sharing the corpus", bench::kOneProcess,
             bench::kNotFlushed},
            [&] { benchmark::DoNotOptimize(OursPass(threads)); })
      .AnchorTimingItself({"sa+bogofilter",
                           n + " pair(s) at once of spamassassin -L --mbox and bogofilter -B over a share, "
                               "spamassassin's start taken off",
                           bench::kProcessPerTurn, bench::kNotFlushed},
                          [&] {
                            const auto at = Clock::now();
                            benchmark::DoNotOptimize(AnchorPass(threads, false));
                            return bench::OwnSeconds{std::max(Seconds(at) - start_cost, 1e-9)};
                          })
      .Run(state);
}
BENCHMARK(BM_WholeChecks)->Arg(1)->Arg(4)->Arg(8)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// The engine as a host starts it: the module installed behind delivery's
// seams, switched on.
void StartAntiSpamEngine() {
  antispam::InstallAntiSpam();
  antispam::EngineState state;
  state.active = true;
  state.auto_learn_off = true;  // every pass checks the same corpus against the same counts
  antispam::SetEngineState(state);
}

void Configure() {
  store::FreshConfigForTest(g->dir.path());
  const std::string temp = g->dir.path() + "/temp";
  base::ForceDirectories(temp);
  store::TheConfig().WriteSettings([&](store::SettingsRecord& s) {
    s.SetText(store::settings_offset::kServerName, 127, "mail.example.com");
    s.SetText(store::settings_offset::kTempFolder, 255, temp + "/");
    return 0;
  });
  store::AddDomainEntry("example.com");
  antispam::LoadSpamSettings("", false);  // the spam folder: the installation's "spam\"
  antispam::SpamSettings s;
  s.spam_assassin_rules_path = kRules;
  s.add_subject = true;
  antispam::SetSpamSettingsForTest(s);
  StartAntiSpamEngine();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (::access("/usr/bin/spamassassin", X_OK) != 0 || ::access(kRules, R_OK) != 0 ||
      std::system("command -v bogofilter >/dev/null 2>&1") != 0) {
    std::printf("spam_check_bench: skipped, spamassassin or bogofilter is not installed\n");
    return bench::InCi() ? 1 : 0;
  }
  Corpus corpus;
  g = &corpus;
  base::PutFileForTest(g->dir.path() + "/site/v320.pre", "loadplugin Mail::SpamAssassin::Plugin::Check\n");
  base::PutFileForTest(g->dir.path() + "/prefs", "");
  MakeCorpus();
  std::string first = base::ReadFileForTest(g->plain[0]);
  for (size_t p; (p = first.find("\r\n")) != std::string::npos;) first.replace(p, 2, "\n");
  base::WriteFileForTest(g->dir.path() + "/one.mbox", "From MAILER-DAEMON Tue Dec 15 12:00:00 2026\n" + first + "\n");
  Configure();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
