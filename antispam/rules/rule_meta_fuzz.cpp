// libFuzzer target of the meta expressions of rule files. The input is a
// byte whose bits are the results of eight rules A to H, then one
// expression. What must hold: the expression compiles (one that does not
// parse never holds), evaluating it never fails or throws and gives the
// same answer twice, the same with the results as values (a hit reads 1),
// and with no results (all rules not hit) and with the given ones it
// answers without touching anything outside the results.
// And what the grammar promises of any expression e that parsed: "(e)",
// "0 || (e)", "1 && (e)" and "(e) && 1 || 0" parse and answer as e does;
// without "/" (no division by zero can make both sides fail) "!(e)"
// answers the opposite and "!!(e)" the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "antispam/rules/rule_meta.h"
#include "base/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::vector<bool> results(8);
  for (size_t i = 0; i < 8; ++i) results[i] = (data[0] >> i & 1) != 0;
  const std::string_view expression(reinterpret_cast<const char*>(data) + 1, size - 1);
  // A to H are rules 0 to 7; "Z..." names a rule past the results; other
  // names are unknown.
  const auto find = [](std::string_view name) {
    if (name.size() == 1 && name[0] >= 'A' && name[0] <= 'H') return name[0] - 'A';
    return !name.empty() && name[0] == 'Z' ? 100 : -1;
  };
  const auto meta = antispam::MetaExpression::Compile(expression, find);
  base::FuzzCheck(meta != nullptr);
  const bool holds = meta->Holds(results);
  base::FuzzCheck(meta->Holds(results) == holds);
  std::vector<double> values(8);
  for (size_t i = 0; i < 8; ++i) values[i] = results[i] ? 1 : 0;
  base::FuzzCheck((meta->Value(values) != 0) == holds);
  const bool none = meta->Holds({});
  base::FuzzCheck(meta->Holds(std::vector<bool>(8, false)) == none);
  if (!meta->parsed()) {
    base::FuzzCheck(!holds && !none);
    return 0;
  }
  // The wrappers add up to three levels of nesting, which an expression
  // nested near the limit may not take (each level takes a character).
  if (expression.size() + 3 >= static_cast<size_t>(antispam::kMaxMetaNesting) &&
      expression.find_first_of("(!-+") != std::string_view::npos) {
    return 0;
  }
  const std::string e(expression);
  const auto same = [&](const std::string& wrapped, bool want) {
    const auto w = antispam::MetaExpression::Compile(wrapped, find);
    base::FuzzCheck(w->parsed());
    base::FuzzCheck(w->Holds(results) == want);
  };
  same("(" + e + ")", holds);
  same("0 || (" + e + ")", holds);
  same("1 && (" + e + ")", holds);
  same("(" + e + ") && 1 || 0", holds);
  if (e.find('/') == std::string::npos) {
    same("!(" + e + ")", !holds);
    same("!!(" + e + ")", holds);
  }
  return 0;
}
