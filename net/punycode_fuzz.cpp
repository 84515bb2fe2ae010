// libFuzzer target for the Punycode decoder: any label decodes or is
// refused without reading or writing out of bounds, within its capacity;
// a decoded label's UTF-8 form holds only Unicode scalar values.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/fuzz_support.h"
#include "net/punycode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte picks a capacity; the rest is the label.
  const size_t capacity = size > 0 ? data[0] % 64 : 0;
  const std::string_view label = size > 0 ? std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1)
                                          : std::string_view();
  std::vector<uint32_t> out{1, 2, 3};
  const net::PunycodeStatus s = net::PunycodeDecode(label, capacity, out);
  if (s == net::PunycodeStatus::kSuccess) {
    base::FuzzCheck(out.size() <= capacity);
  } else {
    base::FuzzCheck(out.empty());
  }
  if (label.empty()) base::FuzzCheck(s == net::PunycodeStatus::kEmpty);

  const std::string wide = net::PunycodeToWide(label);
  // At most one code point per input byte, four UTF-8 bytes each.
  base::FuzzCheck(wide.size() <= label.size() * 4);
  for (size_t i = 0; i < wide.size(); ++i) {
    const auto b = static_cast<unsigned char>(wide[i]);
    // No surrogate (ED A0..BF) and nothing above U+10FFFF (F4 90.. or F5..).
    base::FuzzCheck(b < 0xF5);
    if (b == 0xED && i + 1 < wide.size()) base::FuzzCheck(static_cast<unsigned char>(wide[i + 1]) < 0xA0);
    if (b == 0xF4 && i + 1 < wide.size()) base::FuzzCheck(static_cast<unsigned char>(wide[i + 1]) < 0x90);
  }
  return 0;
}
