/*
 * Checks the expression evaluator from outside: a text is parsed, the root is read, and the result
 * or the exact error message is compared with a literal. Tables of text and expected result go
 * through TextOf or IntegerOf, which turn a raised EExpression into a string starting with "!", so
 * values and failures share one comparison. Later tests add what a plain table can't hold: depth
 * limits, NUL bytes, nodes built without the parser, and host objects. For the last of these an
 * identifier function hands out ObjectValue and AddFunction nodes, and Person answers the property
 * lookups that follow a dot.
 */
#include "base/expressions/expression.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace base {
namespace {

// What an expression's root gives read as text, or "!" and the message of
// the error that parsing or reading raised.
std::string TextOf(std::string_view text, const IdentifierFunction& ident = {}, const ExpressionLimits& limits = {}) {
  // Parsing and reading share one try, so an expected "!" text does not say which of the two
  // raised the error.
  try {
    // The root may die at the end of this statement; the text is returned by value and outlives
    // it.
    return CreateExpression(text, ident, limits)->AsString();
  } catch (const EExpression& e) {
    return "!" + e.message();
  }
}

// Reads the root through AsInteger instead of AsString. The two can disagree on one expression:
// 2.5 has a text but raises an error here.
std::string IntegerOf(std::string_view text) {
  try {
    return std::to_string(CreateExpression(text)->AsInteger());
  } catch (const EExpression& e) {
    return "!" + e.message();
  }
}

// Both members are C strings, so a row ends at its first NUL byte. Texts with a NUL inside are
// built as std::string in their own test.
struct Case {
  const char* text;
  const char* want;
};

// EXPECT_EQ lets the remaining rows run after a mismatch. All rows fail on the same source line,
// so the streamed text is what identifies the row.
void RunTable(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(TextOf(c.text), c.want) << "expression: " << c.text;
}

// Rows are chosen so that a wrong grouping shows in the value. 10 - 2 - 3 would give 11 from the
// right, 2 * 3 DIV 4 would give 0 if DIV went first, and 1 + 2 SHL 3 would give 24 if + went
// first. In 1 < 2 < 3 the TRUE counts as 1, and 1 < 3 holds; grouped from the right it would be 1
// < 1, which is FALSE.
TEST(ExpressionTest, PrecedenceAndAssociativity) {
  RunTable({
      {"1 + 2 * 3", "7"},
      {"(1 + 2) * 3", "9"},
      {"2 ^ 3 ^ 2", "64"},  // (2 ^ 3) ^ 2, within rounding
      {"10 - 2 - 3", "5"},
      {"1 < 2 = TRUE", "TRUE"},
      {"1 < 2 < 3", "TRUE"},  // (1 < 2) < 3 compared as integers
      {"-2 ^ 2", "!Invalid floating point operation"},  // (-2) ^ 2: power of a negative base
      {"0 - 2 ^ 2", "-4"},
      {"NOT 1 = -2", "TRUE"},  // (NOT 1) = -2
      {"NOT 5", "-6"},
      {"NOT TRUE", "FALSE"},
      {"2 * 3 DIV 4", "1"},     // left to right on one level
      {"1 + 2 SHL 3", "17"},    // SHL binds tighter than +
      {"1 OR 2 = 3", "TRUE"},   // OR binds tighter than =
      {"TRUE or false", "TRUE"},
      {"1 + 1 \r\n\t ", "2"},   // trailing blanks and line breaks
  });
}

// Results are 32-bit two's complement: $7FFFFFFF * 2 is $FFFFFFFE, read as -2. A shift count is
// taken modulo 32, so 1 SHL 33 is 1 SHL 1. SHR fills with zeros, which makes -1 SHR 28 give 15 and
// not -1.
TEST(ExpressionTest, IntegerOperatorsWrapAndDivideSafely) {
  // DIV cuts toward zero and MOD takes the sign of the dividend: -7 is 2 * -3 - 1, and 7 is -2 *
  // -3 + 1. $80000000 DIV -1 would be 2147483648, one above the largest value, so it is an error,
  // while the remainder 0 is representable.
  RunTable({
      {"7 DIV 2", "3"},
      {"-7 DIV 2", "-3"},
      {"-7 MOD 2", "-1"},
      {"7 MOD -2", "1"},
      {"1 SHL 33", "2"},
      {"-1 SHR 28", "15"},
      {"3 XOR 5", "6"},
      {"6 AND 3", "2"},
      {"6 OR 3", "7"},
      {"$7FFFFFFF + 1", "-2147483648"},
      {"$7FFFFFFF * 2", "-2"},
      {"-$80000000", "-2147483648"},
      {"$80000000 - 1", "2147483647"},
      {"1 DIV 0", "!Division by zero"},
      {"1 MOD 0", "!Division by zero"},
      {"$80000000 DIV -1", "!Integer overflow"},  // no 32-bit quotient
      {"$80000000 MOD -1", "0"},
      {"TRUE AND 3", "1"},  // common kind Integer: bitwise
      {"2147483647", "2147483647"},
      {"2147483648", "!'2147483648' is not a valid integer value"},
  });
}

// A result that would be infinite or not a number is raised as an error and never reaches the text
// form. The operator / works in floating point even on two integers, hence 3.5 for 7 / 2.
TEST(ExpressionTest, FloatOperatorsAndTexts) {
  // Texts carry at most 15 significant digits, which is why 0.1 + 0.2 reads as 0.3. The exponent
  // form starts at 1E15 for large values and below 0.00001 for small ones.
  RunTable({
      {"2 ^ 3", "8"},
      {"0 ^ 2", "!Invalid floating point operation"},
      {"7 / 2", "3.5"},
      {"1 / 0", "!Floating point division by zero"},
      {"0 / 0", "!Invalid floating point operation"},
      {"1e308 * 10", "!Floating point overflow"},
      {"1e5", "100000"},
      {"1e15", "1E15"},
      {"1e14", "100000000000000"},
      {"0.00001", "0.00001"},
      {"0.000009", "9E-6"},
      {"1.5e-7", "1.5E-7"},
      {"0 - 1e20", "-1E20"},
      {"1 / 3", "0.333333333333333"},
      {"2 / 3", "0.666666666666667"},
      {"0.1 + 0.2", "0.3"},
      {"1.5 = 1.5", "TRUE"},
      {"1 = 1.0", "TRUE"},
  });
}

// Operands of different kinds are brought to a common kind first, so 1 becomes the text '1' beside
// a string. Two Booleans can be tested for equality but not ordered, although a Boolean beside an
// integer can be. The UTF-8 row fails if bytes compare as signed: 0xC3 is 195, above 'z' at 122,
// but would be -61 as a signed char.
TEST(ExpressionTest, Comparisons) {
  RunTable({
      {"'ab' < 'b'", "TRUE"},
      {"'a' < 'ab'", "TRUE"},
      {"'B' < 'a'", "TRUE"},  // case matters
      {"'\xC3\xA4' > 'z'", "TRUE"},  // bytes compare unsigned
      {"'1' = 1", "TRUE"},    // compared as String
      {"'x' + 1", "x1"},
      {"TRUE = TRUE", "TRUE"},
      {"TRUE <> FALSE", "TRUE"},
      {"TRUE < FALSE", "!cannot apply opLT to boolean operands"},
      {"FALSE AND (1 DIV 0 = 0)", "FALSE"},  // the right side is never read
      {"TRUE OR (1 DIV 0 = 0)", "TRUE"},
      {"TRUE XOR (1 DIV 0 = 0)", "!Division by zero"},  // XOR reads both
      {"-'a'", "!Operator opMinus incompatible with String"},
      {"'a' - 'b'", "!Operator opMinus incompatible with String"},
      {"NOT 1.5", "!Operator opNot incompatible with Float"},
  });
}

TEST(ExpressionTest, LexicalRules) {
  // Exactly the longest literal allowed; the second check below adds one character to cross the
  // limit.
  const std::string s256(256, 'a');
  // 255 digits after the dollar sign still pass, and leading zeros add nothing to the value. The
  // next text has 256 digits and is refused for its length alone, since its value is 0.
  const std::string hex255 = "$" + std::string(254, '0') + "1";
  const std::string hex256 = "$" + std::string(256, '0');
  EXPECT_EQ(TextOf("'" + s256 + "'"), s256);
  EXPECT_EQ(TextOf("'" + s256 + "a'"), "!String too long");
  EXPECT_EQ(TextOf(hex255), "1");
  EXPECT_EQ(TextOf(hex256), "!Hex string too long");
  // With 28 characters the token is still accepted as a number and fails only on its range. The
  // next check has 29 and is otherwise well formed, so its different message comes from the
  // length.
  EXPECT_EQ(TextOf("1" + std::string(27, '0')), "!'1000000000000000000000000000' is not a valid integer value");
  EXPECT_EQ(TextOf("1." + std::string(27, '0')), "!Bad numeric format") << "29 characters";
  // An exponent may carry a minus but no plus, and a point needs digits on both sides. A number
  // ends at the first character that cannot belong to it, so 1DIV 2 needs no blank. Identifiers
  // are reported in upper case whatever the input, as foo shows.
  RunTable({
      {"1E+5", "!Bad numeric format"},
      {"1.2.3", "!Bad numeric format"},
      {"1e5e5", "!Bad numeric format"},
      {"1e5.0", "!Bad numeric format"},
      {"1e", "!Bad numeric format"},
      {"1.", "!Bad numeric format"},
      {".5", "!Syntax error"},
      {"1e-2", "0.01"},
      {"$ff", "255"},
      {"$FFFFFFFF", "-1"},
      {"$0000000A", "10"},
      {"$100000000", "!Invalid char in hex number"},
      {"$", "!Invalid char in hex number"},
      {"'it''s'", "it's"},
      {"''''", "'"},
      {"'abc", "!Unterminated string"},
      {"'", "!Unterminated string"},
      {"ANDY", "!Unknown Identifier ANDY"},  // word operators only as whole words
      {"ORDER", "!Unknown Identifier ORDER"},
      {"NO", "!Unknown Identifier NO"},
      {"foo", "!Unknown Identifier FOO"},
      {"1DIV 2", "0"},
      {"true", "TRUE"},
      {"FaLsE", "FALSE"},
  });
}

// Leftover text is reported by its first character only, so 1 NOT 2 complains about N. In a
// parameter list, a missing comma or closing bracket gives the message about parameters, while an
// empty place, as in UPPER() or after a comma, is a missing factor.
TEST(ExpressionTest, SyntaxErrors) {
  RunTable({
      {"", "!Unexpected end of factor"},
      {"   ", "!Unexpected end of factor"},
      {"1 +", "!Unexpected end of factor"},
      {"1 2", "!2 not appropriate"},
      {"(1))", "!) not appropriate"},
      {"1, 2", "!, not appropriate"},
      {"1 NOT 2", "!N not appropriate"},
      {"(1", "! ) expected"},
      {"()", "!Unexpected end of factor"},
      {"* 2", "!opMult not allowed here"},
      {"AND 1", "!opAnd not allowed here"},
      {"= 1", "!opEq not allowed here"},
      {"1 * ?", "!Syntax error"},
      {"UPPER('a'", "!Incorrectly formed parameters"},
      {"UPPER('a' 'b')", "!Incorrectly formed parameters"},
      {"UPPER()", "!Unexpected end of factor"},
      {"UPPER('a',)", "!Unexpected end of factor"},
  });
}

// ROUND sends halves to the even neighbour: 2.5 gives 2 and 3.5 gives 4. TRUNC goes through a
// 64-bit integer and keeps the low half: 10000000000 - 2 * 4294967296 is 1410065408, while 1e19
// does not fit 64 bits and is an error. SIN and COS give 0 for arguments of that size instead of
// raising.
TEST(ExpressionTest, MathFunctions) {
  RunTable({
      {"PI", "3.14159265358979"},
      {"PI(1)", "3.14159265358979"},
      {"ARCTAN(1) * 4", "3.14159265358979"},
      {"ABS(-3)", "3"},
      {"ABS(-2.5)", "2.5"},
      {"ABS('x')", "!Invalid parameters to ABS"},
      {"ABS", "!Invalid parameters to ABS"},
      {"TRUNC(-2.7)", "-2"},
      {"TRUNC(1e10)", "1410065408"},  // low 32 bits
      {"TRUNC(1e19)", "!Invalid floating point operation"},
      {"ROUND(2.5)", "2"},
      {"ROUND(3.5)", "4"},
      {"ROUND(-2.5)", "-2"},
      {"ROUND(2.51)", "3"},
      {"FRAC(-2.5)", "-0.5"},
      {"INT(-2.5)", "-2"},
      {"SQR(3)", "9"},
      {"SQRT(16)", "4"},
      {"SQRT(-1)", "!Invalid floating point operation"},
      {"EXP(0)", "1"},
      {"EXP(1000)", "!Floating point overflow"},
      {"LN(1)", "0"},
      {"LN(0)", "!Invalid floating point operation"},
      {"POWER(2, 10)", "1024"},
      {"POWER(2)", "!Invalid parameters to POWER"},
      {"COS(0)", "1"},
      {"COS(1e19)", "0"},
      {"SIN(-1e19)", "0"},
      {"SIN(0)", "0"},
  });
  // ABS keeps the kind of its parameter, so its integer reader needs a check of its own; the table
  // above covers only the text.
  EXPECT_EQ(IntegerOf("ABS(-3)"), "3") << "ABS read as an integer";
  // 2147483648 has no 32-bit form, so the lowest integer comes back unchanged.
  EXPECT_EQ(IntegerOf("ABS($80000000)"), "-2147483648");
  // SQR is of kind Float even for an integer parameter: its text is 9, but it refuses to be read
  // as an integer.
  EXPECT_EQ(IntegerOf("SQR(3)"), "!Cannot read Float as Integer");
}

// Positions count from 1, and 0 from POS means not found, which is also the answer for an empty
// search text. COPY raises a start below 1 to 1 without shortening the count, so start 0 and count
// 3 still give three characters, and it cuts a count that runs past the end.
TEST(ExpressionTest, StringFunctions) {
  // The UTF-8 literals are split before the letter b because C++ would otherwise read it as a
  // further digit of the hex escape.
  RunTable({
      {"LENGTH('abc')", "3"},
      {"LENGTH('')", "0"},
      {"POS('b', 'abc')", "2"},
      {"POS('', 'abc')", "0"},
      {"POS('x', 'abc')", "0"},
      {"POS(1, 'a1')", "2"},
      {"COPY('abcdef', 0, 3)", "abc"},
      {"COPY('abc', 3, 5)", "c"},
      {"COPY('abc', 4, 1)", ""},
      {"COPY('abc', 1, -1)", ""},
      {"COPY('abc', 1, 1.5)", "!Invalid parameters to COPY"},
      {"COPY('abc', 1)", "!Invalid parameters to COPY"},
      {"UPPER ('x')", "X"},
      {"UPPER('\xC3\xA4" "b')", "\xC3\xA4" "B"},  // only ASCII letters change
      {"LOWER('AbC')", "abc"},
      {"UPPER(1)", "1"},
      {"UPPER(1, 2)", "!Invalid parameters to UPPER"},
  });
  // A string that looks like a number is still a String; only the INTEGER cast converts it.
  EXPECT_EQ(IntegerOf("UPPER('1')"), "!Cannot read String as Integer");
}

// IF checks the kinds of both branches even though it reads just one, so a mismatch fails whatever
// the condition says. INTEGER accepts leading blanks, a sign and the hex prefixes $, 0x and X, but
// no trailing blank. Hex may fill all 32 bits and turn negative, while decimal must fit the signed
// range. BOOLEAN takes a tiny float such as 1e-31 for zero.
TEST(ExpressionTest, ConditionalAndTypeCasts) {
  RunTable({
      {"IF(1 > 0, 'yes', 'no')", "yes"},
      {"IF(1 < 0, 'yes', 'no')", "no"},
      {"IF(TRUE, 1, 1 DIV 0)", "1"},  // the other branch is never read
      {"IF(1, 2, 3)", "!First parameter to If must be Boolean"},
      {"IF(TRUE, 1, 'a')", "!IF options must be the same type"},
      {"IF(TRUE)", "!IF must have 3 parameters"},
      {"IF", "!IF must have 3 parameters"},
      {"INTEGER('12')", "12"},
      {"INTEGER('  -$ff')", "-255"},
      {"INTEGER('0x10')", "16"},
      {"INTEGER('X10')", "16"},
      {"INTEGER('$FFFFFFFF')", "-1"},
      {"INTEGER('-2147483648')", "-2147483648"},
      {"INTEGER('2147483648')", "!Cannot convert 2147483648 to integer"},
      {"INTEGER('1.5')", "!Cannot convert 1.5 to integer"},
      {"INTEGER('12 ')", "!Cannot convert 12  to integer"},
      {"INTEGER(2.9)", "2"},
      {"INTEGER(TRUE)", "1"},
      {"FLOAT('-1.5e3')", "-1500"},
      {"FLOAT('x')", "!Cannot convert x to float"},
      {"FLOAT('inf')", "!Cannot convert inf to float"},
      {"FLOAT(3)", "3"},
      {"BOOLEAN('true')", "TRUE"},
      {"BOOLEAN('maybe')", "!Cannot convert MAYBE to Boolean"},
      {"BOOLEAN(0.0)", "FALSE"},
      {"BOOLEAN(1e-31)", "FALSE"},
      {"BOOLEAN(2)", "TRUE"},
      {"STRING(12) + 'a'", "12a"},
      {"STRING", "!Invalid parameters to typecast"},
      {"STRING(1, 2)", "!Invalid parameters to typecast"},
      {"ENUMERATED(1)", "!Cannot cast to enumerated"},
      {"OBJECT(1)", "!Type Object is incompatible with type Integer"},
  });
}

// Operator nodes and constants differ here: 2.5 + 1 answers 0 where the constant 2.5 raises an
// error.
TEST(ExpressionTest, ReadingTheRootAsAnInteger) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"1 < 2", "1"},
      {"1 > 2", "0"},
      {"TRUE", "1"},
      {"2.5 + 1", "0"},    // a Float operator node reads as 0
      {"'a' + 'b'", "0"},  // so does a String one
      {"2.5", "!Cannot read Float as Integer"},
      {"'a'", "!Cannot read String as Integer"},
  };
  for (const auto& c : cases) EXPECT_EQ(IntegerOf(c.text), c.want) << c.text;
  EXPECT_TRUE(ExpressionHolds("LENGTH('ab') = 2"));
  // An error counts as not holding, so a caller cannot tell a false condition from a broken one by
  // this result.
  EXPECT_FALSE(ExpressionHolds("1 DIV 0 = 0"));
  EXPECT_FALSE(ExpressionHolds("syntax error here"));
  // The test is not simply for a value other than zero: a negative result does not hold.
  EXPECT_FALSE(ExpressionHolds("-5"));
}

TEST(ExpressionTest, KindsAndReadability) {
  // The operator alone decides between these two: / gives Float for integer operands, DIV stays
  // Integer.
  EXPECT_EQ(CreateExpression("1 / 2")->Kind(), ValueKind::kFloat);
  EXPECT_EQ(CreateExpression("1 DIV 2")->Kind(), ValueKind::kInteger);
  EXPECT_EQ(CreateExpression("'a' = 1")->Kind(), ValueKind::kBoolean);
  EXPECT_EQ(CreateExpression("IF(TRUE, 'a', 'b')")->Kind(), ValueKind::kString);
  EXPECT_EQ(CreateExpression("1")->TypeName(), "Integer");
  EXPECT_EQ(CreateExpression("1.5")->TypeName(), "Double");
  EXPECT_EQ(CreateExpression("TRUE")->TypeName(), "Boolean");
  // CanReadAs: a kind reads as every kind numbered at or below it, Object
  // only as Object.
  const std::map<std::string, std::string> readable = {
      {"'s'", "S"}, {"1.5", "SF"}, {"1", "SFI"}, {"TRUE", "SFIEB"}};
  for (const auto& [text, kinds] : readable) {
    const ValuePtr v = CreateExpression(text);
    std::string got;
    // The letter at index k stands for the kind numbered k, so this string and the loop bound must
    // follow the order of ValueKind. The constant 1 reads as kinds 1 to 3 and collects "SFI".
    const char* letters = "OSFIEB";
    for (int k = 0; k < 6; ++k) {
      if (v->CanReadAs(static_cast<ValueKind>(k))) got += letters[k];
    }
    EXPECT_EQ(got, kinds) << text;
  }
  try {
    (void)CreateExpression("1.5 * 2")->AsBoolean();
    // Reached only when nothing was raised; without it a missing error would let the test pass.
    ADD_FAILURE() << "no error";
  } catch (const EExpression& e) {
    EXPECT_EQ(e.message(), "Internal parser error. Code 13");
  }
}

// Calls the Make functions directly, since each accepts only its own class of operators and must
// refuse the others with a message that names the operator.
TEST(ExpressionTest, OperatorNodesRefuseOperatorsOfAnotherClass) {
  const ValuePtr one = CreateExpression("1");
  const struct {
    // Wrapped in a function so that the error is raised inside the try below and not while the
    // table is being built.
    std::function<ValuePtr()> make;
    const char* want;
  } cases[] = {
      {[&] { return MakeUnaryOp(ExprOp::kMult, one); }, "opMult is not simple unary operator"},
      {[&] { return MakeBinaryOp(ExprOp::kEq, one, one); }, "opEq is not a simple binary operator"},
      {[&] { return MakeBinaryOp(ExprOp::kNot, one, one); }, "opNot is not a simple binary operator"},
      {[&] { return MakeRelationalOp(ExprOp::kPlus, one, one); }, "opPlus is not relational operator"},
  };
  for (const auto& c : cases) {
    try {
      (void)c.make();
      ADD_FAILURE() << "no error for " << c.want;
    } catch (const EExpression& e) {
      EXPECT_EQ(e.message(), c.want);
    }
  }
  // The accepted case, and proof that one node may serve as both operands: 1 + 1 is 2.
  EXPECT_EQ(MakeBinaryOp(ExprOp::kPlus, one, one)->AsInteger(), 2);
}

// Deep input ends in an orderly error, never in an exhausted stack.
TEST(ExpressionTest, NestingIsLimited) {
  const std::string deep_parens = std::string(100000, '(') + "1" + std::string(100000, ')');
  const std::string deep_unary = std::string(100000, '-') + "1";
  std::string long_chain = "1";
  // This text has no brackets, yet operators group from the left, so each +1 puts the tree so far
  // under a new node. The depth limit therefore has to count chained operators as well as
  // brackets.
  for (int i = 0; i < 100000; ++i) long_chain += "+1";
  std::string deep_calls;
  for (int i = 0; i < 10000; ++i) deep_calls += "ABS(";
  deep_calls += "1" + std::string(10000, ')');
  for (const std::string& text : {deep_parens, deep_unary, long_chain, deep_calls}) {
    // Only the first 20 characters are streamed, enough to tell the four inputs apart.
    EXPECT_EQ(TextOf(text), "!Expression nested too deeply") << text.substr(0, 20);
  }
  // Guards the other side of the limit: ordinary nesting must keep working with the default
  // settings.
  const std::string fits = std::string(200, '(') + "1" + std::string(200, ')');
  EXPECT_EQ(TextOf(fits), "1");
  // OR binds tighter than =, so each comparison stands in parentheses.
  std::string terms = "('x' = 'x')";
  // A chain of 100 operators must fit the default depth too. The first term is true, so the whole
  // is TRUE.
  for (int i = 0; i < 100; ++i) terms += " OR ('x' = 'y')";
  EXPECT_EQ(TextOf(terms), "TRUE");
  ExpressionLimits tight;
  // Pins the exact boundary: with a depth of 3, two pairs of brackets around the number pass and a
  // third pair fails.
  tight.max_depth = 3;
  EXPECT_EQ(TextOf("((1))", {}, tight), "1");
  EXPECT_EQ(TextOf("(((1)))", {}, tight), "!Expression nested too deeply");
}

TEST(ExpressionTest, TextEndsAtNulUnlessAskedOtherwise) {
  // The length is passed because a plain C string would stop at the NUL: 5 characters, the NUL and
  // 8 more make 14.
  const std::string with_nul("1 + 1\0 garbage", 14);
  EXPECT_EQ(TextOf(with_nul), "2");
  ExpressionLimits whole;
  whole.text_ends_at_nul = false;
  // Here the NUL is an ordinary character of the literal, so the length is 3.
  EXPECT_EQ(TextOf(std::string("LENGTH('a\0b')", 13), {}, whole), "3");
  // Outside a literal the NUL is reported like any other leftover character, so it stands inside
  // the expected message.
  EXPECT_EQ(TextOf(with_nul, {}, whole), std::string("!\0 not appropriate", 18));
}

// A host object with one property of every supported type class and two
// unsupported ones.
class Person : public HostObject {
 public:
  // Each row gives a property's name, then its type class, type name and, for enumerations, the
  // value names in ordinal order. The list is filled only here, which keeps the pointers handed
  // out by FindProperty valid for the life of the object.
  Person(std::string name, std::shared_ptr<HostObject> friend_of) : name_(std::move(name)), friend_(friend_of) {
    props_ = {
        {"Name", {TypeClass::kLongString, "string", {}}},
        {"Age", {TypeClass::kInteger, "Integer", {}}},
        {"Initial", {TypeClass::kChar, "AnsiChar", {}}},
        {"Active", {TypeClass::kEnumeration, "Boolean", {"False", "True"}}},
        {"Color", {TypeClass::kEnumeration, "TColor", {"Red", "Green", "Blue"}}},
        {"Ratio", {TypeClass::kFloat, "Double", {}}},
        {"Friend", {TypeClass::kClass, "TPerson", {}}},
        {"Flags", {TypeClass::kSet, "TFlags", {}}},
        {"Letter", {TypeClass::kWideChar, "WideChar", {}}},
    };
  }
  std::string ClassName() const override { return "TPerson"; }
  // The comparison is case-sensitive, and null for an unknown name becomes the "not published
  // property" error.
  const PropertyInfo* FindProperty(std::string_view name) const override {
    for (const PropertyInfo& p : props_) {
      if (p.name == name) return &p;
    }
    return nullptr;
  }
  // Integer, character and enumeration properties all arrive as plain numbers. For John, Initial
  // is the code of J, the 74 expected below.
  int64_t GetOrdinal(const PropertyInfo& p) const override {
    if (p.name == "Age") return 42;
    if (p.name == "Initial") return name_[0];
    if (p.name == "Active") return 1;
    // Ordinal 1 is an index into the names Red, Green, Blue, counted from 0.
    return 1;  // Color: Green
  }
  double GetFloat(const PropertyInfo&) const override { return 0.25; }
  std::string GetString(const PropertyInfo&) const override { return name_; }
  std::shared_ptr<HostObject> GetObject(const PropertyInfo&) const override { return friend_; }

 private:
  std::string name_;
  std::shared_ptr<HostObject> friend_;
  std::vector<PropertyInfo> props_;
};

// Wraps a host object as a node, so that a property can follow it after a dot. It overrides no
// text, number or type reader; those answers come from IValue, including the error that quotes
// ClassName.
class ObjectValue : public IValue {
 public:
  explicit ObjectValue(std::shared_ptr<HostObject> o) : o_(std::move(o)) {}
  ValueKind Kind() const override { return ValueKind::kObject; }
  std::shared_ptr<HostObject> AsObject() const override { return o_; }
  std::string ClassName() const override { return "TObjectValue"; }

 private:
  std::shared_ptr<HostObject> o_;
};

// Adds its two integer parameters; takes the parameter list over.
class AddFunction : public Function {
 public:
  using Function::Function;
  // The count is tested first, so Param is not called for a missing parameter. A false result
  // surfaces as "Invalid parameters to ADD".
  bool CheckParameters() const override {
    return ParameterCount() == 2 && Param(0).Kind() == ValueKind::kInteger && Param(1).Kind() == ValueKind::kInteger;
  }
  ValueKind Kind() const override { return ValueKind::kInteger; }
  int32_t AsInteger() const override { return Param(0).AsInteger() + Param(1).AsInteger(); }
};

TEST(ExpressionTest, IdentifierFunctionAndObjectProperties) {
  auto mary = std::make_shared<Person>("Mary", nullptr);
  auto john = std::make_shared<Person>("John", mary);
  std::vector<std::string> asked;
  // The list is empty when the name had no brackets, which is why ME(1) falls through to null and
  // is reported as unknown. Names arrive in upper case.
  const IdentifierFunction ident = [&](const std::string& name, std::optional<ParameterList>& params) -> ValuePtr {
    asked.push_back(name);
    if (name == "ME" && !params) return std::make_shared<ObjectValue>(john);
    // Moving hands the parameters to the new node, which reads them later, after this call has
    // returned.
    if (name == "ADD") return std::make_shared<AddFunction>(std::move(params));
    return nullptr;
  };
  // Property names keep the case they were written in, unlike identifiers, and blanks may surround
  // the dot. Lookups chain: ME.Friend.Name goes from John to Mary and then to her name.
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"ME.Name", "John"},
      {"ME . Age + 1", "43"},
      {"ME.Initial", "74"},
      {"ME.Active", "TRUE"},
      {"ME.Color", "Green"},
      {"ME.Ratio * 4", "1"},
      {"ME.Friend.Name", "Mary"},
      {"STRING(ME)", "TPerson"},
      {"OBJECT(ME).Name", "John"},
      {"ME = ME", "FALSE"},  // objects are not compared
      {"ME.Color = ME.Color", "FALSE"},
      {"ME.Nope", "!Nope is not published property of TPerson"},
      {"ME.Flags", "!Property Flags unsupported type"},
      {"ME.Letter", "!Property Letter unsupported type"},
      {"ME.", "!Invalid property of object TPerson"},
      {"ME = 1", "!Type Object is incompatible with type Integer"},
      {"ME + ME", "!Operator opPlus incompatible with Object"},
      {"FLOAT(ME)", "!Type Float is incompatible with type Object"},
      {"ME(1)", "!Unknown Identifier ME"},
      {"ADD(2, 3) * 2", "10"},
      {"ADD(2, 'x')", "!Invalid parameters to ADD"},
      {"UPPER('a')", "A"},  // built-in names come first
  };
  for (const auto& c : cases) EXPECT_EQ(TextOf(c.text, ident), c.want) << c.text;
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "UPPER"), 0) << "built-ins never reach the function";
  // One enumeration node has two readings: the name Green as text and its ordinal as an integer.
  EXPECT_EQ(CreateExpression("ME.Color", ident)->AsInteger(), 1);
  EXPECT_EQ(CreateExpression("ME.Color", ident)->TypeName(), "TColor");
  try {
    (void)CreateExpression("ME", ident)->GetTypeInfo();
    ADD_FAILURE() << "no error";
  } catch (const EExpression& e) {
    EXPECT_EQ(e.message(), "Cannot provide TypeInfo for TObjectValue");
  }
}

// Calls FloatText directly to pin the edges of its two forms. 999999999999999 has 15 digits and
// stays plain; 9999999999999999 has 16, rounds up and becomes 1E16. Negative zero loses its sign.
TEST(ExpressionTest, FloatTextForms) {
  const struct {
    double v;
    const char* want;
  } cases[] = {
      {0.0, "0"},          {-0.0, "0"},        {1.0, "1"},         {-2.5, "-2.5"},
      {1e15, "1E15"},      {999999999999999.0, "999999999999999"}, {9999999999999999.0, "1E16"},
      {1e-5, "0.00001"},   {9.99e-6, "9.99E-6"}, {123.456, "123.456"}, {1.0 / 3, "0.333333333333333"},
      {1e300, "1E300"},    {-1.25e-300, "-1.25E-300"}, {0.1, "0.1"}, {100.0, "100"},
  };
  for (const auto& c : cases) EXPECT_EQ(FloatText(c.v), c.want) << c.v;
}

}  // namespace
}  // namespace base
