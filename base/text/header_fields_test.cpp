/*
 * Feeds small header blocks line by line into HeaderFields and checks the stored fields, then what
 * ReadPartHeaders, ReadPartNames and AmbiguousPartHeader make of them. The blocks are built from
 * literals by one helper, except where a look-up has to fall between two AddLine calls. Line order
 * matters throughout: it decides what a folded line joins, which duplicate First returns and which
 * lines fall past a limit.
 */
#include "base/text/header_fields.h"

#include <gtest/gtest.h>

#include <string>

#include "base/codecs/base64.h"
#include "base/test_support.h"

namespace base {
namespace {

// Lines go in without line ends and in the order given, since AddLine attaches a folded line to
// the field before it.
HeaderFields Fields(std::initializer_list<std::string_view> lines, const HeaderLimits& limits = {}) {
  HeaderFields f(limits);
  for (std::string_view l : lines) f.AddLine(l);
  return f;
}

TEST(HeaderFieldsTest, UnfoldingAndLookUp) {
  const HeaderFields f = Fields({" leading continuation", "Subject: Hello", " world", "X-No-Colon",
                                 "content-type: text/plain;", "\tcharset=x", "Content-Type: text/html"});
  // Seven lines give five fields: " world" and the charset line each join the field before them.
  ASSERT_EQ(f.size(), 5u);
  EXPECT_EQ(f.field(0), " leading continuation") << "a first line that is folded is a field of its own";
  EXPECT_EQ(f.field(1), "Subject: Hello world") << "the line break goes, the folding blank stays";
  EXPECT_EQ(f.name(2), "") << "a line without ':' has no name";
  EXPECT_EQ(f.value(2), "X-No-Colon");
  // First returns the earlier of the two types; value_or makes a missing field fail the comparison
  // instead of dereferencing an empty optional.
  EXPECT_EQ(f.First("CONTENT-TYPE").value_or("none"), " text/plain;\tcharset=x");
  EXPECT_EQ(f.Count("Content-Type"), 2u);
  EXPECT_EQ(f.Count("Subject"), 1u);
  EXPECT_FALSE(f.First("Missing"));
  // Field 2 has the name "", yet asking for "" must not find it.
  EXPECT_FALSE(f.First(""));
  EXPECT_EQ(f.text(), " leading continuation\r\nSubject: Hello\r\n world\r\nX-No-Colon\r\ncontent-type: text/plain;\r\n"
                      "\tcharset=x\r\nContent-Type: text/html\r\n");
  EXPECT_TRUE(AmbiguousPartHeader(f));
  EXPECT_EQ(f.lines(1), "Subject: Hello\r\n world\r\n") << "a field's lines as kept";
  EXPECT_EQ(f.lines(4), "Content-Type: text/html\r\n") << "the last field";
  EXPECT_TRUE(IsFoldedLine("\tcharset=x"));
  EXPECT_TRUE(IsFoldedLine(" "));
  EXPECT_FALSE(IsFoldedLine("Subject: x"));
  EXPECT_FALSE(IsFoldedLine(""));
}

TEST(HeaderFieldsTest, BlanksBeforeTheColon) {
  // RFC 5322 4.5.8: the obsolete syntax allows blanks between a field's
  // name and its colon, and receivers must accept it.
  const HeaderFields f = Fields({"Content-Type : application/octet-stream; name=\"x.exe\"",
                                 "Content-Transfer-Encoding\t:base64", "Content-Disposition \t : attachment"});
  EXPECT_EQ(f.name(0), "Content-Type");
  EXPECT_EQ(f.value(0), " application/octet-stream; name=\"x.exe\"");
  EXPECT_EQ(f.Count("content-type"), 1u);
  const MimePartHeaders h = ReadPartHeaders(f);
  EXPECT_EQ(h.content_type, "APPLICATION");
  EXPECT_EQ(h.sub_type, "OCTET-STREAM");
  EXPECT_EQ(h.encoding, "base64");
  EXPECT_EQ(h.file_name, "x.exe");
  EXPECT_EQ(ReadPartNames(f).name, "x.exe");
}

TEST(HeaderFieldsTest, LookUpsSeeFieldsAddedLater) {
  HeaderFields f;
  f.AddLine("A: 1");
  // This look-up builds the index while only A exists, so the later one passes only if fields
  // added since then are indexed too.
  EXPECT_EQ(f.Count("b"), 0u);
  f.AddLine("B: 2");
  f.AddLine(" folded");
  EXPECT_EQ(f.First("b").value_or("none"), " 2 folded");
}

TEST(HeaderFieldsTest, LinesPastTheLimitsAreNotExamined) {
  HeaderLimits two;
  two.max_lines = 2;
  const HeaderFields f = Fields({"Subject: a", "X: b", "Content-Type: text/html"}, two);
  EXPECT_TRUE(f.past_limits());
  EXPECT_EQ(f.size(), 2u);
  // The type stood on the third line, past the limit of two, so the part reads as having none.
  EXPECT_EQ(ReadPartHeaders(f).content_type, "");
  HeaderLimits bytes;
  bytes.max_bytes = 14;  // "Subject: a" + CR LF = 12, the next line passes the limit
  // The second line would bring the count to 12 + 4 + 2 = 18, over 14, and is left out whole, not
  // cut.
  const HeaderFields g = Fields({"Subject: a", "X: b"}, bytes);
  EXPECT_TRUE(g.past_limits());
  EXPECT_EQ(g.text(), "Subject: a\r\n");
}

TEST(HeaderFieldsTest, PartHeaders) {
  const MimePartHeaders h = ReadPartHeaders(Fields({
      "Content-Disposition: attachment; filename*=utf-8''na%C3%AFve.txt",
      "Content-Type: TEXT/Plain; charset=\"koi8-r\"; boundary=b1",
      "Content-Transfer-Encoding:  base64 ",
      "Content-ID: <id@x>",
  }));
  EXPECT_EQ(h.content_type, "TEXT");
  // The disposition comes first and can fill sub_type while no type is known; the later
  // Content-Type must replace it.
  EXPECT_EQ(h.sub_type, "PLAIN");
  EXPECT_EQ(h.charset, "koi8-r");
  EXPECT_EQ(h.boundary, "b1");
  EXPECT_EQ(h.encoding, "base64");
  EXPECT_EQ(h.content_id, "<id@x>");
  EXPECT_EQ(h.file_name, "na\xC3\xAFve.txt") << "RFC 2231, kept when the type names none";
  EXPECT_EQ(TransferEncodingCode(h.encoding), kEncodingBase64);
  EXPECT_FALSE(AmbiguousPartHeader(Fields({"Content-Type: text/plain", "Content-Transfer-Encoding: 7bit"})));
  EXPECT_TRUE(AmbiguousPartHeader(Fields({"Content-Transfer-Encoding: 7bit", "Content-transfer-encoding: base64"})));
  // The ';' inside the quotes belongs to the value and does not end the parameter.
  EXPECT_EQ(PartParameter("multipart/mixed; boundary=\"a;b\"", "boundary"), "a;b");
}

}  // namespace
}  // namespace base
