#include "base/reuse_pool.h"

namespace base {

namespace {

std::atomic<uint32_t> g_next_thread{0};
// Trivially destructible, so it keeps no library loaded. 0: not numbered yet.
thread_local uint32_t t_slot_hint = 0;

}  // namespace

uint32_t ThreadSlotHint() {
  if (t_slot_hint == 0) t_slot_hint = g_next_thread.fetch_add(1, std::memory_order_relaxed) + 1;
  return t_slot_hint - 1;
}

}  // namespace base
