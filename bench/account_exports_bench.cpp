// Account look-ups and enumeration over one domain of 100 000 accounts:
// GetUserIndex by alias (first, middle and last record; each call reads
// "users.cfg" until the match), GetUserList (the whole file), both with the
// file in the page cache and cold (the file's cached pages dropped before
// each call), and the same account found by address through the account
// cache. Every result is checked once before it is timed. No anchor: these
// are the figures the account store's look-ups stand on
// (account_store_bench compares them with a hash map and a read of the
// file).
#include <benchmark/benchmark.h>
#include <string>
#include <vector>

#include "api/account_exports.h"
#include "bench/bench_support.h"
#include "store/account_cache.h"
#include "store/account_lookup.h"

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

}  // namespace
