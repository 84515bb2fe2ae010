// libFuzzer target for the parsers of header and body text: DecodeHeader,
// GetHeaderParam, GetHeaderParamValues, NormalizeAddress, HTMLToPlainText,
// URLDecode, ExtractURL and the month names of RFC 822 dates (MonthIndex) take the input as it
// comes (none may crash, hang or read out of bounds), and their results
// stay within their documented bounds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/fuzz_support.h"
#include "base/text/mime.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // The first byte picks flags and a split point; the rest is the text.
  const unsigned flags = size > 0 ? data[0] : 0;
  const std::string_view text = size > 0 ? in.substr(1) : in;
  const size_t cut = text.empty() ? 0 : (flags * 7u) % (text.size() + 1);

  // Decoding shrinks the words; iconv's UTF-8 output of any charset stays
  // within a few bytes per input byte.
  const std::string decoded = base::DecodeHeader(text);
  base::FuzzCheck(decoded.size() <= text.size() * 8 + 16);
  base::MimeLimits tight;
  tight.max_encoded_words = 2;
  tight.max_charset_bytes = 8;
  (void)base::DecodeHeader(text, tight);

  const std::string value = base::GetHeaderParam(text.substr(0, cut), text.substr(cut));
  base::FuzzCheck(value.size() <= text.size());
  // Every value comes from its own bytes; a charset conversion grows them
  // by a few bytes each at most.
  size_t values = 0;
  for (const std::string& v : base::GetHeaderParamValues(text.substr(0, cut % 17), text.substr(cut % 17))) {
    values += v.size();
  }
  base::FuzzCheck(values <= text.size() * 8 + 16);

  const std::string addr = base::NormalizeAddress(text, (flags & 1) != 0, (flags & 2) != 0);
  base::FuzzCheck(addr.size() <= base::kShortTextMax);
  (void)base::StripAddressComments(text);

  const std::string plain = base::HTMLToPlainText(text);
  base::FuzzCheck(plain.size() <= text.size());  // every replacement is shorter than what it replaces

  const std::string url = base::URLDecode(text);
  base::FuzzCheck(url.size() <= text.size());
  base::FuzzCheck(base::URLDecode(base::URLEncode(text)).size() == text.size());

  const int start = static_cast<int>(flags >> 2) - 8;
  const std::string extracted = base::ExtractURL(text.substr(cut), text.substr(0, cut % 9), start, (flags & 1) != 0);
  base::FuzzCheck(extracted.size() <= text.size());

  base::FuzzCheck(base::WideToUTF8(base::UTF8ToWide(text)) == text);

  const int month = base::MonthIndex(text.substr(0, cut));
  base::FuzzCheck(month >= 1 && month <= 12);
  return 0;
}
