// Account look-ups and enumeration over one domain of 100 000 accounts:
// GetUserIndex by alias (first, middle and last record; each call reads
// "users.cfg" until the match), GetUserList (the whole file), both with the
// file in the page cache and cold (the file's cached pages dropped before
// each call), and the same account found by address through the account
// cache. Every result is checked once before it is timed. No anchor: these
// are the figures the account store's look-ups stand on
// (account_store_bench compares them with a hash map and a read of the
// file). Last, a host loading every account 20 times: the flat LoadUser
// beside the plain read, with the heap the process keeps.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <string>
#include <vector>

#include "api/account_exports.h"
#include "bench/bench_support.h"
#include "store/accounts/account_cache.h"
#include "store/accounts/account_lookup.h"

namespace {

constexpr int kAccounts = 100000;
constexpr const char* kDomain = "bench.example";

using base::Require;
using bench::AliasOf;

// One installation for the whole run, the account cache sized.
class Installation {
 public:
  Installation() {
    store::SetConfiguredCacheCounts(2048, 32);
    store::SizeCaches();
    Require(store::AccountCacheCapacity() > 0, "sizing the account cache");
  }
  // Drops the file's pages from the page cache, so the next read comes
  // from the disk.
  void DropFromCache() const { bench::DropFromPageCache(users_); }

 private:
  bench::AccountInstallation inst_;
  std::string users_ = inst_.AddDomain(kDomain, kAccounts);
};

Installation& Inst() {
  static Installation inst;
  return inst;
}

void BM_GetUserIndex(benchmark::State& state, bool cold) {
  Installation& inst = Inst();
  const int32_t want = static_cast<int32_t>(state.range(0));
  const std::string alias = AliasOf(want);
  if (api::GetUserIndexImpl(kDomain, alias.c_str()) != want) Require(false, "GetUserIndex");
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      inst.DropFromCache();
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(api::GetUserIndexImpl(kDomain, alias.c_str()));
  }
  // Records read per second.
  state.SetItemsProcessed(state.iterations() * (want + 1));
}
BENCHMARK_CAPTURE(BM_GetUserIndex, warm, false)
    ->Arg(0)
    ->Arg(kAccounts / 2)
    ->Arg(kAccounts - 1)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_GetUserIndex, cold, true)->Arg(kAccounts - 1)->Unit(benchmark::kMillisecond);

void BM_GetUserList(benchmark::State& state, bool cold) {
  Installation& inst = Inst();
  std::vector<char> buf(2 * 1024 * 1024);
  const int32_t want = kAccounts * 11 + 1;  // "user000000\0" each, then "\0"
  if (api::GetUserListImpl(kDomain, buf.data(), static_cast<int32_t>(buf.size())) != want ||
      std::string(buf.data() + 11 * (kAccounts - 1)) != AliasOf(kAccounts - 1)) {
    Require(false, "GetUserList");
  }
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      inst.DropFromCache();
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(api::GetUserListImpl(kDomain, buf.data(), static_cast<int32_t>(buf.size())));
  }
  state.SetItemsProcessed(state.iterations() * kAccounts);
  state.SetBytesProcessed(state.iterations() * kAccounts * static_cast<int64_t>(store::kUserRecordSize));
}
BENCHMARK_CAPTURE(BM_GetUserList, warm, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_GetUserList, cold, true)->Unit(benchmark::kMillisecond);

// The last account found by its address, the answer kept in the account
// cache after the first look-up.
void BM_FindUserByAddressCached(benchmark::State& state) {
  Inst();
  const std::string address = AliasOf(kAccounts - 1) + "@" + kDomain;
  store::UserRecord rec;
  if (!store::FindUserByAddress(address, rec, true) || rec.PrimaryAlias() != AliasOf(kAccounts - 1)) {
    Require(false, "FindUserByAddress");
  }
  for (auto _ : state) benchmark::DoNotOptimize(store::FindUserByAddress(address, rec, true));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindUserByAddressCached);

// A long-running host loads every one of the 100 000 accounts, 20 rounds
// (a turn is one round): LoadUser as the flat export (which names each
// index and keeps the copy it gave, so a later save knows its base) beside
// LoadUserImpl (the record at the index, nothing kept). The heap the
// process holds (mallinfo2) after the first round and its growth over the
// other 19 are counters: what the process keeps follows the accounts, not
// the loads.
void BM_LoadEveryAccountRounds(benchmark::State& state) {
  Inst();
  std::vector<std::byte> rec(store::kUserRecordSize);
  if (api::LoadUserExport(kDomain, kAccounts - 1, rec.data(), api::kAccountRecordLength) != api::kAccountRecordLength ||
      api::LoadUserImpl(kDomain, kAccounts - 1, rec.data(), api::kAccountRecordLength) != api::kAccountRecordLength) {
    Require(false, "LoadUser");
  }
  auto heap = [] { return static_cast<double>(mallinfo2().uordblks) / (1024.0 * 1024.0); };
  int rounds = 0;
  double after_first = 0, last = 0;
  bench::Sides("load every account", "loads", kAccounts)
      .Ours({"ours", "LoadUser (flat export)", bench::kOneProcess, bench::kNotFlushed},
            [&] {
              for (int32_t i = 0; i < kAccounts; ++i) {
                benchmark::DoNotOptimize(api::LoadUserExport(kDomain, i, rec.data(), api::kAccountRecordLength));
              }
              last = heap();
              if (++rounds == 1) after_first = last;
            })
      .Anchor({"position", "LoadUserImpl (the record at the index)", bench::kOneProcess, bench::kNotFlushed},
              [&] {
                for (int32_t i = 0; i < kAccounts; ++i) {
                  benchmark::DoNotOptimize(api::LoadUserImpl(kDomain, i, rec.data(), api::kAccountRecordLength));
                }
              })
      .Run(state);
  state.counters["heap_MB_after_round_1"] = after_first;
  state.counters["heap_MB_growth_rounds_2_20"] = last - after_first;
  std::printf("  heap after the first round %.1f MB, growth over the next %d rounds %.2f MB\n", after_first, rounds - 1,
              last - after_first);
}
BENCHMARK(BM_LoadEveryAccountRounds)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
