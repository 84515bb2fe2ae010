/*
 * Turns expression text into a tree of typed value nodes and computes the tree on request.
 * CreateExpression runs a recursive-descent Parser, which builds literals, operators, property
 * reads and function calls; a name is looked up among the built-ins first, then through the
 * caller's identifier function. Operator nodes settle the kinds of their operands when they are
 * built, while the As... readers compute the value again on each call. A reader that a node does
 * not override falls back to IValue, which converts from the node's own kind. Errors found here
 * are thrown as EExpression, and ExpressionHolds turns them into false.
 */
#include "base/expressions/expression.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "base/ascii.h"

namespace base {

namespace {

// KindName indexes this table with the ValueKind itself, so the order must follow the enum.
// CommonKind and CanReadAs rely on the same order, which runs from the widest kind, String, to the
// narrowest, Boolean; Object stands apart.
constexpr std::string_view kKindNames[] = {"Object", "String", "Float", "Integer", "Enumerated", "Boolean"};
// Indexed by ExprOp. The enum's order has meaning elsewhere too: BinaryOp accepts the range kExp
// to kXor, and RelationalOp and LevelOf take everything from kEq on as a comparison.
constexpr std::string_view kOpNames[] = {"opNot", "opExp",   "opMult", "opDivide", "opDiv", "opMod", "opAnd",
                                         "opShl", "opShr",   "opPlus", "opMinus",  "opOr",  "opXor", "opEq",
                                         "opNEq", "opLT",    "opGT",   "opLTE",    "opGTE"};
static_assert(std::size(kOpNames) == static_cast<size_t>(ExprOp::kGTE) + 1);

// Messages with one or two "%s" (or one "%d") filled in order.
std::string Fmt(std::string_view pattern, std::string_view a, std::string_view b = {}) {
  std::string out;
  bool first = true;
  for (size_t i = 0; i < pattern.size(); ++i) {
    // Only the pattern is searched, so a "%s" inside an inserted user text is copied as it stands.
    if (pattern[i] == '%' && i + 1 < pattern.size() && (pattern[i + 1] == 's' || pattern[i + 1] == 'd')) {
      out += first ? a : b;
      first = false;
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

[[noreturn]] void Fail(std::string message) { throw EExpression(std::move(message)); }
[[noreturn]] void InternalError(int code) { Fail(Fmt("Internal parser error. Code %d", std::to_string(code))); }

// One bit per operator makes a set of operators a single 32-bit mask; the nineteen operators fit.
constexpr uint32_t Bit(ExprOp op) { return 1u << static_cast<unsigned>(op); }
constexpr uint32_t kRelationalOps =
    Bit(ExprOp::kEq) | Bit(ExprOp::kNEq) | Bit(ExprOp::kLT) | Bit(ExprOp::kGT) | Bit(ExprOp::kLTE) | Bit(ExprOp::kGTE);

// What an operator gives for an operand kind; a pair not listed is an error.
struct KindRule {
  ValueKind operand;
  uint32_t ops;
  ValueKind result;
};
// Integer has two arithmetic rows because "/" and "^" leave the integers: 7 / 2 is the Float 3.5,
// while 7 DIV 2 is the Integer 3. Enumerated has no row, so arithmetic on two enumerated values is
// refused; next to an Integer they are read as Integers through CommonKind.
constexpr KindRule kKindRules[] = {
    {ValueKind::kObject, Bit(ExprOp::kEq) | Bit(ExprOp::kNEq), ValueKind::kBoolean},
    {ValueKind::kString, Bit(ExprOp::kPlus), ValueKind::kString},
    {ValueKind::kString, kRelationalOps, ValueKind::kBoolean},
    {ValueKind::kFloat,
     Bit(ExprOp::kExp) | Bit(ExprOp::kMult) | Bit(ExprOp::kDivide) | Bit(ExprOp::kPlus) | Bit(ExprOp::kMinus),
     ValueKind::kFloat},
    {ValueKind::kFloat, kRelationalOps, ValueKind::kBoolean},
    {ValueKind::kInteger,
     Bit(ExprOp::kNot) | Bit(ExprOp::kMult) | Bit(ExprOp::kDiv) | Bit(ExprOp::kMod) | Bit(ExprOp::kAnd) |
         Bit(ExprOp::kShl) | Bit(ExprOp::kShr) | Bit(ExprOp::kPlus) | Bit(ExprOp::kMinus) | Bit(ExprOp::kOr) |
         Bit(ExprOp::kXor),
     ValueKind::kInteger},
    {ValueKind::kInteger, Bit(ExprOp::kExp) | Bit(ExprOp::kDivide), ValueKind::kFloat},
    {ValueKind::kInteger, kRelationalOps, ValueKind::kBoolean},
    {ValueKind::kBoolean,
     Bit(ExprOp::kNot) | Bit(ExprOp::kAnd) | Bit(ExprOp::kOr) | Bit(ExprOp::kXor) | Bit(ExprOp::kEq) |
         Bit(ExprOp::kNEq),
     ValueKind::kBoolean},
};

// An unlisted pair throws, which makes Kind() of an operator node its type check: TRUE + TRUE
// parses, and fails when something asks for its kind.
ValueKind ResultKind(ExprOp op, ValueKind kind) {
  for (const KindRule& r : kKindRules) {
    if (r.operand == kind && (r.ops & Bit(op)) != 0) return r.result;
  }
  Fail(Fmt("Operator %s incompatible with %s", OpName(op), KindName(kind)));
}

ValueKind CommonKind(ValueKind left, ValueKind right) {
  const bool lo = left == ValueKind::kObject;
  const bool ro = right == ValueKind::kObject;
  if (lo && ro) return ValueKind::kObject;
  if (lo || ro) Fail(Fmt("Type %s is incompatible with type %s", KindName(left), KindName(right)));
  // The smaller enum value is the wider kind: Integer with Float gives Float, Boolean with Integer
  // gives Integer, and String wins over both, so 1 + 'a' is the text 1a.
  return std::min(left, right);
}

// Float results must be finite: an overflow or an invalid operation is an
// error, never a value that travels on.
double Finite(double v) {
  if (std::isnan(v)) Fail("Invalid floating point operation");
  if (std::isinf(v)) Fail("Floating point overflow");
  return v;
}

double Ln(double x) {
  // The negated comparison refuses NaN together with zero and negative values. Through Power the
  // rule also covers the base, so (-2) ^ 2 is an error although the exponent is whole.
  if (!(x > 0)) Fail("Invalid floating point operation");
  return std::log(x);
}

// e^(y * ln x), as the power operator and POWER compute it.
double Power(double x, double y) { return Finite(std::exp(y * Ln(x))); }

// Integer results wrap at 32 bits. The arithmetic runs on unsigned values, because signed overflow
// is undefined in C++, and is then turned back: 2147483647 + 1 gives -2147483648.
int32_t Wrap(uint32_t v) { return static_cast<int32_t>(v); }
uint32_t U(int32_t v) { return static_cast<uint32_t>(v); }

// The low 32 bits of x truncated toward zero (x finite).
int32_t TruncToInteger(double x) {
  const double t = std::trunc(x);
  // The limit is 2^63, beyond which the cast to int64_t would be undefined. The negated test
  // refuses NaN as well.
  if (!(std::fabs(t) < 9.2233720368547758e18)) Fail("Invalid floating point operation");
  // Going through 64 bits keeps the low half of a large value: 4294967297.0, which is 2^32 + 1,
  // gives 1.
  return Wrap(static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(t))));
}

// x rounded to the nearest integer, halves to the even neighbour.
int32_t RoundToInteger(double x) {
  double f = std::floor(x);
  const double d = x - f;  // exact for every double
  // For 2.5, f is 2 and even, so the result stays 2, while 3.5 goes up to 4. For -2.5, floor gives
  // the odd -3, so the result is -2.
  if (d > 0.5 || (d == 0.5 && std::fmod(f, 2.0) != 0)) f += 1;
  return TruncToInteger(f);
}

// The statics are built on first use and last until the program ends, so the reference stays
// valid. Their names "False" and "True" describe the type; the text of a Boolean value comes from
// BoolText, in capitals.
const TypeInfo& BaseTypeInfo(ValueKind kind) {
  static const TypeInfo kString{TypeClass::kLongString, "String", {}};
  static const TypeInfo kDouble{TypeClass::kFloat, "Double", {}};
  static const TypeInfo kInteger{TypeClass::kInteger, "Integer", {}};
  static const TypeInfo kBoolean{TypeClass::kEnumeration, "Boolean", {"False", "True"}};
  switch (kind) {
    case ValueKind::kString: return kString;
    case ValueKind::kFloat: return kDouble;
    case ValueKind::kInteger: return kInteger;
    case ValueKind::kBoolean: return kBoolean;
    default: return kInteger;  // not reached: callers handle Object and Enumerated
  }
}

std::string BoolText(bool b) { return b ? "TRUE" : "FALSE"; }

// ---- literals ----

class StringLiteral final : public IValue {
 public:
  // A literal answers only for its own kind and leaves the rest to IValue. A text is therefore not
  // read as a number by itself; that takes a FLOAT or INTEGER cast.
  explicit StringLiteral(std::string v) : v_(std::move(v)) {}
  ValueKind Kind() const override { return ValueKind::kString; }
  std::string AsString() const override { return v_; }
  std::string ClassName() const override { return "TStringLiteral"; }

 private:
  std::string v_;
};

class FloatLiteral final : public IValue {
 public:
  explicit FloatLiteral(double v) : v_(v) {}
  ValueKind Kind() const override { return ValueKind::kFloat; }
  double AsFloat() const override { return v_; }
  std::string ClassName() const override { return "TFloatLiteral"; }

 private:
  double v_;
};

class IntegerLiteral final : public IValue {
 public:
  explicit IntegerLiteral(int32_t v) : v_(v) {}
  ValueKind Kind() const override { return ValueKind::kInteger; }
  int32_t AsInteger() const override { return v_; }
  std::string ClassName() const override { return "TIntegerLiteral"; }

 private:
  int32_t v_;
};

class BooleanLiteral final : public IValue {
 public:
  explicit BooleanLiteral(bool v) : v_(v) {}
  ValueKind Kind() const override { return ValueKind::kBoolean; }
  bool AsBoolean() const override { return v_; }
  std::string ClassName() const override { return "TBooleanLiteral"; }

 private:
  bool v_;
};

// ---- operators ----

class UnaryOp final : public IValue {
 public:
  UnaryOp(ExprOp op, ValuePtr operand) : op_(op), operand_(std::move(operand)) {
    if (op != ExprOp::kNot && op != ExprOp::kPlus && op != ExprOp::kMinus) {
      Fail(Fmt("%s is not simple unary operator", OpName(op)));
    }
    // Stored so that Kind() need not walk down the tree. The call also brings out any type error
    // in the operand.
    operand_kind_ = operand_->Kind();
    depth_ = operand_->Depth() + 1;
  }
  ValueKind Kind() const override { return ResultKind(op_, operand_kind_); }
  double AsFloat() const override {
    switch (op_) {
      case ExprOp::kPlus: return operand_->AsFloat();
      case ExprOp::kMinus: return -operand_->AsFloat();
      default: return IValue::AsFloat();
    }
  }
  int32_t AsInteger() const override {
    switch (op_) {
      case ExprOp::kPlus: return operand_->AsInteger();
      case ExprOp::kMinus: return Wrap(0u - U(operand_->AsInteger()));
      default: break;
    }
    // NOT of an Integer flips its bits, so NOT 5 is -6; NOT of a Boolean is logical and gives 1 or
    // 0.
    if (operand_kind_ == ValueKind::kInteger) return Wrap(~U(operand_->AsInteger()));
    if (operand_kind_ == ValueKind::kBoolean) return AsBoolean() ? 1 : 0;
    InternalError(6);
  }
  bool AsBoolean() const override {
    if (op_ == ExprOp::kNot) return !operand_->AsBoolean();
    Fail(Fmt("Cannot read %s as boolean", KindName(Kind())));
  }
  std::string ClassName() const override { return "TUnaryOp"; }

 private:
  ExprOp op_;
  ValuePtr operand_;
  ValueKind operand_kind_ = ValueKind::kInteger;
};

class BinaryOp final : public IValue {
 public:
  BinaryOp(ExprOp op, ValuePtr left, ValuePtr right) : op_(op), left_(std::move(left)), right_(std::move(right)) {
    if (op < ExprOp::kExp || op > ExprOp::kXor || op == ExprOp::kNot) {
      Fail(Fmt("%s is not a simple binary operator", OpName(op)));
    }
    // Asking both operands for their kind also type-checks them, so an error deep in the text
    // shows up as soon as a parent is built around it.
    common_ = CommonKind(left_->Kind(), right_->Kind());
    depth_ = std::max(left_->Depth(), right_->Depth()) + 1;
  }
  ValueKind Kind() const override { return ResultKind(op_, common_); }

  double AsFloat() const override {
    // The switch follows the result, not the operands: 7 / 2 has Integer operands but a Float
    // result, so both sides are read as Float.
    switch (Kind()) {
      case ValueKind::kFloat: {
        const double a = left_->AsFloat();
        const double b = right_->AsFloat();
        switch (op_) {
          case ExprOp::kExp: return Power(a, b);
          case ExprOp::kMult: return Finite(a * b);
          case ExprOp::kDivide:
            // Without this test 1 / 0 would become infinite, and Finite would report it as an
            // overflow.
            if (b == 0) Fail(a == 0 ? "Invalid floating point operation" : "Floating point division by zero");
            return Finite(a / b);
          case ExprOp::kPlus: return Finite(a + b);
          case ExprOp::kMinus: return Finite(a - b);
          default: InternalError(11);
        }
      }
      case ValueKind::kInteger: return AsInteger();
      case ValueKind::kBoolean: return AsBoolean() ? 1 : 0;
      default: return 0;
    }
  }

  int32_t AsInteger() const override {
    const ValueKind kind = Kind();
    if (kind == ValueKind::kBoolean) return AsBoolean() ? 1 : 0;
    // A String or Float result reads as 0 here, where the IValue fallback would throw.
    if (kind != ValueKind::kInteger) return 0;
    const int32_t a = left_->AsInteger();
    const int32_t b = right_->AsInteger();
    switch (op_) {
      case ExprOp::kMult: return Wrap(U(a) * U(b));
      case ExprOp::kDiv:
        if (b == 0) Fail("Division by zero");
        if (a == std::numeric_limits<int32_t>::min() && b == -1) Fail("Integer overflow");
        return a / b;  // C++ truncates toward zero
      case ExprOp::kMod:
        if (b == 0) Fail("Division by zero");
        if (b == -1) return 0;  // also for INT_MIN, whose quotient has no 32-bit form
        return a % b;          // sign of the left value
      case ExprOp::kAnd: return Wrap(U(a) & U(b));
      case ExprOp::kOr: return Wrap(U(a) | U(b));
      case ExprOp::kXor: return Wrap(U(a) ^ U(b));
      // Only the low five bits of the count are used, since a shift by 32 or more is undefined in
      // C++: 1 SHL 33 is 2.
      case ExprOp::kShl: return Wrap(U(a) << (U(b) & 31u));
      // Zeros come in from the left even for negative values, because the shift is unsigned: -1
      // SHR 28 is 15.
      case ExprOp::kShr: return Wrap(U(a) >> (U(b) & 31u));
      case ExprOp::kPlus: return Wrap(U(a) + U(b));
      case ExprOp::kMinus: return Wrap(U(a) - U(b));
      default: InternalError(12);
    }
  }

  bool AsBoolean() const override {
    switch (op_) {
      // The right side is not read when the left one decides: (1 = 1) OR (1 DIV 0 = 1) is TRUE,
      // and the division never runs.
      case ExprOp::kAnd: return left_->AsBoolean() && right_->AsBoolean();
      case ExprOp::kOr: return left_->AsBoolean() || right_->AsBoolean();
      case ExprOp::kXor: {
        const bool a = left_->AsBoolean();
        const bool b = right_->AsBoolean();
        return a != b;
      }
      default: InternalError(13);
    }
  }

  std::string AsString() const override {
    switch (Kind()) {
      case ValueKind::kString: {
        if (op_ != ExprOp::kPlus) InternalError(10);
        std::string s = left_->AsString();
        s += right_->AsString();
        return s;
      }
      case ValueKind::kFloat: return FloatText(AsFloat());
      case ValueKind::kInteger: return std::to_string(AsInteger());
      case ValueKind::kBoolean: return BoolText(AsBoolean());
      default: return {};
    }
  }
  std::string ClassName() const override { return "TBinaryOp"; }

 private:
  ExprOp op_;
  ValuePtr left_, right_;
  ValueKind common_ = ValueKind::kInteger;
};

template <typename T>
bool Compare(ExprOp op, const T& a, const T& b) {
  switch (op) {
    case ExprOp::kEq: return a == b;
    case ExprOp::kNEq: return a != b;
    case ExprOp::kLT: return a < b;
    case ExprOp::kGT: return a > b;
    case ExprOp::kLTE: return a <= b;
    default: return a >= b;
  }
}

class RelationalOp final : public IValue {
 public:
  RelationalOp(ExprOp op, ValuePtr left, ValuePtr right) : op_(op), left_(std::move(left)), right_(std::move(right)) {
    if (op < ExprOp::kEq) Fail(Fmt("%s is not relational operator", OpName(op)));
    common_ = CommonKind(left_->Kind(), right_->Kind());
    depth_ = std::max(left_->Depth(), right_->Depth()) + 1;
  }
  ValueKind Kind() const override { return ValueKind::kBoolean; }
  int32_t AsInteger() const override { return AsBoolean() ? 1 : 0; }
  double AsFloat() const override { return AsBoolean() ? 1 : 0; }
  std::string AsString() const override { return BoolText(AsBoolean()); }
  // Both sides are converted to the common kind first, and that can change the answer: 10 < 9 is
  // FALSE as Integers, but 10 < '9' is TRUE, because the text 10 sorts before 9.
  bool AsBoolean() const override {
    switch (common_) {
      case ValueKind::kString: {
        // std::char_traits<char> compares as unsigned char; a prefix is smaller.
        const std::string a = left_->AsString();
        // Separate locals fix the reading order, left before right; as arguments of one call the
        // order would be up to the compiler.
        const std::string b = right_->AsString();
        return Compare(op_, a, b);
      }
      case ValueKind::kFloat: {
        const double a = left_->AsFloat();
        const double b = right_->AsFloat();
        // The comparison has no tolerance: 0.1 + 0.2 = 0.3 is FALSE.
        return Compare(op_, a, b);
      }
      case ValueKind::kInteger: {
        const int32_t a = left_->AsInteger();
        const int32_t b = right_->AsInteger();
        return Compare(op_, a, b);
      }
      case ValueKind::kBoolean: {
        // Booleans have no order here. TRUE > FALSE still parses, since the constructor does not
        // test this pair, and fails when it is read.
        if (op_ != ExprOp::kEq && op_ != ExprOp::kNEq) {
          Fail(Fmt("cannot apply %s to boolean operands", OpName(op_)));
        }
        const bool a = left_->AsBoolean();
        const bool b = right_->AsBoolean();
        return Compare(op_, a, b);
      }
      default: return false;  // Object and Enumerated operands compare as False
    }
  }
  std::string ClassName() const override { return "TRelationalOp"; }

 private:
  ExprOp op_;
  ValuePtr left_, right_;
  ValueKind common_ = ValueKind::kInteger;
};

class ObjectProperty final : public IValue {
 public:
  ObjectProperty(const ValuePtr& operand, const std::string& name) {
    // The object is fetched while parsing and then kept: later reads see the property's current
    // value, but of this same object. An object that is nil at parse time is an error at once.
    object_ = operand->AsObject();
    if (!object_) Fail(Fmt("Invalid property of object %s", "nil"));
    property_ = object_->FindProperty(name);
    if (property_ == nullptr) Fail(Fmt("%s is not published property of %s", name, object_->ClassName()));
    switch (property_->type.type_class) {
      case TypeClass::kInteger:
      case TypeClass::kChar: kind_ = ValueKind::kInteger; break;
      case TypeClass::kEnumeration:
        // Boolean is recognised by its type name; any other enumeration keeps its ordinal and
        // names as an Enumerated value.
        kind_ = property_->type.name == "Boolean" ? ValueKind::kBoolean : ValueKind::kEnumerated;
        break;
      case TypeClass::kFloat: kind_ = ValueKind::kFloat; break;
      case TypeClass::kShortString:
      case TypeClass::kLongString:
      case TypeClass::kWideString: kind_ = ValueKind::kString; break;
      case TypeClass::kClass: kind_ = ValueKind::kObject; break;
      default: Fail(Fmt("Property %s unsupported type", name));
    }
    depth_ = operand->Depth() + 1;
  }
  ValueKind Kind() const override { return kind_; }
  // IValue::AsString needs this for an Enumerated property, to look the ordinal up in the names of
  // its type. The inherited version throws for the Enumerated and Object kinds.
  TypeInfo GetTypeInfo() const override { return property_->type; }
  std::string AsString() const override {
    return kind_ == ValueKind::kString ? object_->GetString(*property_) : IValue::AsString();
  }
  double AsFloat() const override {
    return kind_ == ValueKind::kFloat ? Finite(object_->GetFloat(*property_)) : IValue::AsFloat();
  }
  int32_t AsInteger() const override {
    if (kind_ == ValueKind::kInteger || kind_ == ValueKind::kEnumerated) {
      return Wrap(static_cast<uint32_t>(static_cast<uint64_t>(object_->GetOrdinal(*property_))));
    }
    return IValue::AsInteger();
  }
  bool AsBoolean() const override {
    return kind_ == ValueKind::kBoolean ? object_->GetOrdinal(*property_) != 0 : IValue::AsBoolean();
  }
  std::shared_ptr<HostObject> AsObject() const override {
    return kind_ == ValueKind::kObject ? object_->GetObject(*property_) : IValue::AsObject();
  }
  std::string ClassName() const override { return "TObjectProperty"; }

 private:
  // Shared ownership keeps the host object alive for the life of the node; property_ was obtained
  // from it and is not owned.
  std::shared_ptr<HostObject> object_;
  const PropertyInfo* property_ = nullptr;
  ValueKind kind_ = ValueKind::kInteger;
};

// ---- functions ----

// Decimal number with '.' as separator, optional sign, fraction and
// exponent; nothing else (no blanks, no "inf" or "nan").
bool ParseFloatText(std::string_view t, double& out) {
  size_t i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  // Keeps out a second sign, as in "+-5", and the words inf and nan, which from_chars would
  // accept.
  if (i >= t.size() || !(IsAsciiDigit(t[i]) || t[i] == '.')) return false;
  double v = 0;
  const char* first = t.data() + i;
  const char* last = t.data() + t.size();
  const auto r = std::from_chars(first, last, v, std::chars_format::general);
  // The whole text must be used, so "1.5x" fails, as does a number too large for a double.
  if (r.ec != std::errc() || r.ptr != last) return false;
  out = negative ? -v : v;
  return std::isfinite(out);
}

// A 32-bit integer: leading blanks, optional sign, decimal digits or
// hexadecimal digits after $, x, X, 0x or 0X; nothing may follow.
bool ParseIntegerText(std::string_view t, int32_t& out) {
  size_t i = 0;
  while (i < t.size() && t[i] == ' ') ++i;
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  int base = 10;
  if (i < t.size() && (t[i] == '$' || t[i] == 'x' || t[i] == 'X')) {
    base = 16;
    ++i;
  } else if (i + 1 < t.size() && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  if (i >= t.size()) return false;
  uint64_t v = 0;
  for (; i < t.size(); ++i) {
    const char c = t[i];
    int d;
    if (IsAsciiDigit(c)) {
      d = c - '0';
    } else if (base == 16 && AsciiLower(c) >= 'a' && AsciiLower(c) <= 'f') {
      d = AsciiLower(c) - 'a' + 10;
    } else {
      return false;
    }
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    // Checked after each digit, so v is below 2^32 before the next step and the 64-bit sum cannot
    // overflow, however long the text is.
    if (v > 0xFFFFFFFFull) return false;
  }
  // Decimal digits must fit the signed range, -2147483648 to 2147483647. Hexadecimal ones may fill
  // all 32 bits, so $FFFFFFFF gives -1.
  if (base == 10 && v > (negative ? 2147483648ull : 2147483647ull)) return false;
  const uint32_t u = static_cast<uint32_t>(v);
  out = Wrap(negative ? 0u - u : u);
  return true;
}

class TypeCast final : public Function {
 public:
  TypeCast(ValueKind target, std::optional<ParameterList> params) : Function(std::move(params)), target_(target) {
    if (target == ValueKind::kEnumerated) Fail("Cannot cast to enumerated");
    if (ParameterCount() != 1) Fail("Invalid parameters to typecast");
    param_kind_ = Param(0).Kind();
    // Object casts to Object or String only, and no other kind casts to Object.
    if ((target == ValueKind::kObject) != (param_kind_ == ValueKind::kObject) &&
        !(param_kind_ == ValueKind::kObject && target == ValueKind::kString)) {
      Fail(Fmt("Type %s is incompatible with type %s", KindName(target), KindName(param_kind_)));
    }
  }
  // Readers of other kinds start from the cast value, not from the parameter: STRING(INTEGER(2.9))
  // is 2.
  ValueKind Kind() const override { return target_; }
  std::shared_ptr<HostObject> AsObject() const override {
    return target_ == ValueKind::kObject ? Param(0).AsObject() : IValue::AsObject();
  }
  std::string AsString() const override {
    return target_ == ValueKind::kString ? Param(0).AsString() : IValue::AsString();
  }
  double AsFloat() const override {
    if (target_ != ValueKind::kFloat) return IValue::AsFloat();
    if (param_kind_ != ValueKind::kString) return Param(0).AsFloat();
    const std::string t = Param(0).AsString();
    double v = 0;
    // A bad text is found only when the value is read, so FLOAT('abc') parses.
    if (!ParseFloatText(t, v)) Fail(Fmt("Cannot convert %s to float", t));
    return v;
  }
  int32_t AsInteger() const override {
    if (target_ != ValueKind::kInteger) return IValue::AsInteger();
    if (param_kind_ == ValueKind::kFloat) return TruncToInteger(Param(0).AsFloat());
    if (param_kind_ != ValueKind::kString) return Param(0).AsInteger();
    const std::string t = Param(0).AsString();
    int32_t v = 0;
    if (!ParseIntegerText(t, v)) Fail(Fmt("Cannot convert %s to integer", t));
    return v;
  }
  bool AsBoolean() const override {
    if (target_ != ValueKind::kBoolean) return IValue::AsBoolean();
    switch (param_kind_) {
      case ValueKind::kString: {
        const std::string t = UpperAscii(Param(0).AsString());
        if (t == "TRUE") return true;
        if (t == "FALSE") return false;
        Fail(Fmt("Cannot convert %s to Boolean", t));
      }
      case ValueKind::kFloat: return std::fabs(Param(0).AsFloat()) > 1e-30;
      case ValueKind::kInteger: return Param(0).AsInteger() != 0;
      default: return Param(0).AsBoolean();
    }
  }
  std::string ClassName() const override { return "TTypeCast"; }

 private:
  ValueKind target_;
  ValueKind param_kind_ = ValueKind::kObject;
};

enum class MathCode : uint8_t { kTrunc, kRound, kAbs, kArcTan, kCos, kExp, kFrac, kInt, kLn, kPi, kSin, kSqr, kSqrt, kPower };

class MathExpression final : public Function {
 public:
  MathExpression(MathCode code, std::optional<ParameterList> params) : Function(std::move(params)), code_(code) {}
  // The parser calls this after building the node, and the readers rely on it when they use
  // Param(0) and Param(1). Integer, Enumerated and Boolean parameters pass as Float; String and
  // Object do not.
  bool CheckParameters() const override {
    switch (code_) {
      case MathCode::kPi: return true;
      case MathCode::kPower:
        return ParameterCount() == 2 && Param(0).CanReadAs(ValueKind::kFloat) && Param(1).CanReadAs(ValueKind::kFloat);
      default: return ParameterCount() == 1 && Param(0).CanReadAs(ValueKind::kFloat);
    }
  }
  ValueKind Kind() const override {
    // INT and ABS stay Float even for an Integer parameter, so ABS(-5) DIV 2 is refused.
    return code_ == MathCode::kTrunc || code_ == MathCode::kRound ? ValueKind::kInteger : ValueKind::kFloat;
  }
  double AsFloat() const override {
    if (Kind() == ValueKind::kInteger) return IValue::AsFloat();
    // Must come before the read below, since a plain PI has no parameter.
    if (code_ == MathCode::kPi) return 3.14159265358979323846;
    const double x = Param(0).AsFloat();
    switch (code_) {
      case MathCode::kAbs: return std::fabs(x);
      case MathCode::kArcTan: return std::atan(x);
      case MathCode::kCos: return std::fabs(x) >= 9.2233720368547758e18 ? 0 : std::cos(x);
      case MathCode::kSin: return std::fabs(x) >= 9.2233720368547758e18 ? 0 : std::sin(x);
      case MathCode::kExp: return Finite(std::exp(x));
      // The fraction and the whole part both keep the sign: FRAC(-2.75) is -0.75 and INT(-2.75) is
      // -2.
      case MathCode::kFrac: return x - std::trunc(x);
      case MathCode::kInt: return std::trunc(x);
      case MathCode::kLn: return Ln(x);
      case MathCode::kSqr: return Finite(x * x);
      case MathCode::kSqrt:
        if (x < 0) Fail("Invalid floating point operation");
        return std::sqrt(x);
      case MathCode::kPower: return Power(x, Param(1).AsFloat());
      default: return 0;  // TRUNC and ROUND are read as integers above
    }
  }
  int32_t AsInteger() const override {
    switch (code_) {
      case MathCode::kTrunc: return TruncToInteger(Param(0).AsFloat());
      case MathCode::kRound: return RoundToInteger(Param(0).AsFloat());
      case MathCode::kAbs: {
        const int32_t v = Param(0).AsInteger();
        return v < 0 ? Wrap(0u - U(v)) : v;
      }
      default: return IValue::AsInteger();
    }
  }
  std::string ClassName() const override { return "TMathExpression"; }

 private:
  MathCode code_;
};

enum class StringCode : uint8_t { kUpper, kLower, kCopy, kPos, kLength };

class StringExpression final : public Function {
 public:
  StringExpression(StringCode code, std::optional<ParameterList> params) : Function(std::move(params)), code_(code) {}
  bool CheckParameters() const override {
    switch (code_) {
      case StringCode::kCopy:
        return ParameterCount() == 3 && Param(0).CanReadAs(ValueKind::kString) &&
               Param(1).Kind() == ValueKind::kInteger && Param(2).Kind() == ValueKind::kInteger;
      case StringCode::kPos:
        return ParameterCount() == 2 && Param(0).CanReadAs(ValueKind::kString) &&
               Param(1).CanReadAs(ValueKind::kString);
      default: return ParameterCount() == 1 && Param(0).CanReadAs(ValueKind::kString);
    }
  }
  ValueKind Kind() const override {
    return code_ == StringCode::kPos || code_ == StringCode::kLength ? ValueKind::kInteger : ValueKind::kString;
  }
  std::string AsString() const override {
    switch (code_) {
      case StringCode::kUpper: return UpperAscii(Param(0).AsString());
      case StringCode::kLower: return LowerAscii(Param(0).AsString());
      case StringCode::kCopy: {
        const std::string s = Param(0).AsString();
        // Positions count from 1. The arithmetic is done in 64 bits, so extreme values of start
        // and count cannot overflow.
        int64_t start = Param(1).AsInteger();
        const int64_t count = Param(2).AsInteger();
        // Moving the start up to 1 does not shorten the count: COPY('hello', 0, 2) is he.
        if (start < 1) start = 1;
        const int64_t size = static_cast<int64_t>(s.size());
        if (start > size || count < 0) return {};
        // The count is cut to what is left: COPY('hello', 4, 10) has 5 - 4 + 1 = 2 bytes to give,
        // lo.
        return s.substr(static_cast<size_t>(start - 1), static_cast<size_t>(std::min(count, size - start + 1)));
      }
      default: return IValue::AsString();
    }
  }
  int32_t AsInteger() const override {
    switch (code_) {
      case StringCode::kPos: {
        const std::string sub = Param(0).AsString();
        const std::string s = Param(1).AsString();
        return static_cast<int32_t>(Pos(sub, s));
      }
      case StringCode::kLength: {
        const size_t n = Param(0).AsString().size();
        return static_cast<int32_t>(std::min<size_t>(n, std::numeric_limits<int32_t>::max()));
      }
      default: return IValue::AsInteger();
    }
  }
  std::string ClassName() const override { return "TStringExpression"; }

 private:
  StringCode code_;
};

class Conditional final : public Function {
 public:
  explicit Conditional(std::optional<ParameterList> params) : Function(std::move(params)) {}
  // Throws its own messages instead of returning false. The options must have equal kinds, not
  // merely convertible ones, because Kind() has to be known before the condition is read: IF(TRUE,
  // 1, 2.5) is refused.
  bool CheckParameters() const override {
    if (ParameterCount() != 3) Fail("IF must have 3 parameters");
    if (Param(0).Kind() != ValueKind::kBoolean) Fail("First parameter to If must be Boolean");
    if (Param(1).Kind() != Param(2).Kind()) Fail("IF options must be the same type");
    return true;
  }
  ValueKind Kind() const override {
    if (ParameterCount() != 3) Fail("IF must have 3 parameters");
    return Param(1).Kind();
  }
  std::string AsString() const override { return Chosen().AsString(); }
  double AsFloat() const override { return Chosen().AsFloat(); }
  int32_t AsInteger() const override { return Chosen().AsInteger(); }
  bool AsBoolean() const override { return Chosen().AsBoolean(); }
  std::shared_ptr<HostObject> AsObject() const override {
    Fail(Fmt("Cannot read %s as object", KindName(Kind())));
  }
  std::string ClassName() const override { return "TConditional"; }

 private:
  // Only the chosen branch is read.
  const IValue& Chosen() const {
    if (ParameterCount() != 3) Fail("IF must have 3 parameters");
    // The other branch may hold something that would fail: IF(1 = 1, 2, 1 DIV 0) reads as 2.
    return Param(0).AsBoolean() ? Param(1) : Param(2);
  }
};

// ---- built-in names ----

enum class Family : uint8_t { kConditional, kCast, kMath, kString };
struct BuiltIn {
  std::string_view name;
  Family family;
  // Cast to a ValueKind, a MathCode or a StringCode, depending on the family; IF does not use it.
  // The numbers must match the positions in those enums: ROUND is 1 because kRound is the second
  // MathCode.
  uint8_t code;
};
constexpr BuiltIn kBuiltIns[] = {
    {"IF", Family::kConditional, 0},
    {"OBJECT", Family::kCast, 0},   {"STRING", Family::kCast, 1},  {"FLOAT", Family::kCast, 2},
    {"INTEGER", Family::kCast, 3},  {"ENUMERATED", Family::kCast, 4}, {"BOOLEAN", Family::kCast, 5},
    {"TRUNC", Family::kMath, 0},    {"ROUND", Family::kMath, 1},   {"ABS", Family::kMath, 2},
    {"ARCTAN", Family::kMath, 3},   {"COS", Family::kMath, 4},     {"EXP", Family::kMath, 5},
    {"FRAC", Family::kMath, 6},     {"INT", Family::kMath, 7},     {"LN", Family::kMath, 8},
    {"PI", Family::kMath, 9},       {"SIN", Family::kMath, 10},    {"SQR", Family::kMath, 11},
    {"SQRT", Family::kMath, 12},    {"POWER", Family::kMath, 13},
    {"UPPER", Family::kString, 0},  {"LOWER", Family::kString, 1}, {"COPY", Family::kString, 2},
    {"POS", Family::kString, 3},    {"LENGTH", Family::kString, 4},
};

// The parameters are moved only once the name is found. After a null result they are untouched,
// and Identifier can still pass them to the caller's function.
ValuePtr MakeBuiltIn(std::string_view name, std::optional<ParameterList>& params) {
  for (const BuiltIn& b : kBuiltIns) {
    if (b.name != name) continue;
    switch (b.family) {
      case Family::kConditional: return std::make_shared<Conditional>(std::move(params));
      case Family::kCast: return std::make_shared<TypeCast>(static_cast<ValueKind>(b.code), std::move(params));
      case Family::kMath: return std::make_shared<MathExpression>(static_cast<MathCode>(b.code), std::move(params));
      case Family::kString:
        return std::make_shared<StringExpression>(static_cast<StringCode>(b.code), std::move(params));
    }
  }
  return nullptr;
}

// ---- parser ----

struct WordOp {
  std::string_view word;
  ExprOp op;
};
constexpr WordOp kWordOps[] = {{"NOT", ExprOp::kNot}, {"DIV", ExprOp::kDiv}, {"MOD", ExprOp::kMod},
                               {"AND", ExprOp::kAnd}, {"SHL", ExprOp::kShl}, {"SHR", ExprOp::kShr},
                               {"OR", ExprOp::kOr},   {"XOR", ExprOp::kXor}};

// The binary level an operator belongs to: 1 relational, 2 additive,
// 3 multiplicative, 4 power; 0 for NOT.
int LevelOf(ExprOp op) {
  if (op >= ExprOp::kEq) return 1;
  switch (op) {
    case ExprOp::kPlus:
    case ExprOp::kMinus:
    case ExprOp::kOr:
    case ExprOp::kXor: return 2;
    case ExprOp::kExp: return 4;
    // Parser::Level is never called with 0, so NOT is left to Factor, where it is a prefix.
    case ExprOp::kNot: return 0;
    // AND stands here beside "*", tighter than the comparisons: a = 1 AND b = 2 groups as (a = (1
    // AND b)) = 2, so comparisons joined by AND need parentheses.
    default: return 3;
  }
}

bool IsNameChar(char c) { return IsAsciiLetter(c) || IsAsciiDigit(c) || c == '_'; }
bool IsHexDigit(char c) { return IsAsciiDigit(c) || (AsciiLower(c) >= 'a' && AsciiLower(c) <= 'f'); }

// Refers to the text, the identifier function and the limits without owning them, so it must not
// outlive them. Control runs from Level(1) through the tighter levels to PropertyLevel and Factor,
// all moving the shared position i_ past what they consume.
class Parser {
 public:
  Parser(std::string_view text, const IdentifierFunction& identifiers, const ExpressionLimits& limits)
      : s_(text), identifiers_(identifiers), limits_(limits) {}

  ValuePtr Parse() {
    ValuePtr root = Level(1);
    // Level stops without an error at the first thing it cannot use, so leftovers are refused
    // here, such as the second number in "1 2".
    if (i_ < s_.size()) Fail(Fmt("%s not appropriate", s_.substr(i_, 1)));
    return root;
  }

 private:
  // Counts one level of nesting for the life of a parse step.
  class Nest {
   public:
    explicit Nest(Parser& p) : p_(p) {
      if (++p_.nesting_ > p_.limits_.max_depth) Fail("Expression nested too deeply");
    }
    ~Nest() { --p_.nesting_; }
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;

   private:
    Parser& p_;
  };

  bool AtEnd() const { return i_ >= s_.size(); }
  char Peek() const { return s_[i_]; }
  // Blanks are the bytes 1 to 32, tabs and line ends included. NUL is not one of them and ends in
  // an error outside a string constant.
  void SkipBlanks() {
    while (i_ < s_.size() && static_cast<unsigned char>(s_[i_]) >= 1 && static_cast<unsigned char>(s_[i_]) <= 32) ++i_;
  }
  ValuePtr Checked(ValuePtr v) const {
    // Nest limits the recursion of the parser, but 1+1+1+... is parsed in a loop and still adds
    // one level to the tree per operator. Reading such a tree recurses, so its depth is limited
    // too.
    if (v->Depth() > limits_.max_depth) Fail("Expression nested too deeply");
    return v;
  }

  // The operator at the current position, not consumed; `len` its length.
  std::optional<ExprOp> PeekOp(size_t& len) const {
    if (AtEnd()) return std::nullopt;
    const char c = Peek();
    const char next = i_ + 1 < s_.size() ? s_[i_ + 1] : '\0';
    len = 1;
    switch (c) {
      case '*': return ExprOp::kMult;
      case '+': return ExprOp::kPlus;
      case '-': return ExprOp::kMinus;
      case '/': return ExprOp::kDivide;
      case '^': return ExprOp::kExp;
      case '=': return ExprOp::kEq;
      case '<':
        if (next == '=' || next == '>') {
          len = 2;
          return next == '=' ? ExprOp::kLTE : ExprOp::kNEq;
        }
        return ExprOp::kLT;
      case '>':
        if (next == '=') {
          len = 2;
          return ExprOp::kGTE;
        }
        return ExprOp::kGT;
      default: break;
    }
    size_t j = i_;
    while (j < s_.size() && IsNameChar(s_[j])) ++j;
    const std::string_view word = s_.substr(i_, j - i_);
    // The whole word has to match, so a name such as ORDER is not taken for OR.
    if (word.size() < 2 || word.size() > 3) return std::nullopt;
    for (const WordOp& w : kWordOps) {
      if (EqualsNoCase(word, w.word)) {
        len = word.size();
        return w.op;
      }
    }
    return std::nullopt;
  }

  ValuePtr Operand(int level) { return level == 4 ? PropertyLevel() : Level(level + 1); }

  // Serves all four binary levels. Operands are read one level tighter, which gives the
  // precedence: in 1 + 2 * 3, level 2 reads 1 and then gets 2 * 3 from level 3 as its right
  // operand.
  ValuePtr Level(int level) {
    ValuePtr left = Operand(level);
    while (true) {
      SkipBlanks();
      if (AtEnd() || Peek() == ')' || Peek() == ',') break;
      size_t len = 0;
      const std::optional<ExprOp> op = PeekOp(len);
      // An operator of a looser level is not consumed; the calling Level finds it at the same
      // position.
      if (!op || LevelOf(*op) != level) break;
      i_ += len;
      ValuePtr right = Operand(level);
      // Folding into `left` groups from the left, for the power operator too: 10 - 3 - 2 is 5, and
      // 2 ^ 3 ^ 2 is (2 ^ 3) ^ 2.
      left = Checked(level == 1 ? MakeRelationalOp(*op, std::move(left), std::move(right))
                                : MakeBinaryOp(*op, std::move(left), std::move(right)));
    }
    return left;
  }

  // A factor, then ". name" steps while the value is an object.
  ValuePtr PropertyLevel() {
    ValuePtr v = Factor();
    while (true) {
      const size_t save = i_;
      SkipBlanks();
      // Asking for the kind also type-checks the factor. A point after anything but an object is
      // left unread, and the parse then fails on it.
      if (v->Kind() != ValueKind::kObject || AtEnd() || Peek() != '.') {
        i_ = save;
        return v;
      }
      ++i_;
      SkipBlanks();
      const size_t start = i_;
      while (!AtEnd() && IsNameChar(Peek())) ++i_;
      if (i_ == start) {
        const std::shared_ptr<HostObject> object = v->AsObject();
        Fail(Fmt("Invalid property of object %s", object ? object->ClassName() : "nil"));
      }
      v = Checked(std::make_shared<ObjectProperty>(v, std::string(s_.substr(start, i_ - start))));
    }
  }

  ValuePtr Factor() {
    // Brackets, parameters and prefix operators all recurse through Factor, so counting here is
    // enough to bound the parser's stack.
    const Nest nest(*this);
    SkipBlanks();
    if (AtEnd() || Peek() == ')' || Peek() == ',') Fail("Unexpected end of factor");
    size_t len = 0;
    // Operators are looked for before names, or NOT would be taken for an identifier.
    if (const std::optional<ExprOp> op = PeekOp(len)) {
      if (*op != ExprOp::kNot && *op != ExprOp::kPlus && *op != ExprOp::kMinus) {
        Fail(Fmt("%s not allowed here", OpName(*op)));
      }
      i_ += len;
      // The operand is another Factor, so a prefix binds tighter than any binary operator: -2 ^ 2
      // is (-2) ^ 2, and NOT a = b is (NOT a) = b. Prefixes may repeat, as in - -3.
      ValuePtr operand = Factor();
      return Checked(MakeUnaryOp(*op, std::move(operand)));
    }
    const char c = Peek();
    if (c == '$') return HexNumber();
    if (c == '\'') return StringConstant();
    if (IsAsciiDigit(c)) return Number();
    if (c == '(') {
      ++i_;
      ValuePtr inner = Level(1);
      if (!inner) Fail("invalid sub-expression");
      SkipBlanks();
      if (AtEnd() || Peek() != ')') Fail(" ) expected");
      ++i_;
      return inner;
    }
    if (IsAsciiLetter(c) || c == '_') return Identifier();
    Fail("Syntax error");
  }

  ValuePtr HexNumber() {
    ++i_;  // '$'
    const size_t start = i_;
    while (!AtEnd() && IsHexDigit(Peek())) {
      ++i_;
      if (i_ - start > 255) Fail("Hex string too long");
    }
    std::string_view digits = s_.substr(start, i_ - start);
    while (!digits.empty() && digits.front() == '0' && digits.size() > 1) digits.remove_prefix(1);
    // Leading zeros are gone by now, so the limit counts significant digits: $000000001 is 1. A
    // lone $ leaves no digits and fails.
    if (digits.empty() || digits.size() > 8) Fail("Invalid char in hex number");
    uint32_t v = 0;
    for (char d : digits) v = v * 16 + static_cast<uint32_t>(IsAsciiDigit(d) ? d - '0' : AsciiLower(d) - 'a' + 10);
    // All 32 bits may be used, so $80000000 is -2147483648, a value that cannot be written in
    // decimal.
    return std::make_shared<IntegerLiteral>(Wrap(v));
  }

  ValuePtr StringConstant() {
    ++i_;  // opening quote
    std::string v;
    while (true) {
      if (AtEnd()) Fail("Unterminated string");
      const char c = s_[i_++];
      if (c == '\'') {
        // A doubled quote stands for one quote, so 'it''s' holds it's; a single one ends the
        // constant.
        if (AtEnd() || Peek() != '\'') break;
        ++i_;
      }
      v += c;
      if (v.size() > 256) Fail("String too long");
    }
    return std::make_shared<StringLiteral>(std::move(v));
  }

  ValuePtr Number() {
    const size_t start = i_;
    auto digits = [&] {
      const size_t from = i_;
      while (!AtEnd() && IsAsciiDigit(Peek())) ++i_;
      return i_ > from;
    };
    (void)digits();
    bool is_float = false;
    if (!AtEnd() && Peek() == '.') {
      ++i_;
      is_float = true;
      if (!digits()) Fail("Bad numeric format");
    }
    if (!AtEnd() && Peek() == '.') Fail("Bad numeric format");
    if (!AtEnd() && (Peek() == 'e' || Peek() == 'E')) {
      ++i_;
      is_float = true;
      // Only a minus may stand before the exponent: 1e-5 is read, 1e+5 fails.
      if (!AtEnd() && Peek() == '-') ++i_;
      if (!digits()) Fail("Bad numeric format");
      if (!AtEnd() && (Peek() == '.' || Peek() == 'e' || Peek() == 'E')) Fail("Bad numeric format");
    }
    const std::string_view text = s_.substr(start, i_ - start);
    if (text.size() > 28) Fail("Bad numeric format");
    if (!is_float) {
      uint64_t v = 0;
      for (char d : text) {
        v = v * 10 + static_cast<uint64_t>(d - '0');
        // The sign is a separate operator and not part of the number, so even -2147483648 is
        // refused here.
        if (v > 2147483647u) Fail(Fmt("'%s' is not a valid integer value", text));
      }
      return std::make_shared<IntegerLiteral>(static_cast<int32_t>(v));
    }
    double v = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
    if (r.ec != std::errc() || !std::isfinite(v)) Fail(Fmt("'%s' is not a valid floating point value", text));
    return std::make_shared<FloatLiteral>(v);
  }

  ValuePtr Identifier() {
    const size_t start = i_;
    while (!AtEnd() && IsNameChar(Peek())) ++i_;
    // Makes names independent of letter case; the built-in table and the caller's function both
    // get the name in capitals.
    const std::string name = UpperAscii(s_.substr(start, i_ - start));
    if (name == "TRUE" || name == "FALSE") return std::make_shared<BooleanLiteral>(name == "TRUE");
    // Stays empty when no bracket follows, which tells a bare name from a call. Empty brackets are
    // an error, since each round of the loop below must read an expression.
    std::optional<ParameterList> params;
    const size_t save = i_;
    SkipBlanks();
    if (!AtEnd() && Peek() == '(') {
      params.emplace();
      do {
        ++i_;  // '(' or ','
        params->push_back(Level(1));
        SkipBlanks();
      } while (!AtEnd() && Peek() == ',');
      if (AtEnd() || Peek() != ')') Fail("Incorrectly formed parameters");
      ++i_;
    } else {
      i_ = save;
    }
    // Built-in names come first, so the caller's function cannot replace them; it is asked only
    // for the rest and need not be set.
    ValuePtr node = MakeBuiltIn(name, params);
    if (!node && identifiers_) node = identifiers_(name, params);
    if (!node) Fail(Fmt("Unknown Identifier %s", name));
    if (!node->CheckParameters()) Fail(Fmt("Invalid parameters to %s", name));
    return Checked(std::move(node));
  }

  std::string_view s_;
  size_t i_ = 0;
  int nesting_ = 0;
  const IdentifierFunction& identifiers_;
  const ExpressionLimits& limits_;
};

}  // namespace

std::string_view KindName(ValueKind kind) { return kKindNames[static_cast<size_t>(kind)]; }
std::string_view OpName(ExprOp op) { return kOpNames[static_cast<size_t>(op)]; }

bool IValue::CanReadAs(ValueKind kind) const {
  const ValueKind own = Kind();
  if (own == ValueKind::kObject || kind == ValueKind::kObject) return own == kind;
  // A kind can be read as those before it in the enum: an Integer as Float or String, but a String
  // only as String.
  return own >= kind;
}

TypeInfo IValue::GetTypeInfo() const {
  const ValueKind kind = Kind();
  if (kind == ValueKind::kObject || kind == ValueKind::kEnumerated) {
    Fail(Fmt("Cannot provide TypeInfo for %s", ClassName()));
  }
  return BaseTypeInfo(kind);
}

// Each case goes through the node's own reader for its kind. A String node has to override this
// method, or it ends in the error below.
std::string IValue::AsString() const {
  switch (Kind()) {
    case ValueKind::kObject: {
      const std::shared_ptr<HostObject> object = AsObject();
      return object ? object->ClassName() : "nil";
    }
    case ValueKind::kFloat: return FloatText(AsFloat());
    case ValueKind::kInteger: return std::to_string(AsInteger());
    case ValueKind::kEnumerated: {
      const TypeInfo info = GetTypeInfo();
      const int32_t ordinal = AsInteger();
      if (ordinal < 0 || static_cast<size_t>(ordinal) >= info.names.size()) {
        Fail(Fmt("Ordinal %s out of range of %s", std::to_string(ordinal), info.name));
      }
      return info.names[static_cast<size_t>(ordinal)];
    }
    case ValueKind::kBoolean: return BoolText(AsBoolean());
    case ValueKind::kString: break;
  }
  Fail(Fmt("Cannot read %s as String", KindName(ValueKind::kString)));
}

double IValue::AsFloat() const {
  const ValueKind kind = Kind();
  if (kind == ValueKind::kInteger || kind == ValueKind::kEnumerated || kind == ValueKind::kBoolean) {
    return AsInteger();
  }
  Fail(Fmt("Cannot read %s as Float", KindName(kind)));
}

// A Float is not converted silently; the expression must say TRUNC, ROUND or INTEGER. Integer and
// Enumerated nodes have to override this method.
int32_t IValue::AsInteger() const {
  const ValueKind kind = Kind();
  if (kind == ValueKind::kBoolean) return AsBoolean() ? 1 : 0;
  Fail(Fmt("Cannot read %s as Integer", KindName(kind)));
}

bool IValue::AsBoolean() const { Fail(Fmt("Cannot read %s as boolean", KindName(Kind()))); }

std::shared_ptr<HostObject> IValue::AsObject() const { Fail(Fmt("Cannot read %s as object", KindName(Kind()))); }

Function::Function(std::optional<ParameterList> params) : params_(std::move(params)) {
  int deepest = 0;
  if (params_) {
    // The entries must not be null. A function without parameters has depth 1.
    for (const ValuePtr& p : *params_) deepest = std::max(deepest, p->Depth());
  }
  depth_ = deepest + 1;
}

ValuePtr MakeUnaryOp(ExprOp op, ValuePtr operand) { return std::make_shared<UnaryOp>(op, std::move(operand)); }
ValuePtr MakeBinaryOp(ExprOp op, ValuePtr left, ValuePtr right) {
  return std::make_shared<BinaryOp>(op, std::move(left), std::move(right));
}
ValuePtr MakeRelationalOp(ExprOp op, ValuePtr left, ValuePtr right) {
  return std::make_shared<RelationalOp>(op, std::move(left), std::move(right));
}

ValuePtr CreateExpression(std::string_view text, const IdentifierFunction& identifiers,
                          const ExpressionLimits& limits) {
  // Without a NUL, find gives npos and substr keeps the whole text.
  if (limits.text_ends_at_nul) text = text.substr(0, text.find('\0'));
  return Parser(text, identifiers, limits).Parse();
}

bool ExpressionHolds(const IValue& root) {
  try {
    // The test is above zero, not unequal to zero: NOT 0 is -1 and does not hold. A Float or
    // String literal cannot be read as an integer, so it gives false through the catch.
    return root.AsInteger() > 0;
  } catch (const std::exception&) {
    return false;
  }
}

bool ExpressionHolds(std::string_view text, const IdentifierFunction& identifiers, const ExpressionLimits& limits) {
  try {
    // A text that cannot be parsed gives the same answer as one that is false; a caller that must
    // tell them apart uses CreateExpression.
    return ExpressionHolds(*CreateExpression(text, identifiers, limits));
  } catch (const std::exception&) {
    return false;
  }
}

std::string FloatText(double value) {
  // NaN and infinity must leave before the digit loop, which runs until it meets the letter e;
  // their text has none.
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
  if (value == 0) return "0";
  // d.dddddddddddddde[+-]x: 15 significant digits, rounded to nearest.
  char buf[40];
  // The longest result, such as -1.23456789012345e-308, has 22 characters, so buf is large enough
  // and the error code is not needed.
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific, 14);
  const std::string_view t(buf, static_cast<size_t>(r.ptr - buf));
  size_t i = 0;
  std::string out;
  if (t[i] == '-') {
    out += '-';
    ++i;
  }
  std::string digits;
  for (; t[i] != 'e'; ++i) {
    if (t[i] != '.') digits += t[i];
  }
  const int exponent = std::stoi(std::string(t.substr(i + 1)));
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // Exponents from -5 to 14 are written out: 0.00001 stays as it is, while 0.000001 becomes 1E-6.
  if (exponent >= 15 || exponent < -5) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'E';
    out += std::to_string(exponent);
    return out;
  }
  if (exponent < 0) {
    out += "0.";
    // For 0.00125 the digits are 125 and the exponent is -3, so two zeros follow the point.
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += digits;
    return out;
  }
  const size_t whole = static_cast<size_t>(exponent) + 1;
  // 1200 has the digits 12 and four whole places, so two zeros are added; 1234.5 has the digits
  // 12345 and is split after the fourth.
  if (digits.size() <= whole) {
    out += digits;
    out.append(whole - digits.size(), '0');
  } else {
    out.append(digits, 0, whole);
    out += '.';
    out.append(digits, whole);
  }
  return out;
}

}  // namespace base
