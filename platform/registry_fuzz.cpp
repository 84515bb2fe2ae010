// libFuzzer target for the registry file: the input is the whole file.
// Reading values and keys never crashes; a value written reads back as
// written, and the write keeps every other value of the file as it read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/fuzz_support.h"
#include "platform/registry.h"

namespace {

const std::string& RegistryFile() {
  static const std::string path = [] {
    std::string p = base::FuzzScratchDir() + "/registry.ini";
    setenv("MAILSUITE_REGISTRY", p.c_str(), 1);
    return p;
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  base::WriteFileForFuzz(RegistryFile(), in);
  const std::string_view key = platform::InstallationKey();
  const std::optional<std::string> install = platform::RegistryReadString(key, "InstallDir");
  const std::optional<std::string> other = platform::RegistryReadString("HKLM\\Software\\Other", "Path");
  (void)platform::RegistryReadString("\\Software\\Classes\\ZorlaCOM.APIObject\\CLSID", "@");
  (void)platform::RegistryKeyExists(key);

  if (platform::RegistryWriteString(key, "FuzzValue", "written").ok()) {
    base::FuzzCheck(platform::RegistryReadString(key, "FuzzValue") == "written");
    base::FuzzCheck(platform::RegistryReadString(key, "InstallDir") == install);
    base::FuzzCheck(platform::RegistryReadString("HKLM\\Software\\Other", "Path") == other);
  }
  if (platform::RegistryDeleteKey("HKLM\\Software\\Other").ok()) {
    base::FuzzCheck(!platform::RegistryReadString("HKLM\\Software\\Other", "Path").has_value());
  }
  return 0;
}
