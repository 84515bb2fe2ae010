/*
 * String helpers that work on bytes and treat text as UTF-8 only where characters matter. Case
 * folding covers single bytes and keeps lengths, so the comparisons can match sizes first and the
 * searches can slide a window of fixed size. The UTF-8 part has a lenient length check for cutting
 * and a strict decoder, which the trimming uses together with a table of blank and format
 * characters. Malformed bytes are kept as single units instead of failing the call.
 */
#include "base/ascii.h"

#include <algorithm>
#include <utility>

namespace base {

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

std::string UpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiUpper(c);
  return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  // The size test must come first, because std::equal reads as many characters of b as a has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualsNoCase(s.substr(0, prefix.size()), prefix);
}

bool EndsWithNoCase(std::string_view s, std::string_view suffix) {
  // Without the size test the subtraction would wrap for a suffix longer than s. An empty suffix
  // matches.
  return s.size() >= suffix.size() && EqualsNoCase(s.substr(s.size() - suffix.size()), suffix);
}

// Positions count from 1, and 0 means not found. Pos("b", "abcb", 3) searches from index 2, finds
// index 3 and returns 4. An empty needle is not found.
size_t Pos(std::string_view needle, std::string_view hay, size_t from) {
  if (from < 1) from = 1;
  if (needle.empty() || from > hay.size()) return 0;
  size_t at = hay.find(needle, from - 1);
  return at == std::string_view::npos ? 0 : at + 1;
}

size_t PosNoCase(std::string_view needle, std::string_view hay, size_t from) {
  if (from < 1) from = 1;
  if (needle.empty() || from > hay.size() || needle.size() > hay.size()) return 0;
  // Compares a window at each start, so the cost grows with both lengths; the bound keeps the last
  // window inside hay.
  for (size_t i = from - 1; i + needle.size() <= hay.size(); ++i) {
    if (EqualsNoCase(hay.substr(i, needle.size()), needle)) return i + 1;
  }
  return 0;
}

namespace {

// Length of the well-formed UTF-8 sequence that starts at s[i], or 1 for a
// byte that does not start one (so it stands alone).
size_t SequenceLength(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length. This is looser than Utf8SequenceAt: overlong forms
  // and surrogates still count as one sequence.
  size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (len == 1 || i + len > s.size()) return 1;
  for (size_t k = 1; k < len; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return len;
}

}  // namespace

// Returns a view into s, so the caller must keep that storage alive. "a" followed by the bytes C3
// A9, cut to 2, gives "a", since the two-byte character would end at 3.
std::string_view Utf8Cut(std::string_view s, size_t capacity) {
  if (s.size() <= capacity) return s;
  size_t end = 0;
  while (end < capacity) {
    size_t len = SequenceLength(s, end);
    if (end + len > capacity) break;
    end += len;
  }
  return s.substr(0, end);
}

// Returns the length, or 0 for malformed input. The index must be inside s. After a 0, cp may hold
// a partial value and must not be used.
size_t Utf8SequenceAt(std::string_view s, size_t i, uint32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t n;
  uint32_t min;
  // C0 and C1 could only begin overlong forms, and bytes above F4 only values past U+10FFFF, so
  // they are refused as lead bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, min = 0x80, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, min = 0x800, cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, min = 0x10000, cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // The minimum rejects overlong forms: E0 80 80 decodes to 0, below 0x800. ED A0 80 gives 0xD800,
  // a surrogate, and is refused too.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// The value is not checked, so the caller must pass a valid code point. 0xE9 becomes C3 A9: 0xC0 |
// 3, then 0x80 | 0x29.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

namespace {
// The cast matters where char is signed: bytes from 0x80 up would be negative and count as control
// bytes.
constexpr bool IsControlByte(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }
}  // namespace

bool HasControlBytes(std::string_view text) {
  for (char c : text) {
    if (IsControlByte(c)) return true;
  }
  return false;
}

// A tab becomes the four characters \x09. Backslashes already in the text are not escaped, so the
// result cannot be turned back reliably.
std::string ShowControlBytes(std::string_view text) {
  if (!HasControlBytes(text)) return std::string(text);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    if (!IsControlByte(c)) {
      out.push_back(c);
      continue;
    }
    const auto b = static_cast<unsigned char>(c);
    out += "\\x";
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

bool IsBlankOrFormat(uint32_t cp) {
  // White space and general category Cf, ranges in code point order.
  static constexpr std::pair<uint32_t, uint32_t> kRanges[] = {
      {0x9, 0xD},         {0x1C, 0x20},       {0x85, 0x85},       {0xA0, 0xA0},       {0xAD, 0xAD},
      {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},     {0x70F, 0x70F},     {0x890, 0x891},
      {0x8E2, 0x8E2},     {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
      {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
      {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
      {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
  };
  // The early exit relies on the table being sorted: 0x41 passes the first two ranges and stops at
  // 0x85. A new range must go in at its place.
  for (const auto& [low, high] : kRanges) {
    if (cp < low) return false;
    if (cp <= high) return true;
  }
  return false;
}

// Scans forward, because characters are decoded from their lead byte. With "." in `also`, "a.b. "
// becomes "a.b": the inner dot stays since b follows it.
std::string_view TrimTrailingBlanksAndFormats(std::string_view name, std::string_view also) {
  size_t keep = 0;  // the end of the last character that stays
  for (size_t i = 0; i < name.size();) {
    uint32_t cp = 0;
    const size_t len = Utf8SequenceAt(name, i, cp);
    if (len == 0) {
      // A malformed byte counts as content, so it and everything before it stay.
      keep = ++i;
      continue;
    }
    i += len;
    // `also` is matched for ASCII only. Without the 0x80 test, the cast would turn U+012E into
    // 0x2E, a dot.
    if (!IsBlankOrFormat(cp) && (cp >= 0x80 || also.find(static_cast<char>(cp)) == std::string_view::npos)) keep = i;
  }
  return name.substr(0, keep);
}

}  // namespace base
