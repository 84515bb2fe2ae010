// Account look-ups and logins at 100 000 accounts in the three stores, side
// by side, taking turns in batches within one run: the file store through
// the flat exports (GetUserIndex, AuthenticateUser) is the anchor; the
// account database on SQLite and on PostgreSQL is measured through the
// entry points the management library calls in storage mode 2 of the built
// db.so: DBGetUsersIndex, and for a login the candidate walk by mailbox
// name (DBInitUsers with DB_WALK_MAILBOX, DBNextUser, DBDoneUsers) with the
// password check the management library makes on each candidate. All in
// this process, reading only (bench_support.h): calls per second of each
// store, and each database's time over the file store's ("ratio_sqlite",
// "ratio_postgres"; above 1: the file store is faster). Every answer is
// checked before it is timed.
//
// PostgreSQL is the server scripts/bench.sh starts (tests/pg_peer.sh; its
// state file named in MAILSUITE_PG_STATE); without it only the file store
// and SQLite take turns.
//
// Storage mode 2 through the management library, on the same SQLite file,
// each beside its anchor in turns:
// - AuthenticateUser in mode 2 against Dovecot's auth server with a passdb
//   of driver sql on that same SQLite file (the same users, its cache off;
//   started here on a folder of its own), this process beside the server;
// - GetUserIndex in mode 2 against the file store's;
// - AddUser in mode 2 against AddUser into the file store, at equal work
//   and equal durability: the same export adds the same kind of new
//   account (its checks included) to an empty domain of the same name in
//   each store, and neither store flushes an add: the file store appends
//   the record to "users.cfg", SQLite (write-ahead logging, synchronous
//   NORMAL) has the commit in its log in the system's cache when AddUser
//   returns. SQLite flushes at its checkpoints, every 32 MB of log; 20 000
//   adds per store take it through several, inside the time.
// - AddUser in mode 2 against the file store's the same way, into a domain
//   that holds 5 000 accounts in each store before the first add: what an
//   add checks (aliases, mailbox folder) must cost index probes, not a
//   walk of the domain.
// Each ratio is the anchor's time over that of mode 2.
//
// MAILSUITE_BENCH_DB_SO, when set, names the module storage mode 2 binds
// instead of the built db.so (the direct calls above stay on db.so): the
// build's db_without_folder_clash, db.so without its optional folder clash
// answer, measures the walk the management library falls back to.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/account_exports.h"
#include "api/domain_exports.h"
#include "api/settings_exports.h"
#include "base/ascii.h"
#include "bench/bench_support.h"
#include "bench/dovecot_auth.h"
#include "dbstore/account_db.h"
#include "dbstore/sql_backend.h"
#include "include/db_entry.h"
#include "store/accounts/account_file.h"
#include "store/config/db_library.h"
#include "store/logins/credentials.h"
#include "tests/peer_process.h"

namespace {

constexpr int kAccounts = 100000;
constexpr const char* kDomain = "bench.example";
constexpr const char* kAddDomain = "add.example";
constexpr int kFullAccounts = 5000;
constexpr const char* kFullDomain = "full.example";
using Clock = std::chrono::steady_clock;

using base::Require;
using bench::AliasOf;
using bench::PasswordOf;

[[noreturn]] void Fail(const std::string& what) {
  Require(false, what.c_str());
  std::abort();
}

store::UserRecord RecordOf(int i) { return bench::AccountOf(i, kDomain); }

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
  records.resize(kFullAccounts);
  for (int i = 0; i < kFullAccounts; ++i) {
    const store::UserRecord rec = bench::AccountOf(i, kFullDomain);
    records[i].assign(reinterpret_cast<const char*>(rec.data()), store::kUserRecordSize);
  }
  if (!db.AddDomain(kFullDomain) || !db.AppendUsers(kFullDomain, records)) Fail("populate: " + db.last_error());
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
    inst_.AddDomain(kDomain, kAccounts, RecordOf);
    inst_.AddDomain(kFullDomain, kFullAccounts);
    sqlite_ = inst_.path() + "/accounts.db";
    Populate(sqlite_);
    const char* state = std::getenv("MAILSUITE_PG_STATE");
    if (state != nullptr) {
      const std::string text = base::ReadFileForTest(state);
      const size_t tab = text.find('\t'), nl = text.find('\n');
      if (tab != std::string::npos && nl != std::string::npos) pg_ = text.substr(tab + 1, nl - tab - 1);
    }
    if (!pg_.empty()) Populate(pg_);

    // Storage mode 2 of the same installation on the same SQLite file: the
    // library bound from the installation folder (the same module as the
    // one loaded below), switched on per call by setting 117 (Mode).
    const char* bound = std::getenv("MAILSUITE_BENCH_DB_SO");
    if (symlink(bound != nullptr ? bound : MAILSUITE_DB_SO, (inst_.path() + "/db.so").c_str()) != 0) Fail("db.so link");
    if (api::SetConfigSettingImpl(97, sqlite_.data(), static_cast<int32_t>(sqlite_.size())) != 0) Fail("setting 97");
    store::ConnectDatabase();
    if (!store::IsDBLibraryLoaded()) Fail("db.so was not bound");
    std::vector<std::byte> add_domain(913);
    Mode(2);
    if (api::AddDomainImpl(kAddDomain, add_domain.data(), 913) != 0) Fail("AddDomain in mode 2");
    Mode(0);

    handle_ = dlopen(MAILSUITE_DB_SO, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) Fail(dlerror());
    set_connection = reinterpret_cast<DBSetConnectionFn>(dlsym(handle_, "DBSetConnection"));
    users_index = reinterpret_cast<DBGetUsersIndexFn>(dlsym(handle_, "DBGetUsersIndex"));
    init_users = reinterpret_cast<DBInitUsersFn>(dlsym(handle_, "DBInitUsers"));
    next_user = reinterpret_cast<DBNextUserFn>(dlsym(handle_, "DBNextUser"));
    done_users = reinterpret_cast<DBDoneUsersFn>(dlsym(handle_, "DBDoneUsers"));
  }

  // Account storage mode `m` (0 the file, 2 the database) from the next call on.
  static void Mode(uint8_t m) {
    if (api::SetConfigSettingImpl(117, &m, 1) != 0) Fail("setting 117");
  }
  const std::string& folder() const { return inst_.path(); }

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
  bench::AccountInstallation inst_;
  std::string sqlite_, pg_;
  void* handle_ = nullptr;
};

Stores& TheStores() {
  static Stores s;
  return s;
}

// Runs the stores in turns (the file store, SQLite, PostgreSQL when it
// runs), `batch` calls each per turn; `call(store, i)` makes call i on
// store 0 (file), 1 (SQLite) or 2 (PostgreSQL). Each ratio is that
// database's time over the file store's.
template <typename Call>
void ThreeStores(benchmark::State& state, const std::string& title, const std::string& file_call,
                 const std::string& db_call, int batch, Call&& call) {
  Stores& s = TheStores();
  auto turn = [&](int store) {
    return [&call, batch, store] {
      for (int i = 0; i < batch; ++i) call(store, i);
    };
  };
  bench::Sides sides(title, "calls", batch);
  sides.BeforeSide([&](size_t k) {
         if (k == 1) s.Use(s.sqlite());
         if (k == 2) s.Use(s.pg());
       })
      .Ours({"file", file_call + " in the file store", bench::kOneProcess, bench::kNotFlushed}, turn(0))
      .Anchor({"sqlite", db_call + " in db.so on SQLite", bench::kOneProcess, bench::kNotFlushed}, turn(1));
  if (!s.pg().empty()) {
    sides.Anchor({"postgres", db_call + " in db.so on PostgreSQL", bench::kOneProcess, bench::kNotFlushed}, turn(2));
  }
  sides.Run(state);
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
  ThreeStores(state, "look-ups by alias", "GetUserIndex", "DBGetUsersIndex", 200,
              [&](int store, int) { sink += lookup(store, next[store]++); });
  benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_LookupByAlias)->UseManualTime()->Iterations(25)->Unit(benchmark::kMillisecond);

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
  ThreeStores(state, "logins", "AuthenticateUser",
              "the candidate walk by mailbox name and the password check", 100,
              [&](int store, int) { ok += login(store, next[store]++) ? 1 : 0; });
  benchmark::DoNotOptimize(ok);
}
BENCHMARK(BM_Authenticate)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// Dovecot's auth server with a passdb of driver sql on the benchmark's
// SQLite file: the password is the record's password field (a length byte,
// then the text; read as a C string it ends at the zero bytes behind it),
// the user the mailbox column. Its cache is off.
class DovecotSqlAuth {
 public:
  // Whether Dovecot and its SQLite driver are installed.
  static bool Installed() {
    return DovecotAuthServer::Installed() && access("/usr/lib/dovecot/modules/libdriver_sqlite.so", R_OK) == 0;
  }
  // False with `why` when Dovecot or its SQLite driver is missing or it did
  // not start.
  bool Start(const std::string& folder, const std::string& database, std::string* why) {
    if (!Installed()) {
      *why = "Dovecot's sql passdb on SQLite is not installed (Debian packages dovecot-core, dovecot-sqlite)";
      return false;
    }
    const int offset = static_cast<int>(store::user_offset::kPassword) + 2;  // 1-based, after the length byte
    base::WriteFileForTest(folder + "/sql.conf",
                           "driver = sqlite\nconnect = " + database +
                               "\ndefault_pass_scheme = PLAIN\n"
                               "password_query = SELECT CAST(mailbox AS TEXT) AS user, CAST(substr(record, " +
                               std::to_string(offset) +
                               ", 127) AS TEXT) AS password FROM ms_users "
                               "WHERE mailbox = CAST('%u' AS BLOB) AND kind = 0\n");
    // The database file is the owner's alone (it holds passwords): the auth
    // processes run as that owner.
    return server_.Start(folder, "passdb {\n  driver = sql\n  args = " + folder + "/sql.conf\n}\n", AliasOf(0),
                         PasswordOf(0), /*as_owner=*/true, why);
  }
  DovecotAuthClient& client() { return server_.client(); }

 private:
  DovecotAuthServer server_;
};

void BM_ModeTwoLoginVsDovecotSql(benchmark::State& state) {
  Stores& s = TheStores();
  DovecotSqlAuth dovecot;
  std::string why;
  if (!DovecotSqlAuth::Installed()) {
    why = "Dovecot's sql passdb on SQLite is not installed (Debian packages dovecot-core, dovecot-sqlite)";
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string(ci) == "true") Fail(why);
    state.SkipWithError(why.c_str());
    return;
  }
  // Installed and not serving: a failure, never a skip.
  if (!dovecot.Start(s.folder(), s.sqlite(), &why)) Fail(why);
  s.Use(s.sqlite());
  Stores::Mode(2);
  const Keys keys = RandomKeys();
  std::vector<std::byte> buf(store::kUserRecordSize);
  auto ours = [&](size_t i) {
    const int n = keys.numbers[i & 4095];
    int32_t d = -1;
    return api::AuthenticateUserImpl(AliasOf(n).c_str(), PasswordOf(n).c_str(), "127.0.0.1", &d, buf.data(),
                                     store::kUserRecordSize) == static_cast<int32_t>(store::kUserRecordSize);
  };
  auto theirs = [&](size_t i) {
    const int n = keys.numbers[i & 4095];
    return dovecot.client().Login(AliasOf(n), PasswordOf(n));
  };
  for (size_t i = 0; i < 64; ++i) {
    if (!ours(i)) Fail("mode 2 login of " + AliasOf(keys.numbers[i]));
    if (!theirs(i)) Fail("dovecot refused " + AliasOf(keys.numbers[i]));
  }
  size_t a = 0, b = 0;
  int64_t ok = 0;
  bench::Sides("logins in storage mode 2 on SQLite", "logins", 200)
      .Ours({"ours", "AuthenticateUser in mode 2", bench::kOneProcess, bench::kNotFlushed},
            [&] {
              for (int i = 0; i < 200; ++i) ok += ours(a++) ? 1 : 0;
            })
      .Anchor({"dovecot-sql", "a PLAIN login over Dovecot's auth socket, sql passdb on the same file, cache off",
               bench::kOneProcess, bench::kNotFlushed},
              [&] {
                for (int i = 0; i < 200; ++i) ok += theirs(b++) ? 1 : 0;
              })
      .Run(state);
  benchmark::DoNotOptimize(ok);
  Stores::Mode(0);
}
BENCHMARK(BM_ModeTwoLoginVsDovecotSql)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// Each step switches the store: mode 2 first, then the file.
void BM_ModeTwoLookupVsFileStore(benchmark::State& state) {
  Stores& s = TheStores();
  s.Use(s.sqlite());
  const Keys keys = RandomKeys();
  for (uint8_t mode : {0, 2}) {
    Stores::Mode(mode);
    for (size_t i = 0; i < 256; ++i) {
      if (api::GetUserIndexImpl(kDomain, keys.aliases[i].c_str()) != keys.numbers[i]) {
        Fail("look-up of " + keys.aliases[i] + " in mode " + std::to_string(mode));
      }
    }
  }
  size_t a = 0, b = 0;
  int64_t sink = 0;
  bench::Sides("look-ups by alias in storage mode 2", "look-ups", 500)
      .Ours({"ours", "GetUserIndex in mode 2 on SQLite", bench::kOneProcess, bench::kNotFlushed},
            [&] {
              Stores::Mode(2);
              for (int i = 0; i < 500; ++i) sink += api::GetUserIndexImpl(kDomain, keys.aliases[a++ & 4095].c_str());
              Stores::Mode(0);
            })
      .Anchor({"file", "GetUserIndex in the file store", bench::kOneProcess, bench::kNotFlushed},
              [&] {
                for (int i = 0; i < 500; ++i) sink += api::GetUserIndexImpl(kDomain, keys.aliases[b++ & 4095].c_str());
              })
      .Run(state);
  benchmark::DoNotOptimize(sink);
  Stores::Mode(0);
}
BENCHMARK(BM_ModeTwoLookupVsFileStore)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// New accounts of `domain`, `batch` per turn, numbered in both stores alike
// (the equal-work basis is in the head of this file); `prefix` starts
// their names (a login name and password of another domain's account would
// be refused).
void AddUsersInTurns(benchmark::State& state, const char* domain, const char* prefix, const std::string& title,
                     int batch) {
  Stores& s = TheStores();
  s.Use(s.sqlite());
  int next[2] = {0, 0};
  auto add = [&](int store) {
    const int n = next[store]++;
    store::UserRecord rec;
    rec.SetByte(store::user_offset::kAccountType, store::kUserAccount);
    rec.SetText(store::user_offset::kAliases, store::kAliasesCapacity,
                prefix + std::to_string(store) + "n" + std::to_string(n));
    rec.SetPassword("secret" + std::to_string(n));
    const int32_t r = api::AddUserImpl(domain, rec.data(), store::kUserRecordSize);
    if (r != 0) Fail("AddUser into " + std::string(domain) + " in store " + std::to_string(store) + ": " + std::to_string(r));
  };
  bench::Sides(title, "accounts", batch)
      .Ours({"ours", "AddUser in mode 2 on SQLite (write-ahead log, synchronous NORMAL)", bench::kOneProcess,
             bench::kNotFlushed},
            [&] {
              Stores::Mode(2);
              for (int i = 0; i < batch; ++i) add(1);
              Stores::Mode(0);
            })
      .Anchor({"file", "AddUser into the file store", bench::kOneProcess, bench::kNotFlushed},
              [&] {
                for (int i = 0; i < batch; ++i) add(0);
              })
      .Run(state);
  Stores::Mode(0);
}

void BM_ModeTwoAddUserVsFileStore(benchmark::State& state) {
  AddUsersInTurns(state, kAddDomain, "s", "new accounts in storage mode 2", 200);
}
BENCHMARK(BM_ModeTwoAddUserVsFileStore)->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);

void BM_ModeTwoAddUserToAFullDomainVsFileStore(benchmark::State& state) {
  AddUsersInTurns(state, kFullDomain, "f", "new accounts in storage mode 2, domain of 5 000 accounts", 50);
}
BENCHMARK(BM_ModeTwoAddUserToAFullDomainVsFileStore)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
