// libFuzzer target of SRS rewriting and reading back. The input is an
// envelope sender (and, read back, a recipient); the first byte picks the
// forwarding domain's form. What must hold: the null sender comes back
// unchanged; every other result is one address in angle brackets, an SRS
// address whose last domain is the forwarding domain; rewriting an SRS1
// address keeps everything before its last "@". Reading back never
// resolves to an address holding a control character, blank, ";", "<" or
// ">"; what a plain sender was rewritten to reads back to that sender
// (when its domain holds no "=": the hash cannot tell where such a domain
// ends), and an SRS0 sender's SRS1 form to an SRS0 address.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "antispam/sender/srs.h"
#include "base/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string forward = (data[0] & 1) ? "fwd.example" : "a=b.example";
  const std::string sender(reinterpret_cast<const char*>(data) + 1, size - 1);
  const base::DateTime now = 46371.5 + (data[0] >> 1);
  const std::string out = antispam::SrsRewrite("key", sender, forward, now);

  antispam::SrsAddress before;
  (void)antispam::ParseSrsAddress(sender, before);
  auto usable = [](const antispam::SrsReversal& r) {
    if (r.status != antispam::SrsReverseStatus::kResolved) return r.address.empty();
    if (r.address.empty()) return false;
    for (char c : r.address) {
      const unsigned char u = static_cast<unsigned char>(c);
      if (u <= 32 || u == 127 || c == ';' || c == '<' || c == '>') return false;
    }
    return true;
  };
  base::FuzzCheck(usable(antispam::SrsReverse("key", sender, now)));
  if (antispam::IsNullSender(sender)) {
    base::FuzzCheck(out == sender);  // the null sender, in any of its spellings, stays
    return 0;
  }
  base::FuzzCheck(out.size() >= 2 && out.front() == '<' && out.back() == '>');
  base::FuzzCheck(out.size() > forward.size() + 1 && out.compare(out.size() - forward.size() - 2, forward.size() + 2,
                                                                 "@" + forward + ">") == 0);
  antispam::SrsAddress after;
  base::FuzzCheck(antispam::ParseSrsAddress(out, after));
  base::FuzzCheck(antispam::IsSrsAddress(out));
  const antispam::SrsReversal back = antispam::SrsReverse("key", out, now);
  base::FuzzCheck(usable(back));
  if (back.status == antispam::SrsReverseStatus::kResolved) {
    if (!antispam::IsSrsAddress(sender)) {
      if (before.domain.find('=') == std::string::npos) {
        base::FuzzCheck(back.address == before.local_part + "@" + before.domain);
      }
    } else if (before.srs0) {
      base::FuzzCheck(back.address.rfind("SRS0=", 0) == 0);
    }
  }
  if (antispam::IsSrsAddress(sender) && !before.srs0) {
    // SRS1 in, SRS1 out: only the last domain changes.
    const std::string again = antispam::SrsRewrite("other", out, "x.example", now);
    base::FuzzCheck(again.substr(0, again.rfind('@')) == out.substr(0, out.rfind('@')));
  }
  return 0;
}
