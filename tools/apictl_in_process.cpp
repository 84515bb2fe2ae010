#include "tools/apictl_in_process.h"

#include <cstdlib>
#include <optional>
#include <string_view>

#include "api/library.h"

namespace apictl {

bool StartInProcess(const std::string& install) {
  static const bool loaded = [&] {
    api::StartModules();
    // Threads the checks started and the engines end before the code goes.
    std::atexit([] { api::LibraryShutdown(); });
    return api::InitLibrary(std::optional<std::string_view>(install)) == 0;
  }();
  return loaded;
}

}  // namespace apictl
