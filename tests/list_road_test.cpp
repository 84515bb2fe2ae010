// list_road_test - mailing lists with their real neighbours: a database
// list (member kind 5) served by db.so on SQLite (export, personal fields,
// members-only posting, dead-address removal), and remote members whose
// copies go through the outgoing queue to Debian's aiosmtpd
// (queue_runner.py).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/text/mime.h"
#include "dbstore/sql_backend.h"
#include "delivery/lists/list_for_test.h"
#include "delivery/lists/list_server.h"
#include "store/config/db_library.h"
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
// the list's own mark, List-Id and Precedence.
TEST_F(ListTest, RemoteCopiesReachAiosmtpd) {
  Members("a@one.net\r\nb@one.net\r\nc@two.org\r\n");
  recorder_.forward = true;
  Connection c = Post(MakeList(), "<poster@remote.net>", Text("to remote members\r\n..dotted line"));
  ASSERT_EQ(Queue().size(), 2u) << "one queue file per domain";
  const std::string expect = root() + "/expect.json";
  auto entry = [&](const std::string& to) {
    return "{\"from\": \"\", \"to\": [" + to +
           "], \"host\": null, \"listfile\": null, \"envid\": null, "
           "\"ret\": null, \"original\": \"" +
           c.message_file +
           "\", "
           "\"prefix\": \"X-BeenThere: list@example.com\\r\\nList-Id: <list.example.com>\\r\\n"
           "Precedence: bulk\\r\\n\"}";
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

// Lists, the list server and automatic replies with real local delivery:
// no loop and no flood between them. The recorder forwards at most
// kForwards deliveries, so that a loop, were it there, ends and shows.
class ListLoopTest : public ListTest {
 protected:
  static constexpr size_t kForwards = 200;
  void SetUp() override {
    ListTest::SetUp();
    recorder_.forward = true;
    recorder_.forward_limit = kForwards;
    ASSERT_TRUE(base::ForceDirectories(config() + "/example.com/autoresp"));
    base::WriteFileForTest(config() + "/example.com/autoresp/away.txt", "I am away.\r\n");
  }
  // A user of example.com whose responder answers every message.
  void Responder(const std::string& alias) {
    AddUser("example.com", alias, [](store::UserRecord& r) {
      r.SetByte(store::user_offset::kRespondWith, 1);
      r.SetText(store::user_offset::kRespondWithFile, 127, "away.txt");
    });
  }
  void Store(store::UserRecord account) {
    ASSERT_TRUE(store::WriteUserRecord(store::LookupDomainIndex("example.com", true), account, -1, false));
  }
  // Delivers `text` from `sender` to `to` through local delivery and waits
  // for the list threads.
  void Deliver(const std::string& sender, const std::string& to, const std::string& text) {
    Connection c = Message(sender, text, "in" + std::to_string(++sent_) + ".eml");
    SetRecipients(c, to);
    EXPECT_TRUE(delivery::DeliverMessage(c, false));
    WaitForListThreads();
  }
  // The envelope recipients of every queue file.
  std::vector<std::string> QueueRecipients() {
    std::vector<std::string> out;
    for (auto& [name, text] : Queue()) {
      bool from_seen = false;
      for (const std::string& line : base::SplitTextLines(text)) {
        if (!from_seen && line.starts_with("From: ")) {
          from_seen = true;
        } else if (from_seen && line.starts_with("To: ")) {
          out.push_back(line.substr(4));
        } else if (from_seen) {
          break;
        }
      }
    }
    return out;
  }
  // How many envelope recipients of the queue are `address` (with or
  // without angle brackets).
  size_t QueuedTo(const std::string& address) {
    size_t n = 0;
    for (const std::string& to : QueueRecipients())
      n += base::NormalizeAddress(to, true) == base::NormalizeAddress(address, true);
    return n;
  }
  int sent_ = 0;
};

// Two members answer every message; the list's copies carry Reply-To the
// list and the owner as envelope sender. A person's message to a member is
// answered (the control); a remote responder's reply (marked, with an
// envelope sender of its own) is not. One posting gives each member one
// copy and no reply goes round the list: the copies are list mail.
TEST_F(ListLoopTest, ResponderMembersGetOneCopyAndAnswerNoListMail) {
  Responder("m0");
  Responder("m1");
  Deliver("<carl@remote.net>", "<m0@example.com>", "From: Carl <carl@remote.net>\r\nSubject: hi\r\n\r\nhi\r\n.\r\n");
  EXPECT_EQ(QueuedTo("<carl@remote.net>"), 1u) << "the control: a person's message is answered";
  Deliver("<bob@remote.net>", "<m0@example.com>",
          "From: Bob <bob@remote.net>\r\nAuto-Submitted: auto-replied\r\nSubject: Re: hello\r\n\r\naway\r\n.\r\n");
  EXPECT_EQ(Mailbox("example.com", "m0").size(), 2u);
  EXPECT_EQ(QueuedTo("<bob@remote.net>"), 0u) << "an automatic reply answered";

  Members("m0@example.com\r\nm1@example.com\r\n");
  Store(MakeList([](store::UserRecord& l) {
    l.SetByte(lo::kCopySender, 2);
    l.SetText(lo::kOwners, 255, "owner@remote.net");
    l.SetByte(lo::kSetAddresses, 2);
    l.SetText(lo::kAddressValues, 127, "list@example.com|list@example.com");
  }));
  ClearBatches();
  Deliver("<poster@remote.net>", "<list@example.com>", Text("hello members"));
  EXPECT_EQ(Mailbox("example.com", "m0").size(), 3u);
  EXPECT_EQ(Mailbox("example.com", "m1").size(), 1u);
  EXPECT_LE(QueuedTo("<poster@remote.net>"), 2u) << "at most one reply of each member to the poster";
  EXPECT_LT(Batches().size(), kForwards) << "a loop";
  ASSERT_FALSE(Batches().empty());
  EXPECT_TRUE(
      EmailCheck(Batches()[0].text, {"Precedence=bulk", "List-Id=<list.example.com>", "X-BeenThere=list@example.com"}));
}

// A command mail whose Reply-To is the list server itself is one delivery:
// its reports go nowhere, as they would come back as commands. A list whose
// owner copy names the list sends each member one copy. The controls: a
// command mail with Reply-To a person gets its report, an owner copy to an
// owner of its own goes.
TEST_F(ListLoopTest, NoListAnswersOrCopiesIntoItself) {
  store::UserRecord server = MakeList([](store::UserRecord& r) {
    r.SetText(lo::kAliases, 255, "lists");
    r.SetText(lo::kMembers, 255, "");
    r.SetBool(lo::kListServer, true);
    for (uint32_t b = list_offset::kAllowSubscribe; b <= list_offset::kAllowReview; ++b) r.SetBool(b, true);
  });
  Store(server);
  Deliver("<carl@remote.net>", "<lists@example.com>",
          "From: Carl <carl@remote.net>\r\nReply-To: dora@remote.net\r\nSubject: x\r\n\r\nhelp\r\n.\r\n");
  EXPECT_EQ(QueuedTo("<dora@remote.net>"), 1u) << "the control: a report to a person";
  const size_t queued = Queue().size();
  ClearBatches();
  std::string body;
  for (int i = 0; i < 50; ++i) body += "unknown" + std::to_string(i) + "\r\n";
  Deliver("<carl@remote.net>", "<lists@example.com>",
          "From: Carl <carl@remote.net>\r\nReply-To: lists@example.com\r\nSubject: x\r\n\r\n" + body + ".\r\n");
  EXPECT_TRUE(Batches().empty()) << "a report was delivered: the command mail is the one delivery";
  EXPECT_EQ(Queue().size(), queued);

  ClearBatches();
  AddUser("example.com", "m2");
  AddUser("example.com", "m3");
  AddUser("example.com", "owner");
  Members("m2@example.com\r\nm3@example.com\r\n");
  // "ctl" sends its owner copy to a person, "list" to itself.
  for (const char* alias : {"ctl", "list"}) {
    Store(MakeList([&](store::UserRecord& l) {
      l.SetText(lo::kAliases, 255, alias);
      l.SetBool(lo::kCopyToOwner, true);
      l.SetText(lo::kOwners, 255, alias == std::string("ctl") ? "owner@example.com" : "list@example.com");
    }));
    Deliver("<poster@remote.net>", "<" + std::string(alias) + "@example.com>", Text(alias));
  }
  EXPECT_EQ(Mailbox("example.com", "owner").size(), 1u) << "the control: the owner's copy";
  EXPECT_EQ(Mailbox("example.com", "m2").size(), 2u) << "one copy of each of two postings";
  EXPECT_EQ(Mailbox("example.com", "m3").size(), 2u);
  EXPECT_LT(Batches().size(), kForwards) << "a loop";
}

// Envelope recipients are single mailboxes: a report to a Reply-To of two
// addresses goes to the first, a members line a host wrote with two
// addresses is read as its first, and a recipient item that names two is
// refused.
TEST_F(ListLoopTest, TheQueueHoldsSingleMailboxes) {
  store::UserRecord server = MakeList([](store::UserRecord& r) {
    r.SetText(lo::kAliases, 255, "lists");
    r.SetText(lo::kMembers, 255, "");
    r.SetBool(lo::kListServer, true);
  });
  Store(server);
  Deliver("<carl@remote.net>", "<lists@example.com>",
          "From: carl@remote.net\r\nReply-To: a@r.org, victim@other.org\r\nSubject: x\r\n\r\nhelp\r\n.\r\n");
  EXPECT_EQ(QueuedTo("<a@r.org>"), 1u) << testing::PrintToString(QueueRecipients());

  Members("b@r.org, victim@other.org\r\nc@r.org victim@other.org\r\nAnn <d@r.org>, Victim <victim@other.org>\r\n");
  Store(MakeList());
  Deliver("<poster@remote.net>", "<list@example.com>", Text("to members"));
  EXPECT_EQ(QueuedTo("b@r.org"), 1u) << testing::PrintToString(QueueRecipients());
  EXPECT_EQ(QueuedTo("d@r.org"), 1u);
  EXPECT_EQ(QueueRecipients().size(), 3u) << "a@r.org, b@r.org, d@r.org: " << testing::PrintToString(QueueRecipients());

  Connection c = Message("<>", "Subject: x\r\n\r\nx\r\n.\r\n", "direct.eml");
  (void)DeliverTo(c, "e@r.org, victim@other.org; <f@r.org>", false);
  EXPECT_EQ(QueuedTo("<f@r.org>"), 1u) << "the control";
  EXPECT_EQ(QueueRecipients().size(), 4u) << testing::PrintToString(QueueRecipients());

  for (const std::string& to : QueueRecipients()) {
    EXPECT_EQ(to.find_first_of(", \t;"), std::string::npos) << to << ": more than one mailbox";
    EXPECT_EQ(to.find("victim"), std::string::npos) << to;
  }
}

}  // namespace
}  // namespace delivery
