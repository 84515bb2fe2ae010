// Storage mode 2 on a PostgreSQL server that goes away while a host uses
// it. Each test here starts a server of its own on a temporary folder
// (tests/pg_peer.sh), which it shuts down, starts again or kills with
// SIGKILL in the middle of the host's work; this test program is the host,
// calling the management library's exports. What the database holds is
// read back with psql, independently of db.so.
//
// Also here: two processes adding and deleting accounts of one domain at
// once on the shared server of the run keep the numbering dense.
//
// Without the postgresql binaries the tests are skipped, except under
// CI=true, where they fail.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/account_exports.h"
#include "api/domain_exports.h"
#include "api/library.h"
#include "api/settings_exports.h"
#include "api/test_installation.h"
#include "base/string_unit.h"
#include "base/test_support.h"
#include "dbstore/account_db.h"
#include "dbstore/sql_backend.h"
#include "store/accounts/account_record.h"
#include "store/config/db_library.h"
#include "store/domains/domains.h"
#include "tests/account_db_peer.h"
#include "tests/pg_own_server.h"
#include "tests/run_capture.h"

namespace api {
namespace {

using store::UserRecord;
namespace uo = store::user_offset;
constexpr int32_t kLen = kAccountRecordLength;

UserRecord Account(const std::string& alias) {
  UserRecord rec;
  rec.SetByte(uo::kAccountType, store::kUserAccount);
  rec.SetText(uo::kAliases, store::kAliasesCapacity, alias);
  rec.SetText(uo::kMailbox, store::kMailboxCapacity, alias);
  rec.SetPassword("pw-" + alias);
  return rec;
}

class ServerOutageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    bool missing = false;
    if (!server_.Start(&why, &missing)) {
      if (missing && !account_db_peer::InCi()) GTEST_SKIP() << why;
      FAIL() << why;
    }
    ASSERT_EQ(InitLibrary(inst_.path()), 0);
    SetText(23, "mail\\");
    ASSERT_TRUE(account_db_peer::UseDatabaseStore(inst_.path(), server_.connection()));
  }
  void TearDown() override {
    DoneLibrary();
    store::UnloadDBLibrary();
  }
  void SetText(int32_t id, const std::string& text) {
    ASSERT_EQ(SetConfigSettingImpl(id, text.data(), static_cast<int32_t>(text.size())), 0) << id;
  }
  static int32_t AddDomain(const std::string& name) {
    std::array<std::byte, 913> domain{};
    return AddDomainImpl(name.c_str(), domain.data(), 913);
  }
  static int32_t AddUser(const std::string& alias) {
    UserRecord rec = Account(alias);
    return AddUserImpl("example.com", rec.data(), kLen);
  }
  static bool Login(const std::string& alias) {
    UserRecord rec;
    int32_t domain = -1;
    return AuthenticateUserImpl(alias.c_str(), ("pw-" + alias).c_str(), "", &domain, rec.data(), kLen) == kLen;
  }
  // The domain table of the host, sorted, one name a line.
  static std::string TableNames() {
    std::vector<std::string> names = store::DomainNames();
    std::sort(names.begin(), names.end());
    std::string out;
    for (const std::string& n : names) out += n + "\n";
    return out;
  }
  // The domains the database holds, read by psql, in the same form.
  std::string DatabaseNames() const {
    return server_.Sql("SELECT convert_from(name, 'UTF8') FROM ms_domains ORDER BY 1");
  }
  // count, distinct numbers, highest number + 1 of example.com's accounts.
  std::string Numbering() const {
    return server_.Sql(
        "SELECT count(*), count(DISTINCT pos), coalesce(max(pos) + 1, 0) FROM ms_users "
        "WHERE domain = convert_to('example.com', 'UTF8')");
  }

  OwnServer server_;
  TestInstallation inst_;
};

TEST_F(ServerOutageTest, CallsFailCleanlyWhileTheServerIsDownAndSucceedAfterIt) {
  ASSERT_EQ(AddDomain("example.com"), 0);
  ASSERT_EQ(AddDomain("other.org"), 0);
  for (const char* alias : {"ann", "bob", "cid"}) ASSERT_EQ(AddUser(alias), 0) << alias;
  EXPECT_TRUE(Login("bob"));
  EXPECT_EQ(Numbering(), "3|3|3\n");

  ASSERT_TRUE(server_.Halt());
  const std::string table = TableNames();
  EXPECT_NE(AddUser("dan"), 0) << "an add the database cannot take fails";
  EXPECT_FALSE(Login("bob"));
  EXPECT_EQ(GetUserCountImpl("example.com"), -1) << "an outage is an error, not an empty domain";
  EXPECT_NE(DeleteUserImpl("example.com", 0), 0);
  EXPECT_NE(AddDomain("new.net"), 0);
  EXPECT_NE(DeleteDomainImpl(GetDomainIndexImpl("other.org")), 0);
  EXPECT_EQ(TableNames(), table) << "the domain table is as it was";

  ASSERT_TRUE(server_.Resume());
  EXPECT_EQ(Numbering(), "3|3|3\n") << "nothing half-written during the outage";
  EXPECT_EQ(DatabaseNames(), "example.com\nother.org\n");
  // The first call after the restart finds its connection gone, and makes
  // the call again on a new one.
  EXPECT_EQ(AddUser("dan"), 0);
  EXPECT_TRUE(Login("dan"));
  EXPECT_TRUE(Login("ann"));
  EXPECT_EQ(GetUserCountImpl("example.com"), 4);
  EXPECT_EQ(Numbering(), "4|4|4\n");
  EXPECT_EQ(DeleteDomainImpl(GetDomainIndexImpl("other.org")), 0);
  EXPECT_EQ(DatabaseNames(), "example.com\n");
  EXPECT_EQ(TableNames(), "example.com\n");
}

// A rename and a binding the database cannot take answer failure and leave
// the table, the folders, "bind.dat" and the database as they were.
TEST_F(ServerOutageTest, RenameAndBindingFailCleanlyWhileTheServerIsDown) {
  ASSERT_EQ(AddDomain("example.com"), 0);
  ASSERT_EQ(AddDomain("other.org"), 0);
  const std::string bound = "192.0.2.7";
  ASSERT_EQ(SetDomainIPImpl(GetDomainIndexImpl("other.org"), bound.data(), static_cast<int32_t>(bound.size())), 0);
  const std::string folder = inst_.file("config/other.org");
  ASSERT_EQ(base::ReadFileForTest(folder + "/bind.dat"), bound + "\r\n");
  auto database_binding = [this] {
    return server_.Sql("SELECT convert_from(ip, 'UTF8') FROM ms_domains WHERE name = convert_to('other.org', 'UTF8')");
  };
  ASSERT_EQ(database_binding(), bound + "\n");

  ASSERT_TRUE(server_.Halt());
  const std::string table = TableNames();
  EXPECT_EQ(RenameDomainImpl("other.org", "renamed.org"), -1);
  const std::string other = "192.0.2.8";
  const int32_t index = GetDomainIndexImpl("other.org");
  ASSERT_GE(index, 0) << "the domain keeps its name";
  EXPECT_EQ(SetDomainIPImpl(index, other.data(), static_cast<int32_t>(other.size())), -1);
  EXPECT_EQ(SetDomainIPImpl(index, "", 0), -1) << "nor is a binding removed";
  EXPECT_EQ(TableNames(), table);
  EXPECT_TRUE(base::ExistsForTest(folder + "/domain.cfg"));
  EXPECT_FALSE(base::ExistsForTest(inst_.file("config/renamed.org")));
  EXPECT_EQ(base::ReadFileForTest(folder + "/bind.dat"), bound + "\r\n");
  char ip[64] = {};
  EXPECT_EQ(GetDomainIPImpl(index, ip, sizeof ip), static_cast<int32_t>(bound.size()));
  EXPECT_EQ(std::string(ip), bound);

  ASSERT_TRUE(server_.Resume());
  EXPECT_EQ(DatabaseNames(), "example.com\nother.org\n");
  EXPECT_EQ(database_binding(), bound + "\n");
  // After the restart both are made, on both sides.
  EXPECT_EQ(SetDomainIPImpl(index, other.data(), static_cast<int32_t>(other.size())), 0);
  EXPECT_EQ(database_binding(), other + "\n");
  EXPECT_EQ(RenameDomainImpl("other.org", "renamed.org"), 0);
  EXPECT_EQ(DatabaseNames(), "example.com\nrenamed.org\n");
  EXPECT_EQ(TableNames(), "example.com\nrenamed.org\n");
  EXPECT_EQ(base::ReadFileForTest(inst_.file("config/renamed.org/bind.dat")), other + "\r\n");
}

TEST_F(ServerOutageTest, AKilledServerLeavesTheTableAndTheDatabaseAgreeing) {
  ASSERT_EQ(AddDomain("example.com"), 0);
  std::mt19937 rng(43);
  for (int round = 0; round < 4; ++round) {
    std::atomic<bool> stop{false};
    std::atomic<int> changes{0};
    std::thread host([&] {
      for (int i = 0; !stop.load(); ++i) {
        const std::string name = "k" + std::to_string(round) + "-" + std::to_string(i) + ".example";
        if (AddDomain(name) != 0) continue;
        ++changes;
        // Every other one goes again: deletes are killed in the middle too.
        if (i % 2 == 0 && DeleteDomainImpl(GetDomainIndexImpl(name.c_str())) == 0) ++changes;
      }
    });
    // The host is at work (its first change after a restart reconnects),
    // then the kill comes at some moment of its changes.
    for (int wait = 0; wait < 3000 && changes.load() == 0; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 100));
    ASSERT_TRUE(server_.Kill());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop = true;
    host.join();
    EXPECT_GT(changes.load(), 0) << "round " << round;
    ASSERT_TRUE(server_.Resume());
    EXPECT_EQ(TableNames(), DatabaseNames()) << "round " << round;
  }
  EXPECT_EQ(AddDomain("after.example"), 0) << "the next change after the restart is made";
  EXPECT_EQ(TableNames(), DatabaseNames());
}

// Two processes add and delete accounts of one domain at once, each on its
// own connection: every account keeps a number of 0..n-1.
TEST(AccountNumberingTest, TwoProcessesKeepTheNumbersDense) {
  std::string server;
  ACCOUNT_DB_NEED_PG(server);
  account_db_peer::PgDatabase database(server);
  ASSERT_FALSE(database.connection().empty()) << database.why();
  {
    base::Result<std::unique_ptr<dbstore::SqlBackend>> b = dbstore::OpenBackend(database.connection(), "/");
    ASSERT_TRUE(b) << b.error().message;
    dbstore::AccountDb db(**b);
    ASSERT_TRUE(db.CreateTables());
    ASSERT_TRUE(db.AddDomain("example.com"));
  }
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      base::Result<std::unique_ptr<dbstore::SqlBackend>> b = dbstore::OpenBackend(database.connection(), "/");
      if (!b) _exit(2);
      dbstore::AccountDb db(**b);
      std::mt19937 rng(static_cast<unsigned>(p + 1));
      for (int i = 0; i < 1000; ++i) {
        const int32_t count = db.UserCount("example.com");
        if (count < 20 || rng() % 2 == 0) {
          const UserRecord rec = Account("p" + std::to_string(p) + "n" + std::to_string(i));
          if (!db.SaveUser("example.com", std::string(reinterpret_cast<const char*>(rec.data()), kLen), -1)) _exit(3);
        } else {
          // Another process may have taken the last one meanwhile.
          (void)db.DeleteUser("example.com", static_cast<int32_t>(rng() % static_cast<uint32_t>(count)));
        }
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a process failed an add: " << status;
  }
  base::Result<std::unique_ptr<dbstore::SqlBackend>> b = dbstore::OpenBackend(database.connection(), "/");
  ASSERT_TRUE(b);
  base::Result<dbstore::Rows> r = (*b)->Query(
      "SELECT count(*), count(DISTINCT pos), coalesce(max(pos) + 1, 0), coalesce(min(pos), 0) FROM ms_users "
      "WHERE domain = $1",
      {dbstore::Blob("example.com")});
  ASSERT_TRUE(r);
  const dbstore::Row& row = (*r)[0];
  EXPECT_GT(row[0].AsInt(), 20);
  EXPECT_EQ(row[1].AsInt(), row[0].AsInt()) << "no number twice";
  EXPECT_EQ(row[2].AsInt(), row[0].AsInt()) << "no hole";
  EXPECT_EQ(row[3].AsInt(), 0);
}

}  // namespace
}  // namespace api
