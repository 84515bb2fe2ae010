#include "antispam/antispam_module.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "antispam/bayes/word_list.h"
#include "antispam/spam_settings.h"
#include "base/test_support.h"
#include "delivery/filters/part_scan.h"
#include "store/config/config.h"
#include "store/config/config_for_test.h"

namespace antispam {
namespace {

// What the rest of the system reaches once the module is installed: the
// store's summary and table connection, user delivery's spam-folder
// switches and the content scan's word lists, all from "spam.dat".
TEST(AntiSpamModuleTest, InstalledServicesFollowSpamDat) {
  base::TempDirForTest dir;
  store::FreshConfigForTest(dir.path());
  ResetSpamSettingsForTest();
  mkdir((dir.path() + "/spam").c_str(), 0755);
  base::WriteFileForTest(dir.path() + "/spam/spam.dat",
                         "UseSpamFolder=1\nAddSubject=0\nAddSubjectString=[junk]\nSpamChallenge=1\nSpamGLActive=1\n"
                         "SpamMaxThreads=4\nSpamIMAPFolder=Junk\nWordStopList=hello\n");
  store::AntiSpamServices* previous_services = store::SetAntiSpamServices(nullptr);
  InstallAntiSpam();
  SpamChecks spam;
  delivery::ContentChecks* previous_checks = delivery::SetContentChecks(&spam);

  store::AntiSpam().LoadSpamSettings("", false);
  const store::SpamSettingsSummary summary = store::AntiSpam().SpamSettings();
  EXPECT_TRUE(summary.challenge);
  EXPECT_TRUE(summary.global_list);
  EXPECT_EQ(summary.max_threads, 4);
  EXPECT_EQ(summary.imap_spam_folder, "Junk");
  EXPECT_EQ(summary.challenge_connection, "TarnollSpamChallenge");
  store::AntiSpam().SetChallengeConnection("cr_table");
  EXPECT_EQ(store::AntiSpam().SpamSettings().challenge_connection, "cr_table");

  const delivery::SpamFolderSettings folder = delivery::TheContentChecks().SpamFolder();
  EXPECT_TRUE(folder.use_spam_folder);
  EXPECT_FALSE(folder.add_subject);
  EXPECT_EQ(folder.add_subject_string, "[junk]");

  // The word lists of the checks are made from the settings in force.
  WordList words(CurrentSpamSettings()->settings);
  words.Tokenize("hello there");
  EXPECT_EQ(words.Words().count("hello"), 0u) << "the stop list of spam.dat";
  EXPECT_EQ(words.Words().count("there"), 1u);

  delivery::SetContentChecks(previous_checks);
  store::SetAntiSpamServices(previous_services);
  ResetSpamSettingsForTest();
  store::TheConfig().Reset();
}

}  // namespace
}  // namespace antispam
