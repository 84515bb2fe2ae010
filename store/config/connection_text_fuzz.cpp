// libFuzzer target for the passwords of a connection text: in both forms
// every span lies within the text, the shown text keeps every byte outside
// the spans in order, and what libpq reads is also found by the wider form
// (a listing never shows a password the library would use).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/fuzz_support.h"
#include "store/config/connection_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  for (store::ConnectionForms forms : {store::ConnectionForms::kLibpq, store::ConnectionForms::kAnyKeyList}) {
    std::string outside(in);
    for (const store::ConnectionPasswordSpan& s : store::ConnectionPasswordSpans(in, forms)) {
      base::FuzzCheck(s.begin <= s.end && s.end <= in.size());  // "user:@": an empty password
      for (size_t i = s.begin; i < s.end; ++i) outside[i] = '\0';
    }
    // With an empty mark the shown text is the bytes outside every span.
    std::string kept;
    for (char c : outside) {
      if (c != '\0') kept += c;
    }
    std::string shown = store::ConnectionWithPasswordsAs(in, "", forms);
    std::erase(shown, '\0');
    base::FuzzCheck(shown == kept);
  }
  for (const store::ConnectionPasswordSpan& s : store::ConnectionPasswordSpans(in, store::ConnectionForms::kLibpq)) {
    bool covered = false;
    for (const store::ConnectionPasswordSpan& w :
         store::ConnectionPasswordSpans(in, store::ConnectionForms::kAnyKeyList)) {
      covered |= w.begin <= s.begin && s.end <= w.end;
    }
    base::FuzzCheck(covered);
  }
  (void)store::PercentDecoded(in);
  return 0;
}
