// rule_meta.h - the expressions of meta rules, parsed once when a rule set
// loads and evaluated for each message against the results of its rules.
//
//   auto meta = antispam::MetaExpression::Compile("(A && !B) || C > 0",
//       [&](std::string_view name) { return set.Find(name); });
//   bool hit = meta->Holds(results);             // results[i]: rule i hit
//
// The language: rule names (a letter or "_", then letters, digits and
// "_"), numbers, parentheses, "&&", "||", "!", "==", "!=" and the
// evaluator's arithmetic and comparisons (base/expression.h). A rule name
// stands for 1 when the rule hit and 0 when it did not, is not evaluated
// yet or does not exist; "!" is a logical negation of the operand after
// it. The expression holds when its integer value is above 0.
//
// Policies for the whole file:
// - Expressions come from rule files: one that does not parse never holds,
//   and an evaluation error (such as a division by zero) is no hit.
//   Nothing throws.
// - Names are resolved to rule positions when the expression is compiled;
//   the results are read when it is evaluated, so a meta rule naming a
//   rule evaluated after it sees that rule as not hit.
// - Thread safety: a compiled expression never changes; any number of
//   threads may evaluate it at once, each with its own results.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/expression.h"

namespace antispam {

class MetaExpression {
 public:
  // The position of a rule name in its set, -1 when there is none.
  using RuleFinder = std::function<int(std::string_view name)>;

  // Parses `expression`; never null (an expression that does not parse
  // gives one that never holds).
  static std::shared_ptr<const MetaExpression> Compile(std::string_view expression, const RuleFinder& find);

  // Whether the expression holds for `results` (by rule position; a
  // position outside it counts as not hit).
  bool Holds(const std::vector<bool>& results) const;

  // Whether the expression parsed.
  bool parsed() const { return root_ != nullptr; }

 private:
  base::ValuePtr root_;
};

}  // namespace antispam
