// regex.h - regular expressions for content filters and anti-spam rules.
//
// Patterns are Perl-style regular expressions compiled by PCRE2 (and its
// JIT compiler where the platform has one) behind a small compile /
// execute / free contract; a one-shot RegMatch compiles, runs and frees in
// one call.
//
//   RegexPattern* p = RegComp("^subject:.*viagra", kRegexBase | kRegexCaseless);
//   if (p != nullptr) {
//     bool hit = RegExecute(p, header_line) == 1;
//     RegFreePattern(p);
//   }
//   bool spam = RegMatch("cheap\\s+pills", body, kRegexBase);
//
// Policies for the whole file:
// - Texts are binary-safe (NUL is an ordinary byte; nothing needs a
//   terminator). A pattern that is valid UTF-8 matches by characters: '.'
//   is one UTF-8 character and caseless matching knows letters beyond
//   ASCII. Such a pattern still searches a text that is not valid UTF-8:
//   an invalid byte matches no pattern item and the valid text around it
//   matches as usual (PCRE2's invalid-UTF mode; one edge differs between
//   its JIT and its interpreter: an empty match at the start of a text
//   whose first byte is invalid, such as "^", is found by the JIT only). A pattern that is not
//   valid UTF-8 (rule files written in Latin-1 or another 8-bit charset)
//   compiles in byte mode and matches the bytes of the text as they are.
// - Flags: kRegexBase is always passed by the callers and changes nothing;
//   kRegexCaseless, kRegexMultiline and kRegexDotAll are PCRE2's caseless,
//   multiline and dot-all options; kRegexCrlf makes CR LF, CR and LF line
//   ends (by default only LF ends a line); every other bit is ignored.
// - One search is one pcre2_match over the whole text: the text is never
//   read again per start position, so a search costs what PCRE2's own
//   search costs. RegexLimits bound each match attempt (one start
//   position): an attempt that would backtrack without end fails the
//   search with kRegexErrorMatchLimit (or the depth or heap error). A
//   pattern whose every attempt is costly but within the limits still
//   costs that much at every start position: callers that search texts of
//   outside input with many patterns bound the whole by time (the rule
//   engine's and the content conditions' budgets per message).
// - Thread safety: a compiled pattern is read-only after RegComp and may
//   be searched by any number of threads at once. The state of a search
//   (match context with its limits, JIT stack, match data) belongs to that
//   search alone; it is taken from a pool of such states and given back
//   (base/reuse_pool.h), so no thread keeps one of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace base {

// Flag bits of RegComp and RegMatch.
inline constexpr int kRegexBase = 0x100;      // passed in every call; no effect
inline constexpr int kRegexCaseless = 1;      // rule option 'i'
inline constexpr int kRegexMultiline = 4;     // rule option 'm': ^ and $ at line ends too
inline constexpr int kRegexDotAll = 8;        // rule option 's': '.' matches LF too
inline constexpr int kRegexCrlf = 0x10;       // CR LF, a lone CR and LF all end lines ('^', '$', '.')

// Results of RegExecute besides 1 (match) and 0 (no match).
inline constexpr int kRegexErrorMatchLimit = -47;  // PCRE2_ERROR_MATCHLIMIT
inline constexpr int kRegexErrorDepthLimit = -53;  // PCRE2_ERROR_DEPTHLIMIT
inline constexpr int kRegexErrorHeapLimit = -63;   // PCRE2_ERROR_HEAPLIMIT
inline constexpr int kRegexErrorNoPattern = -100;  // RegExecute of a null handle

// Bounds of one match attempt (one start position of a search). The
// defaults are far above what ordinary patterns need and stop an exploding
// attempt within milliseconds.
struct RegexLimits {
  uint32_t match_limit = 1'000'000;  // backtracking steps of one attempt
  uint32_t depth_limit = 100'000;    // nested backtracking frames (without JIT)
  uint32_t heap_limit_kib = 64 * 1024;
  // Compile for PCRE2's JIT where the platform has it: searches run
  // several times faster, a compile costs several times more, so it pays
  // for patterns kept and searched often (the rule engine's). Without it
  // (or where the JIT cannot take a pattern) PCRE2's interpreter runs,
  // with the same results.
  bool jit = false;
};

// A compiled pattern; opaque, owned by the caller until RegFreePattern.
struct RegexPattern;

// Compiles `pattern` with `flags`: in UTF-8 mode when the pattern is valid
// UTF-8, else in byte mode. Returns the pattern, or nullptr when it does
// not compile (syntax error, nesting too deep, out of memory). The limits
// are kept with the pattern and apply to every RegExecute of it.
RegexPattern* RegComp(std::string_view pattern, int flags, const RegexLimits& limits = {});

// Searches `text` for the pattern: 1 when it matches, 0 when it does not,
// a negative code when the search failed (kRegexErrorMatchLimit and the
// other limit errors, kRegexErrorNoPattern for nullptr, or another PCRE2
// error code). Callers that only ask "did it match" compare with 1.
int RegExecute(const RegexPattern* pattern, std::string_view text);

// The part of RegExecute whose match attempts start at byte offsets
// `first` to `last` of `text` (both included; in UTF-8 mode from the start
// of the character holding `first`): 1 when one of them matches, 0 when
// none does, a negative code as RegExecute. Each attempt sees the whole
// text (lookbehinds and \b before `first`, lookaheads and $ after
// `last`), so an attempt here matches exactly when the same attempt of
// RegExecute does. 0 when `first` is past `last` or past the text's end.
int RegExecuteWithin(const RegexPattern* pattern, std::string_view text, size_t first, size_t last);

// Whether RegExecute of `pattern` runs JIT-compiled code (false for
// nullptr). For tests and diagnostics.
bool RegUsesJit(const RegexPattern* pattern);

// Whether `pattern` compiled in byte mode (its text is not UTF-8).
bool RegIsByteMode(const RegexPattern* pattern);

// Releases a pattern from RegComp; nullptr is ignored.
void RegFreePattern(RegexPattern* pattern);

// One-shot: compiles `pattern`, searches `text`, frees the pattern. True
// only when the search gave 1; false also when the pattern does not
// compile or the search fails on a limit.
bool RegMatch(std::string_view pattern, std::string_view text, int flags, const RegexLimits& limits = {});

}  // namespace base
