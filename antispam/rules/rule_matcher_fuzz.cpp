// libFuzzer target of the rule matcher: any pattern and any text. The
// input is a byte of flags (its low bits: caseless, line ends of body
// rules, dot-all), the pattern, a NUL, the text. What must hold: wherever
// PCRE2 matches the pattern (compiled as the rule engine compiles it), a
// factor the reader found occurs, its expression matches (read by PCRE2
// in byte mode), and a matcher built for the pattern names it a
// candidate; the reader never fails on any pattern.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "antispam/rules/rule_matcher.h"
#include "antispam/rules/rule_matcher_for_test.h"
#include "base/expressions/regex.h"
#include "base/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  int flags = base::kRegexBase;
  if (data[0] & 1) flags |= base::kRegexCaseless;
  if (data[0] & 2) flags |= base::kRegexMultiline | base::kRegexCrlf;
  if (data[0] & 4) flags |= base::kRegexDotAll;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t nul = rest.find('\0');
  if (nul == std::string_view::npos || nul > 512) return 0;
  const std::string_view pattern = rest.substr(0, nul), text = rest.substr(nul + 1);
  FUZZ_CHECK(antispam::UnsoundFor(pattern, flags, text).empty());
  base::RegexPattern* p = base::RegComp(pattern, flags);
  if (p == nullptr) return 0;
  const bool matches = base::RegExecute(p, text) == 1;
  std::vector<antispam::MatcherPattern> in(1);
  in[0].pattern = true;
  in[0].source = pattern;
  in[0].flags = flags;
  in[0].utf = !base::RegIsByteMode(p);
  base::RegFreePattern(p);
  const auto matcher = antispam::RuleMatcher::Build(in);
  antispam::RuleMatchState state(matcher.get());
  if (matches) FUZZ_CHECK(state.MayMatch(0, text));
  return 0;
}
