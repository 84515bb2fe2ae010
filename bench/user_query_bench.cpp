// The account query language over one domain of 100 000 accounts: a walk
// through APIInitUsersQuery/APINextUser with a query, beside the same
// filter in SQLite (an in-memory table of the same values, its LIKE),
// measured alternately in the same run, both in this process, reading
// only (bench_support.h; the ratio is SQLite's time over ours). The
// matching sets are checked to be equal before anything is timed. The walk without a query is measured too:
// it is the floor (reading and unscrambling "users.cfg") under every query.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "api/account_exports.h"
#include "api/property_names.h"
#include "api/user_query.h"
#include "bench/bench_support.h"

namespace {

constexpr int kAccounts = 100000;
constexpr const char* kDomain = "bench.example";
constexpr const char* kFirst[] = {"Anna", "Bert", "Carla", "Jonas", "Emma", "Frank", "Julia", "Hans"};
constexpr const char* kLast[] = {"Smith", "Schmidt", "Meyer", "Wagner", "Jones"};

using base::Require;
using bench::AliasOf;

std::string NameOf(int i) { return std::string(kFirst[i % 8]) + " " + kLast[(i / 8) % 5]; }
bool ForwardOnly(int i) { return i % 3 == 0; }

[[noreturn]] void Fail(const char* what) {
  Require(false, what);
  std::abort();
}

store::UserRecord RecordOf(int i) {
  store::UserRecord rec;
  rec.SetText(store::user_offset::kAliases, store::kAliasesCapacity, AliasOf(i));
  rec.SetText(store::user_offset::kName, store::kNameCapacity, NameOf(i));
  rec.SetByte(store::user_offset::kForwardOnly, ForwardOnly(i) ? 1 : 0);
  return rec;
}

// One installation with "users.cfg" written in one go, and the SQLite table
// of the same values.
class Installation {
 public:
  Installation() {
    inst_.AddDomain(kDomain, kAccounts, RecordOf);
    if (sqlite3_open(":memory:", &db_) != SQLITE_OK) Fail("sqlite3_open");
    Exec("CREATE TABLE users (aliases TEXT, fullname TEXT, forwardonly INTEGER)");
    Exec("BEGIN");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db_, "INSERT INTO users VALUES (?, ?, ?)", -1, &insert, nullptr);
    for (int i = 0; i < kAccounts; ++i) {
      const std::string alias = AliasOf(i), name = NameOf(i);
      sqlite3_bind_text(insert, 1, alias.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 2, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(insert, 3, ForwardOnly(i) ? 1 : 0);
      if (sqlite3_step(insert) != SQLITE_DONE) Fail("insert");
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    Exec("COMMIT");
  }
  ~Installation() { sqlite3_close(db_); }

  // The first aliases our walk delivers for `query`.
  static std::vector<std::string> Walk(const char* query) {
    std::vector<std::string> out;
    void* h = nullptr;
    if (!api::InitUsersQueryImpl(&h, kDomain, query)) Fail("APIInitUsersQuery");
    store::UserRecord rec;
    while (api::NextUserImpl(h, rec.data(), api::kAccountRecordLength)) out.push_back(rec.Aliases());
    api::DoneUsersImpl(h);
    return out;
  }
  // The aliases SQLite selects with `where`.
  std::vector<std::string> Select(const std::string& where) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    const std::string sql = "SELECT aliases FROM users WHERE " + where + " ORDER BY rowid";
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) Fail("prepare");
    while (sqlite3_step(st) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    return out;
  }

 private:
  void Exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) Fail(sql);
  }
  // The property names come from the constants unit the build made.
  bench::AccountInstallation inst_{[](const std::string& folder) {
    api::ResetPropertyTable();
    Require(base::ForceDirectories(folder + "/api/delphi"), "making api/delphi");
    base::WriteFileForTest(folder + "/api/delphi/apiconst.pas", base::ReadFileForTest(MAILSUITE_APICONST_FILE));
  }};
  sqlite3* db_ = nullptr;
};

Installation& Inst() {
  static Installation inst;
  return inst;
}

struct QueryCase {
  const char* query;
  const char* where;
};
constexpr QueryCase kCases[] = {
    {nullptr, "1"},  // the walk alone: the floor under every query
    {"u_aliases = 'user054321'", "lower(aliases) = 'user054321'"},
    {"(u_forwardonly = 1) and (u_fullname like 'j%')", "forwardonly = 1 AND fullname LIKE 'j%'"},
};

void BM_QueryAgainstSqlite(benchmark::State& state) {
  Installation& inst = Inst();
  const QueryCase& c = kCases[state.range(0)];
  const std::vector<std::string> ours = Installation::Walk(c.query);
  if (ours.empty() || ours != inst.Select(c.where)) Fail("the two sets agree");
  const std::string where = c.where;
  state.counters["matches"] = static_cast<double>(ours.size());
  state.SetLabel(c.query != nullptr ? c.query : "(no query)");
  bench::Sides(std::string("a walk through 100 000 accounts with ") + (c.query != nullptr ? c.query : "no query"),
               "accounts", kAccounts)
      .Ours({"ours", "APIInitUsersQuery/APINextUser over users.cfg", bench::kOneProcess, bench::kNotFlushed},
            [&] { benchmark::DoNotOptimize(Installation::Walk(c.query)); })
      .Anchor({"sqlite", "SELECT with the same filter over an in-memory table", bench::kOneProcess,
               bench::kNotFlushed},
              [&] { benchmark::DoNotOptimize(inst.Select(where)); })
      .Run(state);
}
BENCHMARK(BM_QueryAgainstSqlite)->DenseRange(0, 2)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
