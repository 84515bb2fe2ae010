// account_db_peer.h - the account-database library in a test installation,
// on SQLite or on the PostgreSQL server of tests/pg_peer.sh.
//
// CTest starts one PostgreSQL server for the whole run (the fixture
// "pg_peer", tests/pg_peer.sh) and writes its state file where the build
// names it (MAILSUITE_PG_STATE_FILE, or the environment's
// MAILSUITE_PG_STATE); PgConnectionForTest reads the connection text from
// it. Without a server the PostgreSQL cases are skipped, except under
// CI=true, where they fail.
//
//   std::string conn;
//   if (!account_db_peer::PgConnectionForTest(&conn)) GTEST_SKIP() << conn;
//   ASSERT_TRUE(account_db_peer::UseDatabaseStore(inst.path(), conn));  // mode 2 on that database
//
// For tests only.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/test_support.h"

namespace account_db_peer {

enum class Store { kFile, kSqlite, kPostgres };

inline const char* StoreName(Store s) {
  return s == Store::kFile ? "file" : s == Store::kSqlite ? "sqlite" : "postgres";
}

inline bool InCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

// True with the connection text in `*out`; false with the reason in `*out`.
inline bool PgConnectionForTest(std::string* out) {
  const char* state = std::getenv("MAILSUITE_PG_STATE");
#ifdef MAILSUITE_PG_STATE_FILE
  if (state == nullptr) state = MAILSUITE_PG_STATE_FILE;
#endif
  if (state == nullptr || access(state, R_OK) != 0) {
    *out = "no PostgreSQL server (tests/pg_peer.sh did not start one)";
    return false;
  }
  const std::string text = base::ReadFileForTest(state);
  const size_t tab = text.find('\t');
  const size_t nl = text.find('\n');
  if (tab == std::string::npos || nl == std::string::npos) {
    *out = "the PostgreSQL state file is malformed";
    return false;
  }
  *out = text.substr(tab + 1, nl - tab - 1);
  return true;
}

// Puts the built db.so (or the module `library`) into `install` (as a
// link), as the management library finds it.
inline void InstallLibrary(const std::string& install, const std::string& library = MAILSUITE_DB_SO) {
  std::filesystem::remove(install + "/db.so");
  std::filesystem::create_symlink(library, install + "/db.so");
}

}  // namespace account_db_peer

// Skips (or, under CI=true, fails) the running test when no PostgreSQL
// server is there; else sets `conn`.
#define ACCOUNT_DB_NEED_PG(conn)                          \
  do {                                                    \
    if (!account_db_peer::PgConnectionForTest(&(conn))) { \
      if (account_db_peer::InCi()) FAIL() << (conn);      \
      GTEST_SKIP() << (conn);                             \
    }                                                     \
  } while (0)

#include <atomic>
#include <memory>

#include "dbstore/account_db.h"
#include "dbstore/sql_backend.h"

namespace account_db_peer {

// A database of its own on the test server, for one test: made on
// construction (CREATE DATABASE, a name from the process id and a
// counter), dropped on destruction. `connection()` is empty when it could
// not be made (`why()` says why).
class PgDatabase {
 public:
  explicit PgDatabase(const std::string& server) {
    static std::atomic<int> counter{0};
    name_ = "t" + std::to_string(getpid()) + "_" + std::to_string(counter++);
    base::Result<std::unique_ptr<dbstore::SqlBackend>> admin = dbstore::OpenBackend(server, "/");
    if (!admin) {
      why_ = admin.error().message;
      return;
    }
    // The name is made of digits and letters above, never of outside text.
    base::Status made = (*admin)->Run("CREATE DATABASE " + name_);
    if (!made) {
      why_ = made.error().message;
      return;
    }
    server_ = server;
    connection_ = server.substr(0, server.rfind('/') + 1) + name_;
  }
  ~PgDatabase() {
    if (connection_.empty()) return;
    base::Result<std::unique_ptr<dbstore::SqlBackend>> admin = dbstore::OpenBackend(server_, "/");
    if (admin) (void)(*admin)->Run("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  }
  const std::string& connection() const { return connection_; }
  const std::string& why() const { return why_; }

 private:
  std::string name_, server_, connection_, why_;
};

// The PostgreSQL database of one installation of `store`: one of its own on
// the test server (or on the server `server` names) for kPostgres (none
// when no server is there), none for the other stores. `connection()` is
// empty without one.
class StoreDatabase {
 public:
  explicit StoreDatabase(Store store, std::string server = {}) {
    if (store != Store::kPostgres) return;
    if (server.empty() && !PgConnectionForTest(&server)) return;
    db_ = std::make_unique<PgDatabase>(server);
  }
  std::string connection() const { return db_ ? db_->connection() : std::string(); }

 private:
  std::unique_ptr<PgDatabase> db_;
};

}  // namespace account_db_peer

// Makes a database of its own on the test server in `db` (a
// std::unique_ptr<account_db_peer::PgDatabase>) and sets `into` to its
// connection text; skips (or, under CI=true, fails) the running test as
// ACCOUNT_DB_NEED_PG does, and fails it when the database cannot be made.
#define ACCOUNT_DB_NEW_PG(db, into)                                  \
  do {                                                               \
    std::string pg_server;                                           \
    ACCOUNT_DB_NEED_PG(pg_server);                                   \
    (db) = std::make_unique<account_db_peer::PgDatabase>(pg_server); \
    ASSERT_FALSE((db)->connection().empty()) << (db)->why();         \
    (into) = (db)->connection();                                     \
  } while (0)

#include "api/library.h"
#include "api/settings_exports.h"
#include "store/domains/domains.h"

namespace account_db_peer {

// Stores the accounts of the installation at `install` (loaded by the
// caller) in db.so on `connection` (storage mode 2), saves the settings and
// loads them again through a fresh Init, which binds the library (db.so,
// or the module `library`).
inline ::testing::AssertionResult UseDatabaseStore(const std::string& install, const std::string& connection,
                                                   const std::string& library = MAILSUITE_DB_SO) {
  InstallLibrary(install, library);
  const uint8_t mode = 2;
  if (api::SetConfigSettingImpl(117, &mode, 1) != 0) return ::testing::AssertionFailure() << "storage mode refused";
  if (api::SetConfigSettingImpl(97, connection.data(), static_cast<int32_t>(connection.size())) != 0)
    return ::testing::AssertionFailure() << "connection text refused";
  if (api::SaveConfigNow() != 0) return ::testing::AssertionFailure() << "the settings were not saved";
  api::ResetLibraryForTest();
  if (api::InitLibrary(install) != 0) return ::testing::AssertionFailure() << "Init failed";
  if (!store::IsDatabaseMode()) return ::testing::AssertionFailure() << "db.so was not bound";
  return ::testing::AssertionSuccess();
}

}  // namespace account_db_peer
