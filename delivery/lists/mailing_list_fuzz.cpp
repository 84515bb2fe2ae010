// libFuzzer target for the parsers of mailing-list delivery that read
// outside text: the subject of an approval reply (the input's first line
// is the list password, the rest the decoded subject) and the extra header
// lines of a list (the whole input, as an expanded setting may hold any
// bytes of a message), and whether a subject's name is a held posting's. Nothing may crash or hang; a pending name is always
// a plain file name, and every extra field is one line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/files/paths.h"
#include "base/fuzz_support.h"
#include "delivery/lists/mailing_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t lf = in.find('\n');
  std::string_view password = in.substr(0, lf);
  std::string_view subject = lf == std::string_view::npos ? std::string_view() : in.substr(lf + 1);

  if (auto reply = delivery::ParseApprovalReply(subject, password)) {
    base::FuzzCheck(!reply->id.empty() && base::IsPlainName(reply->id));
    base::FuzzCheck(reply->id.find_first_of("\\/:") == std::string::npos && reply->id.find("..") == std::string::npos);
    // A name that passes for a held posting is a plain name ending ".tmp".
    if (delivery::IsPendingPostingName(reply->id)) base::FuzzCheck(reply->id.ends_with(".tmp"));
  }
  (void)delivery::IsPendingPostingName(subject);
  for (const delivery::ExtraField& f : delivery::ParseExtraFields(in)) {
    base::FuzzCheck(f.name.size() >= 2 && f.name.back() == ' ');
    base::FuzzCheck(f.name.find('\n') == std::string::npos && f.value.find('\n') == std::string::npos);
    base::FuzzCheck(f.name.size() + f.value.size() <= in.size() + 1);
  }
  return 0;
}
