#include "base/expressions/edit_distance.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

TEST(LevenshteinDistanceTest, Table) {
  const struct Case {
    std::string s, t;
    size_t want;
    const char* reason;
  } cases[] = {
      {"kitten", "sitting", 3, ""},
      {"", "abc", 3, "an empty text costs the other's length"},
      {"abc", "", 3, ""},
      {"", "", 0, ""},
      {"abc", "abc", 0, ""},
      {"ABC", "abc", 3, "letter case counts"},
      {"flaw", "lawn", 2, ""},
      {"a", "b", 1, ""},
      {"ab", "ba", 2, "a swap is two edits"},
      {"intention", "execution", 5, ""},
      {std::string("a\0b", 3), std::string("a\0c", 3), 1, "NUL is an ordinary byte"},
      {"\xC3\xA9", "e", 2, "bytes, not characters"},
      {"Sunday", "Saturday", 3, ""},
      {"xyz" + std::string(100, 'q'), std::string(100, 'q'), 3, "deletes at the start"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LevenshteinDistance(c.s, c.t), c.want) << c.reason << " [" << c.s << "] [" << c.t << "]";
    EXPECT_EQ(LevenshteinDistance(c.t, c.s), c.want) << "swapped: " << c.reason;
    EXPECT_EQ(LDObject().LD(c.s, c.t), c.want) << c.reason;
  }
}

// One text far longer than the other: the row follows the short one, so a
// megabyte against a few bytes needs a few counters, not a matrix.
TEST(LevenshteinDistanceTest, LongAgainstShort) {
  const std::string long_text(1 << 20, 'a');
  EXPECT_EQ(LevenshteinDistance(long_text, "aab"), long_text.size() - 2);
  EXPECT_EQ(LevenshteinDistance("", long_text), long_text.size());
}

}  // namespace
}  // namespace base
