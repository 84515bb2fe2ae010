/*
 * Exercises the numbered locks, the account-store lock and the counted gates through their public
 * functions, with a fixture that puts the process-wide state back around each test. Where a test
 * needs contention, the main thread holds the lock or gate place, a second thread tries to enter,
 * and the waiter count tells when that thread is really blocked. Only then does the test check
 * that it is still outside, release the hold and join. A hold that leaks therefore tends to show
 * up as a join that never returns, not as a failed expectation.
 */
#include "store/config/locks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace store {
namespace {

// Spins (yielding) until `done` holds; the tests never assert on elapsed
// time, only on states that a correct implementation reaches for sure.
template <typename Pred>
void WaitUntil(Pred done) {
  while (!done()) std::this_thread::yield();
}

// Every test starts with the locks on and the gates at limit 0, so a gate test must set its own
// limit before a gate counts anyone.
class LocksTest : public ::testing::Test {
 protected:
  void SetUp() override { CreateLocks(true); }
  // Runs after the test body's locals are gone, so guards have already left. The provider is
  // process-wide too: a SettingOn left behind would make later AccountStoreLock calls take
  // nothing.
  void TearDown() override {
    (void)SetNoDatabaseLockProvider(nullptr);
    CreateLocks(true);  // resets the gates for the next test
  }
};

TEST_F(LocksTest, EnterBeforeCreateDoesNotLock) {
  CreateLocks(false);
  EXPECT_FALSE(LocksCreated());
  EnterLock(lkGeneral);
  EXPECT_FALSE(HoldsLock(lkGeneral));
  // Lives to the end of the test, past CreateLocks(true); having entered nothing, it must release
  // nothing when it goes.
  LockGuard g(lkGeneral);
  EXPECT_FALSE(g.locked());
  CreateLocks(true);
  // Nothing is held, so another thread gets the lock at once.
  std::thread other([] {
    LockGuard inner(lkGeneral);
    EXPECT_TRUE(inner.locked());
  });
  other.join();
  LeaveLock(lkGeneral);  // no matching enter: nothing happens
  EXPECT_FALSE(HoldsLock(lkGeneral));
}

TEST_F(LocksTest, OutOfRangeIndexesDoNothing) {
  // 8 is the first index past the table and 255 the largest a uint8_t can hold.
  for (uint8_t index : {uint8_t{8}, uint8_t{200}, uint8_t{255}}) {
    EnterLock(index);
    EXPECT_FALSE(HoldsLock(index)) << int{index};
    LeaveLock(index);
    EXPECT_EQ(LockWaiters(index), 0u);
  }
}

TEST_F(LocksTest, ReentrantAndBalanced) {
  EnterLock(lkGeneral);
  EnterLock(lkGeneral);
  {
    // Third level of the same lock: the depth goes 3, then 2 when this scope ends, 1 after the
    // first LeaveLock and 0 after the second.
    LockGuard g(lkGeneral);
    EXPECT_TRUE(g.locked());
  }
  LeaveLock(lkGeneral);
  EXPECT_TRUE(HoldsLock(lkGeneral)) << "entered twice, left once";
  LeaveLock(lkGeneral);
  EXPECT_FALSE(HoldsLock(lkGeneral));
}

TEST_F(LocksTest, SecondThreadWaitsUntilTheHolderLeaves) {
  std::atomic<bool> entered{false};
  EnterLock(lkCaches);
  std::thread other([&] {
    LockGuard g(lkCaches);
    entered = true;
  });
  // Without this wait the check below could pass merely because the second thread had not started
  // yet.
  WaitUntil([] { return LockWaiters(lkCaches) == 1; });
  EXPECT_FALSE(entered) << "the second thread got in while the lock was held";
  LeaveLock(lkCaches);
  other.join();
  EXPECT_TRUE(entered);
  EXPECT_EQ(LockWaiters(lkCaches), 0u);
}

// Depth of lkLog on this thread: 1 from the guard, 2 after EnterLock, still 2 after the enter made
// while off, 1 after the leave.
TEST_F(LocksTest, SwitchingOffKeepsHoldsBalanced) {
  LockGuard g(lkLog);
  EnterLock(lkLog);
  CreateLocks(false);
  EnterLock(lkLog);  // off: not entered
  LeaveLock(lkLog);  // gives back the hold taken while on
  EXPECT_TRUE(HoldsLock(lkLog)) << "the guard's hold stays";
  CreateLocks(true);
  // g's destructor releases the last hold; another thread then gets in.
}

TEST_F(LocksTest, LockIsFreeAfterGuardsEndEvenAcrossSwitchOff) {
  {
    LockGuard g(lkLDAP);
    // The guard's destructor now runs with the locks off. If it skipped the leave, the other
    // thread would block below once they are on again.
    CreateLocks(false);
  }
  CreateLocks(true);
  std::thread other([] {
    LockGuard g(lkLDAP);
    EXPECT_TRUE(g.locked());
  });
  other.join();
}

bool SettingOn() { return true; }
bool SettingOff() { return false; }

TEST_F(LocksTest, AccountStoreLockTakesTheDatabaseLock) {
  AccountStoreLock(true);
  EXPECT_TRUE(HoldsLock(lkDatabase));
  AccountStoreLock(true);
  AccountStoreLock(false);
  EXPECT_TRUE(HoldsLock(lkDatabase));
  AccountStoreLock(false);
  EXPECT_FALSE(HoldsLock(lkDatabase));
  AccountStoreLock(false);  // unmatched: nothing happens
  EXPECT_FALSE(HoldsLock(lkDatabase));
}

TEST_F(LocksTest, NoDatabaseLockSettingSkipsTheLock) {
  // nullptr stands for the default provider, which is in place because each TearDown restores it.
  EXPECT_EQ(SetNoDatabaseLockProvider(SettingOn), nullptr);
  AccountStoreLock(true);
  EXPECT_FALSE(HoldsLock(lkDatabase));
  AccountStoreGuard guard;
  EXPECT_FALSE(guard.locked());
  // Another thread can take the database lock meanwhile.
  std::thread other([] {
    LockGuard g(lkDatabase);
    EXPECT_TRUE(g.locked());
  });
  other.join();
  // Pairs with the first enter, which took nothing, so there is nothing to give back.
  AccountStoreLock(false);
}

TEST_F(LocksTest, AccountStoreLeaveMatchesItsEnterWhenTheSettingChanges) {
  // Taken while the setting was off, given back after it went on.
  (void)SetNoDatabaseLockProvider(SettingOff);
  AccountStoreLock(true);
  (void)SetNoDatabaseLockProvider(SettingOn);
  AccountStoreLock(false);
  EXPECT_FALSE(HoldsLock(lkDatabase)) << "the hold leaked";

  // Skipped while the setting was on: the leave must not release an outer
  // hold after the setting went off.
  EnterLock(lkDatabase);
  AccountStoreLock(true);
  (void)SetNoDatabaseLockProvider(SettingOff);
  // A leave that looked at the current setting (off) would release the EnterLock hold; it has to
  // go by what its own enter did.
  AccountStoreLock(false);
  EXPECT_TRUE(HoldsLock(lkDatabase)) << "the outer hold was released";
  LeaveLock(lkDatabase);
  EXPECT_FALSE(HoldsLock(lkDatabase));

  // The guard form.
  {
    AccountStoreGuard g;
    EXPECT_TRUE(g.locked());
    (void)SetNoDatabaseLockProvider(SettingOn);
  }
  EXPECT_FALSE(HoldsLock(lkDatabase));
}

TEST_F(LocksTest, GateWithoutLimitChangesNothing) {
  for (int32_t limit : {0, -3}) {
    SetGateLimit(kGateAntiVirus, limit);
    // A non-zero start value shows that enter itself writes 0 into the state.
    std::vector<uint32_t> states(5, 0xDEADBEEF);
    for (uint32_t& s : states) ConcurrencyGate(kGateAntiVirus, s, true);
    for (uint32_t s : states) EXPECT_EQ(s, 0u) << "limit " << limit;
    EXPECT_EQ(GateCount(kGateAntiVirus), 0);
    for (uint32_t& s : states) ConcurrencyGate(kGateAntiVirus, s, false);
    EXPECT_EQ(GateCount(kGateAntiVirus), 0);
  }
}

TEST_F(LocksTest, GateWithLimitOneMakesTheSecondCallerWait) {
  SetGateLimit(kGateAntiSpam, 1);
  uint32_t first = 0;
  ConcurrencyGate(kGateAntiSpam, first, true);
  // With limit 1 the first entry brings the count to 1, which fills the gate, so both bits are
  // set. The mask drops the generation kept in the bits from 16 up.
  EXPECT_EQ(first & (kGateCounted | kGateFilled), kGateCounted | kGateFilled);
  EXPECT_EQ(GateCount(kGateAntiSpam), 1);

  std::atomic<bool> second_inside{false};
  // Keeps the second caller inside until the count of 1 has been checked.
  std::atomic<bool> second_may_leave{false};
  std::thread second([&] {
    GateGuard g(kGateAntiSpam);
    second_inside = true;
    WaitUntil([&] { return second_may_leave.load(); });
  });
  WaitUntil([] { return GateWaiters(kGateAntiSpam) == 1; });
  EXPECT_FALSE(second_inside) << "the second caller got in while the first was inside";
  ConcurrencyGate(kGateAntiSpam, first, false);
  EXPECT_EQ(first, 0u);
  WaitUntil([&] { return second_inside.load(); });
  EXPECT_EQ(GateCount(kGateAntiSpam), 1);
  second_may_leave = true;
  second.join();
  EXPECT_EQ(GateCount(kGateAntiSpam), 0);
}

TEST_F(LocksTest, GateLetsLimitCallersInAndLeavingNeverWaits) {
  SetGateLimit(kGateContentFilter, 3);
  uint32_t a = 0, b = 0, c = 0;
  ConcurrencyGate(kGateContentFilter, a, true);
  ConcurrencyGate(kGateContentFilter, b, true);
  EXPECT_EQ(a & kGateFilled, 0u);
  EXPECT_EQ(b & kGateFilled, 0u);
  ConcurrencyGate(kGateContentFilter, c, true);
  EXPECT_EQ(c & kGateFilled, kGateFilled) << "the third caller fills the gate";

  std::atomic<bool> fourth_inside{false};
  std::thread fourth([&] {
    GateGuard g(kGateContentFilter);
    fourth_inside = true;
  });
  WaitUntil([] { return GateWaiters(kGateContentFilter) == 1; });
  EXPECT_FALSE(fourth_inside);
  // A caller that did not fill the gate leaves while it is full.
  ConcurrencyGate(kGateContentFilter, a, false);
  // The count goes from 3 to 2 as the first caller leaves, to 3 as the fourth enters, and is 2
  // again after this join, because the fourth's guard ends with its thread.
  fourth.join();
  EXPECT_TRUE(fourth_inside);
  ConcurrencyGate(kGateContentFilter, b, false);
  ConcurrencyGate(kGateContentFilter, c, false);
  EXPECT_EQ(GateCount(kGateContentFilter), 0);
}

TEST_F(LocksTest, GateWaitersGoOnWhenTheLimitIsLifted) {
  SetGateLimit(kGateFourth, 1);
  GateGuard first(kGateFourth);
  std::thread second([] {
    GateGuard g(kGateFourth);
    // Woken by the limit going to 0, it passes without kGateCounted, so its guard counts nobody
    // out and the first caller's place remains.
    EXPECT_EQ(g.state(), 0u) << "let through uncounted";
  });
  WaitUntil([] { return GateWaiters(kGateFourth) == 1; });
  SetGateLimit(kGateFourth, 0);
  second.join();
  EXPECT_EQ(GateCount(kGateFourth), 1) << "the first caller is still counted";
}

TEST_F(LocksTest, GateResetForgetsEarlierCallers) {
  SetGateLimit(kGateAntiVirus, 2);
  uint32_t old_state = 0;
  ConcurrencyGate(kGateAntiVirus, old_state, true);
  CreateLocks(true);
  // The reset put the limit back to 0; without setting it again the fresh caller would not be
  // counted at all.
  SetGateLimit(kGateAntiVirus, 2);
  uint32_t fresh = 0;
  ConcurrencyGate(kGateAntiVirus, fresh, true);
  // This state carries the generation from before the reset, so the leave must not lower the new
  // count of 1.
  ConcurrencyGate(kGateAntiVirus, old_state, false);
  EXPECT_EQ(GateCount(kGateAntiVirus), 1) << "a caller of before the reset counted out a new one";
  ConcurrencyGate(kGateAntiVirus, fresh, false);
  EXPECT_EQ(GateCount(kGateAntiVirus), 0);
}

TEST_F(LocksTest, GateOutsideTheTableDoesNothing) {
  // -1 and 4 lie just outside the valid range 0..3.
  for (int gate : {-1, 4, 100}) {
    SetGateLimit(gate, 1);
    uint32_t s = 0xFFFFFFFF;
    ConcurrencyGate(gate, s, true);
    EXPECT_EQ(s, 0u);
    ConcurrencyGate(gate, s, false);
    EXPECT_EQ(GateCount(gate), 0);
  }
}

TEST_F(LocksTest, GateBoundsConcurrentCallers) {
  constexpr int32_t kLimit = 3;
  SetGateLimit(kGateAntiSpam, kLimit);
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        GateGuard g(kGateAntiSpam);
        // Raised after the guard enters and lowered before it leaves, so this number cannot exceed
        // the callers really in the gate; a 4 here would prove the limit of 3 broken.
        int now = ++inside;
        int seen = most.load();
        // A failed exchange reloads `seen`, so the loop ends once this value is stored or another
        // thread has recorded one at least as high.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::yield();
        --inside;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // Only an upper bound is certain: scheduling may never bring three threads inside at once.
  EXPECT_LE(most.load(), kLimit);
  EXPECT_EQ(GateCount(kGateAntiSpam), 0);
}

}  // namespace
}  // namespace store
