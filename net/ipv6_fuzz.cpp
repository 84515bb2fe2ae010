// libFuzzer target for the IPv6 texts: ParseIPv6 takes any text; what it
// accepts formats to a text that parses back to the same address, and
// IPv6InRange on two texts of the input (split at the first NUL, the first
// byte giving the prefix length) never reads out of bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/fuzz_support.h"
#include "net/ipv6.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  net::Ipv6Address a{};
  if (net::ParseIPv6(in, a)) {
    const std::string text = net::FormatIPv6(a);
    net::Ipv6Address back{};
    base::FuzzCheck(net::ParseIPv6(text, back) && back == a);
    base::FuzzCheck(net::IPv6InRange(in, text, 128));
    base::FuzzCheck(net::IsIPv6Text(text));
  } else {
    base::FuzzCheck(a == net::Ipv6Address{});
  }
  const size_t nul = in.find('\0');
  const std::string_view first = in.substr(0, nul);
  const std::string_view second = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
  const int prefix = size > 0 ? static_cast<int>(data[0]) - 64 : 0;  // -64..191: outside 0..128 too
  const bool hit = net::IPv6InRange(first, second, prefix);
  if (prefix < 0 || prefix > 128) base::FuzzCheck(!hit);
  return 0;
}
