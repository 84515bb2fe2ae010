/*
 * Checks the string helpers mainly through tables of inputs and expected results, one loop per
 * table, with non-fatal expectations so that a failing row does not hide the rows after it.
 * MatchWildcard is also compared with a slow recursive matcher, first on every short text and mask
 * over four characters and then on random longer pairs. The tests that format the current time fix
 * both the time zone and the clock, so their expected texts do not depend on the machine or the
 * day.
 */
#include "base/string_unit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/date_time.h"
#include "base/test_support.h"

namespace base {
namespace {

using namespace std::string_literals;

// ---------------------------------------------------------------- StrIndex

struct ItemCase {
  // std::string rather than a C string, so that a row can hold a NUL byte and keep what follows
  // it.
  std::string s;
  int index;
  char delim;
  bool to_end;
  bool no_trim;
  std::string want;
  // Printed when the row fails; left empty where the inputs explain themselves.
  const char* why;
};

TEST(StrIndexTest, Items) {
  // In the row with control bytes the literal is split after \x01, because a hex escape takes in
  // every hex digit that follows and 'a' is one. The rows with a blank as delimiter show what
  // trimming the whole text does: " x y" loses its first delimiter, and item 0 changes from "" to
  // "x".
  const ItemCase cases[] = {
      {"a; b ;c", 1, ';', false, false, "b", "item trimmed"},
      {"a; b ;c", 0, ';', false, false, "a", ""},
      {"a; b ;c", 2, ';', false, false, "c", "last item runs to the end"},
      {"a; b ;c", 3, ';', false, false, "", "index past the last item"},
      {"a; b ;c", -1, ';', false, false, "", "negative index"},
      {"", 0, ';', false, false, "", "empty text"},
      {"a;;b", 1, ';', false, false, "", "empty item in the middle"},
      {"a;;b", 2, ';', false, false, "b", ""},
      {"a;b;c", 1, ';', true, false, "b;c", "to_end"},
      {"a; b ;c ", 1, ';', true, false, "b ;c", "to_end: the whole text was trimmed, inner blanks stay"},
      {"a;b;c", 3, ';', true, false, "", "to_end past the last item"},
      {" x y", 0, ' ', false, false, "x", "trimming removes the leading blank"},
      {" x y", 0, ' ', false, true, "", "no_trim: the leading blank makes an empty item 0"},
      {" x y", 1, ' ', false, true, "x", ""},
      {"abc", 0, ';', false, false, "abc", "no delimiter: the text is item 0"},
      {"abc", 1, ';', false, false, "", ""},
      {"a;", 1, ';', false, false, "", "a trailing delimiter leaves an empty last item"},
      {"   ", 0, ';', false, false, "", "blanks only"},
      {"\x01"
       "a\x02;b",
       0, ';', false, false, "a", "platform trim removes codes 0..32"},
      {"\xC3\xA9;\xC3\xBC", 1, ';', false, false, "\xC3\xBC", "bytes above 127 are not trimmed"},
      {"a\0b;c"s, 0, ';', false, false, "a\0b"s, "NUL is an ordinary byte inside"},
  };
  for (const ItemCase& c : cases) {
    EXPECT_EQ(StrIndex(c.s, c.index, c.delim, c.to_end, c.no_trim), c.want)
        << "StrIndex(\"" << c.s << "\", " << c.index << ", '" << c.delim << "', " << c.to_end << ", " << c.no_trim
        << ") " << c.why;
  }
}

TEST(StrIndexTest, CollapsedItems) {
  // The expected items follow from the shortened text: "a;;;b;;" becomes "a;b;", where item 2 is
  // the empty one after the last delimiter, and "a;;b;;c" becomes "a;b;c", so to_end from item 1
  // gives "b;c" and not "b;;c".
  const ItemCase cases[] = {
      {"a;;b", 1, ';', false, false, "b", "a run counts as one delimiter"},
      {";;a", 0, ';', false, false, "", "a leading run stays one delimiter"},
      {";;a", 1, ';', false, false, "a", ""},
      {"a;;;b;;", 2, ';', false, false, "", "a trailing run stays one delimiter"},
      {"a  b", 1, ' ', false, false, "b", ""},
      {" ;;a", 0, ';', false, false, "", "collapsed before trimming"},
      {"a;;b;;c", 1, ';', true, false, "b;c", "to_end returns the collapsed text"},
  };
  for (const ItemCase& c : cases) {
    EXPECT_EQ(StrIndexCollapsed(c.s, c.index, c.delim, c.to_end, c.no_trim), c.want)
        << "StrIndexCollapsed(\"" << c.s << "\", " << c.index << ") " << c.why;
  }
}

TEST(StrIndexTest, EditionDecidesItemTrimming) {
  struct Case {
    const char* s;
    int index;
    bool to_end;
    // The same call has one expected result per edition; they differ only in the blanks around the
    // item.
    const char* api;
    const char* tarnollcom;
  };
  // " a ; b " is first trimmed as a whole to "a ; b" in both editions. Item 0 is then "a " and
  // item 1 " b", and only the api edition strips those inner blanks.
  const Case cases[] = {
      {" a ; b ", 0, false, "a", "a "},
      {" a ; b ", 1, false, "b", " b"},  // the whole text is still trimmed
      {"x; y ;z", 1, true, "y ;z", " y ;z"},
      {"a;;b", 1, false, "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetDelimitedItem(c.s, c.index, false, ';', c.to_end, false, Edition::kApi), c.api)
        << "api edition, \"" << c.s << "\" item " << c.index;
    // The edition is passed as an argument here, so a single test program can check both
    // behaviours whichever edition it is linked with.
    EXPECT_EQ(GetDelimitedItem(c.s, c.index, false, ';', c.to_end, false, Edition::kTarnollCom), c.tarnollcom)
        << "tarnollcom edition, \"" << c.s << "\" item " << c.index;
  }
  // The test program is linked with the api edition: StrIndex follows it.
  EXPECT_EQ(StrIndex(" a ; b ", 0, ';'), "a");
}

// ------------------------------------------------------ substrings, search

TEST(StringUnitTest, CopyFromTo) {
  struct Case {
    int from, to;
    const char* want;
    const char* why;
  };
  // The row from INT32_MIN to INT32_MAX asks for 2^32 bytes, a length that only fits in 64 bits;
  // the start is then raised to 1 and the copy ends with the six bytes there are. In the row from
  // -2 to 1 the length is 1 + 2 + 1 = 4, taken from position 1.
  const Case cases[] = {
      {2, 4, "bcd", ""},
      {4, 2, "", "negative length"},
      {5, 9, "ef", "cut at the end"},
      {6, 6, "f", ""},
      {7, 9, "", "from past the end"},
      {0, 2, "abc", "from 0 gives to + 1 characters"},
      {-2, 1, "abcd", "from below 1 keeps the length"},
      {INT32_MIN, INT32_MAX, "abcdef", "no overflow in the length"},
      {INT32_MAX, INT32_MIN, "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CopyFromTo("abcdef", c.from, c.to), c.want)
        << "CopyFromTo(\"abcdef\", " << c.from << ", " << c.to << ") " << c.why;
  }
}

TEST(StringUnitTest, StrReplace) {
  struct Case {
    const char* s;
    const char* old_text;
    const char* new_text;
    bool case_sensitive, replace_all;
    const char* want;
    const char* why;
  };
  // The "aaa" rows fix the scanning rule. Replacing "a" by "aa" gives six bytes because the search
  // resumes in the old text, not in the inserted one, and replacing "aa" consumes two bytes, which
  // leaves a single "a" with no partner.
  const Case cases[] = {
      {"aXbxc", "x", "-", false, true, "a-b-c", "case ignored"},
      {"aXbxc", "x", "-", true, true, "aXb-c", ""},
      {"aXbxc", "x", "-", false, false, "a-bxc", "first only"},
      {"aaa", "a", "aa", true, true, "aaaaaa", "inserted text is not scanned again"},
      {"aaa", "aa", "b", true, true, "ba", "occurrences do not overlap"},
      {"abcabc", "bc", "", true, false, "aabc", ""},
      {"abc", "", "x", true, true, "abc", "empty old text changes nothing"},
      {"abc", "abcd", "x", true, true, "abc", ""},
      {"Hello World", "WORLD", "there", false, false, "Hello there", ""},
      {"", "a", "b", true, true, "", ""},
  };
  for (const Case& c : cases) {
    // StrReplace edits its argument, so each row works on its own copy and c.s stays available for
    // the message.
    std::string s = c.s;
    StrReplace(s, c.old_text, c.new_text, c.case_sensitive, c.replace_all);
    EXPECT_EQ(s, c.want) << "StrReplace(\"" << c.s << "\", \"" << c.old_text << "\", \"" << c.new_text << "\") "
                         << c.why;
  }
}

TEST(StringUnitTest, ReverseSearch) {
  EXPECT_EQ(RPosChar('/', "a/b/c"), 4u);
  EXPECT_EQ(RPosChar('x', "abc"), 0u);
  EXPECT_EQ(RPosChar('a', ""), 0u);
  // The last "ab" starts at offset 2, which is position 3 when counting from 1.
  EXPECT_EQ(RPosStr("ab", "abab"), 3u);
  EXPECT_EQ(RPosStr("aa", "aaa"), 2u) << "overlapping occurrences count";
  // An empty text is reported as not found, although rfind would place it at the end.
  EXPECT_EQ(RPosStr("", "abc"), 0u);
  EXPECT_EQ(RPosStr("abcd", "abc"), 0u);
  EXPECT_EQ(RPosStr("abc", "abc"), 1u);
}

TEST(StringUnitTest, PosFromTo) {
  struct Case {
    const char* sub;
    const char* s;
    int from, to;
    size_t want;
    const char* why;
  };
  // The rows with from = 3 separate the two meanings of `to`: 0 stands for the end and finds the
  // 'b' at 4, while 3 is a real limit and excludes it. The "bcd" row starts to match at 2 but runs
  // out of text, so it counts as not found.
  const Case cases[] = {
      {"b", "abcb", 3, 0, 4, "to 0 means the end"},
      {"b", "abcb", 3, 3, 0, ""},
      {"cb", "abcb", 1, 4, 3, ""},
      {"b", "abcb", 1, 4, 2, "the first occurrence"},
      {"b", "abcb", -5, 2, 2, "from below 1 counts as 1"},
      {"b", "abcb", 1, 99, 2, "to past the end"},
      {"b", "abcb", 4, 2, 0, "to before from"},
      {"b", "abcb", 1, -1, 0, "negative to is before from"},
      {"", "abcb", 1, 4, 0, "empty sub"},
      {"a", "", 1, 0, 0, "empty text"},
      {"bcd", "abc", 2, 3, 0, "sub must lie inside the text"},
      {"B", "abcb", 1, 4, 0, "case-sensitive"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PosFromTo(c.sub, c.s, c.from, c.to), c.want)
        << "PosFromTo(\"" << c.sub << "\", \"" << c.s << "\", " << c.from << ", " << c.to << ") " << c.why;
  }
}

// ------------------------------------------------------------ SplitString

TEST(StringUnitTest, SplitString) {
  struct Case {
    const char* s;
    bool trim;
    bool want_result;
    std::vector<std::string> want;
  };
  // The two "a; ;b;" rows differ only in trimming: with it the blank item becomes empty and is
  // dropped, without it " " is kept. The two ";" rows both return true, even though the trimmed
  // one yields no items; only an empty text returns false.
  const Case cases[] = {
      {"a; ;b;", true, true, {"a", "b"}},
      {"a; ;b;", false, true, {"a", " ", "b"}},
      {"a;;b", false, true, {"a", "", "b"}},
      {";a", false, true, {"", "a"}},
      {"a;", false, true, {"a"}},
      {";", false, true, {""}},
      {";", true, true, {}},
      {"", false, false, {}},
      {" x ", true, true, {"x"}},
  };
  for (const Case& c : cases) {
    // The leftover element proves that the list is emptied first, also in the row for the empty
    // text, which returns false.
    std::vector<std::string> items = {"stale"};
    EXPECT_EQ(SplitString(c.s, ';', items, c.trim), c.want_result) << "\"" << c.s << "\"";
    EXPECT_EQ(items, c.want) << "SplitString(\"" << c.s << "\", trim " << c.trim << ")";
  }
}

// ---------------------------------------------------------- SplitTextLines

TEST(StringUnitTest, SplitTextLines) {
  struct Case {
    // A view can carry an explicit length, which the NUL row needs: built from a plain literal it
    // would end after "x".
    std::string_view text;
    std::vector<std::string> want;
    const char* why;
  };
  // In "a\n\r\n\nb" the second line holds just a CR, which is dropped with its LF, and the third
  // holds nothing, so two empty lines stand between "a" and "b".
  const Case cases[] = {
      {"", {}, "no text, no line"},
      {"a\nb", {"a", "b"}, "the last line needs no LF"},
      {"a\r\nb\r\n", {"a", "b"}, "CR LF ends a line; the final one opens none"},
      {"\n", {""}, ""},
      {"a\n\r\n\nb", {"a", "", "", "b"}, "empty lines are kept"},
      {"a\rb\r\n", {"a\rb"}, "a CR inside a line stays"},
      {"a\r", {"a"}, "a CR at the very end is dropped"},
      {"a\r\r\n", {"a\r"}, "only one CR goes with the LF"},
      {std::string_view("x\0y\n", 4), {std::string("x\0y", 3)}, "NUL bytes are ordinary"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SplitTextLines(c.text), c.want) << "text \"" << c.text << "\" " << c.why;
  }
}

// ---------------------------------------------------------- MatchWildcard

// The matching rules as a direct recursion, kept as the reference the fast
// matcher must agree with.
bool ReferenceMatch(std::string_view t, std::string_view m) {
  // The order of these three tests makes the rule for used-up texts. A lone star accepts even an
  // empty text, but any other mask must be empty by then: "a" against "a**" leaves "" against "**"
  // and fails, while "ab" leaves "b" against "**" and passes.
  if (m == "*") return true;
  if (t.empty()) return m.empty();
  if (m.empty()) return false;
  // A star either matches nothing and is dropped, or takes one byte and stays. Trying both at each
  // step is simple to verify but grows exponentially with several stars, so this matcher suits
  // short inputs only.
  if (m[0] == '*') return ReferenceMatch(t, m.substr(1)) || ReferenceMatch(t.substr(1), m);
  if (m[0] == '?') return ReferenceMatch(t.substr(1), m.substr(1));
  return t[0] == m[0] && ReferenceMatch(t.substr(1), m.substr(1));
}

bool ReferenceMatchWildcard(std::string_view s, std::string_view mask) {
  // Repeats the shortcut of MatchWildcard; for a mask without wildcards the recursion comes to
  // plain equality too.
  if (mask.find_first_of("*?") == std::string_view::npos) return s == mask;
  return ReferenceMatch(s, mask);
}

TEST(MatchWildcardTest, Table) {
  struct Case {
    std::string s, mask;
    bool want;
    const char* why;
  };
  // In "abcbxd" the first 'b' is a false start, because "*b?d" then needs a 'd' where the text has
  // its second 'b'; the star has to grow past it. The rows with 300 bytes check lengths above 255.
  const Case cases[] = {
      {"abc", "a?c", true, ""},
      {"abc", "*", true, ""},
      {"", "*", true, "an empty text matches a lone star"},
      {"", "?", false, ""},
      {"abc", "ABC", false, "case-sensitive"},
      {"", "", true, "no wildcard: exact comparison"},
      {"a", "a*", true, ""},
      {"abc", "a*", true, ""},
      {"ab", "a**", true, ""},
      {"a", "a**", false, "an exhausted text does not match '**'"},
      {"", "**", false, ""},
      {"x", "**", true, ""},
      {"X.TXT", "*.txt", false, ""},
      {"report.txt", "*.txt", true, ""},
      {"abc", "ab", false, ""},
      {"ab", "abc", false, ""},
      {"a*c", "a*c", true, "a star in the text is an ordinary byte"},
      {"abcbxd", "*b?d", true, "needs backtracking past the first 'b'"},
      {"mississippi", "m*iss*ppi", true, ""},
      {"mississippi", "m*iss*x", false, ""},
      {std::string(300, 'a') + "b", "*b", true, "no 255-character cut"},
      {std::string(300, 'a'), std::string(299, 'a') + "?", true, ""},
      {std::string(300, 'a'), std::string(300, 'a') + "?", false, ""},
  };
  for (const Case& c : cases) {
    // Only the first 40 bytes are printed, which keeps the message readable for the rows with 300
    // bytes.
    EXPECT_EQ(MatchWildcard(c.s, c.mask), c.want)
        << "MatchWildcard(\"" << c.s.substr(0, 40) << "\", \"" << c.mask.substr(0, 40) << "\") " << c.why;
  }
}

TEST(MatchWildcardTest, ManyStarsOnALongTextAnswerAtOnce) {
  // With the plain recursion this pair takes exponential time.
  EXPECT_FALSE(MatchWildcard(std::string(10000, 'a'), "*a*a*a*a*a*b"));
  // The only 'b' is the last byte, so the final star has to absorb nearly the whole text one byte
  // at a time.
  EXPECT_TRUE(MatchWildcard(std::string(10000, 'a') + "b", "*a*a*a*a*a*b"));
  // The mask ends in two stars, so this also runs the branch that rewrites the mask, here to an
  // ending of "b?*".
  EXPECT_FALSE(MatchWildcard(std::string(10000, 'a'), "*a*a*a*a*a*a*a*a*a*a*a*a*b**"));
}

// Every text and mask up to a small length over {a, b, *, ?}.
TEST(MatchWildcardTest, AgreesWithReferenceExhaustively) {
  // The wildcard characters belong to the text alphabet as well, so that a '*' or '?' in a text is
  // tested as an ordinary byte.
  const char alphabet[] = {'a', 'b', '*', '?'};
  // Builds the strings length by length: begin to end marks those of the previous length, and each
  // is extended by every character. Length 0 gives 1 string, length 1 gives 4, length 2 gives 16.
  auto all_up_to = [&](size_t max_len) {
    std::vector<std::string> out = {""};
    for (size_t begin = 0, len = 1; len <= max_len; ++len) {
      // Taken before the inner loop, because `out` grows while it is being read.
      size_t end = out.size();
      for (size_t i = begin; i < end; ++i) {
        for (char ch : alphabet) out.push_back(out[i] + ch);
      }
      begin = end;
    }
    return out;
  };
  // Up to length 4 there are 1 + 4 + 16 + 64 + 256 = 341 texts, and up to length 5 there are 1365
  // masks, which makes 465465 pairs.
  const std::vector<std::string> texts = all_up_to(4);
  const std::vector<std::string> masks = all_up_to(5);
  int failures = 0;
  for (const std::string& t : texts) {
    for (const std::string& m : masks) {
      bool want = ReferenceMatchWildcard(t, m);
      // The && order matters: failures rises only on a mismatch, and the message is written for
      // the first ten, while the final check still sees the full count.
      if (MatchWildcard(t, m) != want && ++failures <= 10) {
        ADD_FAILURE() << "MatchWildcard(\"" << t << "\", \"" << m << "\") got " << !want << ", want " << want;
      }
    }
  }
  EXPECT_EQ(failures, 0);
}

TEST(MatchWildcardTest, AgreesWithReferenceOnRandomPairs) {
  // A fixed seed repeats the same pairs on each run with the same standard library, so a failure
  // can be reproduced.
  std::mt19937 rng(20261213);
  const char alphabet[] = {'a', 'b', '*', '?'};
  auto random_text = [&](int max_len, int stars_weight) {
    std::uniform_int_distribution<int> len_dist(0, max_len);
    // Draws above 3 are turned into 'a' below, so stars_weight makes 'a' more frequent: with 2,
    // half of the six outcomes are 'a'; with 0, all four characters are equally likely.
    std::uniform_int_distribution<int> pick(0, 3 + stars_weight);
    std::string s;
    // The length is drawn once, when the loop starts, and may be 0, so empty texts and masks occur
    // too.
    for (int n = len_dist(rng); n > 0; --n) {
      int k = pick(rng);
      s.push_back(alphabet[k > 3 ? 0 : k]);
    }
    return s;
  };
  int failures = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string t = random_text(12, 2);
    std::string m = random_text(8, 0);
    bool want = ReferenceMatchWildcard(t, m);
    if (MatchWildcard(t, m) != want && ++failures <= 10) {
      ADD_FAILURE() << "MatchWildcard(\"" << t << "\", \"" << m << "\") got " << !want << ", want " << want;
    }
  }
  EXPECT_EQ(failures, 0);
}

// ------------------------------------------------ EndsWithStr, pad, trim

TEST(StringUnitTest, EndsWithStr) {
  struct Case {
    std::string suffix, buffer;
    bool want;
    const char* why;
  };
  // The NUL rows show that a NUL ends the comparison only when both sides have it at the same
  // place. "a\0x" and the tail "a\0y" agree up to the NUL and count as equal despite the different
  // last byte, while a NUL facing a 'b' is an ordinary difference.
  const Case cases[] = {
      {"", "abc", true, "empty suffix"},
      {"", "", true, ""},
      {"bc", "abc", true, ""},
      {"abc", "abc", true, ""},
      {"abc", "bc", false, "buffer shorter than the suffix"},
      {"BC", "abc", false, "case-sensitive"},
      {"c", "", false, ""},
      {"a\0x"s, "za\0y"s, true, "the comparison stops at a NUL in both"},
      {"a\0"s, "zab", false, "NUL in the suffix only"},
      {"ab", "a\0b"s, false, "NUL in the buffer only"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EndsWithStr(c.suffix, c.buffer), c.want) << c.why;
  }
}

TEST(StringUnitTest, Pad) {
  EXPECT_EQ(PadLeft("7", 3, '0'), "007");
  // Cutting ignores the side that would be padded: PadLeft also drops the end of the text.
  EXPECT_EQ(PadLeft("12345", 3, '0'), "123") << "a longer text is cut, keeping its start";
  EXPECT_EQ(PadLeft("abc", 3, '0'), "abc");
  EXPECT_EQ(PadLeft("abc", 0, '0'), "");
  EXPECT_EQ(PadRight("ab", 4, ' '), "ab  ");
  EXPECT_EQ(PadRight("abcdef", 2, ' '), "ab");
  EXPECT_EQ(PadRight("", 0, ' '), "");
  EXPECT_EQ(PadRight("", 3, '.'), "...");
}

TEST(StringUnitTest, TrimRules) {
  // The s suffix keeps the leading NUL; from a plain literal the string would end before its first
  // byte.
  const std::string nul_first = "\0 a "s;
  // The NUL is not white space and stops the trim from the left at once, so the blank behind it is
  // never reached.
  EXPECT_EQ(TrimWS(nul_first), "\0 a"s) << "white-space trim keeps the NUL and the blank after it";
  EXPECT_EQ(Trim(nul_first), "a") << "platform trim removes codes 0..32";
  EXPECT_EQ(TrimWS(" \t\r\nx\x01 \n"), "x\x01");
  EXPECT_EQ(TrimRightWS(" x \t\r\n"), " x");
  // Code 31 separates the two rules: the platform trim would remove it, as the TrimLeft line below
  // shows, and the white-space trim keeps it.
  EXPECT_EQ(TrimRightWS("x\x1f"), "x\x1f");
  EXPECT_EQ(TrimLeft("\x1f x "), "x ");
  // Because DEL stays, the blank before it is no longer at the end and stays as well.
  EXPECT_EQ(TrimRight(" x \x7f"), " x \x7f") << "DEL (127) is not trimmed";
  EXPECT_EQ(Trim("\xA0x\xA0"), "\xA0x\xA0") << "bytes above 127 are not trimmed";
  EXPECT_EQ(Trim(""), "");
  EXPECT_EQ(TrimWS(""), "");
}

// ------------------------------------------------------------ date formats

TEST(FormatDateTimeTest, Letters) {
  // Day, month, minute and second have one digit, so the one-letter and two-letter forms give
  // different texts; hour 21 also shows the 24-hour clock.
  const DateTime dt = *EncodeDateTime({2026, 3, 7, 21, 4, 9, 0});  // a Saturday
  struct Case {
    const char* format;
    const char* want;
  };
  // "hh:mm" and "hh dd mm" use the same mm: directly after the hour it prints minute 04, and after
  // dd it prints month 03.
  const Case cases[] = {
      {"d/m/yy", "7/3/26"},
      {"dd.mm.yyyy", "07.03.2026"},
      {"DD.MM.YYYY", "07.03.2026"},
      {"ddd mmm", "Sat Mar"},
      {"dddd mmmm", "Saturday March"},
      {"h:n:s", "21:4:9"},
      {"hh:nn:ss", "21:04:09"},
      {"hh:mm", "21:04"},        // m after h is the minute
      {"hh dd mm", "21 07 03"},  // another letter in between: the month
      {"hh'h'mm", "21h04"},      // quoted text does not count as a letter
      {"yyyy 'yyyy' x", "2026 yyyy x"},
      {"'open", "open"},  // unclosed quote runs to the end
      {"y", "26"},
      {"", ""},
      {"t-z", "t-z"},  // not format letters: copied
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDateTime(c.format, dt), c.want) << "FormatDateTime(\"" << c.format << "\")";
  }
}

TEST(FormatDateTimeTest, DatesOutsideTheCalendarFail) {
  EXPECT_FALSE(TryFormatDateTime("yyyy", 1e10).has_value());
  EXPECT_FALSE(TryFormatDateTime("yyyy", -1e10).has_value());
  // NaN needs its own row because it compares false with both date limits.
  EXPECT_FALSE(TryFormatDateTime("yyyy", std::nan("")).has_value());
  EXPECT_EQ(FormatDateTime("yyyy", 1e10), "");
  // The first day is itself accepted, and its year is filled up to four digits.
  EXPECT_EQ(FormatDateTime("yyyy", *EncodeDate(1, 1, 1)), "0001");
  // Half a day after the start of the last date is still inside the range, as the upper limit is
  // the start of the following day.
  EXPECT_EQ(FormatDateTime("yyyy", *EncodeDate(9999, 12, 31) + 0.5), "9999");
}

TEST(ExpandQuotedDateFormatTest, ReplacesTheFirstQuotedSection) {
  // With a zone at offset zero, local time equals UTC, and the expected texts can be read directly
  // from the clock value.
  ScopedTz tz("UTC0");
  ManualClock clock;
  // Declared after `clock`, so it is destroyed first and the clock outlives its use.
  ScopedClock use(clock);
  clock.SetWallUnix(1797150605);  // 2026-12-13 08:30:05 UTC, a Sunday
  struct Case {
    const char* s;
    const char* want;
    const char* why;
  };
  // The row with two quoted sections keeps the second one with its quotes, since only the first is
  // replaced. Empty quotes give an empty format, which formats to "" and leaves "xy".
  const Case cases[] = {
      {"backup-\"yyyymmdd\".dat", "backup-20261213.dat", ""},
      {"no quotes", "no quotes", ""},
      {"log-\" yyyy-mm-dd hh:nn:ss \".txt", "log-2026-12-13 08:30:05.txt", "the format is trimmed"},
      {"a\"yymmdd", "a261213", "no closing quote: to the end"},
      {"\"dddd, d mmmm\"x", "Sunday, 13 Decemberx", ""},
      {"a\"yyyy\"b\"mm\"c", "a2026b\"mm\"c", "only the first section"},
      {"x\"\"y", "xy", "empty format"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExpandQuotedDateFormat(c.s), c.want) << "ExpandQuotedDateFormat(" << c.s << ") " << c.why;
  }
}

TEST(ExpandQuotedDateFormatTest, UsesLocalTime) {
  // In this POSIX notation the number is what must be added to local time to reach UTC, so EST5
  // lies five hours behind it.
  ScopedTz tz("EST5");
  ManualClock clock;
  ScopedClock use(clock);
  clock.SetWallUnix(1797150605);  // 08:30:05 UTC is 03:30:05 at UTC-5
  EXPECT_EQ(ExpandQuotedDateFormat("\"hh:nn\""), "03:30");
}

}  // namespace
}  // namespace base
