// Finding one account by alias (FindUserIndex) in a domain's "users.cfg",
// over a sweep of domain sizes up to 100 000 accounts. The wanted alias is
// the last record's, so every record is compared. Each file is built once
// per process in a temporary installation; the answer is checked before
// timing. Reports records scanned per second and file bytes per second.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

#include "base/bench_support.h"
#include "base/files/atomic_file.h"
#include "base/test_support.h"
#include "store/accounts/account_file.h"
#include "store/accounts/users_file_for_test.h"
#include "store/config/config.h"
#include "store/config/config_for_test.h"
#include "store/config/scramble.h"
#include "store/domains/domains.h"

namespace {

using base::Require;

struct Installation {
  base::TempDirForTest dir;
  std::map<int64_t, int32_t> domains;  // accounts -> domain index
};

Installation& TheInstallation() {
  static Installation* inst = [] {
    auto* i = new Installation;
    Require(!i->dir.path().empty(), "a temporary folder");
    store::FreshConfigForTest(i->dir.path());
    return i;
  }();
  return *inst;
}

std::string Alias(int64_t i) { return "user" + std::to_string(i) + ";u" + std::to_string(i); }

// The domain holding `n` user accounts, its file written in one piece.
int32_t DomainOf(int64_t n) {
  Installation& inst = TheInstallation();
  auto it = inst.domains.find(n);
  if (it != inst.domains.end()) return it->second;
  const std::string name = "d" + std::to_string(n) + ".test";
  const int32_t index = store::AddDomainWithAccountsForTest(name, n, [&](int64_t i, store::UserRecord& r) {
    r.SetText(store::user_offset::kAliases, store::kAliasesCapacity, Alias(i));
    r.SetText(store::user_offset::kMailbox, store::kMailboxCapacity, "user" + std::to_string(i));
    r.SetPassword("password" + std::to_string(i));
    r.SetText(store::user_offset::kName, store::kNameCapacity, "User Number " + std::to_string(i));
  });
  inst.domains[n] = index;
  return index;
}

void BM_FindUserIndex(benchmark::State& state) {
  const int64_t n = state.range(0);
  const int32_t d = DomainOf(n);
  store::UserRecord last;
  Require(store::ReadUserRecord(d, last, static_cast<int32_t>(n - 1)) == n, "the file holds every account");
  Require(last.PrimaryAlias() == "user" + std::to_string(n - 1), "the last account reads back");
  const std::string wanted = "u" + std::to_string(n - 1);
  Require(store::FindUserIndex(d, wanted) == n - 1, "the last account is found at its index");
  Require(store::FindUserIndex(d, "nobody") == -1, "an unknown alias is not found");
  for (auto _ : state) benchmark::DoNotOptimize(store::FindUserIndex(d, wanted));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n * static_cast<int64_t>(store::kUserRecordSize));
}
BENCHMARK(BM_FindUserIndex)->RangeMultiplier(10)->Range(100, 100000)->Unit(benchmark::kMillisecond);

}  // namespace
