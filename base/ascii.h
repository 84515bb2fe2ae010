// ascii.h - ASCII-only case handling, the "position of" rule, UTF-8 safe cuts,
// the UTF-8 form of a code point and control bytes shown escaped.
//
// Texts are byte strings (UTF-8 where they are text at all). Letter case is
// mapped for A-Z and a-z only, everywhere in the system, so that results do
// not depend on a locale. Positions are 1-based and 0 means "not found", as
// the stored formats and their callers count them; an empty needle is found
// nowhere (unlike std::string::find("")).
//
//   if (EqualsNoCase(key, "InstallDir")) ...
//   size_t p = Pos("@", address);          // 0 when there is none
//   std::string_view cut = Utf8Cut(name, 63);  // never splits a sequence
//   AppendUtf8(out, 0xFC);                  // appends "\xC3\xBC"
//   ShowControlBytes("a\x1B[2Jb");          // "a\\x1B[2Jb"
//
// All functions are pure and thread-safe; views returned point into the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

constexpr char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }
constexpr char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - ('a' - 'A')) : c; }
constexpr bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
constexpr bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// Copies of `s` with A-Z mapped to a-z (or a-z to A-Z); other bytes unchanged.
std::string LowerAscii(std::string_view s);
std::string UpperAscii(std::string_view s);

// Equality and prefix/suffix tests ignoring ASCII letter case.
bool EqualsNoCase(std::string_view a, std::string_view b);
bool StartsWithNoCase(std::string_view s, std::string_view prefix);
bool EndsWithNoCase(std::string_view s, std::string_view suffix);

// 1-based position of the first `needle` in `hay` at or after position
// `from` (1 = the start); 0 when not found, when `needle` is empty or when
// `from` lies past the end. A `from` below 1 counts as 1.
size_t Pos(std::string_view needle, std::string_view hay, size_t from = 1);
// As Pos, comparing without ASCII letter case.
size_t PosNoCase(std::string_view needle, std::string_view hay, size_t from = 1);

// The longest prefix of `s` of at most `capacity` bytes that does not end
// inside a UTF-8 sequence. Bytes that are not part of a well-formed
// sequence count as single characters, so binary text is cut at `capacity`.
std::string_view Utf8Cut(std::string_view s, size_t capacity);

// The length of the well-formed UTF-8 sequence that starts at s[i] (1 to
// 4), with its code point in `cp`; 0 for a byte that starts none: a
// continuation byte, a sequence cut short, an overlong form, a surrogate or
// a value above U+10FFFF (RFC 3629).
size_t Utf8SequenceAt(std::string_view s, size_t i, uint32_t& cp);

// Appends the UTF-8 form of code point `cp` (1 to 4 bytes) to `out`.
// Surrogates are written as three bytes like any other code point below
// U+10000; values above U+10FFFF are not refused, so callers pass only code
// points they have checked.
void AppendUtf8(std::string& out, uint32_t cp);

// `text` with every control byte (0x00 to 0x1F and 0x7F: NUL, TAB, CR, LF,
// ESC, DEL, ...) written as "\x" and two upper-case hexadecimal digits, so
// that text from outside written into a log line or an envelope file shows
// what it holds and can neither end the line nor act on a terminal. Every
// other byte, UTF-8 sequences included, stays as it is.
std::string ShowControlBytes(std::string_view text);
// True when `text` holds a byte that ShowControlBytes would escape.
bool HasControlBytes(std::string_view text);

// True when code point `cp` is white space (Unicode White_Space, and what
// Python's str.isspace takes besides: U+001C to U+001F) or a format
// character (general category Cf: soft hyphen, zero-width and direction
// marks, U+FEFF, tags, ...): none of them shows at the end of a name.
bool IsBlankOrFormat(uint32_t cp);
// `name` without the white space and format characters (IsBlankOrFormat),
// and the ASCII bytes of `also`, at its end, read as UTF-8; a byte that is
// not part of a well-formed sequence ends the trim. Linear. A view into
// `name`.
std::string_view TrimTrailingBlanksAndFormats(std::string_view name, std::string_view also = {});

}  // namespace base
