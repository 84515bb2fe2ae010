#include "platform/host.h"

#include <unistd.h>

#include "base/files/paths.h"

namespace platform {

std::string HostExecutableFolder() {
  // readlink does not say whether it cut the target: grow the buffer until
  // the target fits with room to spare.
  std::string target(256, '\0');
  while (true) {
    ssize_t n = readlink("/proc/self/exe", target.data(), target.size());
    if (n < 0) return "";
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      break;
    }
    if (target.size() >= (1u << 20)) return "";
    target.resize(target.size() * 2);
  }
  size_t slash = target.rfind('/');
  if (target.empty() || target[0] != '/' || slash == std::string::npos) return "";
  return base::StoredPath(target.substr(0, slash + 1));
}

}  // namespace platform
