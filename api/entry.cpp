// The shared library's load and unload: the modules' start-up steps and the
// configuration load run once, before any export can be called; dlclose
// takes everything the library made with it, so a later load starts afresh.
#include "api/library.h"
#include "base/unload.h"

namespace {

__attribute__((constructor)) void OnLoad() {
  base::WatchForProcessExit("MsHostSetAntiSpam");
  try {
    api::LibraryStartup();
  } catch (...) {
    // Nothing may escape into the host's loader; the exports answer -5.
  }
}

__attribute__((destructor)) void OnUnload() {
  try {
    api::LibraryShutdown();
  } catch (...) {
  }
  // At the process's exit the library's objects stay (other threads may
  // still use them); when dlclose unloads it, they go.
  if (!base::UnloadedByDlclose()) return;
  try {
    api::LibraryUnload();
  } catch (...) {
  }
  base::RunUnloadSteps();
}

}  // namespace
