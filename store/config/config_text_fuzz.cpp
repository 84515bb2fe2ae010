// libFuzzer target for configuration text lines: comment stripping and
// marker cutting of one line, the list helpers, and ReadConfigLines of the
// whole input as a file. Every line read is trimmed, not empty and holds no
// line end; stripping never grows a line.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fuzz_support.h"
#include "store/config/config_text.h"

namespace {

bool IsTrimmed(std::string_view s) {
  return !s.empty() && static_cast<unsigned char>(s.front()) > 32 && static_cast<unsigned char>(s.back()) > 32;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string stripped = store::StripComment(in);
  base::FuzzCheck(stripped.size() <= in.size());
  for (std::string_view marker : {"#", "//", "/*", ";"}) {
    std::string text(in);
    store::CutAtMarker(text, marker);
    base::FuzzCheck(text.size() <= in.size());
  }
  base::FuzzCheck(store::FirstItem(in).size() <= in.size());
  base::FuzzCheck(store::NormalizeListText(in).size() <= in.size());
  const size_t half = in.size() / 2;
  (void)store::MatchesList(in.substr(0, half), in.substr(half), (size & 1) != 0);
  (void)store::IsValidDomainChars(in);
  (void)store::IsValidAddressChars(in, (size & 2) != 0);

  const std::string path = base::FuzzScratchDir() + "/lines.dat";
  base::WriteFileForFuzz(path, in);
  const std::optional<std::vector<std::string>> lines = store::ReadConfigLines(path);
  base::FuzzCheck(lines.has_value());
  size_t total = 0;
  for (const std::string& line : *lines) {
    base::FuzzCheck(IsTrimmed(line) && line.find('\n') == std::string::npos);
    total += line.size();
  }
  base::FuzzCheck(total <= in.size());
  return 0;
}
