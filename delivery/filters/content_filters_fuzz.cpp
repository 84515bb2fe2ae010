// libFuzzer target for the content-filter loader: any bytes as a filter
// file, read from memory and from a file. Nothing may crash, hang or read
// out of bounds, and every loaded text stays within its capacity.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/fuzz_support.h"
#include "delivery/filters/content_filters.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  delivery::ContentFilters filters;
  const bool loaded = delivery::LoadContentFiltersFromString(in, filters);
  base::FuzzCheck(loaded == !filters.empty());
  for (const delivery::ContentFilterItem& f : filters) {
    base::FuzzCheck(f.Title.size() <= delivery::kFilterTitleCapacity);
    for (const delivery::ContentFilterCondition& c : f.Conditions) {
      base::FuzzCheck(c.Contain.size() <= delivery::kConditionTextCapacity);
      base::FuzzCheck(c.DummyString.size() <= delivery::kConditionTextCapacity);
    }
  }
  const std::string path = base::FuzzScratchDir() + "/filters.xml";
  base::WriteFileForFuzz(path, in);
  delivery::ContentFilters from_file;
  base::FuzzCheck(delivery::LoadContentFilters(path, from_file) == loaded);
  base::FuzzCheck(from_file.size() == filters.size());
  return 0;
}
