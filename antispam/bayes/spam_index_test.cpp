/*
 * Runs auto-learning and folder marking on real files below the fixture's root, then reads back
 * the files, the word totals and the day's count. Settings, database and count belong to the
 * process, so the fixture resets them before and after each test. A learning test usually adjusts
 * Settings, installs a Database with chosen totals, builds a Checked message and calls
 * AutoLearnMessage. The folder tests fill mailboxes with a fixed modification time and compare the
 * resulting trees.
 */
#include "antispam/bayes/spam_index.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <map>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/date_time.h"
#include "base/files/system_unit.h"
#include "base/test_support.h"
#include "base/text/message_header.h"
#include "delivery/delivery_for_test.h"

namespace antispam {
namespace {

class SpamIndexTest : public delivery::DeliveryTest {
 protected:
  void SetUp() override {
    // The base fixture goes first because root() is used below, and the spam folder is created
    // before the settings are loaded.
    delivery::DeliveryTest::SetUp();
    ResetSpamSettingsForTest();
    ResetSpamIndexForTest();
    ASSERT_TRUE(base::ForceDirectories(root() + "/spam"));
    LoadSpamSettings("", false);  // sets the spam folder
  }
  void TearDown() override {
    ResetSpamIndexForTest();
    ResetSpamSettingsForTest();
    // The base fixture is torn down last, after the state that depends on it has been dropped.
    delivery::DeliveryTest::TearDown();
  }
  void Settings(const std::function<void(SpamSettings&)>& change) {
    // Starts from the settings in force, so a test's earlier changes stay unless it sets them
    // again.
    SpamSettings s = CurrentSpamSettings()->settings;
    change(s);
    SetSpamSettingsForTest(s);
  }
  // A database of `spam` and `genuine` messages.
  std::shared_ptr<WordDatabase> Database(uint32_t spam, uint32_t genuine) {
    // The header line holds the genuine total before the spam total, the reverse of the
    // parameters: Database(500, 400) writes "1", "400", "500". The one listed word, "old", differs
    // from the word the tests learn.
    base::WriteFileForTest(root() + "/db.txt",
                           "1\t" + std::to_string(genuine) + "\t" + std::to_string(spam) + "\nold\t0\t1\t1\n");
    auto db = std::make_shared<WordDatabase>();
    EXPECT_TRUE(db->Load(root() + "/db.txt", false, false));
    // The caller gets the very object that is installed, so it can watch what AutoLearnMessage
    // adds.
    SetWordDatabase(db);
    return db;
  }
  // A checked message with its verdict.
  delivery::Connection Checked(bool is_spam, uint32_t bayes, const std::string& name = "m.tmp",
                               const std::string& recipients = "<ann@example.com>;") {
    delivery::Connection c;
    // The file has to exist, because learning writes the status field into it.
    c.message_file = WriteMessage(name, "Subject: offer\r\n\r\nbuy now\r\n");
    c.spam.is_spam = is_spam;
    c.spam.bayes_value = bayes;
    c.recipients = recipients;
    return c;
  }
  // "offer" is absent from the file Database writes, so finding it later proves that learning took
  // place.
  WordList words_ = [] {
    WordList w;
    w.Add("offer");
    return w;
  }();
};

TEST_F(SpamIndexTest, ConfidentMessagesAreLearned) {
  Settings([](SpamSettings& s) { s.archive_indexed_messages = false; });
  struct Case {
    bool is_spam;
    uint32_t bayes;
    bool html_hit;
    bool learned;
  };
  // The first four rows sit on both sides of the limits: 99.00 is learned and 98.99 is not for
  // spam, 29.99 is learned and 30.00 is not for genuine mail. The last two would fail on
  // confidence and pass through the HTML hit.
  const Case cases[] = {
      {true, 9900, false, true},  {true, 9899, false, false}, {false, 2999, false, true},
      {false, 3000, false, false}, {true, 5000, true, true},   {false, 9000, true, true},
  };
  for (const Case& c : cases) {
    // A new database for each row keeps the rows independent; otherwise "offer" would still be
    // there from an earlier one, and the total of 11 would not hold.
    auto db = Database(10, 10);
    delivery::Connection conn = Checked(c.is_spam, c.bayes);
    EXPECT_EQ(AutoLearnMessage(conn, words_, c.html_hit), c.learned)
        << "spam " << c.is_spam << ", bayes " << c.bayes << ", html " << c.html_hit;
    EXPECT_EQ(db->Find("offer").has_value(), c.learned);
    if (c.learned) {
      EXPECT_EQ(base::GetFileHeaderStr(conn.message_file, "X-AntiSpam-Status: "), c.is_spam ? "1" : "0");
      EXPECT_EQ((c.is_spam ? db->SpamMessages() : db->GenuineMessages()), 11u);
    }
  }
}

// At most the day's limit + 1 messages a day; the count starts again on the
// next day, also when the day changes between two checks at midnight.
TEST_F(SpamIndexTest, DailyCapAcrossMidnight) {
  // Fixes the zone, since the day changes at local midnight and the start time below is given in
  // UTC.
  base::ScopedTz tz("UTC");
  base::ManualClock clock;
  base::ScopedClock use(clock);
  clock.SetWall(std::chrono::system_clock::from_time_t(1797379200 - 90));  // 23:58:30
  Settings([](SpamSettings& s) {
    // The count is compared before it grows, so with a limit of 2 the counts 0, 1 and 2 pass and 3
    // is refused. The wide balance further down keeps that rule from refusing anything first.
    s.max_index_messages_per_day = 2;
    s.archive_indexed_messages = false;
    s.message_balance = 1000;
  });
  Database(10, 10);
  std::vector<bool> got;
  for (int i = 0; i < 5; ++i) {
    delivery::Connection conn = Checked(true, 9950);
    got.push_back(AutoLearnMessage(conn, words_, false));
    // Five steps of ten seconds lead from 23:58:30 to 23:59:20, still the same day; the later
    // minute reaches 00:00:20.
    clock.Advance(std::chrono::seconds(10));
  }
  EXPECT_EQ(got, (std::vector<bool>{true, true, true, false, false})) << "limit 2: three a day";
  clock.Advance(std::chrono::seconds(60));  // past midnight
  delivery::Connection conn = Checked(true, 9950);
  EXPECT_TRUE(AutoLearnMessage(conn, words_, false)) << "a new day";
  // The count restarted at the new day, so it is 1 and not 4.
  EXPECT_EQ(IndexedToday(), 1);
}

// Threads learning at once never pass the day's cap or the balance together.
TEST_F(SpamIndexTest, LimitsHoldAcrossThreads) {
  Settings([](SpamSettings& s) {
    s.max_index_messages_per_day = 10;
    s.archive_indexed_messages = false;
    s.message_balance = 1000;
  });
  Database(10, 10);
  std::vector<delivery::Connection> conns;
  for (int i = 0; i < 64; ++i) conns.push_back(Checked(true, 9999, "t" + std::to_string(i) + ".tmp"));
  std::atomic<int> learned{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Thread t takes messages t, t + 8, t + 16 and so on, so no two threads touch the same
      // Connection.
      for (int i = t; i < 64; i += 8) learned += AutoLearnMessage(conns[i], words_, false) ? 1 : 0;
    });
  }
  for (std::thread& t : threads) t.join();
  // Counts 0 to 10 pass the test against 10, which makes eleven, however the threads interleave.
  EXPECT_EQ(learned.load(), 11);
  EXPECT_EQ(IndexedToday(), 11);

  Settings([](SpamSettings& s) {
    // The eleven messages from the first half still count for today, so the cap is raised far
    // enough to leave the balance as the deciding limit.
    s.max_index_messages_per_day = 1000;
    s.archive_indexed_messages = false;
    s.message_balance = 5;
  });
  auto db = Database(10, 10);
  learned = 0;
  threads.clear();
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      delivery::Connection c = Checked(true, 9999, "u" + std::to_string(t) + ".tmp");
      learned += AutoLearnMessage(c, words_, false) ? 1 : 0;
    });
  }
  for (std::thread& t : threads) t.join();
  // From 10 and 10, the fifth spam gives 14 + 1 - 10 = 5 and passes; the sixth gives 6 and is
  // refused. Three of the eight threads therefore learn nothing.
  EXPECT_EQ(learned.load(), 5) << "surplus at most 5";
  EXPECT_EQ(db->SpamMessages(), 15u);
}

TEST_F(SpamIndexTest, BalanceAndIndexUsers) {
  Settings([](SpamSettings& s) { s.archive_indexed_messages = false; });
  Database(500, 400);
  delivery::Connection spam = Checked(true, 9999);
  EXPECT_FALSE(AutoLearnMessage(spam, words_, false)) << "surplus 101 over a balance of 100";
  // The same totals accept a genuine message, as 400 + 1 - 500 = -99 is well below the balance:
  // the smaller class may catch up.
  delivery::Connection genuine = Checked(false, 100);
  EXPECT_TRUE(AutoLearnMessage(genuine, words_, false));
  Database(400, 500);
  delivery::Connection spam2 = Checked(true, 9999);
  EXPECT_TRUE(AutoLearnMessage(spam2, words_, false));

  Settings([](SpamSettings& s) { s.index_users = ";ann@example.com;"; });
  struct Case {
    const char* recipients;
    bool learned;
  };
  // The rows show that letter case does not matter, that a listed address in second place is
  // ignored, and that a longer address sharing its first letters does not match.
  const Case cases[] = {
      {"<Ann@Example.com>;<bob@example.org>;", true},
      {"<bob@example.org>;<ann@example.com>;", false},
      {"<annie@example.com>;", false},
  };
  for (const Case& c : cases) {
    Database(10, 10);
    delivery::Connection conn = Checked(true, 9999, "m.tmp", c.recipients);
    EXPECT_EQ(AutoLearnMessage(conn, words_, false), c.learned) << c.recipients;
  }
}

TEST_F(SpamIndexTest, LearnedMessagesAreArchived) {
  Database(10, 10);
  delivery::Connection spam = Checked(true, 9999, "s1.tmp");
  ASSERT_TRUE(AutoLearnMessage(spam, words_, false));
  // The name is taken from the connection after learning, because marking can leave message_file
  // naming another file than the one written.
  const std::string name = spam.message_file.substr(spam.message_file.find_last_of("/\\") + 1);
  const std::string copy = root() + "/spam/archive/spam/" + name;
  ASSERT_TRUE(base::ExistsForTest(copy));
  EXPECT_EQ(base::GetFileHeaderStr(copy, "X-AntiSpam-Status: "), "1") << "the marked message";
  delivery::Connection genuine = Checked(false, 10, "g1.tmp");
  ASSERT_TRUE(AutoLearnMessage(genuine, words_, false));
  EXPECT_EQ(base::CountEntriesForTest(root() + "/spam/archive/genuine"), 1);

  Settings([](SpamSettings& s) { s.archive_indexed_messages = false; });
  delivery::Connection more = Checked(false, 10, "g2.tmp");
  ASSERT_TRUE(AutoLearnMessage(more, words_, false));
  // The third message was learned, but the count of archived genuine messages stays at the one
  // from before.
  EXPECT_EQ(base::CountEntriesForTest(root() + "/spam/archive/genuine"), 1) << "archiving off";
}

struct MailFile {
  std::string name;
  std::string content;
};

class SpamIndexFolderTest : public SpamIndexTest {
 protected:
  // Writes the files into `folder` with modification times an hour back.
  void Fill(const std::string& folder, const std::vector<MailFile>& files) {
    ASSERT_TRUE(base::ForceDirectories(folder));
    for (const MailFile& f : files) {
      const std::string path = folder + "/" + f.name;
      base::WriteFileForTest(path, f.content);
      // The nonzero nanoseconds matter: restoring the time in whole seconds would be noticed.
      const struct timespec times[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
      ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
  }
  static int64_t MtimeNs(const std::string& path) {
    struct stat st {};
    // The -1 for a failed stat equals no expected time, so a missing file fails the comparison.
    if (stat(path.c_str(), &st) != 0) return -1;
    return st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
  }
  // Keys are paths relative to the index folder with a leading slash, such as "/genuine/a.tmp".
  std::map<std::string, std::string> Index() { return base::FileTreeForTest(root() + "/spam/index"); }
};

TEST_F(SpamIndexFolderTest, MarksAndCopiesBothForms) {
  const std::string inbox = root() + "/mail/example.com/ann";
  // This mailbox lies inside the inbox folder. Its name has no extension, so the run over the
  // inbox passes it by and its messages are marked by the second call alone.
  const std::string spam = inbox + "/~spam";
  const std::string imap_line = "0000001A 00000000 00000001\r\n";
  // The files cover an unmarked message, one marked as the other class with an upper-case
  // extension, one already marked as wanted, the form with a leading line, and an extension that
  // is not a message.
  Fill(inbox, {
                  {"a.tmp", "Subject: a\r\n\r\nbody a\r\n.\r\n"},
                  {"b.TMP", "Subject: b\r\nX-AntiSpam-Status: 1\r\n\r\nbody b\r\n.\r\n"},
                  {"c.tmp", "Subject: c\r\nX-AntiSpam-Status: 0\r\n\r\nbody c\r\n.\r\n"},
                  {"d.imap", imap_line + "Subject: d\r\n\r\nbody d\r\n"},
                  {"notes.txt", "Subject: not a message\r\n\r\n"},
              });
  Fill(spam, {
                 {"e.tmp", "Subject: e\r\n\r\nbody e\r\n.\r\n"},
                 {"f.imap", imap_line + "Subject: f\r\nX-AntiSpam-Status: 0\r\n\r\nbody f\r\n"},
             });
  const std::string c_before = base::ReadFileForTest(inbox + "/c.tmp");
  SpamIndexFolder(base::StoredPath(inbox) + "\\", false);
  SpamIndexFolder(base::StoredPath(spam) + "\\", true);

  struct Want {
    std::string file;
    std::string status;  // the field's value afterwards
    std::string index;   // the index copy ("" none)
  };
  const Want wants[] = {
      {inbox + "/a.tmp", "0", "/genuine/a.tmp"},
      {inbox + "/b.TMP", "0", "/spam-genuine/b.TMP"},
      {inbox + "/c.tmp", "0", ""},
      {inbox + "/d.imap", "0", "/genuine/d.imap"},
      {spam + "/e.tmp", "1", "/spam/e.tmp"},
      {spam + "/f.imap", "1", "/genuine-spam/f.imap"},
  };
  const std::map<std::string, std::string> index = Index();
  for (const Want& w : wants) {
    EXPECT_EQ(base::GetFileHeaderStr(w.file, "X-AntiSpam-Status: "), w.status) << w.file;
    EXPECT_EQ(MtimeNs(w.file), 1700000000123456789LL) << w.file << ": the time is kept";
    if (!w.index.empty()) {
      ASSERT_TRUE(index.count(w.index)) << w.index;
      EXPECT_EQ(index.at(w.index), base::ReadFileForTest(w.file)) << w.index << " holds the marked message";
    }
  }
  // Six messages less c.tmp, which already carried the wanted mark and so gets no copy.
  EXPECT_EQ(index.size(), 5u);
  EXPECT_EQ(base::ReadFileForTest(inbox + "/c.tmp"), c_before) << "already indexed: left alone";
  EXPECT_EQ(base::ReadFileForTest(inbox + "/d.imap").rfind(imap_line, 0), 0u) << "the folder-form line stays first";
  EXPECT_NE(base::ReadFileForTest(inbox + "/a.tmp").find("\r\n\r\nbody a\r\n.\r\n"), std::string::npos);
  // The tree includes the nested mailbox: five files in the inbox and two in "~spam".
  EXPECT_EQ(base::FileTreeForTest(inbox).size(), 5u + 2u) << "no temporary left beside the messages";
  EXPECT_EQ(base::ReadFileForTest(inbox + "/notes.txt"), "Subject: not a message\r\n\r\n");
}

// When the marked copy cannot be written, every original stays as it was.
TEST_F(SpamIndexFolderTest, AFailedRewriteLeavesEveryOriginal) {
  const std::string inbox = root() + "/mail/example.com/bob";
  std::vector<MailFile> files;
  for (int i = 0; i < 4; ++i) {
    // The body is 4000 bytes long so that a rewrite surely exceeds the 1000-byte file limit used
    // in the root branch.
    files.push_back({"m" + std::to_string(i) + ".tmp",
                     "Subject: " + std::to_string(i) + "\r\n\r\n" + std::string(4000, 'x') + "\r\n.\r\n"});
  }
  Fill(inbox, files);
  if (geteuid() != 0) {
    // Without write permission on the folder no new file can be created in it, so the marked copy
    // fails before a rename. The mode is restored afterwards so that the folder can be cleaned up.
    ASSERT_EQ(chmod(inbox.c_str(), 0555), 0);
    SpamIndexFolder(base::StoredPath(inbox) + "\\", false);
    ASSERT_EQ(chmod(inbox.c_str(), 0755), 0);
  } else {
    // root writes into a read-only folder: a file-size limit makes every
    // write fail instead.
    struct rlimit old_limit {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // Writing past the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored, the write returns an error instead.
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old_limit;
    // Lowering the soft limit alone lets the process raise it again; a lowered hard limit could
    // not be restored without privilege.
    small.rlim_cur = 1000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    SpamIndexFolder(base::StoredPath(inbox) + "\\", false);
    // The limit applies to the whole process, so it is lifted before the checks and before the old
    // signal handler returns.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old_limit), 0);
    signal(SIGXFSZ, old_handler);
  }
  const std::map<std::string, std::string> tree = base::FileTreeForTest(inbox);
  ASSERT_EQ(tree.size(), files.size()) << "no temporary left";
  for (const MailFile& f : files) {
    EXPECT_EQ(tree.at("/" + f.name), f.content) << f.name;
    EXPECT_EQ(MtimeNs(inbox + "/" + f.name), 1700000000123456789LL) << f.name;
  }
}

TEST_F(SpamIndexTest, SpamDatabaseInfo) {
  base::ScopedTz tz("UTC");
  struct Case {
    std::string header;  // "" no file
    std::string info, date;
  };
  // A valid date comes back in the locale's short form. Dashes do not split into year, month and
  // day, and month 13 is no date, so those two come back as written.
  const Case cases[] = {
      {"5\t1\t2\t2026/12/01\tServer list 7", "Server list 7", "12/01/26"},
      {"5\t1\t2\t2026-12-01\tx", "x", "2026-12-01"},
      {"5\t1\t2\t2026/13/01\tx", "x", "2026/13/01"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    // Removes the previous row's file, so that the row with an empty header really runs without
    // one.
    unlink((root() + "/spam/spam.db").c_str());
    if (!c.header.empty()) base::WriteFileForTest(root() + "/spam/spam.db", c.header + "\r\nw\t0\t1\t1\r\n");
    // The preset text shows that both strings are overwritten, even when there is no file to read.
    std::string info = "sentinel", date = "sentinel";
    EXPECT_TRUE(GetSpamDBInfo(info, date));
    EXPECT_EQ(info, c.info) << c.header;
    EXPECT_EQ(date, c.date) << c.header;
  }
}

// The database of the process is read from the spam folder once, with the
// custom list when it is switched on, and again after a reload request.
TEST_F(SpamIndexTest, DatabaseOfTheProcess) {
  base::WriteFileForTest(root() + "/spam/spam.db", "1\t1\t1\nalpha\t0\t1\t0\n");
  base::WriteFileForTest(root() + "/spam/spam.db.usr", "1\t0\t0\nbeta\t0\t0\t3\n");
  auto db = EnsureWordDatabase();
  EXPECT_TRUE(db->Find("alpha"));
  // An assertion that stops the test, because the next line dereferences the custom list.
  ASSERT_TRUE(db->UseCustom());
  EXPECT_TRUE(db->Custom()->Find("beta"));
  // Compares the pointers, so a second load with equal content would fail here.
  EXPECT_EQ(EnsureWordDatabase(), db) << "loaded once";
  base::WriteFileForTest(root() + "/spam/spam.db", "1\t1\t1\ngamma\t0\t1\t0\n");
  RequestWordDatabaseReload();
  auto again = EnsureWordDatabase();
  // The first database is still held by db, so the new one cannot reuse its address and the
  // pointers are sure to differ after a reload.
  EXPECT_NE(again, db);
  EXPECT_TRUE(again->Find("gamma"));
  EXPECT_TRUE(db->Find("alpha")) << "a check holding the old database keeps it";
}

}  // namespace
}  // namespace antispam
