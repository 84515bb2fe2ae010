// Domain look-ups by name over large domain tables: the store's
// LookupDomainIndex and the GetDomainIndex export (which adds lkGeneral),
// for hits on names that change every call (so the one-entry last-hit cache
// does not answer) and for unknown names; and the store's look-up beside a
// hash map asked the same case-blind question, taking turns
// (bench_support.h; the ratio is the map's time over ours). Each benchmark
// checks its answers before it is timed.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/domain_exports.h"
#include "api/library.h"
#include "api/test_installation.h"
#include "base/ascii.h"
#include "bench/bench_support.h"
#include "store/domains/domains.h"

namespace {

// An installation whose table holds `count` domains "dN.example.com".
class Installation {
 public:
  explicit Installation(int count) {
    if (api::InitLibrary(inst_.path()) != 0) return;
    for (int i = 0; i < count; ++i) {
      std::string name = "d" + std::to_string(i) + ".example.com";
      (void)store::AddDomainEntry(name);
      upper_.push_back("D" + std::to_string(i) + ".Example.COM");
    }
  }
  const std::vector<std::string>& names() const { return upper_; }

 private:
  api::TestInstallation inst_;
  std::vector<std::string> upper_;
};

void BM_LookupDomainIndex(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  Installation inst(count);
  const auto& names = inst.names();
  for (int i = 0; i < count; i += count / 10 + 1) {
    base::Require(store::LookupDomainIndex(names[static_cast<size_t>(i)], true) == i, "each name's index is its position");
  }
  size_t k = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(store::LookupDomainIndex(names[k], true));
    k = (k + 7919) % names.size();  // another name every call
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupDomainIndex)->Arg(100)->Arg(1000)->Arg(10000);

// The same look-ups beside a std::unordered_map of the lower-case names,
// each name lowered before its look-up: the same case-blind question.
void BM_LookupDomainIndexVsHashMap(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  Installation inst(count);
  const auto& names = inst.names();
  std::unordered_map<std::string, int32_t> map;
  for (int i = 0; i < count; ++i) map.emplace(base::LowerAscii(names[static_cast<size_t>(i)]), i);
  for (int i = 0; i < count; i += count / 10 + 1) {
    base::Require(store::LookupDomainIndex(names[static_cast<size_t>(i)], true) == i, "the right index");
  }
  constexpr int kBatch = 1000;
  size_t k = 0, m = 0;
  int64_t sink = 0;
  bench::Sides("domain look-ups by name, " + std::to_string(count) + " domains", "look-ups", kBatch)
      .Ours({"ours", "LookupDomainIndex of a name in other case", bench::kOneProcess, bench::kNotFlushed},
            [&] {
              for (int i = 0; i < kBatch; ++i, k = (k + 7919) % names.size()) {
                sink += store::LookupDomainIndex(names[k], true);
              }
            })
      .Anchor({"hash-map", "the name lowered, then std::unordered_map::find", bench::kOneProcess, bench::kNotFlushed},
              [&] {
                for (int i = 0; i < kBatch; ++i, m = (m + 7919) % names.size()) {
                  auto it = map.find(base::LowerAscii(names[m]));
                  sink += it == map.end() ? -1 : it->second;
                }
              })
      .Run(state);
  benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_LookupDomainIndexVsHashMap)->Arg(10000)->Iterations(100)->UseManualTime();

void BM_GetDomainIndexExport(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  Installation inst(count);
  const auto& names = inst.names();
  base::Require(api::GetDomainIndexImpl(names.back().c_str()) == count - 1, "the last name's index is its position");
  size_t k = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(api::GetDomainIndexImpl(names[k].c_str()));
    k = (k + 7919) % names.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetDomainIndexExport)->Arg(10000);

void BM_GetDomainIndexUnknown(benchmark::State& state) {
  Installation inst(static_cast<int>(state.range(0)));
  base::Require(api::GetDomainIndexImpl("unknown.example.net") == -1, "an unknown name is not found");
  for (auto _ : state) benchmark::DoNotOptimize(api::GetDomainIndexImpl("unknown.example.net"));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetDomainIndexUnknown)->Arg(10000);

}  // namespace
