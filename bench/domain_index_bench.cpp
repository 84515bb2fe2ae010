// Domain look-ups by name over large domain tables: the store's
// LookupDomainIndex and the GetDomainIndex export (which adds lkGeneral),
// for hits on names that change every call (so the one-entry last-hit cache
// does not answer) and for unknown names. Each benchmark checks its answers
// before it is timed.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "api/domain_exports.h"
#include "api/library.h"
#include "api/test_installation.h"
#include "store/domains.h"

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
    if (store::LookupDomainIndex(names[static_cast<size_t>(i)], true) != i) {
      state.SkipWithError("wrong index");
      return;
    }
  }
  size_t k = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(store::LookupDomainIndex(names[k], true));
    k = (k + 7919) % names.size();  // another name every call
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupDomainIndex)->Arg(100)->Arg(1000)->Arg(10000);

void BM_GetDomainIndexExport(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  Installation inst(count);
  const auto& names = inst.names();
  if (api::GetDomainIndexImpl(names.back().c_str()) != count - 1) {
    state.SkipWithError("wrong index");
    return;
  }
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
  if (api::GetDomainIndexImpl("unknown.example.net") != -1) {
    state.SkipWithError("an unknown name was found");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(api::GetDomainIndexImpl("unknown.example.net"));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetDomainIndexUnknown)->Arg(10000);

}  // namespace
