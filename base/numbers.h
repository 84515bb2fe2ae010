// numbers.h - hexadecimal and decimal conversions, integer power, rotate,
// byte swap and linear interpolation.
//
// The stored formats and the configuration texts of the system write numbers
// in a few fixed ways (hex with or without a "$"/"0x" prefix, decimal with a
// sign, fractions with '.' or ','); these helpers read and write exactly
// those forms and never fail: malformed text gives the documented value.
//
//   uint32_t v = HexToInt("ff");              // 255
//   std::string h = IntToHexStr(256);         // "0100" (whole bytes)
//   int32_t n = StrToNum(" -42");             // -42
//   double f = StrToFloatAny("1,25");         // 1.25
//
// Texts are byte strings; only ASCII digits and letters count as digits.
// Integer arithmetic is 32-bit with wrap-around where documented; nothing
// here has undefined behaviour for any input. Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// 0..9 for '0'..'9', 10..15 for 'A'..'F' and 'a'..'f', 0 for any other byte.
int HexDigitValue(char ch);

// Reads `s` as hexadecimal digits, left to right, value = value * 16 + digit,
// wrapping modulo 2^32 (only the last eight digits survive). Bytes that are
// not hex digits count as 0 ("1G" gives 16). No prefix or sign is
// recognised; "" gives 0.
uint32_t HexToInt(std::string_view s);

// Upper-case hex digits of `value` without leading zeros (a negative value
// gives the eight digits of its two's complement). Unless `no_pad`, one '0'
// is put in front when the digit count is odd: 255 -> "FF", 256 -> "0100",
// 0 -> "00" ("0" with no_pad).
std::string IntToHexStr(int32_t value, bool no_pad = false);

// decimals <= 0: the decimal text of `x` truncated toward zero as a 64-bit
// integer, without separator ("-3" for -3.9). decimals > 0: fixed-point text
// with exactly `decimals` digits after a '.' separator, rounded as printf
// rounds. Values that do not fit (NaN, infinities, |x| >= 2^63 when
// truncating) give "0" for decimals <= 0; decimals above 30 are taken as 30.
std::string FloatToStrDec(int decimals, double x);

// Reads a signed decimal or hexadecimal integer ("42", " -42", "$1F",
// "0x1f", "x10", "-$10"). Leading blanks (code 32 only) are skipped, then one
// optional '+' or '-', then an optional hex prefix ('$', 'x', 'X', "0x",
// "0X"). A read that reaches the end of `s` after at least one digit gives
// the value with its sign applied (32-bit two's complement). Any other byte,
// including a trailing blank, ends the read and gives the magnitude read so
// far WITHOUT its sign ("-42x" -> 42, "12.5" -> 12, "abc" -> 0, "" -> 0).
// Digits that would overflow end the read as a bad byte would. The result
// is a 32-bit pattern that callers take as signed or unsigned.
int32_t StrToNum(std::string_view s);

// Reads a decimal fraction with '.' or ',' as the separator, whatever the
// locale: an optional leading '-', the integer part read by StrToNum
// (unsigned), and the text after the separator read by StrToNum and divided
// by 10^(its length), so "1.5x" gives 1.05 and "1e5" gives 1. "" gives 0.
// Fractions of more than nine characters are divided by the exact power of
// ten in double precision (no 32-bit overflow).
double StrToFloatAny(std::string_view s);

// base^exp in 32-bit wrap-around arithmetic; exp <= 0 gives 1.
int32_t IntPower(int32_t base, int32_t exp);

// `v` rotated left by (shift mod 32) bits.
uint32_t Rol32(uint32_t v, uint8_t shift);

// `v` with its four bytes in reverse order (big-endian words <-> native).
uint32_t ByteSwap32(uint32_t v);

// y0 + (x - x0) * (y1 - y0) / (x1 - x0) in double precision. With x1 == x0
// the result is whatever IEEE division gives (infinity or NaN); callers do
// not pass such values.
double Interpolate(double x0, double x1, double y0, double y1, double x);

}  // namespace base
