#include "delivery/lists/list_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/files/system_unit.h"
#include "base/test_support.h"
#include "delivery/lists/list_for_test.h"
#include "store/config/locks.h"

namespace delivery {
namespace {

namespace lo = list_field;
namespace uo = store::user_offset;

class ListThreadTest : public ListTest {
 protected:
  // The members `first`..`last` of "mNNN@domain".
  static std::string Numbered(int count, const std::string& domain, const std::string& suffix = "") {
    std::string out;
    for (int i = 0; i < count; ++i) out += "m" + std::to_string(i) + "@" + domain + suffix + "\r\n";
    return out;
  }
  // A prepared run of `list` for the members file, run on this thread.
  void RunDirect(const store::UserRecord& list, bool digest, bool all) {
    std::string copy = temp() + "/direct.tmp";
    base::WriteFileForTest(copy, Text("direct"));
    ListThreadParams p;
    p.message_file = copy;
    p.sender = "<poster@remote.net>";
    p.members_source = MembersFile();
    p.domain = "example.com";
    p.list = list;
    p.digest_run = digest;
    p.all_members = all;
    ListDistribution run = PrepareListDistribution(std::move(p));
    RunListDistribution(run);
    EXPECT_FALSE(base::ExistsForTest(copy)) << "the thread's message copy stays";
  }
};

TEST_F(ListThreadTest, TwoHundredFiftyMembersGoInBatchesOfAHundred) {
  Members(Numbered(250, "remote.net"));
  const std::string before = base::ReadFileForTest(MembersFile());
  Post(MakeList(), "<poster@remote.net>", Text("hello all"));
  EXPECT_EQ(Counts(), (std::vector<uint16_t>{100, 100, 50}));
  std::vector<RecordedBatch> b = Batches();
  ASSERT_EQ(b.size(), 3u);
  EXPECT_TRUE(b[0].recipients.starts_with("<m0@remote.net>;<m1@remote.net>;"));
  EXPECT_TRUE(b[2].recipients.ends_with("<m249@remote.net>;"));
  EXPECT_EQ(b[0].sender, "<>");
  EXPECT_NE(b[0].text.find("hello all"), std::string::npos);
  EXPECT_EQ(base::ReadFileForTest(MembersFile()), before);
  EXPECT_EQ(base::CountEntriesForTest(temp()), 0) << "temporary files left";
}

// Flags 0-5: a normal run serves 0, 1 and 3; a digest run 4 and 5; a run
// for all members every line.
TEST_F(ListThreadTest, MemberFlagsInNormalAndDigestRuns) {
  Members("f0@r.net;0\r\nf1@r.net;1\r\nf2@r.net;2\r\nf3@r.net;3\r\nf4@r.net;4\r\nf5@r.net;5\r\nnone@r.net\r\n"
          "# a comment line\r\n\r\n");
  struct Row {
    bool digest, all;
    const char* want;
  } rows[] = {
      {false, false, "<f0@r.net>;<f1@r.net>;<f3@r.net>;<none@r.net>;"},
      {true, false, "<f4@r.net>;<f5@r.net>;"},
      {false, true, "<f0@r.net>;<f1@r.net>;<f2@r.net>;<f3@r.net>;<f4@r.net>;<f5@r.net>;<none@r.net>;"},
  };
  for (const Row& r : rows) {
    ClearBatches();
    RunDirect(MakeList(), r.digest, r.all);
    EXPECT_EQ(AllRecipients(), r.want) << "digest " << r.digest << " all " << r.all;
  }
  ClearBatches();
  Post(MakeList(), "<poster@remote.net>", Text("normal"));
  EXPECT_EQ(AllRecipients(), "<f0@r.net>;<f1@r.net>;<f3@r.net>;<none@r.net>;");
}

TEST_F(ListThreadTest, ThePosterGetsNoCopyUnlessAsked) {
  Members("Ann <ann@r.net>\r\nThe Poster <POSTER@Remote.NET>;1\r\nbob@r.net\r\n");
  Post(MakeList(), "<poster@remote.net>", Text("x"));
  EXPECT_EQ(AllRecipients(), "<ann@r.net>;<bob@r.net>;");
  ClearBatches();
  Post(MakeList([](store::UserRecord& r) { r.SetBool(lo::kCopyToSender, true); }), "poster@remote.net", Text("x"));
  EXPECT_EQ(AllRecipients(), "<ann@r.net>;<POSTER@Remote.NET>;<bob@r.net>;");
}

// Kinds 1 to 4 enumerate accounts (user accounts only, not those that
// opted out); kinds 2 to 4 make one pass per domain in table order.
TEST_F(ListThreadTest, AccountKindsPassPerDomain) {
  AddDomain("example.net");
  AddUser("example.com", "ann", [](store::UserRecord& r) { r.SetText(uo::kName, 254, "Ann Lee;desk 4"); });
  AddUser("example.com", "out", [](store::UserRecord& r) { r.SetBool(uo::kNoMailingList, true); });
  AddUser("example.org", "bob", [](store::UserRecord& r) { r.SetBool(uo::kListGroupA, true); });
  AddUser("example.net", "cat", [](store::UserRecord& r) { r.SetBool(uo::kListGroupB, true); });
  store::UserRecord self = MakeList();
  ASSERT_TRUE(store::WriteUserRecord(store::LookupDomainIndex("example.com", true), self, -1, false));
  struct Row {
    uint8_t kind;
    std::vector<std::string> batches;
  } rows[] = {
      {1, {"<ann@example.com>;"}},
      {2, {"<ann@example.com>;", "<bob@example.org>;", "<cat@example.net>;"}},
      {3, {"<bob@example.org>;"}},
      {4, {"<cat@example.net>;"}},
  };
  for (const Row& r : rows) {
    ClearBatches();
    Post(MakeList([&](store::UserRecord& l) {
           l.SetByte(lo::kMemberKind, r.kind);
           l.SetBool(lo::kPersonalTo, true);  // shows the member text
         }),
         "<poster@remote.net>", Text("x"));
    std::vector<std::string> got;
    for (const RecordedBatch& b : Batches()) got.push_back(b.recipients);
    EXPECT_EQ(got, r.batches) << "kind " << int(r.kind);
    if (r.kind == 1) {
      ASSERT_EQ(Batches().size(), 1u);
      EXPECT_TRUE(EmailCheck(Batches()[0].text, {"To=Ann Lee <ann@example.com>"}));
    }
  }
  EXPECT_EQ(base::CountEntriesForTest(temp()), 0);
}

TEST_F(ListThreadTest, UserGroupKind) {
  base::WriteFileForTest(config() + "/usergroups.dat",
                         "[staff]\r\nann@r.net\r\nbob@r.net\r\n\r\n[other]\r\nzed@r.net\r\n");
  Post(MakeList([](store::UserRecord& l) {
         l.SetByte(lo::kMemberKind, 6);
         l.SetText(lo::kMembers, 255, "staff");
       }),
       "<poster@remote.net>", Text("x"));
  EXPECT_EQ(AllRecipients(), "<ann@r.net>;<bob@r.net>;");
  EXPECT_EQ(base::CountEntriesForTest(temp()), 0);
}

// A pacing limit of 10 with 25 remote members (and local ones, which do not
// count): 10, 10 and 5 remote recipients, in three separate minutes.
TEST_F(ListThreadTest, PacingSpreadsRemoteMembersOverMinutes) {
  std::string members;
  for (int i = 0; i < 25; ++i) {
    members += "r" + std::to_string(i) + "@remote.net\r\n";
    if (i % 5 == 0) members += "l" + std::to_string(i) + "@example.org\r\n";
  }
  Members(members);
  base::ManualClock clock;
  base::ScopedClock use(clock);
  Post(MakeList([](store::UserRecord& l) { l.SetI32(lo::kRemotePerMinute, 10); }), "<poster@remote.net>",
       Text("paced"));
  std::vector<RecordedBatch> b = Batches();
  ASSERT_EQ(b.size(), 3u);
  auto remote = [](const RecordedBatch& x) {
    int n = 0;
    for (size_t p = x.recipients.find("@remote.net>"); p != std::string::npos;
         p = x.recipients.find("@remote.net>", p + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(remote(b[0]), 10);
  EXPECT_EQ(remote(b[1]), 10);
  EXPECT_EQ(remote(b[2]), 5);
  EXPECT_EQ(b[0].count + b[1].count + b[2].count, 30);
  EXPECT_GE(b[1].at - b[0].at, std::chrono::minutes(1));
  EXPECT_GE(b[2].at - b[1].at, std::chrono::minutes(1));
  EXPECT_LT(b[2].at - b[0].at, std::chrono::minutes(3));
}

// Personal "To: " lines and placeholders, read by Python's email package.
// A placeholder's value is URL-decoded, empty for a member without the
// field, and a template variable for the member's delivery; commands in a
// placeholder or the body run nothing.
TEST_F(ListThreadTest, PersonalToAndPlaceholders) {
  const std::string marker = root() + "/X";
  Members("Ann Lee <ann@r.net>;0;name=Ann%20Lee&city=Oslo+Town\r\nbob@r.net;1\r\n");
  const std::string body = "Dear {{name}} of {{city}},\r\nyou are {{%%Current_Recipient%%}}.\r\n"
                           "{{%%Exec touch " + marker + "%%}} and %%Exec touch " + marker + "%%\r\n"
                           "{{unknown-field}} stays? {{name}}";
  Post(MakeList([](store::UserRecord& l) {
         l.SetBool(lo::kPersonalTo, true);
         l.SetByte(lo::kPersonalise, 1);
       }),
       "<poster@remote.net>", Text(body));
  std::vector<RecordedBatch> b = Batches();
  ASSERT_EQ(b.size(), 2u) << "one delivery per member";
  EXPECT_EQ(b[0].recipients, "<ann@r.net>;");
  EXPECT_TRUE(EmailCheck(b[0].text, {"To=Ann Lee <ann@r.net>", "#To=1", "body~Dear Ann Lee of Oslo Town,",
                                     "body~you are ann@r.net.", "body~ stays? Ann Lee", "body!~{{"}));
  EXPECT_TRUE(EmailCheck(b[1].text, {"To=bob@r.net", "body~Dear  of ,", "body~you are bob@r.net."}));
  EXPECT_FALSE(base::ExistsForTest(marker)) << "a command ran";
  EXPECT_EQ(base::CountEntriesForTest(temp()), 0);

  // Without a placeholder the message is not personalised: one delivery.
  ClearBatches();
  Post(MakeList([](store::UserRecord& l) { l.SetByte(lo::kPersonalise, 1); }), "<poster@remote.net>",
       Text("no fields here"));
  EXPECT_EQ(Counts(), (std::vector<uint16_t>{2}));
}

// A value cannot end the message or add a line.
TEST_F(ListThreadTest, PlaceholderValuesStayOnTheirLine) {
  Members("ann@r.net;0;name=A%0D%0A.%0D%0AX-Evil:%201\r\n");
  Post(MakeList([](store::UserRecord& l) { l.SetByte(lo::kPersonalise, 1); }), "<poster@remote.net>",
       Text("Hi {{name}}\r\nafter"));
  ASSERT_EQ(Batches().size(), 1u);
  EXPECT_TRUE(EmailCheck(Batches()[0].text, {"body~Hi A  .  X-Evil: 1\nafter", "X-Evil!"}));
}

// A value that puts a "." at the start of a line of the flat copy gets the
// dot doubled, so no member's copy ends early; a line that began with "."
// was stuffed already and stays as it is.
TEST_F(ListThreadTest, PlaceholderValuesAtALineStartAreDotStuffed) {
  Members("ann@r.net;0;name=.&tail=.end\r\n");
  struct Case {
    std::string body;
    std::string header;
    std::string want;  // in the raw flat copy
    const char* why;
  };
  const Case cases[] = {
      {"{{name}}\r\nafter", "Subject: hello\r\n", "\r\n..\r\nafter\r\n.\r\n", "a value that is only a dot"},
      {"{{%%Subject%%}}\r\nafter", "Subject: .\r\n", "\r\n..\r\nafter\r\n.\r\n", "a subject that is a dot"},
      {"{{tail}} and more\r\nafter", "Subject: hello\r\n", "\r\n..end and more\r\n", "a value that starts with a dot"},
      {"..{{name}}\r\nafter", "Subject: hello\r\n", "\r\n...\r\nafter\r\n", "a stuffed line keeps its form"},
      {"x{{name}}\r\nafter", "Subject: hello\r\n", "\r\nx.\r\nafter\r\n", "not at the start"},
  };
  for (const Case& c : cases) {
    ClearBatches();
    Post(MakeList([](store::UserRecord& l) { l.SetByte(lo::kPersonalise, 1); }), "<poster@remote.net>",
         Text(c.body, c.header));
    ASSERT_EQ(Batches().size(), 1u) << c.why;
    EXPECT_NE(Batches()[0].text.find(c.want), std::string::npos) << c.why << "\n" << Batches()[0].text;
    EXPECT_TRUE(EmailCheck(Batches()[0].text, {"body~after"})) << c.why;
  }
}

// The removal file is applied when the next distribution starts, whatever
// the case of its addresses, and is gone afterwards.
TEST_F(ListThreadTest, RemovalsApplyBeforeTheNextDistribution) {
  Members("Ann <ann@r.net>\r\nbob@r.net;0\r\ncat@r.net\r\n");
  base::WriteFileForTest(MembersFile() + ".rem", "ANN@R.NET\r\ncat@r.net\r\n");
  Post(MakeList(), "<poster@remote.net>", Text("x"));
  EXPECT_EQ(AllRecipients(), "<bob@r.net>;");
  EXPECT_EQ(base::ReadFileForTest(MembersFile()), "bob@r.net;0\r\n");
  EXPECT_FALSE(base::ExistsForTest(MembersFile() + ".rem"));
}

// With dead addresses recorded, a local member without an account lands in
// the ".rem" file through real local delivery, and leaves the list at the
// next posting.
TEST_F(ListThreadTest, DeadLocalMembersLeaveTheList) {
  AddUser("example.org", "ann");
  Members("ann@example.org\r\ngone@example.org\r\n");
  recorder_.forward = true;
  store::UserRecord list = MakeList([](store::UserRecord& l) { l.SetBool(lo::kRecordDead, true); });
  Post(list, "<poster@remote.net>", Text("first"));
  ASSERT_EQ(Batches().size(), 1u);
  EXPECT_TRUE(Batches()[0].record_dead);
  EXPECT_EQ(Mailbox("example.org", "ann").size(), 1u);
  EXPECT_EQ(base::ReadFileForTest(MembersFile() + ".rem"), "gone@example.org\r\n");
  Post(list, "<poster@remote.net>", Text("second"));
  EXPECT_EQ(base::ReadFileForTest(MembersFile()), "ann@example.org\r\n");
  EXPECT_FALSE(base::ExistsForTest(MembersFile() + ".rem"));
}

// A user-group list that records dead addresses keeps them in the list's
// own folder, never in the working folder under the group's name.
TEST_F(ListThreadTest, UserGroupDeadAddressesStayInTheListFolder) {
  AddUser("example.org", "ann");
  base::WriteFileForTest(config() + "/usergroups.dat", "[staff]\r\nann@example.org\r\ngone@example.org\r\n");
  recorder_.forward = true;
  ::unlink("staff.rem");
  Post(MakeList([](store::UserRecord& l) {
         l.SetByte(lo::kMemberKind, 6);
         l.SetText(lo::kMembers, 255, "staff");
         l.SetBool(lo::kRecordDead, true);
       }),
       "<poster@remote.net>", Text("x"));
  EXPECT_EQ(Mailbox("example.org", "ann").size(), 1u);
  EXPECT_FALSE(base::ExistsForTest("staff.rem")) << "written in the working folder";
  const auto dead = DeadAddressesFile("example.com", "list");
  ASSERT_TRUE(dead.ok());
  EXPECT_EQ(base::ReadFileForTest(*dead + ".rem"), "gone@example.org\r\n");
}

// A process that exits while a list thread distributes: the exit waits for
// the distribution, which reaches every member, and nothing it uses is
// destroyed under it.
TEST_F(ListThreadTest, AnExitDuringADistributionWaitsForItsEnd) {
  std::string members;
  for (int i = 0; i < 30; ++i) {
    AddUser("example.org", "u" + std::to_string(i));
    members += "u" + std::to_string(i) + "@example.org\r\n";
  }
  Members(members);
  recorder_.forward = true;
  const store::UserRecord list = MakeList();
  EXPECT_EXIT(
      {
        Connection c = Message("<poster@remote.net>", Text("before the exit"), "exiting.eml");
        SetRecipients(c, "<list@example.com>");
        {
          // The thread waits for this lock before it starts: it is surely
          // running when the exit begins.
          store::LockGuard g(store::lkGeneral);
          if (!DeliverToMailingList(c, list)) std::_Exit(3);
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(Mailbox("example.org", "u" + std::to_string(i)).size(), 1u) << "member u" << i;
  }
}

// Eight postings at once, while members join and dead addresses are
// recorded: no line of the members file is lost, and every thread deletes
// its temporary files.
TEST_F(ListThreadTest, ConcurrentPostingsLoseNoLine) {
  Members(Numbered(40, "r.net"));
  store::UserRecord list = MakeList();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const std::string mine = "new" + std::to_string(t) + "@r.net";
      EXPECT_TRUE(AppendMemberLine(MembersFile(), mine).ok());
      EXPECT_TRUE(AppendDeadAddresses(MembersFile(), "m" + std::to_string(t) + "@r.net"));
      Connection c;
      c.sender = "<poster@remote.net>";
      c.message_file = WriteMessage("p" + std::to_string(t) + ".eml", Text("post " + std::to_string(t)));
      SetRecipients(c, "<list@example.com>");
      EXPECT_TRUE(DeliverToMailingList(c, list));
    });
  }
  for (auto& th : threads) th.join();
  WaitForListThreads();
  Post(list, "<poster@remote.net>", Text("last"));  // applies what is left in ".rem"
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(IsListMember(MembersFile(), "m" + std::to_string(i) + "@r.net"), i >= 8) << i;
  }
  for (int t = 0; t < 8; ++t) EXPECT_TRUE(IsListMember(MembersFile(), "new" + std::to_string(t) + "@r.net")) << t;
  EXPECT_EQ(base::SplitTextLines(base::ReadFileForTest(MembersFile())).size(), 40u);
  EXPECT_EQ(Batches().size(), 9u);
  EXPECT_EQ(base::CountEntriesForTest(temp()), 0);
}

}  // namespace
}  // namespace delivery
