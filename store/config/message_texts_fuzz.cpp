// libFuzzer target for "strings.dat": any bytes as the file's text are
// applied, any bytes as one value are parsed, and every text afterwards
// formats with arguments without reading past them.
//
// Built by hand against a normal build's libraries (one command line):
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I.
//     store/config/message_texts_fuzz.cpp store/config/message_texts.cpp base/edition_api.cpp
//     build/store/libstore.a build/net/libnet.a build/platform/libplatform.a
//     build/base/libbase.a -lz -lpam -lldap -llber -o message_texts_fuzz
//   ./message_texts_fuzz -dict=store/config/message_texts_fuzz.dict tests/fuzz_seeds/message_texts
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/fuzz_support.h"
#include "store/config/message_texts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string parsed = store::ParseQuotedText(in);
  base::FuzzCheck(parsed.size() <= size);
  (void)store::ApplyStringsText(in);
  for (size_t i = 0; i < store::kMessageTextCount; ++i) {
    const std::string text = store::MessageText(i);
    const std::string out = store::FormatMessageText(text, {"A", "B"});
    base::FuzzCheck(out.size() <= text.size() * 2 + 2);
  }
  store::ResetMessageTexts();
  return 0;
}
