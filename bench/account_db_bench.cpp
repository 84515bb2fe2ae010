// Account look-ups and logins at 100 000 accounts in the three stores, side
// by side, taking turns in batches within one run: the file store through
// the flat exports (GetUserIndex, AuthenticateUser) is the anchor; the
// account database on SQLite and on PostgreSQL is measured through the
// entry points the management library calls in storage mode 2 of the built
// db.so: DBGetUsersIndex, and for a login the candidate walk by mailbox
// name (DBInitUsers with DB_WALK_MAILBOX, DBNextUser, DBDoneUsers) with the
// password check the management library makes on each candidate. Counters: calls
// per second of each store and the ratio of each database to the file
// store. Every answer is checked before it is timed.
//
// PostgreSQL is the server scripts/bench.sh starts (tests/pg_peer.sh; its
// state file named in MAILSUITE_PG_STATE); without it the PostgreSQL
// columns read 0.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "api/account_exports.h"
#include "api/domain_exports.h"
#include "api/library.h"
#include "base/ascii.h"
#include "base/test_support.h"
#include "dbstore/account_db.h"
#include "dbstore/sql_backend.h"
#include "include/db_entry.h"
#include "store/account_file.h"
#include "store/account_record.h"
#include "store/credentials.h"
#include "store/locks.h"
#include "store/scramble.h"

namespace {

constexpr int kAccounts = 100000;
constexpr const char* kDomain = "bench.example";
using Clock = std::chrono::steady_clock;

std::string AliasOf(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "user%06d", i);
  return buf;
}
std::string PasswordOf(int i) { return "pw" + std::to_string(i * 7919 % 1000003); }

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "account_db_bench: %s\n", what.c_str());
  std::exit(1);
}

store::UserRecord RecordOf(int i) {
  store::UserRecord rec;
  rec.SetByte(store::user_offset::kAccountType, store::kUserAccount);
  rec.SetText(store::user_offset::kAliases, store::kAliasesCapacity, AliasOf(i) + ";alt" + std::to_string(i));
  rec.SetText(store::user_offset::kMailbox, store::kMailboxCapacity, AliasOf(i));
  rec.SetPassword(PasswordOf(i));
  rec.SetText(store::user_offset::kMailboxFolder, store::kMailboxFolderCapacity,
              std::string(kDomain) + "\\" + AliasOf(i) + "\\");
  return rec;
}

// Fills the database `connection` names with the same accounts, in one
// transaction.
void Populate(const std::string& connection) {
  base::Result<std::unique_ptr<dbstore::SqlBackend>> b = dbstore::OpenBackend(connection, "/");
  if (!b) Fail("cannot open the database: " + b.error().message);
  dbstore::AccountDb db(**b);
  if (!db.DropTables() || !db.CreateTables() || !db.AddDomain(kDomain)) Fail("tables: " + db.last_error());
  std::vector<std::string> records;
  records.reserve(kAccounts);
  for (int i = 0; i < kAccounts; ++i) {
    const store::UserRecord rec = RecordOf(i);
    records.emplace_back(reinterpret_cast<const char*>(rec.data()), store::kUserRecordSize);
  }
  if (!db.AppendUsers(kDomain, records)) Fail("populate: " + db.last_error());
}

DbShortString S(std::string_view text) {
  DbShortString s{};
  s.len = static_cast<uint8_t>(text.size());
  std::memcpy(s.text, text.data(), text.size());
  return s;
}

class Stores {
 public:
  Stores() {
    store::CreateLocks(true);
    api::ResetLibraryForTest();
    mkdir((dir_.path() + "/config").c_str(), 0755);
    base::WriteFileForTest(dir_.path() + "/config/settings.cfg", "");
    if (api::InitLibrary(dir_.path()) != 0) Fail("Init failed");
    std::vector<std::byte> domain(913);
    if (api::AddDomainImpl(kDomain, domain.data(), 913) != 0) Fail("AddDomain failed");
    std::string file;
    file.reserve(static_cast<size_t>(kAccounts) * store::kUserRecordSize);
    for (int i = 0; i < kAccounts; ++i) {
      store::UserRecord rec = RecordOf(i);
      store::ScrambleBuffer(rec.span(), 0);
      file.append(reinterpret_cast<const char*>(rec.data()), store::kUserRecordSize);
    }
    base::WriteFileForTest(dir_.path() + "/config/" + kDomain + "/users.cfg", file);
    if (api::GetUserCountImpl(kDomain) != kAccounts) Fail("GetUserCount");

    sqlite_ = dir_.path() + "/accounts.db";
    Populate(sqlite_);
    const char* state = std::getenv("MAILSUITE_PG_STATE");
    if (state != nullptr) {
      const std::string text = base::ReadFileForTest(state);
      const size_t tab = text.find('\t'), nl = text.find('\n');
      if (tab != std::string::npos && nl != std::string::npos) pg_ = text.substr(tab + 1, nl - tab - 1);
    }
    if (!pg_.empty()) Populate(pg_);

    handle_ = dlopen(MAILSUITE_DB_SO, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) Fail(dlerror());
    set_connection = reinterpret_cast<DBSetConnectionFn>(dlsym(handle_, "DBSetConnection"));
    users_index = reinterpret_cast<DBGetUsersIndexFn>(dlsym(handle_, "DBGetUsersIndex"));
    init_users = reinterpret_cast<DBInitUsersFn>(dlsym(handle_, "DBInitUsers"));
    next_user = reinterpret_cast<DBNextUserFn>(dlsym(handle_, "DBNextUser"));
    done_users = reinterpret_cast<DBDoneUsersFn>(dlsym(handle_, "DBDoneUsers"));
  }

  // Makes `connection` the library's current one.
  void Use(const std::string& connection) {
    const DbShortString c = S(connection);
    set_connection(&c);
  }

  const std::string& sqlite() const { return sqlite_; }
  const std::string& pg() const { return pg_; }
  DBSetConnectionFn set_connection = nullptr;
  DBGetUsersIndexFn users_index = nullptr;
  DBInitUsersFn init_users = nullptr;
  DBNextUserFn next_user = nullptr;
  DBDoneUsersFn done_users = nullptr;

 private:
  base::TempDirForTest dir_;
  std::string sqlite_, pg_;
  void* handle_ = nullptr;
};

Stores& TheStores() {
  static Stores s;
  return s;
}

// Runs the three stores in turns, `batch` calls each per step; `call(store,
// i)` makes call i on store 0 (file), 1 (SQLite) or 2 (PostgreSQL).
template <typename Call>
void ThreeStores(benchmark::State& state, int batch, Call&& call) {
  Stores& s = TheStores();
  double seconds[3] = {0, 0, 0};
  int64_t calls = 0;
  const int stores = s.pg().empty() ? 2 : 3;
  for (auto _ : state) {
    for (int k = 0; k < stores; ++k) {
      if (k == 1) s.Use(s.sqlite());
      if (k == 2) s.Use(s.pg());
      const auto t0 = Clock::now();
      for (int i = 0; i < batch; ++i) call(k, i);
      seconds[k] += std::chrono::duration<double>(Clock::now() - t0).count();
    }
    calls += batch;
  }
  const char* names[3] = {"file/s", "sqlite/s", "postgres/s"};
  for (int k = 0; k < stores; ++k) state.counters[names[k]] = static_cast<double>(calls) / seconds[k];
  state.counters["sqlite_vs_file"] = seconds[0] / seconds[1];
  state.counters["postgres_vs_file"] = stores == 3 ? seconds[0] / seconds[2] : 0;
}

struct Keys {
  std::vector<std::string> aliases;
  std::vector<int> numbers;
};

Keys RandomKeys() {
  std::mt19937 rng(1);
  Keys k;
  for (int i = 0; i < 4096; ++i) {
    const int n = static_cast<int>(rng() % kAccounts);
    k.aliases.push_back(rng() % 2 == 0 ? AliasOf(n) : "alt" + std::to_string(n));
    k.numbers.push_back(n);
  }
  return k;
}

void BM_LookupByAlias(benchmark::State& state) {
  Stores& s = TheStores();
  const Keys keys = RandomKeys();
  const DbShortString domain = S(kDomain);
  auto lookup = [&](int store, size_t i) -> int32_t {
    const std::string& key = keys.aliases[i & 4095];
    if (store == 0) return api::GetUserIndexImpl(kDomain, key.c_str());
    const DbShortString a = S(key);
    return s.users_index(&domain, &a);
  };
  for (int store = 0; store < (s.pg().empty() ? 2 : 3); ++store) {
    if (store > 0) s.Use(store == 1 ? s.sqlite() : s.pg());
    for (size_t i = 0; i < 256; ++i) {
      if (lookup(store, i) != keys.numbers[i]) Fail("look-up of " + keys.aliases[i] + " in store " + std::to_string(store));
    }
  }
  size_t next[3] = {0, 0, 0};
  int64_t sink = 0;
  ThreeStores(state, 200, [&](int store, int) { sink += lookup(store, next[store]++); });
  benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_LookupByAlias)->Iterations(25)->Unit(benchmark::kMillisecond);

void BM_Authenticate(benchmark::State& state) {
  Stores& s = TheStores();
  const Keys keys = RandomKeys();
  auto login = [&](int store, size_t i) -> bool {
    const int n = keys.numbers[i & 4095];
    const std::string user = AliasOf(n), password = PasswordOf(n);
    uint8_t rec[store::kUserRecordSize];
    if (store == 0) {
      int32_t d = -1;
      return api::AuthenticateUserImpl(user.c_str(), password.c_str(), "", &d, rec, store::kUserRecordSize) ==
             static_cast<int32_t>(store::kUserRecordSize);
    }
    // The database road of a login: the accounts of every domain with that
    // mailbox name, each checked as the management library checks it.
    DbUserEnum walk{};
    walk.flags = DB_WALK_MAILBOX;
    walk.query = S(user);
    const DbShortString all = S("");
    if (s.init_users(&all, &walk, -1, 0) == 0) return false;
    bool found = false;
    while (!found && s.next_user(&walk) == 0) {
      store::UserRecord candidate;
      std::memcpy(candidate.data(), walk.record, store::kUserRecordSize);
      if (candidate.Kind() != store::kUserAccount || base::LowerAscii(candidate.Mailbox()) != user) continue;
      store::DecodeStoredPassword(candidate);
      found = store::CheckAuthResponse(store::kAuthPlain, password, "", candidate.Password());
      if (found) std::memcpy(rec, candidate.data(), store::kUserRecordSize);
    }
    s.done_users(&walk);
    return found;
  };
  for (int store = 0; store < (s.pg().empty() ? 2 : 3); ++store) {
    if (store > 0) s.Use(store == 1 ? s.sqlite() : s.pg());
    for (size_t i = 0; i < 64; ++i) {
      if (!login(store, i)) Fail("login in store " + std::to_string(store));
    }
  }
  size_t next[3] = {0, 0, 0};
  int64_t ok = 0;
  ThreeStores(state, 100, [&](int store, int) { ok += login(store, next[store]++) ? 1 : 0; });
  benchmark::DoNotOptimize(ok);
}
BENCHMARK(BM_Authenticate)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
