// spam_check_for_test.h - a fixture for tests of the whole anti-spam check
// (spam_check.h): a fresh installation (delivery::MailTest) with the local
// domain example.com and its user ann, the anti-spam settings read from
// the spam folder (none there: the defaults), the word database and the
// rule engine of the process reset before and after each test, and the
// engine switched on as a hosting process switches it on.
//
//   class MyTest : public antispam::SpamCheckFixture {};
//   TEST_F(MyTest, X) { delivery::Connection c = Message(...); AntiSpamCheck(c, rec); }
//
// Header-only; for tests only.
#pragma once

#include <gtest/gtest.h>

#include "antispam/bayes/spam_index.h"
#include "antispam/rules/rule_set.h"
#include "antispam/spam_check.h"
#include "antispam/spam_settings.h"
#include "delivery/mail_for_test.h"

namespace antispam {

class SpamCheckFixture : public delivery::MailTest {
 protected:
  void SetUp() override {
    delivery::MailTest::SetUp();
    ResetSpamSettingsForTest();
    ResetSpamIndexForTest();
    TheRuleEngine().Reset();
    LoadSpamSettings("", false);  // sets the spam folder
    AddDomain("example.com");
    AddUser("example.com", "ann");
    EngineState on;
    on.active = true;
    SetEngineState(on);
  }
  void TearDown() override {
    SetEngineState({});
    ResetSpamIndexForTest();
    ResetSpamSettingsForTest();
    TheRuleEngine().Reset();
    delivery::MailTest::TearDown();
  }
};

}  // namespace antispam
