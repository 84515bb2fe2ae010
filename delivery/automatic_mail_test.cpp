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

// What a list never posts: mail with an empty or the server's own envelope
// sender, or an Auto-Submitted other than "no". List and bulk mail a person
// sent is posted (a list may be a member of another); a downloaded
// message's envelope sender is its Return-Path.
TEST_F(AutomaticMailTest, WhatAListDoesNotPost) {
  const struct {
    const char* why;
    const char* sender;
    const char* header;
    bool downloaded;
    bool posted;
  } cases[] = {
      {"a person's posting", "<bob@remote.org>", "Subject: x\r\n", false, true},
      {"an empty envelope sender", "<>", "Subject: x\r\n", false, false},
      {"no envelope sender", "", "Subject: x\r\n", false, false},
      {"the server's own address", "<MAILER-DAEMON@example.com>", "Subject: x\r\n", false, false},
      {"an automatic reply", "<bob@remote.org>", "Auto-Submitted: auto-replied\r\n", false, false},
      {"a notice", "<bob@remote.org>", "auto-submitted:Auto-Generated (notice)\r\n", false, false},
      {"Auto-Submitted: no", "<bob@remote.org>", "Auto-Submitted: no\r\n", false, true},
      {"another list's copy", "<bob@remote.org>", "List-Id: <x.remote.org>\r\nPrecedence: list\r\n", false,
       true},
      {"bulk mail a person sent", "<bob@remote.org>", "Precedence: bulk\r\n", false, true},
      {"a download whose envelope sender was empty", "<bob@remote.org>", "Return-Path: <>\r\n", true, false},
      {"a download with an envelope sender", "<bob@remote.org>", "Return-Path: <bob@remote.org>\r\n", true, true},
      {"Return-Path is no envelope on the SMTP road", "<bob@remote.org>", "Return-Path: <>\r\n", false, true},
  };
  for (const auto& c : cases) {
    Connection conn = Message(c.sender, std::string(c.header) + "\r\nx\r\n.\r\n");
    conn.downloaded = c.downloaded;
    const std::optional<std::string> why = AutomaticPostingReason(conn);
    EXPECT_EQ(!why.has_value(), c.posted) << c.why << ": got " << why.value_or("posted");
  }
  Connection unreadable = Message("<bob@remote.org>", "Subject: x\r\n\r\nx\r\n.\r\n");
  unreadable.message_file = root() + "/missing.eml";
  EXPECT_TRUE(AutomaticPostingReason(unreadable)) << "a header that cannot be read is not posted";
}

// A downloaded message whose envelope sender was empty (Return-Path: <>) is
// answered by nothing; on the SMTP road that field says nothing.
TEST_F(AutomaticMailTest, ADownloadWithAnEmptyReturnPathIsAutomatic) {
  Connection c = Message("<bob@remote.org>", "Return-Path: <>\r\nSubject: x\r\n\r\nx\r\n.\r\n");
  EXPECT_FALSE(AutomaticMailReason(c)) << "the control: received by SMTP";
  c.downloaded = true;
  EXPECT_EQ(AutomaticMailReason(c).value_or(""), "the envelope sender is empty (Return-Path: <>)");
}

}  // namespace
}  // namespace delivery
