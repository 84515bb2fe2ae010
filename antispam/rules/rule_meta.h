// rule_meta.h - the expressions of meta rules, parsed once when a rule set
// loads and evaluated for each message against the results of its rules.
//
//   auto meta = antispam::MetaExpression::Compile("(A && !B) || C + D > 1",
//       [&](std::string_view name) { return set.Find(name); });
//   double v = meta->Value(values);              // values[i]: what rule i reads as
//   bool hit = meta->Holds(results);             // results[i]: rule i hit (reads 1)
//
// The language is the one rule files are written for (Perl's operators on
// numbers): rule names (a letter or "_", then letters, digits and "_"),
// decimal numbers ("2", "1.5"), parentheses and, from the tightest to the
// loosest binding,
//   !  unary -  unary +      (right to left)
//   *  /                     (left to right)
//   +  -                     (left to right)
//   <  >  <=  >=             (chained: "a < b < c" is "a < b && b < c")
//   ==  !=                   (chained as well)
//   &&
//   ||
// so "__A > 4 && (__B || __C)" is "(__A > 4) && (__B || __C)" and
// "!A > 1" is "(!A) > 1". Values are numbers: a rule name stands for the
// value its rule has in the values given (the scoring gives 1 for a rule
// that hit and a meta rule's own value, see MetaReading), 0 when it has
// none (it did not hit, is not evaluated yet or does not exist); with
// Boolean results a rule that hit stands for 1; "!" and comparisons give
// 1 or 0; "a && b" gives a when a is 0, else b, "a || b" a when a is not
// 0, else b (the right side is evaluated only when needed); "/" divides
// without truncating. The expression holds when its value is not 0.
//
// Policies for the whole file:
// - Expressions come from rule files: one that does not parse (an unknown
//   character or operator, an unbalanced parenthesis, nesting deeper than
//   kMaxMetaNesting) never holds, and a division by zero that is evaluated
//   is no hit. Nothing throws; parsing and evaluation take no stack in
//   proportion to the length of the expression, so no rule file can
//   exhaust it.
// - Names are resolved to rule positions when the expression is compiled
//   (a name the finder gives no position reads 0); the values are read
//   when it is evaluated, so the caller evaluates a meta rule after the
//   rules it names (References). The rule set orders its meta rules so.
// - Thread safety: a compiled expression never changes; any number of
//   threads may evaluate it at once, each with its own results.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace antispam {

class MetaCompiler;

// Parentheses and unary operators nested deeper than this make an
// expression unparsable.
inline constexpr int kMaxMetaNesting = 200;

class MetaExpression {
 public:
  // The position of a rule name in its set, -1 when there is none.
  using RuleFinder = std::function<int(std::string_view name)>;

  // Parses `expression`; never null (an expression that does not parse
  // gives one that never holds).
  static std::shared_ptr<const MetaExpression> Compile(std::string_view expression, const RuleFinder& find);

  // The value of the expression with `values` by rule position (a
  // position outside it reads 0); 0 when the expression did not parse or
  // its evaluation fails (a division by zero). It holds when the value is
  // not 0.
  double Value(const std::vector<double>& values) const;

  // Whether the expression holds for `results` (by rule position; a rule
  // that hit reads 1, a position outside it counts as not hit).
  bool Holds(const std::vector<bool>& results) const;

  // The rule positions the expression names, in the order written (a
  // name named twice appears twice; names without a position are left
  // out).
  std::vector<int32_t> References() const;

  // Whether the expression parsed.
  bool parsed() const { return !code_.empty(); }

 private:
  friend class MetaCompiler;

  // One step of the compiled expression, a stack machine.
  enum class Op : uint8_t {
    kNumber,  // push value
    kRule,    // push the value of rule `rule`
    kNot,     // top := (top == 0)
    kNegate,  // top := -top
    // pop b, pop a, push a op b (kDivide with b == 0: the evaluation fails)
    kMultiply, kDivide, kAdd, kSubtract,
    kLess, kGreater, kLessEqual, kGreaterEqual, kEqual, kNotEqual,
    // a comparison inside a chain: pop b, pop a; when a op b holds push b,
    // else push 0 and go to `target`
    kChainLess, kChainGreater, kChainLessEqual, kChainGreaterEqual, kChainEqual, kChainNotEqual,
    kAndJump,  // top == 0: go to `target`, keeping it; else pop it
    kOrJump,   // top != 0: go to `target`, keeping it; else pop it
  };
  struct Step {
    Op op = Op::kNumber;
    int32_t rule = -1;    // kRule
    uint32_t target = 0;  // jumps: the step to go to (forward only)
    double value = 0;     // kNumber
  };

  template <typename ReadRule>
  double Run(const ReadRule& read) const;

  std::vector<Step> code_;  // empty: did not parse
  size_t max_stack_ = 0;    // the deepest the stack gets
};

// What a meta rule whose expression gave `value` stands for in other meta
// expressions, as the rule language has it: its value when that is above
// 0, 1 for any other value that holds (a negative one), 0 when it did not
// hit. "meta __N A + B + C" makes "__N > 2" hit when all three hit, and
// "meta __D A - 2" reads 1 in others.
inline double MetaReading(double value) { return value > 0 ? value : (value != 0 ? 1.0 : 0.0); }

}  // namespace antispam
