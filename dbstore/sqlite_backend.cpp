// sqlite_backend.cpp - the SQLite connection of the account-database library.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <string>
#include <unordered_map>

#include "dbstore/sql_backend.h"

namespace dbstore {
namespace {

// The library's statements number their parameters $1, $2 ...; SQLite
// reads "?N" as parameter N. Only our constant statement texts pass here.
std::string ToSqliteParameters(std::string_view sql) {
  std::string out(sql);
  for (size_t i = 0; i + 1 < out.size(); ++i) {
    if (out[i] == '$' && out[i + 1] >= '1' && out[i + 1] <= '9') out[i] = '?';
  }
  return out;
}

class SqliteBackend final : public SqlBackend {
 public:
  explicit SqliteBackend(sqlite3* db) : db_(db) {}
  ~SqliteBackend() override {
    for (auto& [text, stmt] : cache_) sqlite3_finalize(stmt);
    sqlite3_close_v2(db_);
  }

  BackendKind kind() const override { return BackendKind::kSqlite; }

  base::Result<Rows> Query(std::string_view sql, const Params& params) override {
    Rows rows;
    base::Status s = Step(sql, params, &rows);
    if (!s) return s.error();
    return rows;
  }

  base::Result<int64_t> Exec(std::string_view sql, const Params& params) override {
    base::Status s = Step(sql, params, nullptr);
    if (!s) return s.error();
    return static_cast<int64_t>(sqlite3_changes64(db_));
  }

  base::Status Run(std::string_view sql) override {
    // The statements that bracket every change are prepared once.
    if (sql == "BEGIN IMMEDIATE" || sql == "COMMIT" || sql == "ROLLBACK") return Step(sql, {}, nullptr);
    char* message = nullptr;
    const std::string text(sql);
    if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      std::string m = message != nullptr ? message : "sqlite error";
      sqlite3_free(message);
      return base::MakeError(base::ErrorCode::kIo, m);
    }
    return base::Status();
  }

  bool Alive() override { return Run("SELECT 1").ok(); }
  bool Lost() override { return false; }

 private:
  base::Result<sqlite3_stmt*> Prepared(std::string_view sql) {
    auto it = cache_.find(std::string(sql));
    if (it != cache_.end()) return it->second;
    const std::string text = ToSqliteParameters(sql);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db_, text.c_str(), static_cast<int>(text.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                           nullptr) != SQLITE_OK) {
      return base::MakeError(base::ErrorCode::kIo, sqlite3_errmsg(db_));
    }
    cache_.emplace(std::string(sql), stmt);
    return stmt;
  }

  base::Status Step(std::string_view sql, const Params& params, Rows* rows) {
    base::Result<sqlite3_stmt*> prepared = Prepared(sql);
    if (!prepared) return prepared.error();
    sqlite3_stmt* stmt = *prepared;
    struct Reset {
      sqlite3_stmt* s;
      ~Reset() {
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
      }
    } reset{stmt};
    for (size_t i = 0; i < params.size(); ++i) {
      const int at = static_cast<int>(i + 1);
      const SqlValue& v = params[i];
      int rc = SQLITE_OK;
      switch (v.kind) {
        case SqlValue::Kind::kNull: rc = sqlite3_bind_null(stmt, at); break;
        case SqlValue::Kind::kInt: rc = sqlite3_bind_int64(stmt, at, v.i); break;
        case SqlValue::Kind::kBlob:
          rc = sqlite3_bind_blob64(stmt, at, v.b.data(), v.b.size(), SQLITE_TRANSIENT);
          break;
      }
      if (rc != SQLITE_OK) return base::MakeError(base::ErrorCode::kIo, sqlite3_errmsg(db_));
    }
    while (true) {
      const int rc = sqlite3_step(stmt);
      if (rc == SQLITE_DONE) return base::Status();
      if (rc != SQLITE_ROW) return base::MakeError(base::ErrorCode::kIo, sqlite3_errmsg(db_));
      if (rows == nullptr) continue;
      Row row;
      const int n = sqlite3_column_count(stmt);
      row.reserve(static_cast<size_t>(n));
      for (int c = 0; c < n; ++c) {
        switch (sqlite3_column_type(stmt, c)) {
          case SQLITE_NULL: row.push_back(Null()); break;
          case SQLITE_INTEGER: row.push_back(Int(sqlite3_column_int64(stmt, c))); break;
          default: {
            const void* p = sqlite3_column_blob(stmt, c);
            const int len = sqlite3_column_bytes(stmt, c);
            row.push_back(Blob(std::string_view(static_cast<const char*>(p), p == nullptr ? 0 : len)));
          }
        }
      }
      rows->push_back(std::move(row));
    }
  }

  sqlite3* db_;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

}  // namespace

base::Result<std::unique_ptr<SqlBackend>> OpenSqlite(const std::string& path) {
  // The file holds passwords: made 0600 before SQLite opens it (its journal
  // files take the database file's mode).
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::MakeError(base::ErrorCode::kIo, "the database file cannot be opened");
  close(fd);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    std::string m = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close_v2(db);
    return base::MakeError(base::ErrorCode::kIo, m);
  }
  auto backend = std::make_unique<SqliteBackend>(db);
  sqlite3_busy_timeout(db, 10000);
  // A new file gets pages of 1 KB: an add changes a leaf of each table and
  // index and the pages of its new row, and the log takes every changed
  // page whole, so small pages make small commits (about a
  // quarter of the bytes an add logs with 4 KB pages). An existing file
  // keeps its page size (the pragma changes nothing there).
  // Write-ahead logging with synchronous NORMAL: a commit is in the log (in
  // the system's cache) when it returns, so a killed process loses nothing
  // committed; the log and the database are flushed at checkpoints, which
  // run once the log holds 32 MB rather than SQLite's 1000 pages, so that a
  // page changed by many commits is written and flushed once.
  for (const char* pragma : {"PRAGMA page_size=1024", "PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL"}) {
    base::Status s = backend->Run(pragma);
    if (!s) return s.error();
  }
  base::Result<Rows> page = backend->Query("PRAGMA page_size", {});
  if (!page) return page.error();
  const int64_t page_size = !page->empty() && !(*page)[0].empty() ? (*page)[0][0].AsInt() : 0;
  constexpr int64_t kCheckpointBytes = 32 << 20;
  const std::string checkpoint =
      "PRAGMA wal_autocheckpoint=" + std::to_string(page_size > 0 ? kCheckpointBytes / page_size : 8192);
  if (base::Status s = backend->Run(checkpoint); !s) return s.error();
  return std::unique_ptr<SqlBackend>(std::move(backend));
}

}  // namespace dbstore
