// Account look-ups and enumeration over one domain of 100 000 accounts:
// GetUserIndex by alias (first, middle and last record; each call reads
// "users.cfg" until the match), GetUserList (the whole file), both with the
// file in the page cache and cold (the file's cached pages dropped before
// each call), and the same account found by address through the account
// cache. Every result is checked once before it is timed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "api/account_exports.h"
#include "api/domain_exports.h"
#include "api/library.h"
#include "base/test_support.h"
#include "store/account_cache.h"
#include "store/account_lookup.h"
#include "store/account_record.h"
#include "store/locks.h"
#include "store/scramble.h"

namespace {

constexpr int kAccounts = 100000;
constexpr const char* kDomain = "bench.example";

std::string AliasOf(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "user%06d", i);
  return buf;
}

// One installation for the whole run, its "users.cfg" written in one go
// (adding 100 000 accounts through AddUser checks every alias against the
// file and would take hours).
class Installation {
 public:
  Installation() {
    store::CreateLocks(true);
    api::ResetLibraryForTest();
    mkdir((dir_.path() + "/config").c_str(), 0755);
    base::WriteFileForTest(dir_.path() + "/config/settings.cfg", "");
    if (api::InitLibrary(dir_.path()) != 0) Fail("Init");
    store::SetConfiguredCacheCounts(2048, 32);
    store::SizeCaches();
    if (store::AccountCacheCapacity() <= 0) Fail("sizing the account cache");
    std::vector<std::byte> domain(913);
    if (api::AddDomainImpl(kDomain, domain.data(), 913) != 0) Fail("AddDomain");

    users_ = dir_.path() + "/config/" + kDomain + "/users.cfg";
    std::string file;
    file.reserve(static_cast<size_t>(kAccounts) * store::kUserRecordSize);
    for (int i = 0; i < kAccounts; ++i) {
      store::UserRecord rec;
      rec.SetText(store::user_offset::kAliases, store::kAliasesCapacity, AliasOf(i) + ";alt" + std::to_string(i));
      rec.SetText(store::user_offset::kMailbox, store::kMailboxCapacity, AliasOf(i));
      rec.SetText(store::user_offset::kMailboxFolder, store::kMailboxFolderCapacity,
                  std::string(kDomain) + "\\" + AliasOf(i) + "\\");
      store::ScrambleBuffer(rec.span(), 0);
      file.append(reinterpret_cast<const char*>(rec.data()), store::kUserRecordSize);
    }
    base::WriteFileForTest(users_, file);
    if (api::GetUserCountImpl(kDomain) != kAccounts) Fail("GetUserCount");
  }

  // Drops the file's pages from the page cache (they are clean: the file
  // was flushed), so the next read comes from the disk.
  void DropFromCache() const {
    int fd = open(users_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    (void)fdatasync(fd);
    (void)posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
  }

  [[noreturn]] static void Fail(const char* what) {
    std::fprintf(stderr, "account_exports_bench: %s failed\n", what);
    std::exit(1);
  }

 private:
  base::TempDirForTest dir_;
  std::string users_;
};

Installation& Inst() {
  static Installation inst;
  return inst;
}

void BM_GetUserIndex(benchmark::State& state, bool cold) {
  Installation& inst = Inst();
  const int32_t want = static_cast<int32_t>(state.range(0));
  const std::string alias = AliasOf(want);
  if (api::GetUserIndexImpl(kDomain, alias.c_str()) != want) Installation::Fail("GetUserIndex");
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
    Installation::Fail("GetUserList");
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
    Installation::Fail("FindUserByAddress");
  }
  for (auto _ : state) benchmark::DoNotOptimize(store::FindUserByAddress(address, rec, true));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindUserByAddressCached);

}  // namespace
