// Logins per second (AuthenticateAccount, plain password, login by alias and
// domain, which searches that domain alone) in a domain of 1 000, 10 000 and 100 000 accounts: successful and
// failed, cold (no account cache: every call reads "users.cfg") and cached
// (the cache answers a success; a failure still reads the whole file). The
// wanted account is the domain's last, so a cold call reads every record.
// The failed-login waits pass at once on a manual clock; the lockout count
// is off. Each domain's file is built once per process; every answer is
// checked before timing.
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "base/bench_support.h"
#include "base/clock.h"
#include "base/files/atomic_file.h"
#include "base/files/paths.h"
#include "base/test_support.h"
#include "store/accounts/account_cache.h"
#include "store/accounts/account_file.h"
#include "store/accounts/users_file_for_test.h"
#include "store/config/config.h"
#include "store/config/config_for_test.h"
#include "store/config/scramble.h"
#include "store/config/settings_record.h"
#include "store/domains/domains.h"
#include "store/logins/authentication.h"

namespace {

using base::Require;

void Set(int32_t id, const base::FieldValue& value) {
  const base::FieldDef* f = store::SettingsRecord::FieldById(id);
  Require(f != nullptr, "a settings field");
  store::TheConfig().WriteSettings([&](store::SettingsRecord& s) { return s.Set(*f, value); });
}

struct Installation {
  base::TempDirForTest dir;
  base::ManualClock clock;  // the 3 s wait of a failure passes at once
  std::map<int64_t, int32_t> domains;
};

Installation& TheInstallation() {
  static Installation* inst = [] {
    auto* i = new Installation;
    Require(!i->dir.path().empty(), "a temporary folder");
    store::FreshConfigForTest(i->dir.path());
    static base::ScopedClock use(i->clock);
    Set(76, int64_t{0});
    Set(117, int64_t{0});
    Set(23, base::StoredPath(i->dir.path() + "/mail") + "\\");
    Set(243, int64_t{0});
    store::SetConfiguredCacheCounts(0, 0);
    store::SizeCaches();
    store::SetConfiguredCacheCounts(64, 64);
    store::SizeCaches();
    Require(store::AccountCacheCapacity() > 0, "an account cache");
    return i;
  }();
  return *inst;
}

std::string Mailbox(int64_t i) { return "user" + std::to_string(i); }
std::string Password(int64_t i) { return "password" + std::to_string(i); }

// The domain holding `n` user accounts, its file written in one piece.
int32_t DomainOf(int64_t n) {
  Installation& inst = TheInstallation();
  auto it = inst.domains.find(n);
  if (it != inst.domains.end()) return it->second;
  const std::string name = "d" + std::to_string(n) + ".test";
  const int32_t index = store::AddDomainWithAccountsForTest(name, n, [&](int64_t i, store::UserRecord& r) {
    r.SetText(store::user_offset::kAliases, store::kAliasesCapacity, Mailbox(i) + ";u" + std::to_string(i));
    r.SetText(store::user_offset::kMailbox, store::kMailboxCapacity, Mailbox(i) + "@" + name);
    r.SetPassword(Password(i));
    r.SetText(store::user_offset::kMailboxFolder, store::kMailboxFolderCapacity, name + "\\" + Mailbox(i) + "\\");
  });
  inst.domains[n] = index;
  return index;
}

bool Login(int64_t n, const std::string& password, bool use_cache) {
  const std::string name = "d" + std::to_string(n) + ".test";
  store::UserRecord rec;
  std::string domain;
  // Alias + domain with the domain required: one pass over that domain.
  return store::AuthenticateAccount(store::kAuthPlain, "u" + std::to_string(n - 1) + "@" + name, password, rec, domain,
                                    "", /*no_delay=*/false, use_cache, /*require_domain=*/true) &&
         domain == name && rec.PrimaryAlias() == Mailbox(n - 1);
}

// state.range(0): accounts; range(1): 1 success, 0 failure; range(2): 1 cached.
void BM_AuthenticateAccount(benchmark::State& state) {
  const int64_t n = state.range(0);
  const bool success = state.range(1) != 0;
  const bool cached = state.range(2) != 0;
  (void)DomainOf(n);
  const std::string password = success ? Password(n - 1) : "wrong";
  Require(Login(n, Password(n - 1), cached), "the right password logs in");
  Require(!Login(n, "wrong", cached), "a wrong password does not");
  for (auto _ : state) {
    benchmark::DoNotOptimize(Login(n, password, cached));
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(std::string(success ? "success" : "failure") + (cached ? ", cached" : ", cold"));
}
BENCHMARK(BM_AuthenticateAccount)
    ->ArgsProduct({{1000, 10000, 100000}, {1, 0}, {0, 1}})
    ->ArgNames({"accounts", "success", "cached"})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
