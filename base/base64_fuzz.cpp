// libFuzzer target for the transfer encodings: every decoder takes the
// input as it comes (none may crash, hang or read out of bounds), decoded
// sizes stay within their bounds, and the encoders round-trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/base64.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  // Decoders on arbitrary input.
  const std::string b64 = base::DecodeBase64(in);
  Check(b64.size() <= in.size() / 4 * 3 + 2);
  Check(base::DecodeBase64Line(in, false) == b64);
  const std::string uu = base::DecodeBase64Line(in, true);
  Check(uu.size() <= 63 && uu.size() <= in.size());
  Check(base::QPDecodeLine(in).size() <= in.size() + 2);
  Check(base::QPDecode(in).size() <= in.size());
  std::string out = "unchanged";
  for (int code = -1; code <= 4; ++code) {
    const bool known = base::DecodeMimeLine(code, in, out);
    Check(known == (code >= 0 && code <= 3));
  }
  std::string name;
  if (base::IsUUBegin(in, name, 255)) Check(!name.empty() && name.size() <= 255);

  // Encoders round-trip.
  const std::string e = base::EncodeBase64(in);
  Check(e.size() % 4 == 0 && e.size() == (in.size() + 2) / 3 * 4);
  Check(base::DecodeBase64(e) == in);
  Check(base::EncodeMimeText(base::kEncodingBase64, in) == e);
  const std::string qp = base::QPEncodeChars(in);
  Check(base::QPDecode(qp) == in);
  if (qp.empty() || qp.back() != '=') Check(base::QPDecodeLine(qp) == std::string(in) + "\r\n");
  return 0;
}
