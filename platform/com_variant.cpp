// com_variant.cpp - the automation value type and its conversions.
#include "platform/com_variant.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/ascii.h"
#include "base/date_time.h"
#include "base/text/mime.h"
#include "platform/dispatch.h"

namespace platform {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Returns a view into the caller's text, so the result is valid only as long as that text lives.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads an unsigned decimal number of 1..max_digits digits at s[*pos].
std::optional<int> ReadInt(std::string_view s, size_t* pos, size_t max_digits) {
  // Stops after max_digits even when more digits follow; the rest stays at *pos for the caller's
  // next check to reject. With the limits of 2 and 4 used here the value is at most 9999, so v
  // cannot overflow.
  size_t start = *pos;
  int v = 0;
  while (*pos < s.size() && IsDigit(s[*pos]) && *pos - start < max_digits) {
    v = v * 10 + (s[*pos] - '0');
    ++*pos;
  }
  if (*pos == start) return std::nullopt;
  return v;
}

// "H:MM[:SS][ AM|PM]" from s[*pos] to the end; the day fraction.
std::optional<double> ReadTime(std::string_view s, size_t pos) {
  auto h = ReadInt(s, &pos, 2);
  if (!h || pos >= s.size() || s[pos] != ':') return std::nullopt;
  ++pos;
  auto m = ReadInt(s, &pos, 2);
  if (!m) return std::nullopt;
  int sec = 0;
  if (pos < s.size() && s[pos] == ':') {
    ++pos;
    auto sv = ReadInt(s, &pos, 2);
    if (!sv) return std::nullopt;
    sec = *sv;
  }
  int hour = *h;
  std::string_view rest = TrimBlanks(s.substr(pos));
  // Whatever follows the time must be a marker, and a marker demands a 12-hour clock value: "13:00
  // PM" is refused, while "13:00" alone is taken.
  if (!rest.empty()) {
    bool am = base::EqualsNoCase(rest, "AM") || base::EqualsNoCase(rest, "A");
    bool pm = base::EqualsNoCase(rest, "PM") || base::EqualsNoCase(rest, "P");
    if ((!am && !pm) || hour < 1 || hour > 12) return std::nullopt;
    // The remainder turns 12 into 0 before the PM half is added: 12 AM gives 0, 12 PM gives 12 and
    // 1 PM gives 13.
    hour = hour % 12 + (pm ? 12 : 0);
  }
  auto t = base::EncodeTime(hour, *m, sec, 0);
  if (!t) return std::nullopt;
  return *t;
}

}  // namespace

// ------------------------------------------------------------ value type

Variant::Variant(const Variant& o) : vt_(o.vt_), i4_(o.i4_), r8_(o.r8_), text_(o.text_), obj_(o.obj_) {
  // Taken in the body, after the members are built: if copying the text throws, no reference has
  // been counted that nobody would give back.
  if (obj_) obj_->AddRef();
}

Variant::Variant(Variant&& o) noexcept
    : vt_(o.vt_), i4_(o.i4_), r8_(o.r8_), text_(std::move(o.text_)), obj_(std::exchange(o.obj_, nullptr)) {
  // The moved-from value becomes a proper VT_EMPTY. Its text is cleared explicitly because a
  // moved-from string has an unspecified content.
  o.vt_ = VT_EMPTY;
  o.i4_ = 0;
  o.r8_ = 0;
  o.text_.clear();
}

Variant& Variant::operator=(const Variant& o) {
  if (this != &o) {
    // Copying first takes the new reference before the old one is released, and leaves the target
    // unchanged if the copy throws.
    Variant copy(o);
    *this = std::move(copy);
  }
  return *this;
}

Variant& Variant::operator=(Variant&& o) noexcept {
  if (this != &o) {
    // Gives back the reference held so far; without this, overwriting obj_ below would leak it.
    Reset();
    vt_ = std::exchange(o.vt_, VT_EMPTY);
    i4_ = std::exchange(o.i4_, 0);
    r8_ = std::exchange(o.r8_, 0.0);
    text_ = std::move(o.text_);
    o.text_.clear();
    obj_ = std::exchange(o.obj_, nullptr);
  }
  return *this;
}

Variant::~Variant() { Reset(); }

void Variant::Reset() {
  // The pointer is taken out first and released last, so code run by the final Release finds this
  // Variant already empty and cannot release the object twice.
  AutoObject* obj = std::exchange(obj_, nullptr);
  vt_ = VT_EMPTY;
  i4_ = 0;
  r8_ = 0;
  text_.clear();
  if (obj) obj->Release();
}

Variant Variant::Null() {
  Variant v;
  v.vt_ = VT_NULL;
  return v;
}

Variant Variant::I2(int16_t x) {
  Variant v;
  v.vt_ = VT_I2;
  v.i4_ = x;
  return v;
}

Variant Variant::I4(int32_t x) {
  Variant v;
  v.vt_ = VT_I4;
  v.i4_ = x;
  return v;
}

Variant Variant::R8(double x) {
  Variant v;
  v.vt_ = VT_R8;
  v.r8_ = x;
  return v;
}

Variant Variant::Date(double x) {
  Variant v;
  v.vt_ = VT_DATE;
  v.r8_ = x;
  return v;
}

Variant Variant::Text(std::u16string x) {
  Variant v;
  v.vt_ = VT_BSTR;
  v.text_ = std::move(x);
  return v;
}

Variant Variant::FromUtf8(std::string_view x) { return Text(base::UTF8ToWide(x)); }

Variant Variant::Bool(bool x) {
  Variant v;
  v.vt_ = VT_BOOL;
  v.i4_ = x ? -1 : 0;
  return v;
}

Variant Variant::Dispatch(Ref<AutoObject> obj) {
  Variant v;
  v.vt_ = VT_DISPATCH;
  // The reference moves from the Ref into the Variant without a further AddRef; Reset gives it
  // back later. An empty Ref leaves a DISPATCH whose object is null, which is why copying and
  // Reset test the pointer.
  v.obj_ = obj.Detach();
  return v;
}

// Takes a new reference, so the result may outlive this Variant, unlike the bare pointer from
// object().
Ref<AutoObject> Variant::ObjectRef() const { return Ref<AutoObject>(obj_); }

// ------------------------------------------------------------ conversions

double RoundHalfEven(double x) {
  // The floor makes diff lie from 0 up to 1 for negative numbers too. An exact half goes to the
  // even neighbour: 2.5 gives 2, 3.5 gives 4, and -2.5 (floor -3, odd) gives -2.
  double f = std::floor(x);
  double diff = x - f;
  if (diff > 0.5) return f + 1;
  if (diff < 0.5) return f;
  return std::fmod(f, 2.0) == 0 ? f : f + 1;
}

std::optional<double> ParseNumber(std::string_view text) {
  std::string_view s = TrimBlanks(text);
  if (s.empty()) return std::nullopt;
  // At least one character must follow the prefix; a bare "&H" falls through to the decimal
  // grammar, which refuses the ampersand.
  if (s.size() > 2 && s[0] == '&' && (s[1] == 'H' || s[1] == 'h' || s[1] == 'O' || s[1] == 'o')) {
    int base = (s[1] == 'H' || s[1] == 'h') ? 16 : 8;
    uint64_t v = 0;
    for (char c : s.substr(2)) {
      int d = -1;
      if (IsDigit(c)) d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      // The size test runs before each multiplication, so v stays below 2^36 and cannot wrap in 64
      // bits. The base test refuses 8 and 9, as well as letters, in an octal number.
      if (d < 0 || d >= base || v > 0xFFFFFFFFull) return std::nullopt;
      v = v * base + d;
    }
    if (v > 0xFFFFFFFFull) return std::nullopt;
    // "&HFFFFFFFF" is -1, as the OLE conversion reads a 32-bit pattern.
    return static_cast<double>(static_cast<int32_t>(static_cast<uint32_t>(v)));
  }
  // Strict grammar: [sign] digits [. digits] [e [sign] digits], with at
  // least one digit in the mantissa; strtod then converts exactly it.
  size_t i = 0;
  if (s[i] == '+' || s[i] == '-') ++i;
  // Counts digits on both sides of the point, so "5." and ".5" pass while "." alone does not.
  size_t digits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++exp_digits;
    // An exponent mark needs digits after it: "1e5" passes, "1e" and "1e+" do not.
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // strtod needs a terminating NUL, which a view does not promise.
  std::string copy(s);
  double v = std::strtod(copy.c_str(), nullptr);
  // A text can fit the grammar and still exceed the range of a double, such as "1e999", which
  // strtod turns into infinity.
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<double> ParseDateText(std::string_view text) {
  std::string_view s = TrimBlanks(text);
  if (s.empty()) return std::nullopt;
  size_t pos = 0;
  auto a = ReadInt(s, &pos, 4);
  if (!a) return std::nullopt;
  // Reading starts again at 0 because the first number was read with up to 4 digits, while
  // ReadTime allows 2 for the hour; "123:00" is therefore refused.
  if (pos < s.size() && s[pos] == ':') return ReadTime(s, 0);  // a time alone
  int year = 0, month = 0, day = 0;
  if (pos < s.size() && s[pos] == '-' && pos == 4) {  // YYYY-MM-DD
    ++pos;
    auto m = ReadInt(s, &pos, 2);
    if (!m || pos >= s.size() || s[pos] != '-') return std::nullopt;
    ++pos;
    auto d = ReadInt(s, &pos, 2);
    if (!d) return std::nullopt;
    year = *a, month = *m, day = *d;
  } else if (pos < s.size() && s[pos] == '/' && pos <= 2) {  // M/D/YYYY
    ++pos;
    auto d = ReadInt(s, &pos, 2);
    if (!d || pos >= s.size() || s[pos] != '/') return std::nullopt;
    ++pos;
    size_t ystart = pos;
    auto y = ReadInt(s, &pos, 4);
    if (!y) return std::nullopt;
    year = *y;
    // The window depends on the digits written, not on the value: "29" gives 2029 and "30" gives
    // 1930, but "0029" stays the year 29.
    if (pos - ystart <= 2) year += year < 30 ? 2000 : 1900;  // the OLE two-digit window
    month = *a, day = *d;
  } else {
    return std::nullopt;
  }
  auto date = base::EncodeDate(year, month, day);
  if (!date) return std::nullopt;
  if (pos == s.size()) return *date;
  size_t t = pos;
  while (t < s.size() && (IsBlank(s[t]) || s[t] == 'T')) ++t;
  // A date must be parted from its time by at least one blank or "T"; digits that run straight on
  // are refused.
  if (t == pos) return std::nullopt;
  auto time = ReadTime(s, t);
  if (!time) return std::nullopt;
  // Day numbers before day 0 carry the time as a positive fraction away
  // from zero, as the OLE date format does.
  return *date >= 0 ? *date + *time : *date - *time;
}

std::optional<double> Variant::ToDouble() const {
  switch (vt_) {
    case VT_EMPTY:
      return 0.0;
    case VT_I2:
    case VT_I4:
    case VT_BOOL:
      return static_cast<double>(i4_);
    case VT_R8:
    case VT_DATE:
      return r8_;
    case VT_BSTR:
      return ParseNumber(base::WideToUTF8(text_));
    default:
      return std::nullopt;
  }
}

std::optional<int32_t> Variant::ToInt32() const {
  switch (vt_) {
    case VT_I2:
    case VT_I4:
    case VT_BOOL:
      return i4_;
    default:
      break;
  }
  auto d = ToDouble();
  if (!d || std::isnan(*d)) return std::nullopt;
  double r = RoundHalfEven(*d);
  // The range is tested after rounding, and before the cast, which is undefined for a value that
  // does not fit. 2147483647.4 rounds down and passes; 2147483647.5 rounds to 2147483648 and gives
  // nullopt.
  if (r < -2147483648.0 || r > 2147483647.0) return std::nullopt;
  return static_cast<int32_t>(r);
}

std::optional<double> Variant::ToDate() const {
  if (vt_ == VT_BSTR) {
    std::string s = base::WideToUTF8(text_);
    // The date forms are tried before the number: "12:30" becomes a fraction of day 0, while
    // "42.5" fits no date form and becomes day 42.5.
    if (auto d = ParseDateText(s)) return d;
    auto n = ParseNumber(s);
    if (!n) return std::nullopt;
    if (*n < base::kMinDayNumber || *n >= base::kMaxDayNumber + 1) return std::nullopt;
    return n;
  }
  auto d = ToDouble();
  // The upper bound is one past the last day number and excluded, so any time of day on that last
  // day is still accepted.
  if (!d || std::isnan(*d) || *d < base::kMinDayNumber || *d >= base::kMaxDayNumber + 1) return std::nullopt;
  return d;
}

namespace {

std::string FormatDouble(double x) {
  if (x == 0) return "0";  // also -0
  char buf[40];
  // Fifteen digits hide binary rounding noise, so 0.1 + 0.2 prints as "0.3". Large values switch
  // to an exponent: 1e15 prints as "1E+15".
  std::snprintf(buf, sizeof buf, "%.15G", x);
  return buf;
}

std::string FormatDate(double day_number) {
  base::DateParts p = base::DecodeDateTime(day_number);
  char buf[64];
  std::string out;
  bool has_date = std::trunc(day_number) != 0;
  bool has_time = p.hour != 0 || p.minute != 0 || p.second != 0;
  // Day 0 with a time prints the time alone, matching the time-only form ParseDateText reads. Day
  // 0 at midnight has no time to show, so its date is printed and the result is never empty.
  if (has_date || !has_time) {
    std::snprintf(buf, sizeof buf, "%d/%d/%d", p.month, p.day, p.year);
    out = buf;
  }
  if (has_time) {
    // Hours 0 and 12 both show as 12, told apart by AM and PM; 13 shows as 1 PM.
    int h12 = p.hour % 12 == 0 ? 12 : p.hour % 12;
    std::snprintf(buf, sizeof buf, "%d:%02d:%02d %s", h12, p.minute, p.second, p.hour < 12 ? "AM" : "PM");
    if (!out.empty()) out += ' ';
    out += buf;
  }
  return out;
}

}  // namespace

std::optional<std::string> Variant::ToUtf8() const {
  switch (vt_) {
    case VT_EMPTY:
      return std::string();
    case VT_I2:
    case VT_I4:
      return std::to_string(i4_);
    case VT_R8:
      if (!std::isfinite(r8_)) return std::nullopt;
      return FormatDouble(r8_);
    case VT_DATE:
      // Refuses infinities, NaN and days outside the calendar range before FormatDate decodes the
      // number.
      if (!std::isfinite(r8_) || r8_ < base::kMinDayNumber || r8_ >= base::kMaxDayNumber + 1) return std::nullopt;
      return FormatDate(r8_);
    case VT_BOOL:
      return std::string(i4_ != 0 ? "True" : "False");
    case VT_BSTR:
      return base::WideToUTF8(text_);
    default:
      return std::nullopt;
  }
}

std::optional<std::u16string> Variant::ToText() const {
  // A text is handed back as stored, without the detour through UTF-8 that the other kinds take.
  if (vt_ == VT_BSTR) return text_;
  auto s = ToUtf8();
  if (!s) return std::nullopt;
  return base::UTF8ToWide(*s);
}

std::optional<bool> Variant::ToBool() const {
  if (vt_ == VT_BSTR) {
    // The std::string copies the trimmed view within this statement, while the temporary it points
    // into still exists; keeping only the view would leave it dangling.
    std::string s(TrimBlanks(base::WideToUTF8(text_)));
    if (base::EqualsNoCase(s, "true")) return true;
    if (base::EqualsNoCase(s, "false")) return false;
  }
  // Texts other than the two words are parsed as numbers here: "0" is false, "-1" is true, and a
  // blank or other text gives nullopt.
  auto d = ToDouble();
  if (!d) return std::nullopt;
  return *d != 0;
}

}  // namespace platform
