#include "antispam/rules/rule_meta.h"

#include <cctype>
#include <cstdint>

namespace antispam {
namespace {

// The results of the evaluation running on this thread.
thread_local const std::vector<bool>* current_results = nullptr;

// A rule name in a parsed expression: 1 when the rule at `position` hit in
// the results being evaluated, else 0.
class RuleHit final : public base::IValue {
 public:
  explicit RuleHit(int position) : position_(position) {}
  base::ValueKind Kind() const override { return base::ValueKind::kInteger; }
  int32_t AsInteger() const override {
    const std::vector<bool>* r = current_results;
    if (r == nullptr || position_ < 0 || static_cast<size_t>(position_) >= r->size()) return 0;
    return (*r)[static_cast<size_t>(position_)] ? 1 : 0;
  }
  std::string ClassName() const override { return "TRuleHit"; }

 private:
  int position_;
};

bool IsIdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IsIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Translates a meta expression into the evaluator's syntax: each rule name
// becomes a placeholder "R<n>" for the n-th name (resolved through the
// identifier function), "&&" "AND", "||" "OR", "==" "=", "!=" "<>", and
// "!" a logical negation "(0 = ...)" of the operand after it (the
// evaluator's NOT is bitwise on integers, which would make "!A" true for
// every A). A "!" without an operand makes the text unparsable.
class Translator {
 public:
  explicit Translator(std::string_view e) : e_(e) {}

  std::string Translate() { return Range(0, e_.size(), 0) + " "; }
  const std::vector<std::string>& names() const { return names_; }

 private:
  static constexpr int kMaxDepth = 64;

  std::string Name(std::string_view name) {
    names_.emplace_back(name);
    return "R" + std::to_string(names_.size() - 1);
  }

  // One operand of "!" at e_[i]: a rule name, a number, a parenthesised
  // expression or another negation. Sets `next` past it; false when there
  // is none.
  bool Operand(size_t i, size_t end, int depth, std::string& out, size_t& next) {
    while (i < end && e_[i] == ' ') ++i;
    if (i >= end || depth > kMaxDepth) return false;
    if (e_[i] == '(') {
      int open = 0;
      size_t k = i;
      for (; k < end; ++k) {
        if (e_[k] == '(') ++open;
        if (e_[k] == ')' && --open == 0) break;
      }
      if (k >= end) return false;
      out = "(" + Range(i + 1, k, depth + 1) + ")";
      next = k + 1;
      return true;
    }
    if (e_[i] == '!') {
      std::string inner;
      if (!Operand(i + 1, end, depth + 1, inner, next)) return false;
      out = "(0 = " + inner + ")";
      return true;
    }
    size_t k = i;
    while (k < end && IsIdentChar(e_[k])) ++k;
    if (k == i) return false;
    out = Range(i, k, depth + 1);
    next = k;
    return true;
  }

  std::string Range(size_t i, size_t end, int depth) {
    std::string out;
    while (i < end) {
      const char c = e_[i];
      if (IsIdentStart(c)) {
        size_t j = i + 1;
        while (j < end && IsIdentChar(e_[j])) ++j;
        out += Name(e_.substr(i, j - i));
        i = j;
      } else if (e_.substr(i, 2) == "&&") {
        out += " AND ", i += 2;
      } else if (e_.substr(i, 2) == "||") {
        out += " OR ", i += 2;
      } else if (e_.substr(i, 2) == "==") {
        out += " = ", i += 2;
      } else if (e_.substr(i, 2) == "!=") {
        out += " <> ", i += 2;
      } else if (c == '!') {
        std::string operand;
        size_t next = end;
        if (!Operand(i + 1, end, depth, operand, next)) return "(";
        out += "(0 = " + operand + ")";
        i = next;
      } else {
        out += c, ++i;
      }
    }
    return out;
  }

  std::string_view e_;
  std::vector<std::string> names_;
};

}  // namespace

std::shared_ptr<const MetaExpression> MetaExpression::Compile(std::string_view expression, const RuleFinder& find) {
  auto meta = std::make_shared<MetaExpression>();
  Translator t(expression);
  const std::string text = t.Translate();
  std::vector<int> positions;
  positions.reserve(t.names().size());
  for (const std::string& name : t.names()) positions.push_back(find ? find(name) : -1);
  const base::IdentifierFunction placeholders = [&](const std::string& name, std::optional<base::ParameterList>& params)
      -> base::ValuePtr {
    // Only the placeholders of this translation, never called like a function.
    if (params || name.size() < 2 || name[0] != 'R') return nullptr;
    size_t n = 0;
    for (size_t i = 1; i < name.size(); ++i) {
      if (name[i] < '0' || name[i] > '9' || n > positions.size()) return nullptr;
      n = n * 10 + static_cast<size_t>(name[i] - '0');
    }
    if (n >= positions.size()) return nullptr;
    return std::make_shared<RuleHit>(positions[n]);
  };
  try {
    meta->root_ = base::CreateExpression(text, placeholders);
  } catch (...) {
    meta->root_ = nullptr;
  }
  return meta;
}

bool MetaExpression::Holds(const std::vector<bool>& results) const {
  if (!root_) return false;
  const std::vector<bool>* outer = current_results;
  current_results = &results;
  const bool holds = base::ExpressionHolds(*root_);
  current_results = outer;
  return holds;
}

}  // namespace antispam
