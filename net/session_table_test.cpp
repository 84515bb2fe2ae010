/*
 * Checks the session table through its public functions, finding entries with FindSession() and
 * reading them back from copies made by SessionSnapshot(). A manual clock drives time, so the
 * tests pass the five-second linger by advancing it instead of sleeping. The table outlives each
 * test, so the fixture first occupies the free slots and the tests state positions relative to
 * base_, the index where the next new entry lands. The last three tests switch the store's locks
 * on or off, one to show that an update waits for lkGeneral, two to run many threads against the
 * table, and then put the former setting back.
 */
#include "net/session_table.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/date_time.h"
#include "base/test_support.h"
#include "store/config/locks.h"

namespace net {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Times are day numbers, so the linger is a fraction of a day. The tests compare the sum with
// EXPECT_EQ, so it has to come out as exactly the double the table stores.
constexpr double kFiveSecondsInDays = 5000.0 / base::kMsPerDay;

// The table is process-wide and never shrinks, so every test starts from the
// same shape: its clock lies a day after the previous test's (every entry
// ended before is free then), and all free slots are taken by running filler
// entries, so the table has no free slot and base_ slots. The fillers end
// when the test ends.
class SessionTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Static because the test framework builds a new fixture object for every test; a plain member
    // would give each test the same day.
    static int64_t day = 0;
    // Must come before the loop below: under the old time, entries ended a moment ago would still
    // linger and then come free in the middle of the test.
    clock_.SetWallUnix(1768478400 + (++day) * 86400);
    while (FindFreeSession() != -1) fillers_.push_back(RegisterSession("filler", "", 0, this));
    // Counted after filling, so it also includes entries that earlier tests left running.
    base_ = static_cast<int>(SessionSnapshot().size());
  }
  void TearDown() override {
    // Taken by reference because EndSession() zeroes the id it is given. The manual clock is still
    // installed here, so Expires is set in test time.
    for (uint32_t& id : fillers_) EndSession(id);
  }

  // A bad index, such as the -1 of a failed FindSession(), is reported as a test failure and
  // yields a default record, so the caller's remaining checks still run.
  SessionRecord At(int index) {
    std::vector<SessionRecord> all = SessionSnapshot();
    if (index < 0 || static_cast<size_t>(index) >= all.size()) {
      ADD_FAILURE() << "no slot " << index;
      return {};
    }
    return all[static_cast<size_t>(index)];
  }
  // The index and the copy come from two separate calls, so this holds only while no other thread
  // reuses the slot in between.
  SessionRecord Get(uint32_t id) { return At(FindSession(id)); }
  int Size() { return static_cast<int>(SessionSnapshot().size()); }

  // The table stores local times; a fixed zone keeps them independent of the machine's setting and
  // of daylight-saving jumps.
  base::ScopedTz tz_{"UTC0"};
  // Declared before use_clock_, which refers to it: members are destroyed in reverse order, so the
  // clock outlives its user.
  base::ManualClock clock_;
  base::ScopedClock use_clock_{clock_};
  std::vector<uint32_t> fillers_;
  int base_ = 0;
};

TEST_F(SessionTableTest, RegistrationFillsTheEntry) {
  const int owner = 0;
  const std::string forty(40, '7');
  uint32_t id = RegisterSession(forty, "192.0.2.1:110", kSessionImap, &owner);
  ASSERT_NE(id, 0u);
  EXPECT_EQ(FindSession(id), base_) << "no slot was free, so the entry is appended";
  SessionRecord r = Get(id);
  EXPECT_EQ(r.remote_address, std::string(31, '7')) << "a 40-byte address keeps its first 31";
  EXPECT_EQ(r.local_address, "192.0.2.1:110");
  EXPECT_EQ(r.id, id);
  EXPECT_EQ(r.started, base::LocalNow());
  EXPECT_EQ(r.expires, 0);
  EXPECT_EQ(r.thread_id, static_cast<uint32_t>(::gettid()));
  EXPECT_EQ(r.owner, &owner);
  EXPECT_EQ(r.kind, kSessionImap);
  EXPECT_EQ(r.system, kSessionConnection);
  EXPECT_EQ(r.status, kSessionRunning);
  EXPECT_EQ(r.bytes, 0u);
  // The joined string is empty only if all three texts are.
  EXPECT_EQ(r.last_command + r.last_reply + r.info, "");

  // A cut never splits a UTF-8 sequence: 30 bytes and a 2-byte letter.
  uint32_t utf8 = RegisterSession(std::string(30, 'a') + "\xC3\xA9", std::string(31, 'b') + "c", kSessionPop3, nullptr);
  // The address is 32 bytes long. A plain cut at 31 would keep the lone lead byte 0xC3, so the cut
  // falls back to 30, while the one-byte letters of the local address fill all 31.
  EXPECT_EQ(Get(utf8).remote_address, std::string(30, 'a'));
  EXPECT_EQ(Get(utf8).local_address, std::string(31, 'b'));
}

TEST_F(SessionTableTest, EndedSlotLingersFiveSecondsThenIsReusedInPlace) {
  uint32_t first = RegisterSession("198.51.100.1", "", kSessionPop3, nullptr);
  // Kept apart because EndSession() zeroes `first`, and the lingering entry is looked up by its id
  // later on.
  const uint32_t first_id = first;
  ASSERT_EQ(FindSession(first), base_);
  EndSession(first);
  EXPECT_EQ(first, 0u) << "the caller's id is spent";
  EXPECT_EQ(Get(first_id).expires, base::LocalNow() + kFiveSecondsInDays);

  clock_.Advance(seconds(3));
  EXPECT_EQ(FindFreeSession(), -1) << "ended 3 s ago: the slot is kept";
  uint32_t second = RegisterSession("198.51.100.2", "", kSessionPop3, nullptr);
  EXPECT_EQ(FindSession(second), base_ + 1) << "a registration then appends";
  EXPECT_EQ(FindSession(first_id), base_) << "the ended entry is still visible";

  // 3 s + 1.999 s = 4.999 s, and the next step makes 5.001 s. The exact moment of expiry is
  // stepped over, as day fractions in a double could round either way there.
  clock_.Advance(milliseconds(1999));
  EXPECT_EQ(FindFreeSession(), -1) << "4.999 s after the end";
  clock_.Advance(milliseconds(2));
  EXPECT_EQ(FindFreeSession(), base_) << "5.001 s after the end";
  uint32_t third = RegisterSession("198.51.100.3", "", kSessionPop3, nullptr);
  EXPECT_EQ(FindSession(third), base_) << "the slot is reused in its place";
  EXPECT_EQ(FindSession(first_id), -1) << "the old entry is gone";
  EXPECT_EQ(Size(), base_ + 2) << "reuse does not grow the table";
  EXPECT_EQ(Get(third).remote_address, "198.51.100.3");
  EXPECT_EQ(Get(third).expires, 0) << "a reused slot runs again";
}

TEST_F(SessionTableTest, LogEntriesAreBornEndedAndFreeThemselves) {
  // 132 bytes, more than Info holds. Cut untrimmed, it keeps the two blanks and 121 x; trimming
  // first would leave 123 x instead.
  const std::string line = "  " + std::string(130, 'x');
  // Kind 3 and status 7 lie outside the named session constants, which shows that both are stored
  // as given.
  AddSystemSessionEntry(3, 7, line);
  const int index = base_;
  ASSERT_EQ(Size(), base_ + 1);
  SessionRecord r = At(index);
  EXPECT_NE(r.id, 0u);
  EXPECT_EQ(r.remote_address, "SYSTEM");
  EXPECT_EQ(r.local_address, "");
  EXPECT_EQ(r.thread_id, 0u);
  EXPECT_EQ(r.owner, nullptr);
  EXPECT_EQ(r.kind, 3);
  EXPECT_EQ(r.system, kSessionLogEntry);
  EXPECT_EQ(r.status, 7);
  EXPECT_EQ(r.bytes, 0u);
  EXPECT_EQ(r.started, base::LocalNow());
  EXPECT_EQ(r.expires, r.started + kFiveSecondsInDays);
  EXPECT_EQ(r.info, line.substr(0, 123)) << "Info is cut, not trimmed";
  EXPECT_EQ(r.last_command + r.last_reply, "");

  // Expires is set from the start, yet the slot is not free until that time has passed.
  EXPECT_EQ(FindFreeSession(), -1);
  clock_.Advance(milliseconds(5001));
  EXPECT_EQ(FindFreeSession(), index);
  AddSystemSessionEntry(1, 0, "next");
  EXPECT_EQ(Size(), base_ + 1) << "the next log entry takes the freed slot";
  EXPECT_EQ(At(index).info, "next");
}

TEST_F(SessionTableTest, IdsRiseAcrossConnectionsAndLogEntriesAndAreNeverReused) {
  // The newest entry holds the highest id of the table.
  auto newest = [] {
    uint32_t top = 0;
    for (const SessionRecord& r : SessionSnapshot()) top = std::max(top, r.id);
    return top;
  };
  std::vector<uint32_t> ids;
  for (int round = 0; round < 3; ++round) {
    uint32_t a = RegisterSession("a", "", kSessionPop3, nullptr);
    ids.push_back(a);
    EXPECT_EQ(newest(), a);
    AddSystemSessionEntry(1, 0, "line");
    // AddSystemSessionEntry() returns no id, so it is read back from the table as the highest one.
    ids.push_back(newest());
    EndSession(a);
    clock_.Advance(seconds(6));  // every slot of this round is free for the next
  }
  for (size_t i = 1; i < ids.size(); ++i) {
    // Asks for rising ids, not for steps of one, so gaps in the counter would be accepted.
    EXPECT_GT(ids[i], ids[i - 1]) << "id " << i << ": got " << ids[i] << ", want above " << ids[i - 1];
  }
  EXPECT_EQ(Size(), base_ + 2) << "later rounds reused the first round's slots";
}

// The order of steps matters. "\r\n\r\nanna\r\nmore" is trimmed to "anna\r\nmore", cut to "anna\r"
// and trimmed again to "anna"; cutting at the first line feed without the first trim would leave
// nothing.
TEST_F(SessionTableTest, SetSessionTextKeepsOneTrimmedLine) {
  struct Case {
    int which;
    std::string text;
    std::string want;
    const char* reason;
  } cases[] = {
      {kSessionLastCommand, "abc\r\ndef", "abc", "cut before the line feed, CR trimmed"},
      {kSessionLastReply, "  +OK ready \t", "+OK ready", ""},
      {kSessionInfo, "\r\n\r\nanna\r\nmore", "anna", "leading line ends are trimmed first"},
      {kSessionLastCommand, "a \n b", "a", ""},
      {kSessionLastReply, " \r\n", "", "nothing left"},
      {kSessionLastCommand, std::string(100, 'c'), std::string(63, 'c'), "command holds 63 bytes"},
      {kSessionLastReply, std::string(100, 'r'), std::string(63, 'r'), "reply holds 63 bytes"},
      {kSessionInfo, std::string(100, 'i'), std::string(100, 'i'), ""},
      {kSessionInfo, std::string(130, 'i'), std::string(123, 'i'), "info holds 123 bytes"},
      {kSessionLastCommand, std::string(62, 'u') + "\xE2\x82\xAC", std::string(62, 'u'), "no split UTF-8"},
      {kSessionInfo, std::string("x\0y", 3), std::string("x\0y", 3), "binary-safe inside"},
  };
  for (const Case& c : cases) {
    uint32_t id = RegisterSession("r", "l", kSessionPop3, nullptr);
    // All three fields start with a known text, so a write to the wrong field shows, and so does
    // an empty result that fails to replace the old text.
    for (int w : {kSessionLastCommand, kSessionLastReply, kSessionInfo}) SetSessionText(id, w, "sentinel");
    SetSessionText(id, c.which, c.text);
    SessionRecord r = Get(id);
    // The order must match the constants 0, 1 and 2, because the loop below uses them as indexes.
    const std::string got[] = {r.last_command, r.last_reply, r.info};
    for (int w : {kSessionLastCommand, kSessionLastReply, kSessionInfo}) {
      const std::string want = w == c.which ? c.want : "sentinel";
      EXPECT_EQ(got[w], want) << "text \"" << c.text << "\" into " << c.which << " (" << c.reason << "), field " << w
                              << ": got \"" << got[w] << "\", want \"" << want << "\"";
    }
  }
}

TEST_F(SessionTableTest, SetSessionTextWithUnknownWhichChangesNothing) {
  uint32_t id = RegisterSession("r", "l", kSessionPop3, nullptr);
  SetSessionText(id, kSessionInfo, "kept");
  const SessionRecord before = Get(id);
  // 3 and -1 are the nearest values on either side of the valid range 0..2.
  SetSessionText(id, 3, "x");
  SetSessionText(id, -1, "x");
  EXPECT_EQ(Get(id), before);
}

TEST_F(SessionTableTest, SetSessionStatus) {
  uint32_t id = RegisterSession("r", "l", kSessionPop3, nullptr);
  SetSessionText(id, kSessionInfo, "anna@example.com");
  SetSessionStatus(id, kSessionEndedOk, "");
  EXPECT_EQ(Get(id).status, kSessionEndedOk);
  EXPECT_EQ(Get(id).info, "anna@example.com") << "an empty text keeps the former Info";
  // Text given with a status goes through the same trimming and line cut as SetSessionText().
  SetSessionStatus(id, kSessionEndedError, " login failed\r\nsecond line");
  EXPECT_EQ(Get(id).status, kSessionEndedError);
  EXPECT_EQ(Get(id).info, "login failed");
  SetSessionStatus(id, kSessionEndedOk, std::string(200, 's'));
  EXPECT_EQ(Get(id).info, std::string(123, 's'));
  EXPECT_EQ(Get(id).expires, 0) << "a status does not end the session";
}

TEST_F(SessionTableTest, BytesAddUpAndStopAtTheTop) {
  uint32_t id = RegisterSession("r", "l", kSessionPop3, nullptr);
  AddSessionBytes(id, 100);
  AddSessionBytes(id, 23);
  EXPECT_EQ(Get(id).bytes, 123u);
  AddSessionBytes(id, 0xFFFFFFF0u);  // 123 more than fits
  // Wrapping arithmetic would leave 123 - 16 = 107 here, since 0xFFFFFFF0 is 16 short of 2^32.
  EXPECT_EQ(Get(id).bytes, 0xFFFFFFFFu) << "stops instead of wrapping to a small count";
  AddSessionBytes(id, 1);
  EXPECT_EQ(Get(id).bytes, 0xFFFFFFFFu);
}

TEST_F(SessionTableTest, UpdatesForAnUnknownIdChangeNothing) {
  uint32_t live = RegisterSession("r", "l", kSessionPop3, nullptr);
  SetSessionText(live, kSessionInfo, "info");
  uint32_t gone = RegisterSession("r2", "l2", kSessionPop3, nullptr);
  const uint32_t gone_id = gone;
  EndSession(gone);
  // Past the linger, so the next registration overwrites the ended entry; until then its id would
  // still be found and updates would reach it.
  clock_.Advance(seconds(6));
  (void)RegisterSession("takes the slot", "", kSessionPop3, nullptr);
  ASSERT_EQ(FindSession(gone_id), -1);

  const std::vector<SessionRecord> before = SessionSnapshot();
  // No id at all, an id whose slot was reused, and one the counter has not reached yet.
  for (uint32_t id : {0u, gone_id, live + 1000u}) {
    AddSessionBytes(id, 5);
    SetSessionText(id, kSessionInfo, "changed");
    SetSessionStatus(id, kSessionEndedError, "changed");
    // EndSession() zeroes its argument, and the loop still needs `id` for the lookup below.
    uint32_t handle = id;
    EndSession(handle);
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(FindSession(id), -1);
  }
  EXPECT_TRUE(SessionSnapshot() == before) << "the table changed";
}

TEST_F(SessionTableTest, ClockSetBackFreesEndedSlotsButNeverRunningOnes) {
  // Registered first, so it sits in the lower slot: if a running entry were taken for free,
  // FindFreeSession() would return this index and not ended_index.
  uint32_t running = RegisterSession("run", "", kSessionPop3, nullptr);
  uint32_t ended = RegisterSession("end", "", kSessionPop3, nullptr);
  const int ended_index = FindSession(ended);
  EndSession(ended);
  // The fixture's clock starts at least one day after 1768478400, so the entry's Expires now lies
  // more than 25 hours ahead.
  clock_.SetWallUnix(1768478400 - 3600);  // the clock is set back an hour
  EXPECT_EQ(FindFreeSession(), ended_index) << "an Expires beyond now + 5 s can only come from a clock change";
  // Here the ordinary rule applies, as Expires is long past. The fillers then end ten years ahead
  // of the next test's clock, and the rule for a clock set back frees them there.
  clock_.SetWallUnix(1768478400 + 3650LL * 86400);  // ten years on
  EXPECT_EQ(FindFreeSession(), ended_index);
  EXPECT_EQ(Get(running).expires, 0) << "a running entry is never free";
}

TEST_F(SessionTableTest, OperationsTakeTheGeneralLock) {
  const bool were_on = store::LocksCreated();
  store::CreateLocks(true);
  // Held in an optional so that reset() can release the lock before the scope ends.
  std::optional<store::LockGuard> held(std::in_place, store::lkGeneral);
  uint32_t id = RegisterSession("re-entrant", "", kSessionPop3, nullptr);  // the holder may call in
  ASSERT_NE(id, 0u);
  std::thread other([id] { AddSessionBytes(id, 42); });
  while (store::LockWaiters(store::lkGeneral) == 0) std::this_thread::yield();
  // The loop above waits until the other thread is blocked, so 0 is not merely a thread that has
  // not started. Get() returning also shows that the waiter does not hold the table's private
  // mutex; otherwise both threads would be stuck.
  EXPECT_EQ(Get(id).bytes, 0u) << "the other thread waits for lkGeneral";
  // Must precede join(), as the other thread cannot finish while the lock is held.
  held.reset();
  other.join();
  EXPECT_EQ(Get(id).bytes, 42u);
  if (!were_on) store::CreateLocks(false);
}

// Several threads register, update, log and end at once; with the clock
// standing still no slot frees, so every new entry must have got its own.
void RunConcurrently(int base) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  std::vector<std::vector<uint32_t>> ids(kThreads);
  // Sized before any thread starts and not resized, so each thread writes its own element without
  // a lock and &tids[t] stays valid as its owner token.
  std::vector<uint32_t> tids(kThreads);
  // Holds the threads back until all are created, so that their work overlaps.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      tids[t] = static_cast<uint32_t>(::gettid());
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kRounds; ++i) {
        uint32_t id = RegisterSession("thread " + std::to_string(t), "", kSessionPop3, &tids[t]);
        // Stored before EndSession() zeroes the id.
        ids[t].push_back(id);
        // The two additions sum to t + 1 + i, which the final check rebuilds from the address and
        // last command; a lost or misdirected update would break the match.
        AddSessionBytes(id, static_cast<uint32_t>(t + 1));
        AddSessionBytes(id, static_cast<uint32_t>(i));
        SetSessionText(id, kSessionLastCommand, "NOOP " + std::to_string(i));
        AddSystemSessionEntry(static_cast<uint8_t>(t), 0, "log");
        (void)FindFreeSession();
        if (i % 25 == 0) (void)SessionSnapshot().size();
        EndSession(id);
      }
    });
  }
  go = true;
  for (std::thread& th : threads) th.join();

  std::set<uint32_t> unique;
  for (int t = 0; t < kThreads; ++t) {
    for (size_t i = 0; i < ids[t].size(); ++i) {
      EXPECT_TRUE(unique.insert(ids[t][i]).second) << "id " << ids[t][i] << " given twice";
      if (i > 0) {
        // Order is checked within one thread only, since ids of different threads interleave
        // freely.
        EXPECT_GT(ids[t][i], ids[t][i - 1]);
      }
    }
  }
  const std::vector<SessionRecord> all = SessionSnapshot();
  // One connection and one log entry per round: 2 * 8 * 200 = 3200 slots beyond base.
  ASSERT_EQ(static_cast<int>(all.size()), base + 2 * kThreads * kRounds);
  int log_entries = 0;
  for (size_t i = static_cast<size_t>(base); i < all.size(); ++i) {
    const SessionRecord& r = all[i];
    if (r.system == kSessionLogEntry) {
      ++log_entries;
      continue;
    }
    // Skips the 7 bytes of "thread "; the 5 skipped further down are "NOOP ".
    int t = std::stoi(r.remote_address.substr(7));
    // Guards the indexing of tids below.
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(r.owner, &tids[t]);
    EXPECT_EQ(r.thread_id, tids[t]);
    int round = std::stoi(r.last_command.substr(5));
    EXPECT_EQ(r.bytes, static_cast<uint32_t>(t + 1 + round));
    EXPECT_NE(r.expires, 0);
  }
  EXPECT_EQ(log_entries, kThreads * kRounds);
}

TEST_F(SessionTableTest, ThreadsRegisteringAndEndingAtOnceWithLocksOff) {
  const bool were_on = store::LocksCreated();
  // With the store's locks off, the table's private mutex alone has to keep the threads apart.
  store::CreateLocks(false);
  RunConcurrently(base_);
  if (were_on) store::CreateLocks(true);
}

TEST_F(SessionTableTest, ThreadsRegisteringAndEndingAtOnceWithLocksOn) {
  const bool were_on = store::LocksCreated();
  // Now every operation takes lkGeneral as well as the private mutex, so a conflicting order
  // between the two would show as a hang.
  store::CreateLocks(true);
  RunConcurrently(base_);
  if (!were_on) store::CreateLocks(false);
}

}  // namespace
}  // namespace net
