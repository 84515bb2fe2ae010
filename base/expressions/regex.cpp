#include "base/expressions/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <memory>
#include <new>

#include "base/reuse_pool.h"

namespace base {

struct RegexPattern {
  pcre2_code* code = nullptr;
  RegexLimits limits;
  bool jit = false;
  bool byte_mode = false;
  ~RegexPattern() { pcre2_code_free(code); }
};

namespace {

static_assert(kRegexErrorMatchLimit == PCRE2_ERROR_MATCHLIMIT);
static_assert(kRegexErrorDepthLimit == PCRE2_ERROR_DEPTHLIMIT);
static_assert(kRegexErrorHeapLimit == PCRE2_ERROR_HEAPLIMIT);

// The JIT stack of a searching thread: small at first, grown by PCRE2 up
// to this size; a search that needs more runs again in the interpreter.
constexpr size_t kJitStackStart = 32 * 1024;
constexpr size_t kJitStackMax = 4 * 1024 * 1024;

uint32_t CompileOptions(int flags, bool utf) {
  // In UTF mode invalid UTF-8 in a text must not make every match fail:
  // message text holds whatever the sender sent. With the JIT this mode
  // also spares the check of the whole text at every search.
  // PCRE2_USE_OFFSET_LIMIT: RegExecuteWithin bounds where attempts start.
  uint32_t options = PCRE2_NEVER_BACKSLASH_C | PCRE2_USE_OFFSET_LIMIT;
  if (utf) options |= PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
  if (flags & kRegexCaseless) options |= PCRE2_CASELESS;
  if (flags & kRegexMultiline) options |= PCRE2_MULTILINE;
  if (flags & kRegexDotAll) options |= PCRE2_DOTALL;
  return options;
}

bool IsUtfError(int error) { return error <= PCRE2_ERROR_UTF8_ERR1 && error >= PCRE2_ERROR_UTF8_ERR21; }

// What one search needs: a match context (limits are set per search, so
// one search's bounds never reach another's), a JIT stack and match data.
// Taken from a pool for each search and kept there for the next.
class SearchState {
 public:
  SearchState() {
    context_ = pcre2_match_context_create(nullptr);
    data_ = pcre2_match_data_create(1, nullptr);
    jit_stack_ = pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr);
    if (context_ != nullptr && jit_stack_ != nullptr) pcre2_jit_stack_assign(context_, nullptr, jit_stack_);
  }
  ~SearchState() {
    pcre2_match_data_free(data_);
    pcre2_jit_stack_free(jit_stack_);
    pcre2_match_context_free(context_);
  }
  SearchState(const SearchState&) = delete;
  SearchState& operator=(const SearchState&) = delete;

  bool ok() const { return context_ != nullptr && data_ != nullptr; }

  // Attempts start from `first` on, up to `last` (PCRE2_UNSET: the end).
  int Search(const RegexPattern& p, std::string_view text, size_t first = 0, size_t last = PCRE2_UNSET) {
    pcre2_set_match_limit(context_, p.limits.match_limit);
    pcre2_set_depth_limit(context_, p.limits.depth_limit);
    pcre2_set_heap_limit(context_, p.limits.heap_limit_kib);
    pcre2_set_offset_limit(context_, last);
    // PCRE2 wants a subject pointer even for an empty text.
    const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data() != nullptr ? text.data() : "");
    int rc = pcre2_match(p.code, subject, text.size(), first, 0, data_, context_);
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
      rc = pcre2_match(p.code, subject, text.size(), first, PCRE2_NO_JIT, data_, context_);
    }
    return rc;
  }

 private:
  pcre2_match_context* context_ = nullptr;
  pcre2_match_data* data_ = nullptr;
  pcre2_jit_stack* jit_stack_ = nullptr;
};

constinit ReusePool<SearchState, 64> g_search_states;

}  // namespace

RegexPattern* RegComp(std::string_view pattern, int flags, const RegexLimits& limits) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  auto compiled = std::make_unique<RegexPattern>();
  const auto* text = reinterpret_cast<PCRE2_SPTR>(pattern.data() != nullptr ? pattern.data() : "");
  std::unique_ptr<pcre2_compile_context, void (*)(pcre2_compile_context*)> context(nullptr,
                                                                                   pcre2_compile_context_free);
  if (flags & kRegexCrlf) {
    context.reset(pcre2_compile_context_create(nullptr));
    if (!context || pcre2_set_newline(context.get(), PCRE2_NEWLINE_ANYCRLF) != 0) return nullptr;
  }
  compiled->code = pcre2_compile(text, pattern.size(), CompileOptions(flags, true), &error, &offset, context.get());
  if (compiled->code == nullptr && IsUtfError(error)) {
    // Bytes that are not UTF-8 (a rule file in Latin-1): the pattern
    // matches bytes, as it was written.
    compiled->byte_mode = true;
    compiled->code =
        pcre2_compile(text, pattern.size(), CompileOptions(flags, false), &error, &offset, context.get());
  }
  if (compiled->code == nullptr) return nullptr;
  compiled->limits = limits;
  compiled->jit = limits.jit && pcre2_jit_compile(compiled->code, PCRE2_JIT_COMPLETE) == 0;
  return compiled.release();
}

namespace {

// One search with a state from the pool: 1 match, 0 none, or PCRE2's error.
int SearchPooled(const RegexPattern& pattern, std::string_view text, size_t first, size_t last) {
  int rc = PCRE2_ERROR_NOMEMORY;
  try {
    auto state = g_search_states.Take();
    if (!state->ok()) return PCRE2_ERROR_NOMEMORY;
    rc = state->Search(pattern, text, first, last);
  } catch (const std::bad_alloc&) {
    return PCRE2_ERROR_NOMEMORY;
  }
  if (rc >= 0) return 1;  // 0 would mean "ovector too small": still a match
  if (rc == PCRE2_ERROR_NOMATCH) return 0;
  return rc;
}

}  // namespace

int RegExecute(const RegexPattern* pattern, std::string_view text) {
  if (pattern == nullptr) return kRegexErrorNoPattern;
  return SearchPooled(*pattern, text, 0, PCRE2_UNSET);
}

int RegExecuteWithin(const RegexPattern* pattern, std::string_view text, size_t first, size_t last) {
  if (pattern == nullptr) return kRegexErrorNoPattern;
  if (first > last || first > text.size()) return 0;
  if (!pattern->byte_mode) {
    // An attempt starts at a character: the first one is that of the byte
    // at `first` (a search of the whole text never starts inside one).
    while (first > 0 && (static_cast<unsigned char>(text[first]) & 0xC0) == 0x80) --first;
  }
  return SearchPooled(*pattern, text, first, std::min(last, text.size()));
}

bool RegUsesJit(const RegexPattern* pattern) { return pattern != nullptr && pattern->jit; }

bool RegIsByteMode(const RegexPattern* pattern) { return pattern != nullptr && pattern->byte_mode; }

void RegFreePattern(RegexPattern* pattern) { delete pattern; }

bool RegMatch(std::string_view pattern, std::string_view text, int flags, const RegexLimits& limits) {
  RegexPattern* compiled = RegComp(pattern, flags, limits);
  if (compiled == nullptr) return false;
  const int rc = RegExecute(compiled, text);
  RegFreePattern(compiled);
  return rc == 1;
}

}  // namespace base
