/*
 * Checks the calendar settings against a real file in a temporary folder and, for the parsing
 * rules, directly on text. The settings in use are shared by the whole process, so the fixture
 * puts them back to their initial values before and after each test. The file tests set values in
 * memory, save or load with an empty path, which means the configured calendar folder, and compare
 * what is then in memory or on disk. The parsing tests touch neither: they compare the returned
 * value alone.
 */
#include "store/config/calendar_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/test_support.h"
#include "store/config/config.h"
#include "store/config/config_for_test.h"

namespace store {
namespace {

class CalendarTest : public ::testing::Test {
 protected:
  base::TempDirForTest dir_;
  void SetUp() override {
    FreshConfigForTest(dir_.path());
    SetCalendarSettings({});
  }
  void TearDown() override {
    SetCalendarSettings({});
    TheConfig().Reset();
  }
  // A native path with forward slashes, for direct file access; ResolveCalendarFolder gives the
  // stored form with backslashes.
  std::string File() { return dir_.path() + "/calendar/calendar.dat"; }
};

TEST_F(CalendarTest, InitialValuesAndTheirFile) {
  EXPECT_EQ(ResolveCalendarFolder(), base::StoredPath(dir_.path()) + "\\calendar\\");
  ASSERT_TRUE(SaveCalendarSettings(""));  // the folder is made
  EXPECT_EQ(base::ReadFileForTest(File()),
            "MagicQuotes=0\r\nODBCCursors=1\r\nAutoCreate=1\r\nConnectionString=TarnollCalendar\r\n"
            "CalendarSender=\r\nCalendarFrom=\r\nCalendarAnonymous=1\r\nCache=64\r\nCalendarSourceDSN=\r\n"
            "CalendarDestDSN=\r\n");
  struct stat st {};
  ASSERT_EQ(stat(File().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the connection text may hold a password";
}

TEST_F(CalendarTest, RoundTrip) {
  CalendarSettings c;
  c.magic_quotes = true;
  c.odbc_cursors = false;
  c.auto_create = false;
  c.connection_string = "DSN=cal;UID=sa;PWD=a=b=c";  // several "="
  c.sender = "calendar@example.com";
  c.from = "Kalender Grüße";
  c.anonymous = false;
  c.cache = 1024;
  c.source_dsn = "src";
  c.dest_dsn = "dst";
  SetCalendarSettings(c);
  ASSERT_TRUE(SaveCalendarSettings(""));
  // Clears the values just saved, so that the comparison below can only succeed with what the load
  // read from the file.
  SetCalendarSettings({});
  ASSERT_TRUE(LoadCalendarSettings(""));
  EXPECT_EQ(GetCalendarSettings(), c);
}

TEST_F(CalendarTest, ReadingRules) {
  struct Case {
    const char* text;
    // A plain function pointer, so the lambdas capture nothing; each starts from the initial
    // values and changes only what its text should change.
    CalendarSettings (*want)();
    const char* why;
  } cases[] = {
      {"Cache=5000\n",
       [] {
         CalendarSettings c;
         c.cache = 1024;
         return c;
       },
       "cache at most 1024"},
      {"AUTOCREATE=0\r\nconnectionstring= spaced = text \r\n",
       [] {
         CalendarSettings c;
         c.auto_create = false;
         c.connection_string = "spaced = text";
         return c;
       },
       "keys in any case; the value is everything after the first '=', trimmed"},
      {"ODBCCursors=\nConnectionString=\nCache=\n", [] { return CalendarSettings{}; }, "empty values are skipped"},
      {"ODBCCursors=yes\nCalendarAnonymous=2\n",
       [] {
         CalendarSettings c;
         // Both switches start as on, so off here shows that "yes" and 2 are taken as off and not
         // skipped like an empty value.
         c.odbc_cursors = false;
         c.anonymous = false;
         return c;
       },
       "on only for the number 1"},
      {"Unknown=1\nno equals sign\n", [] { return CalendarSettings{}; }, "unknown keys and plain lines"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseCalendarText(c.text, {}, false), c.want()) << c.why;
  }
  const std::string long_text(300, 'x');
  EXPECT_EQ(ParseCalendarText("CalendarFrom=" + long_text, {}, false).from, std::string(255, 'x'));
  // A cut that ends in a blank drops it: the value reads back the same.
  EXPECT_EQ(ParseCalendarText("CalendarFrom=" + std::string(254, 'x') + " yy", {}, false).from, std::string(254, 'x'));
  // 254 bytes plus a two-byte character make 256; a plain cut at 255 would keep only its first
  // byte, so the result stops at 254.
  EXPECT_EQ(ParseCalendarText("CalendarFrom=" + std::string(254, 'x') + "\xc3\xa4", {}, false).from,
            std::string(254, 'x'))
      << "a two-byte character across the capacity is not split";
}

TEST_F(CalendarTest, Setting362At3ForcesMagicQuotes) {
  ASSERT_TRUE(SaveCalendarSettings(""));  // MagicQuotes=0
  TheConfig().WriteSettings([](SettingsRecord& s) { s.SetByte(23394, 3); });
  ASSERT_TRUE(LoadCalendarSettings(""));
  EXPECT_TRUE(GetCalendarSettings().magic_quotes);
}

TEST_F(CalendarTest, MissingFileChangesNothing) {
  CalendarSettings c;
  // Differs from the initial 64, so a load that fell back to initial values would show.
  c.cache = 7;
  SetCalendarSettings(c);
  ASSERT_TRUE(LoadCalendarSettings(dir_.path() + "/none.dat"));
  EXPECT_EQ(GetCalendarSettings(), c);
}

}  // namespace
}  // namespace store
