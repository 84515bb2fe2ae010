#include "antispam/rules/rule_meta.h"

#include <array>
#include <charconv>
#include <cmath>

namespace antispam {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsIdentChar(char c) { return IsIdentStart(c) || IsDigit(c); }

// The binary operators by how tightly they bind (a larger level binds
// tighter); 0 is not a binary operator.
enum Level : int { kNone = 0, kOr = 1, kAnd = 2, kEquality = 3, kRelational = 4, kAdditive = 5, kMultiplicative = 6 };

}  // namespace

// Reads an expression into the steps of a MetaExpression: recursive
// descent, one call per binding level and a loop over the operators of a
// level (so a long expression costs no deeper calls), deeper calls only
// for parentheses and unary operators (bounded by kMaxMetaNesting).
class MetaCompiler {
 public:
  using Op = MetaExpression::Op;
  using Step = MetaExpression::Step;

  MetaCompiler(std::string_view e, const MetaExpression::RuleFinder& find) : e_(e), find_(find) {}

  // Fills `out` with the steps; false when the expression does not parse.
  bool Compile(MetaExpression& out) {
    Next();
    if (!Binary(kOr, 0) || token_ != Token::kEnd) return false;
    out.code_ = std::move(code_);
    out.max_stack_ = static_cast<size_t>(max_depth_);
    return true;
  }

 private:
  enum class Token { kEnd, kNumber, kName, kOperator, kBad };

  // Reads the next token into token_ (and text_, value_).
  void Next() {
    while (at_ < e_.size() && static_cast<unsigned char>(e_[at_]) <= ' ') ++at_;
    if (at_ >= e_.size()) {
      token_ = Token::kEnd;
      return;
    }
    const size_t start = at_;
    const char c = e_[at_];
    if (IsIdentStart(c)) {
      while (at_ < e_.size() && IsIdentChar(e_[at_])) ++at_;
      token_ = Token::kName;
    } else if (IsDigit(c) || c == '.') {
      while (at_ < e_.size() && (IsDigit(e_[at_]) || e_[at_] == '.')) ++at_;
      token_ = Number(e_.substr(start, at_ - start)) ? Token::kNumber : Token::kBad;
    } else {
      static constexpr std::string_view kTwo[] = {"&&", "||", "<=", ">=", "==", "!="};
      static constexpr std::string_view kOne = "()!<>+-*/";
      token_ = Token::kBad;
      for (std::string_view two : kTwo) {
        if (e_.substr(at_, 2) == two) token_ = Token::kOperator, at_ += 2;
      }
      if (token_ == Token::kBad && kOne.find(c) != std::string_view::npos) token_ = Token::kOperator, ++at_;
    }
    text_ = e_.substr(start, at_ - start);
  }

  // A decimal number: digits with at most one ".", at least one digit.
  bool Number(std::string_view t) {
    if (t.find('.') != t.rfind('.') || t.find_first_of("0123456789") == std::string_view::npos) return false;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value_, std::chars_format::fixed);
    if (ec == std::errc::result_out_of_range) {
      // Too large (or too small) for a double: what Perl makes of it.
      const std::string_view whole = t.substr(0, t.find('.'));
      value_ = whole.find_first_not_of('0') == std::string_view::npos ? 0.0 : HUGE_VAL;
      return true;
    }
    return ec == std::errc() && end == t.data() + t.size();
  }

  bool Is(std::string_view op) const { return token_ == Token::kOperator && text_ == op; }

  // The binary operators: how tightly each binds, its step, and its step
  // inside a chain of comparisons.
  struct BinaryOperator {
    std::string_view text;
    Level level;
    Op op, chained;
  };
  static constexpr BinaryOperator kBinaryOperators[] = {
      {"||", kOr, Op::kOrJump, Op::kOrJump},
      {"&&", kAnd, Op::kAndJump, Op::kAndJump},
      {"==", kEquality, Op::kEqual, Op::kChainEqual},
      {"!=", kEquality, Op::kNotEqual, Op::kChainNotEqual},
      {"<", kRelational, Op::kLess, Op::kChainLess},
      {">", kRelational, Op::kGreater, Op::kChainGreater},
      {"<=", kRelational, Op::kLessEqual, Op::kChainLessEqual},
      {">=", kRelational, Op::kGreaterEqual, Op::kChainGreaterEqual},
      {"+", kAdditive, Op::kAdd, Op::kAdd},
      {"-", kAdditive, Op::kSubtract, Op::kSubtract},
      {"*", kMultiplicative, Op::kMultiply, Op::kMultiply},
      {"/", kMultiplicative, Op::kDivide, Op::kDivide},
  };

  // The binary operator of the current token; null when it is none.
  const BinaryOperator* Operator() const {
    if (token_ != Token::kOperator) return nullptr;
    for (const BinaryOperator& b : kBinaryOperators) {
      if (b.text == text_) return &b;
    }
    return nullptr;
  }

  Level BinaryLevel() const {
    const BinaryOperator* b = Operator();
    return b != nullptr ? b->level : kNone;
  }

  void Emit(Step s, int depth_change) {
    code_.push_back(s);
    depth_ += depth_change;
    if (depth_ > max_depth_) max_depth_ = depth_;
  }

  // Jumps are patched to the step after the code emitted since.
  void PatchTo(size_t jump, size_t target) { code_[jump].target = static_cast<uint32_t>(target); }

  // An operand: a number, a rule name, a parenthesised expression, or a
  // unary operator and its operand.
  bool Unary(int nesting) {
    if (nesting > kMaxMetaNesting) return false;
    if (token_ == Token::kNumber) {
      Emit({Op::kNumber, -1, 0, value_}, 1);
      Next();
      return true;
    }
    if (token_ == Token::kName) {
      Emit({Op::kRule, find_ ? find_(text_) : -1, 0, 0}, 1);
      Next();
      return true;
    }
    if (Is("(")) {
      Next();
      if (!Binary(kOr, nesting + 1) || !Is(")")) return false;
      Next();
      return true;
    }
    if (Is("!") || Is("-") || Is("+")) {
      const char op = text_[0];
      Next();
      if (!Unary(nesting + 1)) return false;
      if (op == '!') Emit({Op::kNot}, 0);
      if (op == '-') Emit({Op::kNegate}, 0);
      return true;
    }
    return false;
  }

  // An operand of `level`: the operators of that level and those that
  // bind tighter, left to right; comparisons chain.
  bool Binary(int level, int nesting) {
    if (level > kMultiplicative) return Unary(nesting);
    if (!Binary(level + 1, nesting)) return false;
    if (level == kOr || level == kAnd) {
      while (BinaryLevel() == level) {
        const size_t jump = code_.size();
        // The fall-through path pops the left value before the right one
        // comes; both paths end one value deep.
        Emit({Operator()->op}, -1);
        Next();
        if (!Binary(level + 1, nesting)) return false;
        PatchTo(jump, code_.size());
      }
      return true;
    }
    std::vector<size_t> chain;
    while (BinaryLevel() == level) {
      const BinaryOperator& op = *Operator();
      Next();
      if (!Binary(level + 1, nesting)) return false;
      const bool chained = op.chained != op.op && BinaryLevel() == level;
      if (chained) chain.push_back(code_.size());
      Emit({chained ? op.chained : op.op}, -1);
    }
    for (size_t jump : chain) PatchTo(jump, code_.size());
    return true;
  }

  std::string_view e_;
  const MetaExpression::RuleFinder& find_;
  size_t at_ = 0;
  Token token_ = Token::kEnd;
  std::string_view text_;
  double value_ = 0;
  std::vector<Step> code_;
  int depth_ = 0;
  int max_depth_ = 0;
};

std::shared_ptr<const MetaExpression> MetaExpression::Compile(std::string_view expression, const RuleFinder& find) {
  auto meta = std::make_shared<MetaExpression>();
  MetaCompiler compiler(expression, find);
  if (!compiler.Compile(*meta)) meta->code_.clear();
  return meta;
}

template <typename ReadRule>
double MetaExpression::Run(const ReadRule& read) const {
  if (code_.empty()) return 0;
  // Most expressions need a few values; a deep one gets a stack of its
  // own size.
  std::array<double, 32> small;
  std::vector<double> large;
  double* stack = small.data();
  if (max_stack_ > small.size()) {
    large.resize(max_stack_);
    stack = large.data();
  }
  size_t top = 0;  // values on the stack; stack[top - 1] is the top
  for (size_t pc = 0; pc < code_.size(); ++pc) {
    const Step& s = code_[pc];
    switch (s.op) {
      case Op::kNumber:
        stack[top++] = s.value;
        continue;
      case Op::kRule:
        stack[top++] = s.rule >= 0 ? read(static_cast<size_t>(s.rule)) : 0;
        continue;
      case Op::kNot:
        stack[top - 1] = stack[top - 1] == 0 ? 1 : 0;
        continue;
      case Op::kNegate:
        stack[top - 1] = -stack[top - 1];
        continue;
      case Op::kAndJump:
      case Op::kOrJump:
        if ((stack[top - 1] == 0) == (s.op == Op::kAndJump)) {
          pc = s.target - 1;  // the loop's ++pc lands on the target
        } else {
          --top;
        }
        continue;
      default:
        break;
    }
    // A binary operator: a op b.
    const double b = stack[--top];
    double& a = stack[top - 1];
    bool holds = false;
    switch (s.op) {
      case Op::kMultiply: a = a * b; continue;
      case Op::kDivide:
        if (b == 0) return 0;  // Illegal division by zero: no hit
        a = a / b;
        continue;
      case Op::kAdd: a = a + b; continue;
      case Op::kSubtract: a = a - b; continue;
      case Op::kLess: case Op::kChainLess: holds = a < b; break;
      case Op::kGreater: case Op::kChainGreater: holds = a > b; break;
      case Op::kLessEqual: case Op::kChainLessEqual: holds = a <= b; break;
      case Op::kGreaterEqual: case Op::kChainGreaterEqual: holds = a >= b; break;
      case Op::kEqual: case Op::kChainEqual: holds = a == b; break;
      case Op::kNotEqual: case Op::kChainNotEqual: holds = a != b; break;
      default: return 0;
    }
    const bool chained = s.op >= Op::kChainLess && s.op <= Op::kChainNotEqual;
    if (!chained) {
      a = holds ? 1 : 0;
    } else if (holds) {
      a = b;  // the next comparison of the chain starts from b
    } else {
      a = 0;
      pc = s.target - 1;
    }
  }
  return top == 1 ? stack[0] : 0;
}

double MetaExpression::Value(const std::vector<double>& values) const {
  return Run([&values](size_t rule) { return rule < values.size() ? values[rule] : 0.0; });
}

bool MetaExpression::Holds(const std::vector<bool>& results) const {
  return Run([&results](size_t rule) { return rule < results.size() && results[rule] ? 1.0 : 0.0; }) != 0;
}

std::vector<int32_t> MetaExpression::References() const {
  std::vector<int32_t> out;
  for (const Step& s : code_) {
    if (s.op == Op::kRule && s.rule >= 0) out.push_back(s.rule);
  }
  return out;
}

}  // namespace antispam
