// unload.h - what a shared library of ours owns until dlclose unloads it.
//
// libapi.so, libtarnollcom.so and the other shipped libraries may be
// unloaded with dlclose and loaded again while the host keeps running; the
// reload runs the start-up afresh. Objects that live as long as the loaded
// library (the configuration, caches, the lock table) are made once and
// deliberately never destroyed while the process runs or exits: host
// threads may still use them during exit. Each one registers here, and the
// library's destructor frees them all when dlclose unloads it, so that
// nothing it made stays behind in the host.
//
//   Config& TheConfig() {
//     static Config* const config = base::FreedAtUnload(new Config);
//     return *config;
//   }
//
//   // in the library's constructor and destructor:
//   base::WatchForProcessExit("MsHostSetAntiSpam");   // one of its exports
//   ...
//   if (base::UnloadedByDlclose()) base::RunUnloadSteps();
//
// Policies:
// - Steps run newest first (as static destructors do), on the unloading
//   thread, once every thread of the library has ended; a step registered
//   while they run runs too. After RunUnloadSteps nothing of the library may
//   run but static destructors.
// - Process exit frees nothing: UnloadedByDlclose is false there. Nor does
//   a library the program was started with (it is never unloaded).
// - The table holds kMaxUnloadSteps steps in static storage (nothing here
//   allocates or has a destructor); a step registered beyond that is never
//   run (its object stays, as before) and fails an assertion in debug builds.
// - Thread-safe.
#pragma once

#include <cstddef>

namespace base {

inline constexpr size_t kMaxUnloadSteps = 256;

using UnloadStep = void (*)(void* object);

// Runs `step(object)` when dlclose unloads the library (RunUnloadSteps).
void AtUnload(UnloadStep step, void* object);

// `object` (made with new), deleted when dlclose unloads the library.
// Returns `object`.
template <class T>
T* FreedAtUnload(T* object) {
  AtUnload([](void* p) { delete static_cast<T*>(p); }, object);
  return object;
}

// `array` (made with new[]), deleted when dlclose unloads the library.
template <class T>
T* FreedArrayAtUnload(T* array) {
  AtUnload([](void* p) { delete[] static_cast<T*>(p); }, array);
  return array;
}

// Called by the library's constructor with the name of one of its exports.
// When the library was loaded by dlopen, the process's exit is noticed from
// then on (by an exit handler of the library, which runs before the
// libraries' destructors at exit), so that UnloadedByDlclose tells a
// dlclose from the exit. A library the program was started with is not
// watched: dlclose never unloads it, and its exit handlers would run only
// after its destructor. It is known by the export being found in the
// program's global scope (then also when another library of that scope
// exports the name, or when the library was loaded with RTLD_GLOBAL
// earlier: it then frees nothing when unloaded, which is safe). A library
// that another library's constructor loads before main starts is taken for
// one loaded later.
void WatchForProcessExit(const char* export_name);

// True in the library's destructor when dlclose unloads it; false during
// process exit, for a library the program was started with, and when
// WatchForProcessExit was never called (a program that links the code in).
bool UnloadedByDlclose();

// Runs the registered steps, newest first, until none is left.
void RunUnloadSteps();

// The number of steps waiting. For tests.
size_t PendingUnloadSteps();

}  // namespace base
