#include "base/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>

namespace base {

struct RegexPattern {
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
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
  pcre2_set_match_limit(compiled->context, limits.match_limit);
  pcre2_set_depth_limit(compiled->context, limits.depth_limit);
  pcre2_set_heap_limit(compiled->context, limits.heap_limit_kib);
  return compiled.release();
}

int RegExecute(const RegexPattern* pattern, std::string_view text) {
  if (pattern == nullptr) return kRegexErrorNoPattern;
  pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
  if (data == nullptr) return PCRE2_ERROR_NOMEMORY;
  const int rc = pcre2_match(pattern->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data,
                             pattern->context);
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
