#include "delivery/automatic_mail.h"

#include <gtest/gtest.h>

#include "delivery/mail_for_test.h"
#include "delivery/setting_values.h"

namespace delivery {
namespace {

class AutomaticMailTest : public MailTest {
 protected:
  void SetUp() override {
    MailTest::SetUp();
    AddDomain("example.com");
    AddUser("example.com", "ann");
    store::UserRecord list;
    list.SetByte(store::user_offset::kAccountType, store::kMailingList);
    list.SetText(store::user_offset::kAliases, store::kAliasesCapacity, "news;lists");
    ASSERT_TRUE(store::WriteUserRecord(store::LookupDomainIndex("example.com", true), list, -1, false));
  }
};

// What the server's own mail may go to: one mailbox that is neither this
// server's automatic address nor one of its lists.
TEST_F(AutomaticMailTest, WhereTheServersOwnMailMayGo) {
  const struct {
    const char* address;
    bool answer;
  } cases[] = {
      {"<ann@example.com>", true},
      {"Bob <bob@remote.org>", true},
      {"<news@example.com>", false},
      {"LISTS@Example.COM", false},
      {"<MAILER-DAEMON@example.com>", false},
      {"mailer-daemon@remote.org", true},  // another server's
      {"<>", false},
      {"", false},
      {"<a@r.org, b@s.org>", false},
  };
  for (const auto& c : cases) EXPECT_EQ(MayAnswer(c.address), c.answer) << c.address;
  SetSettingTextForTest(73, "bounces");
  EXPECT_TRUE(IsOwnAutomaticAddress("<Bounces@example.com>"));
  EXPECT_FALSE(IsOwnAutomaticAddress("<MAILER-DAEMON@example.com>"));
}

// A message from one of this server's lists is automatic whatever its
// header says; one whose header cannot be read too.
TEST_F(AutomaticMailTest, WhatIsAutomatic) {
  Connection c = Message("<news@example.com>", "Subject: x\r\n\r\nx\r\n.\r\n");
  EXPECT_TRUE(AutomaticMailReason(c));
  c.sender = "<bob@remote.org>";
  EXPECT_FALSE(AutomaticMailReason(c)) << "the control";
  c.message_file = root() + "/missing.eml";
  EXPECT_TRUE(AutomaticMailReason(c));
}

}  // namespace
}  // namespace delivery
