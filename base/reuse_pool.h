// reuse_pool.h - scratch objects kept for reuse between calls, in place of
// per-thread ones.
//
// A thread_local object with a destructor keeps its shared library in
// memory (glibc does not unload a library while a thread may still run such
// a destructor, and one made during the unload runs after the code is
// gone); a thread_local object without one loses what it owns when its
// thread ends. Scratch objects that are costly to make (match data of the
// regular expressions, block buffers of record scans, texts derived from the
// settings) are therefore taken from a pool for one use and given back:
//
//   constinit base::ReusePool<Scratch> g_scratch;
//   {
//     auto scratch = g_scratch.Take();   // a kept object, or a new one
//     scratch->Use();
//   }                                    // given back here
//
// Policies:
// - Up to kSlots objects are kept. A thread looks first at a slot of its
//   own choosing, so a thread mostly gets back the object it gave back and
//   a cache in it stays warm; Take and the giving back are one atomic
//   exchange each then, with no lock. An object that finds no free slot
//   among the few it tries is deleted.
// - A taken object belongs to its lease alone until the lease ends; it
//   keeps whatever state its last user left (callers treat it as a cache
//   or reset it).
// - The kept objects are deleted when dlclose unloads the library
//   (base/unload.h) or by Clear; the pool itself has no destructor, so it
//   may be used during static destruction and process exit.
// - Take throws std::bad_alloc when a new object cannot be made.
// - Thread-safe. T must be default-constructible.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/unload.h"

namespace base {

// A slot index for the calling thread, the same on every call (threads are
// numbered in the order they first ask).
uint32_t ThreadSlotHint();

template <class T, size_t kSlots = 32>
class ReusePool {
 public:
  constexpr ReusePool() = default;
  ReusePool(const ReusePool&) = delete;
  ReusePool& operator=(const ReusePool&) = delete;

  class Lease {
   public:
    Lease(Lease&& other) noexcept : object_(other.object_), pool_(other.pool_) { other.object_ = nullptr; }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (object_ != nullptr) pool_->GiveBack(object_);
    }
    T& operator*() const { return *object_; }
    T* operator->() const { return object_; }

   private:
    friend class ReusePool;
    Lease(T* object, ReusePool* pool) : object_(object), pool_(pool) {}
    T* object_;
    ReusePool* pool_;
  };

  Lease Take() {
    const size_t home = ThreadSlotHint() % kSlots;
    for (size_t i = 0; i < kProbes; ++i) {
      T* kept = slots_[(home + i) % kSlots].exchange(nullptr, std::memory_order_acq_rel);
      if (kept != nullptr) return Lease(kept, this);
    }
    return Lease(new T(), this);
  }

  // Deletes the kept objects (objects out on lease are given back later).
  void Clear() {
    for (std::atomic<T*>& slot : slots_) delete slot.exchange(nullptr, std::memory_order_acq_rel);
  }

 private:
  static constexpr size_t kProbes = kSlots < 4 ? kSlots : 4;

  void GiveBack(T* object) {
    if (!registered_.exchange(true, std::memory_order_acq_rel)) {
      AtUnload([](void* pool) { static_cast<ReusePool*>(pool)->Clear(); }, this);
    }
    const size_t home = ThreadSlotHint() % kSlots;
    for (size_t i = 0; i < kProbes; ++i) {
      T* expected = nullptr;
      if (slots_[(home + i) % kSlots].compare_exchange_strong(expected, object, std::memory_order_acq_rel)) return;
    }
    delete object;
  }

  std::array<std::atomic<T*>, kSlots> slots_{};
  std::atomic<bool> registered_{false};
};

}  // namespace base
