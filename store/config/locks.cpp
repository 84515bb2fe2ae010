#include "store/config/locks.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/unload.h"

namespace store {

namespace {

struct LockSlot {
  std::recursive_mutex mu;
  std::atomic<uint32_t> waiters{0};
};

// The locks live until the process ends (deliberately never destroyed), so
// a thread still inside one during exit or after CreateLocks(false) never
// touches a destroyed mutex; dlclose frees them with the library.
LockSlot* Slots() {
  static LockSlot* const slots = base::FreedArrayAtUnload(new LockSlot[kLockCount]);
  return slots;
}

std::atomic<bool> g_created{false};

// How often this thread entered each lock and has not left it yet.
thread_local uint32_t t_depth[kLockCount] = {};

// Enters `index` when the locks are on; true when it did.
bool Acquire(uint8_t index) {
  if (index >= kLockCount || !g_created.load(std::memory_order_acquire)) return false;
  LockSlot& slot = Slots()[index];
  if (!slot.mu.try_lock()) {
    slot.waiters.fetch_add(1, std::memory_order_relaxed);
    slot.mu.lock();
    slot.waiters.fetch_sub(1, std::memory_order_relaxed);
  }
  ++t_depth[index];
  return true;
}

// Leaves `index` once when this thread holds it.
void Release(uint8_t index) {
  if (index >= kLockCount || t_depth[index] == 0) return;
  --t_depth[index];
  Slots()[index].mu.unlock();
}

std::atomic<NoDatabaseLockProvider> g_no_db_lock_provider{nullptr};

bool NoDatabaseLock() {
  NoDatabaseLockProvider provider = g_no_db_lock_provider.load(std::memory_order_acquire);
  return provider != nullptr && provider();
}

// The unmatched AccountStoreLock(true) calls of this thread, and for the
// innermost kStoreLevels of them, bit n for level n: whether it entered
// lkDatabase. Plain integers: a thread-local object with a destructor
// would keep the library loaded. Levels past kStoreLevels (never reached
// by the store's own nesting) take no lock of their own: an outer level
// holds it or the lock is off.
constexpr uint32_t kStoreLevels = 64;
thread_local uint64_t t_store_entered = 0;
thread_local uint32_t t_store_depth = 0;

struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int32_t count = 0;
  int32_t limit = 0;
  int32_t waiters = 0;
  uint32_t generation = 0;  // 16 bits used, kept in the callers' state words
};

Gate* Gates() {
  static Gate* const gates = base::FreedArrayAtUnload(new Gate[kGateCount]);
  return gates;
}

bool ValidGate(int gate) { return gate >= 0 && gate < kGateCount; }

constexpr uint32_t kGenerationShift = 16;

void ResetGates() {
  for (int i = 0; i < kGateCount; ++i) {
    Gate& g = Gates()[i];
    {
      std::lock_guard lock(g.mu);
      g.count = 0;
      g.limit = 0;
      g.generation = (g.generation + 1) & 0xFFFF;
    }
    g.cv.notify_all();
  }
}

}  // namespace

void CreateLocks(bool create) {
  if (create) {
    ResetGates();
    g_created.store(true, std::memory_order_release);
  } else {
    g_created.store(false, std::memory_order_release);
  }
}

bool LocksCreated() { return g_created.load(std::memory_order_acquire); }

void EnterLock(uint8_t index) { (void)Acquire(index); }

void LeaveLock(uint8_t index) { Release(index); }

bool HoldsLock(uint8_t index) { return index < kLockCount && t_depth[index] > 0; }

uint32_t LockWaiters(uint8_t index) {
  if (index >= kLockCount) return 0;
  return Slots()[index].waiters.load(std::memory_order_relaxed);
}

LockGuard::LockGuard(uint8_t index) : index_(index), locked_(Acquire(index)) {}

LockGuard::~LockGuard() {
  if (locked_) Release(index_);
}

NoDatabaseLockProvider SetNoDatabaseLockProvider(NoDatabaseLockProvider provider) {
  return g_no_db_lock_provider.exchange(provider, std::memory_order_acq_rel);
}

void AccountStoreLock(bool enter) {
  if (enter) {
    const uint32_t level = t_store_depth++;
    if (level >= kStoreLevels) return;
    const uint64_t bit = uint64_t{1} << level;
    if (!NoDatabaseLock() && Acquire(lkDatabase)) {
      t_store_entered |= bit;
    } else {
      t_store_entered &= ~bit;
    }
    return;
  }
  if (t_store_depth == 0) return;
  const uint32_t level = --t_store_depth;
  if (level >= kStoreLevels) return;
  const uint64_t bit = uint64_t{1} << level;
  if ((t_store_entered & bit) != 0) Release(lkDatabase);
  t_store_entered &= ~bit;
}

AccountStoreGuard::AccountStoreGuard() : locked_(!NoDatabaseLock() && Acquire(lkDatabase)) {}

AccountStoreGuard::~AccountStoreGuard() {
  if (locked_) Release(lkDatabase);
}

void ConcurrencyGate(int gate, uint32_t& state, bool enter) {
  if (!ValidGate(gate)) {
    state = 0;
    return;
  }
  Gate& g = Gates()[gate];
  if (enter) {
    state = 0;
    std::unique_lock lock(g.mu);
    if (g.limit <= 0) return;
    if (g.count >= g.limit) {
      ++g.waiters;
      g.cv.wait(lock, [&g] { return g.limit <= 0 || g.count < g.limit; });
      --g.waiters;
      // The limit was lifted while waiting: nothing to count.
      if (g.limit <= 0) return;
    }
    ++g.count;
    state = kGateCounted | (g.generation << kGenerationShift);
    if (g.count >= g.limit) state |= kGateFilled;
    return;
  }
  if ((state & kGateCounted) == 0) {
    state = 0;
    return;
  }
  {
    std::lock_guard lock(g.mu);
    if ((state >> kGenerationShift) == g.generation && g.count > 0) --g.count;
  }
  g.cv.notify_all();
  state = 0;
}

void SetGateLimit(int gate, int32_t limit) {
  if (!ValidGate(gate)) return;
  Gate& g = Gates()[gate];
  {
    std::lock_guard lock(g.mu);
    g.limit = limit;
  }
  g.cv.notify_all();
}

int32_t GateCount(int gate) {
  if (!ValidGate(gate)) return 0;
  Gate& g = Gates()[gate];
  std::lock_guard lock(g.mu);
  return g.count;
}

int32_t GateWaiters(int gate) {
  if (!ValidGate(gate)) return 0;
  Gate& g = Gates()[gate];
  std::lock_guard lock(g.mu);
  return g.waiters;
}

GateGuard::GateGuard(int gate) : gate_(gate) { ConcurrencyGate(gate_, state_, true); }

GateGuard::~GateGuard() { ConcurrencyGate(gate_, state_, false); }

}  // namespace store
