// libFuzzer target of SPF checks. The input is the check and the DNS it
// sees: line 1 the client address, line 2 the sender, line 3 the HELO name,
// then zone lines "name TYPE value" (TYPE: TXT, A, AAAA, MX, PTR) answered
// by a table, so records, macros, CIDR lengths and answers all come from
// the input. What must hold: the result is one of the codes; the questions
// stay within the limits (10 querying terms, each with at most 10 names and
// their addresses, the record and the "p" macro look-ups); a second check
// over the same scoring's answers gives the same code and asks nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "antispam/sender/dns_table_for_test.h"
#include "antispam/sender/spf.h"
#include "base/fuzz_support.h"
#include "net/dns_resolver.h"

namespace {

std::string_view NextLine(std::string_view& in) {
  const size_t lf = in.find('\n');
  std::string_view line = in.substr(0, lf);
  in = lf == std::string_view::npos ? std::string_view() : in.substr(lf + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string ip(NextLine(in)), sender(NextLine(in)), helo(NextLine(in));
  antispam::DnsTable table;
  while (!in.empty()) {
    const std::string_view line = NextLine(in);
    const size_t a = line.find(' ');
    if (a == std::string_view::npos) continue;
    const size_t b = line.find(' ', a + 1);
    if (b == std::string_view::npos) continue;
    const std::string_view type = line.substr(a + 1, b - a - 1);
    uint16_t t = net::kDnsTypeTXT;
    if (type == "A") t = net::kDnsTypeA;
    if (type == "AAAA") t = net::kDnsTypeAAAA;
    if (type == "MX") t = net::kDnsTypeMX;
    if (type == "PTR") t = net::kDnsTypePTR;
    table.Add(std::string(line.substr(0, a)), t, std::string(line.substr(b + 1)));
  }
  antispam::ScoringDns dns(&table);
  const int code = antispam::SpfCheck(dns, ip, sender, helo);
  base::FuzzCheck(code >= antispam::kSpfNothing && code <= antispam::kSpfSoftFail);
  // Per querying term: its own question, 10 names with an address each, and
  // the PTR question with 10 address checks of a "p" macro.
  base::FuzzCheck(table.log.size() <= 1 + 10 * (1 + 2 * 10 + 1 + 10) + 1 + 11);
  const size_t asked = table.log.size();
  base::FuzzCheck(antispam::SpfCheck(dns, ip, sender, helo) == code);
  base::FuzzCheck(table.log.size() == asked);
  return 0;
}
