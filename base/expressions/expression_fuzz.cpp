// libFuzzer target for the expression evaluator: any text is parsed (with
// and without an identifier function that gives nodes of every kind, and
// with NUL bytes kept), and every root that parses is read through every
// reader. None may crash, hang, overflow the stack or leak; errors are
// EExpression and nothing else.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/expressions/expression.h"

namespace {

// Stands for the host values a caller may supply: X is a text, N an
// integer, F a float, B a Boolean.
class Leaf final : public base::IValue {
 public:
  explicit Leaf(char which) : which_(which) {}
  base::ValueKind Kind() const override {
    switch (which_) {
      case 'X': return base::ValueKind::kString;
      case 'N': return base::ValueKind::kInteger;
      case 'F': return base::ValueKind::kFloat;
      default: return base::ValueKind::kBoolean;
    }
  }
  std::string AsString() const override { return Kind() == base::ValueKind::kString ? "u_'%x" : IValue::AsString(); }
  double AsFloat() const override { return Kind() == base::ValueKind::kFloat ? -0.5 : IValue::AsFloat(); }
  int32_t AsInteger() const override { return Kind() == base::ValueKind::kInteger ? INT32_MIN : IValue::AsInteger(); }
  bool AsBoolean() const override { return Kind() == base::ValueKind::kBoolean || IValue::AsBoolean(); }

 private:
  char which_;
};

void ReadAll(const base::IValue& v) {
  // Each reader may raise; each is tried on its own.
  try { (void)v.AsString(); } catch (const base::EExpression&) {}
  try { (void)v.AsFloat(); } catch (const base::EExpression&) {}
  try { (void)v.AsInteger(); } catch (const base::EExpression&) {}
  try { (void)v.AsBoolean(); } catch (const base::EExpression&) {}
  try { (void)v.AsObject(); } catch (const base::EExpression&) {}
  try { (void)v.TypeName(); } catch (const base::EExpression&) {}
  try { (void)v.Kind(); } catch (const base::EExpression&) {}
}

void Run(std::string_view text, const base::IdentifierFunction& ident, const base::ExpressionLimits& limits) {
  base::ValuePtr root;
  try {
    root = base::CreateExpression(text, ident, limits);
  } catch (const base::EExpression&) {
    return;
  }
  ReadAll(*root);
  (void)base::ExpressionHolds(*root);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const base::IdentifierFunction ident = [](const std::string& name,
                                            std::optional<base::ParameterList>& params) -> base::ValuePtr {
    if (params || name.size() != 1) return nullptr;
    return std::make_shared<Leaf>(name[0]);
  };
  Run(text, {}, {});
  base::ExpressionLimits whole;
  whole.text_ends_at_nul = false;
  Run(text, ident, whole);
  return 0;
}
