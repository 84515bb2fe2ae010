/*
 * Checks that a FixedText<4> keeps the longest start of its input that fits in four bytes without
 * cutting a UTF-8 sequence, and that Assign returns whether all of it fitted.
 */
#include "base/fixed_text.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

TEST(FixedTextTest, HoldsUpToItsCapacityWithoutSplittingASequence) {
  struct Case {
    std::string in;
    std::string want;
    bool whole;
  };
  const Case cases[] = {
      {"", "", true},
      {"abcd", "abcd", true},
      {std::string("a\0b", 3), std::string("a\0b", 3), true},  // binary-safe
      {"abcdef", "abcd", false},
      {"ab\xC3\xBC"
       "c",
       "ab\xC3\xBC", false},          // the cut falls after the sequence
      {"abc\xC3\xBC", "abc", false},  // and never inside it
  };
  for (const Case& c : cases) {
    FixedText<4> t;
    // The old content lets the empty case show that Assign replaces the text.
    t.Assign("sentinel");
    EXPECT_EQ(t.Assign(c.in), c.whole) << c.in;
    EXPECT_EQ(std::string(t.view()), c.want) << "got " << std::string(t.view()) << ", want " << c.want;
  }
  FixedText<4> t;
  t.Assign("ab");
  t.Clear();
  EXPECT_TRUE(t.empty());
}

}  // namespace
}  // namespace base
