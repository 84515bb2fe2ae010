/*
 * Reads items out of delimited lists and searches, cuts, pads, trims and matches byte strings, and
 * it formats dates. List access runs through GetDelimitedItem, trimming through two templates that
 * take a byte test, and mask matching through MatchWildcard, which prepares the mask before
 * GlobMatch walks it. Date output rests on TryFormatDateTime, whose nullopt its two callers turn
 * into a fallback text. Inside the functions text travels as views into the caller's bytes and is
 * copied once a result is returned or stored.
 */
#include "base/string_unit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/ascii.h"

namespace base {

namespace {

// Without the cast, bytes from 128 up would be negative where char is signed and would pass the
// test, so UTF-8 letters would be trimmed away.
bool IsTrimByte(char ch) { return static_cast<unsigned char>(ch) <= 32; }
bool IsWhiteSpace(char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; }

template <typename Pred>
std::string_view TrimViewLeft(std::string_view s, Pred pred) {
  size_t i = 0;
  while (i < s.size() && pred(s[i])) ++i;
  // When every byte passes `pred`, i equals s.size(); substr accepts that position and gives an
  // empty view.
  return s.substr(i);
}

template <typename Pred>
std::string_view TrimViewRight(std::string_view s, Pred pred) {
  // n is the number of bytes kept. Testing n > 0 first stops s[n - 1] from indexing before the
  // start.
  size_t n = s.size();
  while (n > 0 && pred(s[n - 1])) --n;
  return s.substr(0, n);
}

}  // namespace

// The result points into the bytes of `s` and must not outlive them.
std::string_view TrimView(std::string_view s) { return TrimViewRight(TrimViewLeft(s, IsTrimByte), IsTrimByte); }

namespace {

// `s` with every run of `delim` shortened to one `delim`.
std::string CollapseRuns(std::string_view s, char delim) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Skips a delimiter when another follows, so the last one of a run is kept: in "a;;;b" indexes
    // 1 and 2 are dropped and 3 stays.
    if (s[i] == delim && i + 1 < s.size() && s[i + 1] == delim) continue;
    out.push_back(s[i]);
  }
  return out;
}

// Standard wildcard matching ('*' any run, '?' one byte), iterative with
// backtracking to the last star only: a later star can always absorb what an
// earlier star would have absorbed, so earlier stars never need revisiting.
// Worst case O(length(s) * length(mask)).
bool GlobMatch(std::string_view s, std::string_view mask) {
  // i is the next text byte and j the next mask byte to compare.
  size_t i = 0, j = 0;
  size_t star = std::string_view::npos;  // mask position of the last star seen
  size_t star_i = 0;                     // text position that star is matched up to
  while (i < s.size()) {
    // The star is tested before the literal comparison, so a '*' in the mask stays a wildcard even
    // when the text has a '*' at that place.
    if (j < mask.size() && mask[j] == '*') {
      star = j++;
      star_i = i;
    } else if (j < mask.size() && (mask[j] == '?' || mask[j] == s[i])) {
      ++i;
      ++j;
    } else if (star != std::string_view::npos) {
      // A mismatch makes the last star take one more byte and restarts the mask behind it. With
      // "abcbxd" and "*b?d", the first 'b' leads to 'd' against 'b' at i = 3; the star grows until
      // it covers "abc", and "bxd" then fits.
      j = star + 1;
      i = ++star_i;
    } else {
      return false;
    }
  }
  while (j < mask.size() && mask[j] == '*') ++j;
  // Stars left over match the empty rest of the text; any other leftover mask byte means no match.
  return j == mask.size();
}

constexpr const char* kShortMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kLongMonths[12] = {"January", "February", "March",     "April",   "May",      "June",
                                         "July",    "August",   "September", "October", "November", "December"};
constexpr const char* kShortDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kLongDays[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// `width` is a minimum filled with zeros, so 7 at width 2 gives "07" and 12 at width 1 gives "12".
void AppendNumber(std::string& out, int value, int width) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*d", width, value);
  out += buf;
}

}  // namespace

// Counts delimiters until `index` of them have passed, moving `start` behind each. For "a; b ;c"
// and index 1 the delimiter at 1 sets start to 2, the one at 5 becomes `end`, and the cut " b " is
// trimmed to "b".
std::string GetDelimitedItem(std::string_view s, int index, bool collapse, char delim, bool to_end, bool no_trim,
                             Edition edition) {
  if (s.empty()) return "";
  // Declared outside the branch because `text` may view into it until the item is copied.
  std::string collapsed;
  std::string_view text = s;
  if (collapse) {
    // Collapsing comes before trimming, so " ;;a" becomes " ;a" and then ";a", whose item 0 is
    // empty.
    collapsed = CollapseRuns(s, delim);
    text = collapsed;
  }
  if (!no_trim) {
    text = TrimView(text);
    if (text.empty()) return "";
  }
  size_t start = 0;
  size_t end = std::string_view::npos;
  int count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != delim) continue;
    if (count == index) {
      end = i;
      break;
    }
    start = i + 1;
    ++count;
  }
  // Fewer delimiters than `index` leave count short, and a negative index can never equal it; both
  // end here.
  if (count != index) return "";
  // A delimiter in the last place makes start equal to text.size(), which substr turns into an
  // empty item.
  std::string_view item =
      (to_end || end == std::string_view::npos) ? text.substr(start) : text.substr(start, end - start);
  if (edition == Edition::kTarnollCom) return std::string(item);
  return std::string(TrimView(item));
}

std::string StrIndex(std::string_view s, int index, char delim, bool to_end, bool no_trim) {
  return GetDelimitedItem(s, index, false, delim, to_end, no_trim);
}

std::string StrIndexCollapsed(std::string_view s, int index, char delim, bool to_end, bool no_trim) {
  return GetDelimitedItem(s, index, true, delim, to_end, no_trim);
}

std::string CopyFromTo(std::string_view s, int from, int to) {
  // Computed in 64 bits because INT32_MIN to INT32_MAX would overflow an int, and before `from` is
  // raised to 1, so from = -2 and to = 1 still give four bytes.
  int64_t length = static_cast<int64_t>(to) - from + 1;
  if (length <= 0) return "";
  if (from < 1) from = 1;
  // substr throws for a start beyond the end, so this must come first; an overlong length it
  // simply cuts.
  if (static_cast<size_t>(from) > s.size()) return "";
  return std::string(s.substr(static_cast<size_t>(from) - 1, static_cast<size_t>(length)));
}

void StrReplace(std::string& s, std::string_view old_text, std::string_view new_text, bool case_sensitive,
                bool replace_all) {
  // An empty old_text would be found at the same place again and again, and the loop below would
  // not advance.
  if (old_text.empty() || old_text.size() > s.size()) return;
  auto find_from = [&](size_t from) -> size_t {
    if (case_sensitive) return s.find(old_text, from);
    // PosNoCase is used with 1-based positions and 0 for "none"; this converts to the offsets and
    // npos of std::string::find.
    size_t p = PosNoCase(old_text, s, from + 1);
    return p == 0 ? std::string::npos : p - 1;
  };
  size_t hit = find_from(0);
  if (hit == std::string::npos) return;
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  // Copies the gap before each hit, then the new text, and searches on behind the old one. "aaa"
  // with "aa" to "b" hits at 0, continues at 2 and ends as "ba". `s` itself stays unchanged until
  // the final move.
  while (hit != std::string::npos) {
    out.append(s, pos, hit - pos);
    out.append(new_text);
    pos = hit + old_text.size();
    if (!replace_all) break;
    hit = find_from(pos);
  }
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

size_t RPosChar(char ch, std::string_view s) {
  size_t p = s.rfind(ch);
  return p == std::string_view::npos ? 0 : p + 1;
}

size_t RPosStr(std::string_view sub, std::string_view s) {
  // rfind reports an empty text at s.size(), which would otherwise come out as a position past the
  // end.
  if (sub.empty()) return 0;
  size_t p = s.rfind(sub);
  return p == std::string_view::npos ? 0 : p + 1;
}

size_t PosFromTo(std::string_view sub, std::string_view s, int from, int to) {
  if (sub.empty() || s.empty()) return 0;
  if (from < 1) from = 1;
  // A negative `to` is not adjusted here; since `from` is at least 1, the next check returns 0 for
  // it.
  if (to == 0 || (to > 0 && static_cast<size_t>(to) > s.size())) {
    to = static_cast<int>(std::min<size_t>(s.size(), INT32_MAX));
  }
  if (to < from) return 0;
  size_t p = s.find(sub, static_cast<size_t>(from) - 1);
  // Only the start of the match is held to `to`: "cb" in "abcb" with to = 3 gives 3, although it
  // ends at 4.
  if (p == std::string_view::npos || p + 1 > static_cast<size_t>(to)) return 0;
  return p + 1;
}

std::optional<std::string> TryFormatDateTime(std::string_view format, DateTime dt) {
  static const double kFirst = *EncodeDate(1, 1, 1);
  static const double kPastLast = *EncodeDate(9999, 12, 31) + 1.0;
  // The bounds are half-open, so all of 31 December 9999 is accepted. NaN compares false with both
  // and needs the isfinite test.
  if (!std::isfinite(dt) || dt < kFirst || dt >= kPastLast) return std::nullopt;
  DateParts p = DecodeDateTime(dt);
  if (p.year > 9999) return std::nullopt;  // the last milliseconds rounded into year 10000

  std::string out;
  char last_letter = 0;
  size_t i = 0;
  while (i < format.size()) {
    char ch = format[i];
    if (ch == '\'') {
      size_t close = format.find('\'', i + 1);
      if (close == std::string_view::npos) close = format.size();
      // Quoted text leaves last_letter alone, so in "hh'h'mm" the mm is still the minute. An
      // unclosed quote puts i past the end and stops the loop.
      out.append(format.substr(i + 1, close - i - 1));
      i = close + 1;
      continue;
    }
    if (!IsAsciiLetter(ch)) {
      out.push_back(ch);
      ++i;
      continue;
    }
    char token = AsciiUpper(ch);
    size_t run = 1;
    while (i + run < format.size() && AsciiUpper(format[i + run]) == token) ++run;
    // last_letter then becomes 'N', so in "hh:mm mm" the first mm is the minute and the second the
    // month.
    if (token == 'M' && last_letter == 'H') token = 'N';
    last_letter = token;
    switch (token) {
      case 'Y':
        if (run <= 2) {
          AppendNumber(out, p.year % 100, 2);
        } else {
          AppendNumber(out, p.year, 4);
        }
        break;
      case 'M':
        if (run == 1) {
          AppendNumber(out, p.month, 1);
        } else if (run == 2) {
          AppendNumber(out, p.month, 2);
        } else if (run == 3) {
          out += kShortMonths[p.month - 1];
        } else {
          out += kLongMonths[p.month - 1];
        }
        break;
      case 'D':
        if (run == 1) {
          AppendNumber(out, p.day, 1);
        } else if (run == 2) {
          AppendNumber(out, p.day, 2);
        } else if (run == 3) {
          // day_of_week counts from 1 for Sunday, while the table starts at 0.
          out += kShortDays[p.day_of_week - 1];
        } else {
          out += kLongDays[p.day_of_week - 1];
        }
        break;
      case 'H': AppendNumber(out, p.hour, run == 1 ? 1 : 2); break;
      case 'N': AppendNumber(out, p.minute, run == 1 ? 1 : 2); break;
      case 'S': AppendNumber(out, p.second, run == 1 ? 1 : 2); break;
      default:
        out.append(format.substr(i, run));  // not a format letter: copied
        break;
    }
    i += run;
  }
  return out;
}

std::string FormatDateTime(std::string_view format, DateTime dt) {
  std::optional<std::string> r = TryFormatDateTime(format, dt);
  // An empty format gives "" as well; callers who must tell failure apart need TryFormatDateTime.
  return r ? std::move(*r) : std::string();
}

std::string ExpandQuotedDateFormat(std::string_view s) {
  size_t open = s.find('"');
  if (open == std::string_view::npos) return std::string(s);
  size_t close = s.find('"', open + 1);
  std::string_view section =
      close == std::string_view::npos ? s.substr(open + 1) : s.substr(open + 1, close - open - 1);
  std::string_view format = TrimView(section);
  std::optional<std::string> formatted = TryFormatDateTime(format, LocalNow());
  std::string out(s.substr(0, open));
  out += formatted ? *formatted : std::string(format);
  if (close != std::string_view::npos) out.append(s.substr(close + 1));
  return out;
}

bool SplitString(std::string_view s, char delim, std::vector<std::string>& items, bool trim_items) {
  // `s` must not view into an element of `items`, because clearing destroys those strings before
  // they are read.
  items.clear();
  if (s.empty()) return false;
  auto add = [&](std::string_view item) {
    if (trim_items) {
      item = TrimView(item);
      if (item.empty()) return;
    }
    items.emplace_back(item);
  };
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != delim) continue;
    add(s.substr(start, i - start));
    start = i + 1;
  }
  // After a trailing delimiter start equals s.size() and nothing is added, whereas
  // GetDelimitedItem counts an empty last item there.
  if (start < s.size()) add(s.substr(start));
  return true;
}

std::vector<std::string> SplitTextLines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    // Must come before remove_prefix: npos + 1 wraps to 0, so the text would not shrink and the
    // loop would not end.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

bool MatchWildcard(std::string_view s, std::string_view mask) {
  if (mask.find_first_of("*?") == std::string_view::npos) return s == mask;
  // Once the text is used up, the rest of the mask matches only when it is
  // empty or exactly "*" ("**" fails). That differs from plain globbing only
  // for a mask ending in two or more stars, which then needs at least one
  // byte for its trailing stars: "x**" means "x?*".
  size_t stars = 0;
  while (stars < mask.size() && mask[mask.size() - 1 - stars] == '*') ++stars;
  if (stars >= 2) {
    std::string rewritten(mask.substr(0, mask.size() - stars));
    rewritten += "?*";
    return GlobMatch(s, rewritten);
  }
  return GlobMatch(s, mask);
}

bool EndsWithStr(std::string_view suffix, std::string_view buffer) {
  // Guards the subtraction below, which would wrap for a shorter buffer.
  if (buffer.size() < suffix.size()) return false;
  std::string_view tail = buffer.substr(buffer.size() - suffix.size());
  for (size_t i = 0; i < suffix.size(); ++i) {
    if (suffix[i] != tail[i]) return false;
    if (suffix[i] == '\0') return true;  // a NUL in both ends the comparison
  }
  return true;
}

std::string PadLeft(std::string_view s, uint16_t len, char ch) {
  // Both pads cut by keeping the start, so PadLeft("12345", 3, '0') is "123".
  if (s.size() >= len) return std::string(s.substr(0, len));
  std::string out(len - s.size(), ch);
  out.append(s);
  return out;
}

std::string PadRight(std::string_view s, uint16_t len, char ch) {
  if (s.size() >= len) return std::string(s.substr(0, len));
  std::string out(s);
  out.append(len - s.size(), ch);
  return out;
}

std::string Trim(std::string_view s) { return std::string(TrimView(s)); }
std::string TrimLeft(std::string_view s) { return std::string(TrimViewLeft(s, IsTrimByte)); }
std::string TrimRight(std::string_view s) { return std::string(TrimViewRight(s, IsTrimByte)); }
std::string TrimWS(std::string_view s) {
  return std::string(TrimViewRight(TrimViewLeft(s, IsWhiteSpace), IsWhiteSpace));
}
std::string TrimRightWS(std::string_view s) { return std::string(TrimViewRight(s, IsWhiteSpace)); }

}  // namespace base
