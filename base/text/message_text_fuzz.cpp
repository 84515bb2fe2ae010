// libFuzzer target for the MIME part walk: ReadMessageTextFromString with
// the wanted types "" and "text/html", whole and in chunks, and
// ParseMimePartHeaders. Nothing may crash, hang or read out of bounds;
// chunked reading gives the text of one read; decoded text never grows
// beyond the input plus one CR LF per line.
//
// Built by hand against a normal build's libbase.a (one command line):
//   clang++ -std=c++20 -g -fsanitize=fuzzer,address,undefined -I.
//     base/text/message_text_fuzz.cpp base/text/message_text.cpp base/text/message_header.cpp
//     base/codecs/base64.cpp base/text/mime.cpp base/edition_api.cpp
//     build/base/libbase.a -lz -lpam -lpcre2-8 -o message_text_fuzz
//   ./message_text_fuzz -dict=base/text/message_text_fuzz.dict tests/fuzz_seeds/message_text
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/fuzz_support.h"
#include "base/text/message_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const unsigned flags = size > 0 ? data[0] : 0;
  const std::string_view message = size > 0 ? in.substr(1) : in;
  base::MessageLimits limits;
  limits.max_depth = 8;
  limits.max_parts = 64;
  const std::string_view type = flags & 1 ? "text/html" : "";

  std::string whole;
  int64_t lines = 0;
  base::Result<bool> r = base::ReadMessageTextFromString(message, whole, 0, lines, type, nullptr, limits);
  if (!r) return 0;
  base::FuzzCheck(!*r);
  base::FuzzCheck(whole.size() <= 3 * message.size() + 2);

  // The same text in chunks, resumed by the line count (at most about 32
  // calls, each of which reads the message from its start).
  const size_t chunk = std::max<size_t>(1 + (flags >> 1) % 64, whole.size() / 32);
  std::string chunks;
  int64_t resume = 0;
  for (size_t calls = 0; calls <= message.size() + 1; ++calls) {
    std::string piece;
    base::Result<bool> more = base::ReadMessageTextFromString(message, piece, chunk, resume, type, nullptr, limits);
    base::FuzzCheck(more.ok());
    chunks += piece;
    if (!*more) break;
  }
  base::FuzzCheck(chunks == whole);
  base::FuzzCheck(resume == lines);

  base::LineReader reader(message);
  const base::MimePartHeaders h = base::ParseMimePartHeaders(reader);
  base::FuzzCheck(h.header.size() <= 2 * message.size() + 2);
  return 0;
}
