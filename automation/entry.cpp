// The shared library's load and unload; dlclose takes everything the
// library made with it, so a later load starts afresh.
#include "automation/library.h"
#include "base/unload.h"

namespace {

__attribute__((constructor)) void OnLoad() {
  base::WatchForProcessExit("DllGetClassObject");
  try {
    automation::LibraryStartup();
  } catch (...) {
    // Nothing may escape into the host's loader.
  }
}

__attribute__((destructor)) void OnUnload() {
  try {
    automation::LibraryShutdown();
  } catch (...) {
  }
  // At the process's exit the library's objects stay (other threads may
  // still use them); when dlclose unloads it, they go.
  if (!base::UnloadedByDlclose()) return;
  try {
    automation::LibraryUnload();
  } catch (...) {
  }
  base::RunUnloadSteps();
}

}  // namespace
