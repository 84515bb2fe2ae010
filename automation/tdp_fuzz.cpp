// libFuzzer target for the package listing of the data packager: any bytes
// as a package file. The listing must end, list only whole entries ("name;
// size" lines) and never more stored bytes than the file holds.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "automation/tdp.h"
#include "base/fd_io.h"
#include "base/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = memfd_create("tdp", MFD_CLOEXEC);
  base::FuzzCheck(fd >= 0);
  base::FuzzCheck(base::WriteAll(fd, std::string_view(reinterpret_cast<const char*>(data), size)));
  std::string text;
  base::FuzzCheck(automation::ListPackageFiles("/proc/self/fd/" + std::to_string(fd), text));
  close(fd);
  size_t total = 0;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find("\r\n", start);
    base::FuzzCheck(end != std::string::npos);
    const size_t semi = text.rfind(';', end);
    base::FuzzCheck(semi != std::string::npos && semi >= start && semi + 1 < end);
    total += std::stoull(text.substr(semi + 1, end - semi - 1));
    start = end + 2;
  }
  base::FuzzCheck(total <= size);
  return 0;
}
