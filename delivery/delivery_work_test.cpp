#include "delivery/delivery_work.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/files/paths.h"
#include "base/string_unit.h"
#include "base/test_support.h"
#include "delivery/download/download_delivery.h"
#include "delivery/filters/filter_evaluation.h"
#include "delivery/filters/list_file_conditions.h"
#include "delivery/filters/message_rules.h"
#include "delivery/local_delivery.h"
#include "delivery/mail_for_test.h"
#include "delivery/neighbours.h"
#include "delivery/store_services.h"
#include "net/mailbox_client.h"
#include "store/accounts/account_record.h"
#include "store/neighbours.h"

namespace delivery {
namespace {

namespace uo = store::user_offset;

void RemoveTree(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

class DeliveryWorkTest : public MailTest {
 protected:
  void SetUp() override {
    MailTest::SetUp();
    AddDomain("example.com");
    // The folder rules of "rules.dat" through the real rules engine.
    previous_services_ = store::SetDeliveryServices(&TheStoreServices());
  }
  void TearDown() override {
    store::SetDeliveryServices(previous_services_);
    MailTest::TearDown();
  }
  store::DeliveryServices* previous_services_ = nullptr;
  // Every message file below the mail folder.
  size_t StoredFiles() const {
    size_t n = 0;
    for (auto& [name, text] : base::FileTreeForTest(root() + "/mail")) {
      if (name.ends_with(".tmp") || name.ends_with(".imap")) ++n;
    }
    return n;
  }
};

// Accounts that copy and forward to one another: every loop ends, quickly,
// with a bounded number of stored and queued messages, and without a
// crash (before, two accounts copying to each other recursed until the
// stack overflowed, and fan-outs never ended).
TEST_F(DeliveryWorkTest, CopyLoopsAndFanOutsEnd) {
  using Setup = std::function<void()>;
  auto copy_to = [](const std::string& list) {
    return [list](store::UserRecord& r) { r.SetText(uo::kIncomingCopy, 127, list); };
  };
  auto forward_to = [](const std::string& list) {
    return [list](store::UserRecord& r) { r.SetText(uo::kForwardTo, 255, list); };
  };
  struct Case {
    const char* name;
    Setup setup;
  };
  const Case cases[] = {
      {"a copies to b, b copies to a",
       [&, this] {
         AddUser("example.com", "a", copy_to("b@example.com"));
         AddUser("example.com", "b", copy_to("a@example.com"));
       }},
      {"a copies to itself", [&, this] { AddUser("example.com", "a", copy_to("a@example.com")); }},
      {"a forwards to a;a",
       [&, this] { AddUser("example.com", "a", forward_to("a@example.com;a@example.com")); }},
      {"a forwards to A;<a>; a (one address, three spellings)",
       [&, this] {
         AddUser("example.com", "a", forward_to("A@example.com;<a@example.com>; a@EXAMPLE.com"));
       }},
      {"three accounts forward to the other two",
       [&, this] {
         AddUser("example.com", "a", forward_to("b@example.com;c@example.com"));
         AddUser("example.com", "b", forward_to("a@example.com;c@example.com"));
         AddUser("example.com", "c", forward_to("a@example.com;b@example.com"));
       }},
      {"three accounts forward to the other two and a remote address",
       [&, this] {
         AddUser("example.com", "a", forward_to("b@example.com;c@example.com;x@remote.org"));
         AddUser("example.com", "b", forward_to("a@example.com;c@example.com;y@remote.org"));
         AddUser("example.com", "c", forward_to("a@example.com;b@example.com;z@remote.org"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store::ClearDomains();
    RemoveTree(root() + "/mail");
    RemoveTree(root() + "/queue");
    ASSERT_TRUE(base::ForceDirectories(root() + "/queue"));
    AddDomain("example.com");
    c.setup();
    Connection conn = Message("<bob@remote.org>", "Subject: loop\r\n\r\nHi\r\n.\r\n");
    SetRecipients(conn, "<a@example.com>");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(DeliverMessage(conn, false));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_LE(StoredFiles() + Queue().size(), static_cast<size_t>(kMaxMessagesPerDelivery));
    EXPECT_GE(StoredFiles(), 1u) << "the first recipient still gets the message";
  }
}

// Past the bound the rest is dropped and one log line names the message.
TEST_F(DeliveryWorkTest, BoundDropsTheRestAndLogsOnce) {
  AddUser("example.com", "a", [](store::UserRecord& r) { r.SetText(uo::kForwardTo, 255, "b@example.com;c@example.com"); });
  AddUser("example.com", "b", [](store::UserRecord& r) { r.SetText(uo::kForwardTo, 255, "a@example.com;c@example.com"); });
  AddUser("example.com", "c", [](store::UserRecord& r) { r.SetText(uo::kForwardTo, 255, "a@example.com;b@example.com"); });
  Connection conn = Message("<bob@remote.org>", "Subject: fan\r\n\r\nHi\r\n.\r\n", "fan-out.eml");
  SetRecipients(conn, "<a@example.com>");
  EXPECT_TRUE(DeliverMessage(conn, false));
  EXPECT_EQ(StoredFiles(), static_cast<size_t>(kMaxMessagesPerDelivery));
  EXPECT_EQ(LogCount("the rest are dropped"), 1u);
  EXPECT_EQ(LogCount("fan-out.eml"), 1u) << "the log line names the message";

  // The bound belongs to one message: the next one starts afresh.
  store::ClearDomains();
  AddDomain("example.com");
  AddUser("example.com", "d");
  Connection next = Message("<bob@remote.org>", "Subject: next\r\n\r\nHi\r\n.\r\n");
  SetRecipients(next, "<d@example.com>");
  EXPECT_TRUE(DeliverMessage(next, false));
  EXPECT_EQ(Mailbox("example.com", "d").size(), 1u);
}

// A mailbox's own rule file with N forward lines, each to a fan-out of
// three accounts forwarding to one another, on the road of a downloaded
// message: its rule actions and its delivery draw on one bound (before,
// every forward line opened a bound of its own: N x 1000 messages).
TEST_F(DeliveryWorkTest, ForwardLinesTimesFanOutStayWithinTheBound) {
  SetSettingForTest(142, 1);
  AddUser("example.com", "a", [](store::UserRecord& r) { r.SetText(uo::kForwardTo, 255, "b@example.com;c@example.com"); });
  AddUser("example.com", "b", [](store::UserRecord& r) { r.SetText(uo::kForwardTo, 255, "a@example.com;c@example.com"); });
  AddUser("example.com", "c", [](store::UserRecord& r) { r.SetText(uo::kForwardTo, 255, "a@example.com;b@example.com"); });
  AddUser("example.com", "ann", [](store::UserRecord& r) { r.SetU16(uo::kAntiSpamIndex, 7); });
  constexpr int kLines = 3;
  std::string rules;
  for (int i = 0; i < kLines; ++i) rules += "4(F:a@example.com,C) *\r\n";
  base::WriteFileForTest(MailboxDir("example.com", "ann") + "/filter.dat", rules);

  net::ClientConnection c;
  c.account.SetText(0, 63, "remote");
  c.account.SetText(64, 191, "ann@example.com");
  c.account.SetByte(1051, 1);  // recipients from To and Cc
  c.file_name = WriteMessage("download.tmp", "From: bob@remote.org\r\nTo: ann@example.com\r\nSubject: fan\r\n\r\nHi\r\n.\r\n");
  EXPECT_EQ(DeliverDownloadedMessage(c, true, net::RunMode::kDownload), net::DownloadResult::kDelivered);
  const size_t caused = StoredFiles() + Queue().size();
  EXPECT_LE(caused, static_cast<size_t>(kMaxMessagesPerDelivery))
      << "got " << caused << " stored and queued messages from " << kLines << " forward lines, want at most "
      << kMaxMessagesPerDelivery;
  EXPECT_EQ(LogCount("the rest are dropped"), 1u) << "one bound, logged once";
}

TEST(DeliveryWorkCountTest, NestedScopesShareOneCount) {
  Connection conn;
  EXPECT_TRUE(DeliveryWork::Take()) << "no open count bounds nothing";
  EXPECT_EQ(DeliveryWork::Taken(), 0);
  {
    DeliveryWork outer(conn);
    for (int i = 0; i < kMaxMessagesPerDelivery - 1; ++i) ASSERT_TRUE(DeliveryWork::Take());
    {
      DeliveryWork inner(conn);
      EXPECT_TRUE(DeliveryWork::Take());
      EXPECT_FALSE(DeliveryWork::Take());
    }
    EXPECT_FALSE(DeliveryWork::Take()) << "the inner scope did not end the count";
    EXPECT_EQ(DeliveryWork::Taken(), kMaxMessagesPerDelivery);
  }
  EXPECT_EQ(DeliveryWork::Taken(), 0);
  EXPECT_TRUE(DeliveryWork::Take());
}

// Notices as the NOTIFY words ask (RFC 3461), also through forwards: with
// SUCCESS, "delivered" for a message stored somewhere on its way and
// "relayed" for one only queued; with FAILURE, the failure notice for one
// that went nowhere, and SUCCESS alone asks for none; a failure notice for
// an item that names no address (and the delivery answers false); an
// address named twice is delivered and noticed once.
TEST_F(DeliveryWorkTest, NoticeTable) {
  const std::string long_item = std::string(300, 'l') + "@example.com";
  auto forward_only = [](const std::string& list) {
    return [list](store::UserRecord& r) {
      r.SetByte(uo::kForwardOnly, 1);
      r.SetText(uo::kForwardTo, 255, list);
    };
  };
  AddUser("example.com", "ann");
  AddUser("example.com", "full", [](store::UserRecord& r) {
    r.SetByte(uo::kLimitMailboxSize, 1);
    base::StoreLE<int32_t>(r.span(), uo::kLimitMailboxSizeValue, 1);
  });
  AddUser("example.com", "self", forward_only("self@example.com"));
  AddUser("example.com", "ping", forward_only("pong@example.com"));
  AddUser("example.com", "pong", forward_only("ping@example.com"));
  AddUser("example.com", "lost", forward_only("nobody@example.com"));
  AddUser("example.com", "long", forward_only(std::string(200, 'l') + "@" + std::string(50, 'e') + ".com"));
  AddUser("example.com", "null", forward_only("Name <>"));
  AddUser("example.com", "void", [](store::UserRecord& r) { r.SetByte(uo::kNoLocalStorage, 1); });
  AddUser("example.com", "away", forward_only("rex@remote.org"));
  AddUser("example.com", "toann", forward_only("ann@example.com"));
  const std::string body(3000, 'x');
  const std::string text = "From: bob@remote.org\r\nSubject: notice\r\n\r\n" + body + "\r\n.\r\n";
  const std::string both = "SUCCESS,FAILURE";
  struct Case {
    std::string recipients;
    std::string notify;  // the NOTIFY words of every recipient
    bool result;
    int delivered_notices;  // "Action: delivered"
    int relayed_notices;    // "Action: relayed"
    int failed_notices;     // "Action: failed"
    int other_queued;       // e.g. the mailbox-full rejection, a forwarded copy
    size_t stored;          // in ann's mailbox
    const char* why;
  };
  const Case cases[] = {
      {"<ann@example.com>", "SUCCESS", true, 1, 0, 0, 0, 1, "delivered"},
      {"<ann@example.com>", "FAILURE", true, 0, 0, 0, 0, 1, "delivered, and only failures asked for"},
      {"<full@example.com>", both, true, 0, 0, 0, 1, 0, "refused by the mailbox limit: the rejection only"},
      {"<nobody@example.com>", both, true, 0, 0, 0, 0, 0, "unknown and dropped: no notice"},
      {long_item, "SUCCESS", false, 0, 0, 1, 0, 0, "an item over 255 bytes: refused"},
      {"Ann <>", "SUCCESS", false, 0, 0, 1, 0, 0, "an item that normalises to nothing: refused"},
      {"<ann@example.com>;" + long_item, "SUCCESS", false, 1, 0, 1, 0, 1,
       "the good one is delivered, the long one refused"},
      {"<self@example.com>", "SUCCESS", true, 0, 0, 0, 0, 0, "forwards only to itself: SUCCESS alone, no notice"},
      {"<self@example.com>", both, true, 0, 0, 1, 0, 0, "forwards only to itself: stored nowhere"},
      {"<ping@example.com>", "SUCCESS", true, 0, 0, 0, 0, 0, "a forward loop: SUCCESS alone, no notice"},
      {"<ping@example.com>", both, true, 0, 0, 1, 0, 0, "two accounts forward only to each other"},
      {"<lost@example.com>", "SUCCESS", true, 0, 0, 0, 0, 0, "a lost forward: SUCCESS alone, no notice"},
      {"<lost@example.com>", both, true, 0, 0, 1, 0, 0, "forwards only to an unknown local address"},
      {"<long@example.com>", both, true, 0, 0, 1, 0, 0, "forwards only to an over-long item"},
      {"<null@example.com>", both, true, 0, 0, 1, 0, 0, "forwards only to \"Name <>\""},
      {"<void@example.com>", "SUCCESS", true, 0, 0, 0, 0, 0, "stored nowhere: SUCCESS alone, no notice"},
      {"<void@example.com>", both, true, 0, 0, 1, 0, 0, "neither stores nor forwards"},
      {"<void@example.com>", "failure", true, 0, 0, 1, 0, 0, "FAILURE alone, in any letter case"},
      {"<void@example.com>", "NEVER", true, 0, 0, 0, 0, 0, "NEVER: no notice"},
      {"<away@example.com>", "SUCCESS", true, 0, 1, 0, 1, 0, "forwards only to a remote address: queued, relayed"},
      {"<away@example.com>", "FAILURE", true, 0, 0, 0, 1, 0, "queued, and only failures asked for"},
      {"<toann@example.com>", "SUCCESS", true, 1, 0, 0, 0, 1, "forwards only to a local mailbox: delivered"},
      {"<ann@example.com>;<ann@example.com>", "SUCCESS", true, 1, 0, 0, 0, 1, "the same recipient twice: once"},
      {"<ann@example.com>;<ANN@example.com>", "SUCCESS", true, 1, 0, 0, 0, 1,
       "the same recipient in other letter case"},
      {"<rex@remote.org>;<rex@remote.org>", "SUCCESS", true, 0, 0, 0, 1, 0, "a remote recipient twice: queued once"},
  };
  for (const Case& c : cases) {
    RemoveTree(root() + "/queue");
    ASSERT_TRUE(base::ForceDirectories(root() + "/queue"));
    RemoveTree(root() + "/mail");
    ASSERT_TRUE(base::ForceDirectories(MailboxDir("example.com", "ann")));
    ASSERT_TRUE(base::ForceDirectories(MailboxDir("example.com", "full")));
    Connection conn = Message("<bob@remote.org>", text);
    SetRecipients(conn, c.recipients);
    for (int i = 0; i < conn.recipient_count; ++i) SetRecipientDsn(conn, i, DsnKind::kNotify, c.notify);
    EXPECT_EQ(DeliverMessage(conn, false), c.result) << c.why;
    int delivered = 0, relayed = 0, failed = 0, other = 0;
    for (auto& [name, q] : Queue()) {
      if (q.find("Action: delivered") != std::string::npos) {
        ++delivered;
      } else if (q.find("Action: relayed") != std::string::npos) {
        ++relayed;
        EXPECT_NE(q.find("relayed to remote.org."), std::string::npos) << c.why << ": the relay names the domain";
      } else if (q.find("Action: failed") != std::string::npos) {
        ++failed;
        EXPECT_NE(q.find("To: <bob@remote.org>"), std::string::npos) << c.why;
      } else {
        ++other;
        size_t named = 0;
        for (size_t at = q.find("rex@remote.org"); at != std::string::npos; at = q.find("rex@remote.org", at + 1)) ++named;
        EXPECT_LE(named, 1u) << c.why << ": got the recipient " << named << " times in one queue file, want once";
      }
    }
    EXPECT_EQ(delivered, c.delivered_notices) << c.why << " (" << c.notify << "): delivered notices";
    EXPECT_EQ(relayed, c.relayed_notices) << c.why << " (" << c.notify << "): relayed notices";
    EXPECT_EQ(failed, c.failed_notices) << c.why << " (" << c.notify << "): failure notices";
    EXPECT_EQ(other, c.other_queued) << c.why << ": other queue files";
    EXPECT_EQ(Mailbox("example.com", "ann").size(), c.stored) << c.why;
  }
}

TEST(RecipientItemsTest, RefusedItems) {
  struct Case {
    std::string list;
    std::string recipients;
    bool refused;
    const char* why;
  };
  const Case cases[] = {
      {"a@x.org;;b@x.org;", "<a@x.org>;<b@x.org>;", false, "empty items are separators"},
      {"<>;a@x.org", "<a@x.org>;", false, "the null address is skipped, as before"},
      {std::string(256, 'a') + "@x.org", "", true, "longer than 255 bytes"},
      {std::string(240, 'a') + "@x.org", "<" + std::string(240, 'a') + "@x.org>;", false, "255 bytes or less"},
      {"< >", "", true, "brackets around nothing"},
      {"Ann <>", "", true, "a name and empty brackets"},
  };
  for (const Case& c : cases) {
    Connection conn;
    SetRecipients(conn, c.list);
    EXPECT_EQ(conn.recipients, c.recipients) << c.why;
    EXPECT_EQ(!conn.refused_recipients.empty(), c.refused) << c.why;
    EXPECT_EQ(conn.refused_recipients.find('\n'), std::string::npos) << c.why;
  }
}

// Rule lines that try to run or read something: after each, no marker
// file exists and no file outside was read. Every rule-file level is
// tried: global and domain "filter.dat", the mailbox's "filter.dat", the
// rule set "antispam\NNNNN.dat" and the mailbox's IMAP folder rules
// "rules.dat".
TEST_F(DeliveryWorkTest, HostileRuleLinesRunAndReadNothing) {
  SetSettingForTest(142, 1);
  const std::string marker = root() + "/marker";
  const std::string outside = root() + "/outside.txt";
  base::WriteFileForTest(outside, "secretword\n");
  const std::string exec = "%%Exec /usr/bin/touch " + marker + "%%";
  const std::string include = "%%Include " + outside + "%%";
  struct Case {
    std::string file;  // below the configuration folder, or "MAILBOX/" + name
    std::string text;
    const char* why;
  };
  const Case cases[] = {
      {"filter.dat", "0\r\nH=x: " + exec + "\r\n", "global, named field"},
      {"filter.dat", "0\r\nB~" + exec + "\r\n", "global, body"},
      {"filter.dat", "0\r\nB~" + include + "\r\n", "global, include of a file outside"},
      {"filter.dat", "0\r\nS=" + include + "\r\n", "global, include in an envelope test"},
      {"example.com/filter.dat", "0\r\nH=x: " + exec + "\r\n", "domain"},
      {"example.com/filter.dat", "0\r\nB~" + include + "\r\n", "domain, include"},
      {"MAILBOX/filter.dat", "0\r\nH=x: " + exec + "\r\n", "mailbox"},
      {"MAILBOX/filter.dat", "0\r\nB^" + include + "\r\n", "mailbox, include in an expression"},
      {"antispam/00007.dat", "0\r\nH=x: " + exec + "\r\n", "rule set"},
      {"MAILBOX/rules.dat", "Found;H=x: " + exec + "\r\n", "IMAP folder rules"},
      {"MAILBOX/rules.dat", "Found;B~" + include + "\r\n", "IMAP folder rules, include"},
  };
  for (const Case& c : cases) {
    store::ClearDomains();
    RemoveTree(root() + "/mail");
    RemoveTree(config() + "/example.com");
    ::unlink((config() + "/filter.dat").c_str());
    ::unlink((config() + "/antispam/00007.dat").c_str());
    AddDomain("example.com");
    const bool own_rules = c.file.starts_with("MAILBOX/");
    AddUser("example.com", "ann", [&](store::UserRecord& r) {
      r.SetU16(uo::kAntiSpamIndex, 7);
      r.SetByte(uo::kMailboxType, 1);
    });
    ASSERT_TRUE(base::ForceDirectories(MailboxDir("example.com", "ann") + "/Found"));
    const std::string path =
        own_rules ? MailboxDir("example.com", "ann") + "/" + c.file.substr(8) : config() + "/" + c.file;
    ASSERT_TRUE(base::ForceDirectories(path.substr(0, path.rfind('/'))));
    base::WriteFileForTest(path, c.text);
    Connection conn = Message("<bob@remote.org>", "From: bob@remote.org\r\nx: 1\r\nSubject: s\r\n\r\nsecretword\r\n.\r\n");
    SetRecipients(conn, "<ann@example.com>");
    bool deleted = false;
    EXPECT_TRUE(CheckBypassLists(conn, deleted)) << c.why << ": the included text never became the pattern";
    EXPECT_TRUE(DeliverMessage(conn, false)) << c.why;
    EXPECT_FALSE(base::ExistsForTest(marker)) << c.why;
    bool in_found = false;
    for (auto& [name, text] : Mailbox("example.com", "ann")) in_found = in_found || name.starts_with("/Found/");
    EXPECT_FALSE(in_found) << c.why << ": no folder rule held on the included text";
  }
}

// A mailbox without "rules.dat" is remembered as such; a "rules.dat" that
// another process makes between two deliveries is read by the second, also
// when it is made in the clock tick of the first one's look (each round
// removes the file, delivers, has a child make it, and delivers again at
// once), and one removed is missed by the next.
TEST_F(DeliveryWorkTest, ARulesFileMadeBetweenDeliveriesIsRead) {
  AddUser("example.com", "ann", [&](store::UserRecord& r) { r.SetByte(uo::kMailboxType, 1); });
  const std::string box = MailboxDir("example.com", "ann");
  ASSERT_TRUE(base::ForceDirectories(box + "/Found"));
  const std::string rules = box + "/rules.dat";
  auto deliver = [&] {
    Connection conn = Message("<bob@remote.org>", "From: bob@remote.org\r\nSubject: s\r\n\r\nhi\r\n.\r\n");
    SetRecipients(conn, "<ann@example.com>");
    EXPECT_TRUE(DeliverMessage(conn, false));
  };
  auto in = [&](const std::string& folder) {
    size_t n = 0;
    for (auto& [name, text] : Mailbox("example.com", "ann")) n += name.starts_with("/" + folder + "/") ? 1 : 0;
    return n;
  };
  constexpr size_t kRounds = 40;
  for (size_t round = 1; round <= kRounds; ++round) {
    ::unlink(rules.c_str());
    deliver();
    ASSERT_EQ(in("inbox"), round) << "round " << round << ": no rules, the inbox";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const int fd = ::open(rules.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      const std::string line = "Found;S~bob\r\n";
      ::_exit(fd >= 0 && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    deliver();
    ASSERT_EQ(in("Found"), round) << "round " << round << ": the rule made just before";
  }
}

// The list files a mailbox's "rules.dat" names: one outside the
// configuration folder or the mailbox's own folder is never read (the rule
// does not hold although the file would match); a huge one is not read and
// its rule does not hold; a large one tested on every line of a long body
// is read once and the delivery ends well within its bound.
TEST_F(DeliveryWorkTest, HostileListFilesOfFolderRules) {
  const std::string outside = root() + "/outside.txt";
  base::WriteFileForTest(outside, "secretword\n");
  const std::string huge = config() + "/huge.dat";
  base::WriteFileForTest(huge, "secretword\n");
  ASSERT_EQ(::truncate(huge.c_str(), 4LL << 30), 0) << "a sparse file of 4 GiB";
  std::string words;
  for (int i = 0; words.size() < kMaxListFileBytes - 100; ++i) words += "word" + std::to_string(i) + "x\n";
  base::WriteFileForTest(config() + "/large.dat", words + "secretword\n");
  std::string body;
  for (int i = 0; i < 5000; ++i) body += "line " + std::to_string(i) + " of the body\r\n";
  struct Case {
    std::string name;  // the list file as the rule names it
    bool in_found;
    const char* why;
  };
  const Case cases[] = {
      {outside, false, "outside every allowed folder"},
      {"..\\outside.txt", false, "a relative name climbing out of the configuration folder"},
      {root() + "/mail/example.com/bob/his.dat", false, "another mailbox's file"},
      {huge, false, "over the size bound"},
      {"large.dat", true, "a large list in the configuration folder, on every body line"},
      {root() + "/mail/example.com/ann/mine.dat", true, "a list in the mailbox's own folder"},
  };
  for (const Case& c : cases) {
    store::ClearDomains();
    RemoveTree(root() + "/mail");
    AddDomain("example.com");
    AddUser("example.com", "bob");
    AddUser("example.com", "ann", [&](store::UserRecord& r) { r.SetByte(uo::kMailboxType, 1); });
    ASSERT_TRUE(base::ForceDirectories(MailboxDir("example.com", "ann") + "/Found"));
    base::WriteFileForTest(MailboxDir("example.com", "ann") + "/mine.dat", "secretword\n");
    base::WriteFileForTest(MailboxDir("example.com", "bob") + "/his.dat", "secretword\n");
    base::WriteFileForTest(MailboxDir("example.com", "ann") + "/rules.dat", "Found;B&" + c.name + "\r\n");
    Connection conn = Message("<bob@remote.org>",
                              "From: bob@remote.org\r\nSubject: s\r\n\r\n" + body + "the secretword\r\n.\r\n");
    SetRecipients(conn, "<ann@example.com>");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(DeliverMessage(conn, false)) << c.why;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << c.why;
    bool in_found = false;
    for (auto& [name, text] : Mailbox("example.com", "ann")) in_found = in_found || name.starts_with("/Found/");
    EXPECT_EQ(in_found, c.in_found) << c.why;
  }
  EXPECT_EQ(LogCount("List file " + huge + " is over"), 1u) << "the huge file is named once";
}

// A message of 2000 lines under a catastrophic body expression: the
// expression conditions of the message share one time budget, past which
// the rest do not hold; one log line says so.
TEST_F(DeliveryWorkTest, CatastrophicBodyConditionEndsWithinItsBudget) {
  SetSettingForTest(142, 1);
  base::WriteFileForTest(config() + "/filter.dat", "0\r\nB^(x+x+)+z\r\n0\r\n!B^(x+x+)+z\r\n");
  std::string body;
  const std::string line = std::string(17, 'x') + "-" + std::string(17, 'x') + "-" + std::string(17, 'x') + "-z";
  for (int i = 0; i < 2000; ++i) body += line + "\r\n";
  Connection conn = Message("<bob@remote.org>", "From: bob@remote.org\r\nSubject: s\r\n\r\n" + body + ".\r\n",
                            "catastrophic.eml");
  SetRecipients(conn, "<rex@remote.net>");
  bool deleted = false;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(CheckBypassLists(conn, deleted)) << "neither the expression nor its negation held";
  EXPECT_LT(std::chrono::steady_clock::now() - started, kRegexTimePerMessage + std::chrono::seconds(2));
  EXPECT_EQ(LogCount("took their whole time"), 1u);
}

}  // namespace
}  // namespace delivery
