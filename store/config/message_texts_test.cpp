/*
 * Checks how quoted values are parsed, how arguments are put into a text, and how strings.dat
 * replaces the built-in texts. The first two tests are tables over functions whose answer depends
 * on their arguments alone. The fixture's tests share process-wide state, the configuration and
 * the current texts: they write the file into a temporary directory, load it, and read texts back
 * by index or by name. That state must be reset around each test, since a load changes just the
 * names it finds.
 */
#include "store/config/message_texts.h"

#include <gtest/gtest.h>

#include <string>

#include "base/test_support.h"
#include "store/config/config.h"
#include "store/config/config_for_test.h"

namespace store {
namespace {

constexpr size_t kDeliveryTo = MessageTextIndex("stDeliveryTo");
constexpr size_t kVirusRemoved = MessageTextIndex("stVirusRemoved");
constexpr size_t kDigestList = MessageTextIndex("stDigestList");
// Holds stDigestList as the last entry: a text added after it stops the build here.
static_assert(kDigestList == kMessageTextCount - 1);

// The code rows by number: 321 mod 256 is 65, which is 'A'; 256 mod 256 is 0, so #256 adds
// nothing, just like #0.
TEST(ParseQuotedTextTest, Table) {
  struct Case {
    const char* value;
    std::string want;
    const char* why;
  } cases[] = {
      {"'Hello ';", "Hello ", "a trailing blank inside quotes stays; ';' is ignored"},
      {"'Line one'#13#10'Line two'", "Line one\r\nLine two", "codes between quoted parts"},
      {"'it''s'", "its", "two quotes in the middle close and reopen: both lost"},
      {"'a", "", "an unclosed quote adds nothing"},
      {"'keep' 'this'", "keepthis", "blanks outside quotes are ignored"},
      {"#65#66 + #67", "ABC", "codes and '+' outside"},
      {"#321", "A", "codes modulo 256"},
      {"#0'x'#256", "x", "code 0 adds nothing"},
      {"#'x'", "x", "'#' without digits adds nothing"},
      {"plain words", "", "text outside quotes is ignored"},
      {"'#65'", "#65", "codes inside quotes are text"},
      {"''", "", "an empty quoted part"},
      {"'%s%%'", "%s%%", "placeholders pass as they are"},
      // 10^26 - 1: 10^26 is a multiple of 256, so the code is 255.
      {"#99999999999999999999999999", "\xff", "a long number does not overflow"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseQuotedText(c.value), c.want) << c.why << ": got \"" << ParseQuotedText(c.value) << "\"";
  }
}

// Pairs are taken from the left: in "100%%%" the first two signs give one and the third, left
// alone, stays. A %s with no argument left becomes empty.
TEST(FormatMessageTextTest, OnlyPercentSAndPercentPercent) {
  struct Case {
    const char* text;
    // Brace initialisation keeps each list's backing array alive as long as `cases`, so the loop
    // below may still read it.
    std::initializer_list<std::string_view> args;
    const char* want;
  } cases[] = {
      {"Your message %swas successfully delivered to:",
       {"(id 7) "},
       "Your message (id 7) was successfully delivered to:"},
      {"a %s%% CPU for %s minutes", {"90", "5"}, "a 90% CPU for 5 minutes"},
      {"%s and %s", {"one"}, "one and "},
      {"%d %n %x %", {"unused"}, "%d %n %x %"},
      {"%s", {"%s%%"}, "%s%%"},  // arguments are not formatted again
      {"100%%%", {}, "100%%"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatMessageText(c.text, c.args), c.want) << c.text;
}

class StringsFileTest : public ::testing::Test {
 protected:
  // As a member it is made before SetUp and removed after TearDown, so the directory outlasts the
  // configuration that uses it.
  base::TempDirForTest dir_;
  void SetUp() override {
    FreshConfigForTest(dir_.path());
    ResetMessageTexts();
  }
  void TearDown() override {
    ResetMessageTexts();
    TheConfig().Reset();
  }
  void Write(const std::string& text) { base::WriteFileForTest(dir_.path() + "/config/strings.dat", text); }
};

TEST_F(StringsFileTest, BuiltInValuesWithoutAFile) {
  ASSERT_TRUE(LoadStringsFile());
  EXPECT_EQ(MessageText(kDeliveryTo), "Your message %swas successfully delivered to:");
  EXPECT_EQ(MessageText(kVirusRemoved),
            "There was a file infected with a virus in this message.\r\nThe file %s was removed by the antivirus "
            "system.\r\n");
  EXPECT_EQ(FindMessageText("STDIGESTLIST"), "Digest list: ");
  // nullopt marks an unknown name; a known text that is empty comes back as "".
  EXPECT_EQ(FindMessageText("stNoSuchText"), std::nullopt);
}

TEST_F(StringsFileTest, OverridesShowInTheFormattedText) {
  // The second line also covers leading blanks, a name in another case and a CRLF ending; #228 is
  // the byte 0xE4.
  Write(
      "stDeliveryTo = 'Ihre Nachricht %swurde zugestellt an:'\n"
      "  STRRC='Empf' #228 'nger: %s'  \r\n"
      "stVirusRemoved = 'Virus entfernt:'#13#10'%s'\n"
      "stMaxList\n"        // no "=": nothing
      "stMailBoxSize =\n"  // nothing after "=": nothing
      "= 'no name'\n"
      "stUnknownUserX = 'unknown name'\n"
      "stCatalogNoPass = 'a=b'\n");  // cut at "=": the text becomes empty
  // Lines that give nothing and unknown names are skipped without failing the load.
  ASSERT_TRUE(LoadStringsFile());
  EXPECT_EQ(FormatMessageText(MessageText(kDeliveryTo), {"(id 9) "}), "Ihre Nachricht (id 9) wurde zugestellt an:");
  EXPECT_EQ(FindMessageText("stRRC"), "Empf\xe4nger: %s");
  EXPECT_EQ(MessageText(kVirusRemoved), "Virus entfernt:\r\n%s");
  EXPECT_EQ(FindMessageText("stMaxList"), "The message is too long");
  EXPECT_EQ(FindMessageText("stMailBoxSize"), "The size of this mailbox has exceeded the mailbox limit");
  // The cut leaves 'a, an unclosed quote, which parses to nothing.
  EXPECT_EQ(FindMessageText("stCatalogNoPass"), "");

  // A later load applies the file over the current values: a name removed
  // from the file keeps the value it last had.
  Write("stRRC = 'Recipient: %s'\n");
  ASSERT_TRUE(LoadStringsFile());
  EXPECT_EQ(FindMessageText("stRRC"), "Recipient: %s");
  EXPECT_EQ(FindMessageText("stDeliveryTo"), "Ihre Nachricht %swurde zugestellt an:");
}

TEST_F(StringsFileTest, TheSettingsLoadAppliesTheFile) {
  base::WriteFileForTest(dir_.path() + "/config/settings.cfg", "");
  Write("stTooManyHops='zu viele Stationen'\n");
  // LoadStringsFile is not called here, so the override can only come through LoadSettings.
  ASSERT_TRUE(LoadSettings(true));
  EXPECT_EQ(FindMessageText("stTooManyHops"), "zu viele Stationen");
}

TEST_F(StringsFileTest, AFileOverTheLimitIsNotApplied) {
  // 16 + 100 = 116 bytes against a limit of 50. The override lies within the first 50, so applying
  // a shortened read would show in the last check.
  Write("stRRA='changed'\n" + std::string(100, ' '));
  StringsLimits small;
  small.max_file_bytes = 50;
  base::Status s = LoadStringsFile(small);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code, base::ErrorCode::kInvalidArgument);
  EXPECT_EQ(FindMessageText("stRRA"), kMessageTexts[MessageTextIndex("stRRA")].value);
}

}  // namespace
}  // namespace store
