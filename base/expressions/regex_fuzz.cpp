// libFuzzer target for the regular-expression entry: the input is a flag
// byte, a pattern and a text (split at the first NUL); RegComp, RegExecute
// and RegMatch must never crash or hang, a search ends with a match, no
// match or an error code, within the match limit of each attempt, and the
// JIT and the interpreter agree wherever both come to an answer. Bits 1, 4,
// 8 and 0x10 of the flag byte are the flags, bit 0x20 asks for the JIT.
//
// Built by hand against a normal build's libbase.a (one command line):
//   clang++ -std=c++20 -g -fsanitize=fuzzer,address,undefined -I.
//     base/expressions/regex_fuzz.cpp base/expressions/regex.cpp -lpcre2-8 -o regex_fuzz
//   ./regex_fuzz -dict=base/expressions/regex_fuzz.dict tests/fuzz_seeds/regex
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/expressions/regex.h"
#include "base/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  const int flags = base::kRegexBase | (data[0] & (base::kRegexCaseless | base::kRegexMultiline | base::kRegexDotAll |
                                                   base::kRegexCrlf));
  const size_t nul = in.find('\0');
  const std::string_view pattern = in.substr(0, nul);
  const std::string_view text = nul == std::string_view::npos ? in : in.substr(nul + 1);

  base::RegexLimits limits;
  limits.match_limit = 100'000;
  limits.jit = (data[0] & 0x20) != 0;
  base::RegexPattern* p = base::RegComp(pattern, flags, limits);
  if (p == nullptr) {
    base::FuzzCheck(!base::RegMatch(pattern, text, flags, limits));
    return 0;
  }
  const int rc = base::RegExecute(p, text);
  base::FuzzCheck(rc == 0 || rc == 1 || rc < 0);
  base::FuzzCheck(base::RegExecute(p, text) == rc);  // the handle is reusable and the result stable
  base::RegFreePattern(p);
  base::RegexLimits other = limits;
  other.jit = !limits.jit;
  base::RegexPattern* q = base::RegComp(pattern, flags, other);
  base::FuzzCheck(q != nullptr);
  const int rc2 = base::RegExecute(q, text);
  // The JIT's limits count otherwise: only answers compare. Around invalid
  // UTF-8 PCRE2's two engines differ on empty matches at the start of a
  // text (the JIT finds "^" before an invalid first byte, the interpreter
  // skips the byte first): only texts of ASCII, or byte-mode patterns.
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // With CR LF line ends in multiline mode PCRE2 10.42's JIT lets "^" match
  // between the CR and the LF of a pair, and so does its interpreter when
  // its start optimisation does not rule the place out ("^\n" in "b\r\n"):
  // line anchors next to a CR LF pair are left out of the comparison.
  const bool crlf_anchor = (flags & base::kRegexMultiline) && (flags & base::kRegexCrlf) &&
                           text.find("\r\n") != std::string_view::npos &&
                           pattern.find_first_of("^$") != std::string_view::npos;
  if (rc >= 0 && rc2 >= 0 && (ascii || base::RegIsByteMode(q)) && !crlf_anchor) base::FuzzCheck(rc == rc2);
  base::RegFreePattern(q);
  base::FuzzCheck(base::RegMatch(pattern, text, flags, limits) == (rc == 1));
  return 0;
}
