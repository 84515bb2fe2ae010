// The shared library's load and unload: the modules' start-up steps and the
// configuration load run once, before any export can be called.
#include "api/library.h"

namespace {

__attribute__((constructor)) void OnLoad() {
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
}

}  // namespace
