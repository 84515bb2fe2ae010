// libFuzzer target for the recipient resolution of downloaded messages.
// The input's first line holds the remote account's switches, one
// character each ('1' on): header rules, no Received search, no display
// names, first local Received address, domain map, route file; parts
// "=== message", "=== hdr", "=== rt" and "=== dom" become the message file
// and the account's side files. The Received headers, the candidate list
// and every side-file line also go through the parsers on their own.
// Nothing may crash, hang or read out of bounds; every resolved item ends
// with ";".
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/fuzz_support.h"
#include "base/string_unit.h"
#include "delivery/download/download_delivery.h"
#include "store/config/config_for_test.h"
#include "store/domains/domains.h"
#include "store/domains/remote_accounts.h"

namespace {

const std::string& ConfigDir() {
  static const std::string& dir = []() -> const std::string& {
    const std::string& config = store::FuzzConfigDir();
    store::AddDomainEntry("example.com");
    return config;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string& config = ConfigDir();
  const std::string message = config + "/message.tmp";
  for (const char* s : {".hdr", ".rt", ".dom"}) unlink((config + "/acct" + s).c_str());
  unlink(message.c_str());
  std::string_view head;
  for (const base::FuzzPart& part : base::SplitFuzzParts(in)) {
    if (part.name.empty()) head = part.bytes.substr(0, part.bytes.find('\n'));
    if (part.name == "message") {
      base::WriteFileForFuzz(message, part.bytes);
      (void)delivery::ReceivedForAddresses(part.bytes);
      for (const std::string& item : delivery::CandidateItems(part.bytes, 64)) {
        (void)delivery::DisplayNameOf(item);
      }
    }
    if (part.name == "hdr" || part.name == "rt" || part.name == "dom") {
      base::WriteFileForFuzz(config + "/acct." + std::string(part.name), part.bytes);
      for (const std::string& line : base::SplitTextLines(part.bytes)) {
        if (std::optional<delivery::RouteLine> r = delivery::ParseRouteLine(line)) {
          (void)delivery::ApplyRouteLine(*r, "ann@example.com", [] { return true; });
        }
      }
    }
  }
  store::RemoteAccountRecord ra;
  ra.SetText(store::remote_offset::kWorkFileBase, 255, "acct");
  ra.SetText(1182, 63, "example.com");
  const uint32_t switches[] = {1052, 1051, 1053, 1270, 1271, 1272};
  for (size_t i = 0; i < std::size(switches) && i < head.size(); ++i) ra.SetByte(switches[i], head[i] == '1');
  for (net::RunMode mode : {net::RunMode::kDownload, net::RunMode::kMigrate}) {
    const delivery::Resolution r = delivery::ResolveRecipients(message, ra, true, mode);
    base::FuzzCheck(r.recipients.empty() || r.recipients.back() == ';');
  }
  return 0;
}
