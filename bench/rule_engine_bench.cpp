// Messages scored per second by the rule engine (ScoreMessage) beside
// SpamAssassin's spamd, kept up, spoken to as spamc does, on the same rules
// and the same messages, at equal text:
//   - the rules: Debian's (/usr/share/spamassassin) as both engines run
//     them, one file (spamassassin_peer.h: the pattern and meta rules both
//     load; eval and network rules left out on both sides), and subsets of
//     100, 300 and 1 000 of them;
//   - the messages: the corpus of bench/data (bench_corpus.h, 2 KB to
//     2 MB): by default every fifth of those up to 256 KB (most mail by
//     count) and a few of each size class from 4 KB to 2 MB; the whole
//     corpus everywhere with MAILSUITE_BENCH_SCALE=full;
//   - the text: the whole message on both sides (our text limit,
//     SpamAssassin's body_part_scan_size and rawbody_part_scan_size all
//     4 MB, above the largest message). At a smaller limit the two would
//     read different bytes (spamassassin_peer.h), so none is compared.
// Equal work: each side runs in one process for all messages (ours this
// one, spamd one child kept up; the client reads each file and sends it on
// one connection, as spamc does); both read the message file, neither
// writes. Start-up is outside both: our rules load and spamd parses its
// rules before timing. Before timing, every message is scored by both and
// the rules each hit are compared (printed; the comparison fails when a
// side leaves a message unscored or the two agree on too few hits), and
// the first message also goes through the spamc program, which must name
// the rules our client got.
// Rule loading (BM_RuleLoading): a process's first check with all of those
// rules, with the compiled rules kept beside the rule file (rule_cache.h)
// and without (a cold load), beside spamassassin checking the same message
// in a process of its own; MAILSUITE_PREVIOUS_RULES_ONCE=path/to/rules_once
// built from an earlier commit adds that code's first check.
// The sides take turns (bench_support.h), at least five. Two last
// comparisons score a 64 KB body of nothing but "http://", and one of a
// short link on each line, beside a plain 64 KB body (ours all, Debian's
// rules, whole text): their ratios show what a line of nested links and
// thousands of links cost over plain text (goal: 0.5 or more).
//
//   cmake -DMAILSUITE_BENCH=ON ... && build/bench/rule_engine_bench
//   MAILSUITE_BENCH_SCALE=quick build/bench/rule_engine_bench   # a few messages per comparison, for a try
//   MAILSUITE_BENCH_SCALE=full build/bench/rule_engine_bench    # the whole corpus everywhere (hours)
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "antispam/rules/rule_cache.h"
#include "antispam/rules/rule_scoring.h"
#include "antispam/rules/rule_set.h"
#include "base/test_support.h"
#include "bench/bench_corpus.h"
#include "bench/bench_support.h"
#include "bench/spamassassin_peer.h"

namespace {

using base::Require;
using bench::CorpusMessage;
using bench::kWholeText;
using bench::Pick;
using bench::Scale;
using bench::Spread;
using bench::TheScale;

constexpr int kTurns = 5;

// A subset of Debian's rules and our rule set of it, made when first
// asked for.
struct RuleConfig {
  std::string folder;
  size_t rules = 0;
  std::shared_ptr<const antispam::RuleSet> ours;
};

RuleConfig& Config(size_t count) {
  static std::map<size_t, RuleConfig> made;
  RuleConfig& c = made[count];
  if (c.folder.empty()) {
    const bench::RuleSubset& subset = bench::DebianSubset(count);
    c.folder = subset.folder;
    c.rules = subset.rules;
    c.ours = antispam::LoadRuleFiles(c.folder, true);
    Require(c.ours->rules.size() == c.rules, "our engine loads every rule of the file");
  }
  return c;
}

bench::Spamd& SpamdFor(const RuleConfig& c, size_t limit) {
  static bench::OneSpamd spamd;
  return spamd.For(c.folder, limit, 1);
}

antispam::ScoreOutcome Ours(const RuleConfig& c, const CorpusMessage& m, size_t limit) {
  antispam::ScoringFacts facts;
  facts.text_limit = static_cast<int32_t>(limit);
  return antispam::ScoreMessage(m.path, facts, false, c.ours);
}

// Scores every message on both sides and compares the rules hit; prints
// the agreement. Fails (before timing) when a side leaves a message
// unscored, or fewer than `min_agreement` of all hits are hits of both.
void CompareAnswers(const std::string& title, const RuleConfig& c, bench::Spamd& spamd,
                    const std::vector<const CorpusMessage*>& messages, size_t limit) {
  // The protocol client answers as the spamc program does.
  Require(spamd.SpamcSymbols(messages.front()->path) == spamd.Symbols(base::ReadFileForTest(messages.front()->path)).symbols,
          "spamc -y names the rules our client gets");
  size_t same_rules = 0, same_score = 0, both = 0, ours_only = 0, theirs_only = 0;
  std::map<std::string, std::pair<int, int>> differing;  // rule: (ours only, spamassassin only)
  for (const CorpusMessage* m : messages) {
    const antispam::ScoreOutcome o = Ours(c, *m, limit);
    const bench::SpamdAnswer a = spamd.Symbols(base::ReadFileForTest(m->path));
    Require(o.read, "ours scores every message");
    Require(a.ok, "spamd scores every message");
    const std::vector<std::string> mine = bench::HitNames(o.hit_list);
    std::vector<std::string> common, only_mine, only_theirs;
    std::set_intersection(mine.begin(), mine.end(), a.symbols.begin(), a.symbols.end(), std::back_inserter(common));
    std::set_difference(mine.begin(), mine.end(), a.symbols.begin(), a.symbols.end(), std::back_inserter(only_mine));
    std::set_difference(a.symbols.begin(), a.symbols.end(), mine.begin(), mine.end(), std::back_inserter(only_theirs));
    both += common.size();
    ours_only += only_mine.size();
    theirs_only += only_theirs.size();
    for (const std::string& r : only_mine) ++differing[r].first;
    for (const std::string& r : only_theirs) ++differing[r].second;
    same_rules += only_mine.empty() && only_theirs.empty();
    // spamd gives the score with one decimal.
    same_score += std::abs(o.total - a.score) < 0.051;
  }
  std::vector<std::pair<int, std::string>> worst;
  for (const auto& [rule, n] : differing) worst.push_back({n.first + n.second, rule});
  std::sort(worst.rbegin(), worst.rend());
  const size_t hits = both + ours_only + theirs_only;
  const double agreement = hits == 0 ? 1.0 : static_cast<double>(both) / static_cast<double>(hits);
  std::printf("%s: answers compared before timing, %zu messages: the same rules hit %zu, the same score %zu; "
              "rule hits of both %zu, of ours only %zu, of spamassassin only %zu (%.1f%% agree)\n",
              title.c_str(), messages.size(), same_rules, same_score, both, ours_only, theirs_only, 100 * agreement);
  std::string list;
  for (size_t i = 0; i < worst.size() && i < 8; ++i) {
    const auto& n = differing[worst[i].second];
    list += " " + worst[i].second + " (" + std::to_string(n.first) + "/" + std::to_string(n.second) + ")";
  }
  if (!list.empty()) std::printf("  rules hit differently (ours only/spamassassin only):%s\n", list.c_str());
  std::fflush(stdout);
  // Two engines disagree on some rules (HTML rendering, header decoding,
  // a pattern that reaches our step bounds counts as no match); a side
  // that skips text or messages disagrees on most.
  Require(agreement >= 0.5, "ours and spamassassin agree on most rule hits");
}

void Compare(benchmark::State& state, size_t rule_count, size_t limit,
             const std::vector<const CorpusMessage*>& messages, const std::string& what) {
  if (!bench::Have(state, bench::SpamAssassinInstalled(), "spamd and Debian's rules (spamd, spamassassin) are installed")) {
    return;
  }
  RuleConfig& c = Config(rule_count);
  bench::Spamd& spamd = SpamdFor(c, limit);
  size_t bytes = 0;
  for (const CorpusMessage* m : messages) bytes += m->bytes;
  const std::string title = std::to_string(c.rules) + " rules, " + what + ", whole text";
  CompareAnswers(title, c, spamd, messages, limit);
  bench::Sides(title, "messages", static_cast<int64_t>(messages.size()))
      .Ours({"ours", "ScoreMessage of each file", bench::kOneProcess, bench::kNotFlushed},
            [&] {
              for (const CorpusMessage* m : messages) Require(Ours(c, *m, limit).read, "ours scores every message");
            })
      .Anchor({"spamd", "spamd (one child, kept up) scoring each file sent on one connection as spamc does",
               bench::kOneProcess, bench::kNotFlushed},
              [&] {
                for (const CorpusMessage* m : messages) {
                  Require(spamd.Symbols(base::ReadFileForTest(m->path)).ok, "spamd scores every message");
                }
              })
      .Run(state);
  state.counters["bytes_per_message"] = static_cast<double>(bytes) / static_cast<double>(messages.size());
}

// A 64 KB body of links against a plain 64 KB body, both scored with all
// of Debian's rules over the whole text: nothing but "http://" (the link
// list grows with the text, so the first costs at most about twice the
// second), or a short link on each line (every uri rule a scan names
// searches each of some 2 000 links).
void LinkBody(benchmark::State& state, bool short_links) {
  if (!bench::Have(state, bench::SpamAssassinInstalled(), "Debian's rules (spamassassin) are installed")) return;
  RuleConfig& c = Config(0);
  static base::TempDirForTest dir;
  const std::string links = dir.path() + "/links.eml", plain = dir.path() + "/plain.eml";
  std::string repeated, words;
  for (int i = 0; repeated.size() < 64 * 1024; ++i) {
    repeated += short_links ? "http://host" + std::to_string(i % 97) + ".example.biz/p" + std::to_string(i) + "\r\n"
                            : "http://";
  }
  while (words.size() < 64 * 1024) words += "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do. ";
  const std::string header = "From: a@example.com\r\nTo: b@example.net\r\nSubject: links\r\n\r\n";
  base::WriteFileForTest(links, header + repeated + "\r\n");
  base::WriteFileForTest(plain, header + words + "\r\n");
  constexpr int kPerTurn = 4;
  const auto score = [&](const std::string& file) {
    antispam::ScoringFacts facts;
    facts.text_limit = static_cast<int32_t>(kWholeText);
    for (int i = 0; i < kPerTurn; ++i) {
      const antispam::ScoreOutcome out = antispam::ScoreMessage(file, facts, false, c.ours);
      Require(out.read && !out.out_of_time, "the message is scored within its time");
    }
  };
  score(links);
  score(plain);
  const std::string what = short_links ? "a short link on each line" : "repeated \"http://\"";
  bench::Sides("the rule engine on a 64 KB body, whole text: " + what, "messages", kPerTurn)
      .Ours({"links", "ScoreMessage of a 64 KB body of " + what, bench::kOneProcess, bench::kNotFlushed},
            [&] { score(links); })
      .Anchor({"plain", "ScoreMessage of a 64 KB body of plain words", bench::kOneProcess, bench::kNotFlushed},
              [&] { score(plain); })
      .Run(state);
}

// Rule loading: a process's first check with the benchmark's file of
// Debian's rules (rules_once: the rules loaded through the rule engine, one
// message scored), with the compiled rules kept beside the rule file and
// without them (the kept file removed before the process, which compiles
// and keeps it again), beside spamassassin checking the same message with
// the same file (a process: its start, its rules parsed and compiled, the
// message). With MAILSUITE_PREVIOUS_RULES_ONCE naming rules_once built from
// an earlier commit, that code's first check too (it keeps nothing).
void RuleLoading(benchmark::State& state) {
  if (!bench::Have(state, bench::SpamAssassinInstalled(), "Debian's rules (spamassassin) are installed")) return;
  RuleConfig& c = Config(0);
  const std::string kept = c.folder + "/" + std::string(antispam::kRuleCacheName);
  const CorpusMessage& message =
      *bench::Corpus::Shared().Select([](const CorpusMessage& m) { return m.size_class == (16u << 10); }).front();
  const std::string site = bench::RuleFiles::SiteConfig(bench::OpenFolder("site-load"), kWholeText);
  const std::string prefs = bench::OpenFolder("prefs-load") + "/prefs";
  base::WriteFileForTest(prefs, "");
  const char* previous = std::getenv("MAILSUITE_PREVIOUS_RULES_ONCE");
  const auto once = [&](const std::string& program) {
    return bench::RunProgram({program, c.folder, message.path}) == 0;
  };
  const auto spamassassin = [&] {
    return bench::RunProgram({"/usr/bin/spamassassin", "-L", "-C", c.folder, "--siteconfigpath=" + site, "-p", prefs},
                             {}, message.path) == 0;
  };
  // The answers before timing: both of our roads give the same score, the
  // cold one keeps the compiled rules, spamassassin checks the message.
  const std::string score_of = std::string(MAILSUITE_RULES_ONCE) + " " + c.folder + " " + message.path;
  ::unlink(kept.c_str());
  const std::string cold_score = bench::ShellOutput(score_of);
  Require(access(kept.c_str(), R_OK) == 0, "a cold load keeps the compiled rules beside the rule file");
  Require(!cold_score.empty() && bench::ShellOutput(score_of) == cold_score, "the kept rules score as the compiled ones");
  Require(bench::ShellOutput("/usr/bin/spamassassin -L -C " + c.folder + " --siteconfigpath=" + site + " -p " + prefs +
                             " < " + message.path + " 2>/dev/null")
                  .find("X-Spam-Checker-Version") != std::string::npos,
          "spamassassin checks the message");
  bench::Sides sides(std::to_string(c.rules) + " rules: a process's first check (rules loaded, one 16 KB message)",
                     "processes", 1);
  sides.Ours({"kept", "rules_once, the compiled rules kept beside the rule file read", bench::kProcessPerItem,
              bench::kNotFlushed},
             [&] { Require(once(MAILSUITE_RULES_ONCE), "rules_once with the kept rules"); })
      .Anchor({"cold", "rules_once without them: compiled, and kept", bench::kProcessPerItem, bench::kNotFlushed},
              [&] { Require(once(MAILSUITE_RULES_ONCE), "rules_once without the kept rules"); })
      .Anchor({"spamassassin", "spamassassin -L with the same rule file (Check plugin only, no Bayes)",
               bench::kProcessPerItem, bench::kNotFlushed},
              [&] { Require(spamassassin(), "spamassassin checks the message"); });
  if (previous != nullptr && *previous != '\0') {
    Require(bench::ShellOutput(std::string(previous) + " " + c.folder + " " + message.path) == cold_score,
            "the previous code's rules_once gives the same score");
    sides.Anchor({"previous-head", std::string("rules_once of the earlier code (") + previous + ")",
                  bench::kProcessPerItem, bench::kNotFlushed},
                 [&] { Require(once(previous), "the previous code's rules_once"); });
  }
  sides.BeforeSide([&](size_t side) {
         if (side == 1) ::unlink(kept.c_str());
       })
      .Run(state);
  std::string seconds;
  for (const char* side : {"kept", "cold", "spamassassin", "previous-head"}) {
    const auto it = state.counters.find(std::string(side) + "/s");
    if (it != state.counters.end() && it->second.value > 0) {
      char text[64];
      std::snprintf(text, sizeof text, " %s %.3f s", side, 1 / it->second.value);
      seconds += text;
    }
  }
  std::printf("  a process's first check:%s\n", seconds.c_str());
  std::fflush(stdout);
}

void Register() {
  const bench::Corpus& corpus = bench::Corpus::Shared();
  const auto reg = [](const std::string& name, size_t rules, size_t limit, std::vector<const CorpusMessage*> messages,
                      const std::string& what) {
    benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& s) { Compare(s, rules, limit, messages, what); })
        ->UseManualTime()
        ->Iterations(kTurns)
        ->Unit(benchmark::kMillisecond);
  };
  // The corpus with all of Debian's rules: by default the messages up to
  // 256 KB (most mail by count), every fifth; the larger ones in the sweep
  // by size.
  std::vector<const CorpusMessage*> mixed = TheScale() == Scale::kFull
      ? corpus.All()
      : Spread(corpus.Select([](const CorpusMessage& m) { return m.size_class <= (256u << 10); }), Pick(24, 56));
  const std::string mixed_name = bench::Describe(mixed);
  reg("BM_DebianRules/limit:whole", 0, kWholeText, mixed, mixed_name);
  // By message size, Debian's rules: how the cost grows with the text.
  const std::map<size_t, size_t> per_class = {{4u << 10, 12}, {16u << 10, 12}, {64u << 10, 8},
                                              {256u << 10, 4}, {1u << 20, 2},   {2u << 20, 2}};
  for (const auto& [cls, n] : per_class) {
    std::vector<const CorpusMessage*> of_size =
        Spread(corpus.Select([c = cls](const CorpusMessage& m) { return m.size_class == c; }), Pick(2, n));
    const std::string what = std::to_string(of_size.size()) + " messages of " + bench::Corpus::SizeName(cls);
    reg("BM_BySize/size:" + bench::Corpus::SizeName(cls) + "/limit:whole", 0, kWholeText, of_size, what);
  }
  // By rule count, the whole text of messages of 16 KB and 64 KB.
  const std::vector<const CorpusMessage*> middle = Spread(
      corpus.Select([](const CorpusMessage& m) { return m.size_class == 16384 || m.size_class == 65536; }),
      Pick(6, 16));
  for (size_t rules : {100, 300, 1000, 0}) {
    reg("BM_ByRuleCount/rules:" + (rules == 0 ? std::string("all") : std::to_string(rules)), rules, kWholeText,
        middle, std::to_string(middle.size()) + " messages of 16 KB and 64 KB");
  }
  benchmark::RegisterBenchmark("BM_RuleLoading", RuleLoading)
      ->UseManualTime()
      ->Iterations(kTurns)
      ->Unit(benchmark::kMillisecond);
  for (const bool short_links : {false, true}) {
    benchmark::RegisterBenchmark(short_links ? "BM_ManyLinksBody" : "BM_LinkHeavyBody",
                                 [=](benchmark::State& s) { LinkBody(s, short_links); })
        ->UseManualTime()
        ->Iterations(kTurns)
        ->Unit(benchmark::kMillisecond);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!bench::SpamAssassinInstalled()) {
    std::printf("rule_engine_bench: skipped, spamd or Debian's rules are not installed\n");
    return bench::InCi() ? 1 : 0;
  }
  Register();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
