// The account store at scale, each figure beside its anchor measured in
// the same run, taking turns in batches (bench_support.h; each ratio is the
// anchor's time over ours):
// - GetUserIndex of random aliases (one domain of 100 000 accounts) beside
//   a std::unordered_map look-up of the same keys, both in this process;
// - the first look-up after the index was dropped beside reading the whole
//   file as `cat` does, both in this process and both from the disk (the
//   file's pages dropped from the page cache before each side);
// - AuthenticateUser of random users in this process beside Dovecot's auth
//   server on a Unix socket (PLAIN, a passwd-file of the same users, its
//   cache off), started here for each size: 100 000 and 1 000 000 accounts
//   (the logins of the larger domain come last: the library then holds
//   that installation);
// - the system calls of one login, counted with strace: a process running
//   the same login 1 and 101 times (login_once), the difference per login;
// - the cold road of a login, a process per login on both sides: login_once
//   (loads the installation, checks the password, exits) beside
//   `doveadm auth test` against the same Dovecot;
// - 100 000 AddUser calls into an empty domain (ratio = the time of the
//   last 1 000 / the first 1 000).
// The index's memory per account is printed with the first figure. Every
// answer is checked before it is timed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/account_exports.h"
#include "base/string_unit.h"
#include "base/test_support.h"
#include "bench/bench_support.h"
#include "bench/dovecot_auth.h"
#include "store/accounts/account_index.h"

namespace {

using base::Require;
using bench::AliasOf;
using bench::PasswordOf;

constexpr int kAccounts = 100000;
constexpr int kMillion = 1000000;
constexpr const char* kDomain = "bench.example";
constexpr const char* kAddDomain = "adds.example";

// One installation per size for the whole run, each with Dovecot's auth
// server over a passwd-file of the same users (when Dovecot is there; a
// Dovecot that is there and does not serve them fails the benchmark).
struct Installation {
  explicit Installation(int accounts) : accounts(accounts) {
    if (accounts == kAccounts) inst.AddDomain(kAddDomain, 0);
    FILE* out = std::fopen(passwd().c_str(), "w");
    Require(out != nullptr, "the passwd-file is made");
    for (int i = 0; i < accounts; ++i) std::fprintf(out, "%s:{PLAIN}%s\n", AliasOf(i).c_str(), PasswordOf(i).c_str());
    Require(std::fclose(out) == 0, "the passwd-file is written");
    // Dovecot's auth processes run as its own users, as in a default
    // installation: they reach the passwd-file through the folders.
    Require(chmod(inst.path().c_str(), 0755) == 0 && chmod(passwd().c_str(), 0644) == 0, "the passwd-file is readable");
    if (!DovecotAuthServer::Installed()) {
      why = "Dovecot is not installed (Debian package dovecot-core)";
      return;
    }
    Require(dovecot.Start(inst.path(), DovecotAuthServer::PasswdFile(passwd()), AliasOf(accounts - 1),
                          PasswordOf(accounts - 1), /*as_owner=*/false, &why),
            why);
    dovecot_up = true;
  }
  std::string passwd() const { return inst.path() + "/passwd"; }
  // Makes this the installation the library holds.
  void Use() { Require(api::InitLibrary(inst.path()) == 0, "InitLibrary"); }

  int accounts;
  bench::AccountInstallation inst;
  std::string users = inst.AddDomain(kDomain, accounts);
  DovecotAuthServer dovecot;
  bool dovecot_up = false;
  std::string why;
};

// Made when a benchmark first asks for its size, kept to the end of the
// program and freed at its exit: the servers stopped, the folders removed.
// (A benchmark that fails or is killed ends them too: each server is an
// AnchorProcess.)
Installation& Inst(int accounts = kAccounts) {
  static std::unique_ptr<Installation> hundred_thousand, million;
  std::unique_ptr<Installation>& inst = accounts == kMillion ? million : hundred_thousand;
  if (inst == nullptr) inst = std::make_unique<Installation>(accounts);
  inst->Use();
  return *inst;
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

// The installation of `accounts` with its Dovecot running; nullptr (the
// benchmark skipped, or failed in CI) when Dovecot is not installed.
Installation* WithDovecot(benchmark::State& state, int accounts) {
  Installation& inst = Inst(accounts);
  return bench::Have(state, inst.dovecot_up, inst.why) ? &inst : nullptr;
}

void BM_AuthenticateUserVsDovecot(benchmark::State& state) {
  const int accounts = static_cast<int>(state.range(0));
  Installation* inst = WithDovecot(state, accounts);
  if (inst == nullptr) return;
  DovecotAuthClient& dovecot = inst->dovecot.client();
  std::mt19937 rng(2);
  std::vector<int> users;
  for (int i = 0; i < 4096; ++i) users.push_back(static_cast<int>(rng() % static_cast<unsigned>(accounts)));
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
  bench::Sides("logins, warm, " + std::to_string(accounts) + " accounts", "logins", 200)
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

// The system calls of a process running the same login `times` times, by
// name, counted with strace; empty when strace is missing.
std::map<std::string, int64_t> LoginCalls(const Installation& inst, int user, int times) {
  const std::string out = inst.inst.path() + "/calls.txt";
  const int rc = bench::RunProgram({"/usr/bin/strace", "-f", "-qq", "-o", out, MAILSUITE_LOGIN_ONCE, inst.inst.path(),
                                    AliasOf(user), PasswordOf(user), std::to_string(times)});
  std::map<std::string, int64_t> calls;
  if (rc < 0) return calls;
  Require(rc == 0, "login_once accepts the user under strace");
  for (const std::string& line : base::SplitTextLines(base::ReadFileForTest(out))) {
    // "PID  name(args) = result"; a resumed call is not counted again.
    const size_t call = line.find_first_not_of(' ', line.find(' '));
    if (call == std::string::npos || line.compare(call, 4, "<...") == 0 || line.compare(call, 3, "+++") == 0) continue;
    const size_t open = line.find('(', call);
    if (open != std::string::npos) ++calls[line.substr(call, open - call)];
  }
  unlink(out.c_str());
  return calls;
}

void BM_SystemCallsPerLogin(benchmark::State& state) {
  Installation& inst = Inst(static_cast<int>(state.range(0)));
  if (!bench::Have(state, access("/usr/bin/strace", X_OK) == 0, "strace is not installed (Debian package strace)")) {
    return;
  }
  constexpr int kMore = 100;
  const int user = inst.accounts / 3;
  for (auto _ : state) {
    const std::map<std::string, int64_t> one = LoginCalls(inst, user, 1);
    std::map<std::string, int64_t> more = LoginCalls(inst, user, 1 + kMore);
    int64_t total = 0;
    std::string text;
    for (auto& [name, n] : more) {
      const auto it = one.find(name);
      n -= it == one.end() ? 0 : it->second;
      if (n == 0) continue;
      total += n;
      text += " " + name + " " + std::to_string(static_cast<double>(n) / kMore);
    }
    std::printf("system calls per login, the same login again in one process (strace): %.2f:%s\n",
                static_cast<double>(total) / kMore, text.c_str());
    state.counters["calls/login"] = static_cast<double>(total) / kMore;
  }
}

void BM_LoginProcessVsDoveadm(benchmark::State& state) {
  Installation* inst = WithDovecot(state, kAccounts);
  if (inst == nullptr) return;
  const std::string socket_path = inst->dovecot.socket(), conf = inst->dovecot.config();
  auto ours = [&](int u) {
    return bench::RunProgram({MAILSUITE_LOGIN_ONCE, inst->inst.path(), AliasOf(u), PasswordOf(u)}) == 0;
  };
  auto doveadm = [&](int u) {
    return bench::RunProgram({"doveadm", "-c", conf, "auth", "test", "-a", socket_path, AliasOf(u), PasswordOf(u)}) ==
           0;
  };
  Require(ours(7), "login_once accepts a user");
  Require(doveadm(7), "doveadm auth test accepts the user");
  Require(bench::RunProgram({MAILSUITE_LOGIN_ONCE, inst->inst.path(), AliasOf(7), "wrong"}) == 1,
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

// The logins at both sizes last: the larger installation is made (and held
// by the library) only now.
BENCHMARK(BM_AuthenticateUserVsDovecot)
    ->Arg(kAccounts)
    ->Arg(kMillion)
    ->Iterations(40)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SystemCallsPerLogin)->Arg(kAccounts)->Arg(kMillion)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
