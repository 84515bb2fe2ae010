// base/expressions/ - what rules and queries match with: regular
// expressions, edit distance and the expression evaluator. Uses base/'s
// root only.
//
// expression.h - the expression evaluator: short expressions written by
// administrators (account queries, message rule conditions, spam meta rules)
// parsed into a tree of typed value nodes and read through IValue.
//
//   base::ValuePtr e = base::CreateExpression("LENGTH('abc') * 2 > 5");  // may throw EExpression
//   int32_t v = e->AsInteger();                                          // 1
//   bool yes = base::ExpressionHolds("1 DIV 0 = 0");                     // false: an error is false
//
// Policies:
// - Value kinds and operators are numbered as ValueKind and ExprOp; their
//   names ("Integer", "opMult") appear in messages. Texts are 8-bit byte
//   strings; letter case is ASCII-only; String comparison is byte by byte
//   (unsigned), a prefix being smaller.
// - Every parse and evaluation error throws EExpression, the one exception
//   of this module; arithmetic faults are errors too: integer division or
//   remainder by zero, INT_MIN DIV -1, a logarithm or power of a
//   non-positive number, the square root of a negative one, a float result
//   that is not finite, an integer literal over 2147483647. Nothing signals,
//   nothing is undefined: 32-bit integer arithmetic wraps (computed in
//   unsigned arithmetic).
// - Limits (ExpressionLimits): nesting of parentheses, unary operators and
//   calls, and the depth of the tree (a long chain of one operator is a
//   deep tree), are bounded; deeper input ends in "Expression nested too
//   deeply". Parsing and reading take time linear in the text.
// - Numbers are read and written with '.' whatever the process locale; no
//   process-wide state is read or changed.
// - Thread safety: CreateExpression keeps no state between calls. A tree is
//   used by one thread at a time (nodes are shared_ptr-counted; a tree may
//   be handed to another thread between uses).
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Value kinds, in the order that decides the common kind of two operands
// (the lower number wins, Object aside).
enum class ValueKind : uint8_t { kObject = 0, kString, kFloat, kInteger, kEnumerated, kBoolean };

// Operator codes.
enum class ExprOp : uint8_t {
  kNot = 0, kExp, kMult, kDivide, kDiv, kMod, kAnd, kShl, kShr, kPlus,
  kMinus, kOr, kXor, kEq, kNEq, kLT, kGT, kLTE, kGTE,
};

// "Object", "String", "Float", "Integer", "Enumerated", "Boolean".
std::string_view KindName(ValueKind kind);
// "opNot" ... "opGTE".
std::string_view OpName(ExprOp op);

// The error of every parse and evaluation failure (a message only).
class EExpression : public std::exception {
 public:
  explicit EExpression(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// The declared type of a value or of a host object's property.
enum class TypeClass : uint8_t {
  kInteger, kChar, kEnumeration, kFloat, kShortString, kLongString, kWideString, kClass,
  kWideChar, kSet, kMethod, kOther,
};
struct TypeInfo {
  TypeClass type_class = TypeClass::kOther;
  std::string name;                // "Integer", "Double", "Boolean", a class or enumeration name
  std::vector<std::string> names;  // the value names of an enumeration, by ordinal
};

// A host object that exposes named, typed properties (the evaluator's
// callers in this system supply none; an identifier function may).
struct PropertyInfo {
  std::string name;
  TypeInfo type;
};
class HostObject {
 public:
  virtual ~HostObject() = default;
  virtual std::string ClassName() const = 0;
  // The published property of that name, or nullptr; the pointer stays
  // valid as long as the object.
  virtual const PropertyInfo* FindProperty(std::string_view name) const = 0;
  // Current values by the property's type: ordinal types (integers,
  // characters, enumerations), floats, strings, objects.
  virtual int64_t GetOrdinal(const PropertyInfo&) const { return 0; }
  virtual double GetFloat(const PropertyInfo&) const { return 0; }
  virtual std::string GetString(const PropertyInfo&) const { return {}; }
  virtual std::shared_ptr<HostObject> GetObject(const PropertyInfo&) const { return nullptr; }
};

// A node of an expression tree. The virtual readers here are the base
// readers, which convert by the node's own kind; every node overrides Kind
// and the readers of what it computes. Readers throw EExpression.
class IValue {
 public:
  virtual ~IValue() = default;
  // True when the node's parameters suit it (the parser refuses the node
  // otherwise); true for nodes without parameters.
  virtual bool CheckParameters() const { return true; }
  // True when the node's value can be read as `kind`: Object only as
  // Object, anything else as a kind whose number is not above its own.
  bool CanReadAs(ValueKind kind) const;
  virtual TypeInfo GetTypeInfo() const;
  virtual std::string AsString() const;
  virtual double AsFloat() const;
  virtual int32_t AsInteger() const;
  virtual bool AsBoolean() const;
  virtual std::shared_ptr<HostObject> AsObject() const;
  virtual ValueKind Kind() const = 0;
  // The name of GetTypeInfo's type.
  std::string TypeName() const { return GetTypeInfo().name; }
  // A name for messages about this node ("Cannot provide TypeInfo for %s").
  virtual std::string ClassName() const { return "TExpression"; }
  // Levels of nodes from this one down (1 for a leaf).
  int Depth() const { return depth_; }

 protected:
  int depth_ = 1;
};
using ValuePtr = std::shared_ptr<IValue>;
using ParameterList = std::vector<ValuePtr>;

// Base of function nodes: owns its parameter list, absent when the call had
// no parentheses (then ParameterCount() is 0).
class Function : public IValue {
 public:
  explicit Function(std::optional<ParameterList> params);
  int ParameterCount() const { return params_ ? static_cast<int>(params_->size()) : 0; }
  // Parameter `i`, 0 <= i < ParameterCount().
  const IValue& Param(int i) const { return *(*params_)[static_cast<size_t>(i)]; }
  std::string ClassName() const override { return "TFunction"; }

 protected:
  std::optional<ParameterList> params_;
};

// The caller's resolver of identifiers that are not built in: gets the
// upper-case name and the parameter list (absent without parentheses) and
// gives a node, which takes the list over (move it), or nullptr.
using IdentifierFunction = std::function<ValuePtr(const std::string& name, std::optional<ParameterList>& params)>;

struct ExpressionLimits {
  // Nesting of parentheses, unary operators and calls, and tree depth.
  int max_depth = 256;
  // The text ends at its first NUL byte (set false for texts that may carry
  // NUL inside string literals).
  bool text_ends_at_nul = true;
};

// Parses `text` into a tree and returns its root. Throws EExpression for
// every error; no partial tree survives.
ValuePtr CreateExpression(std::string_view text, const IdentifierFunction& identifiers = {},
                          const ExpressionLimits& limits = {});

// How every caller of the system reads an expression: true when the root
// read as an integer is above 0; false for 0 or below and for any error of
// parsing or reading.
bool ExpressionHolds(std::string_view text, const IdentifierFunction& identifiers = {},
                     const ExpressionLimits& limits = {});
bool ExpressionHolds(const IValue& root);

// The text of a float: at most 15 significant digits, trailing zeros
// dropped, '.' as separator; scientific ("1.5E-7", "1E15") when the
// magnitude, rounded to 15 digits, is 1E15 or more or below 0.00001.
std::string FloatText(double value);

// Operator nodes built directly (the parser builds them from text). Throw
// EExpression for an operator of another class ("%s is not simple unary
// operator", "%s is not a simple binary operator", "%s is not relational
// operator") and for operands whose kinds cannot be combined.
ValuePtr MakeUnaryOp(ExprOp op, ValuePtr operand);
ValuePtr MakeBinaryOp(ExprOp op, ValuePtr left, ValuePtr right);
ValuePtr MakeRelationalOp(ExprOp op, ValuePtr left, ValuePtr right);

}  // namespace base
