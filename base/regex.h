// regex.h - regular expressions for content filters and anti-spam rules.
//
// Patterns are Perl-style regular expressions compiled by PCRE2 behind a
// small compile / execute / free contract; a one-shot RegMatch compiles,
// runs and frees in one call.
//
//   RegexPattern* p = RegComp("^subject:.*viagra", kRegexBase | kRegexCaseless);
//   if (p != nullptr) {
//     bool hit = RegExecute(p, header_line) == 1;
//     RegFreePattern(p);
//   }
//   bool spam = RegMatch("cheap\\s+pills", body, kRegexBase);
//
// Policies for the whole file:
// - Texts and patterns are UTF-8 and binary-safe (NUL is an ordinary byte;
//   nothing needs a terminator). A text that is not valid UTF-8 is still
//   searched: an invalid byte matches no pattern item and the valid text
//   around it matches as usual (PCRE2's invalid-UTF mode); a pattern that
//   is not valid UTF-8 does not compile.
// - Flags: kRegexBase is always passed by the callers and changes nothing;
//   kRegexCaseless, kRegexMultiline and kRegexDotAll are PCRE2's caseless,
//   multiline and dot-all options; every other bit is ignored.
// - Every match runs under RegexLimits: a pattern that would backtrack
//   without end fails that match with kRegexErrorMatchLimit (or the depth
//   or heap error) instead of hanging the caller. The step limit bounds one
//   whole search, over all its start positions together, so the time of a
//   search does not grow with the length of the text times the limit.
// - A compiled pattern is used by one thread at a time; different patterns
//   may be used concurrently. No shared state.
#pragma once

#include <cstdint>
#include <string_view>

namespace base {

// Flag bits of RegComp and RegMatch.
inline constexpr int kRegexBase = 0x100;      // passed in every call; no effect
inline constexpr int kRegexCaseless = 1;      // rule option 'i'
inline constexpr int kRegexMultiline = 4;     // rule option 'm': ^ and $ at line ends too
inline constexpr int kRegexDotAll = 8;        // rule option 's': '.' matches LF too

// Results of RegExecute besides 1 (match) and 0 (no match).
inline constexpr int kRegexErrorMatchLimit = -47;  // PCRE2_ERROR_MATCHLIMIT
inline constexpr int kRegexErrorDepthLimit = -53;  // PCRE2_ERROR_DEPTHLIMIT
inline constexpr int kRegexErrorHeapLimit = -63;   // PCRE2_ERROR_HEAPLIMIT
inline constexpr int kRegexErrorNoPattern = -100;  // RegExecute of a null handle

// Bounds of one match. The defaults let ordinary patterns run over
// megabytes of text and stop an exploding one within a fraction of a
// second.
struct RegexLimits {
  uint32_t match_limit = 1'000'000;  // backtracking steps of one search, all start positions together
  uint32_t depth_limit = 100'000;    // nested backtracking frames
  uint32_t heap_limit_kib = 64 * 1024;
};

// A compiled pattern; opaque, owned by the caller until RegFreePattern.
struct RegexPattern;

// Compiles `pattern` with `flags`. Returns the pattern, or nullptr when it
// does not compile (syntax error, invalid UTF-8, nesting too deep). The
// limits are kept with the pattern and apply to every RegExecute of it.
RegexPattern* RegComp(std::string_view pattern, int flags, const RegexLimits& limits = {});

// Searches `text` for the pattern: 1 when it matches, 0 when it does not,
// a negative code when the search failed (kRegexErrorMatchLimit and the
// other limit errors, kRegexErrorNoPattern for nullptr, or another PCRE2
// error code). Callers that only ask "did it match" compare with 1.
int RegExecute(const RegexPattern* pattern, std::string_view text);

// Releases a pattern from RegComp; nullptr is ignored.
void RegFreePattern(RegexPattern* pattern);

// One-shot: compiles `pattern`, searches `text`, frees the pattern. True
// only when the search gave 1; false also when the pattern does not
// compile or the search fails on a limit.
bool RegMatch(std::string_view pattern, std::string_view text, int flags, const RegexLimits& limits = {});

}  // namespace base
