/*
 * Pins the answers of the default content checks and the way installed fakes replace and restore
 * one another. Both tests work on the process-wide pointer: each saves what was installed, starts
 * from the defaults and puts the saved object back at the end, so other tests in the process are
 * not affected. The fakes derive from ContentChecks and inherit the default for what they do not
 * override.
 */
#include "delivery/content_checks.h"

#include <gtest/gtest.h>

#include <string>

#include "delivery/filters/content_filters.h"
#include "store/accounts/account_record.h"

namespace delivery {
namespace {

// Without the anti-spam and anti-virus code nothing may look checked: the
// scan answers "not scanned" (never clean), nothing is scored, tagged,
// named, extracted, removed, rewritten or signed.
TEST(ContentChecksTest, DefaultsAnswerAsAnInstallationWithoutTheChecks) {
  ContentChecks* previous = SetContentChecks(nullptr);
  ContentChecks& checks = TheContentChecks();
  Connection conn;
  // The path names no file, so the answers below must come without reading the message.
  conn.message_file = "/nonexistent/message.tmp";
  // Reason bits are set so that the empty reason text further down comes from the default and not
  // from a message without reasons.
  conn.spam.reasons = 0x3;

  EXPECT_EQ(checks.ScanMessage(&conn, conn.message_file), VirusScanOutcome::kNotScanned);
  EXPECT_EQ(checks.ScanMessage(nullptr, conn.message_file), VirusScanOutcome::kNotScanned);

  ContentFilterRecord rec;
  checks.AntiSpamCheck(conn, rec);
  EXPECT_FALSE(conn.spam.is_spam);
  EXPECT_EQ(conn.spam.score, 0);
  bool deleted = true, held = true;  // sentinels: the default leaves them
  EXPECT_TRUE(checks.AntiSpamFinish(conn, deleted, held));
  EXPECT_TRUE(deleted && held) << "got flags changed, want them as they were";

  store::UserRecord account;
  EXPECT_TRUE(checks.AntiSpamEnabledFor(conn, account));
  const SpamFolderSettings folder = checks.SpamFolder();
  EXPECT_FALSE(folder.use_spam_folder || folder.add_subject || !folder.add_subject_string.empty());
  EXPECT_EQ(checks.SpamReasonText(conn), "");

  EXPECT_EQ(checks.AttachmentNames(conn.message_file), "");
  EXPECT_TRUE(checks.ExtractAttachments(conn.message_file, "x\\", true, true).empty());
  checks.RemoveAttachments(conn, "", "removed");
  EXPECT_EQ(conn.message_file, "/nonexistent/message.tmp");

  EXPECT_EQ(checks.SrsRewrite("secret", "<ann@example.com>", "example.com"), "<ann@example.com>");
  EXPECT_EQ(checks.SignOutgoingMessage(conn), "");
  // The address is written in SRS form on purpose: the default must still answer that it is not
  // one, with an empty target.
  const SrsRecipient back = checks.ReverseSrs("SRS0=abcd=T2=example.org=bob@example.com");
  EXPECT_FALSE(back.is_srs);
  EXPECT_EQ(back.target, "");
  (void)SetContentChecks(previous);
}

// A fake overrides only what it fakes; the scope puts back what was there,
// also when scopes nest.
TEST(ContentChecksTest, AFakeOverridesOnlyWhatItFakesForItsScope) {
  struct Scan : ContentChecks {
    VirusScanOutcome ScanMessage(Connection*, std::string_view) override { return VirusScanOutcome::kRefused; }
  } scan;
  struct Names : ContentChecks {
    std::string AttachmentNames(std::string_view) override { return "a.exe"; }
  } names;
  ContentChecks* previous = SetContentChecks(nullptr);
  {
    ScopedContentChecks outer(&scan);
    EXPECT_EQ(TheContentChecks().ScanMessage(nullptr, "m"), VirusScanOutcome::kRefused);
    EXPECT_EQ(TheContentChecks().AttachmentNames("m"), "") << "not faked: the default";
    {
      ScopedContentChecks inner(&names);
      EXPECT_EQ(TheContentChecks().AttachmentNames("m"), "a.exe");
      // Scopes replace, they do not stack: while the inner fake is in force, a scan gets the
      // default answer and not kRefused from the outer one.
      EXPECT_EQ(TheContentChecks().ScanMessage(nullptr, "m"), VirusScanOutcome::kNotScanned);
    }
    EXPECT_EQ(&TheContentChecks(), &scan) << "the inner scope put the outer fake back";
  }
  // SetContentChecks returns what it replaces, so one call both checks that the outer scope
  // restored null and reinstalls the object saved at the start.
  EXPECT_EQ(SetContentChecks(previous), nullptr) << "the outer scope put the defaults back";
}

}  // namespace
}  // namespace delivery
