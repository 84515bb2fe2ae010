#include "base/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <memory>

namespace base {

struct RegexPattern {
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
  uint32_t match_limit = 0;  // bound of one whole search
  ~RegexPattern() {
    pcre2_match_context_free(context);
    pcre2_code_free(code);
  }
};

namespace {

static_assert(kRegexErrorMatchLimit == PCRE2_ERROR_MATCHLIMIT);
static_assert(kRegexErrorDepthLimit == PCRE2_ERROR_DEPTHLIMIT);
static_assert(kRegexErrorHeapLimit == PCRE2_ERROR_HEAPLIMIT);

uint32_t CompileOptions(int flags) {
  // Invalid UTF-8 in a text must not make every match fail: message text
  // holds whatever the sender sent.
  uint32_t options = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_NEVER_BACKSLASH_C;
  if (flags & kRegexCaseless) options |= PCRE2_CASELESS;
  if (flags & kRegexMultiline) options |= PCRE2_MULTILINE;
  if (flags & kRegexDotAll) options |= PCRE2_DOTALL;
  return options;
}

}  // namespace

RegexPattern* RegComp(std::string_view pattern, int flags, const RegexLimits& limits) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  auto compiled = std::make_unique<RegexPattern>();
  compiled->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), CompileOptions(flags),
                                 &error, &offset, nullptr);
  if (compiled->code == nullptr) return nullptr;
  compiled->context = pcre2_match_context_create(nullptr);
  if (compiled->context == nullptr) return nullptr;
  compiled->match_limit = std::max<uint32_t>(1, limits.match_limit);
  pcre2_set_depth_limit(compiled->context, limits.depth_limit);
  pcre2_set_heap_limit(compiled->context, limits.heap_limit_kib);
  return compiled.release();
}

namespace {

// One pcre2_match from `start` with the step bound `limit`.
int MatchOnce(const RegexPattern* pattern, std::string_view text, size_t start, uint32_t options, uint32_t limit,
              pcre2_match_data* data) {
  pcre2_set_match_limit(pattern->context, limit);
  return pcre2_match(pattern->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, options, data,
                     pattern->context);
}

bool ContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

int RegExecute(const RegexPattern* pattern, std::string_view text) {
  if (pattern == nullptr) return kRegexErrorNoPattern;
  pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
  if (data == nullptr) return PCRE2_ERROR_NOMEMORY;
  // PCRE2 counts its step limit afresh at every start position, so one
  // search of a long text could take the limit once per byte. Here the
  // limit bounds the whole search. First every start position gets an
  // equal share of it, at least kLeastShare steps (the usual case ends
  // there, with PCRE2's own start optimisations). When one position needs
  // more, the positions are tried one by one, anchored, each with a
  // doubling bound charged against what is left of the limit; a call also
  // pays for the text after its start, which PCRE2 checks for UTF-8 on
  // every call.
  constexpr uint64_t kLeastShare = 64;
  constexpr uint64_t kFirstBound = 16;
  constexpr uint64_t kBytesPerStep = 64;
  const uint64_t budget = pattern->match_limit;
  const uint64_t positions = text.size() + 1;
  const uint64_t share = std::min(budget, std::max(kLeastShare, budget / positions));
  int rc = MatchOnce(pattern, text, 0, 0, static_cast<uint32_t>(share), data);
  if (rc == PCRE2_ERROR_MATCHLIMIT && share < budget) {
    uint64_t spent = 0;
    rc = PCRE2_ERROR_NOMATCH;
    for (size_t start = 0; start <= text.size() && rc == PCRE2_ERROR_NOMATCH; ++start) {
      if (start > 0 && start < text.size() && ContinuationByte(text[start])) continue;
      const uint64_t scan = (text.size() - start) / kBytesPerStep;
      for (uint64_t bound = kFirstBound;; bound *= 2) {
        if (spent + scan >= budget) {
          rc = PCRE2_ERROR_MATCHLIMIT;
          break;
        }
        const uint64_t limit = std::min(bound, budget - spent - scan);
        spent += limit + scan;
        rc = MatchOnce(pattern, text, start, PCRE2_ANCHORED, static_cast<uint32_t>(limit), data);
        if (rc != PCRE2_ERROR_MATCHLIMIT) break;
      }
    }
  }
  pcre2_match_data_free(data);
  if (rc >= 0) return 1;  // 0 would mean "ovector too small": still a match
  if (rc == PCRE2_ERROR_NOMATCH) return 0;
  return rc;
}

void RegFreePattern(RegexPattern* pattern) { delete pattern; }

bool RegMatch(std::string_view pattern, std::string_view text, int flags, const RegexLimits& limits) {
  RegexPattern* compiled = RegComp(pattern, flags, limits);
  if (compiled == nullptr) return false;
  const int rc = RegExecute(compiled, text);
  RegFreePattern(compiled);
  return rc == 1;
}

}  // namespace base
