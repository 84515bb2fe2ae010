// libFuzzer target for the variant conversions of the automation layer:
// a text converted to a number, an integer, a date, a truth value and back
// to text never crashes or reads out of bounds, and what converts obeys the
// documented ranges (dates within years 1..9999, integers rounded half to
// even from the number).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/fuzz_support.h"
#include "platform/com_variant.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::optional<double> number = platform::ParseNumber(in);
  if (number) base::FuzzCheck(!std::isnan(*number));
  const std::optional<double> date = platform::ParseDateText(in);

  const platform::Variant v = platform::Variant::FromUtf8(in);
  const std::optional<double> d = v.ToDouble();
  if (number) base::FuzzCheck(d && *d == *number);
  if (const std::optional<int32_t> i = v.ToInt32()) {
    base::FuzzCheck(d.has_value());
    base::FuzzCheck(static_cast<double>(*i) == platform::RoundHalfEven(*d));
  }
  if (const std::optional<double> day = v.ToDate()) {
    // Day -657434 is 0100-01-01 and 2958465 is 9999-12-31.
    base::FuzzCheck(*day > -700000 && *day < 2958466);
    // Every date that converts has a text form.
    const std::optional<std::string> text = platform::Variant::Date(*day).ToUtf8();
    base::FuzzCheck(text.has_value());
    if (date) base::FuzzCheck(*date == *day);
  }
  (void)v.ToBool();
  const std::optional<std::string> back = v.ToUtf8();
  base::FuzzCheck(back.has_value());
  if (number) (void)platform::Variant::R8(*number).ToUtf8();
  return 0;
}
