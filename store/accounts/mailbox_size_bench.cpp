// What a quota decision costs with the mailbox's running figure beside a
// walk of the mailbox (FolderSize, the anchor), over a sweep of mailbox
// sizes, in the same run, taking turns: the figure's cost per delivery is
// its look (MailboxUsedBytes under the lock) plus what a store pays for
// keeping it (MailboxChange around the link, beside the bare link). The
// ratio walk / figure shows where the figure starts to pay: below
// kFigureFromFiles messages a mailbox is walked. Every answer is checked
// against a walk before timing.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <limits>
#include <string>

#include "base/bench_support.h"
#include "base/files/system_unit.h"
#include "base/test_support.h"
#include "store/accounts/mailbox_size.h"
#include "store/accounts/quotas.h"
#include "store/config/config.h"
#include "store/config/config_for_test.h"

namespace {

using base::Require;
using Clock = std::chrono::steady_clock;

constexpr int kTurns = 20;
constexpr int kPerTurn = 50;

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

int64_t Walked(const std::string& box) {
  int64_t bytes = 0, count = 0, oldest = std::numeric_limits<int64_t>::max();
  store::FolderSize(box, bytes, count, false, oldest);
  return bytes;
}

void BM_QuotaLookFigureVersusWalk(benchmark::State& state) {
  const int64_t n = state.range(0);
  base::TempDirForTest dir;
  store::FreshConfigForTest(dir.path());
  store::SetMailFolderForTest(dir.path() + "/mail");
  const std::string figured = dir.path() + "/mail/example.com/fig", walked = dir.path() + "/mail/example.com/walk";
  for (const std::string& box : {figured, walked}) {
    Require(base::ForceDirectories(box + "/inbox"), "the mailbox");
    for (int64_t i = 0; i < n; ++i)
      base::WriteFileForTest(box + "/inbox/" + std::to_string(i) + ".imap", std::string(2000, 'm'));
  }
  base::WriteFileForTest(figured + "/" + std::string(store::kMailboxSizeFileName), "");
  Require(store::MailboxUsedBytes(figured) == Walked(figured), "the figure agrees with a walk");
  Require(store::MailboxUsedBytes(walked, false) == Walked(walked), "the walk");
  const std::string staged = dir.path() + "/staged";

  double look = 0, walk = 0, store_figured = 0, store_bare = 0;
  for (auto _ : state) {
    for (int turn = 0; turn < kTurns; ++turn) {
      const bool walk_first = turn % 2 == 1;
      for (int side = 0; side < 2; ++side) {
        if ((side == 0) != walk_first) {
          const auto t0 = Clock::now();
          for (int i = 0; i < kPerTurn; ++i) benchmark::DoNotOptimize(store::MailboxUsedBytes(figured));
          look += Since(t0);
        } else {
          const auto t0 = Clock::now();
          for (int i = 0; i < kPerTurn; ++i) benchmark::DoNotOptimize(store::MailboxUsedBytes(walked, false));
          walk += Since(t0);
        }
      }
      // A store with the figure kept, and the same store without; the
      // message is taken out again untimed (and the figure counted again).
      for (int i = 0; i < kPerTurn; ++i) {
        for (const std::string& box : {figured, walked}) {
          base::WriteFileForTest(staged, std::string(2000, 's'));
          const std::string name = box + "/inbox/new.imap";
          const auto t0 = Clock::now();
          {
            store::MailboxChange change(box + "/inbox");
            Require(::rename(staged.c_str(), name.c_str()) == 0, "the link");
            change.Stored(2000);
          }
          (box == figured ? store_figured : store_bare) += Since(t0);
          Require(store::MailboxUsedBytes(box, false) == Walked(box), "the store counted");
          ::unlink(name.c_str());
          benchmark::DoNotOptimize(store::MailboxUsedBytes(box, false));
        }
      }
    }
  }
  const double k = 1e6 / (kTurns * kPerTurn);
  const double figure_cost = look * k + (store_figured - store_bare) * k;
  state.counters["look_us"] = look * k;
  state.counters["walk_us"] = walk * k;
  state.counters["store_extra_us"] = (store_figured - store_bare) * k;
  state.counters["ratio"] = walk * k / figure_cost;
  std::printf(
      "quota look, %6lld messages: figure %7.1f us (look %6.1f + store's share %5.1f), walk %8.1f us; "
      "ratio walk/figure %.3g\n",
      static_cast<long long>(n), figure_cost, look * k, (store_figured - store_bare) * k, walk * k,
      walk * k / figure_cost);
  std::fflush(stdout);
}
BENCHMARK(BM_QuotaLookFigureVersusWalk)
    ->Arg(0)
    ->Arg(30)
    ->Arg(100)
    ->Arg(200)
    ->Arg(300)
    ->Arg(500)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
