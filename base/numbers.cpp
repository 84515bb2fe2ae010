/*
 * Converts numbers to and from text with plain loops and does its integer arithmetic in unsigned
 * 32-bit types, so that overflow wraps instead of being undefined. The readers build on each
 * other: StrToFloatAny reads both sides of the separator with StrToNum and scales short fractions
 * with IntPower, while StrToNum and HexToInt share HexDigitValue. No function keeps state or
 * reports an error.
 */
#include "base/numbers.h"

#include <cmath>
#include <cstdio>

namespace base {

namespace {

bool IsHexDigit(char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F') || (ch >= 'a' && ch <= 'f'); }

}  // namespace

int HexDigitValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  // The same result as for '0', so a caller that must tell them apart tests IsHexDigit first, as
  // StrToNum does.
  return 0;
}

uint32_t HexToInt(std::string_view s) {
  uint32_t value = 0;
  for (char ch : s) value = value * 16u + static_cast<uint32_t>(HexDigitValue(ch));
  return value;
}

std::string IntToHexStr(int32_t value, bool no_pad) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  // Unsigned, so that the shift below brings in zeros; a negative signed value would stay at -1
  // and the loop would not end.
  auto v = static_cast<uint32_t>(value);
  std::string digits;
  // Digits come out lowest first and go in front: 256 grows as "0", "00", "100". The body runs
  // once even for 0, which needs a digit.
  do {
    digits.insert(digits.begin(), kDigits[v & 0xF]);
    v >>= 4;
  } while (v != 0);
  if (!no_pad && digits.size() % 2 != 0) digits.insert(digits.begin(), '0');
  return digits;
}

std::string FloatToStrDec(int decimals, double x) {
  if (decimals <= 0) {
    // 2^63 is exactly representable; anything at or beyond it does not fit.
    if (!std::isfinite(x) || std::fabs(x) >= 9223372036854775808.0) return "0";
    return std::to_string(static_cast<int64_t>(std::trunc(x)));
  }
  if (!std::isfinite(x)) return "0";
  if (decimals > 30) decimals = 30;
  // This call only measures, because a large value can need hundreds of characters. The buffer has
  // one byte more for the terminator, which resize then cuts off.
  int len = std::snprintf(nullptr, 0, "%.*f", decimals, x);
  if (len <= 0) return "0";
  std::string out(static_cast<size_t>(len) + 1, '\0');
  std::snprintf(out.data(), out.size(), "%.*f", decimals, x);
  out.resize(static_cast<size_t>(len));
  // A negative value that rounds to zero reads as zero, not "-0.00".
  if (out[0] == '-' && out.find_first_of("123456789") == std::string::npos) out.erase(0, 1);
  return out;
}

int32_t StrToNum(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n && s[i] == ' ') ++i;
  bool negative = false;
  if (i < n && (s[i] == '-' || s[i] == '+')) {
    negative = s[i] == '-';
    ++i;
  }
  bool hex = false;
  if (i < n && (s[i] == '$' || s[i] == 'x' || s[i] == 'X')) {
    hex = true;
    ++i;
  } else if (i + 1 < n && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  uint32_t value = 0;
  bool digits = false;
  for (; i < n; ++i) {
    char ch = s[i];
    if (hex) {
      // Checked before multiplying: up to 0x0FFFFFFF there is room for four more bits.
      if (!IsHexDigit(ch) || value > 0x0FFFFFFFu) break;
      value = value * 16u + static_cast<uint32_t>(HexDigitValue(ch));
    } else {
      // 214748364 may take any further digit, since 2147483649 still fits in 32 unsigned bits;
      // from 214748365 on, even a 0 is refused.
      if (ch < '0' || ch > '9' || value > 214748364u) break;
      value = value * 10u + static_cast<uint32_t>(ch - '0');
    }
    digits = true;
  }
  if (i < n || !digits) return static_cast<int32_t>(value);  // stopped early: magnitude only
  // Unsigned negation is defined for every value: 42 becomes 2^32 - 42, which is the pattern of
  // -42.
  if (negative) value = 0u - value;
  return static_cast<int32_t>(value);
}

double StrToFloatAny(std::string_view s) {
  if (s.empty()) return 0.0;
  bool negative = false;
  if (s[0] == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  size_t sep = s.find('.');
  // A '.' anywhere wins over a ',': "1,2.5" splits at the '.', its left side reads as 1, and the
  // result is 1.5.
  if (sep == std::string_view::npos) sep = s.find(',');
  double result;
  if (sep == std::string_view::npos) {
    result = static_cast<uint32_t>(StrToNum(s));
  } else {
    result = static_cast<uint32_t>(StrToNum(s.substr(0, sep)));
    std::string_view rest = s.substr(sep + 1);
    if (!rest.empty()) {
      double fraction = static_cast<uint32_t>(StrToNum(rest));
      // Up to nine characters the divisor is an exact 32-bit power of ten;
      // longer fractions divide by the double power instead of overflowing.
      double divisor = rest.size() <= 9 ? static_cast<double>(IntPower(10, static_cast<int32_t>(rest.size())))
                                        : std::pow(10.0, static_cast<double>(rest.size()));
      result += fraction / divisor;
    }
  }
  return negative ? -result : result;
}

int32_t IntPower(int32_t base, int32_t exp) {
  uint32_t result = 1;
  auto b = static_cast<uint32_t>(base);
  // Square and multiply, one turn per bit of `exp`, at most 31. For 3^5 (binary 101) the result
  // goes 3, 3, 243 while b goes 9, 81, 6561.
  while (exp > 0) {
    if (exp & 1) result *= b;
    b *= b;
    exp >>= 1;
  }
  return static_cast<int32_t>(result);
}

uint32_t Rol32(uint32_t v, uint8_t shift) {
  unsigned s = shift & 31u;
  // Without this return the right shift would be by 32, which is undefined for a 32-bit value.
  if (s == 0) return v;
  return (v << s) | (v >> (32u - s));
}

uint32_t ByteSwap32(uint32_t v) {
  return ((v & 0x000000FFu) << 24) | ((v & 0x0000FF00u) << 8) | ((v & 0x00FF0000u) >> 8) | ((v & 0xFF000000u) >> 24);
}

double Interpolate(double x0, double x1, double y0, double y1, double x) {
  return y0 + (x - x0) * (y1 - y0) / (x1 - x0);
}

}  // namespace base
