// libFuzzer target for the header reader: ReadHeaderField in every mode,
// with and without a start line, and LineReader on the raw bytes. Nothing
// may crash, hang or read out of bounds; the line reader hands out every
// byte exactly once.
//
// Built by hand against a normal build's libbase.a (one command line):
//   clang++ -std=c++20 -g -fsanitize=fuzzer,address,undefined -I.
//     base/text/message_header_fuzz.cpp base/text/message_header.cpp base/edition_api.cpp
//     build/base/libbase.a -lz -lpam -lpcre2-8 -o message_header_fuzz
//   ./message_header_fuzz -dict=base/text/message_header_fuzz.dict tests/fuzz_seeds/message_header
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/fuzz_support.h"
#include "base/text/message_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const unsigned flags = size > 0 ? data[0] : 0;
  const std::string_view message = size > 0 ? in.substr(1) : in;

  // The line reader: the raw lines put together are the input, offsets add up.
  base::LineReader lines(message, flags & 1 ? 64 : base::LineReader::kDefaultMaxLine);
  base::MessageLine line;
  size_t total = 0;
  while (lines.Next(line)) {
    base::FuzzCheck(line.raw.substr(0, line.text.size()) == line.text);
    base::FuzzCheck(message.substr(total, line.raw.size()) == line.raw);
    total += line.raw.size();
    base::FuzzCheck(lines.offset() == total);
  }
  base::FuzzCheck(lines.error() || total == message.size());

  static constexpr std::string_view kNames[] = {"Subject: ", "received:", "X", "Content-Type:"};
  base::HeaderLimits limits;
  if (flags & 2) {
    limits.max_lines = 5;
    limits.max_bytes = 100;
  }
  for (int mode = 0; mode < 3; ++mode) {
    base::LineReader reader(message);
    const std::string_view after = flags & 4 ? "--" : "";
    const base::HeaderFieldValue v =
        base::ReadHeaderField(reader, kNames[(flags >> 3) % 4], static_cast<base::HeaderMode>(mode), after, limits);
    base::FuzzCheck(v.found || v.value.empty());
    // A value never holds more than the header's bytes (plus the CR LF and
    // byte 255 that the raw mode adds per line).
    base::FuzzCheck(v.value.size() <= 2 * message.size() + 3);
  }
  return 0;
}
