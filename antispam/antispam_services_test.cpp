#include "antispam/antispam_services.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/test_support.h"
#include "store/config.h"
#include "store/config_for_test.h"

namespace antispam {
namespace {

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// An installation whose anti-spam folder is <root>/spam.
class AntiSpamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store::FreshConfigForTest(dir_.path());
    mkdir(spam().c_str(), 0755);
  }
  void TearDown() override { store::TheConfig().Reset(); }

  std::string spam() const { return dir_.path() + "/spam"; }
  std::string spam_dat() const { return spam() + "/spam.dat"; }
  std::vector<std::string> SpamFolderFiles() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(spam())) names.push_back(e.path().filename().string());
    return names;
  }

  base::TempDirForTest dir_;
  AntiSpamModule module_;
};

// The challenge-response connection set between a read and a rewrite of
// "spam.dat" (the road of the management object's table creation): it takes
// the place of the file's line, or is added, and nothing else changes.
TEST_F(AntiSpamTest, ChallengeConnectionIsRewrittenInPlace) {
  struct Case {
    const char* what;
    std::optional<std::string> file;  // nullopt: no file
    std::string want;                 // the file afterwards; "<none>": still no file
  };
  const Case cases[] = {
      {"the line is replaced where it stands",
       "SpamChallenge=1\r\nSpamChallengeConnection=Old\r\nSpamPercentage=85\r\n",
       "SpamChallenge=1\r\nSpamChallengeConnection=pg:dbname=cr\r\nSpamPercentage=85\r\n"},
      {"the last of two lines (the one a read takes)",
       "spamchallengeconnection=A\nSpamChallengeConnection = B\n",
       "spamchallengeconnection=A\r\nSpamChallengeConnection=pg:dbname=cr\r\n"},
      {"added when missing", "SpamGLActive=1\r\n", "SpamGLActive=1\r\nSpamChallengeConnection=pg:dbname=cr\r\n"},
      {"a missing file is made with the one line", std::nullopt, "SpamChallengeConnection=pg:dbname=cr\r\n"},
  };
  for (const Case& c : cases) {
    AntiSpamModule m;
    (void)unlink(spam_dat().c_str());
    if (c.file) base::WriteFileForTest(spam_dat(), *c.file);
    m.LoadSpamSettings("", false);
    m.SetChallengeConnection("pg:dbname=cr");
    m.LoadSpamSettings("", true);
    EXPECT_EQ(base::ExistsForTest(spam_dat()) ? base::ReadFileForTest(spam_dat()) : "<none>", c.want) << c.what;
    EXPECT_EQ(m.SpamSettings().challenge_connection, "pg:dbname=cr") << c.what;
    AntiSpamModule again;
    again.LoadSpamSettings("", false);
    EXPECT_EQ(again.SpamSettings().challenge_connection, "pg:dbname=cr") << c.what << ": read back";
  }
  // A file that exists but cannot be read is never replaced.
  base::WriteFileForTest(spam_dat(), "SpamChallenge=1\r\n");
  ASSERT_EQ(chmod(spam_dat().c_str(), 0), 0);
  if (access(spam_dat().c_str(), R_OK) != 0) {  // root reads it anyway
    AntiSpamModule m;
    m.LoadSpamSettings("", false);
    m.SetChallengeConnection("x");
    m.LoadSpamSettings("", true);
    ASSERT_EQ(chmod(spam_dat().c_str(), 0644), 0);
    EXPECT_EQ(base::ReadFileForTest(spam_dat()), "SpamChallenge=1\r\n");
  }
  (void)chmod(spam_dat().c_str(), 0644);
}

TEST_F(AntiSpamTest, SettingsFileTable) {
  struct Case {
    std::string file;
    bool challenge, global_list;
    int32_t max_threads;
    std::string connection;
    const char* reason;
  } cases[] = {
      {"SpamChallenge=1\r\nSpamGLActive=1\r\nSpamMaxThreads=4\r\nSpamChallengeConnection=Senders\r\n", true, true, 4,
       "Senders", "every key the load reads"},
      {" spamchallenge = 1 \nSPAMGLACTIVE=1\nspammaxthreads= 12 \n", true, true, 12, "TarnollSpamChallenge",
       "keys without case, blanks trimmed, LF lines"},
      {"SpamChallenge=01\r\nSpamGLActive=true\r\n", true, false, 0, "TarnollSpamChallenge",
       "a switch is on for a value that reads as 1, off for a word"},
      {"SpamChallenge=2\r\nSpamGLActive=1x\r\n", false, true, 0, "TarnollSpamChallenge",
       "2 is off; the number ends at the first non-digit"},
      {"SpamChallengeConnection=\r\nSpamMaxThreads=\r\n", false, false, 0, "TarnollSpamChallenge",
       "an empty value clears nothing"},
      {"SpamMaxThreads=3\r\nSpamMaxThreads=5\r\n", false, false, 5, "TarnollSpamChallenge", "the later line wins"},
      {"SpamChallengeConnection=Table=2\r\n", false, false, 0, "Table=2", "the value runs past a further ="},
      {"SpamPercentage=85\r\n\r\nno equals sign\r\n=1\r\n", false, false, 0, "TarnollSpamChallenge",
       "other keys and stray lines change nothing here"},
  };
  for (const Case& c : cases) {
    AntiSpamModule m;
    base::WriteFileForTest(spam_dat(), c.file);
    m.LoadSpamSettings("", false);
    const store::SpamSettingsSummary s = m.SpamSettings();
    EXPECT_EQ(s.challenge, c.challenge) << c.reason;
    EXPECT_EQ(s.global_list, c.global_list) << c.reason;
    EXPECT_EQ(s.max_threads, c.max_threads) << c.reason;
    EXPECT_EQ(s.challenge_connection, c.connection) << c.reason;
  }
  // The IMAP name of a mailbox's spam folder: "Spam" unless a line names one.
  AntiSpamModule m;
  EXPECT_EQ(m.SpamSettings().imap_spam_folder, "Spam");
  base::WriteFileForTest(spam_dat(), "SpamIMAPFolder= Junk Mail \r\nSpamIMAPFolder=\r\n");
  m.LoadSpamSettings("", false);
  EXPECT_EQ(m.SpamSettings().imap_spam_folder, "Junk Mail");
}

TEST_F(AntiSpamTest, KeysAFileLacksKeepTheirValues) {
  base::WriteFileForTest(spam_dat(), "SpamMaxThreads=4\r\nSpamChallenge=1\r\n");
  module_.LoadSpamSettings("", false);
  base::WriteFileForTest(spam_dat(), "SpamGLActive=1\r\n");
  module_.LoadSpamSettings("", false);
  const store::SpamSettingsSummary s = module_.SpamSettings();
  EXPECT_EQ(s.max_threads, 4);
  EXPECT_TRUE(s.challenge);
  EXPECT_TRUE(s.global_list);
  // A file that cannot be read changes nothing.
  std::filesystem::remove(spam_dat());
  module_.LoadSpamSettings("", false);
  EXPECT_EQ(module_.SpamSettings().max_threads, 4);
}

TEST_F(AntiSpamTest, SaveWritesWhatTheReadTookIn) {
  const std::string file = "SpamPercentage=85\nWordStopList= FW ; Re\r\nSpamChallenge=1\r\n";
  base::WriteFileForTest(spam_dat(), file);
  module_.LoadSpamSettings("", false);
  module_.LoadSpamSettings("", true);
  EXPECT_EQ(base::ReadFileForTest(spam_dat()), "SpamPercentage=85\r\nWordStopList= FW ; Re\r\nSpamChallenge=1\r\n");
  EXPECT_EQ(SpamFolderFiles(), std::vector<std::string>{"spam.dat"}) << "no temporary file left";
}

// A save after a read that found no file, or could not read it, must not
// replace the settings with an empty file (or bring back the lines of an
// older read).
TEST_F(AntiSpamTest, SaveAfterAMissingOrFailedReadWritesNothing) {
  module_.LoadSpamSettings("", false);  // no file yet
  module_.LoadSpamSettings("", true);
  EXPECT_FALSE(std::filesystem::exists(spam_dat())) << "an empty spam.dat was written";

  base::WriteFileForTest(spam_dat(), "SpamChallenge=1\r\n");
  module_.LoadSpamSettings("", false);
  // Unreadable now (a folder in its place): the read fails, the save must
  // leave the place alone.
  std::filesystem::remove(spam_dat());
  std::filesystem::create_directory(spam_dat());
  module_.LoadSpamSettings("", false);
  module_.LoadSpamSettings("", true);
  EXPECT_TRUE(std::filesystem::is_directory(spam_dat()));
  std::filesystem::remove(spam_dat());
  module_.LoadSpamSettings("", false);
  module_.LoadSpamSettings("", true);
  EXPECT_FALSE(std::filesystem::exists(spam_dat())) << "the lines of an older read came back";

  // The file as a user writes it later is kept as it is.
  base::WriteFileForTest(spam_dat(), "SpamGLActive=1\r\n");
  AntiSpamModule fresh;
  fresh.LoadSpamSettings("", true);
  EXPECT_EQ(base::ReadFileForTest(spam_dat()), "SpamGLActive=1\r\n") << "a save before any read";
}

TEST_F(AntiSpamTest, SpamDatabaseHeaderTable) {
  struct Case {
    std::string file;
    std::string date, other;
    const char* reason;
  } cases[] = {
      {"1\t2\t3\t2024/03/05\tWord list 7\n4\t5\n", "03/05/24", "Word list 7", "the C locale's short date"},
      {"1\t2\t3\t2024/13/40\tX\r\n", "2024/13/40", "X", "no valid date: left as read"},
      {"1\t2\t3\t1999/12/31\tlast field", "12/31/99", "last field", "no line end"},
      {"only\tthree\tfields\n", "", "", "fields that are missing are empty"},
      {"", "", "", "an empty file"},
      {"\n1\t2\t3\t2024/03/05\tX\n", "", "", "the header is the first line only"},
      {"1\t2\t3\tx\t" + Repeat("\xC3\xA4", 128) + "\n", "x", Repeat("\xC3\xA4", 127),
       "cut to 255 bytes without splitting a character"},
  };
  for (const Case& c : cases) {
    base::WriteFileForTest(spam() + "/spam.db", c.file);
    std::string date = "sentinel", other = "sentinel";
    EXPECT_TRUE(module_.GetSpamDBInfo(date, other)) << c.reason;
    EXPECT_EQ(date, c.date) << c.reason;
    EXPECT_EQ(other, c.other) << c.reason;
  }
  std::filesystem::remove(spam() + "/spam.db");
  std::string date = "sentinel", other = "sentinel";
  EXPECT_TRUE(module_.GetSpamDBInfo(date, other)) << "no database";
  EXPECT_EQ(date + other, "");
}

// The header is all that is read: a word database of 1 GiB (sparse here)
// costs no more memory than a small one.
TEST_F(AntiSpamTest, SpamDatabaseHeaderOfAHugeFileIsReadAlone) {
  const std::string db = spam() + "/spam.db";
  base::WriteFileForTest(db, "1\t2\t3\t2024/03/05\tBig\n");
  ASSERT_EQ(truncate(db.c_str(), off_t{1} << 30), 0);
  rusage before {};
  getrusage(RUSAGE_SELF, &before);
  std::string date, other;
  EXPECT_TRUE(module_.GetSpamDBInfo(date, other));
  rusage after {};
  getrusage(RUSAGE_SELF, &after);
  EXPECT_EQ(other, "Big");
  EXPECT_EQ(date, "03/05/24");
  const long grew_kib = after.ru_maxrss - before.ru_maxrss;
  EXPECT_LT(grew_kib, 64 * 1024) << "peak memory grew by " << grew_kib << " KiB";
}

}  // namespace
}  // namespace antispam
