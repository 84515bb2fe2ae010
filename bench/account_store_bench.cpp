// The account store at scale, one domain of 100 000 accounts, each figure
// beside its anchor measured in the same run, taking turns in batches
// (bench_support.h; each ratio is the anchor's time over ours):
// - GetUserIndex of random aliases beside a std::unordered_map look-up of
//   the same keys, both in this process;
// - the first look-up after the index was dropped beside reading the whole
//   file as `cat` does, both in this process and both from the disk (the
//   file's pages dropped from the page cache before each side);
// - AuthenticateUser of random users in this process beside Dovecot's auth
//   server on a Unix socket (PLAIN, a passwd-file of the same users, its
//   cache off), started by scripts/bench.sh, which names the socket in
//   MAILSUITE_DOVECOT_AUTH;
// - the cold road of a login, a process per login on both sides: login_once
//   (loads the installation, checks the password, exits) beside
//   `doveadm auth test` against the same Dovecot;
// - 100 000 AddUser calls into an empty domain (ratio = the time of the
//   last 1 000 / the first 1 000).
// The index's memory per account is printed with the first figure. Every
// answer is checked before it is timed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/account_exports.h"
#include "bench/bench_support.h"
#include "bench/dovecot_auth.h"
#include "store/account_index.h"

namespace {

using base::Require;
using bench::AliasOf;
using bench::PasswordOf;

constexpr int kAccounts = 100000;
constexpr const char* kDomain = "bench.example";
constexpr const char* kAddDomain = "adds.example";

// One installation for the whole run.
struct Installation {
  bench::AccountInstallation inst;
  std::string users = inst.AddDomain(kDomain, kAccounts);
  Installation() { inst.AddDomain(kAddDomain, 0); }
};

Installation& Inst() {
  static Installation inst;
  return inst;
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
    Require(api::GetUserIndexImpl(kDomain, keys[i].c_str()) == want[i], "GetUserIndex of a random alias");
  }
  const store::UserIndexStats s = store::GetUserIndexStats(inst.users);
  state.counters["index_bytes/account"] = static_cast<double>(s.structure_bytes) / s.records;
  state.counters["name_bytes/account"] = static_cast<double>(s.name_bytes) / s.records;
  size_t next = 0, next_map = 0;
  int64_t sink = 0;
  bench::Sides("look-ups by alias", "look-ups", 1000)
      .Ours({"ours", "GetUserIndex of a random alias", bench::kOneProcess, bench::kNotFlushed},
            [&] {
              for (int i = 0; i < 1000; ++i) sink += api::GetUserIndexImpl(kDomain, keys[next++ & 4095].c_str());
            })
      .Anchor({"hash-map", "std::unordered_map::find of the same alias", bench::kOneProcess, bench::kNotFlushed},
              [&] {
                for (int i = 0; i < 1000; ++i) {
                  auto it = map.find(keys[next_map++ & 4095]);
                  sink += it == map.end() ? -1 : it->second;
                }
              })
      .Run(state);
  benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_GetUserIndexVsHashMap)->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond);

// What `cat` does with the file: read it whole in 128 KiB pieces.
size_t ReadWhole(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  Require(fd >= 0, "the account file opens");
  std::vector<char> buf(128 * 1024);
  size_t total = 0;
  for (ssize_t n; (n = read(fd, buf.data(), buf.size())) > 0;) total += static_cast<size_t>(n);
  close(fd);
  return total;
}

void BM_FirstLookupVsCat(benchmark::State& state) {
  Installation& inst = Inst();
  const std::string last = AliasOf(kAccounts - 1);
  Require(ReadWhole(inst.users) == static_cast<size_t>(kAccounts) * store::kUserRecordSize, "the whole file is read");
  bench::Sides("the first look-up, from the disk", "reads of users.cfg", 1)
      .Before([&] {
        store::UserIndexInvalidate(inst.users);
        bench::DropFromPageCache(inst.users);
      })
      .Ours({"ours", "GetUserIndex of the last alias, the index made from users.cfg", bench::kOneProcess,
             bench::kNotFlushed},
            [&] { Require(api::GetUserIndexImpl(kDomain, last.c_str()) == kAccounts - 1, "the first look-up"); })
      .Anchor({"cat", "reading users.cfg whole, as cat does", bench::kOneProcess, bench::kNotFlushed},
              [&] { benchmark::DoNotOptimize(ReadWhole(inst.users)); })
      .Run(state);
}
BENCHMARK(BM_FirstLookupVsCat)->Iterations(8)->UseManualTime()->Unit(benchmark::kMillisecond);

// Dovecot's auth server of scripts/bench.sh: its client socket, and its
// configuration beside it; empty when it is not running.
std::string DovecotAuthSocket(benchmark::State& state) {
  const char* socket_path = std::getenv("MAILSUITE_DOVECOT_AUTH");
  const bool have = socket_path != nullptr && *socket_path != '\0';
  if (!bench::Have(state, have, "Dovecot's auth server is not running (MAILSUITE_DOVECOT_AUTH): run scripts/bench.sh")) {
    return "";
  }
  return socket_path;
}

void BM_AuthenticateUserVsDovecot(benchmark::State& state) {
  Inst();
  const std::string socket_path = DovecotAuthSocket(state);
  if (socket_path.empty()) return;
  DovecotAuthClient dovecot;
  Require(dovecot.Connect(socket_path), "connecting to Dovecot's auth server");
  std::mt19937 rng(2);
  std::vector<int> users;
  for (int i = 0; i < 4096; ++i) users.push_back(static_cast<int>(rng() % kAccounts));
  std::vector<std::byte> buf(2848);
  int32_t d = 0;
  auto ours = [&](int u) {
    return api::AuthenticateUserImpl(AliasOf(u).c_str(), PasswordOf(u).c_str(), "127.0.0.1", &d, buf.data(), 2848) ==
           2848;
  };
  for (int i = 0; i < 64; ++i) {
    Require(ours(users[static_cast<size_t>(i)]), "AuthenticateUser");
    Require(dovecot.Login(AliasOf(users[static_cast<size_t>(i)]), PasswordOf(users[static_cast<size_t>(i)])),
            "Dovecot accepts the user");
  }
  size_t a = 0, b = 0;
  bench::Sides("logins, warm", "logins", 200)
      .Ours({"ours", "AuthenticateUser", bench::kOneProcess, bench::kNotFlushed},
            [&] {
              for (int i = 0; i < 200; ++i) benchmark::DoNotOptimize(ours(users[a++ & 4095]));
            })
      .Anchor({"dovecot-auth", "a PLAIN login over the auth server's socket (passwd-file, cache off)",
               bench::kOneProcess, bench::kNotFlushed},
              [&] {
                for (int i = 0; i < 200; ++i) {
                  const int u = users[b++ & 4095];
                  benchmark::DoNotOptimize(dovecot.Login(AliasOf(u), PasswordOf(u)));
                }
              })
      .Run(state);
}
BENCHMARK(BM_AuthenticateUserVsDovecot)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_LoginProcessVsDoveadm(benchmark::State& state) {
  Installation& inst = Inst();
  const std::string socket_path = DovecotAuthSocket(state);
  if (socket_path.empty()) return;
  // scripts/bench.sh keeps the server's configuration beside its socket.
  const std::string conf = socket_path.substr(0, socket_path.rfind('/')) + "/dovecot.conf";
  auto ours = [&](int u) {
    return bench::RunProgram({MAILSUITE_LOGIN_ONCE, inst.inst.path(), AliasOf(u), PasswordOf(u)}) == 0;
  };
  auto doveadm = [&](int u) {
    return bench::RunProgram({"doveadm", "-c", conf, "auth", "test", "-a", socket_path, AliasOf(u), PasswordOf(u)}) ==
           0;
  };
  Require(ours(7), "login_once accepts a user");
  Require(doveadm(7), "doveadm auth test accepts the user");
  Require(bench::RunProgram({MAILSUITE_LOGIN_ONCE, inst.inst.path(), AliasOf(7), "wrong"}) == 1,
          "login_once refuses a wrong password");
  constexpr int kLogins = 10;
  int a = 100, b = 100;
  bench::Sides("logins, cold", "logins", kLogins)
      .Ours({"ours", "login_once: loads the installation, AuthenticateUser", bench::kProcessPerItem,
             bench::kNotFlushed},
            [&] {
              for (int i = 0; i < kLogins; ++i) Require(ours(a++ * 7919 % kAccounts), "a login");
            })
      .Anchor({"doveadm", "doveadm auth test against the auth server", bench::kProcessPerItem, bench::kNotFlushed},
              [&] {
                for (int i = 0; i < kLogins; ++i) Require(doveadm(b++ * 7919 % kAccounts), "a doveadm login");
              })
      .Run(state);
}
BENCHMARK(BM_LoginProcessVsDoveadm)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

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
      const auto t0 = bench::Clock::now();
      Require(api::AddUserImpl(kAddDomain, rec.data(), 2848) == 0, "AddUser");
      const double s = bench::SecondsSince(t0);
      if (i < 1000) first += s;
      if (i >= kAccounts - 1000) last += s;
    }
    Require(api::AddUserImpl(kAddDomain, rec.data(), 2848) != 0, "a taken alias is refused");
    state.counters["first1000_ms"] = first * 1000;
    state.counters["last1000_ms"] = last * 1000;
    state.counters["ratio"] = last / first;
  }
}
BENCHMARK(BM_AddUser100k)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
