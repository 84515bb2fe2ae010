// libFuzzer target for the system's resolver file as GetDNSServers reads
// it: the input is the whole file. The answer is a ";" list of what the
// "nameserver" lines name, no longer than the file, with no line end in it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/fuzz_support.h"
#include "net/dns_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  static const std::string path = base::FuzzScratchDir() + "/resolv.conf";
  base::WriteFileForFuzz(path, in);
  const std::string servers = net::GetDNSServers(path);
  base::FuzzCheck(servers.size() <= size);
  base::FuzzCheck(servers.find('\n') == std::string::npos);
  return 0;
}
