// The account store at scale, one domain of 100 000 accounts, each figure
// beside its anchor measured in the same run, the two taking turns in
// batches, with the ratio as a counter:
// - GetUserIndex of random aliases against a std::unordered_map look-up of
//   the same keys (ratio = our calls per second / the map's);
// - the first look-up after the index was dropped against `cat` of the
//   file to /dev/null (ratio = our time / cat's time);
// - AuthenticateUser of random users against Dovecot's auth server on a
//   Unix socket (PLAIN, a passwd-file of the same users, its cache off),
//   started by scripts/bench.sh, which names the socket in
//   MAILSUITE_DOVECOT_AUTH (ratio = our logins per second / Dovecot's);
// - 100 000 AddUser calls into an empty domain (ratio = the time of the
//   last 1 000 / the first 1 000).
// The index's memory per account is printed with the first figure. Every
// answer is checked before it is timed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/account_exports.h"
#include "api/domain_exports.h"
#include "api/library.h"
#include "base/base64.h"
#include "base/test_support.h"
#include "bench/dovecot_auth.h"
#include "store/account_index.h"
#include "store/account_record.h"
#include "store/locks.h"
#include "store/scramble.h"

extern char** environ;

namespace {

constexpr int kAccounts = 100000;
constexpr const char* kDomain = "bench.example";
constexpr const char* kAddDomain = "adds.example";

using Clock = std::chrono::steady_clock;

std::string AliasOf(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "user%06d", i);
  return buf;
}
std::string PasswordOf(int i) { return "pw" + std::to_string(i * 7919 % 1000003); }

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "account_store_bench: %s\n", what.c_str());
  std::exit(1);
}

// One installation for the whole run, its "users.cfg" written in one go.
class Installation {
 public:
  Installation() {
    store::CreateLocks(true);
    api::ResetLibraryForTest();
    mkdir((dir_.path() + "/config").c_str(), 0755);
    base::WriteFileForTest(dir_.path() + "/config/settings.cfg", "");
    if (api::InitLibrary(dir_.path()) != 0) Fail("Init failed");
    std::vector<std::byte> domain(913);
    if (api::AddDomainImpl(kDomain, domain.data(), 913) != 0) Fail("AddDomain failed");
    if (api::AddDomainImpl(kAddDomain, domain.data(), 913) != 0) Fail("AddDomain failed");
    users_ = dir_.path() + "/config/" + kDomain + "/users.cfg";
    std::string file;
    file.reserve(static_cast<size_t>(kAccounts) * store::kUserRecordSize);
    for (int i = 0; i < kAccounts; ++i) {
      store::UserRecord rec;
      rec.SetByte(store::user_offset::kAccountType, store::kUserAccount);
      rec.SetText(store::user_offset::kAliases, store::kAliasesCapacity, AliasOf(i) + ";alt" + std::to_string(i));
      rec.SetText(store::user_offset::kMailbox, store::kMailboxCapacity, AliasOf(i));
      rec.SetPassword(PasswordOf(i));
      rec.SetText(store::user_offset::kMailboxFolder, store::kMailboxFolderCapacity,
                  std::string(kDomain) + "\\" + AliasOf(i) + "\\");
      store::ScrambleBuffer(rec.span(), 0);
      file.append(reinterpret_cast<const char*>(rec.data()), store::kUserRecordSize);
    }
    base::WriteFileForTest(users_, file);
    if (api::GetUserCountImpl(kDomain) != kAccounts) Fail("GetUserCount");
  }
  const std::string& users() const { return users_; }

 private:
  base::TempDirForTest dir_;
  std::string users_;
};

Installation& Inst() {
  static Installation inst;
  return inst;
}

// Runs `ours` and `anchor` in turns, `batch` calls each per step, and
// reports both rates and their ratio (ours / anchor).
template <typename Ours, typename Anchor>
void Interleaved(benchmark::State& state, int batch, Ours&& ours, Anchor&& anchor) {
  double ours_s = 0, anchor_s = 0;
  int64_t calls = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < batch; ++i) ours(i);
    const auto t1 = Clock::now();
    for (int i = 0; i < batch; ++i) anchor(i);
    const auto t2 = Clock::now();
    ours_s += std::chrono::duration<double>(t1 - t0).count();
    anchor_s += std::chrono::duration<double>(t2 - t1).count();
    calls += batch;
  }
  const double ours_rate = static_cast<double>(calls) / ours_s;
  const double anchor_rate = static_cast<double>(calls) / anchor_s;
  state.counters["ours/s"] = ours_rate;
  state.counters["anchor/s"] = anchor_rate;
  state.counters["ratio"] = ours_rate / anchor_rate;
}

void BM_GetUserIndexVsHashMap(benchmark::State& state) {
  Installation& inst = Inst();
  std::unordered_map<std::string, int32_t> map;
  for (int i = 0; i < kAccounts; ++i) map.emplace(AliasOf(i), i);
  std::mt19937 rng(1);
  std::vector<std::string> keys;
  std::vector<int32_t> want;
  for (int i = 0; i < 4096; ++i) {
    const int n = static_cast<int>(rng() % kAccounts);
    keys.push_back(rng() % 2 == 0 ? AliasOf(n) : "alt" + std::to_string(n));
    want.push_back(n);
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    if (api::GetUserIndexImpl(kDomain, keys[i].c_str()) != want[i]) Fail("GetUserIndex of " + keys[i]);
  }
  const store::UserIndexStats s = store::GetUserIndexStats(inst.users());
  state.counters["index_bytes/account"] = static_cast<double>(s.structure_bytes) / s.records;
  state.counters["name_bytes/account"] = static_cast<double>(s.name_bytes) / s.records;
  size_t next = 0, next_map = 0;
  int64_t sink = 0;
  Interleaved(
      state, 1000,
      [&](int) { sink += api::GetUserIndexImpl(kDomain, keys[next++ & 4095].c_str()); },
      [&](int) {
        auto it = map.find(keys[next_map++ & 4095]);
        sink += it == map.end() ? -1 : it->second;
      });
  benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_GetUserIndexVsHashMap)->Iterations(200)->Unit(benchmark::kMillisecond);

double CatSeconds(const std::string& path) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"cat", path.c_str(), nullptr};
  const auto t0 = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "cat", &fa, nullptr, const_cast<char* const*>(argv), environ) != 0) Fail("cat");
  int status = 0;
  waitpid(pid, &status, 0);
  const auto t1 = Clock::now();
  posix_spawn_file_actions_destroy(&fa);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail("cat failed");
  return std::chrono::duration<double>(t1 - t0).count();
}

void BM_FirstLookupVsCat(benchmark::State& state) {
  Installation& inst = Inst();
  double ours_s = 0, cat_s = 0;
  const std::string last = AliasOf(kAccounts - 1);
  for (auto _ : state) {
    cat_s += CatSeconds(inst.users());
    store::UserIndexInvalidate(inst.users());
    const auto t0 = Clock::now();
    const int32_t got = api::GetUserIndexImpl(kDomain, last.c_str());
    ours_s += std::chrono::duration<double>(Clock::now() - t0).count();
    if (got != kAccounts - 1) Fail("first look-up");
  }
  state.counters["ours_ms"] = ours_s * 1000 / static_cast<double>(state.iterations());
  state.counters["cat_ms"] = cat_s * 1000 / static_cast<double>(state.iterations());
  state.counters["time_ratio"] = ours_s / cat_s;
}
BENCHMARK(BM_FirstLookupVsCat)->Iterations(8)->Unit(benchmark::kMillisecond);

void BM_AuthenticateUserVsDovecot(benchmark::State& state) {
  Inst();
  const char* socket_path = std::getenv("MAILSUITE_DOVECOT_AUTH");
  if (socket_path == nullptr || *socket_path == '\0') {
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string(ci) == "true") Fail("MAILSUITE_DOVECOT_AUTH is not set (run scripts/bench.sh)");
    state.SkipWithError("Dovecot's auth server is not running: run scripts/bench.sh");
    return;
  }
  DovecotAuthClient dovecot;
  if (!dovecot.Connect(socket_path)) Fail(std::string("connecting to ") + socket_path);
  std::mt19937 rng(2);
  std::vector<int> users;
  for (int i = 0; i < 4096; ++i) users.push_back(static_cast<int>(rng() % kAccounts));
  std::vector<std::byte> buf(2848);
  for (int i = 0; i < 64; ++i) {
    const int u = users[static_cast<size_t>(i)];
    int32_t d = -7;
    if (api::AuthenticateUserImpl(AliasOf(u).c_str(), PasswordOf(u).c_str(), "127.0.0.1", &d, buf.data(), 2848) !=
        2848) {
      Fail("AuthenticateUser of " + AliasOf(u));
    }
    if (!dovecot.Login(AliasOf(u), PasswordOf(u))) Fail("dovecot refused " + AliasOf(u));
  }
  size_t a = 0, b = 0;
  int32_t d = 0;
  Interleaved(
      state, 200,
      [&](int) {
        const int u = users[a++ & 4095];
        benchmark::DoNotOptimize(
            api::AuthenticateUserImpl(AliasOf(u).c_str(), PasswordOf(u).c_str(), "127.0.0.1", &d, buf.data(), 2848));
      },
      [&](int) {
        const int u = users[b++ & 4095];
        benchmark::DoNotOptimize(dovecot.Login(AliasOf(u), PasswordOf(u)));
      });
}
BENCHMARK(BM_AuthenticateUserVsDovecot)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_AddUser100k(benchmark::State& state) {
  Inst();
  for (auto _ : state) {
    double first = 0, last = 0;
    store::UserRecord rec;
    for (int i = 0; i < kAccounts; ++i) {
      rec = store::UserRecord();
      rec.SetByte(store::user_offset::kAccountType, store::kUserAccount);
      const std::string alias = "n" + std::to_string(i);
      rec.SetText(store::user_offset::kAliases, store::kAliasesCapacity, alias);
      rec.SetPassword("secret" + std::to_string(i));
      const auto t0 = Clock::now();
      if (api::AddUserImpl(kAddDomain, rec.data(), 2848) != 0) Fail("AddUser " + alias);
      const double s = std::chrono::duration<double>(Clock::now() - t0).count();
      if (i < 1000) first += s;
      if (i >= kAccounts - 1000) last += s;
    }
    if (api::AddUserImpl(kAddDomain, rec.data(), 2848) == 0) Fail("a taken alias was added");
    state.counters["first1000_ms"] = first * 1000;
    state.counters["last1000_ms"] = last * 1000;
    state.counters["ratio"] = last / first;
  }
}
BENCHMARK(BM_AddUser100k)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
