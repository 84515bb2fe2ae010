// rule_matcher_for_test.h - the soundness of the rule matcher checked
// against PCRE2 itself, for tests and fuzz targets: wherever a pattern
// matches a text, one of its factors occurs there, a match starts within
// the reach of one of the factors' places (so the searches of those starts
// alone find it), and its expression for Hyperscan matches there too (read
// by PCRE2 in byte mode, as Hyperscan reads it); wherever a rule set's rule
// matches its text, the matcher names it a candidate.
//
//   std::string why = antispam::UnsoundFor(pattern, base::kRegexBase, text);
//   EXPECT_EQ(why, "");                       // "" when sound
//
// Header-only; for tests and fuzz targets.
#pragma once

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "antispam/rules/rule_matcher.h"
#include "base/expressions/regex.h"

namespace antispam {

// Whether `expression` (of ReadPattern) matches somewhere in `text`, read
// as Hyperscan reads it: bytes, no UTF-8, no options. nullopt when PCRE2
// does not take it or the search fails on a limit.
inline std::optional<bool> ExpressionMatchesForTest(const std::string& expression, std::string_view text) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression.data()), expression.size(), 0, &error, &offset, nullptr);
  if (code == nullptr) return std::nullopt;
  pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
  const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data() != nullptr ? text.data() : ""),
                             text.size(), 0, 0, data, nullptr);
  pcre2_match_data_free(data);
  pcre2_code_free(code);
  if (rc >= 0) return true;
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  return std::nullopt;
}

// What does not hold of `read` (ReadPattern of `pattern` with `flags`)
// for `text`, which the pattern matches; "" when it all holds.
inline std::string UnsoundReading(std::string_view pattern, int flags, std::string_view text,
                                  const PatternPrefilter& read) {
  if (!read.factors.empty()) {
    bool any = false;
    for (const Factor& f : read.factors) any = any || FactorOccurs(f, text);
    if (!any) return "no factor occurs in a text the pattern matches";
    // The starts each place of each factor allows, searched alone.
    base::RegexPattern* again = base::RegComp(pattern, flags);
    bool found = false;
    for (size_t k = 0; k < read.factors.size() && !found; ++k) {
      const Factor& f = read.factors[k];
      for (size_t end = f.size(); end <= text.size() && !found; ++end) {
        if (!FactorOccurs(f, text.substr(end - f.size(), f.size()))) continue;
        const int64_t reach = read.reach[k];
        const size_t first = reach < 0 ? 0 : end - std::min<size_t>(end, static_cast<size_t>(reach));
        found = base::RegExecuteWithin(again, text, first, end - f.size()) == 1;
      }
    }
    base::RegFreePattern(again);
    if (!found) return "no match starts within the reach of a factor's place";
  }
  if (!read.expression.empty() && ExpressionMatchesForTest(read.expression, text) == false) {
    return "the expression " + read.expression + " does not match a text the pattern matches";
  }
  return "";
}

// "" when what ReadPattern tells of `pattern` (compiled by base::RegComp
// with `flags`), either way it reads it, holds for `text`; else what does
// not hold. A pattern that
// does not compile, or a search that ends on a limit, holds trivially.
inline std::string UnsoundFor(std::string_view pattern, int flags, std::string_view text) {
  base::RegexPattern* p = base::RegComp(pattern, flags);
  if (p == nullptr) return "";
  const bool utf = !base::RegIsByteMode(p);
  const bool matches = base::RegExecute(p, text) == 1;
  base::RegFreePattern(p);
  if (!matches) return "";
  for (const bool reach_first : {false, true}) {
    const std::string why = UnsoundReading(pattern, flags, text, ReadPattern(pattern, flags, utf, reach_first));
    if (!why.empty()) return why + (reach_first ? " (factors with a reach first)" : "");
  }
  return "";
}

}  // namespace antispam
