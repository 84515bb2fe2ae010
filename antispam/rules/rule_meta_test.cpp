#include "antispam/rules/rule_meta.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace antispam {
namespace {

// Rules A to H are positions 0 to 7; "LATER" is a position past the
// results; any other name is unknown.
int Find(std::string_view name) {
  if (name.size() == 1 && name[0] >= 'A' && name[0] <= 'H') return name[0] - 'A';
  return name == "LATER" ? 100 : -1;
}

bool Holds(const std::string& expression, const std::vector<bool>& results) {
  return MetaExpression::Compile(expression, Find)->Holds(results);
}

// Results where A, B, C hit and D to H do not.
const std::vector<bool> kABC = {true, true, true, false, false, false, false, false};

TEST(MetaExpressionTest, OperatorsBindAsInTheRuleFilesLanguage) {
  const struct {
    const char* expression;
    std::vector<bool> results;
    bool want;
    const char* why;
  } cases[] = {
      // Comparisons bind tighter than && and ||.
      {"A + B > 1 && (D || C)", kABC, true, "(A + B > 1) && (D || C)"},
      {"A > 4 && (B || C)", kABC, false, "(A > 4) && ..., not A > (4 && (B || C))"},
      {"D > 0 || A", kABC, true, "(D > 0) || A"},
      {"A || D > 0", {false, false, false, false}, false, "A || (D > 0)"},
      {"A + B + C >= 3 && !D", kABC, true, "a sum compared, then &&"},
      {"A + B + C >= 4 || D", kABC, false, ""},
      {"A == 1 && B", kABC, true, "== binds tighter than &&"},
      {"A == B + C - 1", kABC, true, "arithmetic binds tighter than =="},
      {"A < B == 0", kABC, true, "< binds tighter than ==: (A < B) == 0"},
      // ! binds to the operand after it, tighter than everything else.
      {"!A > 0", kABC, false, "(!A) > 0, not !(A > 0)"},
      {"!D > 0", kABC, true, "(!D) > 0"},
      {"!(A > 0)", kABC, false, "! before a parenthesis"},
      {"!(D + E > 0) && A", kABC, true, ""},
      {"!A + B", kABC, true, "(!A) + B = 1"},
      {"!!A", kABC, true, ""},
      {"!D && !E", kABC, true, ""},
      // * and / bind tighter than + and -; / does not truncate.
      {"A + B * 3 == 4", kABC, true, "A + (B * 3)"},
      {"(A + B) * 3 == 6", kABC, true, ""},
      {"C > (A * 14) / 10", kABC, false, "1 > 1.4 is false (1 > 1 were it truncated is false too)"},
      {"(A + B + C) / 2 > 1", kABC, true, "3 / 2 = 1.5, not 1"},
      {"A - B - C == -1", kABC, true, "left to right: (A - B) - C"},
      {"A / B / 2 == 0.5", kABC, true, "left to right: (A / B) / 2"},
      {"-A + 2 == 1", kABC, true, "unary minus"},
      // && and ||: && tighter than ||; values as the language gives them.
      {"D && E || A", kABC, true, "(D && E) || A"},
      {"A || D && E", kABC, true, "A || (D && E)"},
      {"(D || A + B) > 1", kABC, true, "|| gives the value of its side that decided: 2"},
      {"(A && B + C) == 2", kABC, true, "&& gives its right side's value: 2"},
      {"(D && A) == 0", kABC, true, ""},
      // Chained comparisons.
      {"0 < A + B < 3", kABC, true, "0 < 2 && 2 < 3"},
      {"0 < A + B < 2", kABC, false, "2 < 2 fails"},
      {"2 < A < 0", kABC, false, "the first comparison fails"},
      {"A == B == C", kABC, true, "1 == 1 && 1 == 1"},
      // Names and numbers.
      {"A", kABC, true, ""},
      {"D", kABC, false, ""},
      {"UNKNOWN || LATER", kABC, false, "unknown and not yet evaluated rules are 0"},
      {"1.5 > A", kABC, true, "decimal numbers"},
      {"A - 1", kABC, false, "0 does not hold"},
      {"D - 1", kABC, true, "-1 holds: any value but 0"},
      {"  A\t&&\tB  ", kABC, true, "blanks and TABs"},
      {"1 / D", kABC, false, "a division by zero is no hit"},
      {"A || 1 / D", kABC, true, "the right side of || is not evaluated when the left decides"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Holds(c.expression, c.results), c.want) << c.expression << " (" << c.why << ")";
  }
}

// With values a name reads its rule's value, as a meta rule's value reads
// in others: a sum compared, a fraction, a value past the values given.
TEST(MetaExpressionTest, NamesReadTheValuesGiven) {
  const std::vector<double> values = {3, 1, 0.5, 0};  // A, B, C, D
  const struct {
    const char* expression;
    double want;
  } cases[] = {
      {"A", 3},         {"A > 2", 1},     {"A == 3 && B", 1}, {"A + B + C", 4.5}, {"C * 2 == 1", 1},
      {"D || C", 0.5},  {"!A", 0},        {"A / D", 0},       {"E + A", 3},       {"LATER", 0},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(MetaExpression::Compile(c.expression, Find)->Value(values), c.want) << c.expression;
  }
  EXPECT_DOUBLE_EQ(MetaExpression::Compile("A +", Find)->Value(values), 0) << "unparsable";
  EXPECT_EQ(MetaExpression::Compile("A + B > C || A || UNKNOWN || LATER", Find)->References(),
            (std::vector<int32_t>{0, 1, 2, 0, 100}));
  EXPECT_TRUE(MetaExpression::Compile("A (", Find)->References().empty());
  // What another meta rule reads for a meta rule's value.
  EXPECT_DOUBLE_EQ(MetaReading(3), 3);
  EXPECT_DOUBLE_EQ(MetaReading(0.25), 0.25);
  EXPECT_DOUBLE_EQ(MetaReading(-2), 1) << "a negative value holds and reads 1";
  EXPECT_DOUBLE_EQ(MetaReading(0), 0);
}

TEST(MetaExpressionTest, WhatDoesNotParseNeverHolds) {
  const char* const bad[] = {"",      "(",     "A &&", "&& A", "A B",   "(A || B",     "A || B)", "!",
                             "A = B", "A & B", "A | B", "A ^ B", "A ? B : C", "1.2.3", "A $ B", "A(B)",
                             ".",     "A ||| B", "A %  B", "A ** B"};
  for (const char* e : bad) {
    const auto meta = MetaExpression::Compile(e, Find);
    EXPECT_FALSE(meta->parsed()) << "got parsed, want unparsable: '" << e << "'";
    EXPECT_FALSE(meta->Holds(kABC)) << e;
  }
}

TEST(MetaExpressionTest, DeepAndLongExpressionsStayBounded) {
  // Nesting up to the limit parses; past it the expression is unparsable,
  // never a crash.
  const auto nested = [](int n, const char* open, const char* close) {
    std::string e;
    for (int i = 0; i < n; ++i) e += open;
    e += "A";
    for (int i = 0; i < n; ++i) e += close;
    return e;
  };
  EXPECT_TRUE(Holds(nested(kMaxMetaNesting - 1, "(", ")"), kABC));
  EXPECT_FALSE(MetaExpression::Compile(nested(kMaxMetaNesting + 1, "(", ")"), Find)->parsed());
  EXPECT_TRUE(Holds(nested(100, "!!", ""), kABC));
  EXPECT_FALSE(MetaExpression::Compile(nested(100000, "(", ")"), Find)->parsed());
  // A long flat expression is no deeper than a short one.
  std::string sum = "A";
  for (int i = 0; i < 200000; ++i) sum += " + A";
  EXPECT_TRUE(Holds(sum + " > 200000", kABC));
  EXPECT_FALSE(Holds(sum + " > 200001", kABC));
  // A right-nested sum needs a deeper stack than the inline one.
  std::string right = "A";
  for (int i = 0; i < 150; ++i) right = "A + (" + right + ")";
  EXPECT_TRUE(Holds(right + " == 151", kABC));
  EXPECT_FALSE(Holds("A", {})) << "no results: nothing hit";
}

}  // namespace
}  // namespace antispam
