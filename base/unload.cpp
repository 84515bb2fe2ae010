#include "base/unload.h"

#include <cxxabi.h>
#include <dlfcn.h>

#include <atomic>
#include <cassert>
#include <mutex>

// The handle of the shared object this code is linked into (the program's
// own when it is linked into a program).
extern "C" void* __dso_handle;

namespace base {

namespace {

struct Step {
  UnloadStep step;
  void* object;
};

// Constant-initialised and trivially destructible: usable at any time,
// during static destruction too.
std::mutex g_mu;
Step g_steps[kMaxUnloadSteps];
size_t g_count = 0;

std::atomic<bool> g_watching{false};
std::atomic<bool> g_exiting{false};

// An exit handler of this library: at process exit it runs before the
// libraries' destructors; at dlclose it runs after this library's
// destructor (when its static objects are destroyed).
void NoteExit(void*) { g_exiting.store(true, std::memory_order_release); }

}  // namespace

void AtUnload(UnloadStep step, void* object) {
  std::lock_guard lock(g_mu);
  assert(g_count < kMaxUnloadSteps && "more objects freed at unload than the table holds");
  if (g_count == kMaxUnloadSteps) return;
  g_steps[g_count++] = {step, object};
}

void WatchForProcessExit(const char* export_name) {
  // A library the program was started with is never unloaded by dlclose,
  // and its constructor runs before the C library registers the loader's
  // own exit step: an exit handler registered here would run only after
  // the library's destructor. Such a library is not watched. Where the
  // name is found in the program's global scope, whichever library it
  // belongs to, this one is taken for such a library (the safe mistake: a
  // library that is not watched frees nothing).
  void* program = dlopen(nullptr, RTLD_LAZY);
  const bool global = program != nullptr && dlsym(program, export_name) != nullptr;
  if (program != nullptr) dlclose(program);
  if (global) return;
  if (g_watching.exchange(true)) return;
  (void)abi::__cxa_atexit(&NoteExit, nullptr, &__dso_handle);
}

bool UnloadedByDlclose() {
  return g_watching.load(std::memory_order_acquire) && !g_exiting.load(std::memory_order_acquire);
}

void RunUnloadSteps() {
  for (;;) {
    Step s{};
    {
      std::lock_guard lock(g_mu);
      if (g_count == 0) return;
      s = g_steps[--g_count];
    }
    s.step(s.object);
  }
}

size_t PendingUnloadSteps() {
  std::lock_guard lock(g_mu);
  return g_count;
}

}  // namespace base
