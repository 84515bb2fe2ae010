// punycode.h - decoding Punycode labels (RFC 3492) of internationalised
// domain names.
//
// A label such as "bcher-kva" (from "xn--bcher-kva") decodes to the code
// points of "bücher"; the system keeps texts as UTF-8, so the text form of
// a decoded label is UTF-8.
//
//   std::vector<uint32_t> cps;
//   net::PunycodeStatus s = net::PunycodeDecode("bcher-kva", 64, cps);  // kSuccess, 6 code points
//   std::string name = net::PunycodeToWide("bcher-kva");                 // "b\xC3\xBC" "cher"
//
// Policies for the whole file: the input is a byte string without the
// "xn--" prefix; arithmetic is unsigned 32-bit with every overflow reported
// (never wrapped); code points above U+FFFF are kept whole. Pure functions,
// thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace net {

enum class PunycodeStatus : int {
  kSuccess = 0,
  kBadInput = 1,   // a basic code point >= 0x80, a bad digit, input ending inside a number
  kBigOutput = 2,  // more code points than the capacity
  kOverflow = 3,   // a value beyond 2^32 - 1
  kEmpty = 4,      // empty input
};

// The RFC 3492 section 6.2 decoder (base 36, tmin 1, tmax 26, skew 38,
// damp 700, initial bias 72, initial n 128, delimiter '-'; digits 'a'-'z'
// and 'A'-'Z' are 0-25, '0'-'9' are 26-35) for at most `capacity` code
// points. On kSuccess `output` holds the decoded code points; on any other
// status it is empty. Code points are not checked beyond the decoder's own
// rules (a decoded value may be a surrogate or lie above U+10FFFF).
PunycodeStatus PunycodeDecode(std::string_view input, size_t capacity, std::vector<uint32_t>& output);

// The label decoded with a capacity of its own length, as UTF-8 (code
// points above U+FFFF become four-byte sequences). "" for any status other
// than kSuccess, for an empty label, and when a decoded code point is no
// Unicode scalar value (a surrogate or above U+10FFFF).
std::string PunycodeToWide(std::string_view label);

}  // namespace net
