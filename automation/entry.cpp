// The shared library's load and unload.
#include "automation/library.h"

namespace {

__attribute__((constructor)) void OnLoad() {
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
}

}  // namespace
