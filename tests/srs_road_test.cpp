// srs_road_test - bounces to SRS addresses on the real roads: a local
// sender's mail leaves through the outgoing queue with its envelope sender
// rewritten (setting 318, the secret in 319), and a bounce to that address
// reaches the sender through local delivery; forged, old and foreign SRS
// addresses do not. Beside it, Mail::SRS (Debian's libmail-srs-perl, through
// tests/srs_check.pl) reads the same addresses back and must agree. Under
// CI=true a missing Mail::SRS fails instead of skipping.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "antispam/antispam_module.h"
#include "antispam/sender/outgoing_signing.h"
#include "antispam/sender/srs.h"
#include "base/date_time.h"
#include "base/test_support.h"
#include "delivery/content_checks.h"
#include "delivery/local_delivery.h"
#include "delivery/mail_for_test.h"
#include "delivery/outgoing_queue.h"
#include "tests/dns_peer.h"

namespace antispam {
namespace {

constexpr char kSecret[] = "s3cret";

// The first line of a queue file that begins with `prefix`, without it.
std::string QueueLine(const std::string& file, const std::string& prefix) {
  size_t pos = 0;
  while (pos < file.size()) {
    size_t end = file.find("\r\n", pos);
    if (end == std::string::npos) end = file.size();
    const std::string line = file.substr(pos, end - pos);
    if (line.empty()) break;
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
    pos = end + 2;
  }
  return "";
}

class SrsRoadTest : public delivery::MailTest {
 protected:
  void SetUp() override {
    MailTest::SetUp();
    previous_checks_ = delivery::SetContentChecks(&spam_);
    AddDomain("example.com");  // the first domain: the forwarding domain of SRS
    AddDomain("example.org");
    AddUser("example.com", "ann");
    delivery::SetSettingForTest(318, 1);
    delivery::SetSettingTextForTest(319, kSecret);
  }
  void TearDown() override {
    (void)delivery::SetContentChecks(previous_checks_);
    MailTest::TearDown();
  }
  void ClearQueue() {
    for (const auto& [name, text] : Queue()) ::unlink((root() + "/queue/" + name).c_str());
  }
  // Delivers a bounce (null sender) to `recipient`; its result.
  bool Bounce(const std::string& recipient, const std::string& name = "bounce.eml") {
    delivery::Connection c = Message("<>",
                                     "From: MAILER-DAEMON@remote.example\r\nSubject: Undelivered Mail\r\n\r\n"
                                     "Your message could not be delivered.\r\n.\r\n",
                                     name);
    delivery::SetRecipients(c, "<" + recipient + ">");
    return delivery::DeliverMessage(c, false);
  }
  SpamChecks spam_;
  delivery::ContentChecks* previous_checks_ = nullptr;
};

// A local sender's mail is queued with an SRS0 sender; the bounce to it
// comes back to the sender's mailbox.
TEST_F(SrsRoadTest, BounceToALocalSendersSrsAddressArrives) {
  delivery::Connection out = Message("<ann@example.com>", "From: ann@example.com\r\nSubject: hi\r\n\r\nHello\r\n.\r\n");
  delivery::SetRecipients(out, "<bob@remote.example>");
  ASSERT_TRUE(delivery::DeliverMessage(out, false));
  const auto queued = Queue();
  ASSERT_EQ(queued.size(), 1u);
  const std::string from = QueueLine(queued.begin()->second, "From: ");
  ASSERT_EQ(from.rfind("<SRS0=", 0), 0u) << from;
  ASSERT_NE(from.find("=example.com=ann@example.com>"), std::string::npos) << from;
  ClearQueue();

  const std::string srs = from.substr(1, from.size() - 2);
  EXPECT_TRUE(Bounce(srs));
  const auto ann = Mailbox("example.com", "ann");
  ASSERT_EQ(ann.size(), 1u) << "the bounce reaches the sender";
  EXPECT_NE(ann.begin()->second.find("Subject: Undelivered Mail"), std::string::npos);
  EXPECT_TRUE(Queue().empty()) << "nothing is relayed";

  // The domain in another letter case still verifies: the hash is taken
  // over the domain as the domain table spells it.
  std::string upper = srs;
  for (size_t i = upper.rfind('@') + 1; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  EXPECT_TRUE(Bounce(upper, "bounce2.eml"));
  EXPECT_EQ(Mailbox("example.com", "ann").size(), 2u) << "the domain written in upper case";
}

// What is delivered where: a remote sender's bounce is relayed to it, an
// SRS1 address goes back to its first forwarder, and what the server cannot
// vouch for is an unknown recipient: delivered nowhere, logged.
TEST_F(SrsRoadTest, WhereEachSrsAddressGoes) {
  AddUser("example.com", "SRS0=not-a-bounce");
  const base::DateTime now = base::LocalNow();
  auto bare = [](const std::string& a) { return a.substr(1, a.size() - 2); };
  const std::string ann = bare(SrsRewrite(kSecret, "<ann@example.com>", "example.com", now));
  const std::string hash = ann.substr(5, 40);
  std::string forged = ann;
  forged.replace(5, 40, std::string(40, hash[0] == 'a' ? 'b' : 'a'));
  const std::string srs1_source =
      "<SRS0=0123abcd=" + std::to_string(SrsTimeStamp(now)) + "=orig.example=joe@first.example>";
  struct Case {
    std::string recipient;
    std::string want_mailbox;  // "ann", "SRS0=not-a-bounce" or "" for none
    std::string want_queued;   // the "To: " of the one queue file, or "" for none
    std::string want_log;      // a part of a log line, or ""
    const char* why;
  };
  const std::vector<Case> cases = {
      {ann, "ann", "", "", "a local sender's SRS0 address"},
      {bare(SrsRewrite(kSecret, "<joe@remote.example>", "example.com", now)), "", "<joe@remote.example>", "",
       "a remote sender's SRS0 address: the bounce is relayed back to it"},
      {bare(SrsRewrite(kSecret, srs1_source, "example.com", now)), "",
       "<SRS0=0123abcd=" + std::to_string(SrsTimeStamp(now)) + "=orig.example=joe@first.example>", "",
       "an SRS1 address goes back to the SRS0 form at its first forwarder"},
      {forged, "", "", "not taken back: forged hash", "a forged hash"},
      {bare(SrsRewrite(kSecret, "<ann@example.com>", "example.com", now - 30)), "", "",
       "not taken back: expired stamp", "a stamp 30 days old"},
      {bare(SrsRewrite("another", "<ann@example.com>", "example.com", now)), "", "",
       "not taken back: forged hash", "made with another secret"},
      {bare(SrsRewrite(kSecret, "<ann@example.com>", "example.org", now)), "ann", "", "",
       "made for another local domain, which verifies as its own"},
      {"SRS0=not-a-bounce@example.com", "SRS0=not-a-bounce", "", "", "an account of that name keeps its mail"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ClearQueue();
    const size_t ann_before = Mailbox("example.com", "ann").size();
    const size_t other_before = Mailbox("example.com", "SRS0=not-a-bounce").size();
    const size_t log_before = log_.size();
    EXPECT_TRUE(Bounce(c.recipient));
    const size_t ann_got = Mailbox("example.com", "ann").size() - ann_before;
    const size_t other_got = Mailbox("example.com", "SRS0=not-a-bounce").size() - other_before;
    EXPECT_EQ(ann_got, c.want_mailbox == "ann" ? 1u : 0u) << "ann's mailbox, for " << c.recipient;
    EXPECT_EQ(other_got, c.want_mailbox == "SRS0=not-a-bounce" ? 1u : 0u) << "the SRS-like account";
    const auto queued = Queue();
    if (c.want_queued.empty()) {
      EXPECT_TRUE(queued.empty()) << "got a queue file, want none: " << (queued.empty() ? "" : queued.begin()->second);
    } else {
      ASSERT_EQ(queued.size(), 1u);
      EXPECT_EQ(QueueLine(queued.begin()->second, "To: "), c.want_queued);
      EXPECT_EQ(QueueLine(queued.begin()->second, "From: "), "<>") << "a bounce keeps the null sender";
    }
    bool logged = false;
    for (size_t i = log_before; i < log_.size(); ++i) logged = logged || log_[i].find(c.want_log) != std::string::npos;
    if (!c.want_log.empty()) {
      EXPECT_TRUE(logged) << "want a log line with \"" << c.want_log << "\"";
    }
  }
}

// Without a secret anyone could make the hash: no SRS address is taken
// back, so the server never relays for one.
TEST_F(SrsRoadTest, NoSecretNoRelay) {
  delivery::SetSettingTextForTest(319, "");
  const std::string made = SrsRewrite("", "<joe@remote.example>", "example.com", base::LocalNow());
  EXPECT_TRUE(Bounce(made.substr(1, made.size() - 2)));
  EXPECT_TRUE(Queue().empty());
  EXPECT_EQ(LogCount("not taken back: no SRS secret is set"), 1u);
}

// Mail::SRS's reverse of the addresses this server writes agrees with
// SrsReverse: the same address back, or both refuse.
TEST(SrsMailSrsTest, MailSrsReadsTheAddressesBackAlike) {
  if (base::CommandOutputForTest("perl -MMail::SRS -e 'print 1' 2>/dev/null") != "1") {
    if (dns_peer::InCI()) FAIL() << "Mail::SRS is missing under CI (scripts/deps.sh: libmail-srs-perl)";
    GTEST_SKIP() << "Mail::SRS is not installed";
  }
  // 2026-12-15 12:00, as a day number; the script gets the same instant
  // in Unix seconds and counts its days itself.
  const base::DateTime now = 46371.5;
  const std::string key = "s3cret";
  auto bare = [](const std::string& a) { return a.substr(1, a.size() - 2); };
  auto rewrite = [&](const std::string& sender, const std::string& fwd, double days_ago) {
    return bare(SrsRewrite(key, sender, fwd, now - days_ago));
  };
  const std::string srs0 = rewrite("<joe@example.net>", "fwd.example", 0);
  std::string upper = srs0;
  for (size_t i = 5; i < 45; ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  std::string forged = srs0;
  forged[10] = forged[10] == '0' ? '1' : '0';
  const std::string stamp = std::to_string(SrsTimeStamp(now));
  const std::string old_stamp = std::to_string(SrsTimeStamp(now - 40));
  const std::vector<std::string> addresses = {
      srs0,
      rewrite("<ann@example.com>", "example.com", 0),
      rewrite("<joe@example.net>", "fwd.example", 21),
      rewrite("<joe@example.net>", "fwd.example", 22),
      rewrite("<joe@example.net>", "fwd.example", -1),
      rewrite("<a=b@example.net>", "fwd.example", 3),
      upper,
      forged,
      bare(SrsRewrite("other", "<joe@example.net>", "fwd.example", now)),
      srs0.substr(0, srs0.rfind('@')) + "@elsewhere.example",
      rewrite("<SRS0=h4sh=" + stamp + "=orig.example=joe@first.example>", "fwd.example", 0),
      rewrite("<SRS0=h4sh=" + old_stamp + "=orig.example=joe@first.example>", "fwd.example", 0),
      [&] {
        std::string s = rewrite("<SRS0=h4sh=" + stamp + "=orig.example=joe@first.example>", "fwd.example", 0);
        s.replace(s.find("=first.example=="), 16, "=other.example==");
        return s;
      }(),
      "joe@example.net",
  };
  base::TempDirForTest dir;
  std::string list;
  for (const std::string& a : addresses) list += a + "\n";
  base::WriteFileForTest(dir.path() + "/addresses", list);
  const std::string theirs = base::CommandOutputForTest(
      "perl " MAILSUITE_SRS_CHECK " " + key + " " + std::to_string(base::DateTimeToUnix(now)) + " " +
      std::to_string(kSrsValidDays) + " " + dir.path() + "/addresses");
  std::vector<std::string> lines;
  for (size_t pos = 0; pos < theirs.size();) {
    size_t end = theirs.find('\n', pos);
    if (end == std::string::npos) end = theirs.size();
    lines.push_back(theirs.substr(pos, end - pos));
    pos = end + 1;
  }
  ASSERT_EQ(lines.size(), addresses.size()) << theirs;
  size_t resolved = 0;
  for (size_t i = 0; i < addresses.size(); ++i) {
    const SrsReversal ours = SrsReverse(key, addresses[i], now);
    const std::string mine = ours.status == SrsReverseStatus::kResolved ? "ok " + ours.address : "refused";
    resolved += ours.status == SrsReverseStatus::kResolved;
    EXPECT_EQ(mine, lines[i]) << addresses[i] << ": ours " << SrsReverseStatusText(ours.status);
  }
  EXPECT_EQ(resolved, 6u) << "today's, a local sender's, 21 days old, a=b, upper-case hash, SRS1";
}

}  // namespace
}  // namespace antispam
