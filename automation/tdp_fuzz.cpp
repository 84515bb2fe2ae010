// libFuzzer target for the package listing of the data packager: any bytes
// as a package file. The listing must end, succeed, and stay bounded by the
// file; for a file that the package reader accepts, the listing names its
// entries with their stored sizes.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <string>

#include "automation/tdp.h"
#include "base/files/fd_io.h"
#include "base/files/package.h"
#include "base/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = memfd_create("tdp", MFD_CLOEXEC);
  base::FuzzCheck(fd >= 0);
  base::FuzzCheck(base::WriteAll(fd, std::string_view(reinterpret_cast<const char*>(data), size)));
  std::string text;
  base::FuzzCheck(automation::ListPackageFiles("/proc/self/fd/" + std::to_string(fd), text));
  base::Result<base::PackageListing> list = base::PackageList("/proc/self/fd/" + std::to_string(fd));
  close(fd);
  int32_t ext_len = 0;
  if (size >= 8) std::memcpy(&ext_len, data + 4, 4);
  if (list && list->version >= 2 && ext_len >= 5) {
    std::string want;
    for (const base::PackageEntryInfo& e : list->entries) {
      want += e.name + ";" + std::to_string(e.stored_size) + "\r\n";
    }
    // The reader stops at an empty name; the listing goes on to the end.
    std::string listed = text;
    std::replace(listed.begin(), listed.end(), '/', '\\');
    base::FuzzCheck(listed.starts_with(want));
  }
  // Names are listed as stored (they may hold ";" or line breaks), so the
  // text is checked for its bounds: every listed entry took at least five
  // bytes of the file and gives at most its name and 14 more bytes.
  base::FuzzCheck(text.empty() || text.ends_with("\r\n"));
  base::FuzzCheck(text.size() <= size * 4 + 14);
  return 0;
}
