// Downloads that lose no message and deliver none twice, against a real
// Dovecot on loopback (tests/dovecot_peer.h), with a proxy of the tests'
// own in front of it for the faults (tests/fault_proxy.h: a refused
// command, an answer cut short, a size announced too large). Each fault is
// a row: after the faulty run and one clean run every message is in the
// mailbox exactly once, and after each run the server holds what the run
// said was left. Then what the proxy cannot make: messages marked \Deleted,
// Dovecot closing the connection on a damaged message, a folder made anew
// (a new UIDVALIDITY), folders "a/b" and "a\b", a work
// file past 16 MiB, a size limit's refusal, a work file of another account,
// two downloads of one account at once, and a download killed at random
// moments (this program, run as "--kill-child", is the download killed).
//
// With CI=true a missing Dovecot fails the tests.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/files/paths.h"
#include "base/files/system_unit.h"
#include "base/record.h"
#include "base/string_unit.h"
#include "base/test_support.h"
#include "delivery/download/download_delivery.h"
#include "delivery/mail_for_test.h"
#include "net/download_ids.h"
#include "net/imap_client.h"
#include "net/mailbox_client.h"
#include "net/pop3_client.h"
#include "store/config/config_for_test.h"
#include "store/config/settings_record.h"
#include "store/domains/remote_accounts.h"
#include "tests/download_peer_fixture.h"
#include "tests/fault_proxy.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using dovecot_peer::DovecotPeer;
using fault_proxy::FaultProxy;
using net::ConnMode;
using net::RunMode;

constexpr int kUsers = 56;
std::string UserName(int i) { return "u" + std::to_string(i); }

std::vector<std::pair<std::string, std::string>> Users() {
  std::vector<std::pair<std::string, std::string>> users;
  for (int i = 0; i < kUsers; ++i) users.emplace_back(UserName(i), "pw" + std::to_string(i));
  return users;
}

std::string Mail(const std::string& subject, size_t body_bytes = 0) {
  return "From: Sender <sender@remote.net>\r\nTo: ann@example.com\r\nSubject: " + subject + "\r\nMessage-Id: <" +
         subject + "@remote.net>\r\n\r\nbody of " + subject + "\r\n" + std::string(body_bytes, 'x') + "\r\n";
}

// What one download said.
struct Outcome {
  bool ended_well = false;
  bool busy = false;
  int delivered = 0, refused = 0, left = 0;
  std::string failure;
  bool exact = false;  // `left` is what the server holds, not only a floor
};

class DownloadFaultsTest : public DownloadPeerTest {
 protected:
  static void SetUpTestSuite() { StartPeer(Users()); }
  static void TearDownTestSuite() { StopPeer(); }
  void SetUp() override { SetUpDownloads(5, {"ann", "post"}); }

  // A user of Dovecot no other test has used.
  static std::string NextUser() { return UserName(next_user_++); }
  static std::string PasswordOf(const std::string& user) { return "pw" + user.substr(1); }

  static store::RemoteAccountRecord Account(const std::string& user, bool leave, const std::string& work = "") {
    store::RemoteAccountRecord ra = DovecotAccount(user, PasswordOf(user));
    ra.SetByte(store::remote_offset::kLeaveOnServer, leave ? 1 : 0);
    ra.SetText(store::remote_offset::kWorkFileBase, 255, work);
    return ra;
  }

  // Deletes the user's folder "Box" and makes it again (a new UIDVALIDITY,
  // UIDs from 1) with the messages "<user>-new-1" and "<user>-new-2".
  static void RemakeBoxWithTwoNewMessages(const std::string& user) {
    fs::remove_all(peer_->FolderPath(user, "Box"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // UIDVALIDITY counts seconds
    peer_->MakeMessage(user, "Box", Mail(user + "-new-1"));
    peer_->MakeMessage(user, "Box", Mail(user + "-new-2"));
  }

  static Outcome Run(const store::RemoteAccountRecord& ra, bool imap, uint16_t port = 0) {
    if (port == 0) port = imap ? peer_->imap_port() : peer_->pop3_port();
    std::unique_ptr<net::MailboxClient> c;
    if (imap) {
      c = std::make_unique<net::ImapClient>("", nullptr, RunMode::kDownload, ConnMode::kPlainOnly, ra, port,
                                            "127.0.0.1");
    } else {
      c = std::make_unique<net::Pop3Client>("", nullptr, RunMode::kDownload, ConnMode::kPlainOnly, ra, port,
                                            "127.0.0.1");
    }
    EXPECT_TRUE(c->Start());
    c->WaitFor();
    return Outcome{c->EndedWell(),          c->Busy(),    c->MessagesDelivered(), c->MessagesRefused(),
                   c->MessagesLeftOnServer(), c->Failure(), c->LeftOnServerExact()};
  }

  // How many messages of ann's mailbox hold `subject`.
  size_t Delivered(const std::string& subject) {
    size_t n = 0;
    for (auto& [name, text] : Mailbox("example.com", "ann")) {
      (void)name;
      if (text.find("\r\nSubject: " + subject + "\r\n") != std::string::npos) ++n;
    }
    return n;
  }
  // The messages of every folder of `user` on the server.
  static size_t OnServer(const std::string& user) {
    size_t n = 0;
    std::error_code ec;
    const std::string root = peer_->FolderPath(user, "INBOX");
    for (const auto& e : fs::recursive_directory_iterator(root, ec)) {
      const std::string parent = e.path().parent_path().filename().string();
      if (e.is_regular_file() && (parent == "cur" || parent == "new")) ++n;
    }
    return n;
  }

  static inline int next_user_ = 0;
};

// Each fault of the proxy as a row: the faulty run says it failed and what
// the server then holds (or, where it could not count it all, says so and
// no more than it holds); a clean run after it ends well; every message is
// delivered exactly once over the runs; the server holds what each said.
// Rows of two folders put three messages into INBOX and three into "Box";
// a row with a clean run first has the fault meet messages already known.
TEST_F(DownloadFaultsTest, EveryFaultThenACleanRunDeliversEachMessageOnce) {
  using K = FaultProxy;
  const struct Row {
    const char* why;
    bool imap, leave;
    FaultProxy::Fault fault;
    size_t big_body = 0;       // bytes of message 2's body
    uint64_t file_limit = 0;   // RLIMIT_FSIZE during the faulty run (a temporary folder that fills up)
    bool two_folders = false;
    bool clean_first = false;
    bool counted = true;       // the faulty run can count what the server holds
    bool all_but_one = false;  // the faulty run delivers every message but the one of the fault
  } rows[] = {
      {"POP3: a refused DELE", false, false, {K::kRefuse, "^DELE 2$"}},
      {"POP3: the connection cut inside a message",
       false,
       false,
       {K::kCut, "^RETR 2$", 60},
       0,
       0,
       false,
       false,
       true,
       true},
      {"POP3: a refused RETR", false, false, {K::kRefuse, "^RETR 2$"}},
      {"POP3: a message announced too large", false, false, {K::kBigSize, "^LIST$", 0, 2}},
      {"POP3: a refused QUIT", false, false, {K::kRefuse, "^QUIT$"}},
      {"POP3, leave: the connection cut inside a message",
       false,
       true,
       {K::kCut, "^RETR 2$", 60},
       0,
       0,
       false,
       false,
       true,
       true},
      {"POP3: the temporary folder fills up", false, false, {}, 300000, 200000},
      {"POP3, leave: a UIDL answer that leaves out a known message",
       false,
       true,
       {K::kOmit, "^UIDL$", 0, 2},
       0,
       0,
       false,
       true},
      {"POP3, leave: a UIDL answer that leaves out a new message", false, true, {K::kOmit, "^UIDL$", 0, 2}},
      {"IMAP: a refused STORE", true, false, {K::kRefuse, "^UID STORE 2 "}},
      {"IMAP: a refused EXPUNGE", true, false, {K::kRefuse, "EXPUNGE"}},
      {"IMAP: the connection cut inside a message",
       true,
       false,
       {K::kCut, "^UID FETCH 2 RFC822$", 60},
       0,
       0,
       false,
       false,
       true,
       true},
      {"IMAP: a refused FETCH", true, false, {K::kRefuse, "^UID FETCH 2 RFC822$"}},
      {"IMAP: a message announced too large", true, false, {K::kBigSize, "^FETCH 1:[0-9]+ \\(UID FLAGS", 0, 2}},
      {"IMAP, leave: the connection cut inside a message",
       true,
       true,
       {K::kCut, "^UID FETCH 2 RFC822$", 60},
       0,
       0,
       false,
       false,
       true,
       true},
      {"IMAP: the temporary folder fills up", true, false, {}, 300000, 200000},
      {"IMAP: a refused LIST", true, false, {K::kRefuse, "^LIST "}, 0, 0, false, false, false},
      {"IMAP, leave: a listing that leaves out a known message",
       true,
       true,
       {K::kOmit, "^FETCH 1:[0-9]+ \\(UID FLAGS", 0, 2},
       0,
       0,
       false,
       true},
      {"IMAP, two folders: a refused SELECT of one", true, false, {K::kRefuse, "^SELECT \"Box\""}, 0, 0, true},
      {"IMAP, two folders: a refused listing of one", true, false, {K::kRefuse, "^FETCH 1:[0-9]+ \\(UID FLAGS"}, 0, 0, true},
      // The run goes on over a new connection, in the first folder after
      // the message, then in the second: every folder is counted.
      {"IMAP, two folders: the connection cut inside a message of the first",
       true,
       false,
       {K::kCut, "^UID FETCH 2 RFC822$", 60},
       0,
       0,
       true,
       false,
       true,
       true},
      {"IMAP, two folders, leave: the connection cut inside a message of the first",
       true,
       true,
       {K::kCut, "^UID FETCH 2 RFC822$", 60},
       0,
       0,
       true,
       false,
       true,
       true},
  };
  signal(SIGXFSZ, SIG_IGN);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    const std::string user = NextUser();
    std::vector<std::string> subjects;
    for (const char* folder : {"INBOX", "Box"}) {
      if (std::string(folder) == "Box" && !row.two_folders) break;
      for (int k = 1; k <= 3; ++k) {
        subjects.push_back(user + "-" + folder + std::to_string(k));
        peer_->MakeMessage(user, folder, Mail(subjects.back(), k == 2 ? row.big_body : 0));
      }
    }
    // Delete-mode rows without a work file keep their ids in the
    // download's own file; the others name one.
    const store::RemoteAccountRecord ra = Account(user, row.leave, row.leave ? "work\\" + user + ".uid" : "");
    int delivered = 0;
    if (row.clean_first) {
      const Outcome first = Run(ra, row.imap);
      EXPECT_TRUE(first.ended_well) << first.failure;
      delivered += first.delivered;
    }
    Outcome faulty;
    if (row.file_limit != 0) {
      rlimit before{}, limited{};
      getrlimit(RLIMIT_FSIZE, &before);
      limited = before;
      limited.rlim_cur = row.file_limit;
      setrlimit(RLIMIT_FSIZE, &limited);
      faulty = Run(ra, row.imap);
      setrlimit(RLIMIT_FSIZE, &before);
    } else {
      FaultProxy proxy(row.imap ? peer_->imap_port() : peer_->pop3_port(), row.imap, row.fault);
      faulty = Run(ra, row.imap, proxy.port());
      EXPECT_TRUE(proxy.faulted()) << "the fault was never met";
    }
    EXPECT_FALSE(faulty.ended_well) << "a failure was said to end well";
    EXPECT_NE(faulty.failure, "");
    if (row.all_but_one) {
      EXPECT_EQ(static_cast<size_t>(faulty.delivered), subjects.size() - 1)
          << "the run goes on after the message the connection was lost in: " << faulty.failure;
    }
    EXPECT_EQ(faulty.exact, row.counted) << "whether the count is what the server holds";
    if (faulty.exact) {
      EXPECT_EQ(static_cast<size_t>(faulty.left), OnServer(user))
          << "got " << faulty.left << " said left, want what the server holds; " << faulty.failure;
    } else {
      EXPECT_LE(static_cast<size_t>(faulty.left), OnServer(user)) << "at least " << faulty.left << " left";
    }
    const Outcome clean = Run(ra, row.imap);
    EXPECT_TRUE(clean.ended_well) << clean.failure;
    EXPECT_TRUE(clean.exact);
    EXPECT_EQ(static_cast<size_t>(clean.left), OnServer(user)) << "the clean run's count";
    EXPECT_EQ(OnServer(user), row.leave ? subjects.size() : 0u);
    delivered += faulty.delivered + clean.delivered;
    EXPECT_EQ(static_cast<size_t>(delivered), subjects.size())
        << "got " << faulty.delivered << " + " << clean.delivered << " in the last two runs";
    for (const std::string& s : subjects) EXPECT_EQ(Delivered(s), 1u) << s;
    EXPECT_EQ(base::FileTreeForTest(temp()).size(), 0u) << "a file left in the temporary folder";
  }
}

// Dovecot closes the connection on a message whose cached size (the S= of
// its Maildir name) is wrong: first on the listing of the folder's sizes,
// then on the message itself. In the first of four folders: the run goes
// on over new connections, lists that folder without sizes, passes the
// damaged message over and delivers every other message of every folder
// in the first run; the counts are what the server holds; the next run
// delivers nothing twice.
TEST_F(DownloadFaultsTest, AServerThatClosesOnADamagedMessageStopsNoOtherFolder) {
  for (const bool leave : {false, true}) {
    SCOPED_TRACE(leave ? "leave" : "delete");
    const std::string user = NextUser();
    std::vector<std::string> subjects;
    const std::string cur = peer_->FolderPath(user, "INBOX") + "/cur";
    std::filesystem::create_directories(cur);
    const std::string damaged = Mail(user + "-damaged", 400);
    base::WriteFileForTest(cur + "/1700000001.M1P1.test,S=100:2,", damaged);  // 100 < its size
    for (const char* folder : {"INBOX", "A", "B", "C"}) {
      for (int k = 1; k <= 2; ++k) {
        subjects.push_back(user + "-" + folder + std::to_string(k));
        peer_->MakeMessage(user, folder, Mail(subjects.back()));  // hands the files to Dovecot's user
      }
    }
    const store::RemoteAccountRecord ra = Account(user, leave, leave ? "work\\" + user + ".uid" : "");
    const Outcome first = Run(ra, true);
    EXPECT_FALSE(first.ended_well) << "a message stays on the server";
    EXPECT_EQ(static_cast<size_t>(first.delivered), subjects.size()) << first.failure;
    for (const std::string& subject : subjects) EXPECT_EQ(Delivered(subject), 1u) << subject;
    EXPECT_EQ(Delivered(user + "-damaged"), 0u);
    EXPECT_TRUE(first.exact);
    EXPECT_EQ(static_cast<size_t>(first.left), OnServer(user)) << "the count is what the server holds";
    EXPECT_EQ(OnServer(user), leave ? subjects.size() + 1 : 1u);
    const Outcome second = Run(ra, true);
    EXPECT_EQ(second.delivered, 0) << "nothing twice";
    EXPECT_TRUE(second.exact);
    EXPECT_EQ(static_cast<size_t>(second.left), OnServer(user));
    for (const std::string& subject : subjects) EXPECT_EQ(Delivered(subject), 1u) << subject;
    EXPECT_NE(peer_->Log().find("Cached message size smaller than expected"), std::string::npos)
        << "the fault is Dovecot's own";
  }
}

// Messages marked \Deleted (by another client, or a session that broke
// off) are never downloaded; a known one of ours goes with the others.
TEST_F(DownloadFaultsTest, MessagesMarkedDeletedAreNotDownloaded) {
  const std::string user = NextUser();
  peer_->MakeMessage(user, "INBOX", Mail(user + "-plain"));
  const std::string cur = peer_->FolderPath(user, "INBOX") + "/cur";
  base::WriteFileForTest(cur + "/1700000099.M1P1.test:2,T", Mail(user + "-marked"));
  peer_->MakeMessage(user, "INBOX", Mail(user + "-other"));  // hands the files to Dovecot's user
  const Outcome o = Run(Account(user, false), true);
  EXPECT_TRUE(o.ended_well) << o.failure;
  EXPECT_EQ(o.delivered, 2);
  EXPECT_EQ(Delivered(user + "-plain"), 1u);
  EXPECT_EQ(Delivered(user + "-marked"), 0u) << "marked \\Deleted on the server: not downloaded";
  EXPECT_EQ(static_cast<size_t>(o.left), OnServer(user));
}

// A folder deleted and made again gets a new UIDVALIDITY and counts its
// UIDs from 1: its new messages are delivered, not taken for known.
TEST_F(DownloadFaultsTest, AFolderMadeAnewHasItsNewMessagesDelivered) {
  const std::string user = NextUser();
  peer_->MakeMessage(user, "Box", Mail(user + "-old-1"));
  peer_->MakeMessage(user, "Box", Mail(user + "-old-2"));
  const store::RemoteAccountRecord ra = Account(user, true, "work\\" + user + ".uid");
  EXPECT_EQ(Run(ra, true).delivered, 2);
  RemakeBoxWithTwoNewMessages(user);
  const Outcome o = Run(ra, true);
  EXPECT_TRUE(o.ended_well) << o.failure;
  EXPECT_EQ(o.delivered, 2) << "the folder's new messages";
  EXPECT_EQ(Delivered(user + "-new-1"), 1u);
  EXPECT_EQ(Delivered(user + "-new-2"), 1u);
  EXPECT_EQ(Run(ra, true).delivered, 0) << "and once only";
}

// "a/b" (a sub-folder) and "a\b" (one name) share no id: a new message in
// either is delivered.
TEST_F(DownloadFaultsTest, FoldersThatLookAlikeShareNoIds) {
  const std::string user = NextUser();
  peer_->MakeMessage(user, "a/b", Mail(user + "-sub-1"));
  peer_->MakeMessage(user, "a\\b", Mail(user + "-back-1"));
  const store::RemoteAccountRecord ra = Account(user, true, "work\\" + user + ".uid");
  const Outcome first = Run(ra, true);
  EXPECT_EQ(first.delivered, 2) << first.failure;
  // UID 2 of one folder, then UID 2 of the other.
  peer_->MakeMessage(user, "a/b", Mail(user + "-sub-2"));
  const Outcome second = Run(ra, true);
  EXPECT_EQ(second.delivered, 1) << second.failure;
  peer_->MakeMessage(user, "a\\b", Mail(user + "-back-2"));
  const Outcome third = Run(ra, true);
  EXPECT_EQ(third.delivered, 1) << "the other folder's UID 2 is new: " << third.failure;
  for (const char* s : {"-sub-1", "-sub-2", "-back-1", "-back-2"}) EXPECT_EQ(Delivered(user + s), 1u) << s;
}

// A work file written before, past 16 MiB, is read and pruned to what the
// server holds; one past the bound fails visibly. Ids of the older IMAP
// form keep their meaning.
TEST_F(DownloadFaultsTest, ALargeOldWorkFileIsReadAndPruned) {
  for (const bool imap : {true, false}) {
    SCOPED_TRACE(imap ? "IMAP" : "POP3");
    const std::string user = NextUser();
    peer_->MakeMessage(user, "INBOX", Mail(user + "-known"));
    const store::RemoteAccountRecord ra = Account(user, true, "work\\" + user + ".uid");
    ASSERT_EQ(Run(ra, imap).delivered, 1);
    const std::string file = config() + "/work/" + user + ".uid";
    std::string ids = base::ReadFileForTest(file);
    ASSERT_NE(ids, "");
    // Back to the form of before: no owner line, IMAP ids as folder "/" UID.
    std::string old;
    for (const std::string& line : base::SplitTextLines(ids)) {
      if (line.rfind("~owner:", 0) == 0 || line.empty()) continue;
      old += imap ? "inbox/" + line.substr(line.rfind('/') + 1) + "\r\n" : line + "\r\n";
    }
    std::string filler;
    for (int i = 0; filler.size() <= (17u << 20); ++i) filler += "gone-" + std::to_string(i) + " 1 100\r\n";
    base::WriteFileForTest(file, filler + old);
    peer_->MakeMessage(user, "INBOX", Mail(user + "-new"));
    const Outcome o = Run(ra, imap);
    EXPECT_TRUE(o.ended_well) << o.failure;
    EXPECT_EQ(o.delivered, 1) << "only the new one";
    EXPECT_EQ(Delivered(user + "-known"), 1u);
    EXPECT_EQ(Delivered(user + "-new"), 1u);
    const std::string pruned = base::ReadFileForTest(file);
    EXPECT_EQ(base::SplitTextLines(pruned).size(), 3u) << "the owner and the two ids the server holds:\n"
                                                       << pruned.substr(0, 500);
  }
}

// A refusal by the recipient's message size limit or mailbox limit (its
// rejection notice goes to the sender) is counted refused, not delivered.
TEST_F(DownloadFaultsTest, ALimitsRefusalIsCountedRefused) {
  AddUser("example.com", "small", [](store::UserRecord& r) {
    base::StoreLE<uint32_t>(r.span(), store::user_offset::kMaxMessageSize, 1);  // 1 KB
  });
  AddUser("example.com", "full", [](store::UserRecord& r) {
    r.SetByte(store::user_offset::kLimitMailboxSize, 1);
    base::StoreLE<int32_t>(r.span(), store::user_offset::kLimitMailboxSizeValue, 2);  // 2 KB
  });
  for (const char* limited : {"small", "full"}) {
    for (const bool imap : {false, true}) {
      SCOPED_TRACE(std::string(limited) + (imap ? ", IMAP" : ", POP3"));
      const std::string user = NextUser();
      peer_->MakeMessage(user, "INBOX",
                         "From: s@remote.net\r\nTo: " + std::string(limited) + "@example.com\r\nSubject: big\r\n\r\n" +
                             std::string(4000, 'x'));
      const Outcome o = Run(Account(user, false), imap);
      EXPECT_TRUE(o.ended_well) << o.failure;
      EXPECT_EQ(o.delivered, 0);
      EXPECT_EQ(o.refused, 1);
      EXPECT_EQ(Mailbox("example.com", limited).size(), 0u);
    }
  }
}

// A folder whose name has no safe local form (":" is refused) is not
// downloaded: its messages stay on the server, counted, the run says it
// failed, and the ids of the folders walked are kept.
TEST_F(DownloadFaultsTest, AFolderWithoutASafeLocalNameStaysCounted) {
  const std::string user = NextUser();
  peer_->MakeMessage(user, "INBOX", Mail(user + "-in"));
  peer_->MakeMessage(user, "Work: 2024", Mail(user + "-work-1"));
  peer_->MakeMessage(user, "Work: 2024", Mail(user + "-work-2"));
  for (const bool leave : {true, false}) {
    SCOPED_TRACE(leave ? "leave" : "delete");
    const Outcome o = Run(Account(user, leave, "work\\" + user + ".uid"), true);
    EXPECT_FALSE(o.ended_well) << "mail the run cannot take was said to end well";
    EXPECT_NE(o.failure.find("Work: 2024"), std::string::npos) << o.failure;
    EXPECT_TRUE(o.exact);
    EXPECT_EQ(static_cast<size_t>(o.left), OnServer(user));
    EXPECT_EQ(OnServer(user), leave ? 3u : 2u);
    EXPECT_EQ(Delivered(user + "-in"), 1u);
    EXPECT_EQ(Delivered(user + "-work-1"), 0u);
  }
}

// Ids of the older IMAP form are taken for the folder's UIDVALIDITY by the
// first run that selects it, also when that run cannot list its messages:
// a folder made anew after it has its new messages delivered (that what
// they name is not delivered again, ALargeOldWorkFileIsReadAndPruned).
TEST_F(DownloadFaultsTest, OlderIdsAreAdoptedOnceForTheUidValidityThen) {
  const std::string user = NextUser();
  peer_->MakeMessage(user, "Box", Mail(user + "-old-1"));
  peer_->MakeMessage(user, "Box", Mail(user + "-old-2"));
  const store::RemoteAccountRecord ra = Account(user, true, "work\\" + user + ".uid");
  // A work file of before: the local folder and the UID, no owner line.
  base::WriteFileForTest(config() + "/work/" + user + ".uid", "Box/1 1 1\r\nBox/2 1 1\r\n");
  {
    FaultProxy proxy(peer_->imap_port(), true, {FaultProxy::kRefuse, "^FETCH 1:[0-9]+ \\(UID FLAGS"});
    EXPECT_FALSE(Run(ra, true, proxy.port()).ended_well);
  }
  RemakeBoxWithTwoNewMessages(user);
  const Outcome o = Run(ra, true);
  EXPECT_TRUE(o.ended_well) << o.failure;
  EXPECT_EQ(o.delivered, 2) << "a new UIDVALIDITY voids the adopted ids";
  EXPECT_EQ(Delivered(user + "-new-1"), 1u);
  EXPECT_EQ(Delivered(user + "-old-1"), 0u);
}

// A work file whose owner line names another remote user is not read: the
// download fails before it connects, and leaves the server as it was.
TEST_F(DownloadFaultsTest, AWorkFileOfAnotherAccountIsNotUsed) {
  const std::string user = NextUser();
  peer_->MakeMessage(user, "INBOX", Mail(user + "-m"));
  // Another user, and the same user on another server.
  for (const std::string& owner : {std::string("~owner:someone-else@127.0.0.1"), "~owner:" + user + "@mail.other.net"}) {
    base::PutFileForTest(config() + "/work/shared.uid", owner + " 0 0\r\nx 1 1\r\n");
    for (const bool imap : {false, true}) {
      SCOPED_TRACE(owner + (imap ? ", IMAP" : ", POP3"));
      const Outcome o = Run(Account(user, false, "work\\shared.uid"), imap);
      EXPECT_FALSE(o.ended_well);
      EXPECT_NE(o.failure.find("belongs to the remote account of user"), std::string::npos) << o.failure;
      EXPECT_EQ(o.delivered, 0);
      EXPECT_EQ(OnServer(user), 1u);
    }
  }
}

// Two downloads of one account started together, ten times over, POP3 and
// IMAP, leaving the messages on the server and deleting them: every message
// is delivered once; the second download ends at once saying why, or finds
// the work done.
TEST_F(DownloadFaultsTest, TwoDownloadsOfOneAccountAtOnceDeliverEachMessageOnce) {
  for (const bool imap : {false, true}) {
    for (const bool leave : {true, false}) {
      const std::string user = NextUser();
      const store::RemoteAccountRecord ra = Account(user, leave, leave ? "work\\" + user + ".uid" : "");
      for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(std::string(imap ? "IMAP" : "POP3") + (leave ? ", leave" : ", delete") + ", round " +
                     std::to_string(round));
        const std::string subject = user + "-r" + std::to_string(round);
        for (int k = 0; k < 3; ++k) peer_->MakeMessage(user, "INBOX", Mail(subject + "-" + std::to_string(k)));
        Outcome a, b;
        std::thread ta([&] { a = Run(ra, imap); });
        std::thread tb([&] { b = Run(ra, imap); });
        ta.join();
        tb.join();
        EXPECT_EQ(a.delivered + b.delivered, 3) << a.failure << " / " << b.failure;
        for (const Outcome* o : {&a, &b}) EXPECT_TRUE(o->ended_well || o->busy) << o->failure;
        for (int k = 0; k < 3; ++k) EXPECT_EQ(Delivered(subject + "-" + std::to_string(k)), 1u);
      }
      EXPECT_EQ(OnServer(user), leave ? 30u : 0u);
    }
  }
}

// --- a download killed at random moments ------------------------------------

// The delivery of the killed download: each message into a folder of its
// own, flushed, announced on standard output before ("B subject") and
// after ("D subject").
class FolderDelivery final : public net::DownloadDelivery {
 public:
  explicit FolderDelivery(std::string folder) : folder_(std::move(folder)) {}
  net::DownloadResult DeliverDownloadedMessage(net::ClientConnection& c, uint8_t, RunMode) override {
    const std::string native = base::NativePath(c.file_name);
    const std::string text = base::ReadFileForTest(native);
    const size_t at = text.find("Subject: ");
    const std::string subject = at == std::string::npos ? "?" : text.substr(at + 9, text.find('\r', at) - at - 9);
    Say("B " + subject);
    const std::string name = folder_ + "/" + subject + "." + std::to_string(getpid()) + "." + std::to_string(++n_);
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || !base::WriteAll(fd, text) || fsync(fd) != 0) return net::DownloadResult::kFailed;
    close(fd);
    (void)base::FlushFolder(folder_);
    unlink(native.c_str());
    Say("D " + subject);
    return net::DownloadResult::kDelivered;
  }

 private:
  static void Say(const std::string& line) {
    const std::string text = line + "\n";
    if (write(1, text.data(), text.size()) < 0) _exit(3);
  }
  std::string folder_;
  int n_ = 0;
};

void SetUpKillInstallation(const std::string& root) {
  store::FreshConfigForTest(root);
  base::ForceDirectories(root + "/temp");
  base::ForceDirectories(root + "/out");
  store::TheConfig().WriteSettings([&](store::SettingsRecord& s) {
    s.SetText(store::settings_offset::kTempFolder, 255, base::StoredPath(root + "/temp") + "\\");
    base::StoreLE<uint16_t>(s.span(), store::settings_offset::kNetworkTimeout, 5);
    return 0;
  });
}

std::string g_kill_args[7];  // root, user, password, port, imap, leave, work file ("-": none)

// The killed program: downloads the account again and again.
int KillChild() {
  SetUpKillInstallation(g_kill_args[0]);
  FolderDelivery delivery(g_kill_args[0] + "/out");
  net::SetDownloadDelivery(&delivery);
  store::RemoteAccountRecord ra;
  ra.SetText(store::remote_offset::kRemoteUser, 127, g_kill_args[1]);
  ra.SetText(store::remote_offset::kRemotePassword, 127, g_kill_args[2]);
  ra.SetByte(store::remote_offset::kLeaveOnServer, g_kill_args[5] == "1" ? 1 : 0);
  ra.SetText(store::remote_offset::kWorkFileBase, 255, g_kill_args[6] == "-" ? "" : g_kill_args[6]);
  const uint16_t port = static_cast<uint16_t>(std::stoi(g_kill_args[3]));
  for (;;) {
    std::unique_ptr<net::MailboxClient> c;
    if (g_kill_args[4] == "1") {
      c = std::make_unique<net::ImapClient>("", nullptr, RunMode::kDownload, ConnMode::kPlainOnly, ra, port, "127.0.0.1");
    } else {
      c = std::make_unique<net::Pop3Client>("", nullptr, RunMode::kDownload, ConnMode::kPlainOnly, ra, port, "127.0.0.1");
    }
    if (!c->Start()) return 1;
    c->WaitFor();
  }
}

// One download in a process of its own (run as "--once ROOT USER PASSWORD
// PORT IMAP LEAVE HOST"): HOST is the server's name as this download gives
// it ("-" for none: the address). Exits 0 when it ended well, 3 when
// another download of the account ran, 1 otherwise.
int OnceChild(char** argv) {
  const std::string root = argv[0];
  SetUpKillInstallation(root);
  FolderDelivery delivery(root + "/out");
  net::SetDownloadDelivery(&delivery);
  store::RemoteAccountRecord ra;
  ra.SetText(store::remote_offset::kAccountName, 63, "box");
  ra.SetText(store::remote_offset::kRemoteUser, 127, argv[1]);
  ra.SetText(store::remote_offset::kRemotePassword, 127, argv[2]);
  const bool leave = std::string(argv[5]) == "1";
  ra.SetByte(store::remote_offset::kLeaveOnServer, leave ? 1 : 0);
  ra.SetText(store::remote_offset::kWorkFileBase, 255, leave ? "work\\box.uid" : "");
  const uint16_t port = static_cast<uint16_t>(std::stoi(argv[3]));
  const std::string host = std::string(argv[6]) == "-" ? "" : argv[6];
  std::unique_ptr<net::MailboxClient> c;
  if (std::string(argv[4]) == "1") {
    c = std::make_unique<net::ImapClient>(host, nullptr, RunMode::kDownload, ConnMode::kPlainOnly, ra, port, "127.0.0.1");
  } else {
    c = std::make_unique<net::Pop3Client>(host, nullptr, RunMode::kDownload, ConnMode::kPlainOnly, ra, port, "127.0.0.1");
  }
  if (!c->Start()) return 1;
  c->WaitFor();
  return c->EndedWell() ? 0 : c->Busy() ? 3 : 1;
}

pid_t Spawn(std::vector<std::string> argv, int out_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  argv.insert(argv.begin(), fs::read_symlink("/proc/self/exe").string());
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The files of each subject in the folder FolderDelivery fills.
std::map<std::string, int> Placed(const std::string& folder) {
  std::map<std::string, int> got;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    ++got[name.substr(0, name.find('.'))];
  }
  return got;
}

// Two apictl-like processes download one account at once, ten times over,
// POP3 and IMAP, leaving messages on the server and deleting them (then
// without a work file, the two naming the server differently, "localhost"
// and "127.0.0.1"): every message is placed once; the second process ends
// at once saying another runs, or finds the work done.
TEST_F(DownloadFaultsTest, TwoProcessesDownloadingOneAccountPlaceEachMessageOnce) {
  for (const bool imap : {false, true}) {
    for (const bool leave : {true, false}) {
      SCOPED_TRACE(std::string(imap ? "IMAP" : "POP3") + (leave ? ", leave" : ", delete"));
      const std::string user = NextUser();
      base::TempDirForTest dir;
      for (int round = 0; round < 10; ++round) {
        const std::string subject = user + "-r" + std::to_string(round);
        for (int k = 0; k < 2; ++k) peer_->MakeMessage(user, "INBOX", Mail(subject + "x" + std::to_string(k)));
        pid_t pids[2];
        for (int i = 0; i < 2; ++i) {
          pids[i] = Spawn({"--once", dir.path(), user, PasswordOf(user),
                           std::to_string(imap ? peer_->imap_port() : peer_->pop3_port()), imap ? "1" : "0",
                           leave ? "1" : "0", i == 0 || leave ? "-" : "localhost"},
                          -1);
          ASSERT_GT(pids[i], 0);
        }
        for (const pid_t pid : pids) {
          int status = 0;
          waitpid(pid, &status, 0);
          EXPECT_TRUE(WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 3)) << status;
        }
        const std::map<std::string, int> got = Placed(dir.path() + "/out");
        for (int k = 0; k < 2; ++k) {
          const auto it = got.find(subject + "x" + std::to_string(k));
          EXPECT_EQ(it == got.end() ? 0 : it->second, 1) << "round " << round << ", message " << k;
        }
      }
      EXPECT_EQ(OnServer(user), leave ? 20u : 0u);
    }
  }
}

// Every line of an id file is an id, a time and a size: old or new, never torn.
bool WellFormed(const std::string& ids) {
  for (const std::string& line : base::SplitTextLines(ids)) {
    if (line.empty()) continue;
    std::vector<std::string> parts;
    (void)base::SplitString(line, ' ', parts, false);
    if (parts.size() != 3 || !net::DecimalValue(parts[1], 0xFFFFFFFFu) || !net::DecimalValue(parts[2], 0xFFFFFFFFu)) {
      return false;
    }
  }
  return ids.empty() || ids.ends_with("\r\n");
}

TEST_F(DownloadFaultsTest, AKilledDownloadLosesNothingAndRepeatsOnlyWhatItHadNotRecorded) {
  const int kills = std::getenv("MAILSUITE_DOWNLOAD_KILLS") ? std::atoi(std::getenv("MAILSUITE_DOWNLOAD_KILLS")) : 8;
  std::mt19937 rng(static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::printf("%d kills per protocol and mode\n", kills);
  int repeated_total = 0, kills_total = 0;
  for (const bool imap : {false, true}) {
    // Delete mode with a work file, leave-on-server, delete mode without
    // one (ids in the download's own file).
    for (const int mode : {0, 1, 2}) {
      const bool leave = mode == 1;
      const std::string work = mode == 2 ? "" : "work\\box.uid";
      const std::string user = NextUser();
      base::TempDirForTest dir;
      const std::string root = dir.path();
      SetUpKillInstallation(root);
      FolderDelivery delivery(root + "/out");
      net::SetDownloadDelivery(&delivery);
      int made = 0;
      int repeated = 0;
      const int mode_kills = mode == 2 ? (kills + 1) / 2 : kills;
      for (int round = 0; round < mode_kills; ++round) {
        for (int k = 0; k < 3; ++k) peer_->MakeMessage(user, "INBOX", Mail(user + "-" + std::to_string(made++), 20000));
        int out[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        const std::string self = fs::read_symlink("/proc/self/exe").string();
        std::vector<std::string> argv = {self,    "--kill-child", root, user, PasswordOf(user),
                                         std::to_string(imap ? peer_->imap_port() : peer_->pop3_port()),
                                         imap ? "1" : "0", leave ? "1" : "0", work.empty() ? "-" : work};
        std::vector<char*> args;
        for (std::string& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(20000, 250000)(rng)));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        std::string said;
        char buf[4096];
        for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
        close(out[0]);
        ++kills_total;
        // The message under way when the kill fell: delivered perhaps, its
        // id perhaps not recorded yet.
        std::string under_way;
        for (const std::string& line : base::SplitTextLines(said)) {
          if (line.rfind("B ", 0) == 0) under_way = line.substr(2);
        }
        std::string ids_file = root + "/config/work/box.uid";
        if (work.empty()) {
          std::error_code none;
          for (const auto& e : fs::directory_iterator(root + "/config/downloads", none)) {
            if (e.path().extension() == ".uid") ids_file = e.path().string();
          }
        }
        EXPECT_TRUE(WellFormed(base::ReadFileForTest(ids_file))) << base::ReadFileForTest(ids_file);
        // The clean run, in this process.
        store::RemoteAccountRecord ra;
        ra.SetText(store::remote_offset::kRemoteUser, 127, user);
        ra.SetText(store::remote_offset::kRemotePassword, 127, PasswordOf(user));
        ra.SetByte(store::remote_offset::kLeaveOnServer, leave ? 1 : 0);
        ra.SetText(store::remote_offset::kWorkFileBase, 255, work);
        const Outcome clean = Run(ra, imap);
        EXPECT_TRUE(clean.ended_well) << clean.failure;
        EXPECT_TRUE(WellFormed(base::ReadFileForTest(ids_file)));
        std::map<std::string, int> got;
        for (const auto& e : fs::directory_iterator(root + "/out")) {
          const std::string name = e.path().filename().string();
          ++got[name.substr(0, name.find('.'))];
        }
        for (int m = 0; m < made; ++m) {
          const std::string subject = user + "-" + std::to_string(m);
          EXPECT_GE(got[subject], 1) << subject << " lost";
          if (got[subject] > 1) {
            EXPECT_EQ(subject, under_way) << "delivered twice, but the kill fell elsewhere";
            EXPECT_EQ(got[subject], 2) << subject;
            ++repeated;
            // Counted once: the copy stays, the count is this kill's.
            for (const auto& e : fs::directory_iterator(root + "/out")) {
              if (e.path().filename().string().rfind(subject + ".", 0) == 0) {
                fs::remove(e.path());
                break;
              }
            }
          }
        }
        EXPECT_EQ(OnServer(user), leave ? static_cast<size_t>(made) : 0u);
        EXPECT_EQ(base::FileTreeForTest(root + "/temp").size(), 0u) << "the killed download's files are gone";
        std::error_code no_folder;
        for (const char* folder : {"/config/work", "/config/downloads"}) {
          for (const auto& e : fs::directory_iterator(root + folder, no_folder)) {
            EXPECT_NE(e.path().filename().string().front(), '.') << "a temporary of the id file: " << e.path();
          }
        }
      }
      net::SetDownloadDelivery(previous_);
      delivery::InstallDownloadDelivery();
      repeated_total += repeated;
      std::printf("%s %s: %d kills, %d message(s) delivered twice (the kill between the delivery's flush and the "
                  "id's record)\n",
                  imap ? "IMAP" : "POP3", leave ? "leave" : work.empty() ? "delete, no work file" : "delete", mode_kills,
                  repeated);
    }
  }
  std::printf("in all: %d kills, %d message(s) delivered twice\n", kills_total, repeated_total);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 9 && std::string(argv[1]) == "--once") return OnceChild(argv + 2);
  if (argc == 9 && std::string(argv[1]) == "--kill-child") {
    for (int i = 0; i < 7; ++i) g_kill_args[i] = argv[i + 2];
    return KillChild();
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
