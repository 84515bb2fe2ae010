// Speed of the list and mask helpers: StrIndex over lists of growing size
// (the last item, the worst case for a scan from the start) and
// MatchWildcard on ordinary masks and on a many-star mask against a long
// text.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "base/bench_support.h"
#include "base/string_unit.h"

namespace {

using base::Require;

std::string MakeList(int items) {
  std::string list;
  for (int i = 0; i < items; ++i) {
    if (i > 0) list += "; ";
    list += "user" + std::to_string(i) + "@example.com";
  }
  return list;
}

void BM_StrIndexLastItem(benchmark::State& state) {
  const int items = static_cast<int>(state.range(0));
  const std::string list = MakeList(items);
  const std::string want = "user" + std::to_string(items - 1) + "@example.com";
  Require(base::StrIndex(list, items - 1, ';') == want, "StrIndex returns the last item");
  for (auto _ : state) {
    benchmark::DoNotOptimize(base::StrIndex(list, items - 1, ';'));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(list.size()));
}
BENCHMARK(BM_StrIndexLastItem)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);

// Walking a whole list item by item, as callers do: quadratic in the list
// size because every call rescans from the start.
void BM_StrIndexWalkList(benchmark::State& state) {
  const int items = static_cast<int>(state.range(0));
  const std::string list = MakeList(items);
  Require(base::StrIndex(list, items, ';').empty(), "StrIndex past the end is empty");
  for (auto _ : state) {
    int n = 0;
    while (!base::StrIndex(list, n, ';').empty()) ++n;
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_StrIndexWalkList)->Arg(10)->Arg(100)->Arg(1000);

void BM_MatchWildcardTypical(benchmark::State& state) {
  const std::string name = "mail.example.com-20261213-backup.tar.gz";
  const std::string mask = "mail.*-2026??1?-*.gz";
  Require(base::MatchWildcard(name, mask), "typical mask matches");
  for (auto _ : state) {
    benchmark::DoNotOptimize(base::MatchWildcard(name, mask));
  }
}
BENCHMARK(BM_MatchWildcardTypical);

void BM_MatchWildcardManyStars(benchmark::State& state) {
  const std::string text(static_cast<size_t>(state.range(0)), 'a');
  const std::string mask = "*a*a*a*a*a*b";
  Require(!base::MatchWildcard(text, mask), "many-star mask does not match");
  for (auto _ : state) {
    benchmark::DoNotOptimize(base::MatchWildcard(text, mask));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_MatchWildcardManyStars)->Arg(100)->Arg(1000)->Arg(10000);

}  // namespace
