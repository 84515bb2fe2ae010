// libFuzzer target for the DNS reply parser: any datagram either is rejected
// or gives lists within their limits whose indexes point into them; the
// parser never reads outside the input or loops (ASan and the time-out of
// libFuzzer tell). The same input is parsed with tight limits as well.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/fuzz_support.h"
#include "net/dns_resolver.h"

namespace {

void CheckReply(const net::DnsReply& r, const net::DnsLimits& limits, size_t size) {
  base::FuzzCheck(r.answers.size() == r.answer_count);
  base::FuzzCheck(r.a.size() <= limits.max_a);
  base::FuzzCheck(r.aaaa.size() <= limits.max_aaaa);
  base::FuzzCheck(r.mx_names.size() <= limits.max_mx && r.mx_names.size() == r.mx_preferences.size());
  base::FuzzCheck(r.texts.size() <= limits.max_texts);
  base::FuzzCheck(r.question_name.size() <= limits.max_name_bytes);
  for (const net::DnsAnswer& a : r.answers) {
    base::FuzzCheck(a.name.size() <= limits.max_name_bytes);
    if (a.index < 0) continue;
    const auto i = static_cast<size_t>(a.index);
    switch (a.type) {
      case net::kDnsTypeA: base::FuzzCheck(i < r.a.size()); break;
      case net::kDnsTypeAAAA: base::FuzzCheck(i < r.aaaa.size()); break;
      case net::kDnsTypeMX: base::FuzzCheck(i < r.mx_names.size()); break;
      default: base::FuzzCheck(i < r.texts.size());
    }
  }
  // Every record takes at least 11 bytes of the datagram.
  base::FuzzCheck(r.answers.size() * 11 <= size);
  // A text is a record's data or a name (names may reuse bytes through pointers).
  for (const std::string& t : r.texts) base::FuzzCheck(t.size() <= size || t.size() <= limits.max_name_bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const net::DnsLimits defaults;
  if (auto r = net::ParseDnsReply(in, defaults); r.ok()) CheckReply(*r, defaults, size);
  net::DnsLimits tight;
  tight.max_name_bytes = 20;
  tight.max_pointer_jumps = 2;
  tight.max_a = tight.max_mx = tight.max_aaaa = tight.max_texts = 1;
  if (auto r = net::ParseDnsReply(in, tight); r.ok()) CheckReply(*r, tight, size);
  return 0;
}
