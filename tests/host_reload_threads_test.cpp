// A host's reload request of the word database while eight threads check
// downloaded mail: the library's code started as libapi.so starts it
// (api::StartModules, then the installation loaded), the engine switched on
// and the reloads asked for through the host interface (include/mshost.h),
// and "spam.db" replaced between two contents meanwhile. Every check keeps
// the database it began with: its Bayesian value is that of one of the two
// files, never that of a missing or half-read one.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "antispam/bayes/spam_index.h"
#include "antispam/spam_check.h"
#include "antispam/spam_settings.h"
#include "api/library.h"
#include "api/test_installation.h"
#include "base/files/paths.h"
#include "base/files/system_unit.h"
#include "base/test_support.h"
#include "delivery/connection.h"
#include "delivery/content_checks.h"
#include "delivery/filters/content_filters.h"
#include "include/mshost.h"

namespace {

// Two word databases over the same words: every spam word seen in all 500
// spam messages, or in 400 of them and 100 genuine ones.
std::string SpamDb(int spam, int genuine) {
  std::string db = "4\t500\t500\t2026/12/01\ttest\r\n";
  for (const char* w : {"claim", "lottery", "prize", "winner"}) {
    db += std::string(w) + "\t1\t" + std::to_string(genuine) + "\t" + std::to_string(spam) + "\r\n";
  }
  return db;
}

const char kSpamMessage[] =
    "From: a@b.c\r\nTo: ann@example.com\r\nSubject: lottery winner\r\n\r\nclaim prize lottery winner\r\n";

class HostReloadThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    api::StartModules();
    ASSERT_EQ(api::InitLibrary(inst_.path()), 0);
    antispam::ResetSpamIndexForTest();
    folder_ = base::NativePath(antispam::ResolveSpamFolder());
    ASSERT_TRUE(base::ForceDirectories(folder_));
    antispam::SpamSettings s = antispam::CurrentSpamSettings()->settings;
    s.spam_bayesian = true;
    s.spam_percentage = 50;
    s.spam_assassin_enabled = false;
    s.charset_spam = false;
    s.missing_charset = false;
    s.spam_blank_mail = false;
    antispam::SetSpamSettingsForTest(s);
    ASSERT_EQ(MsHostSetAntiSpam(MSHOST_ANTISPAM_ACTIVE | MSHOST_ANTISPAM_NO_AUTO_LEARN), MSHOST_OK);
  }
  void TearDown() override {
    (void)MsHostSetAntiSpam(0);
    antispam::ResetSpamIndexForTest();
    antispam::ResetSpamSettingsForTest();
  }

  // Puts `content` in place of "spam.db" whole (a reader sees one or the other).
  void PutDatabase(const std::string& content) {
    const std::string tmp = folder_ + "/spam.db.new";
    base::WriteFileForTest(tmp, content);
    ASSERT_EQ(std::rename(tmp.c_str(), (folder_ + "/spam.db").c_str()), 0);
  }

  // One check of a new copy of the spam message; its Bayesian value (-1
  // when it was not scored as spam).
  int64_t CheckOnce(const std::string& name) {
    const std::string file = inst_.path() + "/" + name;
    base::WriteFileForTest(file, kSpamMessage);
    delivery::Connection c;
    c.downloaded = true;
    c.sender = "<a@b.c>";
    c.message_file = file;
    delivery::SetRecipients(c, "<ann@example.com>");
    delivery::ContentFilterRecord rec;
    delivery::TheContentChecks().AntiSpamCheck(c, rec);
    return c.spam.is_spam ? static_cast<int64_t>(c.spam.bayes_value) : -1;
  }

  api::TestInstallation inst_;
  std::string folder_;
};

TEST_F(HostReloadThreads, NoCheckLosesItsDatabase) {
  // The value each database gives, checked alone.
  PutDatabase(SpamDb(400, 100));
  ASSERT_EQ(MsHostReloadWordDatabase(), MSHOST_OK);
  const int64_t weak = CheckOnce("weak.eml");
  PutDatabase(SpamDb(500, 0));
  ASSERT_EQ(MsHostReloadWordDatabase(), MSHOST_OK);
  const int64_t strong = CheckOnce("strong.eml");
  ASSERT_GT(weak, 5000) << "the weaker database still calls it spam";
  ASSERT_GT(strong, weak);

  std::atomic<bool> stop{false};
  std::atomic<int> reloads{0};
  std::vector<std::vector<int64_t>> seen(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // At least 30 checks each, and on until the host has reloaded 20
      // times (bounded, should the host thread stall).
      for (int i = 0; i < 30 || (reloads.load() < 20 && i < 3000); ++i) {
        seen[t].push_back(CheckOnce("t" + std::to_string(t) + "_" + std::to_string(i)));
      }
    });
  }
  std::thread host([&] {
    bool strong_next = false;
    while (!stop.load()) {
      PutDatabase(strong_next ? SpamDb(500, 0) : SpamDb(400, 100));
      strong_next = !strong_next;
      EXPECT_EQ(MsHostReloadWordDatabase(), MSHOST_OK);
      ++reloads;
      std::this_thread::yield();
    }
  });
  for (std::thread& t : threads) t.join();
  stop = true;
  host.join();

  for (int t = 0; t < 8; ++t) {
    for (size_t i = 0; i < seen[t].size(); ++i) {
      const int64_t v = seen[t][i];
      EXPECT_TRUE(v == weak || v == strong)
          << "thread " << t << " check " << i << ": got Bayesian value " << v << ", want " << weak << " or " << strong;
    }
  }
  EXPECT_GE(reloads.load(), 20) << "the reloads ran while the threads checked";
}

}  // namespace
