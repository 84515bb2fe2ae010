// challenge_states_for_test.h - challenge-response sender states of a test
// installation: db.so linked into the installation and loaded, its
// challenge tables made in the SQLite file `db_file`; and a mail-test
// fixture that keeps them, reads them back with the sqlite3 program and
// captures what the neighbours are asked to deliver.
//
//   ASSERT_NO_FATAL_FAILURE(LoadChallengeStatesForTest(db_));
//
//   class MyTest : public ChallengeStatesTest { ... SetUp: MailTest::SetUp(),
//     accounts, settings_ changes, ASSERT_NO_FATAL_FAILURE(UseChallengeStates()) };
//   EXPECT_EQ(StateOf("bob@remote.org", "john@example.com"), "2");
//
// For tests only (GoogleTest assertions).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "antispam/spam_settings.h"
#include "base/files/paths.h"
#include "base/string_unit.h"
#include "delivery/capture_for_test.h"
#include "delivery/mail_for_test.h"
#include "include/db_entry.h"
#include "store/config/config.h"
#include "store/config/db_library.h"
#include "tests/account_db_peer.h"
#include "tests/run_capture.h"

inline void LoadChallengeStatesForTest(const std::string& db_file) {
  const std::string install = store::TheConfig().GetFolders().install;
  account_db_peer::InstallLibrary(base::NativePath(install));
  ASSERT_TRUE(store::LoadDBLibrary(install)) << "db.so did not load";
  ASSERT_TRUE(store::WithDBLibrary([&](const store::DbEntryPoints& db) {
    const DbShortString c = store::MakeDbShortString(db_file);
    (void)db.challenge_create_tables(&c);
  }));
}

class ChallengeStatesTest : public delivery::MailTest {
 protected:
  // The spam folder below the installation, the sender states in
  // "states.db" and `settings_` (as the fixture changed it so far) in force;
  // deliveries of the neighbours captured.
  void UseChallengeStates() {
    antispam::LoadSpamSettings("", false);
    db_ = root() + "/states.db";
    settings_.spam_challenge_connection = db_;
    settings_.spam_challenge_groupware = false;
    antispam::SetSpamSettingsForTest(settings_);
    ASSERT_NO_FATAL_FAILURE(LoadChallengeStatesForTest(db_));
    delivery::SetNeighbours(&capture_);
  }
  void TearDown() override {
    store::UnloadDBLibrary();
    antispam::ResetSpamSettingsForTest();
    MailTest::TearDown();
  }
  void Use(const std::function<void(antispam::SpamSettings&)>& change) {
    change(settings_);
    antispam::SetSpamSettingsForTest(settings_);
  }

  // Sender, owner, state and folder rows of the SQLite file, read by the
  // sqlite3 program.
  std::vector<std::string> States() {
    std::string out;
    EXPECT_EQ(RunCapturing({"/usr/bin/sqlite3", "-separator", "|", db_,
                            "SELECT sender, owner, state, folder FROM ms_challenge ORDER BY sender, owner"},
                           &out),
              0)
        << out;
    return base::SplitTextLines(out);
  }
  // The state of `sender` for `owner`; "none" without one.
  std::string StateOf(const std::string& sender, const std::string& owner) {
    for (const std::string& row : States()) {
      if (row.rfind(sender + "|" + owner + "|", 0) == 0) return base::StrIndex(row, 2, '|');
    }
    return "none";
  }

  antispam::SpamSettings settings_;
  std::string db_;
  delivery::CapturingNeighbours capture_;
};
