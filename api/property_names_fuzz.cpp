// libFuzzer target for the reader of the constants file: the input is the
// whole "apiconst.pas" of an installation. The table loads without
// crashing; every entry is found again by its name (the first of a name
// wins), names are lower case within their capacity.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/property_names.h"
#include "base/fuzz_support.h"
#include "store/config/config_for_test.h"

namespace {

const std::string& ConstantsFile() {
  static const std::string path = [] {
    const std::string& root = base::FuzzScratchDir();
    store::FreshConfigForTest(root);
    return root + "/apiconst.pas";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  base::WriteFileForFuzz(ConstantsFile(), in);
  api::ResetPropertyTable();
  const size_t count = api::PropertyCount();
  for (size_t i = 0; i < count && i < 64; ++i) {
    const std::optional<api::PropertyEntry> e = api::PropertyAt(static_cast<int32_t>(i));
    base::FuzzCheck(e.has_value() && e->name.size() <= api::kPropertyNameCapacity);
    for (char c : e->name) base::FuzzCheck(!(c >= 'A' && c <= 'Z'));
    const bool numeric = !e->name.empty() && e->name[0] >= '0' && e->name[0] <= '9';
    if (e->name.empty() || numeric) continue;
    const base::Result<int32_t> at = api::FindProperty(e->name);
    base::FuzzCheck(at.ok() && *at >= 0 && static_cast<size_t>(*at) <= i);
  }
  base::FuzzCheck(!api::PropertyAt(static_cast<int32_t>(count)).has_value());
  (void)api::FindProperty(in.substr(0, 300));
  return 0;
}
