// Whole anti-spam checks per second (charset and HTML tests, the Bayesian
// test against a word database, the rule engine, the decision, then the
// finish: the subject of spam tagged into a new copy) beside the two
// programs that do each half elsewhere: SpamAssassin's spamd, kept up and
// spoken to as spamc does (the rules; PROCESS, so that it returns the
// marked message as our finish writes it), and `bogofilter -B` (the same
// word counts, loaded by bogoutil), over the same messages:
//   - the messages: the corpus of bench/data (bench_corpus.h, 2 KB to 2 MB),
//     by default those up to 256 KB, and by size class (4 KB to 2 MB);
//   - the rules: Debian's as both engines run them (spamassassin_peer.h),
//     and subsets of 100, 300 and 1 000;
//   - the text: the whole message on both sides (SpamMaxText 4096 KB;
//     body_part_scan_size and rawbody_part_scan_size 4 MB, above the largest
//     message; at a smaller limit the two would read different bytes,
//     spamassassin_peer.h, so none is compared); messages are never
//     bypassed for their size on either side (IgnoreMessagesLarger 0);
//   - 1, 4 and 8 threads: ours splits the messages into N shares checked at
//     once; the anchor runs N client threads against a spamd of N children,
//     then N bogofilter processes at once, one over each share.
// Start-up is outside both: our rules and word database load before
// timing (a first check), spamd parses its rules before timing; bogofilter
// starts once per share a turn (a process per turn), and that start
// (measured alone before timing, the median of five) is taken off. spamd runs with -L
// (no network tests), use_bayes 0 and bayes_auto_learn 0; ours with
// auto-learning off. Neither side flushes.
// Before timing: every message is checked by ours (not bypassed) and by
// spamd and bogofilter; the rules both hit are compared and printed; the
// Bayesian value of ours and bogofilter's spamicity must lean the same way
// for most messages, and both find spam and other mail. The sides take
// turns (bench_support.h), at least five.
//
//   cmake -DMAILSUITE_BENCH=ON ... && build/bench/spam_check_bench
//   MAILSUITE_BENCH_SCALE=quick build/bench/spam_check_bench   # a few messages per comparison, for a try
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "antispam/antispam_module.h"
#include "antispam/rules/rule_scoring.h"
#include "antispam/rules/rule_set.h"
#include "antispam/spam_check.h"
#include "antispam/spam_finish.h"
#include "antispam/spam_settings.h"
#include "base/files/paths.h"
#include "base/files/system_unit.h"
#include "base/test_support.h"
#include "bench/bench_corpus.h"
#include "bench/bench_support.h"
#include "bench/spamassassin_peer.h"
#include "delivery/connection.h"
#include "delivery/content_checks.h"
#include "delivery/filters/content_filters.h"
#include "store/config/config.h"
#include "store/config/config_for_test.h"
#include "store/domains/domains.h"

namespace {

using base::Require;
using bench::CorpusMessage;
using bench::kWholeText;
using Messages = std::vector<const CorpusMessage*>;

constexpr int kTurns = 5;

struct Installation {
  base::TempDirForTest dir;
  std::string bogo_dir;
};
Installation* g = nullptr;

// ---- the word counts of both sides, from the corpus's own words ----

// The distinct words of `text` (letters only, 3 to 20, lower case).
std::set<std::string> WordsOf(const std::string& text) {
  std::set<std::string> out;
  std::string w;
  for (const char c : text + " ") {
    const char l = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (l >= 'a' && l <= 'z') {
      w += l;
      continue;
    }
    if (w.size() >= 3 && w.size() <= 20) out.insert(w);
    w.clear();
  }
  return out;
}

// Counts each word over the spam-worded and the ham-worded messages of the
// corpus (as a trained database would), written as "spam.db" for ours and
// loaded into bogofilter's word list with bogoutil.
void MakeWordDatabases(const std::string& spam_folder) {
  std::map<std::string, std::pair<int, int>> counts;  // word: (genuine, spam)
  int spam = 0, genuine = 0;
  for (const CorpusMessage& m : bench::Corpus::Shared().messages()) {
    const bool is_spam = m.wording == "spam";
    (is_spam ? spam : genuine)++;
    for (const std::string& w : WordsOf(base::ReadFileForTest(m.path))) {
      (is_spam ? counts[w].second : counts[w].first)++;
    }
  }
  std::string db = std::to_string(counts.size()) + "\t" + std::to_string(genuine) + "\t" + std::to_string(spam) +
                   "\t2026/12/01\tbench\r\n";
  std::string list = ".MSG_COUNT " + std::to_string(spam) + " " + std::to_string(genuine) + "\n";
  for (const auto& [w, n] : counts) {
    db += w + "\t46000\t" + std::to_string(n.first) + "\t" + std::to_string(n.second) + "\r\n";
    list += w + " " + std::to_string(n.second) + " " + std::to_string(n.first) + "\n";
  }
  base::PutFileForTest(spam_folder + "/spam.db", db);
  base::WriteFileForTest(g->dir.path() + "/list.txt", list);
  g->bogo_dir = g->dir.path() + "/bogo";
  bench::ShellOutput("mkdir -p '" + g->bogo_dir + "' && bogoutil -l '" + g->bogo_dir + "/wordlist.db' < '" +
                     g->dir.path() + "/list.txt'");
}

// ---- ours: the check and the finish, one share per thread ----

struct OurCounts {
  int checked = 0, spam = 0;
  std::vector<std::pair<const CorpusMessage*, delivery::Connection>> kept;  // when asked for
};

// Checks `m` on a hard link of its corpus file (the finish replaces a
// tagged message by a new copy and removes the old name), then removes
// what is left.
void CheckOne(const CorpusMessage& m, const std::string& work, OurCounts& counts, bool keep) {
  ::unlink(work.c_str());
  Require(::link(m.path.c_str(), work.c_str()) == 0, "a link of the message");
  delivery::Connection conn;
  conn.sender = "<sender@remote.example>";
  conn.message_file = work;
  conn.message_size = static_cast<int32_t>(m.bytes);
  conn.downloaded = true;
  delivery::SetRecipients(conn, "<john@example.com>");
  delivery::ContentFilterRecord rec;
  delivery::TheContentChecks().AntiSpamCheck(conn, rec);
  bool drop = false, held = false;
  (void)antispam::FinishAntiSpam(conn, drop, held);
  ::unlink(base::NativePath(conn.message_file).c_str());
  ++counts.checked;
  counts.spam += conn.spam.is_spam;
  if (keep) counts.kept.push_back({&m, conn});
}

OurCounts OursPass(const Messages& messages, int threads, bool keep = false) {
  std::vector<OurCounts> counts(static_cast<size_t>(threads));
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      const std::string work = g->dir.path() + "/work" + std::to_string(t) + ".tmp";
      for (size_t m = static_cast<size_t>(t); m < messages.size(); m += static_cast<size_t>(threads)) {
        CheckOne(*messages[m], work, counts[static_cast<size_t>(t)], keep);
      }
    });
  }
  for (std::thread& t : pool) t.join();
  OurCounts total;
  for (OurCounts& c : counts) {
    total.checked += c.checked, total.spam += c.spam;
    for (auto& k : c.kept) total.kept.push_back(std::move(k));
  }
  return total;
}

// ---- the anchor: spamd with N children and bogofilter -B, N shares ----

std::string BogofilterCommand(const Messages& messages, int shares, int share) {
  std::string files;
  for (size_t m = static_cast<size_t>(share); m < messages.size(); m += static_cast<size_t>(shares)) {
    files += " '" + messages[m]->path + "'";
  }
  return "bogofilter -C -H -d '" + g->bogo_dir + "' --robs=0.45 --robx=0.5 -T -v -B" + files;
}

struct AnchorCounts {
  int spamd = 0, bogofilter = 0;
  std::map<std::string, double> spamicity;  // by file, with `keep`
};

AnchorCounts AnchorPass(const bench::Spamd& spamd, const Messages& messages, int shares, bool keep = false) {
  std::vector<int> answered(static_cast<size_t>(shares), 0);
  std::vector<std::string> bogo(static_cast<size_t>(shares));
  std::vector<std::thread> threads;
  for (int s = 0; s < shares; ++s) {
    threads.emplace_back([&, s] {
      for (size_t m = static_cast<size_t>(s); m < messages.size(); m += static_cast<size_t>(shares)) {
        answered[static_cast<size_t>(s)] += spamd.Process(base::ReadFileForTest(messages[m]->path)) ? 1 : 0;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  threads.clear();
  for (int s = 0; s < shares; ++s) {
    threads.emplace_back([&, s] { bogo[static_cast<size_t>(s)] = bench::ShellOutput(BogofilterCommand(messages, shares, s)); });
  }
  for (std::thread& t : threads) t.join();
  AnchorCounts total;
  for (int s = 0; s < shares; ++s) {
    total.spamd += answered[static_cast<size_t>(s)];
    const std::string& out = bogo[static_cast<size_t>(s)];
    total.bogofilter += static_cast<int>(std::count(out.begin(), out.end(), '\n'));
    if (!keep) continue;
    // "FILE X 0.123456" per line.
    for (size_t at = 0; at < out.size();) {
      const size_t end = std::min(out.find('\n', at), out.size());
      const std::string line = out.substr(at, end - at);
      const size_t last = line.rfind(' '), name_end = line.rfind(' ', last - 1);
      if (last != std::string::npos && name_end != std::string::npos) {
        total.spamicity[line.substr(0, name_end)] = std::strtod(line.c_str() + last + 1, nullptr);
      }
      at = end + 1;
    }
  }
  return total;
}

// What starting bogofilter costs a share (`shares` at once, each over one
// short message, the word list opened): the median of five, in seconds.
// Our word database is loaded before timing (the checks of the answer
// comparison), so this start is kept outside the anchor's time too.
double BogofilterStart(int shares) {
  const std::string file = g->dir.path() + "/short.eml";
  base::WriteFileForTest(file, "Subject: short\r\n\r\nA short message.\r\n");
  std::vector<double> runs;
  for (int run = 0; run < 5; ++run) {
    const auto t0 = bench::Clock::now();
    std::vector<std::thread> threads;
    for (int s = 0; s < shares; ++s) {
      threads.emplace_back([&] {
        bench::ShellOutput("bogofilter -C -H -d '" + g->bogo_dir + "' --robs=0.45 --robx=0.5 -T -v -B '" + file + "'");
      });
    }
    for (std::thread& t : threads) t.join();
    runs.push_back(bench::SecondsSince(t0));
  }
  std::sort(runs.begin(), runs.end());
  return runs[2];
}

// ---- configurations ----

// Our settings: the rules of `rules_folder`, the text limit, no size bypass.
void Configure(const std::string& rules_folder, size_t limit) {
  antispam::SpamSettings s;
  s.spam_assassin_rules_path = rules_folder;
  s.spam_max_text = static_cast<int32_t>(limit / 1024);
  s.ignore_messages_larger = 0;
  s.add_subject = true;
  antispam::SetSpamSettingsForTest(s);
}

bench::Spamd& SpamdFor(const bench::RuleSubset& c, size_t limit, int children) {
  static bench::OneSpamd spamd;
  return spamd.For(c.folder, limit, children, "rewrite_header Subject [Spam]\n");
}

// Before timing: both sides check every message; prints how they agree.
void CompareAnswers(const std::string& title, const bench::Spamd& spamd, const Messages& messages) {
  const OurCounts ours = OursPass(messages, 1, true);
  Require(ours.checked == static_cast<int>(messages.size()), "ours checks every message");
  const AnchorCounts theirs = AnchorPass(spamd, messages, 1, true);
  Require(theirs.spamd == static_cast<int>(messages.size()), "spamd checks every message");
  Require(theirs.bogofilter == static_cast<int>(messages.size()), "bogofilter classifies every message");
  int bayes_ours = 0, bayes_bogofilter = 0, not_bypassed = 0, spam_ours = 0, spam_theirs = 0;
  for (const auto& [m, conn] : ours.kept) {
    not_bypassed += conn.spam.bayes_value != 0 || conn.spam.score != 0 || conn.spam.tests != 0;
    const auto it = theirs.spamicity.find(m->path);
    Require(it != theirs.spamicity.end(), "bogofilter names every file");
    // Each leans the way the message is worded, or not at all (0.5).
    const bool spam_worded = m->wording == "spam";
    bayes_ours += spam_worded ? conn.spam.bayes_value >= 5000 : conn.spam.bayes_value <= 5000;
    bayes_bogofilter += spam_worded ? it->second >= 0.5 : it->second <= 0.5;
    spam_ours += conn.spam.is_spam;
  }
  // The rules: what the engine hit in our check beside spamd's symbols.
  size_t both = 0, only_ours = 0, only_theirs = 0;
  for (const CorpusMessage* m : messages) {
    antispam::ScoringFacts facts;
    facts.text_limit = antispam::CurrentSpamSettings()->settings.spam_max_text * 1024;
    const antispam::ScoreOutcome o =
        antispam::ScoreMessage(m->path, facts, false, antispam::RulesForSettings(*antispam::CurrentSpamSettings()));
    const bench::SpamdAnswer a = spamd.Symbols(base::ReadFileForTest(m->path));
    Require(o.read && a.ok, "both engines score every message");
    spam_theirs += a.score >= 5.0;
    const std::vector<std::string> mine = bench::HitNames(o.hit_list);
    std::vector<std::string> common;
    std::set_intersection(mine.begin(), mine.end(), a.symbols.begin(), a.symbols.end(), std::back_inserter(common));
    both += common.size();
    only_ours += mine.size() - common.size();
    only_theirs += a.symbols.size() - common.size();
  }
  const size_t hits = both + only_ours + only_theirs;
  const double agreement = hits == 0 ? 1.0 : static_cast<double>(both) / static_cast<double>(hits);
  std::printf("%s: answers compared before timing, %zu messages: checked by ours (not bypassed) %d; leaning "
              "the way of the wording: our Bayesian value %d, bogofilter %d; spam by ours %d, by spamd's score %d; rule hits of both %zu, of ours "
              "only %zu, of spamd only %zu (%.1f%% agree)\n",
              title.c_str(), messages.size(), not_bypassed, bayes_ours, bayes_bogofilter, spam_ours, spam_theirs, both, only_ours,
              only_theirs, 100 * agreement);
  std::fflush(stdout);
  Require(not_bypassed == static_cast<int>(messages.size()), "ours checks every message, none bypassed");
  // At least half: the two read different words of HTML and attachments;
  // a Bayesian test that does not run or leans backwards fails this.
  const int half = static_cast<int>(messages.size());
  Require(bayes_ours * 2 >= half && bayes_bogofilter * 2 >= half,
          "our Bayesian value and bogofilter's lean the way the messages are worded");
  Require(agreement >= 0.5, "ours and spamd agree on most rule hits");
}

void WholeChecks(benchmark::State& state, size_t rule_count, size_t limit, int threads, const Messages& messages,
                 const std::string& what) {
  if (!bench::Have(state, bench::SpamAssassinInstalled() && std::system("command -v bogofilter >/dev/null 2>&1") == 0,
                   "spamd, Debian's rules and bogofilter are installed")) {
    return;
  }
  const bench::RuleSubset& c = bench::DebianSubset(rule_count);
  Configure(c.folder, limit);
  bench::Spamd& spamd = SpamdFor(c, limit, threads);
  const std::string n = std::to_string(threads);
  const std::string title = std::to_string(c.rules) + " rules, " + what + ", whole text, " + n +
                            (threads == 1 ? " thread" : " threads");
  CompareAnswers(title, spamd, messages);
  const double bogofilter_start = BogofilterStart(threads);
  std::printf("%s: bogofilter's start (the word list opened, one short message; %d at once, the median of five): "
              "%.1f ms, taken off each turn of the anchor\n",
              title.c_str(), threads, 1000 * bogofilter_start);
  const auto count = static_cast<int>(messages.size());
  bench::Sides(title, "messages", count)
      .Ours({"ours", "check and finish, " + n + " thread(s) sharing the messages", bench::kOneProcess,
             bench::kNotFlushed},
            [&] { Require(OursPass(messages, threads).checked == count, "ours checks every message"); })
      .AnchorTimingItself({"spamd+bogofilter",
                           "spamd (" + n + " child(ren), kept up; PROCESS as spamc sends it) from " + n +
                               " thread(s), then bogofilter -B over each share (" + n +
                               " at once), bogofilter's start taken off",
                           bench::kProcessPerTurn, bench::kNotFlushed},
                          [&] {
                            const auto t0 = bench::Clock::now();
                            const AnchorCounts a = AnchorPass(spamd, messages, threads);
                            const double seconds = bench::SecondsSince(t0) - bogofilter_start;
                            Require(a.spamd == count && a.bogofilter == count, "the anchors check every message");
                            return bench::OwnSeconds{std::max(seconds, 1e-9)};
                          })
      .Run(state);
}

void Register() {
  const bench::Corpus& corpus = bench::Corpus::Shared();
  const auto reg = [](const std::string& name, size_t rules, size_t limit, int threads, Messages messages,
                      const std::string& what) {
    benchmark::RegisterBenchmark(name.c_str(),
                                 [=](benchmark::State& s) { WholeChecks(s, rules, limit, threads, messages, what); })
        ->UseManualTime()
        ->Iterations(kTurns)
        ->Unit(benchmark::kMillisecond);
  };
  const Messages mixed = bench::TheScale() == bench::Scale::kFull
      ? corpus.All()
      : bench::Spread(corpus.Select([](const CorpusMessage& m) { return m.size_class <= (256u << 10); }), bench::Pick(24, 48));
  const std::string mixed_name = bench::Describe(mixed);
  // Debian's rules on 1, 4 and 8 threads.
  for (int threads : {1, 4, 8}) {
    reg("BM_WholeChecks/limit:whole/threads:" + std::to_string(threads), 0, kWholeText, threads, mixed, mixed_name);
  }
  // By message size and by rule count, one thread.
  const std::map<size_t, size_t> per_class = {{4u << 10, 8}, {16u << 10, 8}, {64u << 10, 4},
                                              {256u << 10, 2}, {1u << 20, 1},  {2u << 20, 1}};
  for (const auto& [cls, n] : per_class) {
    const Messages of_size =
        bench::Spread(corpus.Select([c = cls](const CorpusMessage& m) { return m.size_class == c; }), bench::Pick(1, n));
    reg("BM_BySize/size:" + bench::Corpus::SizeName(cls) + "/limit:whole", 0, kWholeText, 1, of_size,
        std::to_string(of_size.size()) + " messages of " + bench::Corpus::SizeName(cls));
  }
  const Messages middle = bench::Spread(
      corpus.Select([](const CorpusMessage& m) { return m.size_class == 16384 || m.size_class == 65536; }),
      bench::Pick(6, 12));
  for (size_t rules : {100, 300, 1000, 0}) {
    reg("BM_ByRuleCount/rules:" + (rules == 0 ? std::string("all") : std::to_string(rules)), rules, kWholeText, 1,
        middle, std::to_string(middle.size()) + " messages of 16 KB and 64 KB");
  }
}

// The engine as a host starts it: the module installed behind delivery's
// seam, switched on, auto-learning off (every turn checks the same
// messages against the same counts).
void StartAntiSpamEngine() {
  antispam::InstallAntiSpam();
  static antispam::SpamChecks* spam = new antispam::SpamChecks;
  (void)delivery::SetContentChecks(spam);
  antispam::EngineState state;
  state.active = true;
  state.auto_learn_off = true;
  antispam::SetEngineState(state);
}

void Install() {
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
  MakeWordDatabases(g->dir.path() + "/spam");
  StartAntiSpamEngine();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!bench::SpamAssassinInstalled() || std::system("command -v bogofilter >/dev/null 2>&1") != 0) {
    std::printf("spam_check_bench: skipped, spamd, Debian's rules or bogofilter is not installed\n");
    return bench::InCi() ? 1 : 0;
  }
  Installation installation;
  g = &installation;
  Install();
  Register();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
