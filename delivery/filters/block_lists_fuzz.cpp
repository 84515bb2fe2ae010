// libFuzzer target for the inputs of the DNS block-list check: the peer's
// address text (the input's first line) and "rbl.dat" (the rest), read as
// the check reads it. No query is sent.
//
// What must hold: an address gives a reversed form only when it is an
// IPv4 or IPv6 address, and then exactly four decimal labels (the octets,
// last first) or 32 hexadecimal nibbles; a text that is no address is
// reported unlisted at once, the response untouched. Every entry of the
// file has a zone free of "," and ";", a response text only after a ";"
// and trimmed, the allow kind only for the prefix "1:", and a query name
// that is the reversed form, ".", and the zone.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/ascii.h"
#include "base/fuzz_support.h"
#include "base/string_unit.h"
#include "delivery/filters/block_lists.h"
#include "store/config/config_text.h"

namespace {

void CheckReversed(std::string_view address) {
  const std::optional<std::string> reversed = delivery::ReversedAddress(address);
  const std::string trimmed = base::Trim(address);
  unsigned char want[16];
  if (trimmed.find('\0') != std::string::npos) {
    FUZZ_CHECK(!reversed);
    return;
  }
  const bool v4 = inet_pton(AF_INET, trimmed.c_str(), want) == 1;
  if (!reversed) {
    std::string response = "untouched";
    FUZZ_CHECK(delivery::CheckBlockLists(address, response, "zone.example"));
    FUZZ_CHECK(response == "untouched");
    return;
  }
  std::vector<std::string> labels;
  for (size_t start = 0;;) {
    const size_t dot = reversed->find('.', start);
    labels.push_back(reversed->substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (v4) {
    FUZZ_CHECK(labels.size() == 4);
    for (size_t i = 0; i < 4; ++i) FUZZ_CHECK(labels[i] == std::to_string(want[3 - i]));
    return;
  }
  FUZZ_CHECK(inet_pton(AF_INET6, trimmed.c_str(), want) == 1);
  FUZZ_CHECK(labels.size() == 32);
  const char* hex = "0123456789abcdef";
  for (size_t i = 0; i < 32; ++i) {
    const unsigned byte = want[15 - i / 2];
    const unsigned nibble = i % 2 == 0 ? byte & 15 : byte >> 4;
    FUZZ_CHECK(base::LowerAscii(labels[i]) == std::string(1, hex[nibble]));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t eol = input.find('\n');
  const std::string_view address = input.substr(0, eol);
  const std::string_view file = eol == std::string_view::npos ? std::string_view() : input.substr(eol + 1);
  CheckReversed(address);

  const std::string path = base::FuzzScratchDir() + "/rbl.dat";
  base::WriteFileForFuzz(path, file);
  const std::optional<std::vector<std::string>> lines = store::ReadConfigLines(path);
  if (!lines) return 0;
  for (const std::string& line : *lines) {
    const delivery::BlockListEntry e = delivery::ParseBlockListEntry(line, true);
    FUZZ_CHECK(e.allow == (line.starts_with("1:")));
    FUZZ_CHECK(e.zone.find_first_of(",;") == std::string::npos);
    const bool has_text = line.find(';', line.size() >= 2 && line[1] == ':' ? 2 : 0) != std::string::npos;
    FUZZ_CHECK(has_text || e.text.empty());
    FUZZ_CHECK(e.text == base::Trim(e.text));
    const std::string name = delivery::BlockListQueryName(e, "4.3.2.1");
    FUZZ_CHECK(name == base::Trim("4.3.2.1." + e.zone));
    // The entry without its prefix reads the same way when given alone.
    const std::string_view bare = std::string_view(line).substr(line.size() >= 2 && line[1] == ':' ? 2 : 0);
    const delivery::BlockListEntry alone = delivery::ParseBlockListEntry(bare, false);
    FUZZ_CHECK(!alone.allow && alone.zone == e.zone && alone.text == e.text && alone.use_txt == e.use_txt);
  }
  return 0;
}
