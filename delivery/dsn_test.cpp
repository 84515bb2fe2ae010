#include "delivery/dsn.h"

#include <gtest/gtest.h>

#include "base/string_unit.h"
#include "base/test_support.h"
#include "delivery/capture_for_test.h"
#include "delivery/delivery_for_test.h"

namespace delivery {
namespace {

// The sender is remote and differs from both recipients, so an address found in a notice tells
// which field it came from. The message ends with its "." line, as the tests on cutting and end
// lines expect.
class DsnTest : public DeliveryTest {
 protected:
  void SetUp() override {
    DeliveryTest::SetUp();
    SetNeighbours(&capture_);
    conn_.sender = "<bob@remote.org>";
    SetRecipients(conn_, "<ann@example.com>;<carl@example.com>");
    conn_.message_file = WriteMessage("in.tmp", "From: Bob <bob@remote.org>\r\nSubject: Lunch\r\n\r\nHi\r\n.\r\n");
  }
  CapturingNeighbours capture_;
  Connection conn_;
};

// Counts overlapping matches too, because the search resumes one character after the last hit.
// This matters for "\r\n.\r\n": two end lines in a row share a CRLF, and "\r\n.\r\n.\r\n" must
// count as 2.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// The context lists ann and carl, but the call names carl alone; the notice has to follow the
// argument and not the context's recipient list.
TEST_F(DsnTest, SuccessNoticeNamesOnlyTheRecipientConcerned) {
  ASSERT_TRUE(SendDsn(conn_, true, "<carl@example.com>", ""));
  ASSERT_EQ(capture_.messages.size(), 1u);
  const auto& m = capture_.messages[0];
  EXPECT_EQ(m.sender, "<>");
  EXPECT_EQ(m.recipients, "<bob@remote.org>;") << "to the envelope sender";
  // The notice file is handed over with its deletion, so the receiving side removes it.
  EXPECT_TRUE(m.delete_file);
  const std::string& t = m.text;
  for (const char* line : {"From: Mail Delivery Subsystem <MAILER-DAEMON@example.com>\r\n", "To: <bob@remote.org>\r\n",
                           "Subject: Delivery notification (success)\r\n", "MIME-Version: 1.0\r\n",
                           "\r\nYour message was successfully delivered to:\r\ncarl@example.com\r\n",
                           "Reporting-MTA: DNS; mail.example.com\r\n",
                           "\r\n\r\nOriginal-Recipient: RFC822; carl@example.com\r\n"
                           "Final-Recipient: RFC822; carl@example.com\r\nAction: delivered\r\nStatus: 2.0.0\r\n",
                           "Content-Type: message/rfc822\r\n\r\nReturn-Path: <bob@remote.org>\r\nFrom: Bob",
                           "\r\nHi\r\n\r\n\r\n--"}) {
    // Each string is searched for on its own, so the order of the parts is not checked; only the
    // lines joined within one string must be adjacent.
    EXPECT_NE(t.find(line), std::string::npos) << base::ShowForTest(line) << "\n" << t;
  }
  EXPECT_EQ(t.find("ann@example.com"), std::string::npos) << t;
  // The search text stops before the last letter to cover both spellings, "-Id" in the notice's
  // head and "-ID" in the report.
  EXPECT_EQ(t.find("Original-Envelope-I"), std::string::npos) << t;
  EXPECT_TRUE(t.ends_with("--\r\n.\r\n")) << t;
  EXPECT_EQ(Count(t, "\r\n.\r\n"), 1u) << "the original's end line is not copied";
}

// A notice is an automatic reply, and none goes to this server's own
// automatic address (a notice about a notice would follow).
TEST_F(DsnTest, NoticesAreMarkedAndNeverGoToTheServersOwnAddress) {
  ASSERT_TRUE(SendDsn(conn_, true, "<carl@example.com>", ""));
  EXPECT_NE(capture_.messages.at(0).text.find("\r\nAuto-Submitted: auto-replied\r\n"), std::string::npos)
      << capture_.messages[0].text;
  // The letter case differs from the MAILER-DAEMON of the From line, so the match with the
  // server's own address must ignore case.
  conn_.sender = "<Mailer-Daemon@example.com>";
  EXPECT_FALSE(SendDsn(conn_, true, "<carl@example.com>", ""));
  EXPECT_FALSE(SendFailureNotice(conn_, "<carl@example.com>"));
  EXPECT_EQ(capture_.messages.size(), 1u);
}

// A bounce display name with specials is quoted: the From of the notice
// is read as the one bounce address (and so still signed for the primary
// domain), never as an address list of its own words.
TEST_F(DsnTest, TheFromNamesTheBounceAddressWhateverTheName) {
  // Unquoted, "Doe, John" would read as two list entries and the third name would offer erin's
  // address as the mailbox.
  for (const char* name : {"postmaster@corp", "Doe, John", "Ops <erin@example.org>", "say \"hi\" \\ back"}) {
    SCOPED_TRACE(name);
    store::TheConfig().WriteSettings([&](store::SettingsRecord& s) {
      s.SetText(store::settings_offset::kNoticeSenderName, 31, name);
      return 0;
    });
    capture_.messages.clear();
    ASSERT_TRUE(SendDsn(conn_, true, "<carl@example.com>", ""));
    ASSERT_EQ(capture_.messages.size(), 1u);
    EXPECT_EQ(base::FromMailboxesForTest(capture_.messages[0].text), "MAILER-DAEMON@example.com");
  }
}

TEST_F(DsnTest, EnvelopeIdAndNullSender) {
  conn_.env_id = "QQ314159";
  conn_.message_file = WriteMessage("in2.tmp", "Original-Envelope-Id: QQ314159\r\nSubject: x\r\n\r\nHi\r\n.\r\n");
  ASSERT_TRUE(SendDsn(conn_, true, "<ann@example.com>", ""));
  const std::string& t = capture_.messages.at(0).text;
  EXPECT_NE(t.find("Your message (id QQ314159) was successfully delivered to:\r\n"), std::string::npos) << t;
  EXPECT_NE(t.find("\r\nOriginal-Envelope-ID: QQ314159\r\nArrival-Date: "), std::string::npos) << t;
  EXPECT_NE(t.find("\r\nOriginal-Envelope-Id: QQ314159\r\nMIME-Version"), std::string::npos) << t;

  // Both spellings of the null sender, with and without brackets, must stop the notice.
  for (const char* sender : {"<>", ""}) {
    conn_.sender = sender;
    EXPECT_FALSE(SendDsn(conn_, true, "<ann@example.com>", "")) << sender;
  }
  EXPECT_EQ(capture_.messages.size(), 1u);
}

TEST_F(DsnTest, OriginalIsCutNear4096Bytes) {
  std::string body;
  for (int i = 0; i < 200; ++i) body += "line " + std::to_string(i) + " " + std::string(40, 'x') + "\r\n";
  conn_.message_file = WriteMessage("big.tmp", "Subject: big\r\n\r\n" + body + ".\r\n");
  // Asking for the full message does not lift the size limit.
  conn_.ret = "FULL";
  ASSERT_TRUE(SendDsn(conn_, true, "<ann@example.com>", ""));
  const std::string& t = capture_.messages.at(0).text;
  const size_t start = t.find("Return-Path: ");
  const size_t end = t.rfind("\r\n\r\n\r\n--");
  ASSERT_NE(start, std::string::npos);
  ASSERT_NE(end, std::string::npos) << t;
  // Starts after the Return-Path line, which the notice adds itself, and ends before the closing
  // boundary, so the sum covers original lines only.
  const std::string copied = t.substr(t.find("\r\n", start) + 2, end - t.find("\r\n", start) - 2);
  size_t sum = 0;
  for (const std::string& l : base::SplitTextLines(copied)) sum += l.size();
  EXPECT_GE(sum, 4096u);
  // The cut falls among the two-digit lines, which have 8 + 40 = 48 characters before their CRLF.
  // The sum is below 4096 before the last line is added, so it stays below 4096 + 48.
  EXPECT_LT(sum, 4096u + 48) << "whole lines up to the one that crosses the limit";
  EXPECT_EQ(conn_.ret, "FULL") << "the context is not changed";
}

TEST_F(DsnTest, RelayedFormAndBoundary) {
  ASSERT_TRUE(SendDsn(conn_, false, "<ann@example.com>;<carl@example.com>", "mx.remote.org"));
  const std::string& t = capture_.messages.at(0).text;
  EXPECT_NE(t.find("Subject: Delivery notification (mail relayed)\r\n"), std::string::npos);
  EXPECT_NE(t.find("successfully relayed to mx.remote.org. The message was addressed to:\r\nann@example.com\r\n"
                   "carl@example.com\r\n"),
            std::string::npos)
      << t;
  EXPECT_EQ(Count(t, "Action: relayed\r\nStatus: 2.0.0\r\n"), 2u) << t;
  EXPECT_NE(t.find("Unfortunately, the remote mail system"), std::string::npos);
  // The boundary: DOS time, the file name up to its first ".", "@" and the
  // server name; a name without "." adds nothing.
  EXPECT_TRUE(DsnBoundary("/x/abc.def.tmp").ends_with("abc@mail.example.com"));
  std::string b = DsnBoundary("/x/nodot");
  EXPECT_TRUE(b.ends_with("@mail.example.com"));
  EXPECT_EQ(b.find("nodot"), std::string::npos);
}

}  // namespace
}  // namespace delivery
