#include "store/config/config_text.h"

#include <gtest/gtest.h>

#include <array>

#include "base/test_support.h"

namespace store {
namespace {

TEST(ConfigTextTest, StripComment) {
  struct Case {
    std::string_view line;
    std::string_view want;
    const char* why;
  } cases[] = {
      {"relay.example.com #note", "relay.example.com", ""},
      {"a##b # note", "a#b", "a doubled number sign is kept once and does not cut"},
      {"a##b", "a#b", "doubling removed, nothing cut: not trimmed"},
      {"value #", "value", "a marker at the end cuts there"},
      {"###", "#", "a doubled pair then a last marker"},
      {"  plain value  ", "  plain value  ", "no comment: unchanged, not trimmed"},
      {"http://host/ x", "http://host/ x", "\"//\" without a blank is no comment"},
      {"key=1 // note", "key=1", ""},
      {"key=1 // // x", "key=1 // x", "a doubled marker; the search goes on after its kept byte"},
      {" a /* note */ b ", "a  b", "slash-star comment removed, blanks around it kept"},
      {"a /* one */ b /* two */", "a  b /* two */", "only the first comment goes"},
      {" a /* open", "a /* open", "unclosed: nothing deleted, still trimmed"},
      {"/* open", "/* open", "unclosed at the start: nothing deleted"},
      {"a */ b /* c", "a */ b /* c", "\"*/\" before \"/*\": nothing deleted"},
      {"x # y /* z */", "x", "the number sign cuts first"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StripComment(c.line), c.want) << "line '" << c.line << "' " << c.why;
  }
}

TEST(ConfigTextTest, CutAtMarker) {
  struct Case {
    std::string_view text;
    std::string_view marker;
    std::string_view want;
  } cases[] = {
      {"a ; b", ";", "a"}, {"a ;; b", ";", "a ; b"}, {"no marker ", ";", "no marker "},
      {"a #", "#", "a"},   {"abc", "", "abc"},       {"x---y-- z", "--", "x-y"},
      {"a ## b ## c # d", "#", "a # b # c"},  // several doubled markers before the cut
      {" ## ", "#", " # "},                   // no cut: not trimmed
  };
  for (const Case& c : cases) {
    std::string s(c.text);
    CutAtMarker(s, c.marker);
    EXPECT_EQ(s, c.want) << "'" << c.text << "' at '" << c.marker << "'";
  }
  // A megabyte of doubled markers (a hostile or damaged file) keeps every
  // second one; done in one pass, not one erase per pair.
  std::string long_line(1 << 20, '#');
  CutAtMarker(long_line, "#");
  EXPECT_EQ(long_line, std::string(1 << 19, '#'));
}

TEST(ConfigTextTest, FirstItem) {
  EXPECT_EQ(FirstItem("a.com;b.com;c.com"), "a.com");
  EXPECT_EQ(FirstItem("single.com"), "single.com");
  EXPECT_EQ(FirstItem(" a ;b"), " a ") << "not trimmed";
  EXPECT_EQ(FirstItem(";b"), "");
}

TEST(ConfigTextTest, MatchesList) {
  struct Case {
    std::string_view list;
    std::string_view text;
    bool case_sensitive;
    bool want;
    const char* why;
  } cases[] = {
      {"spam; junk ;offer", "cheap JUNK mail", false, true, "trimmed item found inside"},
      {"spam; junk ;offer", "cheap JUNK mail", true, false, "case matters when asked"},
      {"spam;junk", "nothing here", false, false, ""},
      {"", "anything", false, false, "empty list never matches"},
      {";;", "anything", false, false, "only empty items"},
      {" ; ;x", "box", false, true, ""},
      {"Viagra", "buy viagra now", false, true, "single item without separator"},
      {"example.com", "mail.example.com", true, true, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchesList(c.list, c.text, c.case_sensitive), c.want)
        << "list '" << c.list << "' text '" << c.text << "' " << c.why;
  }
}

TEST(ConfigTextTest, IsValidDomainChars) {
  struct Case {
    std::string_view name;
    bool want;
  } cases[] = {
      {"mail.example-1.com", true},
      {"[192.168.0.1]", true},
      {"under_score.com", false},
      {"a b", false},
      {"a/b", false},
      {"m\xC3\xBCller.de", true},
      {"x\x7f", true},
      {"", true},
      {"a@b", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsValidDomainChars(c.name), c.want) << "'" << c.name << "'";
  }
}

TEST(ConfigTextTest, IsValidAddressChars) {
  struct Case {
    std::string_view text;
    bool no_at;
    bool want;
    const char* why;
  } cases[] = {
      {"john.doe", false, true, ""},
      {"john doe", false, false, "blank"},
      {"john@example.com", false, true, ""},
      {"john@example.com", true, false, "at sign refused only with no_at"},
      {"a;b", false, false, "semicolon refused only without no_at"},
      {"a;b", true, true, ""},
      {"[x]", false, false, ""},
      {"[x]", true, true, ""},
      {"!#$%&'*+-./=?^_`{|}~", true, true, "every allowed punctuation"},
      {"a\"b", true, false, ""},
      {"a(b", true, false, ""},
      {"a)b", true, false, ""},
      {"a,b", true, false, ""},
      {"a:b", true, false, ""},
      {"a<b", true, false, ""},
      {"a>b", true, false, ""},
      {"a\\b", true, false, ""},
      {"a\x7f", true, false, "DEL"},
      {"a\tb", true, false, "control"},
      {std::string_view("a\0b", 3), true, false, "NUL"},
      {"m\xC3\xBC", true, false, "non-ASCII"},
      {"", false, true, "empty passes"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsValidAddressChars(c.text, c.no_at), c.want) << "'" << c.text << "' no_at=" << c.no_at << " " << c.why;
  }
}

TEST(ConfigTextTest, NormalizeListText) {
  EXPECT_EQ(NormalizeListText(" a.com , b.com ,c.com "), "a.com;b.com;c.com");
  EXPECT_EQ(NormalizeListText("\ta b;c\r\n"), "ab;c");
  EXPECT_EQ(NormalizeListText(""), "");
}

TEST(ConfigTextTest, SQLQuote) {
  EXPECT_EQ(SQLQuote("O'Brien"), "O''Brien");
  EXPECT_EQ(SQLQuote("''"), "''''");
  EXPECT_EQ(SQLQuote("plain"), "plain");
}

TEST(ConfigTextTest, IntToHex8) {
  struct Case {
    uint32_t value;
    std::string_view want;
  } cases[] = {
      {255, "000000FF"}, {0, "00000000"}, {0xABC, "00000ABC"}, {0xFFFFFFFF, "FFFFFFFF"}, {0x12345678, "12345678"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IntToHex8(c.value), c.want) << c.value;
  }
}

TEST(ConfigTextTest, AppendFileCopiesToTheEnd) {
  base::TempDirForTest dir;
  ASSERT_FALSE(dir.path().empty());
  std::string target = dir.path() + "/target.log";
  std::string source = dir.path() + "/source.log";
  std::string big(200000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  base::WriteFileForTest(target, "head\r\n");
  base::WriteFileForTest(source, big);
  // The stored form with "\" separators works as well.
  ASSERT_TRUE(AppendFile(base::StoredPath(target), source));
  EXPECT_EQ(base::ReadFileForTest(target), "head\r\n" + big);
}

TEST(ConfigTextTest, AppendFileFailures) {
  base::TempDirForTest dir;
  std::string target = dir.path() + "/target";
  std::string source = dir.path() + "/source";
  base::WriteFileForTest(source, "abc");
  EXPECT_FALSE(AppendFile(target, source)) << "a missing target is not created";
  base::WriteFileForTest(target, "x");
  EXPECT_FALSE(AppendFile(target, dir.path() + "/missing"));
  EXPECT_EQ(base::ReadFileForTest(target), "x");
  EXPECT_FALSE(AppendFile("", source));
}

TEST(ConfigTextTest, AppendFileToItselfEnds) {
  base::TempDirForTest dir;
  std::string file = dir.path() + "/self";
  base::WriteFileForTest(file, "abc");
  ASSERT_TRUE(AppendFile(file, file));
  EXPECT_EQ(base::ReadFileForTest(file), "abcabc");
}

TEST(ConfigTextTest, NumberSendLimitField) {
  std::array<std::byte, kSendLimitRecordSize> rec{};
  rec.fill(std::byte{0xEE});
  EXPECT_EQ(NumberSendLimitField(rec, 0x12345678, true), 0u);
  EXPECT_EQ(rec[1018], std::byte{0x34});
  EXPECT_EQ(rec[1019], std::byte{0x12});
  EXPECT_EQ(rec[1024], std::byte{0x78});
  EXPECT_EQ(rec[1025], std::byte{0x56});
  EXPECT_EQ(rec[1020], std::byte{0xEE}) << "bytes between the halves untouched";
  EXPECT_EQ(rec[1017], std::byte{0xEE});
  EXPECT_EQ(rec[1026], std::byte{0xEE});
  EXPECT_EQ(NumberSendLimitField(rec, 0, false), 0x12345678u);
  for (uint32_t v : {0u, 1u, 0xFFFFu, 0x10000u, 0xFFFFFFFFu}) {
    (void)NumberSendLimitField(rec, v, true);
    EXPECT_EQ(NumberSendLimitField(rec, 0, false), v) << "round trip of " << v;
  }

  std::array<std::byte, 913> domain_record{};
  EXPECT_EQ(NumberSendLimitField(domain_record, 7, true), 0u);
  EXPECT_EQ(NumberSendLimitField(domain_record, 0, false), 0u);
  for (std::byte b : domain_record) ASSERT_EQ(b, std::byte{0}) << "a short record is not written";
}

}  // namespace
}  // namespace store
