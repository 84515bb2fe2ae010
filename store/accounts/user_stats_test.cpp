/*
 * Checks the daily traffic counters and the report on real files in a temporary folder, with a
 * hand-set clock and the UTC time zone. Expected records are built byte by byte and the files are
 * read back with a parser of the tests' own, so the code under test does not vouch for its own
 * format. A base fixture sets up the configuration, mail folder and clock; a derived one adds a
 * parser for the report. The first group of tests adds counters, across year ends and from several
 * threads and processes at once. The second writes counter, time and message files by hand,
 * exports a report and compares its fields.
 */
#include "store/accounts/user_stats.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/date_time.h"
#include "base/string_unit.h"
#include "base/test_support.h"
#include "store/accounts/account_record.h"
#include "store/accounts/groups.h"
#include "store/accounts/quotas.h"
#include "store/config/config.h"
#include "store/config/config_for_test.h"
#include "store/config/scramble.h"
#include "store/config/settings_record.h"
#include "store/domains/domains.h"

namespace store {
namespace {

using Counters = std::array<int32_t, 6>;  // record order

// The result is dereferenced unchecked, so pass real calendar dates only.
double Day(int y, int m, int d) { return *base::EncodeDate(y, m, d); }

// One 32-byte record written by hand: the day as a little-endian double,
// then the six counters as little-endian int32.
std::string RecordBytes(double day, const Counters& c) {
  // Starts from 32 zero bytes and fills them all: the day takes bytes 0..7 and counter i starts at
  // 8 + 4 * i, so the last one covers 28..31. The values are copied in the host's byte order,
  // which matches the file format on a little-endian machine.
  std::string b(32, '\0');
  std::memcpy(b.data(), &day, 8);
  for (size_t i = 0; i < 6; ++i) std::memcpy(b.data() + 8 + 4 * i, &c[i], 4);
  return b;
}

// Equality compares the day as a double, so a record whose day is NaN is not even equal to itself.
// Tests with such records compare file bytes instead.
struct Rec {
  double day;
  Counters c;
  bool operator==(const Rec&) const = default;
};

// Reads whole records and drops a shorter tail without a word: 36 bytes give one record. A test
// that cares about the tail has to compare the raw bytes.
std::vector<Rec> ParseRecords(const std::string& bytes) {
  std::vector<Rec> out;
  for (size_t at = 0; at + 32 <= bytes.size(); at += 32) {
    Rec r{};
    std::memcpy(&r.day, bytes.data() + at, 8);
    for (size_t i = 0; i < 6; ++i) std::memcpy(&r.c[i], bytes.data() + at + 8 + 4 * i, 4);
    out.push_back(r);
  }
  return out;
}

// Makes failure messages readable, as a day number alone says little. A record of 15 June 2009
// starts with "2009/6/15{", followed by its six counters in record order.
std::string Show(const std::vector<Rec>& recs) {
  std::string s;
  for (const Rec& r : recs) {
    base::DateParts p = base::DecodeDateTime(r.day);
    s += std::to_string(p.year) + "/" + std::to_string(p.month) + "/" + std::to_string(p.day) + "{";
    for (int32_t v : r.c) s += std::to_string(v) + " ";
    s += "} ";
  }
  return s;
}

// Fills just the account type, the aliases and the mailbox folder and touches nothing on disk.
// Tests use it directly when the folder must be missing or the account is not a user.
UserRecord Account(std::string_view aliases, std::string_view mailbox_folder, uint8_t kind = kUserAccount) {
  UserRecord r;
  r.SetByte(user_offset::kAccountType, kind);
  r.SetText(user_offset::kAliases, kAliasesCapacity, aliases);
  r.SetText(user_offset::kMailboxFolder, kMailboxFolderCapacity, mailbox_folder);
  return r;
}

// Each test gets a new fixture object, and with it its own folder, clock and configuration. The
// configuration is global to the process, so it is set in SetUp and reset in TearDown rather than
// held as a member.
class UserStatsTest : public ::testing::Test {
 protected:
  // The order matters: the configuration is made fresh first and the mail folder is then set on
  // it. The folder must also exist on disk before MakeBox can create mailboxes beneath it.
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    FreshConfigForTest(dir_.path());
    SetMailFolderForTest(mail());
    ASSERT_EQ(mkdir(mail().c_str(), 0755), 0);
    // A day in the middle of a year, so tests that leave the clock alone meet a rollover only if
    // they write records of another year themselves.
    SetToday(2009, 6, 15);
  }
  // Runs before the fixture's members are destroyed, so the global configuration is dropped while
  // the folder it refers to is still held.
  void TearDown() override { TheConfig().Reset(); }

  // Half a day is added so the clock stands at noon. Expected records hold the plain day number,
  // so a time part leaking into a stored day would show up as a mismatch.
  void SetToday(int y, int m, int d) { clock_.SetWallUnix(base::DateTimeToUnixLocal(Day(y, m, d) + 0.5)); }
  std::string mail() const { return dir_.path() + "/mail"; }
  // The native mailbox folder of `field` ("a.test\ann\"), with "/" at the end.
  std::string Box(std::string_view field) const { return mail() + "/" + base::NativePath(field); }

  // A mailbox folder on disk and its account record.
  UserRecord MakeBox(std::string_view aliases, std::string_view field) {
    // Walks down from the mail folder and creates each level in turn. The result of mkdir is not
    // checked because a level may exist already, such as "a.test" when the second account of that
    // domain is made.
    std::string path = mail();
    for (const std::string& part : Split(base::NativePath(field))) {
      path += "/" + part;
      mkdir(path.c_str(), 0755);
    }
    // The record keeps the field in its stored form with backslashes; only the folders on disk use
    // the native form.
    return Account(aliases, field);
  }
  static std::vector<std::string> Split(const std::string& p) {
    std::vector<std::string> parts;
    (void)base::SplitString(p, '/', parts, true);
    return parts;
  }

  // Domain `domain` with `accounts` as its "users.cfg" (each record
  // scrambled, as the account file stores them).
  void AddDomain(const std::string& domain, const std::vector<UserRecord>& accounts) {
    // A failing ASSERT leaves this helper but not the test that called it, which then goes on
    // without the domain.
    ASSERT_TRUE(AddDomainEntry(domain));
    const std::string folder = dir_.path() + "/config/" + domain;
    mkdir(folder.c_str(), 0755);
    std::string file;
    // The loop takes each record by value because scrambling works in place; the records in
    // `accounts` stay readable. The records follow each other in list order, which is the order
    // the report lists them in.
    for (UserRecord r : accounts) {
      ScrambleBuffer(r.span(), 0);
      file.append(reinterpret_cast<const char*>(r.data()), kUserRecordSize);
    }
    base::WriteFileForTest(folder + "/users.cfg", file);
  }

  // Runs `work(k)` for k = 0 .. `children` - 1 in as many processes forked
  // from this one, and `work(children)` in this one, all started together;
  // `work` answers its count of failed updates. The sum of them all, or -1
  // when a child did not end by itself.
  static int FailuresTogether(int children, const std::function<int(int)>& work) {
    int gate[2];  // closed by the parent to start everyone together
    if (pipe(gate) != 0) return -1;
    std::vector<pid_t> pids;
    for (int k = 0; k < children; ++k) {
      const pid_t pid = fork();
      if (pid < 0) return -1;
      if (pid == 0) {
        // A pipe reports its end only when all write ends are closed. A child that kept its own
        // copy open would wait for itself forever.
        close(gate[1]);
        char byte;
        // Nothing is ever written to the pipe, so read blocks until the parent closes its end and
        // then returns 0. Only an interrupted call is repeated.
        while (read(gate[0], &byte, 1) < 0 && errno == EINTR) {
        }
        // _exit skips destructors and exit handlers, so a child does not clean up the fixture the
        // parent is still using. The count is capped because an exit status keeps 8 bits: 256
        // failures would otherwise read as 0.
        _exit(std::min(work(k), 100));
      }
      pids.push_back(pid);
    }
    // Reached only after the last fork. Closing the write end on the next line releases all
    // children at once, and this process then starts its own share beside them.
    close(gate[0]);
    close(gate[1]);
    int failed = work(children);
    for (const pid_t pid : pids) {
      int status = 0;
      // A child killed by a signal has no exit status to add, so it turns the whole result into -1
      // and the caller's comparison with 0 fails.
      if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
      // The sum is exact as long as no child has more than 100 failures. Zero means that no update
      // failed anywhere.
      failed += WEXITSTATUS(status);
    }
    return failed;
  }

  // Goes through ParseRecords, so a partial tail in the file is not seen here.
  std::vector<Rec> StatFile(std::string_view field) {
    return ParseRecords(base::ReadFileForTest(Box(field) + "userstat.dat"));
  }
  std::vector<Rec> YearFile(std::string_view field, int year) {
    return ParseRecords(base::ReadFileForTest(Box(field) + "~stat/" + std::to_string(year) + ".dat"));
  }

  // Members are built in this order and destroyed in reverse. The time zone comes first because
  // SetToday converts local times, and in UTC every day has 24 hours, so half a day is exactly
  // noon. `clock_` must stay above `use_clock_`, which is constructed from it.
  base::ScopedTz tz_{"UTC0"};
  base::TempDirForTest dir_;
  base::ManualClock clock_;
  base::ScopedClock use_clock_{clock_};
};

// --- adding ----------------------------------------------------------------

TEST_F(UserStatsTest, SameDayIncrementsSumIntoOneRecord) {
  UserRecord ann = MakeBox("ann", "a.test\\ann\\");
  ASSERT_TRUE(UpdateUserStatistics(ann, {1, 0, 0, 1500, 0, 0}));
  ASSERT_TRUE(UpdateUserStatistics(ann, {2, 1, 1, 100, 200, 300}));
  // One record, not two: 1 + 2 = 3 messages and 1500 + 100 = 1600 bytes received, and the counters
  // that were 0 take the second call's amounts.
  const std::vector<Rec> want = {{Day(2009, 6, 15), {3, 1, 1, 1600, 200, 300}}};
  EXPECT_EQ(StatFile("a.test\\ann\\"), want) << "got " << Show(StatFile("a.test\\ann\\"));

  SetToday(2009, 6, 16);
  ASSERT_TRUE(UpdateUserStatistics(ann, {0, 5, 0, 0, 50, 0}));
  // The first record is expected again unchanged, so adding on the new day must leave the day
  // before alone.
  const std::vector<Rec> want2 = {want[0], {Day(2009, 6, 16), {0, 5, 0, 0, 50, 0}}};
  EXPECT_EQ(StatFile("a.test\\ann\\"), want2) << "a new day appends";
  EXPECT_FALSE(base::ExistsForTest(Box("a.test\\ann\\") + "~stat")) << "no rollover within a year";
}

TEST_F(UserStatsTest, CountersStopAtTheirLimits) {
  UserRecord ann = MakeBox("ann", "ann\\");
  const int32_t max = std::numeric_limits<int32_t>::max();
  const int32_t min = std::numeric_limits<int32_t>::min();
  // The first call puts the counters close to their limits without passing them, so the second
  // call is the one that has to clamp.
  ASSERT_TRUE(UpdateUserStatistics(ann, {max - 1, 0, min + 1, 2000000000, 0, 0}));
  ASSERT_TRUE(UpdateUserStatistics(ann, {5, 0, -5, 2000000000, 0, 0}));
  // max - 1 + 5 would pass the upper limit and min + 1 - 5 the lower one. The byte counter would
  // reach 4000000000, above 2147483647. Plain int32 addition would overflow in all three, while
  // the counters beside them stay 0.
  const std::vector<Rec> want = {{Day(2009, 6, 15), {max, 0, min, max, 0, 0}}};
  EXPECT_EQ(StatFile("ann\\"), want) << "got " << Show(StatFile("ann\\"));
}

TEST_F(UserStatsTest, FirstIncrementOfANewYearMovesTheFile) {
  UserRecord ann = MakeBox("ann", "a.test\\ann\\");
  // Two records, so the test sees that the whole file moves and not just its last record. The year
  // file's name comes from the last record, here 2008.
  const std::string old =
      RecordBytes(Day(2008, 3, 1), {1, 2, 3, 4, 5, 6}) + RecordBytes(Day(2008, 12, 31), {7, 8, 9, 10, 11, 12});
  base::WriteFileForTest(Box("a.test\\ann\\") + "userstat.dat", old);
  SetToday(2009, 1, 1);
  // The move leaves no "userstat.dat" behind, so the new one must start with today's record alone.
  ASSERT_TRUE(UpdateUserStatistics(ann, {1, 0, 0, 10, 0, 0}));
  EXPECT_EQ(base::ReadFileForTest(Box("a.test\\ann\\") + "~stat/2008.dat"), old) << "moved as it was";
  const std::vector<Rec> want = {{Day(2009, 1, 1), {1, 0, 0, 10, 0, 0}}};
  EXPECT_EQ(StatFile("a.test\\ann\\"), want) << "got " << Show(StatFile("a.test\\ann\\"));
}

TEST_F(UserStatsTest, RolloverIntoAnExistingYearFileLosesNothing) {
  UserRecord ann = MakeBox("ann", "ann\\");
  mkdir((Box("ann\\") + "~stat").c_str(), 0755);
  // Stands for an earlier move in the same year: the year file already has a record that the
  // second move must keep.
  const std::string earlier = RecordBytes(Day(2008, 1, 5), {1, 1, 1, 1, 1, 1});
  // A partial record at the end of the year file is not a record.
  base::WriteFileForTest(Box("ann\\") + "~stat/2008.dat", earlier + "junk");
  const std::string later =
      RecordBytes(Day(2008, 11, 2), {2, 2, 2, 2, 2, 2}) + RecordBytes(Day(2008, 12, 30), {3, 3, 3, 3, 3, 3});
  base::WriteFileForTest(Box("ann\\") + "userstat.dat", later);
  SetToday(2009, 2, 1);
  ASSERT_TRUE(UpdateUserStatistics(ann, {0, 1, 0, 0, 9, 0}));
  // The year file goes from 32 + 4 bytes to 32 + 64 = 96. The first moved record starts at offset
  // 32, where "junk" stood, so the partial bytes are overwritten rather than padded.
  EXPECT_EQ(base::ReadFileForTest(Box("ann\\") + "~stat/2008.dat"), earlier + later) << "appended, none replaced";
  const std::vector<Rec> want = {{Day(2009, 2, 1), {0, 1, 0, 0, 9, 0}}};
  EXPECT_EQ(StatFile("ann\\"), want);
}

TEST_F(UserStatsTest, AFailedRolloverKeepsTheFileAndStillCounts) {
  UserRecord ann = MakeBox("ann", "ann\\");
  // A plain file takes the name of the subfolder, so the folder can neither be created nor opened
  // and the move has to fail.
  base::WriteFileForTest(Box("ann\\") + "~stat", "a file where the folder should be");
  const std::string old = RecordBytes(Day(2008, 12, 31), {1, 0, 0, 0, 0, 0});
  base::WriteFileForTest(Box("ann\\") + "userstat.dat", old);
  SetToday(2009, 1, 1);
  ASSERT_TRUE(UpdateUserStatistics(ann, {4, 0, 0, 0, 0, 0}));
  // Both years end up in one file. Counting today's mail matters more than the split by year, so
  // the call still returns true.
  const std::vector<Rec> want = {{Day(2008, 12, 31), {1, 0, 0, 0, 0, 0}}, {Day(2009, 1, 1), {4, 0, 0, 0, 0, 0}}};
  EXPECT_EQ(StatFile("ann\\"), want) << "got " << Show(StatFile("ann\\"));
}

TEST_F(UserStatsTest, PartialAndOddRecords) {
  struct Case {
    const char* reason;
    std::string before;
    std::string want;  // whole file after adding {1,0,0,0,0,0} on 2009/06/15
  };
  const std::string today = RecordBytes(Day(2009, 6, 15), {2, 0, 0, 0, 0, 0});
  const std::string today_after = RecordBytes(Day(2009, 6, 15), {3, 0, 0, 0, 0, 0});
  const std::string fresh = RecordBytes(Day(2009, 6, 15), {1, 0, 0, 0, 0, 0});
  const std::string yesterday = RecordBytes(Day(2009, 6, 14), {9, 0, 0, 0, 0, 0});
  // 0.75 of a day is 18:00. The expected bytes are those of `today_after`, with a plain day
  // number, so rewriting the record also drops its time part.
  const std::string with_time = RecordBytes(Day(2009, 6, 15) + 0.75, {2, 0, 0, 0, 0, 0});
  const std::string not_a_day = RecordBytes(std::numeric_limits<double>::quiet_NaN(), {5, 0, 0, 0, 0, 0});
  // The paddings follow from the 32-byte boundary: 32 + 4 tail bytes are filled up with 28 zeros
  // to 64, and the 5 bytes of "short" with 27 zeros to 32. Existing tail bytes are kept, not
  // cleared.
  const Case cases[] = {
      {"empty file", "", fresh},
      {"today's record is rewritten in place; the partial tail stays", today + "tail", today_after + "tail"},
      {"a new record goes to the next boundary", yesterday + "tail",
       yesterday + "tail" + std::string(28, '\0') + fresh},
      {"a file shorter than one record", "short", "short" + std::string(27, '\0') + fresh},
      // A stored day with a time part still names its day.
      {"a time part in the stored day", with_time, today_after},
      // A day that is no date neither matches nor starts a rollover.
      {"a last record without a usable day", not_a_day, not_a_day + fresh},
  };
  // One mailbox serves all cases; each pass puts its own starting bytes into the file first, so
  // the cases do not build on each other.
  UserRecord ann = MakeBox("ann", "ann\\");
  for (const Case& c : cases) {
    base::WriteFileForTest(Box("ann\\") + "userstat.dat", c.before);
    ASSERT_TRUE(UpdateUserStatistics(ann, {1, 0, 0, 0, 0, 0})) << c.reason;
    const std::string got = base::ReadFileForTest(Box("ann\\") + "userstat.dat");
    // Whole files are compared as hex, which covers padding and tails that ParseRecords would drop
    // and keeps zero bytes visible in a failure message.
    EXPECT_EQ(base::HexForTest(got), base::HexForTest(c.want)) << c.reason;
  }
  // Checked once after all cases, among them the record whose day is NaN: it has no year to
  // compare, so it must not cause a move.
  EXPECT_FALSE(base::ExistsForTest(Box("ann\\") + "~stat"));
}

TEST_F(UserStatsTest, NothingIsWrittenWithoutASafeMailbox) {
  struct Case {
    const char* reason;
    std::string field;
  };
  const Case cases[] = {
      {"no mailbox folder field", ""},
      {"a field leaving the mail folder", "..\\escape\\"},
      {"a mailbox folder missing on disk", "nobody\\"},
  };
  // The folder outside the mail folder really exists. Without it the second case could fail merely
  // because the folder is missing, and would prove nothing about confinement.
  mkdir((dir_.path() + "/escape").c_str(), 0755);
  for (const Case& c : cases) {
    EXPECT_FALSE(UpdateUserStatistics(Account("x", c.field), {1, 1, 1, 1, 1, 1})) << c.reason;
  }
  EXPECT_FALSE(base::ExistsForTest(dir_.path() + "/escape/userstat.dat"));
  EXPECT_FALSE(base::ExistsForTest(mail() + "/nobody"));
  // An empty field must not fall back to the mail folder itself, whose own "userstat.dat" the
  // report reads for its "-,-" line.
  EXPECT_FALSE(base::ExistsForTest(mail() + "/userstat.dat"));
}

TEST_F(UserStatsTest, AStatisticsFileThatIsALinkIsNotFollowed) {
  UserRecord ann = MakeBox("ann", "ann\\");
  // The link's target exists and can be written, so following the link would succeed and change
  // it. The update must fail because of the link, not because of a dangling target.
  const std::string elsewhere = dir_.path() + "/elsewhere.dat";
  base::WriteFileForTest(elsewhere, "keep");
  ASSERT_EQ(symlink(elsewhere.c_str(), (Box("ann\\") + "userstat.dat").c_str()), 0);
  EXPECT_FALSE(UpdateUserStatistics(ann, {1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(base::ReadFileForTest(elsewhere), "keep");
}

// Threads and processes adding at once, across a year's rollover: exactly
// one move, and every increment in the sums.
TEST_F(UserStatsTest, ConcurrentThreadsLoseNoIncrement) {
  UserRecord ann = MakeBox("ann", "ann\\");
  // Holds the exact bytes the next move must carry into the year file: a hand-made record for the
  // first pass, afterwards the sums of the year before.
  std::string previous = RecordBytes(Day(2008, 12, 31), {1, 2, 3, 4, 5, 6});
  base::WriteFileForTest(Box("ann\\") + "userstat.dat", previous);
  constexpr int kThreads = 8;
  constexpr int kEach = 100;
  constexpr int n = kThreads * kEach;
  // Several years' ends: at each, threads that wait on the old file's lock
  // while it moves must not write into the moved file.
  for (int year = 2009; year <= 2013; ++year) {
    // The clock is set while no worker thread is running, so all threads of a pass agree on the
    // day.
    SetToday(year, 1, 1);
    std::vector<std::thread> threads;
    // Each thread counts in its own element, so no lock is needed; the array is read only after
    // the joins.
    std::array<int, kThreads> failures{};
    std::atomic<bool> go{false};  // all start together
    for (int t = 0; t < kThreads; ++t) {
      // `t` is captured by value because the loop changes it while threads are already running.
      // The rest is captured by reference and outlives the threads, which are joined within the
      // same pass.
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < kEach; ++i) {
          if (!UpdateUserStatistics(ann, {1, 0, 2, 10, 0, 0})) ++failures[t];
        }
      });
    }
    go = true;
    for (std::thread& th : threads) th.join();
    for (int f : failures) EXPECT_EQ(f, 0) << year;
    // An exact match also rules out a second move or a late write: either would leave extra or
    // changed bytes in the old year's file.
    EXPECT_EQ(base::HexForTest(base::ReadFileForTest(Box("ann\\") + "~stat/" + std::to_string(year - 1) + ".dat")),
              base::HexForTest(previous))
        << "the year file of " << year - 1 << " holds exactly the moved file";
    // With 8 * 100 = 800 calls the record must read 800, 0, 1600, 8000, 0, 0. A lower number means
    // that two threads read the same old value and one sum was lost.
    const std::vector<Rec> want = {{Day(year, 1, 1), {n, 0, 2 * n, 10 * n, 0, 0}}};
    EXPECT_EQ(StatFile("ann\\"), want) << year << ": got " << Show(StatFile("ann\\"));
    previous = RecordBytes(Day(year, 1, 1), {n, 0, 2 * n, 10 * n, 0, 0});
  }
}

TEST_F(UserStatsTest, ConcurrentProcessesLoseNoIncrement) {
  UserRecord ann = MakeBox("ann", "ann\\");
  const std::string old = RecordBytes(Day(2008, 12, 31), {1, 0, 0, 0, 0, 0});
  base::WriteFileForTest(Box("ann\\") + "userstat.dat", old);
  SetToday(2009, 1, 1);
  constexpr int kChildren = 3;
  constexpr int kEach = 200;
  // The forked children share no memory with this process, so a lock inside one process would not
  // be enough here. All workers do the same, which is why the index is ignored.
  EXPECT_EQ(FailuresTogether(kChildren,
                             [&](int) {
                               int failed = 0;
                               for (int i = 0; i < kEach; ++i) {
                                 failed += UpdateUserStatistics(ann, {0, 1, 0, 0, 7, 0}) ? 0 : 1;
                               }
                               return failed;
                             }),
            0)
      << "an update failed";
  EXPECT_EQ(base::ReadFileForTest(Box("ann\\") + "~stat/2008.dat"), old);
  // This process works too, hence the + 1: 4 * 200 = 800 messages and 7 * 800 = 5600 bytes.
  const int n = (kChildren + 1) * kEach;
  const std::vector<Rec> want = {{Day(2009, 1, 1), {0, n, 0, 0, 7 * n, 0}}};
  EXPECT_EQ(StatFile("ann\\"), want) << "got " << Show(StatFile("ann\\"));
}

// A delivery (counters and last received), a sender (counters and last
// sent), a login (last login) and a counter alone, in processes started
// together on one mailbox: every count is kept, and each time is the last
// one its writer set (no writer puts back a time it read before another
// wrote it).
TEST_F(UserStatsTest, DeliveryLoginAndSenderTogetherLoseNoCountAndNoTime) {
  UserRecord ann = MakeBox("ann", "ann\\");
  constexpr int kEach = 200;
  // Each writer's clock: slot s writes start[s] + 1 .. start[s] + kEach.
  const std::array<int64_t, 3> start = {base::DateTimeToUnixLocal(Day(2009, 6, 15) + 0.25),
                                        base::DateTimeToUnixLocal(Day(2009, 6, 15) + 0.5),
                                        base::DateTimeToUnixLocal(Day(2009, 6, 15) + 0.75)};
  // Processes 0, 1 and 2 set times 0, 1 and 2; this one counts alone.
  EXPECT_EQ(FailuresTogether(3,
                             [&](int slot) {
                               int failed = 0;
                               for (int i = 1; i <= kEach; ++i) {
                                 // After the fork each process has its own copy of the clock, so
                                 // the writers move their times independently. Worker 3 leaves its
                                 // clock at noon. All times stay within 15 June, so the counters
                                 // still meet in one record.
                                 if (slot < 3) clock_.SetWallUnix(start[static_cast<size_t>(slot)] + i);
                                 const bool ok =
                                     slot == 0   ? UpdateMailboxStatistics(ann, {0, 1, 0, 0, 3, 0}, 0)  // a sender
                                     : slot == 1 ? UpdateMailboxStatistics(ann, {1, 0, 0, 5, 0, 0}, 1)  // a delivery
                                     : slot == 2 ? TouchUserAccess(ann, 2)                              // a login
                                                 : UpdateUserStatistics(ann, {0, 0, 1, 0, 0, 7});       // sent out
                                 failed += ok ? 0 : 1;
                               }
                               return failed;
                             }),
            0)
      << "an update failed";
  // Each counter is fed by one kind of writer: 200 messages each, and 5 * 200 = 1000, 3 * 200 =
  // 600 and 7 * 200 = 1400 bytes.
  const std::vector<Rec> want = {{Day(2009, 6, 15), {kEach, kEach, kEach, 5 * kEach, 3 * kEach, 7 * kEach}}};
  EXPECT_EQ(StatFile("ann\\"), want) << "got " << Show(StatFile("ann\\"));
  const UserAccessTimes times = ReadUserAccess(ann);
  // Listed in slot order, 0 to 2, to line up with `start`.
  const std::array<double, 3> got = {times.last_sent, times.last_received, times.last_login};
  for (size_t slot = 0; slot < 3; ++slot) {
    // Compared in whole seconds, because a time stored as a fraction of a day need not convert
    // back exactly. A writer that restored another slot from an old read would leave a value below
    // start + 200.
    EXPECT_EQ(base::DateTimeToUnixLocal(got[slot]), start[slot] + kEach) << "time " << slot;
  }
}

// --- the report ------------------------------------------------------------

class UserStatsReportTest : public UserStatsTest {
 protected:
  // Lies beside the mail folder, not in it, so the report cannot mix with the mailbox files it is
  // made from.
  std::string out() const { return dir_.path() + "/report.csv"; }

  // The report's lines split at ","; checks the CR LF line ends.
  std::vector<std::vector<std::string>> Report() {
    // Uses EXPECT rather than ASSERT because the function returns a value; after a bad line end it
    // goes on and returns what it could split.
    const std::string text = base::ReadFileForTest(out());
    EXPECT_TRUE(text.size() >= 2 && text.substr(text.size() - 2) == "\r\n") << "the last line ends with CR LF";
    std::vector<std::vector<std::string>> lines;
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(at, end - at);
      EXPECT_TRUE(!line.empty() && line.back() == '\r') << "a line without CR: " << line;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::vector<std::string> fields;
      size_t f = 0;
      for (;;) {
        // Splits at every comma and knows nothing of quotes. A quoted name with a comma would fall
        // into two fields, so the quoting test searches the raw text instead.
        size_t comma = line.find(',', f);
        fields.push_back(line.substr(f, comma == std::string::npos ? std::string::npos : comma - f));
        if (comma == std::string::npos) break;
        f = comma + 1;
      }
      lines.push_back(fields);
      at = end + 1;
    }
    return lines;
  }
  // The lines between the header and the "*" line, by "domain,alias".
  std::map<std::string, std::vector<std::string>> Body() {
    std::map<std::string, std::vector<std::string>> body;
    std::vector<std::vector<std::string>> lines = Report();
    // Skips the header at 0 and the last line. Writing i + 1 < size() avoids size() - 1, which
    // would wrap around for an empty report. Two lines with the same domain and alias would share
    // one entry, so tests use distinct names.
    for (size_t i = 1; i + 1 < lines.size(); ++i) body[lines[i][0] + "," + lines[i][1]] = lines[i];
    return body;
  }
  // Needs a report with at least one line; back() on an empty list is undefined.
  std::vector<std::string> Last() { return Report().back(); }
};

TEST_F(UserStatsReportTest, ThreeYearRangeReadsEveryYearFile) {
  SetToday(2010, 1, 2);
  AddDomain("a.test", {MakeBox("ann;anna", "a.test\\ann\\")});
  const std::string box = Box("a.test\\ann\\");
  mkdir((box + "~stat").c_str(), 0755);
  // The records with 1000 received messages dated 2007, 29 December 2008 and 2011 lie outside the
  // range. If one were counted, the total of 1111 would be off by 1000. The record of 3 January
  // 2010 would add 1 in the same way.
  base::WriteFileForTest(box + "~stat/2007.dat", RecordBytes(Day(2007, 12, 31), {1000, 0, 0, 0, 0, 0}));
  base::WriteFileForTest(box + "~stat/2008.dat", RecordBytes(Day(2008, 12, 29), {1000, 0, 0, 0, 0, 0}) +
                                                     RecordBytes(Day(2008, 12, 30), {1, 2, 3, 1024, 2048, 4096}));
  base::WriteFileForTest(box + "~stat/2009.dat", RecordBytes(Day(2009, 1, 1), {10, 20, 30, 1024, 0, 0}) +
                                                     RecordBytes(Day(2009, 7, 1), {100, 200, 300, 2048, 0, 0}));
  base::WriteFileForTest(box + "userstat.dat", RecordBytes(Day(2010, 1, 2), {1000, 2000, 3000, 1023, 0, 0}) +
                                                   RecordBytes(Day(2010, 1, 3), {1, 1, 1, 1, 1, 1}));
  base::WriteFileForTest(box + "~stat/2011.dat", RecordBytes(Day(2011, 1, 1), {1000, 0, 0, 0, 0, 0}));

  // The range starts and ends on days that have records, so both ends must count. Its end is
  // written without leading zeros, which must read like the padded form.
  ASSERT_TRUE(ExportUserStatistics("2008/12/30", "2010/1/2", "", out(), 0));
  std::vector<std::vector<std::string>> lines = Report();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(base::ReadFileForTest(out()).substr(0, 40), "[Domain],[Alias],[Received Messages],[Re");
  // 1024 + 1024 + 2048 + 1023 received bytes = 5119 -> 4 KB.
  const std::vector<std::string> want = {"a.test", "ann", "1111", "4", "2222", "2", "3333", "4", "", "", "", "0", "0"};
  EXPECT_EQ(lines[1], want);
  const std::vector<std::string> dash = {"-", "-", "0", "0", "0", "0", "0", "0", "", "", "", "0", "0"};
  EXPECT_EQ(lines[2], dash);
  std::vector<std::string> star = want;
  // The "-,-" line is all zeros, so with a single account the totals equal that account's line
  // except for the two names.
  star[0] = star[1] = "*";
  EXPECT_EQ(lines[3], star);
}

TEST_F(UserStatsReportTest, FilterRules) {
  // "John" has a capital letter and a second alias, so the cases can tell matching, which ignores
  // case, from output, which shows the first alias as stored. The mailing list gets no folder on
  // disk.
  AddDomain("a.test", {MakeBox("ann;anna", "a.test\\ann\\"), MakeBox("John;j.doe", "a.test\\john\\"),
                       Account("news", "a.test\\news\\", kMailingList)});
  AddDomain("b.test", {MakeBox("ann", "b.test\\ann\\"), MakeBox("bob", "b.test\\bob\\")});
  AddDomain("other.org", {MakeBox("carl", "other.org\\carl\\")});
  struct Case {
    const char* reason;
    std::string filter;
    std::set<std::string> want;  // "domain,alias" of the lines between header and "*"
  };
  const std::set<std::string> everyone = {"a.test,ann", "a.test,John", "b.test,ann", "b.test,bob", "other.org,carl"};
  std::set<std::string> with_dash = everyone;
  with_dash.insert("-,-");
  const Case cases[] = {
      {"empty: everyone and the mail folder's own line", "", with_dash},
      {"star: everyone, no mail folder line", "*", everyone},
      {"one domain", "a.test", {"a.test,ann", "a.test,John"}},
      {"a domain pattern with a star", "*.test", {"a.test,ann", "a.test,John", "b.test,ann", "b.test,bob"}},
      {"a leading @ is dropped; case ignored", "@B.Test", {"b.test,ann", "b.test,bob"}},
      {"alias@domain", "ANN@a.test", {"a.test,ann"}},
      {"a second alias selects the account", "j.doe@a.test", {"a.test,John"}},
      {"an alias in every matching domain", "ann@*", {"a.test,ann", "b.test,ann"}},
      {"items are ORed, blanks dropped", " bob@b.test ; other.org ", {"b.test,bob", "other.org,carl"}},
      {"an unknown alias selects nobody", "nobody@a.test", {}},
      {"an unknown domain selects nobody", "c.test", {}},
      {"mailing lists never get a line", "news@a.test", {}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(ExportUserStatistics("2009/1/1", "2009/12/31", c.filter, out(), 0)) << c.reason;
    // Only the names of the lines are compared, since no mailbox here has counters and the filter
    // decides nothing but which lines appear.
    std::set<std::string> got;
    for (const auto& [key, line] : Body()) got.insert(key);
    EXPECT_EQ(got, c.want) << c.reason;
    // The line of totals must be there even when the filter selects nobody.
    EXPECT_EQ(Last()[0], "*") << c.reason;
  }
}

// An "alias@domain" filter item selects the accounts that have the alias
// as the store reads it (IsAliasMemberOf): also through a group an
// account's list names that holds the alias's address in the domain; not
// through one that holds only the bare alias (groups hold addresses), nor
// one that holds neither. Beside the plain alias.
TEST_F(UserStatsReportTest, AnAliasFilterSelectsThroughAGroupAsTheStoreDoes) {
  // Three groups that differ only in how they name the old alias: with its address in a.test,
  // without a domain, and with an address in another domain. Each account lists one of them.
  base::WriteFileForTest(dir_.path() + "/config/groups.dat",
                         "[byaddress]\r\nold.ann@a.test\r\n\r\n"
                         "[bare]\r\nold.bob\r\n\r\n"
                         "[neither]\r\nold.cid@other.org\r\n");
  AddDomain("a.test", {MakeBox("ann;[byaddress]", "a.test\\ann\\"), MakeBox("bob;[bare]", "a.test\\bob\\"),
                       MakeBox("cid;[neither]", "a.test\\cid\\")});
  // Fixes the store's own answer first. If the meaning of groups changes, this fails before the
  // report's cases do and shows where the difference comes from.
  ASSERT_TRUE(IsAliasMemberOf("old.ann", "ann;[byaddress]", "a.test")) << "the store's answer";
  ASSERT_FALSE(IsAliasMemberOf("old.bob", "bob;[bare]", "a.test")) << "the store's answer";
  struct Case {
    const char* filter;
    std::set<std::string> want;
    const char* reason;
  };
  const Case cases[] = {
      {"ann@a.test", {"a.test,ann"}, "the plain alias"},
      {"old.ann@a.test", {"a.test,ann"}, "the group holds the address"},
      {"old.bob@a.test", {}, "the group holds only the bare alias"},
      {"old.cid@a.test", {}, "the group holds the address in another domain only"},
      {"nobody@a.test", {}, "in no list and no group"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(ExportUserStatistics("2009/1/1", "2009/12/31", c.filter, out(), 0)) << c.reason;
    std::set<std::string> got;
    for (const auto& [key, line] : Body()) got.insert(key);
    EXPECT_EQ(got, c.want) << c.filter << " (" << c.reason << ")";
  }
}

TEST_F(UserStatsReportTest, AmountsAreWholeKilobytes) {
  AddDomain("a.test", {MakeBox("ann", "a.test\\ann\\"), MakeBox("bob", "a.test\\bob\\")});
  base::WriteFileForTest(Box("a.test\\ann\\") + "userstat.dat",
                         RecordBytes(Day(2009, 6, 1), {1, 1, 1, 1023, 1024, 2047}));
  // 600 + 600 = 1200 bytes give 1 KB. Dividing each day first would give 0 + 0 = 0.
  base::WriteFileForTest(Box("a.test\\bob\\") + "userstat.dat", RecordBytes(Day(2009, 6, 1), {1, 1, 1, 600, 0, 0}) +
                                                                    RecordBytes(Day(2009, 6, 2), {1, 1, 1, 600, 0, 1}));
  ASSERT_TRUE(ExportUserStatistics("2009/6/1", "2009/6/30", "*", out(), 0));
  auto body = Body();
  const std::vector<std::string> ann = {"a.test", "ann", "1", "0", "1", "1", "1", "1", "", "", "", "0", "0"};
  EXPECT_EQ(body["a.test,ann"], ann) << "1023 bytes report 0 KB, 1024 and 2047 report 1";
  const std::vector<std::string> bob = {"a.test", "bob", "2", "1", "2", "0", "2", "0", "", "", "", "0", "0"};
  EXPECT_EQ(body["a.test,bob"], bob) << "the day sums are added before dividing";
  // 1023 + 1200 = 2223 -> 2; 1024; 2047 + 1 = 2048 -> 2.
  const std::vector<std::string> star = {"*", "*", "3", "2", "3", "1", "3", "2", "", "", "", "0", "0"};
  // Adding up the kilobytes of the two lines would give 0 + 1 = 1 received and 1 + 0 = 1 sent out,
  // not the 2 and 2 expected here.
  EXPECT_EQ(Last(), star);
}

TEST_F(UserStatsReportTest, PerDayLists) {
  AddDomain("a.test", {MakeBox("ann", "a.test\\ann\\")});
  // The record of the 13th is one day too early and must not show up. The 15th has no record and
  // must still get a place in the lists, as 0.
  base::WriteFileForTest(Box("a.test\\ann\\") + "userstat.dat",
                         RecordBytes(Day(2009, 6, 13), {50, 0, 0, 0, 0, 0}) +
                             RecordBytes(Day(2009, 6, 14), {1, 2, 3, 1024, 0, 5000}) +
                             RecordBytes(Day(2009, 6, 16), {4, 0, 1, 3000, 2048, 0}));
  ASSERT_TRUE(ExportUserStatistics("2009/06/14", "2009/06/16", "", out(), 1));
  auto body = Body();
  // Each list has three entries for the 14th, 15th and 16th. Received bytes of 1024, none and 3000
  // become "1;0;2;", and 5000 sent-out bytes become 4. Each day is rounded down by itself.
  const std::vector<std::string> ann = {"a.test", "ann", "1;0;4;", "1;0;2;", "2;0;0;", "0;0;2;", "3;0;1;",
                                        "4;0;0;", "",    "",       "",       "0",      "0"};
  EXPECT_EQ(body["a.test,ann"], ann);
  const std::vector<std::string> dash = {"-", "-", "0", "0", "0", "0", "0", "0", "", "", "", "0", "0"};
  EXPECT_EQ(body["-,-"], dash) << "the mail folder's line holds sums";
  // Sums even in mode 1: 1 + 4 = 5 messages, and 1024 + 3000 = 4024 bytes, which is 3 KB.
  const std::vector<std::string> star = {"*", "*", "5", "3", "2", "2", "4", "4", "", "", "", "0", "0"};
  EXPECT_EQ(Last(), star) << "the last line holds sums";

  // The range contains no day, so the lists are empty without a single ";", while the account
  // still gets its line.
  ASSERT_TRUE(ExportUserStatistics("2009/06/16", "2009/06/14", "a.test", out(), 1));
  const std::vector<std::string> empty = {"a.test", "ann", "", "", "", "", "", "", "", "", "", "0", "0"};
  EXPECT_EQ(Body()["a.test,ann"], empty) << "a range ending before it starts lists nothing";
}

TEST_F(UserStatsReportTest, TimesMailboxCountsAndTheMailFoldersOwnLine) {
  AddDomain("a.test", {MakeBox("ann", "a.test\\ann\\"), MakeBox("bob", "a.test\\bob\\")});
  // Builds "useraccess.dat" by hand: three doubles in the order sent, received, login, 24 bytes in
  // all. A 0 stands for a time that was never set and must come out as an empty field.
  auto access = [](double sent, double received, double login) {
    std::string b(24, '\0');
    std::memcpy(b.data(), &sent, 8);
    std::memcpy(b.data() + 8, &received, 8);
    std::memcpy(b.data() + 16, &login, 8);
    return b;
  };
  base::WriteFileForTest(Box("a.test\\ann\\") + "useraccess.dat",
                         access(Day(2009, 6, 1) + 0.75, 0, Day(2009, 6, 10) + 0.25));
  // The sent time lies in May, before the reported range. It must still be shown, because the
  // range limits the counters and not the activity times.
  base::WriteFileForTest(Box("a.test\\bob\\") + "useraccess.dat",
                         access(Day(2009, 5, 1) + 0.5, Day(2009, 6, 12) + 0.375, 0));
  base::WriteFileForTest(Box("a.test\\ann\\") + "1.imap", std::string(1500, 'm'));
  base::WriteFileForTest(Box("a.test\\ann\\") + "2.imap", std::string(1000, 'm'));
  base::WriteFileForTest(Box("a.test\\bob\\") + "3.imap", std::string(600, 'm'));
  base::WriteFileForTest(mail() + "/userstat.dat", RecordBytes(Day(2009, 6, 2), {7, 8, 9, 10240, 0, 0}));

  ASSERT_TRUE(ExportUserStatistics("2009/6/1", "2009/6/30", "", out(), 0));
  auto body = Body();
  // The day fractions 0.75 and 0.25 read as 18:00 and 06:00. The two messages have 1500 + 1000 =
  // 2500 bytes, which is 2 KB.
  const std::vector<std::string> ann = {
      "a.test", "ann", "0", "0", "0", "0", "0", "0", "2009/06/01 18:00:00", "", "2009/06/10 06:00:00", "2", "2"};
  EXPECT_EQ(body["a.test,ann"], ann);
  const std::vector<std::string> bob = {
      "a.test", "bob", "0", "0", "0", "0", "0", "0", "2009/05/01 12:00:00", "2009/06/12 09:00:00", "", "1", "0"};
  EXPECT_EQ(body["a.test,bob"], bob);
  const std::vector<std::string> dash = {"-", "-", "7", "10", "8", "0", "9", "0", "", "", "", "0", "0"};
  EXPECT_EQ(body["-,-"], dash) << "from the mail folder's own files";
  // 2500 + 600 bytes = 3 KB.
  const std::vector<std::string> star = {
      "*", "*", "7", "10", "8", "0", "9", "0", "2009/06/01 18:00:00", "2009/06/12 09:00:00", "2009/06/10 06:00:00",
      "3", "3"};
  // Sent and login come from ann and received from bob, so each kind is compared by itself. The
  // size is 3100 bytes and gives 3 KB, where adding the lines' kilobytes would give 2.
  EXPECT_EQ(Last(), star) << "the latest time of each kind and the summed mailboxes";
}

TEST_F(UserStatsReportTest, NamesThatWouldBreakTheLineAreQuoted) {
  // The ";" separates aliases but the comma does not, so the first alias is "o,neil" as a whole.
  AddDomain("a.test", {MakeBox("o,neil;x", "a.test\\oneil\\"), MakeBox("say\"hi", "a.test\\hi\\")});
  ASSERT_TRUE(ExportUserStatistics("2009/1/1", "2009/1/2", "*", out(), 0));
  const std::string text = base::ReadFileForTest(out());
  // The line break in front ties the match to the start of a line, and ",0," behind it shows that
  // the closing quote ends the field.
  EXPECT_NE(text.find("\r\na.test,\"o,neil\",0,"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\na.test,\"say\"\"hi\",0,"), std::string::npos) << "inner quotes are doubled: " << text;
}

TEST_F(UserStatsReportTest, TheOutputFileAppearsOnlyWhenComplete) {
  AddDomain("a.test", {MakeBox("ann", "a.test\\ann\\")});
  EXPECT_FALSE(ExportUserStatistics("2009/1/1", "2009/1/2", "", "", 0)) << "no file name";
  EXPECT_FALSE(ExportUserStatistics("2009/1/1", "2009/1/2", "", dir_.path() + "/missing/report.csv", 0));
  // A failed export must not create the folder it was asked to write into.
  EXPECT_FALSE(base::ExistsForTest(dir_.path() + "/missing"));

  base::WriteFileForTest(out(), "old report");
  // The mode is set explicitly, so the later check does not depend on the umask of the test run.
  ASSERT_EQ(chmod(out().c_str(), 0640), 0);
  ASSERT_TRUE(ExportUserStatistics("2009/1/1", "2009/1/2", "", out(), 0));
  // Four lines: the header, ann, the mail folder's own line and the totals. Nothing of "old
  // report" may remain.
  EXPECT_EQ(Report().size(), 4u) << "replaced whole";
  struct stat st {};
  ASSERT_EQ(stat(out().c_str(), &st), 0);
  // Renaming puts a new file in place of the old one, so the old mode survives only if it is
  // carried over to the new file.
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "an existing report keeps its mode";
  // No temporary file is left behind.
  std::string listing;
  DIR* d = opendir(dir_.path().c_str());
  ASSERT_NE(d, nullptr);
  while (const dirent* e = readdir(d)) {
    // Copied into a string because the entry may be overwritten by the next readdir call.
    const std::string name = e->d_name;
    // Looks for names that begin with ".report". The finished "report.csv" has no leading dot and
    // is not counted.
    if (name.rfind(".report", 0) == 0) listing += name + " ";
  }
  closedir(d);
  EXPECT_EQ(listing, "");
}

}  // namespace
}  // namespace store
