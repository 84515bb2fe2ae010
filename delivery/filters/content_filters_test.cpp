/*
 * Feeds small XML documents to the filter loader and compares the resulting structures field by
 * field. The builder helpers wrap a fragment in its surrounding elements, so a table row states
 * just the element it is about. Later tests load through real files, swap the process-wide filter
 * list under a concurrent writer, and compare fixture files with what xmllint reads. That list is
 * the state that outlives a test: its test expects it empty at the start and empties it again at
 * the end.
 */
#include "delivery/filters/content_filters.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "base/test_support.h"
#include "tests/run_capture.h"

namespace delivery {
namespace {

// The text goes in unescaped, so a caller can pass broken markup on purpose, as the unclosed
// FILTER in StructureOfTheFile does.
std::string Doc(const std::string& filters) { return "<?xml version='1.0'?>\n<CONTENTFILTER>" + filters + "</CONTENTFILTER>"; }

// One filter element with `inner` as its children.
std::string One(const std::string& inner) { return Doc("<FILTER>" + inner + "</FILTER>"); }

// One condition holding `inner`.
ContentFilterCondition Condition(const std::string& inner) {
  ContentFilters f;
  // EXPECT rather than ASSERT: a gtest ASSERT returns without a value, which does not compile in a
  // function that returns a condition.
  EXPECT_TRUE(LoadContentFiltersFromString(One("<CONDITION>" + inner + "</CONDITION>"), f));
  // When nothing was loaded, the caller compares against a default condition instead of indexing
  // past the end of an empty vector.
  if (f.empty() || f[0].Conditions.empty()) return {};
  return f[0].Conditions[0];
}

TEST(ContentFiltersTest, BooleanConversions) {
  struct Case {
    const char* value;
    uint8_t want;
    const char* reason;
  };
  const Case cases[] = {
      {"<ACTIVE>1</ACTIVE>", 1, "one"},
      {"<ACTIVE>True</ACTIVE>", 1, "any letter case"},
      {"<ACTIVE>TRUE</ACTIVE>", 1, "upper case"},
      {"<ACTIVE> true </ACTIVE>", 1, "element text is trimmed"},
      {"<ACTIVE>yes</ACTIVE>", 0, "yes is no Boolean"},
      {"<ACTIVE>2</ACTIVE>", 0, "only 1 counts"},
      {"<ACTIVE>-1</ACTIVE>", 0, "not -1 either"},
      {"<ACTIVE></ACTIVE>", 0, "empty"},
      {"", 0, "absent"},
  };
  for (const Case& c : cases) {
    ContentFilters f;
    // A failed load has to end the test here, because f[0] on the next line needs at least one
    // filter.
    ASSERT_TRUE(LoadContentFiltersFromString(One(std::string(c.value) + "<TITLE>x</TITLE>"), f)) << c.reason;
    // Active is a uint8_t, which a stream would print as a character; the int conversions make the
    // message show a number.
    EXPECT_EQ(f[0].Active, c.want) << c.reason << ": got " << int(f[0].Active) << ", want " << int(c.want);
  }
}

TEST(ContentFiltersTest, NumberConversions) {
  struct Case {
    const char* text;
    int32_t threshold;
    uint8_t expression;
    const char* reason;
  };
  // Each text is loaded into two fields of different width. The threshold column has the sign
  // dropped, while the expression column is the value modulo 256: -5 gives 256 - 5 = 251, -12
  // gives 244, and 300 gives 300 - 256 = 44. With a stray letter, "-5x" reads as 5 in both, so the
  // byte is 5 and not 251.
  const Case cases[] = {
      {"12abc", 12, 12, "leading digits of a text"},
      {"-5", 5, 251, "a size has no sign; the byte keeps the low bits of -5"},
      {"-5x", 5, 5, "a negative number with a stray letter reads positive"},
      {"+7", 7, 7, "a plus sign"},
      {" -12", 12, 244, "blanks before the sign"},
      {"--5", 0, 0, "two signs: no number"},
      {"abc", 0, 0, "no digits"},
      {"", 0, 0, "empty"},
      {"300", 300, 44, "300 in a byte is 44"},
      {"$1F", 31, 31, "hexadecimal"},
  };
  for (const Case& c : cases) {
    const std::string t = c.text;
    ContentFilterCondition cond = Condition("<MESSAGESIZE>" + t + "</MESSAGESIZE><EXPRESSION>" + t + "</EXPRESSION>");
    EXPECT_EQ(cond.Threshold, c.threshold) << c.reason;
    EXPECT_EQ(cond.Expression, c.expression) << c.reason;
  }
  // 65537 is 65536 + 1, so 1 remains in the low 16 bits.
  ContentFilterCondition b = Condition("<BRACKETSLEFT>65537</BRACKETSLEFT><BRACKETSRIGHT>3</BRACKETSRIGHT>");
  EXPECT_EQ(b.BracketsLeft, 1) << "16-bit field keeps the low bits";
  EXPECT_EQ(b.BracketsRight, 3);
}

TEST(ContentFiltersTest, TextCapacities) {
  const std::string hundred(100, 'T');
  ContentFilters f;
  ASSERT_TRUE(LoadContentFiltersFromString(One("<TITLE>" + hundred + "</TITLE>"), f));
  // 63 bytes are kept of the 100; the loader shortens a long title and still reports success.
  EXPECT_EQ(f[0].Title, std::string(63, 'T'));

  // A cut never splits a UTF-8 sequence: 62 ASCII bytes and a two-byte
  // letter leave 62 bytes.
  const std::string utf8 = std::string(62, 'a') + "\xC3\xA9" + "z";
  ASSERT_TRUE(LoadContentFiltersFromString(One("<TITLE>" + utf8 + "</TITLE>"), f));
  // The two-byte letter would take bytes 63 and 64, one more than the 63 that fit, so it is
  // dropped whole. The "z" after it does not move up into the free byte.
  EXPECT_EQ(f[0].Title, std::string(62, 'a'));

  // 300 bytes exceed the 255 that a condition text holds, while the same text fits an action field
  // unchanged.
  const std::string long_text(300, 'c');
  ContentFilterCondition c =
      Condition("<CONTAIN>" + long_text + "</CONTAIN><DUMMYSTRING>" + long_text + "</DUMMYSTRING>");
  EXPECT_EQ(c.Contain.size(), 255u);
  EXPECT_EQ(c.DummyString.size(), 255u);
  // Action texts have no limit.
  ASSERT_TRUE(LoadContentFiltersFromString(One("<FORWARD>" + long_text + "</FORWARD>"), f));
  // The loader keeps the whole list. ForwardTo in filter_actions.cpp expands its variables first
  // and cuts the result to 255 bytes only then.
  EXPECT_EQ(f[0].Actions.Forward, long_text);
  // Entities are decoded.
  c = Condition("<CONTAIN>a &amp; &lt;b&gt;</CONTAIN>");
  EXPECT_EQ(c.Contain, "a & <b>");
}

TEST(ContentFiltersTest, StopIsStoredInverted) {
  struct Case {
    const char* stop;
    uint8_t want;
  };
  // A filter without STOP gets ContinueAfterMatch 1, so ApplyFilterActions goes on to the next
  // filter; a true STOP gives 0, which ends its loop after that filter.
  const Case cases[] = {{"", 1}, {"<STOP>TRUE</STOP>", 0}, {"<STOP>false</STOP>", 1}, {"<STOP>1</STOP>", 0}};
  for (const Case& c : cases) {
    ContentFilters f;
    ASSERT_TRUE(LoadContentFiltersFromString(One(std::string("<TITLE>s</TITLE>") + c.stop), f));
    EXPECT_EQ(f[0].Actions.ContinueAfterMatch, c.want) << c.stop;
  }
}

TEST(ContentFiltersTest, StructureOfTheFile) {
  struct Case {
    std::string xml;
    bool loaded;
    size_t filters;
    const char* reason;
  };
  // A load counts as successful when at least one filter came out of it. The row with A, whatever
  // and FILTER yields 3 because each child element of CONTENTFILTER becomes a filter, even one
  // with no known content.
  const Case cases[] = {
      {Doc(""), false, 0, "CONTENTFILTER without children"},
      {"<CONTENTFILTER/>", false, 0, "empty element"},
      {"", false, 0, "empty text"},
      {"<OTHER><FILTER/></OTHER>", false, 0, "no CONTENTFILTER at the root"},
      {"<ROOT><CONTENTFILTER><FILTER/></CONTENTFILTER></ROOT>", false, 0, "CONTENTFILTER must be a child of the root"},
      {"<contentfilter><FILTER/></contentfilter>", false, 0, "names are case-sensitive"},
      {Doc("<A/><whatever>x</whatever><FILTER><TITLE>t</TITLE></FILTER>"), true, 3, "any element name is a filter"},
      {Doc("<FILTER>"), true, 1, "an unclosed document keeps what was read"},
      {"<!-- c --><?pi x?>" + Doc("<F/>"), true, 1, "comments and instructions are skipped"},
  };
  for (const Case& c : cases) {
    ContentFilters f(2);  // pre-filled: the loader must empty it
    EXPECT_EQ(LoadContentFiltersFromString(c.xml, f), c.loaded) << c.reason;
    // The rows that fail expect 0 here, so the two pre-filled items have to go even when the
    // loader returns false.
    EXPECT_EQ(f.size(), c.filters) << c.reason;
  }
}

TEST(ContentFiltersTest, ConditionsInOrderOnlyExactName) {
  ContentFilters f;
  ASSERT_TRUE(LoadContentFiltersFromString(
      One("<CONDITION><CONTAIN>first</CONTAIN><AND>1</AND></CONDITION>"
          "<condition><CONTAIN>lower</CONTAIN></condition>"
          "<CONDITION><CONTAIN>second</CONTAIN><LOGICALNOT>true</LOGICALNOT><HEADERTYPE>6</HEADERTYPE>"
          "<CONTAINTYPE>4</CONTAINTYPE><CASE>3</CASE><MESSAGESIZESMALLER>1</MESSAGESIZESMALLER>"
          "<DUMMYSTRING>bl.test,1;listed</DUMMYSTRING></CONDITION>"),
      f));
  // Three elements go in and two come out, since the lower-case one is ignored. ASSERT guards the
  // access to index 1 below.
  ASSERT_EQ(f[0].Conditions.size(), 2u);
  EXPECT_EQ(f[0].Conditions[0].Contain, "first");
  EXPECT_EQ(f[0].Conditions[0].JoinAnd, 1);
  const ContentFilterCondition& c = f[0].Conditions[1];
  EXPECT_EQ(c.Contain, "second");
  // The first condition had AND set and this one has no AND element, so a 0 shows that nothing
  // carries over between conditions.
  EXPECT_EQ(c.JoinAnd, 0);
  EXPECT_EQ(c.LogicalNot, 1);
  EXPECT_EQ(c.HeaderType, 6);
  EXPECT_EQ(c.ContainType, 4);
  EXPECT_EQ(c.CaseFlags, 3);
  EXPECT_EQ(c.MessageSizeSmaller, 1);
  EXPECT_EQ(c.DummyString, "bl.test,1;listed");
}

TEST(ContentFiltersTest, OptionalActionElements) {
  struct Case {
    std::string inner;
    std::string header_edits;
    uint8_t has_header;
    const char* reason;
  };
  // HasHeader records that the element is present, not that it holds edits. With an empty text
  // RunActions still calls ApplyHeaderEdits, which then finds no line to apply.
  const Case cases[] = {
      {"<HEADER><VAL>0X-A: b</VAL><VALUE>other</VALUE></HEADER>", "0X-A: b", 1, "VAL wins"},
      {"<HEADER><VAL></VAL><VALUE>1X-Old</VALUE></HEADER>", "1X-Old", 1, "empty VAL: VALUE"},
      {"<HEADER><VALUE>1X-Old</VALUE></HEADER>", "1X-Old", 1, "VAL absent: VALUE"},
      {"<HEADER/>", "", 1, "neither still sets HasHeader"},
      {"", "", 0, "no HEADER"},
  };
  for (const Case& c : cases) {
    ContentFilters f;
    ASSERT_TRUE(LoadContentFiltersFromString(One(c.inner + "<TITLE>h</TITLE>"), f)) << c.reason;
    EXPECT_EQ(f[0].Actions.HeaderEdits, c.header_edits) << c.reason;
    EXPECT_EQ(f[0].Actions.HasHeader, c.has_header) << c.reason;
  }

  ContentFilters f;
  ASSERT_TRUE(LoadContentFiltersFromString(
      One("<ACTIVE>1</ACTIVE><TITLE>all</TITLE><ID>7</ID><READONLY>1</READONLY>"
          "<ACCEPT>1</ACCEPT><DELETE>1</DELETE><REJECT>1</REJECT><MARKGENUINE>1</MARKGENUINE><MARKSPAM>1</MARKSPAM>"
          "<EXECUTE>1</EXECUTE><EXECUTEFILTER>/bin/x</EXECUTEFILTER><EXTERNALFILTERTYPE>2</EXTERNALFILTERTYPE>"
          "<FORWARD>a@b</FORWARD><TARPITSENDER>1</TARPITSENDER><FIXRFC822>1</FIXRFC822>"
          "<SMTPRESPONSE>1</SMTPRESPONSE><SMTPMESSAGE>no</SMTPMESSAGE><STRIPALL>1</STRIPALL>"
          "<RESPOND><FROM>f</FROM><SUBJECT>s</SUBJECT><TYPE>1</TYPE><MSG>m</MSG>"
          "<RESPONDSENDTYPE>2</RESPONDSENDTYPE></RESPOND>"
          "<SENDMESSAGE><FROM>sf</FROM><TO>st</TO><SUBJECT>ss</SUBJECT><TYPE>true</TYPE><MSG>sm</MSG></SENDMESSAGE>"
          "<HEADERFOOTER><HEADERFILE>h.txt</HEADERFILE><FOOTERFILE>f.htm</FOOTERFILE></HEADERFOOTER>"
          "<COPYMESSAGE><COPYMESSAGETO>c@d</COPYMESSAGETO></COPYMESSAGE>"
          "<APPEND><APPENDTEXT>t</APPENDTEXT><APPENDFILE>a.log</APPENDFILE><APPENDREWRITE>1</APPENDREWRITE></APPEND>"
          "<EXTRACT><EXTRACTTO>/x</EXTRACTTO><EXTRACTPACKAGE>3</EXTRACTPACKAGE></EXTRACT>"),
      f));
  const ContentFilterItem& i = f[0];
  const ContentFilterActions& a = i.Actions;
  EXPECT_EQ(i.Active, 1);
  EXPECT_EQ(i.ID, 7);
  EXPECT_EQ(i.ReadOnly, 1);
  // These flags load as 0 or 1, so the sum reaches 6 only when all six are set.
  EXPECT_EQ(a.Accept + a.Delete + a.Reject + a.MarkGenuine + a.MarkSpam + a.Execute, 6);
  EXPECT_EQ(a.ExecuteFilter, "/bin/x");
  EXPECT_EQ(a.ExternalFilterType, 2);
  EXPECT_EQ(a.Forward, "a@b");
  EXPECT_EQ(a.TarpitSender + a.FixRFC822 + a.SMTPResponse + a.StripAll, 4);
  EXPECT_EQ(a.SMTPMessage, "no");
  EXPECT_EQ(a.HasRespond, 1);
  // Joining distinct texts checks three fields at once: two swapped fields would change the order
  // of the letters.
  EXPECT_EQ(a.RespondFrom + a.RespondSubject + a.RespondMessage, "fsm");
  EXPECT_EQ(a.RespondIsFile, 1);
  // 2 is kSendByBoth, e-mail and instant message.
  EXPECT_EQ(a.RespondSendType, 2);
  EXPECT_EQ(a.HasSendMessage, 1);
  EXPECT_EQ(a.SendFrom + a.SendTo + a.SendSubject + a.SendMessageText, "sfstsssm");
  EXPECT_EQ(a.SendIsFile, 1);
  // SENDMESSAGE names no send type here, so it stays 0, which is kSendByMail; the 2 given inside
  // RESPOND does not reach it.
  EXPECT_EQ(a.SendSendType, 0);
  EXPECT_EQ(a.HasHeaderFooter, 1);
  EXPECT_EQ(a.HeaderFile, "h.txt");
  EXPECT_EQ(a.FooterFile, "f.htm");
  EXPECT_EQ(a.HasCopyMessage, 1);
  EXPECT_EQ(a.CopyMessageTo, "c@d");
  EXPECT_EQ(a.HasAppend, 1);
  EXPECT_EQ(a.AppendText + a.AppendFileName, "ta.log");
  EXPECT_EQ(a.AppendRewrite, 1);
  EXPECT_EQ(a.HasExtract, 1);
  EXPECT_EQ(a.ExtractTo, "/x");
  // 3 sets both bits that RunActions tests: 1 to unpack packages and 2 for the option switch of
  // ExtractMessageParts.
  EXPECT_EQ(a.ExtractPackage, 3);
}

TEST(ContentFiltersTest, FilesAndLimits) {
  base::TempDirForTest dir;
  const std::string path = dir.path() + "/filters.xml";
  ContentFilters f;
  EXPECT_FALSE(LoadContentFilters(path, f)) << "missing file";
  base::WriteFileForTest(path, "");
  EXPECT_FALSE(LoadContentFilters(path, f)) << "empty file";
  base::WriteFileForTest(path, Doc("<F><TITLE>a</TITLE></F><F><TITLE>b</TITLE></F><F/>"));
  ASSERT_TRUE(LoadContentFilters(path, f));
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[1].Title, "b");

  // Going over a limit drops the surplus and is no failure: of three filters two remain, and of
  // the two conditions in the first filter one remains.
  ContentFilterLimits limits;
  limits.max_filters = 2;
  limits.max_conditions = 1;
  base::WriteFileForTest(path, Doc("<F><CONDITION/><CONDITION/></F><F/><F/>"));
  ASSERT_TRUE(LoadContentFilters(path, f, limits));
  EXPECT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].Conditions.size(), 1u);

  // Nesting past the reader's limit is refused whole, never a crash.
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "<a>";
  base::WriteFileForTest(path, Doc("<F/>" + deep));
  EXPECT_FALSE(LoadContentFilters(path, f));
  // The list still held two filters from the load before, and this document has a complete F ahead
  // of the deep part. Neither survives, unlike the merely unclosed document in StructureOfTheFile,
  // which keeps what was read.
  EXPECT_TRUE(f.empty());

  ClearContentFilters(f);
  EXPECT_TRUE(f.empty());
}

TEST(ContentFiltersTest, GlobalListSnapshotsSurviveReplacement) {
  // Holds only while nothing else in this process has set the list earlier.
  EXPECT_TRUE(GlobalContentFilters()->empty()) << "empty when the library starts";
  ContentFilters f(1);
  f[0].Title = "one";
  SetGlobalContentFilters(f);
  // The shared pointer keeps this list alive however often the global one is replaced; the checks
  // after the join rely on it.
  std::shared_ptr<const ContentFilters> held = GlobalContentFilters();
  // The writer installs lists of 0, 1 and 2 filters in turn while the main thread reads.
  std::thread writer([] {
    for (int i = 0; i < 200; ++i) SetGlobalContentFilters(ContentFilters(static_cast<size_t>(i % 3)));
  });
  // The size seen depends on timing, so it is discarded; the point is to take and read snapshots
  // during the replacements.
  for (int i = 0; i < 200; ++i) (void)GlobalContentFilters()->size();
  writer.join();
  ASSERT_EQ(held->size(), 1u);
  EXPECT_EQ((*held)[0].Title, "one");
  // Leaves the list empty for whatever runs later in the same process.
  SetGlobalContentFilters({});
  EXPECT_TRUE(GlobalContentFilters()->empty());
}

// The fixture filter files read by xmllint, an independent XML reader: the
// files are well-formed, and the filters, their conditions and titles we
// load are the ones xmllint sees.
TEST(ContentFiltersTest, FixturesAgreeWithXmllint) {
  const char* src = std::getenv("MAILSUITE_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  const std::string xmllint = "/usr/bin/xmllint";
  // Without xmllint the test is skipped on a developer's machine but fails when CI is "true", so
  // the comparison cannot silently drop out there.
  if (access(xmllint.c_str(), X_OK) != 0) {
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string(ci) == "true") FAIL() << "xmllint is missing (libxml2-utils)";
    GTEST_SKIP() << "xmllint is missing (libxml2-utils)";
  }
  auto xpath = [&](const std::string& file, const std::string& expr) {
    std::string out;
    // EXPECT again, since this lambda returns a string; on a failed run the output captured so far
    // is returned and compared.
    EXPECT_EQ(RunCapturing({xmllint, "--xpath", expr, file}, &out), 0) << expr << ": " << out;
    if (!out.empty() && out.back() == '\n') out.pop_back();  // xmllint ends its result with a line feed
    return out;
  };
  for (const char* name : {"all_actions.xml", "route_condition.xml"}) {
    const std::string file = std::string(src) + "/tests/filter_files/" + name;
    std::string out;
    ASSERT_EQ(RunCapturing({xmllint, "--noout", file}, &out), 0) << name << ": " << out;
    ContentFilters f;
    ASSERT_TRUE(LoadContentFilters(file, f)) << name;
    // The star counts children of any name, matching the loader's rule that each child element is
    // a filter.
    EXPECT_EQ(std::to_string(f.size()), xpath(file, "count(/CONTENTFILTER/*)")) << name;
    for (size_t i = 0; i < f.size(); ++i) {
      // XPath positions start at 1, so f[0] is compared with the element at [1].
      const std::string at = "/CONTENTFILTER/*[" + std::to_string(i + 1) + "]";
      EXPECT_EQ(std::to_string(f[i].Conditions.size()), xpath(file, "count(" + at + "/CONDITION)")) << name << i;
      // XPath gives "" for a missing TITLE, which equals an unset title. The loader trims titles
      // and cuts them at 63 bytes and xmllint does neither, so fixture titles must be short and
      // have no blanks around them.
      EXPECT_EQ(f[i].Title, xpath(file, "string(" + at + "/TITLE)")) << name << i;
      for (size_t c = 0; c < f[i].Conditions.size(); ++c) {
        const std::string cond = at + "/CONDITION[" + std::to_string(c + 1) + "]";
        EXPECT_EQ(f[i].Conditions[c].Contain, xpath(file, "string(" + cond + "/CONTAIN)")) << name << i << c;
      }
    }
  }
}

}  // namespace
}  // namespace delivery
