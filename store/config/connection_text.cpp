#include "store/config/connection_text.h"

#include <algorithm>

#include "base/ascii.h"

namespace store {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  const char l = base::AsciiLower(c);
  return l >= 'a' && l <= 'f' ? l - 'a' + 10 : -1;
}

// The byte a "%XX" escape at `at` of `c` stands for; -1 when there is none.
int EscapedByte(std::string_view c, size_t at) {
  if (at + 2 >= c.size() || c[at] != '%') return -1;
  const int hi = HexDigit(c[at + 1]), lo = HexDigit(c[at + 2]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

// Where `word` (lower case) ends when it begins at `at` of `c`: each letter
// plain (any ASCII case) or as a "%XX" escape, the way libpq decodes the
// parameter names of a URI. npos when it does not begin there.
size_t WordEnd(std::string_view c, size_t at, std::string_view word) {
  size_t p = at;
  for (char want : word) {
    if (p >= c.size()) return std::string_view::npos;
    if (base::AsciiLower(c[p]) == want) {
      ++p;
    } else if (const int b = EscapedByte(c, p); b >= 0 && base::AsciiLower(static_cast<char>(b)) == want) {
      p += 3;
    } else {
      return std::string_view::npos;
    }
  }
  return p;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// How a key word stands: after what, and where its value ends.
enum class KeyPlace {
  kNone,
  kQuery,    // "?password=" or "&password=": the value ends at "&"
  kKeyword,  // libpq key/value (after a blank, ":" or the start): blanks around "=", the value ends at a blank
  kList,     // after ";" or ",": the value ends at a blank, ";", "," or "&"
};

KeyPlace PlaceAfter(char before, ConnectionForms forms) {
  if (before == '?' || before == '&') return KeyPlace::kQuery;
  if (IsBlank(before) || before == ':') return KeyPlace::kKeyword;
  if (forms == ConnectionForms::kAnyKeyList && (before == ';' || before == ',')) return KeyPlace::kList;
  return KeyPlace::kNone;
}

bool EndsListValue(char c) { return IsBlank(c) || c == ';' || c == ',' || c == '&'; }

}  // namespace

std::string PercentDecoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const int b = EscapedByte(s, i);
    if (b < 0) {
      out += s[i];
    } else {
      out += static_cast<char>(b);
      i += 2;
    }
  }
  return out;
}

std::vector<ConnectionPasswordSpan> ConnectionPasswordSpans(std::string_view c, ConnectionForms forms) {
  std::vector<ConnectionPasswordSpan> spans;
  for (size_t scheme = c.find("://"); scheme != std::string_view::npos; scheme = c.find("://", scheme + 3)) {
    const size_t start = scheme + 3;
    size_t auth_end = start;
    while (auth_end < c.size() && c[auth_end] != '/' && c[auth_end] != '?' && !IsBlank(c[auth_end])) ++auth_end;
    const size_t at = c.substr(0, auth_end).rfind('@');
    if (at == std::string_view::npos || at < start) continue;
    const size_t colon = c.find(':', start);
    if (colon == std::string_view::npos || colon > at) continue;
    spans.push_back({colon + 1, at, false});
  }
  // libpq knows "password" only; other drivers' key lists also "pwd".
  static constexpr std::string_view kWords[] = {"password", "pwd"};
  const size_t words = forms == ConnectionForms::kAnyKeyList ? 2 : 1;
  for (size_t at = 0; at < c.size(); ++at) {
    const KeyPlace place = PlaceAfter(at == 0 ? ' ' : c[at - 1], forms);
    if (place == KeyPlace::kNone) continue;
    size_t p = std::string_view::npos;
    for (size_t w = 0; w < words && p == std::string_view::npos; ++w) p = WordEnd(c, at, kWords[w]);
    if (p == std::string_view::npos) continue;
    const bool blanks = place != KeyPlace::kQuery;
    if (blanks) {
      while (p < c.size() && IsBlank(c[p])) ++p;
    }
    if (p >= c.size() || c[p] != '=') continue;
    ++p;
    if (blanks) {
      while (p < c.size() && IsBlank(c[p])) ++p;
    }
    size_t end = p;
    bool quoted = false;
    if (place == KeyPlace::kQuery) {
      while (end < c.size() && c[end] != '&') ++end;
    } else if (p < c.size() && c[p] == '\'') {
      quoted = true;
      end = p + 1;
      while (end < c.size() && c[end] != '\'') end += c[end] == '\\' ? 2 : 1;
      end = std::min(end + 1, c.size());
    } else if (place == KeyPlace::kList) {
      while (end < c.size() && !EndsListValue(c[end])) ++end;
    } else {
      while (end < c.size() && !IsBlank(c[end])) ++end;
    }
    if (end > p) spans.push_back({p, end, quoted});
  }
  return spans;
}

std::string ConnectionWithPasswordsAs(std::string_view connection, std::string_view mark, ConnectionForms forms) {
  std::vector<ConnectionPasswordSpan> spans = ConnectionPasswordSpans(connection, forms);
  std::sort(spans.begin(), spans.end(),
            [](const ConnectionPasswordSpan& a, const ConnectionPasswordSpan& b) { return a.begin < b.begin; });
  std::string out;
  size_t from = 0;
  for (size_t i = 0; i < spans.size();) {
    // Spans that overlap go as one: nothing of either stays.
    size_t begin = spans[i].begin, end = spans[i].end;
    for (++i; i < spans.size() && spans[i].begin < end; ++i) end = std::max(end, spans[i].end);
    out.append(connection.substr(from, begin - from));
    out += mark;
    from = end;
  }
  out.append(connection.substr(std::min(from, connection.size())));
  return out;
}

}  // namespace store
