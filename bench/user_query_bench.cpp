// The account query language over one domain of 100 000 accounts: a walk
// through APIInitUsersQuery/APINextUser with a query, beside the same
// filter in SQLite (an in-memory table of the same values, its LIKE),
// measured alternately in the same iterations. Prints both times and the
// ratio (ours / SQLite) as counters. The matching sets are checked to be
// equal before anything is timed. The walk without a query is measured too:
// it is the floor (reading and unscrambling "users.cfg") under every query.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "api/account_exports.h"
#include "api/domain_exports.h"
#include "api/library.h"
#include "api/property_names.h"
#include "api/user_query.h"
#include "base/ascii.h"
#include "base/system_unit.h"
#include "base/test_support.h"
#include "store/account_record.h"
#include "store/config_text.h"
#include "store/locks.h"
#include "store/scramble.h"

namespace {

constexpr int kAccounts = 100000;
constexpr const char* kDomain = "bench.example";
constexpr const char* kFirst[] = {"Anna", "Bert", "Carla", "Jonas", "Emma", "Frank", "Julia", "Hans"};
constexpr const char* kLast[] = {"Smith", "Schmidt", "Meyer", "Wagner", "Jones"};

std::string AliasOf(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "user%06d", i);
  return buf;
}
std::string NameOf(int i) { return std::string(kFirst[i % 8]) + " " + kLast[(i / 8) % 5]; }
bool ForwardOnly(int i) { return i % 3 == 0; }

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "user_query_bench: %s failed\n", what);
  std::exit(1);
}

// One installation with "users.cfg" written in one go, and the SQLite table
// of the same values.
class Installation {
 public:
  Installation() {
    store::CreateLocks(true);
    api::ResetLibraryForTest();
    api::ResetPropertyTable();
    mkdir((dir_.path() + "/config").c_str(), 0755);
    base::WriteFileForTest(dir_.path() + "/config/settings.cfg", "");
    if (!base::ForceDirectories(dir_.path() + "/api/delphi")) Fail("making api/delphi");
    base::WriteFileForTest(dir_.path() + "/api/delphi/apiconst.pas", base::ReadFileForTest(MAILSUITE_APICONST_FILE));
    if (api::InitLibrary(dir_.path()) != 0) Fail("Init");
    std::vector<std::byte> domain(913);
    if (api::AddDomainImpl(kDomain, domain.data(), 913) != 0) Fail("AddDomain");
    std::string file;
    file.reserve(static_cast<size_t>(kAccounts) * store::kUserRecordSize);
    if (sqlite3_open(":memory:", &db_) != SQLITE_OK) Fail("sqlite3_open");
    Exec("CREATE TABLE users (aliases TEXT, fullname TEXT, forwardonly INTEGER)");
    Exec("BEGIN");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db_, "INSERT INTO users VALUES (?, ?, ?)", -1, &insert, nullptr);
    for (int i = 0; i < kAccounts; ++i) {
      store::UserRecord rec;
      rec.SetText(store::user_offset::kAliases, store::kAliasesCapacity, AliasOf(i));
      rec.SetText(store::user_offset::kName, store::kNameCapacity, NameOf(i));
      rec.SetByte(store::user_offset::kForwardOnly, ForwardOnly(i) ? 1 : 0);
      store::ScrambleBuffer(rec.span(), 0);
      file.append(reinterpret_cast<const char*>(rec.data()), store::kUserRecordSize);
      const std::string alias = AliasOf(i), name = NameOf(i);
      sqlite3_bind_text(insert, 1, alias.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 2, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(insert, 3, ForwardOnly(i) ? 1 : 0);
      if (sqlite3_step(insert) != SQLITE_DONE) Fail("insert");
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    Exec("COMMIT");
    base::WriteFileForTest(dir_.path() + "/config/" + kDomain + "/users.cfg", file);
    if (api::GetUserCountImpl(kDomain) != kAccounts) Fail("GetUserCount");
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
  base::TempDirForTest dir_;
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
  using Clock = std::chrono::steady_clock;
  double ours_s = 0, sqlite_s = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(Installation::Walk(c.query));
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(inst.Select(where));
    const auto t2 = Clock::now();
    const double a = std::chrono::duration<double>(t1 - t0).count();
    ours_s += a;
    sqlite_s += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(a);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours_s / n * 1e3;
  state.counters["sqlite_ms"] = sqlite_s / n * 1e3;
  state.counters["ratio"] = sqlite_s > 0 ? ours_s / sqlite_s : 0;
  state.counters["matches"] = static_cast<double>(ours.size());
  state.SetItemsProcessed(state.iterations() * kAccounts);
  state.SetLabel(c.query != nullptr ? c.query : "(no query)");
}
BENCHMARK(BM_QueryAgainstSqlite)->DenseRange(0, 2)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
