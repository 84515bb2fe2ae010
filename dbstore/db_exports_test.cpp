// The entry points of db.so as the management library calls them: the
// built module loaded with dlopen, on a SQLite file and on the PostgreSQL
// server of tests/pg_peer.sh (skipped without one, failed under CI=true).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "base/crypto/md5.h"
#include "base/test_support.h"
#include "dbstore/account_db.h"
#include "dbstore/sql_backend.h"
#include "include/db_entry.h"
#include "store/accounts/account_record.h"
#include "store/config/record_serial.h"
#include "store/logins/password_cipher.h"
#include "tests/account_db_peer.h"

namespace {

using account_db_peer::Store;
namespace uo = store::user_offset;

DbShortString S(std::string_view text) {
  DbShortString s{};
  s.len = static_cast<uint8_t>(std::min<size_t>(text.size(), 255));
  std::memcpy(s.text, text.data(), s.len);
  return s;
}
std::string Text(const DbShortString& s) { return std::string(s.text, s.len); }

// The entry points of one loaded db.so.
struct Db {
  void* handle = nullptr;
  template <typename Fn>
  Fn F(const char* name) const {
    return reinterpret_cast<Fn>(dlsym(handle, name));
  }
#define DB_FN(name) decltype(&::name) name = nullptr
  DB_FN(DBSetConnection);
  DB_FN(DBDoneConnection);
  DB_FN(DBAddDomain);
  DB_FN(DBSetDomain);
  DB_FN(DBGetDomain);
  DB_FN(DBDeleteDomain);
  DB_FN(DBRenameDomain);
  DB_FN(DBSetDomainIP);
  DB_FN(DBGetDomainCount);
  DB_FN(DBGetDomains);
  DB_FN(DBSaveUsers);
  DB_FN(DBGetUsers);
  DB_FN(DBGetUsersIndex);
  DB_FN(DBDeleteUsers);
  DB_FN(DBGetLocalUser);
  DB_FN(DBGetMailBoxUser);
  DB_FN(DBFindUserString);
  DB_FN(DBInitUsers);
  DB_FN(DBNextUser);
  DB_FN(DBDoneUsers);
  DB_FN(DBCheckNewAlias);
  DB_FN(DBCheckForMailbox);
  DB_FN(DBDoLog);
  DB_FN(DBSenderChallenge);
  DB_FN(DBAddSenderChallenge);
  DB_FN(DBSetSenderChallenge);
  DB_FN(DBChallengeGetList);
  DB_FN(DBChallengeFreeList);
  DB_FN(DBChallengeDeleteEmail);
  DB_FN(DBGLGet);
  DB_FN(DBGLSet);
  DB_FN(DBGLDeleteOld);
  DB_FN(DBGetErrorString);
  DB_FN(DBGetUserSerials);
  DB_FN(DBGetUserBySerial);
  DB_FN(DBGetFolderClash);
  DB_FN(DBGetTotalUsers);
  DB_FN(DBCheckConnection);
  DB_FN(DBEmailFile);
  DB_FN(DBRemoveEmailList);
#undef DB_FN
};

std::string Record(const std::string& aliases, const std::string& password, const std::string& mailbox = "",
                   uint8_t kind = 0, const std::string& name = "") {
  std::string r(store::kUserRecordSize, '\0');
  auto put = [&r](uint32_t offset, const std::string& text) {
    r[offset] = static_cast<char>(text.size());
    std::memcpy(&r[offset + 1], text.data(), text.size());
  };
  r[uo::kAccountType] = static_cast<char>(kind);
  put(uo::kAliases, aliases);
  put(uo::kName, name);
  if (kind == 0) {
    put(uo::kMailbox, mailbox.empty() ? aliases.substr(0, aliases.find(';')) : mailbox);
    put(uo::kPassword, password);
  }
  return r;
}
std::string AliasesOf(const uint8_t* record) {
  return std::string(reinterpret_cast<const char*>(record) + uo::kAliases + 1, record[uo::kAliases]);
}

class DbExportsTest : public ::testing::TestWithParam<Store> {
 protected:
  void SetUp() override {
    connection_ = dir_.path() + "/accounts.db";
    if (GetParam() == Store::kPostgres) ACCOUNT_DB_NEW_PG(pg_, connection_);
    db_.handle = dlopen(MAILSUITE_DB_SO, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(db_.handle, nullptr) << dlerror();
#define DB_BIND(name) db_.name = db_.F<decltype(&::name)>(#name)
    DB_BIND(DBSetConnection);
    DB_BIND(DBGetUserSerials);
    DB_BIND(DBGetUserBySerial);
    DB_BIND(DBGetFolderClash);
    DB_BIND(DBDoneConnection);
    DB_BIND(DBAddDomain);
    DB_BIND(DBSetDomain);
    DB_BIND(DBGetDomain);
    DB_BIND(DBDeleteDomain);
    DB_BIND(DBRenameDomain);
    DB_BIND(DBSetDomainIP);
    DB_BIND(DBGetDomainCount);
    DB_BIND(DBGetDomains);
    DB_BIND(DBSaveUsers);
    DB_BIND(DBGetUsers);
    DB_BIND(DBGetUsersIndex);
    DB_BIND(DBDeleteUsers);
    DB_BIND(DBGetLocalUser);
    DB_BIND(DBGetMailBoxUser);
    DB_BIND(DBFindUserString);
    DB_BIND(DBInitUsers);
    DB_BIND(DBNextUser);
    DB_BIND(DBDoneUsers);
    DB_BIND(DBCheckNewAlias);
    DB_BIND(DBCheckForMailbox);
    DB_BIND(DBDoLog);
    DB_BIND(DBSenderChallenge);
    DB_BIND(DBAddSenderChallenge);
    DB_BIND(DBSetSenderChallenge);
    DB_BIND(DBChallengeGetList);
    DB_BIND(DBChallengeFreeList);
    DB_BIND(DBChallengeDeleteEmail);
    DB_BIND(DBGLGet);
    DB_BIND(DBGLSet);
    DB_BIND(DBGLDeleteOld);
    DB_BIND(DBGetErrorString);
    DB_BIND(DBGetTotalUsers);
    DB_BIND(DBCheckConnection);
    DB_BIND(DBEmailFile);
    DB_BIND(DBRemoveEmailList);
#undef DB_BIND
    const DbShortString c = S(connection_);
    db_.DBSetConnection(&c);
  }
  void TearDown() override {
    if (db_.handle == nullptr) return;
    db_.DBDoneConnection();
    dlclose(db_.handle);
  }

  bool Save(const std::string& domain, const std::string& record, int32_t index) {
    const DbShortString d = S(domain);
    return db_.DBSaveUsers(&d, reinterpret_cast<const uint8_t*>(record.data()), index) != 0;
  }
  // "count:alias0,alias1,..." of a domain.
  std::string Accounts(const std::string& domain) {
    const DbShortString d = S(domain);
    uint8_t rec[store::kUserRecordSize];
    const int32_t n = db_.DBGetUsers(&d, rec, -1);
    std::string out = std::to_string(n) + ":";
    for (int32_t i = 0; i < n; ++i) {
      db_.DBGetUsers(&d, rec, i);
      out += AliasesOf(rec) + ",";
    }
    return out;
  }
  std::string Login(int32_t method, const std::string& login, const std::string& password,
                    const std::string& challenge = "", const std::string& ip = "", bool require = false) {
    const DbShortString l = S(login), p = S(password), i = S(ip);
    DbShortString d = S(challenge);
    uint8_t rec[store::kUserRecordSize];
    if (!db_.DBGetMailBoxUser(method, &l, &p, rec, &d, &i, require ? 1 : 0)) return "-";
    return AliasesOf(rec) + "@" + Text(d);
  }

  base::TempDirForTest dir_;
  std::string connection_;
  std::unique_ptr<account_db_peer::PgDatabase> pg_;
  Db db_;
};

TEST_P(DbExportsTest, DomainsAndTheirAccounts) {
  for (const char* name : {"Example.COM", "other.org", "third.net"}) {
    const DbShortString n = S(name);
    ASSERT_TRUE(db_.DBAddDomain(&n)) << name;
  }
  const DbShortString ex = S("example.com"), other = S("other.org"), third = S("third.net");
  EXPECT_TRUE(db_.DBAddDomain(&ex)) << "adding a domain that exists is done already";
  EXPECT_EQ(db_.DBGetDomainCount(), 3);
  std::string record(913, '\0');
  record[0] = 7;
  record[912] = 'z';
  EXPECT_TRUE(db_.DBSetDomain(&other, reinterpret_cast<const uint8_t*>(record.data())));
  std::string got(913, '#');
  EXPECT_TRUE(db_.DBGetDomain(&other, reinterpret_cast<uint8_t*>(got.data())));
  EXPECT_EQ(got, record);
  const DbShortString list = S("192.0.2.1;192.0.2.2");
  EXPECT_TRUE(db_.DBSetDomainIP(&other, &list));
  const DbShortString nowhere = S("nowhere.test");
  EXPECT_FALSE(db_.DBSetDomainIP(&nowhere, &list));
  std::string entries(4 * 96, '#');
  db_.DBGetDomains(reinterpret_cast<uint8_t*>(entries.data()), 4);
  EXPECT_EQ(entries.substr(0, 12), std::string("\x0b" "example.com"));
  EXPECT_EQ(entries.substr(92, 4), std::string(4, '\0')) << "no binding";
  EXPECT_EQ(entries.substr(96, 10), std::string("\x09" "other.org"));
  EXPECT_EQ(entries.substr(96 + 92, 4), std::string(4, '\xff')) << "a bound domain carries the list mark";
  EXPECT_EQ(entries.substr(3 * 96), std::string(96, '\0')) << "entries past the count are zero";

  ASSERT_TRUE(Save("example.com", Record("john;j.doe", "pw"), -1));
  ASSERT_TRUE(Save("third.net", Record("ann", "pw"), -1));
  EXPECT_FALSE(db_.DBRenameDomain(&ex, &third)) << "the new name is another domain's";
  const DbShortString renamed = S("renamed.com");
  EXPECT_TRUE(db_.DBRenameDomain(&ex, &renamed));
  EXPECT_EQ(Accounts("renamed.com"), "1:john;j.doe,") << "the accounts move with their domain";
  EXPECT_EQ(Accounts("example.com"), "0:");
  const DbShortString address = S("J.Doe@Renamed.com");
  uint8_t rec[store::kUserRecordSize];
  EXPECT_TRUE(db_.DBGetLocalUser(&address, rec)) << "the aliases move too";
  EXPECT_TRUE(db_.DBDeleteDomain(&third));
  EXPECT_EQ(Accounts("third.net"), "0:") << "a deleted domain's accounts go with it";
  EXPECT_EQ(db_.DBGetDomainCount(), 2);
  EXPECT_EQ(db_.DBGetTotalUsers(), 1);
}

TEST_P(DbExportsTest, AccountsKeepDenseNumbersAndHostileTextsStayData) {
  const std::string hostile = "x'); DROP TABLE ms_users; --";
  const std::string with_nul = std::string("nul\0byte", 8);
  ASSERT_TRUE(Save("example.com", Record("a0", "p0"), -1));
  ASSERT_TRUE(Save("example.com", Record(hostile, "p1"), -1));
  ASSERT_TRUE(Save("example.com", Record(with_nul, "p2"), 2)) << "the count appends too";
  ASSERT_TRUE(Save("example.com", Record("a3;shared", "p3"), -1));
  EXPECT_FALSE(Save("example.com", Record("late", "p"), 9)) << "past the end";
  EXPECT_FALSE(Save("example.com", Record("late", "p"), -2));
  EXPECT_EQ(Accounts("example.com"), "4:a0," + hostile + "," + with_nul + ",a3;shared,");

  const DbShortString d = S("example.com");
  struct IndexCase {
    std::string aliases;
    int32_t want;
  };
  const IndexCase index_cases[] = {
      {"A3", 3}, {"zz;SHARED", 3}, {hostile, 1}, {with_nul, 2}, {"nobody", -1}, {"", -1}, {" a0 ", 0}};
  for (const IndexCase& c : index_cases) {
    const DbShortString a = S(c.aliases);
    EXPECT_EQ(db_.DBGetUsersIndex(&d, &a), c.want) << c.aliases;
    EXPECT_EQ(db_.DBCheckNewAlias(&d, &a) != 0, c.want < 0) << c.aliases;
  }

  // A delete renumbers the accounts behind; it goes to the domain of this
  // thread's last DBGetUsers.
  uint8_t rec[store::kUserRecordSize];
  const DbShortString other = S("other.org");
  ASSERT_EQ(db_.DBGetUsers(&d, rec, 1), 4);
  ASSERT_TRUE(db_.DBDeleteUsers(1));
  EXPECT_EQ(Accounts("example.com"), "3:a0," + with_nul + ",a3;shared,");
  EXPECT_EQ(db_.DBGetUsers(&other, rec, 0), 0);
  EXPECT_FALSE(db_.DBDeleteUsers(0)) << "other.org has no account 0";
  EXPECT_EQ(Accounts("example.com"), "3:a0," + with_nul + ",a3;shared,");
  const DbShortString gone = S(hostile);
  EXPECT_EQ(db_.DBGetUsersIndex(&d, &gone), -1) << "the deleted account's aliases are gone";
  ASSERT_EQ(db_.DBGetUsers(&d, rec, 0), 3);
  ASSERT_TRUE(db_.DBDeleteUsers(2));
  ASSERT_TRUE(Save("example.com", Record("a4", "p4"), 0)) << "an overwrite";
  EXPECT_EQ(Accounts("example.com"), "2:a4," + with_nul + ",");
  const DbShortString a0 = S("a0");
  EXPECT_EQ(db_.DBGetUsersIndex(&d, &a0), -1) << "an overwrite replaces the aliases";

  // The walk delivers every account from the start count on, in a domain
  // the database knows.
  ASSERT_TRUE(db_.DBAddDomain(&d));
  ASSERT_TRUE(Save("example.com", Record("a5", "p5"), -1));
  struct WalkCase {
    int32_t start;
    std::string want;
  };
  for (const WalkCase& c : {WalkCase{0, "0a4,1" + with_nul + ",2a5,"}, WalkCase{2, "2a5,"}, WalkCase{5, ""}}) {
    DbUserEnum h{};
    ASSERT_TRUE(db_.DBInitUsers(&d, &h, -1, c.start));
    std::string walked;
    while (db_.DBNextUser(&h) == 0) walked += std::to_string(h.index) + AliasesOf(h.record) + ",";
    db_.DBDoneUsers(&h);
    EXPECT_EQ(h.cursor, nullptr);
    EXPECT_EQ(walked, c.want) << "start " << c.start;
  }
  DbUserEnum none{};
  const DbShortString unknown = S("unknown.org");
  EXPECT_FALSE(db_.DBInitUsers(&unknown, &none, -1, 0)) << "a domain the database does not know";
}

// The domain and account tables as earlier versions made them; `extra`
// adds columns to the account table (", serial BIGINT").
std::string EarlierDomainsTable(bool pg) {
  const std::string blob = pg ? "BYTEA" : "BLOB", integer = pg ? "BIGINT" : "INTEGER";
  return "CREATE TABLE ms_domains (name " + blob + " PRIMARY KEY, pos " + integer + " NOT NULL, ip " + blob +
         " NOT NULL, record " + blob + " NOT NULL)";
}
std::string EarlierUsersTable(bool pg, const std::string& extra) {
  const std::string blob = pg ? "BYTEA" : "BLOB", integer = pg ? "BIGINT" : "INTEGER";
  return "CREATE TABLE ms_users (id " + std::string(pg ? "BIGSERIAL PRIMARY KEY" : "INTEGER PRIMARY KEY") +
         ", domain " + blob + " NOT NULL, pos " + integer + " NOT NULL, mailbox " + blob + " NOT NULL, name " + blob +
         " NOT NULL, kind " + integer + " NOT NULL, record " + blob + " NOT NULL" + extra + ")";
}

// A database made by an earlier version: alias rows in a rowid table with
// an index by (domain, alias) and one by account, records stored whole.
// Every call works on it as on the current form, and it keeps its form.
TEST_P(DbExportsTest, ADatabaseOfTheEarlierFormKeepsWorking) {
  const bool pg = GetParam() == Store::kPostgres;
  base::Result<std::unique_ptr<dbstore::SqlBackend>> b = dbstore::OpenBackend(connection_, dir_.path());
  ASSERT_TRUE(b) << b.error().message;
  dbstore::SqlBackend& raw = **b;
  const std::string integer = pg ? "BIGINT" : "INTEGER", blob = pg ? "BYTEA" : "BLOB";
  const std::string earlier[] = {
      EarlierDomainsTable(pg),
      EarlierUsersTable(pg, ""),
      "CREATE UNIQUE INDEX ms_users_pos ON ms_users (domain, pos)",
      "CREATE INDEX ms_users_mailbox ON ms_users (mailbox)",
      "CREATE TABLE ms_aliases (user_id " + integer + " NOT NULL, domain " + blob + " NOT NULL, alias " + blob +
          " NOT NULL)",
      "CREATE INDEX ms_aliases_key ON ms_aliases (domain, alias)",
      "CREATE INDEX ms_aliases_user ON ms_aliases (user_id)",
  };
  for (const std::string& sql : earlier) ASSERT_TRUE(raw.Run(sql).ok()) << sql;
  ASSERT_TRUE(raw.Exec("INSERT INTO ms_domains (name, pos, ip, record) VALUES ($1, 0, $2, $3)",
                       {dbstore::Blob("example.com"), dbstore::Blob(""), dbstore::Blob(std::string(913, '\0'))}));
  const std::string accounts[][2] = {{"ann;a.one", "pw-ann"}, {"bob", "pw-bob"}, {"cid;c.three", "pw-cid"}};
  for (int i = 0; i < 3; ++i) {
    const std::string record = Record(accounts[i][0], accounts[i][1]);
    const int64_t id = 100 + i;
    ASSERT_TRUE(raw.Exec(
        "INSERT INTO ms_users (id, domain, pos, mailbox, name, kind, record) "
        "VALUES ($1, $2, $3, $4, $5, 0, $6)",
        {dbstore::Int(id), dbstore::Blob("example.com"), dbstore::Int(i),
         dbstore::Blob(accounts[i][0].substr(0, accounts[i][0].find(';'))), dbstore::Blob(""), dbstore::Blob(record)}));
    for (const std::string& alias : dbstore::AliasItems(accounts[i][0])) {
      ASSERT_TRUE(raw.Exec("INSERT INTO ms_aliases (user_id, domain, alias) VALUES ($1, $2, $3)",
                           {dbstore::Int(id), dbstore::Blob("example.com"), dbstore::Blob(alias)}));
    }
  }

  const DbShortString d = S("example.com");
  EXPECT_EQ(Accounts("example.com"), "3:ann;a.one,bob,cid;c.three,");
  EXPECT_EQ(Login(0, "bob", "pw-bob"), "bob@example.com");
  const DbShortString three = S("C.Three");
  EXPECT_EQ(db_.DBGetUsersIndex(&d, &three), 2);
  ASSERT_TRUE(Save("example.com", Record("ann;a.uno", "pw-ann"), 0)) << "an overwrite";
  ASSERT_TRUE(Save("example.com", Record("dan", "pw-dan"), -1)) << "an add";
  uint8_t rec[store::kUserRecordSize];
  ASSERT_EQ(db_.DBGetUsers(&d, rec, 1), 4);
  ASSERT_TRUE(db_.DBDeleteUsers(1)) << "bob goes";
  EXPECT_EQ(Accounts("example.com"), "3:ann;a.uno,cid;c.three,dan,");
  struct Probe {
    const char* alias;
    int32_t index;
  };
  for (const Probe& p :
       {Probe{"a.one", -1}, Probe{"a.uno", 0}, Probe{"bob", -1}, Probe{"c.three", 1}, Probe{"dan", 2}}) {
    const DbShortString a = S(p.alias);
    EXPECT_EQ(db_.DBGetUsersIndex(&d, &a), p.index) << p.alias;
  }
  EXPECT_EQ(Login(0, "dan", "pw-dan"), "dan@example.com");
  EXPECT_EQ(Login(0, "bob", "pw-bob"), "-");

  // The alias rows are exactly the items of each record; the records read
  // back whole, also those the library stored without their zero tail.
  base::Result<dbstore::Rows> rows = raw.Query(
      "SELECT u.pos, a.alias FROM ms_aliases a JOIN ms_users u ON "
      "u.id = a.user_id ORDER BY u.pos, a.alias",
      {});
  ASSERT_TRUE(rows);
  std::string pairs;
  for (const dbstore::Row& row : *rows) pairs += std::to_string(row[0].AsInt()) + row[1].AsBlob() + ",";
  EXPECT_EQ(pairs, "0a.uno,0ann,1c.three,1cid,2dan,");
  base::Result<dbstore::Rows> sizes = raw.Query("SELECT pos, length(record) FROM ms_users ORDER BY pos", {});
  ASSERT_TRUE(sizes);
  ASSERT_EQ(sizes->size(), 3u);
  EXPECT_EQ((*sizes)[1][1].AsInt(), 2848) << "a row of the earlier version stays as it was";
  EXPECT_LT((*sizes)[2][1].AsInt(), 2848) << "a new row is stored without its zero tail";
  ASSERT_EQ(db_.DBGetUsers(&d, rec, 2), 3);
  // A record given without a serial is known by its alias's.
  std::string want = Record("dan", "pw-dan");
  store::PutSerial(reinterpret_cast<std::byte*>(want.data()) + store::user_offset::kSerial, store::AliasSerial("dan"));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(rec), sizeof rec), want);
  uint64_t serials[4] = {};
  int64_t state = -1;
  EXPECT_EQ(db_.DBGetUserSerials(&d, 0, serials, 4, &state), 3);
  EXPECT_EQ(serials[0], store::AliasSerial("ann")) << "a row of the earlier form has its alias's serial";
  EXPECT_EQ(serials[2], store::AliasSerial("dan"));
  EXPECT_EQ(state, 1) << "one delete so far";
  EXPECT_EQ(db_.DBGetUserBySerial(&d, store::AliasSerial("cid"), rec), 1);
  base::Result<dbstore::Rows> index =
      raw.Query(pg ? "SELECT 1 FROM pg_indexes WHERE indexname = 'ms_aliases_user'"
                   : "SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = 'ms_aliases_user'",
                {});
  ASSERT_TRUE(index);
  EXPECT_EQ(index->size(), 1u) << "the earlier form is kept";
}

// The folder clash answer on a database made before the folder key
// column: opening it adds the column and its index and keys every row;
// a row an older library adds afterwards (no key) is still met.
TEST_P(DbExportsTest, FolderClashesOnADatabaseMadeBeforeFolderKeys) {
  const bool pg = GetParam() == Store::kPostgres;
  base::Result<std::unique_ptr<dbstore::SqlBackend>> b = dbstore::OpenBackend(connection_, dir_.path());
  ASSERT_TRUE(b) << b.error().message;
  dbstore::SqlBackend& raw = **b;
  const std::string earlier[] = {
      EarlierDomainsTable(pg),
      EarlierUsersTable(pg, std::string(", serial ") + (pg ? "BIGINT" : "INTEGER")),
      "CREATE UNIQUE INDEX ms_users_pos ON ms_users (domain, pos)",
  };
  for (const std::string& sql : earlier) ASSERT_TRUE(raw.Run(sql).ok()) << sql;
  // An older library's add: no folder key.
  auto add_row = [&raw](int32_t pos, const std::string& alias, const std::string& folder, uint8_t kind) {
    std::string record = Record(alias, "pw", "", kind);
    record[uo::kMailboxFolder] = static_cast<char>(folder.size());
    std::memcpy(&record[uo::kMailboxFolder + 1], folder.data(), folder.size());
    return raw
        .Exec("INSERT INTO ms_users (domain, pos, mailbox, name, kind, record) VALUES ($1, $2, $3, $4, $5, $6)",
              {dbstore::Blob("example.com"), dbstore::Int(pos), dbstore::Blob(alias), dbstore::Blob(""),
               dbstore::Int(kind), dbstore::Blob(record)})
        .ok();
  };
  ASSERT_TRUE(raw.Exec("INSERT INTO ms_domains (name, pos, ip, record) VALUES ($1, 0, $2, $3)",
                       {dbstore::Blob("example.com"), dbstore::Blob(""), dbstore::Blob(std::string(913, '\0'))}));
  ASSERT_TRUE(add_row(0, "ann", "example.com\\Ann\\", 0));
  ASSERT_TRUE(add_row(1, "news", "example.com\\news\\", 1)) << "a list: those bytes are no folder";

  const DbShortString d = S("example.com");
  auto clash = [&](const char* folder, const char* own = "") {
    const DbShortString f = S(folder), o = S(own);
    return db_.DBGetFolderClash(&d, &f, &o);
  };
  EXPECT_EQ(clash("example.com/ann"), 1) << "the row of the earlier form has its key";
  EXPECT_EQ(clash("example.com\\news"), 0);
  base::Result<dbstore::Rows> keys = raw.Query("SELECT pos, folder FROM ms_users ORDER BY pos", {});
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ((*keys)[0][1].AsBlob(), "example.com\\ann");
  EXPECT_EQ((*keys)[1][1].kind, dbstore::SqlValue::Kind::kBlob);
  EXPECT_EQ((*keys)[1][1].AsBlob(), "");
  base::Result<dbstore::Rows> index =
      raw.Query(pg ? "SELECT 1 FROM pg_indexes WHERE indexname = 'ms_users_folder'"
                   : "SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = 'ms_users_folder'",
                {});
  ASSERT_TRUE(index);
  EXPECT_EQ(index->size(), 1u);

  // Added by an older library while this one has the database open.
  ASSERT_TRUE(add_row(2, "bob", "example.com\\bob\\", 0));
  EXPECT_EQ(clash("example.com\\BOB\\inbox"), 2) << "a row without a key is read whole";
  EXPECT_EQ(clash("example.com\\bob", "example.com\\bob"), 0) << "its own folder";
  EXPECT_EQ(clash("example.com"), 3) << "ann's, the lowest-numbered of those it holds";
  EXPECT_EQ(clash("example.com\\bobby"), 0);
  // A save through this library keys the row.
  std::string bob = Record("bob", "pw");
  ASSERT_TRUE(Save("example.com", bob, 2));
  EXPECT_EQ(clash("example.com\\bob"), 0) << "bob's folder is gone";
}

TEST_P(DbExportsTest, LoginsByMethodDomainAndAddress) {
  for (const char* name : {"example.com", "bound.org"}) {
    const DbShortString n = S(name);
    ASSERT_TRUE(db_.DBAddDomain(&n));
  }
  base::Result<std::string> ciphered = store::EncipherPassword("s3cret");
  ASSERT_TRUE(ciphered.ok());
  ASSERT_TRUE(Save("example.com", Record("john;j.doe", "pw-john"), -1));
  ASSERT_TRUE(Save("example.com", Record("ann", *ciphered), -1));
  ASSERT_TRUE(Save("example.com", Record("list", "", "", 1), -1));
  std::string disabled = Record("off", "pw-off");
  disabled[uo::kAuthMode] = 3;
  ASSERT_TRUE(Save("example.com", disabled, -1));
  ASSERT_TRUE(Save("bound.org", Record("bob", "pw-bob"), -1));
  const DbShortString bound = S("bound.org"), addresses = S("192.0.2.7;192.0.2.8");
  ASSERT_TRUE(db_.DBSetDomainIP(&bound, &addresses));

  const std::string cram = base::HMACMD5Hex("pw-john", "<1.2@host>");
  struct Case {
    const char* what;
    int32_t method;
    std::string login, password, challenge, ip;
    bool require;
    std::string want;
  };
  const Case cases[] = {
      {"plain", 0, "john", "pw-john", "", "", false, "john;j.doe@example.com"},
      {"a wrong password", 0, "john", "pw-JOHN", "", "", false, "-"},
      {"an empty password", 0, "john", "", "", "", false, "-"},
      {"an alias is no mailbox name", 0, "j.doe", "pw-john", "", "", false, "-"},
      {"a stored cipher password", 0, "ann", "s3cret", "", "", false, "ann@example.com"},
      {"CRAM-MD5", 2, "john", cram, "<1.2@host>", "", false, "john;j.doe@example.com"},
      {"CRAM-MD5 in upper case", 2, "john", base::UpperAscii(cram), "<1.2@host>", "", false, "-"},
      {"the domain required: the alias in that domain", 0, "j.doe@example.com", "pw-john", "", "", true,
       "john;j.doe@example.com"},
      {"the domain required, no domain given", 0, "john", "pw-john", "", "", true, "-"},
      {"the domain required, another domain", 0, "john@bound.org", "pw-john", "", "", true, "-"},
      {"a list never logs in", 0, "list", "", "", "", false, "-"},
      {"a disabled login", 0, "off", "pw-off", "", "", false, "-"},
      {"a bound domain on its address", 0, "bob", "pw-bob", "", "192.0.2.8", false, "bob@bound.org"},
      {"a bound domain on another address", 0, "bob", "pw-bob", "", "198.51.100.1", false, "-"},
      {"no address known", 0, "bob", "pw-bob", "", "", false, "bob@bound.org"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Login(c.method, c.login, c.password, c.challenge, c.ip, c.require), c.want) << c.what;
  }

  const DbShortString mailbox = S("JOHN"), password = S("pw-john"), own = S("john"), other = S("zed"),
                      ex = S("example.com");
  EXPECT_FALSE(db_.DBCheckForMailbox(&mailbox, &password, &own, 0, &ex)) << "the account being saved";
  EXPECT_TRUE(db_.DBCheckForMailbox(&mailbox, &password, &other, 0, &ex)) << "another account's login";
  const DbShortString wrong = S("nope");
  EXPECT_FALSE(db_.DBCheckForMailbox(&mailbox, &wrong, &other, 0, &ex));
  const DbShortString text = S("DOE");
  uint8_t rec[store::kUserRecordSize];
  DbShortString dom{};
  EXPECT_FALSE(db_.DBFindUserString(&text, rec, &dom)) << "no account has that name";
}

TEST_P(DbExportsTest, ChallengeStatesGlobalListsAndLogLines) {
  const DbShortString c = S(""), sender = S("Mary@Example.org"), owner = S("john@example.com"), state1 = S("1"),
                      state2 = S("2"), folder = S("abc123");
  DbShortString got_folder{}, got_state{};
  EXPECT_FALSE(db_.DBSenderChallenge(&c, &sender, &owner, &got_folder, &got_state));
  EXPECT_TRUE(db_.DBAddSenderChallenge(&c, &sender, &owner, &state2, &folder));
  ASSERT_TRUE(db_.DBSenderChallenge(&c, &sender, &owner, &got_folder, &got_state));
  EXPECT_EQ(Text(got_folder) + "|" + Text(got_state), "abc123|2");
  EXPECT_TRUE(db_.DBSetSenderChallenge(&c, &sender, &owner, &state1));
  const DbShortString stranger = S("x@y.z");
  EXPECT_FALSE(db_.DBSetSenderChallenge(&c, &stranger, &owner, &state1)) << "no state to change";
  const DbShortString other = S("tab\there@example.org");
  EXPECT_TRUE(db_.DBAddSenderChallenge(&c, &other, &owner, &state2, &folder));
  uint8_t* block = nullptr;
  int32_t length = -1;
  const DbShortString all = S(""), only2 = S("2");
  ASSERT_TRUE(db_.DBChallengeGetList(&c, &owner, &all, &block, &length, 0));
  std::string list(reinterpret_cast<char*>(block), static_cast<size_t>(length));
  db_.DBChallengeFreeList(block);
  EXPECT_NE(list.find("mary@example.org\t1\tabc123\r\n"), std::string::npos) << list;
  ASSERT_TRUE(db_.DBChallengeGetList(&c, &owner, &only2, &block, &length, 0));
  list.assign(reinterpret_cast<char*>(block), static_cast<size_t>(length));
  db_.DBChallengeFreeList(block);
  EXPECT_EQ(list.find("mary"), std::string::npos) << "flags choose the states";
  EXPECT_TRUE(db_.DBChallengeDeleteEmail(&c, &owner, &sender));
  EXPECT_FALSE(db_.DBChallengeDeleteEmail(&c, &owner, &sender)) << "deleted already";

  const DbShortString gl = S("senders"), item = S("Host.Example");
  double when = 0;
  EXPECT_FALSE(db_.DBGLGet(&c, &gl, &item, &when));
  EXPECT_TRUE(db_.DBGLSet(&c, &gl, &item, 46000.5));
  ASSERT_TRUE(db_.DBGLGet(&c, &gl, &item, &when));
  EXPECT_DOUBLE_EQ(when, 46000.5);
  EXPECT_EQ(db_.DBGLDeleteOld(&c, &gl, 46000.0), 0);
  EXPECT_EQ(db_.DBGLDeleteOld(&c, &all, 46001.0), 1);

  const DbShortString node = S("node1"), source = S("SYSTEM"), id = S("0000ABCD"), date = S("Tue, 15 Dec 2026"),
                      line = S("it's logged");
  EXPECT_TRUE(db_.DBDoLog(&c, 0, 1, &node, &source, &id, &date, &line));
}

// The candidate walks the store's login and group look-ups use: index
// probes by mailbox name (one domain or all, each step naming its domain)
// and by alias items plus every account holding a bracketed item.
TEST_P(DbExportsTest, CandidateWalksDeliverWhatMayAnswer) {
  for (const char* name : {"example.com", "other.org", "empty.net"}) {
    const DbShortString n = S(name);
    ASSERT_TRUE(db_.DBAddDomain(&n));
  }
  ASSERT_TRUE(Save("example.com", Record("john;j.doe", "p", "John"), -1));
  ASSERT_TRUE(Save("example.com", Record("team;[Staff]", "p", "team"), -1));
  ASSERT_TRUE(Save("example.com", Record("mb2", "p", "john"), -1));
  ASSERT_TRUE(Save("example.com", Record("news;john2", "", "", 1), -1));
  ASSERT_TRUE(Save("other.org", Record("ann;[sales] ", "p", "ann"), -1));
  ASSERT_TRUE(Save("other.org", Record("zed", "p", " JOHN "), -1));
  const std::string hostile = "x' OR '1'='1";
  ASSERT_TRUE(Save("other.org", Record(hostile, "p", "h"), -1));

  struct Case {
    const char* what;
    std::string domain;
    uint8_t flags;
    std::string query;
    std::string want;  // "domain/number/primary alias," per step; "closed" when it does not open
  };
  const Case cases[] = {
      {"a mailbox name in every domain, domain order", "", DB_WALK_MAILBOX, "JOHN",
       "example.com/0/john,example.com/2/mb2,other.org/1/zed,"},
      {"a mailbox name in one domain", "Other.ORG", DB_WALK_MAILBOX, "john", "/1/zed,"},
      {"a list has no mailbox", "", DB_WALK_MAILBOX, "news", ""},
      {"an empty mailbox name", "", DB_WALK_MAILBOX, "", ""},
      {"alias items and the group holders", "example.com", DB_WALK_ALIASES, "J.DOE;nobody",
       "/0/john,/1/team,"},
      {"an account met through two items comes once", "example.com", DB_WALK_ALIASES, "john;j.doe;news",
       "/0/john,/1/team,/3/news,"},
      {"group holders only", "other.org", DB_WALK_ALIASES, "nobody", "/0/ann,"},
      {"a hostile item is data", "other.org", DB_WALK_ALIASES, hostile, "/0/ann,/2/" + hostile + ","},
      {"a domain without accounts", "empty.net", DB_WALK_ALIASES, "john", ""},
      {"an unknown domain", "unknown.org", DB_WALK_ALIASES, "john", "closed"},
      {"aliases need a domain", "", DB_WALK_ALIASES, "john", ""},
  };
  for (const Case& c : cases) {
    DbUserEnum h{};
    h.flags = c.flags;
    h.query = S(c.query);
    const DbShortString d = S(c.domain);
    std::string walked;
    if (!db_.DBInitUsers(&d, &h, 7, 3)) {
      walked = "closed";
    } else {
      while (db_.DBNextUser(&h) == 0) {
        const std::string aliases = AliasesOf(h.record);
        walked += Text(h.domain) + "/" + std::to_string(h.index) + "/" + aliases.substr(0, aliases.find(';')) + ",";
        if (!c.domain.empty()) {
          EXPECT_EQ(Text(h.domain), "") << c.what << ": the caller's domain text is left alone";
        }
      }
      db_.DBDoneUsers(&h);
    }
    EXPECT_EQ(walked, c.want) << c.what;
  }
}

// The member entry points: DBEmailFile writes a list's members with the
// fields asked for into a file (replaced whole), DBRemoveEmailList takes a
// member off one list. The rows are put in with SQL of their own, as the
// list's owner would.
TEST_P(DbExportsTest, ListMembersGoToAFileAndLeaveTheList) {
  base::Result<std::unique_ptr<dbstore::SqlBackend>> sql = dbstore::OpenBackend(connection_, dir_.path() + "/");
  ASSERT_TRUE(sql.ok()) << sql.error().message;
  // The tables are made by the library on first use of the connection.
  ASSERT_GE(db_.DBGetDomainCount(), 0);
  struct Row {
    const char* list;
    const char* address;
    std::string member;
    int64_t flags;
    const char* fields;
  };
  const Row rows[] = {
      {"news", "ann@example.com", "Ann <Ann@Example.com>", 1, "name=Ann+Lee&city=Oslo&age=30"},
      {"news", "bob@example.com", "bob@example.com", 0, "City=Rome"},
      {"news", "eve@example.com", "Eve\r\nX-Injected: 1;more <eve@example.com>", 2, "name=Eve%3B\r\n&city=x;y"},
      {"other", "ann@example.com", "ann@example.com", 0, ""},
  };
  for (const Row& r : rows) {
    base::Result<int64_t> done = (*sql)->Exec(
        "INSERT INTO ms_list_members (list, address, member, flags, fields) VALUES ($1, $2, $3, $4, $5)",
        {dbstore::Blob(r.list), dbstore::Blob(r.address), dbstore::Blob(r.member), dbstore::Int(r.flags),
         dbstore::Blob(r.fields)});
    ASSERT_TRUE(done.ok()) << done.error().message;
  }
  const std::string file = dir_.path() + "/members.txt";
  auto email_file = [&](const std::string& source, const std::string& fields, const std::string& name) {
    const DbShortString a = S(source), b = S("ignored"), f = S(name), w = S(fields);
    return db_.DBEmailFile(&a, &b, &f, &w) != 0;
  };
  struct Case {
    const char* what;
    std::string source, fields;
    bool ok;
    std::string want;  // the file afterwards
  };
  const Case cases[] = {
      {"no fields: member and flags", ";NEWS;", "", true,
       "Ann <Ann@Example.com>;1\r\nbob@example.com;0\r\nEve  X-Injected: 1 more <eve@example.com>;2\r\n"},
      {"the fields asked for, in stored order, names without case", ";news;", "CITY;name;", true,
       "Ann <Ann@Example.com>;1;name=Ann+Lee&city=Oslo\r\nbob@example.com;0;City=Rome\r\n"
       "Eve  X-Injected: 1 more <eve@example.com>;2;name=Eve%3B++&city=x+y\r\n"},
      {"no list name: the file is left alone", ";;", "", false,
       "Ann <Ann@Example.com>;1;name=Ann+Lee&city=Oslo\r\nbob@example.com;0;City=Rome\r\n"
       "Eve  X-Injected: 1 more <eve@example.com>;2;name=Eve%3B++&city=x+y\r\n"},
      {"a list without members empties the file", ";nobody;", "", true, ""},
      {"no list at all", "", "", false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(email_file(c.source, c.fields, file), c.ok) << c.what;
    EXPECT_EQ(base::ReadFileForTest(file), c.want) << c.what;
  }
  EXPECT_FALSE(email_file(";news;", "", "relative/members.txt")) << "a file name must be absolute";
  EXPECT_FALSE(email_file(";news;", "", dir_.path() + "/no/such/folder/m.txt"));
  EXPECT_TRUE(email_file(";news;", "", dir_.path() + "\\stored.txt")) << "a stored name with backslashes";
  EXPECT_TRUE(base::ExistsForTest(dir_.path() + "/stored.txt"));

  auto remove = [&](const std::string& source, const std::string& address) {
    const DbShortString a = S(source), b = S(""), m = S(address);
    return db_.DBRemoveEmailList(&a, &b, &m) != 0;
  };
  EXPECT_TRUE(remove(";news;", "ANN@example.COM"));
  EXPECT_TRUE(remove(";news;", "nobody@example.com")) << "no such member: still done";
  EXPECT_TRUE(remove(";news;", "x' OR '1'='1")) << "a hostile address is data";
  EXPECT_FALSE(remove(";;", "bob@example.com")) << "no list name";
  ASSERT_TRUE(email_file(";news;", "", file));
  EXPECT_EQ(base::ReadFileForTest(file), "bob@example.com;0\r\nEve  X-Injected: 1 more <eve@example.com>;2\r\n");
  ASSERT_TRUE(email_file(";other;", "", file));
  EXPECT_EQ(base::ReadFileForTest(file), "ann@example.com;0\r\n") << "the other list keeps its member";

  // A source naming another database reaches that one.
  if (GetParam() == Store::kSqlite) {
    const std::string second = dir_.path() + "/lists.db";
    ASSERT_TRUE(email_file(second + ";news;", "", file));
    EXPECT_EQ(base::ReadFileForTest(file), "") << "the other database has no members";
    EXPECT_TRUE(base::ExistsForTest(second));
  }
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name.find("members.txt") == std::string::npos || name == "members.txt")
        << name << ": no temporary file is left";
  }
}

TEST_P(DbExportsTest, AnUnreachableDatabaseFailsEveryCall) {
  const std::string bad = GetParam() == Store::kPostgres ? "postgresql://nobody@127.0.0.1:1/none"
                                                          : dir_.path() + "/no/such/folder/x.db";
  const DbShortString c = S(bad);
  EXPECT_FALSE(db_.DBCheckConnection(&c));
  db_.DBSetConnection(&c);
  const DbShortString d = S("example.com");
  uint8_t rec[store::kUserRecordSize] = {};
  EXPECT_FALSE(db_.DBAddDomain(&d));
  EXPECT_EQ(db_.DBGetDomainCount(), 0);
  EXPECT_FALSE(Save("example.com", Record("a", "p"), -1));
  EXPECT_EQ(db_.DBGetUsers(&d, rec, 0), 0);
  EXPECT_EQ(db_.DBGetTotalUsers(), -1);
  const DbShortString folder = S("example.com\\a"), own = S("");
  EXPECT_EQ(db_.DBGetFolderClash(&d, &folder, &own), -1) << "no answer is no clash";
  DbShortString why{};
  db_.DBGetErrorString(&why);
  EXPECT_GT(why.len, 0) << "the reason is kept";
  EXPECT_EQ(Text(why).find("nobody@"), std::string::npos) << "the connection text is never part of it";
  EXPECT_FALSE(db_.DBGetMailBoxUser(0, &d, &d, nullptr, nullptr, &d, 0)) << "null outputs";
}

// Connection texts holding a password in every form libpq takes (a URI's
// user part, a "?password=" or "&password=" query parameter, its name or
// value percent-encoded, key/value words plain or quoted, a URI nested as a
// key word's value), each failing in its own way: refused by the server,
// or not readable because of a mistake elsewhere in it (an IPv6 host
// without "]", a bad "%zz", a word without "="). The reason the library
// keeps names neither the password nor the connection text, and still
// says what went wrong.
TEST_P(DbExportsTest, FailedConnectionsShowNeitherThePasswordNorTheText) {
  // Server connection texts whatever the fixture's own backend: none of
  // them reaches a server.
  const std::string secret = "Zq9-s3cret";
  const struct Case {
    std::string text;
    const char* why;  // a word of the reason, ASCII case ignored
  } cases[] = {
      {"postgresql://mailsuite:" + secret + "@127.0.0.1:1/none", "refused"},
      {"postgresql://mailsuite:" + secret + "@[::1/none", "ipv6"},
      {"postgresql://mailsuite:" + secret + "@127.0.0.1:1/no%zzne", "percent"},
      {"postgres://mailsuite:" + secret + "@127.0.0.1:99999/none", "port"},
      {"postgresql://mailsuite@127.0.0.1:1/none?password=" + secret, "refused"},
      {"postgresql://mailsuite@[::1/none?password=" + secret, "ipv6"},
      {"postgresql://mailsuite@[::1:1/none?password=" + secret + "&sslmode=disable", "ipv6"},
      {"postgresql://mailsuite@127.0.0.1:1/none?password=" + secret + "&application_name=%zz", "percent"},
      {"postgresql://mailsuite@[::1/none?sslmode=disable&password=" + secret, "ipv6"},
      {"postgresql://mailsuite@127.0.0.1:1/n%zz?sslmode=disable&password=" + secret, "percent"},
      {"postgresql://mailsuite@127.0.0.1:1/none?sslmode=bogus&password=" + secret, "sslmode"},
      {"postgresql://mailsuite@[::1/none?pass%77ord=" + secret, "ipv6"},
      {"postgresql://mailsuite@[::1/none?password=Zq9-s3cr%65t", "ipv6"},  // the value encoded
      {"postgresql://mailsuite@127.0.0.1:1/none?password=" + secret + "%zz", "percent"},
      {"pg:host=127.0.0.1 port=1 user=mailsuite password=" + secret, "refused"},
      {"pg:host=127.0.0.1 port=abc password='" + secret + "'", "port"},
      {"pg:host=127.0.0.1 port=1 password = " + secret + " bogus_key=1", "bogus_key"},
      {"pg:host=127.0.0.1 password=" + secret + " port", "missing"},
      {"pg:password='" + secret + " host=127.0.0.1", "unterminated"},
      {"pg:host=127.0.0.1 port=1 password='Zq9\\'s3cret'", "refused"},
      {"pg:host=127.0.0.1 port=1 dbname=postgresql://mailsuite:" + secret + "@[::1/none", "refused"},
  };
  // Each password as written and as libpq reads it.
  const std::string forbidden[] = {secret, "Zq9-s3cr%65t", "Zq9's3cret", "Zq9\\'s3cret"};
  auto check = [&](const Case& c, const std::string& why, const char* road) {
    EXPECT_GT(why.size(), 0u) << road << ": " << c.text;
    for (const std::string& f : forbidden) {
      EXPECT_EQ(why.find(f), std::string::npos) << road << ": " << c.text << " -> " << why;
    }
    EXPECT_EQ(why.find(c.text), std::string::npos) << road << ": the text itself: " << why;
    EXPECT_EQ(why.find(c.text.substr(c.text.find(':') + 1)), std::string::npos) << road << ": " << why;
    EXPECT_NE(base::LowerAscii(why).find(c.why), std::string::npos)
        << road << ": " << c.text << " -> \"" << why << "\", want a reason naming " << c.why;
  };
  for (const Case& c : cases) {
    const DbShortString t = S(c.text);
    EXPECT_FALSE(db_.DBCheckConnection(&t)) << c.text;
    DbShortString why{};
    db_.DBGetErrorString(&why);
    check(c, Text(why), "DBCheckConnection");
    // The same through a call on that connection.
    db_.DBSetConnection(&t);
    EXPECT_EQ(db_.DBGetTotalUsers(), -1) << c.text;
    why = DbShortString{};
    db_.DBGetErrorString(&why);
    check(c, Text(why), "DBGetTotalUsers");
  }
  // Control: the fixture's own database answers, and no reason is kept.
  const DbShortString own = S(connection_);
  db_.DBSetConnection(&own);
  EXPECT_GE(db_.DBGetTotalUsers(), 0);
  DbShortString why{};
  db_.DBGetErrorString(&why);
  EXPECT_EQ(Text(why), "");
}

TEST(ConnectionTextTest, TheRedactedFormKeepsEverythingButThePassword) {
  const struct Case {
    const char* text;
    const char* redacted;
  } cases[] = {
      {"postgresql://joe:pw1@db.example:5432/mail", "postgresql://joe:***@db.example:5432/mail"},
      {"postgres://joe@db.example/mail", "postgres://joe@db.example/mail"},
      {"postgresql://db.example/mail?user=joe", "postgresql://db.example/mail?user=joe"},
      {"postgresql://joe:p@ss@db.example/mail", "postgresql://joe:***@db.example/mail"},
      {"postgresql://joe@db.example/mail?password=pw1", "postgresql://joe@db.example/mail?password=***"},
      {"postgresql://joe@db/mail?sslmode=require&password=pw1&connect_timeout=5",
       "postgresql://joe@db/mail?sslmode=require&password=***&connect_timeout=5"},
      {"postgresql://joe@db/mail?pass%77ord=pw1", "postgresql://joe@db/mail?pass%77ord=***"},
      {"postgresql://joe@db/mail?passwords=pw1", "postgresql://joe@db/mail?passwords=pw1"},  // another name
      {"pg:host=db user=joe password=pw1 dbname=mail", "pg:host=db user=joe password=*** dbname=mail"},
      {"pg:password = 'a b' host=db", "pg:password = *** host=db"},
      {"pg:host=db dbname=postgresql://joe:pw1@db/mail", "pg:host=db dbname=postgresql://joe:***@db/mail"},
      {"accounts.db", "accounts.db"},
      // A password made of the separator and the mark's stars reads as the
      // mark in "joe:***@": nothing of it is shown. One of the same shape
      // that is not the mark's bytes never appears.
      {"postgresql://joe::**@[::1/db", "postgresql://joe:***@[::1/db"},
      {"postgresql://joe::s3@[::1/db", "postgresql://joe:***@[::1/db"},
  };
  for (const Case& c : cases) {
    const std::string redacted = dbstore::RedactedConnection(c.text);
    EXPECT_EQ(redacted, c.redacted) << c.text;
    for (const std::string& password : dbstore::ConnectionPasswords(c.text)) {
      if (password.find_first_not_of(":*") == std::string::npos) continue;  // the mark's own bytes
      EXPECT_EQ(redacted.find(password), std::string::npos) << "got " << redacted << ", which shows " << password;
    }
  }
  // The text is never repeated, not even redacted; each form of the
  // password goes wherever it stands.
  EXPECT_EQ(dbstore::WithoutPassword("cannot reach postgresql://joe:pw1@db/mail (pw1)", "postgresql://joe:pw1@db/mail"),
            "cannot reach (the connection text) (***)");
  EXPECT_EQ(dbstore::WithoutPassword("token \"a%41b\" or aAb", "postgresql://db/x?password=a%41b"),
            "token \"***\" or ***");
  EXPECT_EQ(dbstore::WithoutPassword("bad \"host=db\"", "pg:host=db password='x y'"), "bad \"host=db\"")
      << "a part of the text that holds no password stays";
  EXPECT_EQ(dbstore::WithoutPassword("quoted 'x y' and x y", "pg:host=db password='x y'"), "quoted *** and ***");
}

INSTANTIATE_TEST_SUITE_P(Backends, DbExportsTest, ::testing::Values(Store::kSqlite, Store::kPostgres),
                         [](const ::testing::TestParamInfo<Store>& p) { return account_db_peer::StoreName(p.param); });

}  // namespace
