// libFuzzer target for the transfer encodings: every decoder takes the
// input as it comes (none may crash, hang or read out of bounds), decoded
// sizes stay within their bounds, and the encoders round-trip.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/codecs/base64.h"
#include "base/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  // Decoders on arbitrary input.
  const std::string b64 = base::DecodeBase64(in);
  base::FuzzCheck(b64.size() <= in.size() / 4 * 3 + 2);
  base::FuzzCheck(base::DecodeBase64Line(in, false) == b64);
  const std::string uu = base::DecodeBase64Line(in, true);
  base::FuzzCheck(uu.size() <= 63 && uu.size() <= in.size());
  base::FuzzCheck(base::QPDecodeLine(in).size() <= in.size() + 2);
  base::FuzzCheck(base::QPDecode(in).size() <= in.size());
  std::string out = "unchanged";
  for (int code = -1; code <= 4; ++code) {
    const bool known = base::DecodeMimeLine(code, in, out);
    base::FuzzCheck(known == (code >= 0 && code <= 3));
  }
  std::string name;
  if (base::IsUUBegin(in, name, 255)) base::FuzzCheck(!name.empty() && name.size() <= 255);

  // Encoders round-trip.
  const std::string e = base::EncodeBase64(in);
  base::FuzzCheck(e.size() % 4 == 0 && e.size() == (in.size() + 2) / 3 * 4);
  base::FuzzCheck(base::DecodeBase64(e) == in);
  base::FuzzCheck(base::EncodeMimeText(base::kEncodingBase64, in) == e);
  const std::string qp = base::QPEncodeChars(in);
  base::FuzzCheck(base::QPDecode(qp) == in);
  if (qp.empty() || qp.back() != '=') base::FuzzCheck(base::QPDecodeLine(qp) == std::string(in) + "\r\n");
  return 0;
}
