// libFuzzer target for AVG daemon replies (greeting, SCAN and information)
// and the buffers the engine libraries fill (names without a closing zero,
// the definitions record). The input is cut into chunks at every 0xFF byte
// and fed as the daemon's reads. Nothing may crash, hang or read out of
// bounds; a reply never grows past its bound and a complete reply is one
// line.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "antivirus/avg_client.h"
#include "antivirus/engines.h"
#include "base/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  antivirus::AvgReply reply;
  size_t from = 0;
  while (from <= input.size()) {
    const size_t cut = input.find('\xFF', from);
    const std::string_view chunk = input.substr(from, cut == std::string_view::npos ? cut : cut - from);
    if (reply.Feed(chunk)) break;
    if (cut == std::string_view::npos) break;
    from = cut + 1;
  }
  base::FuzzCheck(reply.whole().size() <= antivirus::kAvgReplyLimit);
  if (reply.complete()) base::FuzzCheck(reply.text().find('\n') == reply.text().size() - 1);
  const int code = reply.code();
  base::FuzzCheck(code >= 0 && code <= 999);
  (void)antivirus::AvgVirusName(reply.text());
  const store::AntivirusInfo info = antivirus::AvgInfoFromGreeting(input);
  base::FuzzCheck(info.version.size() <= 63 && info.definitions_date.size() <= 63);

  const std::span<const uint8_t> bytes(data, size);
  base::FuzzCheck(antivirus::BufferText(bytes).size() <= size);
  base::FuzzCheck(antivirus::AvastVirusName(bytes).size() <= 30);
  const store::AntivirusInfo avast = antivirus::AvastInfoFromRecord(bytes);
  base::FuzzCheck(avast.version.size() <= 8 && avast.definitions_date.size() <= 63);
  return 0;
}
