/*
 * Cuts a mail address at its first "@" after reducing it to the text between its angle brackets;
 * the three functions share that reduction, so they agree on where the parts lie.
 */
#include "store/domains/addresses.h"

#include "base/text/mime.h"
#include "store/domains/domains.h"

namespace store {

namespace {

// The address between the angle brackets, without the brackets.
std::string Reduced(std::string_view address) { return base::NormalizeAddress(address, /*strip_brackets=*/true); }

}  // namespace

void SplitAddress(std::string_view address, std::string& alias, std::string& domain) {
  const std::string reduced = Reduced(address);
  const size_t at = reduced.find('@');
  if (at == std::string::npos) {
    alias = reduced;
    domain = GetDomainEntryName(0);
    return;
  }
  alias = reduced.substr(0, at);
  // For "john@" the "@" is at 4 and at + 1 equals the length 5, which substr allows and answers
  // with an empty text.
  domain = reduced.substr(at + 1);
}

std::string AddressDomainPart(std::string_view address) {
  const std::string reduced = Reduced(address);
  const size_t at = reduced.find('@');
  return at == std::string::npos ? std::string() : reduced.substr(at + 1);
}

std::string AddressLocalPart(std::string_view address) {
  std::string reduced = Reduced(address);
  const size_t at = reduced.find('@');
  if (at != std::string::npos) reduced.resize(at);
  return reduced;
}

}  // namespace store
