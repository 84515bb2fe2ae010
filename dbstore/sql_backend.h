// sql_backend.h - one SQL connection of the account-database library, on
// SQLite or PostgreSQL, behind one small interface.
//
// The library's statements are constant texts written with numbered
// parameters ($1, $2, ...); every value crosses as a bound parameter, never
// as SQL text. A value is NULL, a 64-bit integer or a byte string (stored
// as BLOB in SQLite and BYTEA in PostgreSQL, so any bytes, NUL included,
// round-trip and no text encoding is ever applied).
//
//   base::Result<std::unique_ptr<dbstore::SqlBackend>> db = dbstore::OpenBackend("accounts.db", "/srv/mail/");
//   if (!db) return;
//   base::Result<dbstore::Rows> rows =
//       (*db)->Query("SELECT record FROM ms_users WHERE domain = $1", {dbstore::Blob("example.com")});
//
// Policies:
// - The connection text chooses the backend (see include/db_entry.h). An
//   error message never holds the connection text nor a password it
//   carries, in any form libpq reads (WithoutPassword): the libraries'
//   messages are cleaned of both.
// - Begin/Commit/Rollback bracket a transaction; a backend object is used by
//   one thread at a time (the library serialises its calls).
// - Nothing throws.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace dbstore {

struct SqlValue {
  enum class Kind { kNull, kInt, kBlob };
  Kind kind = Kind::kNull;
  int64_t i = 0;
  std::string b;

  // The integer (0 for NULL, the decimal value of a blob that holds one).
  int64_t AsInt() const;
  // The bytes (empty for NULL, the decimal text of an integer).
  std::string AsBlob() const;
};

inline SqlValue Int(int64_t v) { return SqlValue{SqlValue::Kind::kInt, v, {}}; }
inline SqlValue Blob(std::string_view v) { return SqlValue{SqlValue::Kind::kBlob, 0, std::string(v)}; }
inline SqlValue Null() { return SqlValue{}; }

using Row = std::vector<SqlValue>;
using Rows = std::vector<Row>;
using Params = std::vector<SqlValue>;

enum class BackendKind { kSqlite, kPostgres };

class SqlBackend {
 public:
  virtual ~SqlBackend() = default;
  virtual BackendKind kind() const = 0;
  // Runs one statement with `params` bound to $1..$n; the rows it returned
  // (none for a statement that returns none). An error leaves the
  // transaction state as the database left it (PostgreSQL aborts an open
  // transaction; the caller rolls back).
  virtual base::Result<Rows> Query(std::string_view sql, const Params& params) = 0;
  // The number of rows a changing statement touched.
  virtual base::Result<int64_t> Exec(std::string_view sql, const Params& params) = 0;
  // Runs a statement of constant text with no parameters (DDL).
  virtual base::Status Run(std::string_view sql) = 0;
  // True when the server still answers (a trivial statement succeeds).
  virtual bool Alive() = 0;
  // True when the connection itself is gone (the server went away or
  // restarted): the object is of no further use, and a new connection may
  // succeed. Tested after a failed statement; SQLite never loses one.
  virtual bool Lost() = 0;

  base::Status Begin() { return Run(kind() == BackendKind::kSqlite ? "BEGIN IMMEDIATE" : "BEGIN"); }
  base::Status Commit() { return Run("COMMIT"); }
  void Rollback() { (void)Run("ROLLBACK"); }
};

// True when `connection` names a PostgreSQL server ("postgresql://",
// "postgres://" or "pg:" in front, case ignored).
bool IsPostgresConnection(std::string_view connection);

// `connection` with every password it holds replaced by "***" (found by
// store/config/connection_text.h as libpq reads the text): the
// password of a URI's user part ("user:secret@"), and the value of each
// "password" key word (key=value words) or URI query parameter ("?password=",
// "&password=", the name also percent-encoded), wherever a URI or key word
// stands in the text. Anything else stays as it is.
std::string RedactedConnection(std::string_view connection);
// Every password `connection` holds (the places RedactedConnection
// replaces), each as written and as libpq reads it (percent escapes
// decoded, quotes and their escapes taken off); none repeated, none empty.
std::vector<std::string> ConnectionPasswords(std::string_view connection);
// The first of them ("" when it names none).
std::string ConnectionPassword(std::string_view connection);
// `message` without the connection text and without its passwords: every
// occurrence of `connection` (also without a leading "pg:") becomes "(the
// connection text)", and every occurrence of a password of
// ConnectionPasswords or of `more_secrets` is replaced by a mark or cut
// out. Texts of fewer than 3 bytes are not looked for (they would blank
// out ordinary words; such a password is shown by nothing but the whole
// connection text).
std::string WithoutPassword(std::string message, std::string_view connection,
                            const std::vector<std::string>& more_secrets = {});

// Opens the database `connection` names. A SQLite name that is not
// absolute lies in `base_folder` (native form); an empty name is
// "accounts.db" there. The SQLite file is made when missing (mode 0600,
// 1 KB pages), with write-ahead logging and synchronous NORMAL: a committed change
// survives a kill of the process at any moment (the log is written before
// the commit returns); a power loss may take the last commits back, never
// leaving a torn database, as with the account file, which is not flushed
// either.
base::Result<std::unique_ptr<SqlBackend>> OpenBackend(std::string_view connection, std::string_view base_folder);

// Marks libpq, which db.so links, never to be unloaded. A load of libpq
// that connects sets up state its unload does not give back (about 210
// bytes a load, connection and unload with Debian 12's libpq 15, measured
// on libpq alone, with TLS and without), so a host that binds and releases
// db.so over and over grew without end. db.so calls it when it is loaded;
// db.so itself still unloads, and loading it again finds libpq in place.
void KeepPostgresLibraryLoaded();

// The two backends; OpenBackend picks one.
base::Result<std::unique_ptr<SqlBackend>> OpenSqlite(const std::string& path);
base::Result<std::unique_ptr<SqlBackend>> OpenPostgres(const std::string& conninfo);

}  // namespace dbstore
