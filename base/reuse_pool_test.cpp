/*
 * Tests ReusePool with Counted, whose constructor and destructor keep g_alive at the number of
 * live objects. The cases cover reuse on one thread, the cap on kept objects and exclusive leases
 * under contention.
 */
#include "base/reuse_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <type_traits>
#include <vector>

namespace base {
namespace {

std::atomic<int> g_alive{0};

struct Counted {
  Counted() { ++g_alive; }
  ~Counted() { --g_alive; }
  std::atomic<int> users{0};
  int value = 0;
};

static_assert(std::is_trivially_destructible_v<ReusePool<Counted>>, "usable during static destruction");

// The pools below live as long as the program, as real ones do: a pool
// registers itself to be cleared when the library is unloaded.

TEST(ReusePoolTest, AThreadGetsBackWhatItGaveBack) {
  constinit static ReusePool<Counted, 4> pool;
  Counted* first = nullptr;
  {
    auto lease = pool.Take();
    first = &*lease;
    lease->value = 42;
  }
  auto again = pool.Take();
  EXPECT_EQ(&*again, first) << "the kept object, with what its last user left";
  EXPECT_EQ(again->value, 42);
  auto other = pool.Take();
  EXPECT_NE(&*other, first) << "an object out on lease is never handed out twice";
  // Both leases are still out here, so their objects return to the pool after this call and stay
  // counted in g_alive.
  pool.Clear();
}

TEST(ReusePoolTest, KeepsAtMostItsSlotsAndClearFreesThem) {
  // Earlier tests may leave objects alive, so the counts below are differences from this start.
  const int before = g_alive.load();
  constinit static ReusePool<Counted, 2> pool;
  {
    std::vector<ReusePool<Counted, 2>::Lease> leases;
    for (int i = 0; i < 5; ++i) leases.push_back(pool.Take());
    EXPECT_EQ(g_alive.load() - before, 5);
  }
  // With two slots, each return probes both: the first two objects stay, the other three are
  // deleted.
  EXPECT_EQ(g_alive.load() - before, 2) << "given back to a full pool: deleted";
  pool.Clear();
  EXPECT_EQ(g_alive.load() - before, 0);
}

TEST(ReusePoolTest, ThreadsNeverShareAnObject) {
  constinit static ReusePool<Counted, 8> pool;
  std::atomic<int> shared{0};
  std::vector<std::thread> threads;
  // Twelve threads on eight slots force some to share a home slot.
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        auto lease = pool.Take();
        // A nonzero previous count means another lease holds this object.
        if (lease->users.fetch_add(1) != 0) ++shared;
        ++lease->value;
        lease->users.fetch_sub(1);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(shared.load(), 0);
  pool.Clear();
}

}  // namespace
}  // namespace base
