/*
 * Checks that the figure kept for a mailbox equals what a full walk of it counts. A plain test
 * covers the text form of the figure; the others share a fixture that puts one mailbox below a
 * temporary mail folder and stores messages the way delivery does. They mix such stores with
 * changes made behind the figure's back, damage to the figure file and killed processes, then ask
 * MailboxUsedBytes and compare. Changes from outside first wait for the file clock to move on, and
 * tests that need age move the process clock ahead instead of sleeping.
 */
#include "store/mailbox_size.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/md5.h"
#include "base/system_unit.h"
#include "base/test_support.h"
#include "store/config.h"
#include "store/config_for_test.h"
#include "store/quotas.h"

namespace store {
namespace {

// Each test gets its own temporary folder and a fresh configuration, so no figure is carried from
// one test to the next.
class MailboxSizeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FreshConfigForTest(dir_.path());
    // MailboxChange leaves folders outside the mail folder alone, so the mail folder has to
    // contain box() for stores to reach the figure at all.
    SetMailFolderForTest(dir_.path() + "/mail");
    ASSERT_TRUE(base::ForceDirectories(box()));
  }
  void TearDown() override { TheConfig().Reset(); }

  std::string box() const { return dir_.path() + "/mail/example.com/ann"; }
  // What a walk of the mailbox counts (FolderSize, messages only).
  int64_t Walked() const {
    // Only the bytes are compared; `count` and `oldest` are there because FolderSize fills them
    // too.
    int64_t bytes = 0, count = 0, oldest = std::numeric_limits<int64_t>::max();
    FolderSize(box(), bytes, count, false, oldest);
    return bytes;
  }
  // A message stored as delivery stores one: written elsewhere, then given
  // its name in `folder` in one step, the figure told.
  void Store(const std::string& folder, const std::string& name, size_t size) {
    // The staged file lies outside the mailbox, so writing it moves no mailbox folder's time; only
    // the rename does. Staying within the same temporary folder lets the rename happen in one
    // step.
    const std::string staged = dir_.path() + "/staged";
    base::WriteFileForTest(staged, std::string(size, 's'));
    // Must come after the staged write and right before the rename, because the constructor
    // compares and marks the folder's state. If the rename fails, the ASSERT returns from here and
    // the destructor reports Changed.
    MailboxChange change(folder);
    ASSERT_EQ(::rename(staged.c_str(), (folder + "/" + name).c_str()), 0);
    change.Stored(static_cast<int64_t>(size));
  }

  base::TempDirForTest dir_;
};

TEST(MailboxFigureTest, TextRoundTripAndRefusals) {
  MailboxFigure figure;
  // Values follow the field order of FolderFigure: time, bytes, count, counted_unix; the in-flight
  // fields and the epoch stay 0. The third entry fills all seven, and its name holds a blank, a
  // percent sign and a line feed, the characters that would break a line of the file if written
  // raw.
  figure["."] = {1700000000123456789, 300, 2, 1700000000};
  figure["inbox"] = {1700000000223456789, 5000, 12, 1700000001};
  figure["Work/2024 q%1\n"] = {5, 6, 7, 8, 1, 9, 3};
  const std::string text = FormatMailboxFigure(figure);
  EXPECT_EQ(ParseMailboxFigure(text), figure) << text;
  EXPECT_EQ(text.find("Work/2024 q"), std::string::npos) << "a blank in a name is escaped";
  EXPECT_NE(text.find("Work/2024%20q%251%0A "), std::string::npos) << text;

  // Gives a malformed body a matching digest, so that the refusal has to come from the line checks
  // and not from the MD5.
  auto with_digest = [](const std::string& body) { return body + "md5 " + base::MD5Str(body, true) + "\r\n"; };
  struct Case {
    std::string text;
    const char* why;
  };
  // The first three texts fail as a whole: one is empty, two no longer match their digest. Every
  // later one carries a correct MD5 and breaks one rule of the lines. A good line is a name and
  // seven numbers; 99999999999999999999 exceeds the largest int64_t, about 9.2e18.
  const Case refused[] = {
      {"", "empty"},
      {text.substr(0, text.size() - 10), "cut short (a killed write)"},
      {text.substr(0, 30) + "X" + text.substr(31), "one byte changed"},
      {with_digest("mailsize 2\r\n"), "another version"},
      {with_digest("mailsize 1\r\n. 1 2 3 4 5 6\r\n"), "a field missing"},
      {with_digest("mailsize 1\r\n. 1 2 3 4 5 6 7 8\r\n"), "a field too many"},
      {with_digest("mailsize 1\r\n. 1 2 3 x 5 6 7\r\n"), "not a number"},
      {with_digest("mailsize 1\r\n. -1 2 3 4 5 6 7\r\n"), "a negative number"},
      {with_digest("mailsize 1\r\n. 99999999999999999999 2 3 4 5 6 7\r\n"), "past 64 bits"},
      {with_digest("mailsize 1\r\n../x 1 2 3 4 5 6 7\r\n"), "a folder climbing out"},
      {with_digest("mailsize 1\r\n/etc 1 2 3 4 5 6 7\r\n"), "an absolute folder"},
      {with_digest("mailsize 1\r\na//b 1 2 3 4 5 6 7\r\n"), "an empty level"},
      {with_digest("mailsize 1\r\na%2 1 2 3 4 5 6 7\r\n"), "a cut escape"},
      {with_digest("mailsize 1\r\na 1 2 3 4 5 6 7\r\na 1 2 3 4 5 6 7\r\n"), "a folder twice"},
      {with_digest("mailsize 1\r\n. 1 2 3 4 5 6 7\n"), "a bare LF"},
  };
  for (const Case& c : refused) {
    EXPECT_FALSE(ParseMailboxFigure(c.text)) << c.why;
  }
  // An empty map is a valid answer and differs from nullopt, which would not compare equal here.
  EXPECT_EQ(ParseMailboxFigure(with_digest("mailsize 1\r\n")), MailboxFigure{}) << "a mailbox of no folder";
}

// Random stores, changes from outside and damaged figure files, compared
// with a walk of the mailbox after every step.
TEST_F(MailboxSizeTest, AgreesWithAWalkWhateverHappens) {
  // The seed is random per run and traced on failure, so that a failing sequence can be repeated
  // by fixing it.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::vector<std::string> folders = {box(), box() + "/inbox"};
  ASSERT_TRUE(base::ForceDirectories(folders[1]));
  std::vector<std::string> files;
  int n = 0;
  // Uniform over 0 to size - 1. `size` must be at least 1, since 0 would wrap round; hence the
  // empty check before a file is picked.
  auto pick = [&](size_t size) { return std::uniform_int_distribution<size_t>(0, size - 1)(rng); };
  for (int step = 0; step < 300; ++step) {
    const std::string folder = folders[pick(folders.size())];
    ++n;
    // `n` grows with every step, so no name repeats, and the two message endings alternate: 7
    // gives "7.imap", 8 gives "8.tmp".
    const std::string name = std::to_string(n) + (n % 2 ? ".imap" : ".tmp");
    const size_t size = pick(5000);
    std::string what;
    // Of eight equally likely draws, three are stores; 7 falls to the default, a check with no
    // change before it.
    switch (pick(8)) {
      case 0:
      case 1:
      case 2:
        what = "a store of delivery";
        Store(folder, name, size);
        files.push_back(folder + "/" + name);
        break;
      case 3:
        what = "a message added from outside";
        // Without the wait the write could fall in the same clock tick as the last reading, leave
        // the folder's time as it was and go unseen until the recheck.
        base::WaitForNextFileTimeForTest();
        base::WriteFileForTest(folder + "/" + name, std::string(size, 'o'));
        files.push_back(folder + "/" + name);
        break;
      case 4:
        what = "a message removed from outside";
        // Removed paths stay in `files`, so a later pick may name a file already gone; the unlink
        // then changes nothing.
        if (files.empty()) break;
        base::WaitForNextFileTimeForTest();
        ::unlink(files[pick(files.size())].c_str());
        break;
      case 5:
        what = "a folder added, or one other file";
        base::WaitForNextFileTimeForTest();
        // New folders may nest below earlier ones. At eight the step turns to files that are no
        // messages, which move the folder's time without adding to its bytes.
        if (folders.size() < 8) {
          folders.push_back(folder + "/f" + std::to_string(n));
          ASSERT_TRUE(base::ForceDirectories(folders.back()));
        } else {
          base::WriteFileForTest(folder + "/notes" + std::to_string(n) + ".txt", "no message");
        }
        break;
      case 6:
        what = "the figure damaged";
        // Either the file is set to 0 to 199 bytes, which may cut or lengthen it, or it is
        // replaced by up to 99 random bytes. Both must count as no figure.
        if (pick(2) == 0) {
          (void)::truncate((box() + "/mailsize.dat").c_str(), static_cast<off_t>(pick(200)));
        } else {
          base::WriteFileForTest(box() + "/mailsize.dat", base::RandomBytesForTest(rng, pick(100)));
        }
        break;
      default:
        what = "a check";
        break;
    }
    ASSERT_EQ(MailboxUsedBytes(box()), Walked()) << "after step " << step << ": " << what;
  }
}

// A folder whose time is unchanged is not read again: a file slipped in
// with the folder's time put back is not seen, until the figure is older
// than kMailboxSizeRecheck and the folder is counted again.
TEST_F(MailboxSizeTest, UnchangedFoldersAreNotReadUntilTheRecheck) {
  ASSERT_TRUE(base::ForceDirectories(box() + "/inbox"));
  // No figure exists yet, so this store has nothing to mark; the check after it counts the mailbox
  // and creates the figure.
  Store(box() + "/inbox", "a.imap", 1000);
  EXPECT_EQ(MailboxUsedBytes(box()), 1000);
  for (int i = 0; i < 50; ++i) Store(box() + "/inbox", std::to_string(i) + ".imap", 10);
  EXPECT_EQ(MailboxUsedBytes(box()), 1500) << "stores of delivery follow in the figure";

  // Taken after the last store, so these times are the ones the figure holds. Putting them back to
  // the nanosecond hides the write below.
  struct stat st {};
  ASSERT_EQ(::stat((box() + "/inbox").c_str(), &st), 0);
  base::WriteFileForTest(box() + "/inbox/slipped.imap", std::string(7000, 'x'));
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (box() + "/inbox").c_str(), times, 0), 0);
  EXPECT_EQ(MailboxUsedBytes(box()), 1500) << "the folder was read again";

  // 61 minutes ahead, just past the recheck age. The recount finds the 1500 known bytes and the
  // 7000 slipped in.
  base::ManualClock later;
  later.SetWall(std::chrono::system_clock::now() + kMailboxSizeRecheck + std::chrono::minutes(1));
  base::ScopedClock use(later);
  EXPECT_EQ(MailboxUsedBytes(box()), 8500) << "the recheck counts the folder again";
}

// A store reported while the figure missed another change keeps its hands
// off: the next check counts the folder again.
TEST_F(MailboxSizeTest, AStoreAfterAnUnseenChangeLeavesTheFigure) {
  Store(box(), "a.tmp", 100);
  EXPECT_EQ(MailboxUsedBytes(box()), 100);
  base::WaitForNextFileTimeForTest();
  ::unlink((box() + "/a.tmp").c_str());  // from outside
  // The unlink moved the folder's time away from the figure's, so this store must not mark it.
  // Adding to the old figure would give 150 instead of 50.
  Store(box(), "b.tmp", 50);
  EXPECT_EQ(MailboxUsedBytes(box()), 50);
  EXPECT_EQ(MailboxUsedBytes(box() + "/"), 50) << "a trailing separator names the same mailbox";
  EXPECT_EQ(MailboxUsedBytes(dir_.path() + "/mail/example.com/nobody"), 0) << "a missing mailbox";
  EXPECT_FALSE(base::ExistsForTest(dir_.path() + "/mail/example.com/nobody"));
}

// A child stores and checks without pause and is killed at random moments;
// whatever state the figure is left in, the next check agrees with a walk.
TEST_F(MailboxSizeTest, KillsNeverLeaveAWrongFigure) {
  ASSERT_TRUE(base::ForceDirectories(box() + "/inbox"));
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  const int rounds = base::CrashKillsForTest(30);
  for (int round = 0; round < rounds; ++round) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child never leaves this loop by itself; it runs until the kill, or exits when a rename
      // fails.
      for (int i = 0;; ++i) {
        const std::string folder = i % 3 == 0 ? box() : box() + "/inbox";
        // The process id keeps a staged file left by a killed child apart from that of the next
        // one.
        const std::string staged = dir_.path() + "/staged" + std::to_string(getpid());
        base::WriteFileForTest(staged, std::string(static_cast<size_t>(i % 977), 'k'));
        MailboxChange change(folder);
        // The round number keeps names of different children distinct. _exit runs no destructors,
        // so the child cannot remove the temporary folder the parent still uses.
        if (::rename(staged.c_str(), (folder + "/" + std::to_string(round) + "_" + std::to_string(i) + ".imap").c_str()) != 0) _exit(1);
        change.Stored(i % 977);
        (void)MailboxUsedBytes(box());
      }
    }
    // Up to 30 ms, so kills land at different points between mark, rename, report and check.
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30000)(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    // Waiting for the child's end also makes sure it changes nothing more while the two counts are
    // compared.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The next check, once a store killed half-way no longer counts as in
    // flight.
    base::ManualClock later;
    // 61 seconds ahead, past kStoreInFlight, so a mark left by the kill has expired. The real
    // clock returns at the end of each round.
    later.SetWall(std::chrono::system_clock::now() + kStoreInFlight + std::chrono::seconds(1));
    base::ScopedClock use(later);
    ASSERT_EQ(MailboxUsedBytes(box()), Walked()) << "after kill " << round;
  }
}

}  // namespace
}  // namespace store
