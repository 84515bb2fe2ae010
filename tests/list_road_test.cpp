// list_road_test - mailing lists with their real neighbours: a database
// list (member kind 5) served by db.so on SQLite (export, personal fields,
// members-only posting, dead-address removal), and remote members whose
// copies go through the outgoing queue to Debian's aiosmtpd
// (queue_runner.py).
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "dbstore/sql_backend.h"
#include "delivery/lists/list_for_test.h"
#include "store/db_library.h"
#include "tests/account_db_peer.h"
#include "tests/run_capture.h"

namespace delivery {
namespace {

namespace lo = list_field;

class DatabaseListTest : public ListTest {
 protected:
  void SetUp() override {
    ListTest::SetUp();
    account_db_peer::InstallLibrary(root());
    ASSERT_TRUE(store::LoadDBLibrary(store::TheConfig().GetFolders().install)) << "db.so did not load";
    db_ = root() + "/accounts.db";
    // The library makes its tables on the first use of a connection.
    const std::string probe = root() + "/probe.txt";
    ASSERT_TRUE(store::WithDBLibrary([&](const store::DbEntryPoints& db) {
      DbShortString a = store::MakeDbShortString(db_ + ";news;"), b = store::MakeDbShortString("");
      DbShortString f = store::MakeDbShortString(probe), n = store::MakeDbShortString("");
      (void)db.email_file(&a, &b, &f, &n);
    }));
    auto sql = dbstore::OpenBackend(db_, root() + "/");
    ASSERT_TRUE(sql.ok()) << sql.error().message;
    sql_ = std::move(*sql);
    struct Row {
      const char* address;
      const char* member;
      int64_t flags;
      const char* fields;
    } rows[] = {
        {"ann@r.net", "Ann Lee <ann@r.net>", 0, "name=Ann+Lee"},
        {"bob@r.net", "bob@r.net", 1, "name=Bob%21"},
        {"dig@r.net", "dig@r.net", 4, ""},
        {"gone@r.net", "gone@r.net", 0, ""},
    };
    for (const Row& r : rows) {
      auto done = sql_->Exec("INSERT INTO ms_list_members (list, address, member, flags, fields) VALUES ($1, $2, $3, $4, $5)",
                             {dbstore::Blob("news"), dbstore::Blob(r.address), dbstore::Blob(r.member),
                              dbstore::Int(r.flags), dbstore::Blob(r.fields)});
      ASSERT_TRUE(done.ok()) << done.error().message;
    }
  }
  void TearDown() override {
    WaitForListThreads();
    sql_.reset();
    store::UnloadDBLibrary();
    ListTest::TearDown();
  }
  store::UserRecord DbList(const std::function<void(store::UserRecord&)>& more = nullptr) {
    return MakeList([&](store::UserRecord& l) {
      l.SetByte(lo::kMemberKind, 5);
      l.SetText(lo::kMembers, 255, db_ + ",news,,");
      if (more) more(l);
    });
  }
  std::string db_;
  std::unique_ptr<dbstore::SqlBackend> sql_;
};

// The export gives the members with their flags; personal fields come with
// it when the message has placeholders; the dead-address file's removals
// reach the database before the next distribution.
TEST_F(DatabaseListTest, MembersFromTheDatabase) {
  Post(DbList(), "<poster@remote.net>", Text("hi all"));
  EXPECT_EQ(AllRecipients(), "<ann@r.net>;<bob@r.net>;<gone@r.net>;");

  ClearBatches();
  Post(DbList([](store::UserRecord& l) { l.SetByte(lo::kPersonalise, 1); }), "<poster@remote.net>",
       Text("Dear {{name}}"));
  std::vector<RecordedBatch> b = Batches();
  ASSERT_EQ(b.size(), 3u);
  EXPECT_TRUE(EmailCheck(b[0].text, {"body~Dear Ann Lee"}));
  EXPECT_TRUE(EmailCheck(b[1].text, {"body~Dear Bob!"}));

  ClearBatches();
  ASSERT_TRUE(base::ForceDirectories(root() + "/mail/example.com/list"));
  base::WriteFileForTest(root() + "/mail/example.com/list/deadaddresses.rem", "GONE@r.net\r\n");
  Post(DbList(), "<poster@remote.net>", Text("again"));
  EXPECT_EQ(AllRecipients(), "<ann@r.net>;<bob@r.net>;");
  EXPECT_FALSE(base::ExistsForTest(root() + "/mail/example.com/list/deadaddresses.rem"));
  EXPECT_EQ(base::CountEntriesForTest(temp()), 0);
}

// Members-only posting on a database list: flags 0 and 4 may post, 1 not.
TEST_F(DatabaseListTest, MembersOnlyAsksTheDatabase) {
  store::UserRecord list = DbList([](store::UserRecord& l) { l.SetBool(lo::kMembersOnly, true); });
  struct Row {
    const char* sender;
    bool distributed;
  } rows[] = {{"<ann@r.net>", true}, {"<DIG@r.net>", true}, {"<bob@r.net>", false}, {"<x@y.org>", false}};
  for (const Row& r : rows) {
    ClearBatches();
    Post(list, r.sender, Text("x"), true);
    EXPECT_EQ(!Batches().empty(), r.distributed) << r.sender;
  }
  EXPECT_EQ(base::CountEntriesForTest(temp()), 0);
}

// Without db.so a database list distributes nothing and admits nobody.
TEST_F(ListTest, DatabaseListWithoutTheLibrary) {
  store::UserRecord list = MakeList([](store::UserRecord& l) {
    l.SetByte(lo::kMemberKind, 5);
    l.SetText(lo::kMembers, 255, "x.db,news,,");
  });
  Post(list, "<poster@remote.net>", Text("x"));
  EXPECT_TRUE(Batches().empty());
  list.SetBool(lo::kMembersOnly, true);
  EXPECT_FALSE(IsAllowedPoster(*std::make_unique<Connection>(), list));
  EXPECT_EQ(base::CountEntriesForTest(temp()), 0);
}

// Remote members' copies: queue files that the queue runner sends to
// aiosmtpd, each with the list's envelope and the posting unchanged below
// the list's own mark.
TEST_F(ListTest, RemoteCopiesReachAiosmtpd) {
  Members("a@one.net\r\nb@one.net\r\nc@two.org\r\n");
  recorder_.forward = true;
  Connection c = Post(MakeList(), "<poster@remote.net>", Text("to remote members\r\n..dotted line"));
  ASSERT_EQ(Queue().size(), 2u) << "one queue file per domain";
  const std::string expect = root() + "/expect.json";
  auto entry = [&](const std::string& to) {
    return "{\"from\": \"\", \"to\": [" + to + "], \"host\": null, \"listfile\": null, \"envid\": null, "
           "\"ret\": null, \"original\": \"" + c.message_file + "\", "
           "\"prefix\": \"X-BeenThere: list@example.com\\r\\n\"}";
  };
  base::WriteFileForTest(expect, "[" + entry("\"a@one.net\", \"b@one.net\"") + ",\n" + entry("\"c@two.org\"") + "]\n");
  std::string out;
  const int rc = RunCapturing({MAILSUITE_PYTHON, MAILSUITE_SOURCE_DIR "/tests/queue_runner.py", root() + "/queue", expect}, &out);
  if (rc == 77) {
    const char* ci = std::getenv("CI");
    ASSERT_FALSE(ci != nullptr && std::string(ci) == "true") << "aiosmtpd is missing under CI=true:\n" << out;
    GTEST_SKIP() << out;
  }
  EXPECT_EQ(rc, 0) << out;
}

}  // namespace
}  // namespace delivery
