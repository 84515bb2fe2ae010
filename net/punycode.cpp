/*
 * Turns a Punycode label into code points and then into UTF-8. PunycodeToWide calls
 * PunycodeDecode, which calls Decode; that copies the basic code points and then reads base-36
 * numbers, each of which inserts one code point. Decode may stop with part of the result in
 * `output`, so PunycodeDecode clears it on failure.
 */
#include "net/punycode.h"

#include <limits>

#include "base/ascii.h"

namespace net {

namespace {

constexpr uint32_t kBase = 36;
constexpr uint32_t kTMin = 1;
constexpr uint32_t kTMax = 26;
constexpr uint32_t kSkew = 38;
constexpr uint32_t kDamp = 700;
constexpr uint32_t kInitialBias = 72;
constexpr uint32_t kInitialN = 128;
constexpr uint32_t kMaxInt = std::numeric_limits<uint32_t>::max();

// Gives kBase, which is no digit value, for any other byte; Decode turns that into kBadInput.
uint32_t DigitValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0' + 26;
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a';
  return kBase;
}

uint32_t Adapt(uint32_t delta, uint32_t num_points, bool first_time) {
  delta = first_time ? delta / kDamp : delta / 2;
  delta += delta / num_points;
  uint32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

PunycodeStatus Decode(std::string_view input, size_t capacity, std::vector<uint32_t>& output) {
  if (input.empty()) return PunycodeStatus::kEmpty;
  // b: the number of basic code points, those before the last delimiter.
  const size_t last_dash = input.rfind('-');
  const size_t b = last_dash == std::string_view::npos ? 0 : last_dash;
  if (b > capacity) return PunycodeStatus::kBigOutput;
  for (size_t j = 0; j < b; ++j) {
    const auto c = static_cast<unsigned char>(input[j]);
    if (c >= 0x80) return PunycodeStatus::kBadInput;
    output.push_back(c);
  }
  uint32_t n = kInitialN;
  uint32_t i = 0;
  uint32_t bias = kInitialBias;
  // If the only '-' comes first, b is 0 and reading starts at that dash, which is no digit: the
  // label is refused.
  for (size_t in = b > 0 ? b + 1 : 0; in < input.size();) {
    const uint32_t old_i = i;
    uint32_t w = 1;
    for (uint32_t k = kBase;; k += kBase) {
      if (in >= input.size()) return PunycodeStatus::kBadInput;
      const uint32_t digit = DigitValue(static_cast<unsigned char>(input[in++]));
      if (digit >= kBase) return PunycodeStatus::kBadInput;
      if (digit > (kMaxInt - i) / w) return PunycodeStatus::kOverflow;
      i += digit * w;
      const uint32_t t = k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
      if (digit < t) break;
      if (w > kMaxInt / (kBase - t)) return PunycodeStatus::kOverflow;
      w *= kBase - t;
      // k cannot wrap: every round multiplies w by at least 10, so the
      // overflow test above ends the loop long before k nears 2^32.
    }
    const auto count = static_cast<uint32_t>(output.size()) + 1;
    // i is at least 1 after an insertion, so old_i is 0 for the first number alone.
    bias = Adapt(i - old_i, count, old_i == 0);
    if (i / count > kMaxInt - n) return PunycodeStatus::kOverflow;
    // i counts code points and positions together. In "bcher-kva" the number is 745 and count is
    // 6: 745 / 6 = 124 raises n from 128 to 252 (U+00FC), and 745 % 6 = 1 puts it after the "b".
    n += i / count;
    i %= count;
    if (output.size() >= capacity) return PunycodeStatus::kBigOutput;
    output.insert(output.begin() + i, n);
    ++i;
  }
  return PunycodeStatus::kSuccess;
}

}  // namespace

PunycodeStatus PunycodeDecode(std::string_view input, size_t capacity, std::vector<uint32_t>& output) {
  output.clear();
  const PunycodeStatus status = Decode(input, capacity, output);
  if (status != PunycodeStatus::kSuccess) output.clear();
  return status;
}

std::string PunycodeToWide(std::string_view label) {
  std::vector<uint32_t> cps;
  // Each code point uses up at least one byte of the label, so this capacity cannot be the reason
  // for a failure.
  if (PunycodeDecode(label, label.size(), cps) != PunycodeStatus::kSuccess) return "";
  std::string out;
  for (uint32_t cp : cps) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return "";
    base::AppendUtf8(out, cp);
  }
  return out;
}

}  // namespace net
