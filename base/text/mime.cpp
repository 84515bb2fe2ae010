// mime.cpp - header decoding, parameters, addresses, charsets, URLs, UTF-16,
// HTML-to-text and RFC 822 dates. See mime.h for the contracts.
#include "base/text/mime.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>

#include "base/ascii.h"
#include "base/clock.h"
#include "base/codecs/base64.h"
#include "base/numbers.h"
#include "base/string_unit.h"
#include "base/text/xml.h"

namespace base {

namespace {

constexpr size_t npos = std::string_view::npos;

constexpr bool IsWhite(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool AllWhite(std::string_view s) {
  for (char c : s) {
    if (!IsWhite(c)) return false;
  }
  return true;
}

// ------------------------------------------------------ charset conversion

// Characters of charset names as iconv takes them; anything else (notably
// '/', which would add iconv options) makes the name unknown.
constexpr bool IsCharsetNameChar(char c) {
  return IsAsciiLetter(c) || IsAsciiDigit(c) || c == '-' || c == '_' || c == '.' || c == ':' || c == '(' ||
         c == ')' || c == '+';
}

// The bytes of an encoded word in UTF-8: converted with iconv from
// `charset`, kept as they are for UTF-8, US-ASCII and unknown charsets, and
// byte by byte wherever iconv cannot convert.
std::string ToUtf8(std::string bytes, std::string_view charset, const MimeLimits& limits) {
  size_t star = charset.find('*');  // RFC 2231 language suffix
  if (star != npos) charset = charset.substr(0, star);
  if (charset.empty() || charset.size() > limits.max_charset_bytes) return bytes;
  for (char c : charset) {
    if (!IsCharsetNameChar(c)) return bytes;
  }
  std::string norm = NormalizeCharsetName(charset);
  if (norm == "utf8" || norm == "usascii" || norm == "ascii") return bytes;
  std::string name(charset);
  iconv_t cd = iconv_open("UTF-8", name.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return bytes;

  std::string out;
  out.reserve(bytes.size() * 2 + 16);
  char buf[1024];
  char* in = bytes.data();
  size_t in_left = bytes.size();
  bool flushed = false;
  while (true) {
    char* o = buf;
    size_t o_left = sizeof(buf);
    size_t rc;
    if (in_left > 0) {
      rc = iconv(cd, &in, &in_left, &o, &o_left);
    } else {
      rc = iconv(cd, nullptr, nullptr, &o, &o_left);  // the closing shift sequence
      flushed = true;
    }
    int err = errno;
    out.append(buf, static_cast<size_t>(o - buf));
    if (rc != static_cast<size_t>(-1)) {
      if (flushed) break;
      continue;
    }
    if (err == E2BIG) continue;
    if (err == EILSEQ && in_left > 0) {  // keep the byte, go on after it
      out.push_back(*in);
      ++in;
      --in_left;
      continue;
    }
    // EINVAL (sequence cut off at the end) or anything else: keep the rest.
    out.append(in, in_left);
    break;
  }
  iconv_close(cd);
  return out;
}

// ------------------------------------------------------------------- HTML

// `s` with every occurrence of `from` (compared without ASCII case)
// replaced by `to`, scanning left to right. The text between occurrences
// is copied a run at a time: only a byte that may begin `from` is looked
// at more closely.
std::string ReplaceAllNoCase(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  const char lower = AsciiLower(from[0]), upper = AsciiUpper(from[0]);
  const auto may_begin = [&](char c) { return c == lower || c == upper; };
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const size_t at =
        static_cast<size_t>(std::find_if(s.begin() + static_cast<std::ptrdiff_t>(i), s.end(), may_begin) - s.begin());
    out.append(s.substr(i, at - i));
    if (at == s.size()) break;
    if (s.size() - at >= from.size() && EqualsNoCase(s.substr(at, from.size()), from)) {
      out.append(to);
      i = at + from.size();
    } else {
      out.push_back(s[at]);
      i = at + 1;
    }
  }
  return out;
}

// ------------------------------------------------------------------ dates

constexpr std::array<std::string_view, 7> kDayNames = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Day of the week (0 = Sunday) of a proleptic Gregorian date; any ints.
int WeekDay(int64_t year, int64_t month, int64_t day) {
  // Days from 1970-01-01 (H. Hinnant's days_from_civil), then 1970-01-01 was a Thursday.
  year -= month <= 2 ? 1 : 0;
  int64_t era = (year >= 0 ? year : year - 399) / 400;
  int64_t yoe = year - era * 400;
  int64_t mp = (month + 9) % 12;
  if (mp < 0) mp += 12;
  int64_t doy = (153 * mp + 2) / 5 + day - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  int64_t days = era * 146097 + doe - 719468;
  int64_t wd = (days + 4) % 7;
  return static_cast<int>(wd < 0 ? wd + 7 : wd);
}

int64_t FloorSeconds(std::chrono::system_clock::time_point tp) {
  return std::chrono::floor<std::chrono::seconds>(tp.time_since_epoch()).count();
}

int BiasFromGmtOff(long gmtoff) { return static_cast<int>(-(gmtoff / 60)); }

// Local fields and bias of a Unix time; false when localtime_r fails.
bool LocalAt(int64_t unix_seconds, SystemTime& t, int& bias) {
  time_t tt = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  if (localtime_r(&tt, &tm) == nullptr) return false;
  t.year = tm.tm_year + 1900;
  t.month = tm.tm_mon + 1;
  t.day_of_week = tm.tm_wday;
  t.day = tm.tm_mday;
  t.hour = tm.tm_hour;
  t.minute = tm.tm_min;
  t.second = tm.tm_sec;
  t.millisecond = 0;
  bias = BiasFromGmtOff(tm.tm_gmtoff);
  return true;
}

// The Unix time of a local date-time (TryDateTimeToUnixLocal); false when
// it cannot be resolved or the value is no date of the years 1..9999.
bool ResolveLocal(DateTime local, int64_t& unix_seconds) {
  std::optional<int64_t> t = TryDateTimeToUnixLocal(local);
  if (!t) return false;
  unix_seconds = *t;
  return true;
}

}  // namespace

// ----------------------------------------------------------- header texts

std::string DecodeHeader(std::string_view s, const MimeLimits& limits) {
  std::string t = TrimRightWS(s);
  if (t.size() > limits.max_header_bytes) return t;
  std::string_view v(t);

  // Positions of the next "?=" and the next line break, found once and
  // reused while the scan has not passed them (linear time on any input).
  size_t close_cache = 0, close_from = 0;
  bool close_valid = false;
  auto next_close = [&](size_t from) {
    if (!close_valid || from < close_from || (close_cache != npos && close_cache < from)) {
      close_cache = v.find("?=", from);
      close_from = from;
      close_valid = true;
    }
    return close_cache;
  };
  size_t eol_cache = 0, eol_from = 0;
  bool eol_valid = false;
  auto next_eol = [&](size_t from) {
    if (!eol_valid || from < eol_from || (eol_cache != npos && eol_cache < from)) {
      eol_cache = v.find_first_of("\r\n", from);
      eol_from = from;
      eol_valid = true;
    }
    return eol_cache;
  };

  std::string r;
  r.reserve(v.size());
  // Adjacent words of one charset are converted together, so a character
  // split across two words (as some mailers do) comes out whole.
  std::string pending;
  std::string pending_charset;
  bool have_pending = false;
  auto flush = [&] {
    if (!have_pending) return;
    r.append(ToUtf8(std::move(pending), pending_charset, limits));
    pending.clear();
    have_pending = false;
  };

  size_t done = 0;          // v[0, done) has been taken care of
  size_t scan = 0;          // where to look for the next "=?"
  size_t words = 0;
  bool after_word = false;  // v[done - 1] ended an encoded word
  while (words < limits.max_encoded_words) {
    size_t start = v.find("=?", scan);
    if (start == npos) break;
    scan = start + 1;
    // Charset: up to the next '?', on the same line, of bounded length.
    size_t cs_begin = start + 2;
    size_t cs_limit = std::min(v.size(), cs_begin + limits.max_charset_bytes + 1);
    size_t cs_end = npos;
    for (size_t i = cs_begin; i < cs_limit; ++i) {
      if (v[i] == '?') {
        cs_end = i;
        break;
      }
      if (v[i] == '\r' || v[i] == '\n') break;
    }
    if (cs_end == npos || cs_end + 2 >= v.size() || v[cs_end + 2] != '?') continue;
    char letter = AsciiLower(v[cs_end + 1]);
    if (letter != 'q' && letter != 'b') continue;
    size_t text_begin = cs_end + 3;
    size_t close = next_close(text_begin);
    if (close == npos) break;  // no word can end anywhere after this point
    size_t eol = next_eol(text_begin);
    if (eol != npos && eol < close) continue;

    std::string_view charset = v.substr(cs_begin, cs_end - cs_begin);
    std::string_view text = v.substr(text_begin, close - text_begin);
    std::string bytes;
    if (letter == 'q') {
      std::string blanks(text);
      for (char& c : blanks) {
        if (c == '_') c = ' ';
      }
      bytes = QPDecode(blanks);
    } else {
      bytes = DecodeBase64(text);
    }

    std::string_view pre = v.substr(done, start - done);
    bool adjacent = after_word && AllWhite(pre);  // RFC 2047 6.2: the white space goes
    if (adjacent && have_pending && EqualsNoCase(charset, pending_charset)) {
      pending.append(bytes);
    } else {
      flush();
      if (!adjacent) r.append(pre);
      pending = std::move(bytes);
      pending_charset = std::string(charset);
      have_pending = true;
    }
    done = close + 2;
    scan = done;
    after_word = true;
    ++words;
  }
  flush();
  r.append(v.substr(done));
  return r;
}

std::string GetHeaderParam(std::string_view name, std::string_view header, const MimeLimits& limits) {
  if (name.empty() || header.size() > limits.max_header_bytes) return "";
  size_t value_at = npos;
  // The whole name at a parameter boundary, outside quoted strings.
  bool quoted = false;
  for (size_t i = 0; i < header.size(); ++i) {
    char c = header[i];
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if (quoted) continue;
    bool boundary = i == 0 || header[i - 1] == ';' || IsWhite(header[i - 1]);
    if (boundary && header.size() - i > name.size() && header[i + name.size()] == '=' &&
        EqualsNoCase(header.substr(i, name.size()), name)) {
      value_at = i + name.size() + 1;
      break;
    }
  }
  // Otherwise the name anywhere, as part of a longer one too.
  if (value_at == npos) {
    std::string key(name);
    key.push_back('=');
    size_t p = PosNoCase(key, header);
    if (p == 0) return "";
    value_at = p - 1 + key.size();
  }
  std::string_view rest = header.substr(value_at);
  if (!rest.empty() && rest[0] == '"') {
    size_t close = rest.find('"', 1);
    return Trim(rest.substr(1, close == npos ? npos : close - 1));
  }
  return Trim(rest.substr(0, rest.find(';')));
}

namespace {

// One parameter item of a structured value: its attribute (as written) and
// its value with the quotes and escapes of a quoted string removed.
struct ParamItem {
  std::string_view attribute;
  std::string value;
};

// "<" + `inner` + ">", built by appending: `"<" + std::string` inserts at
// the front, which GCC 12 at -O3 takes for an overlapping copy
// (-Wrestrict) and stops a build with warnings as errors.
std::string Bracketed(std::string_view inner) {
  std::string out;
  out.reserve(inner.size() + 2);
  out.push_back('<');
  out.append(inner);
  out.push_back('>');
  return out;
}

int HexDigitValue(char c) {
  if (IsAsciiDigit(c)) return c - '0';
  const char l = AsciiLower(c);
  return l >= 'a' && l <= 'f' ? l - 'a' + 10 : -1;
}

// The %XX escapes of an RFC 2231 value decoded; a '%' without two
// hexadecimal digits after it stays.
std::string PercentDecoded(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '%' && i + 2 < v.size() && HexDigitValue(v[i + 1]) >= 0 && HexDigitValue(v[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexDigitValue(v[i + 1]) * 16 + HexDigitValue(v[i + 2])));
      i += 2;
    } else {
      out.push_back(v[i]);
    }
  }
  return out;
}

// The value text after '=': a quoted string or a token.
std::string ParamValue(std::string_view v) {
  v = TrimView(v);
  if (v.empty() || v.front() != '"') return std::string(v);
  std::string out;
  for (size_t i = 1; i < v.size(); ++i) {
    const char c = v[i];
    if (c == '"') break;
    if (c == '\\' && i + 1 < v.size() && (v[i + 1] == '"' || v[i + 1] == '\\')) {
      out.push_back(v[++i]);
      continue;
    }
    out.push_back(c);
  }
  return out;
}

// Calls `take` with each parameter item of `header`, in order.
template <typename F>
void ForEachParamItem(std::string_view header, F&& take) {
  size_t start = 0;
  while (start <= header.size()) {
    // The item ends at the next ';' outside a quoted string.
    bool quoted = false;
    size_t end = start;
    for (; end < header.size(); ++end) {
      const char c = header[end];
      if (quoted && c == '\\' && end + 1 < header.size()) {
        ++end;
        continue;
      }
      if (c == '"') quoted = !quoted;
      if (c == ';' && !quoted) break;
    }
    const std::string_view item = header.substr(start, end - start);
    // An '=' inside a quoted string never separates an attribute; the
    // first item is the type or disposition word unless it has one.
    const size_t eq = item.find('=');
    const size_t quote = item.find('"');
    if (eq != npos && (quote == npos || eq < quote)) {
      take(ParamItem{TrimView(item.substr(0, eq)), ParamValue(item.substr(eq + 1))});
    }
    start = end + 1;
  }
}

// A continuation piece's number: one or more decimal digits, any count of
// them, leading zeros allowed ("0000000001" is piece 1, as mail readers
// take it). Gives the digits without their leading zeros ("" for piece 0),
// which order as numbers by length first, then byte by byte.
std::optional<std::string_view> PieceNumber(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (!IsAsciiDigit(c)) return std::nullopt;
  }
  const size_t first = digits.find_first_not_of('0');
  return first == npos ? std::string_view() : digits.substr(first);
}

bool PieceNumberLess(std::string_view x, std::string_view y) {
  return x.size() != y.size() ? x.size() < y.size() : x < y;
}

// One piece of a continued value `name*N` or `name*N*`.
struct Piece {
  std::string_view number;  // PieceNumber's digits, a view into the header
  bool extended;            // written `name*N*`: percent-encoded
  std::string text;         // as written (unquoted)
};

// The value of continued pieces in the order given, as Python's email
// joins them: encoded pieces percent-decoded, plain ones as they are; when
// any piece is encoded, a "charset'language'" at the start of the joined
// text names the charset of the whole.
std::string JoinPieces(const std::vector<const Piece*>& pieces, const MimeLimits& limits) {
  std::string bytes;
  bool extended = false;
  for (const Piece* p : pieces) {
    extended = extended || p->extended;
    bytes += p->extended ? PercentDecoded(p->text) : p->text;
  }
  if (!extended) return bytes;
  const size_t first = bytes.find('\'');
  const size_t second = first == npos ? npos : bytes.find('\'', first + 1);
  if (second == npos) return bytes;
  const std::string charset = bytes.substr(0, first);
  return ToUtf8(bytes.substr(second + 1), charset, limits);
}

// An extended value: "charset'language'text" percent-decoded and converted.
std::string ExtendedValue(std::string_view value, const MimeLimits& limits) {
  const size_t first = value.find('\'');
  const size_t second = first == npos ? npos : value.find('\'', first + 1);
  if (second == npos) return PercentDecoded(value);
  return ToUtf8(PercentDecoded(value.substr(second + 1)), value.substr(0, first), limits);
}

}  // namespace

std::vector<std::string> GetHeaderParamValues(std::string_view name, std::string_view header,
                                              const MimeLimits& limits) {
  std::vector<std::string> plain;
  if (name.empty() || header.size() > limits.max_header_bytes) return plain;
  std::vector<Piece> pieces;
  std::vector<std::string> extended;
  ForEachParamItem(header, [&](ParamItem p) {
    const std::string_view a = p.attribute;
    if (a.size() < name.size() || !EqualsNoCase(a.substr(0, name.size()), name)) return;
    std::string_view rest = a.substr(name.size());
    if (rest.empty()) {
      plain.push_back(std::move(p.value));
      return;
    }
    if (rest.front() != '*') return;
    rest.remove_prefix(1);
    if (rest.empty()) {
      extended.push_back(ExtendedValue(p.value, limits));
      return;
    }
    const bool encoded = rest.back() == '*';
    if (encoded) rest.remove_suffix(1);
    if (std::optional<std::string_view> n = PieceNumber(rest)) pieces.push_back({*n, encoded, std::move(p.value)});
  });
  if (!pieces.empty()) {
    // Python's email (get_param, get_filename) sorts the pieces by number,
    // pieces that share a number by their text, a plain one before an
    // encoded one; that reading comes first. Other readers take pieces that
    // share a number in the order written, or only the first or the last
    // of them: their readings follow, so that a check of names (a blocked
    // type) sees every name a reader may show.
    std::vector<const Piece*> order;
    for (const Piece& p : pieces) order.push_back(&p);
    std::stable_sort(order.begin(), order.end(),
                     [](const Piece* x, const Piece* y) { return PieceNumberLess(x->number, y->number); });
    bool shared = false;
    for (size_t i = 1; i < order.size(); ++i) shared = shared || order[i - 1]->number == order[i]->number;
    if (!shared) {
      plain.push_back(JoinPieces(order, limits));
    } else {
      std::vector<const Piece*> python = order;
      std::stable_sort(python.begin(), python.end(), [](const Piece* x, const Piece* y) {
        if (x->number != y->number) return PieceNumberLess(x->number, y->number);
        if (x->text != y->text) return x->text < y->text;
        return !x->extended && y->extended;
      });
      std::vector<const Piece*> first, last;
      for (const Piece* p : order) {
        if (first.empty() || first.back()->number != p->number) {
          first.push_back(p);
          last.push_back(p);
        } else {
          last.back() = p;
        }
      }
      const size_t start = plain.size();
      for (const std::vector<const Piece*>* reading : {&python, &order, &first, &last}) {
        std::string value = JoinPieces(*reading, limits);
        if (std::find(plain.begin() + static_cast<ptrdiff_t>(start), plain.end(), value) == plain.end()) {
          plain.push_back(std::move(value));
        }
      }
    }
  }
  for (std::string& e : extended) plain.push_back(std::move(e));
  return plain;
}

std::optional<std::string> GetHeaderParamValue(std::string_view name, std::string_view header,
                                               const MimeLimits& limits) {
  std::vector<std::string> values = GetHeaderParamValues(name, header, limits);
  if (values.empty()) return std::nullopt;
  return std::move(values.front());
}

std::string NormalizeAddress(std::string_view addr, bool strip_brackets, bool strip_comments,
                             const MimeLimits& limits) {
  if (addr.size() > limits.max_header_bytes) addr = {};
  std::string a;
  size_t lt = addr.rfind('<');
  size_t gt = addr.find('>');
  if (lt != npos) {
    if (gt == npos || gt < lt) {
      a = "<>";
    } else {
      a = Bracketed(TrimView(addr.substr(lt + 1, gt - lt - 1)));
    }
  } else if (gt == npos) {
    a = Bracketed(TrimView(addr));
  } else {
    a = std::string(addr);
  }
  if (strip_brackets) a = a.size() >= 2 ? a.substr(1, a.size() - 2) : std::string();
  if (strip_comments && a.find_first_of("( ") != npos) a = StripAddressComments(a);
  if (a.size() > kShortTextMax) a = std::string(Utf8Cut(a, kShortTextMax));
  return a;
}

std::string StripAddressComments(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  // Next '(' and ')' at or after i, kept while still ahead (linear time).
  size_t open = s.find('(');
  size_t close = s.find(')');
  while (true) {
    if (open != npos && open < i) open = s.find('(', i);
    if (close != npos && close < i) close = s.find(')', i);
    if (open == npos) break;
    if (close != npos && close < open) break;  // a ')' before the first '(' ends the removal
    out.append(s.substr(i, open - i));
    i = close != npos ? close + 1 : std::min(s.size(), open + 2);
  }
  out.append(s.substr(i));
  if (out.find(' ') == npos) return out;
  std::string no_blanks;
  no_blanks.reserve(out.size());
  for (char c : out) {
    if (c != ' ') no_blanks.push_back(c);
  }
  return Trim(no_blanks);
}

// ---------------------------------------------------------------- charsets

std::string NormalizeCharsetName(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '-' && c != '_' && c != ' ') out.push_back(AsciiLower(c));
  }
  return out;
}

bool IsKnownCharset(std::string_view n) {
  if (n == "usascii" || n == "ibm852" || n == "xuknown") return true;
  for (std::string_view prefix : {"iso8859", "windows", "utf", "ucs", "cp125", "iso10646"}) {
    if (n.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

namespace {
constexpr std::string_view kCyrillicCharsets = "KOI8R KOI8U KOI8T ISOIR111 CP1251 GEORGIANPS CP1251 PT154 CP866";
}  // namespace

const std::array<LocaleItem, 11> kLocaleItems = {{
    {"en", ""},
    {"ja",
     "EUCJP JISX020119760 JISX020819830 JISX020819900 JISX020819970 JISX021219900 JISX021320001 "
     "JISX021320002 SHIFT_JIS SHIFTJIS ISO2022JP SJIS JIS7 JISX0201 JISX0208 JISX0212"},
    {"ko", "EUCKR KSC56011987"},
    {"th", "TIS620"},
    {"zh", "GB1988 GB2312 GB231219800 GB18030 GBK BIG5HKSCS BIG5 EUCTW ISO2022CN"},
    {"ru", kCyrillicCharsets},
    {"ka", kCyrillicCharsets},
    {"tg", kCyrillicCharsets},
    {"be", kCyrillicCharsets},
    {"uk", kCyrillicCharsets},
    {"bg", kCyrillicCharsets},
}};

std::optional<std::string_view> LocaleCharsets(std::string_view language) {
  for (const LocaleItem& item : kLocaleItems) {
    if (EqualsNoCase(item.language, language)) return item.charsets;
  }
  return std::nullopt;
}

bool LocaleHasCharset(std::string_view language, std::string_view charset) {
  const std::optional<std::string_view> list = LocaleCharsets(language);
  const std::string wanted = NormalizeCharsetName(charset);
  if (!list || wanted.empty()) return false;
  std::string_view rest = *list;
  while (!rest.empty()) {
    const size_t blank = rest.find(' ');
    if (NormalizeCharsetName(rest.substr(0, blank)) == wanted) return true;
    rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
  }
  return false;
}

// -------------------------------------------------------------------- URLs

std::string URLEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  for (char c : s) {
    if (IsAsciiLetter(c) || IsAsciiDigit(c) || c == '-' || c == '.' || c == '/' || c == '_') {
      out.push_back(c);
    } else {
      auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

std::string URLDecode(std::string_view s) {
  auto plus = [](char c) { return c == '+' ? ' ' : c; };
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char c = plus(s[i]);
    if (c == '%') {
      size_t n = std::min<size_t>(2, s.size() - i - 1);
      char digits[2] = {0, 0};
      for (size_t k = 0; k < n; ++k) digits[k] = plus(s[i + 1 + k]);
      auto b = static_cast<char>(HexToInt(std::string_view(digits, n)) & 0xFF);
      out.push_back(b == 0 ? '%' : b);
      i += 1 + n;
    } else {
      out.push_back(c == '\0' ? '%' : c);
      ++i;
    }
  }
  return out;
}

std::string ExtractURL(std::string_view text, std::string_view prefix, int start, bool full_url) {
  if (prefix.empty()) prefix = "http://";
  if (start < 0) return "";
  size_t p = start != 0 ? static_cast<size_t>(start) : PosNoCase(prefix, text);
  if (p == 0) return "";
  size_t scan = p - 1 + prefix.size();  // 0-based index where the scan begins
  if (scan >= text.size()) return "";
  std::string_view stops = full_url ? std::string_view("\n \"<") : std::string_view(" \"/");
  size_t stop = text.find_first_of(stops, scan);
  if (stop == npos) stop = text.size();
  return Trim(URLDecode(text.substr(p - 1, stop - (p - 1))));
}

// ------------------------------------------------------------------ UTF-16

std::u16string UTF8ToWide(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  size_t i = 0;
  auto cont = [&](size_t k) { return k < s.size() && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80; };
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t len = 0;
    if (b >= 0xC2 && b <= 0xDF && cont(i + 1)) {
      cp = ((b & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF && cont(i + 1) && cont(i + 2)) {
      cp = ((b & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
      if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) len = 3;
    } else if (b >= 0xF0 && b <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
      cp = ((b & 0x07u) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 12) |
           ((static_cast<unsigned char>(s[i + 2]) & 0x3Fu) << 6) | (static_cast<unsigned char>(s[i + 3]) & 0x3Fu);
      if (cp >= 0x10000 && cp <= 0x10FFFF) len = 4;
    }
    if (len == 0) {  // not a well-formed sequence: the byte stands for itself
      out.push_back(static_cast<char16_t>(0xDC00 + b));
      ++i;
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char16_t>(cp));
      i += len;
    } else {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
      i += len;
    }
  }
  return out;
}

std::string WideToUTF8(std::u16string_view w) {
  std::string out;
  out.reserve(w.size() * 3);
  size_t i = 0;
  while (i < w.size()) {
    uint32_t c = w[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < w.size() && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF) {
      AppendUtf8(out, 0x10000 + ((c - 0xD800) << 10) + (w[i + 1] - 0xDC00u));
      i += 2;
      continue;
    }
    if (c >= 0xDC80 && c <= 0xDCFF) {
      out.push_back(static_cast<char>(c - 0xDC00));  // a byte that was not UTF-8
    } else {
      AppendUtf8(out, c);  // other lone surrogates too, as three bytes
    }
    ++i;
  }
  return out;
}

// -------------------------------------------------------------------- HTML

std::string HTMLToPlainText(std::string_view s, const MimeLimits& limits) {
  if (s.empty() || s.size() > limits.max_html_bytes) return "";
  // Each CR LF goes, and each run of blanks at the end becomes one; the
  // text between is copied a run at a time.
  std::string t;
  t.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t crlf = s.find("\r\n", i);
    if (crlf == std::string_view::npos) crlf = s.size();
    t.append(s.substr(i, crlf - i));
    i = crlf + 2;
  }
  t = ReplaceAllNoCase(t, "<br>", "\r\n");
  t = ReplaceAllNoCase(t, "<br/>", "\r\n");
  t = ReplaceAllNoCase(t, "&nbsp;", " ");
  t = XMLDecode(StripHTMLTags(t), /*no_utf8=*/true);
  std::string out;
  out.reserve(t.size());
  for (size_t i = 0; i < t.size();) {
    const size_t blanks = t.find("  ", i);
    if (blanks == std::string::npos) {
      out.append(t, i, std::string::npos);
      break;
    }
    out.append(t, i, blanks + 1 - i);
    i = t.find_first_not_of(' ', blanks);
    if (i == std::string::npos) break;
  }
  return out;
}

// ------------------------------------------------------------------- dates

int MonthIndex(std::string_view name) {
  for (size_t i = 0; i < kMonthNames.size(); ++i) {
    if (EqualsNoCase(name, kMonthNames[i])) return static_cast<int>(i) + 1;
  }
  return 1;
}

int GetTimeZoneBias() {
  SystemTime t;
  int bias = 0;
  if (!LocalAt(FloorSeconds(CurrentClock().WallNow()), t, bias)) return 0;
  return bias;
}

int GetTimeZoneBias(DateTime local) {
  int64_t unix_seconds = 0;
  SystemTime t;
  int bias = 0;
  if (!ResolveLocal(local, unix_seconds) || !LocalAt(unix_seconds, t, bias)) return 0;
  return bias;
}

std::string TimeZoneTextFromBias(int bias) {
  long long a = bias < 0 ? -static_cast<long long>(bias) : bias;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%c%02lld%02lld", bias <= 0 ? '+' : '-', a / 60, a % 60);
  return buf;
}

std::string TimeZoneText() { return TimeZoneTextFromBias(GetTimeZoneBias()); }

std::string FormatRFC822Date(const SystemTime& t, std::string_view zone) {
  int wd = t.day_of_week >= 0 && t.day_of_week <= 6 ? t.day_of_week : WeekDay(t.year, t.month, t.day);
  std::string_view month = t.month >= 1 && t.month <= 12 ? kMonthNames[static_cast<size_t>(t.month - 1)] : "Jan";
  std::string z = zone.empty() ? TimeZoneText() : std::string(zone);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s, %d %.3s %d %.2d:%.2d:%.2d ", kDayNames[static_cast<size_t>(wd)].data(), t.day,
                month.data(), t.year, t.hour, t.minute, t.second);
  return buf + z;
}

std::string RFC822DateNow() {
  SystemTime t;
  int bias = 0;
  if (!LocalAt(FloorSeconds(CurrentClock().WallNow()), t, bias)) return FormatRFC822Date(SystemTime{1970, 1, -1, 1}, "+0000");
  return FormatRFC822Date(t, TimeZoneTextFromBias(bias));
}

std::string RFC822DateFromDateTime(DateTime dt) {
  int64_t unix_seconds = 0;
  SystemTime t;
  int bias = 0;
  if (ResolveLocal(dt, unix_seconds) && LocalAt(unix_seconds, t, bias)) {
    return FormatRFC822Date(t, TimeZoneTextFromBias(bias));
  }
  DateParts p = DecodeDateTime(dt);  // day 0 outside the calendar
  SystemTime f{p.year, p.month, -1, p.day, p.hour, p.minute, p.second, 0};
  return FormatRFC822Date(f);
}

std::string RFC822DateFromSystemTime(const SystemTime& t) {
  std::optional<DateTime> dt =
      EncodeDateTime(DateParts{t.year, t.month, t.day, t.hour, t.minute, t.second, 0, 0});
  if (dt) return RFC822DateFromDateTime(*dt);
  return FormatRFC822Date(t);
}

}  // namespace base
