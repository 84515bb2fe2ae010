/*
 * Exercises the settings reader and writer end to end, through real files in a temporary
 * installation folder. Most checks put text in "spam.dat", load it with an empty file name and
 * then look either at the file written back or at the value in force. The value in force and the
 * configuration are process-wide, so the fixture resets both around each test. The later tests
 * cover what a round trip alone cannot show: when a write is refused, which lines survive it, and
 * how snapshots and generations behave.
 */
#include "antispam/spam_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/files/paths.h"
#include "base/test_support.h"
#include "store/config/config.h"
#include "store/config/config_for_test.h"

namespace antispam {
namespace {

// Splits at CR LF only, so a bare LF stays inside its line. A final CR LF adds no empty entry,
// which lets the callers compare the size directly with the number of keys; a last line without an
// ending is still returned.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find("\r\n", at);
    // Without a further CR LF, end is npos and the count is huge; substr cuts it to what is left
    // of the text.
    out.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 2;
  }
  return out;
}

// The value of `key` in a written file ("<absent>" when there is none).
std::string WrittenValue(const std::string& text, const std::string& key) {
  for (const std::string& line : Lines(text)) {
    // The "=" is part of the prefix, so "SpamBayesian" does not match the line of
    // "SpamBayesianNoTag". The match is case-sensitive and the first one wins.
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return "<absent>";
}

class SpamSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The configuration has to point at dir_ before anything is loaded: an empty file name
    // resolves to the "spam" folder below the installation folder, which is the one made here.
    store::FreshConfigForTest(dir_.path());
    mkdir(spam().c_str(), 0755);
    ResetSpamSettingsForTest();
  }
  void TearDown() override {
    // Both are shared by the whole process; left alone, the next test would start from this one's
    // values.
    ResetSpamSettingsForTest();
    store::TheConfig().Reset();
  }
  std::string spam() const { return dir_.path() + "/spam"; }
  std::string dat() const { return spam() + "/spam.dat"; }
  // Reads `file` into fresh defaults and writes it back; the file written.
  std::string ReadAndWrite(const std::string& file) {
    // A read builds on the value in force, so without this reset a line that keeps the previous
    // value, such as "AddSubjectString=", would show the result of an earlier case instead of the
    // default.
    ResetSpamSettingsForTest();
    base::WriteFileForTest(dat(), file);
    // The read has to come before the write: an existing file that was not read since the reset is
    // left alone, and the caller would get its own input back.
    LoadSpamSettings("", false);
    LoadSpamSettings("", true);
    return base::ReadFileForTest(dat());
  }
  base::TempDirForTest dir_;
};

// One line each: what it holds, and what is written back for it.
TEST_F(SpamSettingsTest, ValuesAreConvertedByTheirType) {
  // The key stands apart from the line because a line may spell it in another case or hold two
  // lines; the reason is printed when the case fails.
  struct Case {
    const char* line;
    const char* key;
    const char* want_written;
    const char* why;
  };
  // Worked values: 99999999 points would pass the 32-bit limit in hundredths, so 2147483647 is
  // held and 21474836 written; 257 in a byte leaves 257 - 256 = 1. The rejected times show "0:00"
  // because that is the default they fall back to.
  const Case cases[] = {
      {"SpamAssassinMaxScore=12.5", "SpamAssassinMaxScore", "12", "whole points only"},
      {"SpamAssassinMaxScore=99999999", "SpamAssassinMaxScore", "21474836", "kept within the 32-bit hundredths"},
      {"SpamAssassinMaxScore=-3", "SpamAssassinMaxScore", "-3", ""},
      {"SpamPercentage=29", "SpamPercentage", "29", "a percentage keeps the whole number read"},
      {"SpamPercentage=85", "SpamPercentage", "85", ""},
      {"WordStopList= FW ; Re", "WordStopList", "fw;re", "lower case, blanks removed"},
      {"IndexUsers=;Ann@Example.com; bob@x.org;", "IndexUsers", "ann@example.com;bob@x.org", "no outer ';'"},
      {"IndexUsers=a@b.org\x05\x01;c@d.org", "IndexUsers", "a@b.org;c@d.org", "control bytes go with the blanks"},
      {"WordStopList=;", "WordStopList", ";", "an empty stop list reads back empty, not as the default"},
      {"IndexUsers=;", "IndexUsers", "", "an empty list whose default is empty"},
      {"SkipIndexingForCharsets= GB2312 ; Big5", "SkipIndexingForCharsets", "GB2312;Big5", "case kept"},
      {"SpamUpdateTime=7:5", "SpamUpdateTime", "7:05", "minute in two digits"},
      {"SpamUpdateTime=23:59", "SpamUpdateTime", "23:59", ""},
      {"SpamUpdateTime=24:00", "SpamUpdateTime", "0:00", "no time of day: the previous value stays"},
      {"SpamUpdateTime=7:60", "SpamUpdateTime", "0:00", "no time of day: the previous value stays"},
      {"SADeleteScore=8,5", "SADeleteScore", "8.50", "',' as the separator"},
      {"SADeleteScore=8.5", "SADeleteScore", "8.50", "'.' as the separator"},
      {"SADeleteScore=--2", "SADeleteScore", "-2147483647.00", "a second sign reads as a huge number, kept within"},
      {"AddSubjectString=", "AddSubjectString", "[Spam]", "'Key=' keeps the previous value"},
      {"AddSubjectString= [SPAM] ", "AddSubjectString", "[SPAM]", "trimmed"},
      {"AddSubjectString=[a=b]", "AddSubjectString", "[a=b]", "'=' belongs to the value"},
      {"SpamBayesian=yes", "SpamBayesian", "0", "only the number 1 is on"},
      {"SpamBayesian=2", "SpamBayesian", "0", "only the number 1 is on"},
      {"SpamBayesianNoTag=1", "SpamBayesianNoTag", "1", ""},
      {"spambayesiannotag = 1", "SpamBayesianNoTag", "1", "keys in any case, blanks around them"},
      {"OutgoingRules=257", "OutgoingRules", "1", "a byte keeps its low 8 bits"},
      {"MessageBalance=-40", "MessageBalance", "-40", "a whole number with its sign"},
      {"MessageBalance=40x", "MessageBalance", "40", "reading stops at a non-digit"},
      {"SpamChallengeConnection=dsn=x;uid=y", "SpamChallengeConnection", "dsn=x;uid=y", ""},
      {"MaxIndexMessagesPerDay=5\r\nMaxIndexMessagesPerDay=7", "MaxIndexMessagesPerDay", "7", "the later line wins"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WrittenValue(ReadAndWrite(std::string(c.line) + "\r\n"), c.key), c.want_written)
        << c.line << " (" << c.why << ")";
  }
}

// Looks at the converted values in memory, which the written text can hide, and feeds lines that
// end in a bare LF.
TEST_F(SpamSettingsTest, HeldValues) {
  base::WriteFileForTest(dat(),
                         "SpamPercentage=29\nSpamAssassinMaxScore=12.5\nWordStopList= FW ; Re\nSpamUpdateTime=7:5\n"
                         "SADeleteScore=8,5\nSpamBayesian=yes\nIndexUsers=\nSpamUpdateTime=25:10\n");
  LoadSpamSettings("", false);
  // This reference does not hold the snapshot itself, so no load or reset may come between here
  // and the last check on it.
  const SpamSettings& s = CurrentSpamSettings()->settings;
  EXPECT_EQ(s.spam_percentage, 29);
  EXPECT_DOUBLE_EQ(s.SpamPercentageFraction(), 0.29);
  // 12.5 is cut to 12 whole points and held as 12 * 100 hundredths.
  EXPECT_EQ(s.spam_assassin_max_score, 1200);
  EXPECT_EQ(s.word_stop_list, ";fw;re;");
  // 7:05 is minute 425 of 1440; the fraction of a day is not exact in binary, hence the tolerance.
  EXPECT_NEAR(s.spam_update_time * 1440, 7 * 60 + 5, 1e-9) << "a later invalid time keeps 7:05";
  EXPECT_DOUBLE_EQ(s.sa_delete_score, 8.5);
  EXPECT_FALSE(s.spam_bayesian);
  EXPECT_EQ(s.index_users, "");
}

// A file of one key leaves every other key at its default; the file is
// then written with all keys in table order, the one key as it was read.
TEST_F(SpamSettingsTest, OneKeyAloneAndTheWrittenOrder) {
  const std::string written = ReadAndWrite("SpamPercentage=85\r\n");
  const std::vector<std::string> lines = Lines(written);
  ASSERT_EQ(lines.size(), kSpamKeyCount);
  SpamSettings defaults;
  const std::string reference = FormatSpamSettings(defaults, {});
  const std::vector<std::string> default_lines = Lines(reference);
  // Walks the table and the file in step, so a missing, extra or misplaced line shows up at its
  // index.
  for (size_t i = 0; i < kSpamKeyCount; ++i) {
    const std::string key(kSpamKeys[i].name);
    EXPECT_EQ(lines[i].substr(0, key.size() + 1), key + "=") << "line " << i;
    if (key != "SpamPercentage") {
      EXPECT_EQ(lines[i], default_lines[i]) << key << " keeps its default";
    }
  }
  // These literal positions and texts do not come from kSpamKeys; a reordered table would pass the
  // loop above but fail here.
  EXPECT_EQ(lines[3], "SpamPercentage=85");
  EXPECT_EQ(lines.front(), "SpamBayesian=1");
  EXPECT_EQ(lines.back(), "SpamBlankMailScore=3.00");
  EXPECT_EQ(WrittenValue(written, "WordStopList"), "fw;re");
  EXPECT_EQ(WrittenValue(written, "SpamUpdateTime"), "0:00");
  EXPECT_EQ(WrittenValue(written, "SAQuarantineScore"), "7.00");
  // The default of 1000 hundredths is written as 10 points.
  EXPECT_EQ(WrittenValue(written, "SpamAssassinMaxScore"), "10");
  EXPECT_NE(written.find("\r\n"), std::string::npos);
  // Read back, the written file gives the same file again.
  EXPECT_EQ(ReadAndWrite(written), written);
}

TEST_F(SpamSettingsTest, KeysOutsideTheTableAreKeptAfterTheTable) {
  const std::string written =
      ReadAndWrite("NewServerKey=abc\nSpamBayesian=0\n# a note\nOtherKey=\nNewServerKey=second\n");
  const std::vector<std::string> lines = Lines(written);
  // Of the five input lines only SpamBayesian is in the table. The other four follow it in their
  // old order, including the note, the empty value and the repeated key, which is not merged.
  ASSERT_EQ(lines.size(), kSpamKeyCount + 4);
  EXPECT_EQ(lines[0], "SpamBayesian=0");
  EXPECT_EQ(std::vector<std::string>(lines.begin() + kSpamKeyCount, lines.end()),
            (std::vector<std::string>{"NewServerKey=abc", "# a note", "OtherKey=", "NewServerKey=second"}));
}

// A file that exists but cannot be read changes nothing and is never
// replaced; a missing file may be created.
TEST_F(SpamSettingsTest, AnUnreadableFileIsNeverOverwritten) {
  // Permission bits do not stop root, so a directory stands in for the unreadable file; for other
  // users this step is skipped.
  if (geteuid() == 0) {
    // root reads any file: a folder in the file's place is unreadable as a file.
    ASSERT_EQ(mkdir(dat().c_str(), 0755), 0);
    LoadSpamSettings("", false);
    LoadSpamSettings("", true);
    struct stat st {};
    ASSERT_EQ(stat(dat().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Frees the path for the regular files used below.
    rmdir(dat().c_str());
  }
  base::WriteFileForTest(dat(), "SpamPercentage=50\nSecret=kept\n");
  LoadSpamSettings("", false);
  // Too large to be a settings file: counted as unreadable.
  std::string big = "SpamPercentage=70\n" + std::string(2 << 20, '#');
  // Just over 2 MiB, against a default limit of 1 MiB. Its first line is valid on its own, so a
  // reader that took only the beginning would show 70 instead of 50.
  base::WriteFileForTest(dat(), big);
  const uint64_t generation = CurrentSpamSettings()->generation;
  LoadSpamSettings("", false);
  EXPECT_EQ(CurrentSpamSettings()->generation, generation) << "nothing read, nothing changed";
  EXPECT_EQ(CurrentSpamSettings()->settings.spam_percentage, 50);
  LoadSpamSettings("", true);
  EXPECT_EQ(base::ReadFileForTest(dat()), big) << "the file read last could not be read: it stays";
  // Once the file reads again, writes go through.
  base::WriteFileForTest(dat(), "SpamPercentage=60\n");
  // A successful read lifts the refusal left by the oversized file.
  LoadSpamSettings("", false);
  LoadSpamSettings("", true);
  EXPECT_EQ(WrittenValue(base::ReadFileForTest(dat()), "SpamPercentage"), "60");
  struct stat st {};
  ASSERT_EQ(stat(dat().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the connection text may hold a password";
  // A file this process never read is not replaced either.
  ResetSpamSettingsForTest();
  base::WriteFileForTest(dat(), "SpamPercentage=61\nOther=1\n");
  // After the reset the defaults are in force, so a write here would replace 61 with 90 and lose
  // the "Other" line.
  LoadSpamSettings("", true);
  EXPECT_EQ(base::ReadFileForTest(dat()), "SpamPercentage=61\nOther=1\n") << "never read: kept";
  LoadSpamSettings("", false);
  // A missing file is made by a write, with the value in force.
  unlink(dat().c_str());
  // Finding no file keeps 61 and the unknown line from the read before, and leaves the write free
  // to create the file.
  LoadSpamSettings("", false);
  LoadSpamSettings("", true);
  const std::string made = base::ReadFileForTest(dat());
  // The table's lines plus "Other=1".
  EXPECT_EQ(Lines(made).size(), kSpamKeyCount + 1);
  EXPECT_EQ(WrittenValue(made, "SpamPercentage"), "61");
  EXPECT_EQ(WrittenValue(made, "Other"), "1");
}

// A read swaps in a new value and bumps the generation; a snapshot taken
// before stays as it was.
TEST_F(SpamSettingsTest, SnapshotsAndGenerations) {
  base::WriteFileForTest(dat(), "SpamPercentage=50\n");
  LoadSpamSettings("", false);
  // Holding the shared pointer keeps this value alive and unchanged after the next read swaps in
  // another.
  const auto before = CurrentSpamSettings();
  base::WriteFileForTest(dat(), "SpamPercentage=70\n");
  LoadSpamSettings("", false);
  const auto after = CurrentSpamSettings();
  EXPECT_EQ(before->settings.spam_percentage, 50);
  EXPECT_EQ(after->settings.spam_percentage, 70);
  // Only the order is checked, since the rule is that the generation grows, not by how much.
  EXPECT_GT(after->generation, before->generation);
  EXPECT_EQ(after->spam_folder, base::StoredPath(dir_.path()) + "\\spam\\") << "the installation folder + \"spam\\\"";
  SetSpamChallengeConnection("table2");
  EXPECT_EQ(CurrentSpamSettings()->settings.spam_challenge_connection, "table2");
  // A change made in memory counts like a read, so code comparing generations notices it too.
  EXPECT_GT(CurrentSpamSettings()->generation, after->generation);
  // A file that is missing changes no value.
  unlink(dat().c_str());
  LoadSpamSettings("", false);
  EXPECT_EQ(CurrentSpamSettings()->settings.spam_percentage, 70);
}

}  // namespace
}  // namespace antispam
