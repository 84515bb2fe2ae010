/*
 * Delivers messages through DeliverMessage to accounts built for the purpose and judges each
 * result from outside: the mailbox files, the queue files, the log and the small data files a
 * mailbox keeps. The fixture installs content checks whose spam folder settings a test can change
 * between sends, and adds example.com before the test body runs. A test adds an account with the
 * record bytes it needs, sends, then reads Mailbox and Queue back. Both accumulate within a test,
 * so loops use a fresh alias per case, compare counts before and after, or unlink earlier files.
 * Two tests fork a child that delivers while the parent reads.
 */
#include "delivery/user_delivery.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "base/clock.h"
#include "base/date_time.h"
#include "base/string_unit.h"
#include "base/test_support.h"
#include "delivery/content_checks.h"
#include "delivery/mail_for_test.h"
#include "delivery/outgoing_queue.h"
#include "store/accounts/mailbox_size.h"
#include "store/accounts/quotas.h"
#include "store/accounts/user_stats.h"

namespace delivery {
namespace {

namespace uo = store::user_offset;

// Content checks that answer the spam folder question from a plain field. The answer is built on
// each call, so assigning `spam` between two sends changes the next delivery without installing
// the hooks again.
class SpamHooks : public ContentChecks {
 public:
  SpamFolderSettings SpamFolder() override { return spam; }
  SpamFolderSettings spam;
};

class UserDeliveryTest : public MailTest {
 protected:
  void SetUp() override {
    MailTest::SetUp();
    // SetContentChecks hands back the checks installed before; they are kept so that TearDown can
    // put them back.
    previous_hooks_ = SetContentChecks(&hooks_);
    AddDomain("example.com");
  }
  void TearDown() override {
    // Must happen before the fixture goes away: hooks_ is a member, and the installed pointer
    // would otherwise outlive it and dangle in the next test.
    SetContentChecks(previous_hooks_);
    MailTest::TearDown();
  }
  // Delivers a message of `bytes` bytes (at least the head) from
  // bob@remote.org to `recipients`; the result of DeliverMessage.
  bool Send(const std::string& recipients, size_t bytes = 0, const std::string& subject = "Lunch",
            bool spam = false, const std::vector<uint8_t>& states = {}) {
    // With the subject "Lunch" this head is 40 bytes. For `bytes` 1024 the body gets 1024 - 40 - 5
    // = 979 filler bytes, and the 5 closing bytes bring the file to exactly 1024.
    std::string text = "From: bob@remote.org\r\nSubject: " + subject + "\r\n\r\n";
    // The comparison also guards the unsigned subtraction. With the default 0 no filler is added
    // and the file is just head and ending, 45 bytes for "Lunch".
    if (bytes > text.size() + 5) text += std::string(bytes - text.size() - 5, 'x');
    text += "\r\n.\r\n";
    Connection c = Message("<bob@remote.org>", text);
    c.spam.is_spam = spam;
    SetRecipients(c, recipients);
    // The state at index i goes to the i-th recipient, so the list must be set first. A `states`
    // shorter than the list leaves the remaining recipients as SetRecipients made them.
    for (size_t i = 0; i < states.size(); ++i) SetRecipientDsn(c, static_cast<int>(i), DsnKind::kState, states[i]);
    return DeliverMessage(c, false);
  }
  std::vector<std::string> QueueTexts() {
    std::vector<std::string> out;
    for (auto& [name, text] : Queue()) out.push_back(text);
    return out;
  }
  SpamHooks hooks_;
  ContentChecks* previous_hooks_ = nullptr;
};

// Each account also has a forward, so an accepted message and a refused one both add exactly one
// queue file. The mailbox count and the text of that file tell the two apart, and show that a
// refusal comes before any forwarding.
TEST_F(UserDeliveryTest, LimitsRefuseWithANoticeByCause) {
  struct Case {
    const char* why;
    int32_t mailbox_kb;  // 0: no mailbox limit
    int32_t message_kb;  // byte 760
    size_t bytes;
    const char* notice;  // "" none
  };
  // Limits are in KB, sizes in bytes: 2000 is below both 4096 and 10240, 3000 is above a mailbox
  // limit of 1024, and 2000 is above a message limit of 1024. Each refusing case sets one limit
  // only, so the cause is unambiguous.
  const Case cases[] = {
      {"fits both", 10, 4, 2000, ""},
      {"over the mailbox limit", 1, 0, 3000, "Subject: Delivery unsuccessful: Mailbox has exceeded the limit"},
      {"over the message limit", 0, 1, 2000, "Subject: Delivery unsuccessful: The message is too long"},
  };
  int n = 0;
  for (const Case& k : cases) {
    const std::string alias = "u" + std::to_string(n++);
    AddUser("example.com", alias, [&](store::UserRecord& r) {
      // The mailbox limit has a switch of its own beside its value, while the message limit is
      // used with a value alone.
      r.SetByte(uo::kLimitMailboxSize, k.mailbox_kb != 0);
      base::StoreLE<int32_t>(r.span(), uo::kLimitMailboxSizeValue, k.mailbox_kb);
      base::StoreLE<int32_t>(r.span(), uo::kMaxMessageSize, k.message_kb);
      r.SetText(uo::kForwardTo, 255, "fwd@remote.org");
    });
    // Files of earlier cases stay in the queue, so only the growth from here on belongs to this
    // case.
    const size_t queued = Queue().size();
    EXPECT_TRUE(Send("<" + alias + "@example.com>", k.bytes)) << k.why;
    auto texts = QueueTexts();
    if (*k.notice == '\0') {
      EXPECT_EQ(Mailbox("example.com", alias).size(), 1u) << k.why;
      EXPECT_EQ(texts.size() - queued, 1u) << k.why << ": the forward";
      continue;
    }
    EXPECT_EQ(Mailbox("example.com", alias).size(), 0u) << k.why;
    ASSERT_EQ(texts.size() - queued, 1u) << k.why << ": the notice only, no forward";
    bool found = false;
    // All queue texts are searched, old ones included. That is sound because the two causes have
    // different subjects, so a match can only be this case's notice.
    for (const std::string& t : texts) {
      if (t.find(k.notice) != std::string::npos) {
        found = true;
        EXPECT_NE(t.find("From: <>\r\nTo: <bob@remote.org>\r\n"), std::string::npos) << t;
        EXPECT_NE(t.find("<" + alias + "@example.com>\r\n"), std::string::npos) << t;
      }
    }
    EXPECT_TRUE(found) << k.why;
    // The log line is the same for both causes; only the notice tells them apart.
    EXPECT_EQ(LogCount("Mailbox size exceeded <" + alias + "@example.com>"), 1u) << k.why;
  }
}

// Walks one mailbox up and down across the 90 percent threshold. The steps depend on each other
// through flags.dat: a warning sets the flag, a delivery below the threshold clears it, and only a
// cleared flag lets the next crossing warn.
TEST_F(UserDeliveryTest, QuotaWarningOncePerCrossing) {
  SetSettingForTest(211, 90);
  AddUser("example.com", "ann", [](store::UserRecord& r) {
    r.SetByte(uo::kLimitMailboxSize, 1);
    // With a limit of 100 KB one percent is 1 KB, which lets the steps be written as percentages.
    base::StoreLE<int32_t>(r.span(), uo::kLimitMailboxSizeValue, 100);
    // The extra warning address is remote, so its copy goes to the queue, where each step counts
    // it.
    r.SetText(1156, 127, "watch@remote.org");
  });
  const std::string box = MailboxDir("example.com", "ann");
  // Each step: the mailbox holds `filler_kb` before a 1 KB message arrives.
  struct Step {
    int percent;
    bool warns;
  };
  // 95 crosses and warns, 96 is still above and stays silent, 50 resets the flag, and the second
  // 95 is a new crossing.
  const Step steps[] = {{95, true}, {96, false}, {50, false}, {95, true}};
  size_t warnings = 0;
  for (const Step& s : steps) {
    // Messages of the earlier steps would add to the fill level, so they are removed first.
    // flags.dat has to stay, as it carries the state to the next step.
    for (auto& [name, text] : Mailbox("example.com", "ann")) ::unlink((box + name).c_str());
    // The filler is one percent short because the message supplies the last KB: for 95 it is 94 *
    // 1024 bytes, and the 1024-byte message makes 95 KB of 100. The same file is overwritten at
    // each step.
    base::WriteFileForTest(box + "/filler.tmp", std::string(static_cast<size_t>(s.percent - 1) * 1024, 'f'));
    const size_t before = QueueTexts().size();
    ASSERT_TRUE(Send("<ann@example.com>", 1024));
    const size_t added = QueueTexts().size() - before;
    EXPECT_EQ(added, s.warns ? 1u : 0u) << s.percent << "%";
    warnings += added;
    EXPECT_EQ(base::ReadFileForTest(box + "/flags.dat"), s.percent >= 90 ? "1\r\n" : "0\r\n") << s.percent;
  }
  EXPECT_EQ(warnings, 2u);
  for (const std::string& t : QueueTexts()) {
    EXPECT_NE(t.find("Subject: Warning: mailbox close to quota\r\n"), std::string::npos) << t;
    EXPECT_NE(t.find("To: <watch@remote.org>\r\n"), std::string::npos) << t;
  }
}

TEST_F(UserDeliveryTest, SpamFolderModes) {
  SetSettingForTest(253, 1);
  struct Case {
    bool use_spam_folder;
    uint8_t mode;
    bool to_spam;
  };
  // Mode 0 follows the use_spam_folder setting, mode 1 keeps spam in the normal mailbox, and mode
  // 2 takes the spam folder, the last two whatever the setting says.
  const Case cases[] = {{false, 0, false}, {true, 0, true},  {false, 1, false},
                        {true, 1, false},  {false, 2, true}, {true, 2, true}};
  int n = 0;
  for (const Case& k : cases) {
    const std::string alias = "s" + std::to_string(n++);
    AddUser("example.com", alias, [&](store::UserRecord& r) { r.SetByte(uo::kSpamFolderMode, k.mode); });
    hooks_.spam.use_spam_folder = k.use_spam_folder;
    ASSERT_TRUE(Send("<" + alias + "@example.com>", 0, "x", true));
    auto box = Mailbox("example.com", alias);
    ASSERT_EQ(box.size(), 1u);
    EXPECT_EQ(box.begin()->first.starts_with("/~spam/"), k.to_spam)
        << "UseSpamFolder " << k.use_spam_folder << " mode " << int(k.mode) << ": " << box.begin()->first;
  }
  // Not spam: never the spam folder.
  AddUser("example.com", "clean", [](store::UserRecord& r) { r.SetByte(uo::kSpamFolderMode, 2); });
  // use_spam_folder is still true from the last case and the account has mode 2, so both ask for
  // the spam folder; only the message not being spam keeps it out.
  ASSERT_TRUE(Send("<clean@example.com>"));
  EXPECT_FALSE(Mailbox("example.com", "clean").begin()->first.starts_with("/~spam/"));
}

// The tag is taken off as the anti-spam finish wrote it: expanded, without
// CR and LF, trimmed, whatever blanks and line breaks the setting holds.
TEST_F(UserDeliveryTest, GenuineRecipientLosesTheTagAlone) {
  SetSettingForTest(253, 1);
  AddUser("example.com", "ann");
  AddUser("example.com", "carl");
  // All three spellings come down to "[SPAM]": the second by trimming, the third by dropping the
  // line break inside and the one at the end.
  for (const char* tag : {"[SPAM]", "  [SPAM] ", "[SP\r\nAM]\r\n"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(tag)));
    hooks_.spam = {true, true, tag};
    Connection c = Message("<bob@remote.org>", "Subject: [SPAM] Lunch\r\n\r\nHi\r\n.\r\n");
    const std::string original = base::ReadFileForTest(c.message_file);
    c.spam.is_spam = true;
    SetRecipients(c, "<ann@example.com>;<carl@example.com>");
    // Index 0 is ann, marked genuine. carl keeps the state from SetRecipients and is therefore
    // treated by the message's own spam mark, which gives both outcomes from a single delivery.
    SetRecipientDsn(c, 0, DsnKind::kState, uint8_t{3});
    // Keeps the path apart from the connection, so the comparison below reads the original file
    // whatever message_file names after the call.
    const std::string file = c.message_file;
    ASSERT_TRUE(DeliverMessage(c, false));
    auto ann = Mailbox("example.com", "ann");
    auto carl = Mailbox("example.com", "carl");
    ASSERT_EQ(ann.size(), 1u);
    ASSERT_EQ(carl.size(), 1u);
    EXPECT_FALSE(ann.begin()->first.starts_with("/~spam/")) << "genuine: never the spam folder";
    EXPECT_NE(ann.begin()->second.find("Subject: Lunch\r\n"), std::string::npos) << ann.begin()->second;
    EXPECT_TRUE(carl.begin()->first.starts_with("/~spam/"));
    EXPECT_NE(carl.begin()->second.find("Subject: [SPAM] Lunch\r\n"), std::string::npos);
    // ann's copy lost the tag, yet the source file must be byte for byte the same, since carl is
    // served from it after her. The empty temporary folder shows that the edited copy was removed
    // too.
    EXPECT_EQ(base::ReadFileForTest(file), original);
    EXPECT_TRUE(base::FileTreeForTest(temp()).empty());
    // The next spelling expects exactly one message per mailbox again.
    for (const char* alias : {"ann", "carl"}) {
      for (auto& [name, text] : Mailbox("example.com", alias)) ::unlink((MailboxDir("example.com", alias) + name).c_str());
    }
  }
}

// Two ways to leave the mailbox empty, differing in who gets the forward: with kForwardOnly both
// the kForwardTo address and the one at 2592 are queued, with byte 771 only the former. The blanks
// around f1 must not reach the queued recipient.
TEST_F(UserDeliveryTest, ForwardOnlyAndNoLocalStorage) {
  struct Case {
    uint32_t byte;
    const char* queued;  // the queued recipients, in order
  };
  const Case cases[] = {{uo::kForwardOnly, "<f1@remote.org>,<f2@remote.org>"}, {771, "<f1@remote.org>"}};
  int n = 0;
  for (const Case& k : cases) {
    const std::string alias = "f" + std::to_string(n++);
    AddUser("example.com", alias, [&](store::UserRecord& r) {
      r.SetByte(k.byte, 1);
      r.SetText(uo::kForwardTo, 255, " f1@remote.org ");
      r.SetText(2592, 127, "f2@remote.org");
    });
    // The queue is emptied so that the recipients collected below are this case's alone. Queue
    // names start with a slash, hence no separator after "/queue".
    for (const auto& [name, text] : Queue()) ::unlink((root() + "/queue" + name).c_str());
    ASSERT_TRUE(Send("<" + alias + "@example.com>"));
    EXPECT_TRUE(Mailbox("example.com", alias).empty()) << k.byte;
    std::vector<std::string> to;
    for (const std::string& t : QueueTexts()) to.push_back(t.substr(t.find("To: ") + 4, t.find("\r\n", t.find("To: ")) - t.find("To: ") - 4));
    // Queue files come in the order of their names, which need not be the order of the targets, so
    // the list is sorted before it is joined.
    std::sort(to.begin(), to.end());
    std::string joined;
    for (const std::string& t : to) joined += (joined.empty() ? "" : ",") + t;
    EXPECT_EQ(joined, k.queued) << k.byte;
  }
}

// A forward target without a domain part ("name@"; a bare name takes the
// first domain) can be neither delivered nor queued: for a forward-only
// account whose only target it is, the message reached nothing, and that
// is reported as any failed forward (logged, the recipient refused, the
// sender told), never taken as delivered.
TEST_F(UserDeliveryTest, ForwardTargetWithoutADomainIsAFailure) {
  struct Case {
    const char* target;
    bool fails;
    const char* why;
  };
  // In the last case the blanks are trimmed and the empty item is skipped: it must log one
  // failure, as the plain "nodomain@" does, not two.
  const Case cases[] = {
      {"f1@remote.org", false, "control: a remote target is queued"},
      {"nodomain@", true, "an empty domain part"},
      {" nodomain@ ; ", true, "the same in a list with an empty item"},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    const std::string alias = "g" + std::to_string(n++);
    AddUser("example.com", alias, [&](store::UserRecord& r) {
      r.SetByte(uo::kForwardOnly, 1);
      r.SetText(uo::kForwardTo, 255, k.target);
    });
    for (const auto& [name, text] : Queue()) ::unlink((root() + "/queue" + name).c_str());
    // Both failing cases log this same text, so the count is taken as a difference. The line about
    // the account below carries the alias, which is new in each case, and needs no base.
    const size_t failed_before = LogCount("Forward to <nodomain@> failed");
    // True even where the forward fails: the result speaks of storing, and a failed forward is
    // reported by log and notice instead.
    ASSERT_TRUE(Send("<" + alias + "@example.com>"));
    EXPECT_TRUE(Mailbox("example.com", alias).empty());
    EXPECT_EQ(LogCount("Forward to <nodomain@> failed") - failed_before, k.fails ? 1u : 0u);
    EXPECT_EQ(LogCount("Message to <" + alias + "@example.com> was neither stored nor forwarded"), k.fails ? 1u : 0u);
    const std::vector<std::string> queued = QueueTexts();
    // Either way one file is queued, so its recipient decides: f1 for the forward, bob for the
    // failure notice.
    ASSERT_EQ(queued.size(), 1u) << "the forward, or the failure notice to the sender";
    EXPECT_EQ(queued[0].find("To: <bob@remote.org>") != std::string::npos, k.fails) << queued[0];
    EXPECT_EQ(queued[0].find("To: <f1@remote.org>") != std::string::npos, !k.fails) << queued[0];
  }
}

TEST_F(UserDeliveryTest, EnvelopeHeaderOnlyOnTheStoredCopy) {
  SetSettingForTest(116, 1);
  AddUser("example.com", "ann", [](store::UserRecord& r) {
    r.SetByte(uo::kXEnvelopeTo, 1);
    r.SetText(uo::kForwardTo, 255, "fwd@remote.org");
  });
  ASSERT_TRUE(Send("<ann@example.com>"));
  auto box = Mailbox("example.com", "ann");
  ASSERT_EQ(box.size(), 1u);
  EXPECT_NE(box.begin()->second.find("X-Envelope-To: <ann@example.com>\r\n"), std::string::npos);
  auto queued = QueueTexts();
  ASSERT_EQ(queued.size(), 1u);
  // The forward leaves without the header although the stored copy of the same delivery has it, so
  // the edit was confined to the copy for the mailbox.
  EXPECT_EQ(queued[0].find("X-Envelope-To"), std::string::npos) << queued[0];
  EXPECT_TRUE(base::ExistsForTest(MailboxDir("example.com", "ann") + "/userstat.dat")) << "statistics";
  EXPECT_TRUE(base::FileTreeForTest(temp()).empty());
}

// The received counter of today's "userstat.dat" record (32 bytes: the
// day, then six 32-bit counters, received messages first); -1 when there
// is no whole record.
int32_t ReceivedToday(const std::string& file) {
  // A file that does not exist counts as empty and gives -1, so the caller's comparison fails with
  // a plain value instead of a read error.
  const std::string bytes = base::ExistsForTest(file) ? base::ReadFileForTest(file) : std::string();
  if (bytes.size() < 32) return -1;
  int32_t n = 0;
  // Rounds down to whole records and steps back one. With 70 bytes the whole part is 64, the last
  // record starts at 32 and its counter at 40; the 6 trailing bytes are ignored.
  std::memcpy(&n, bytes.data() + bytes.size() / 32 * 32 - 32 + 8, 4);
  return n;
}

// A new account's mailbox folder is made by its first delivery: that
// delivery is counted like every later one, whatever form the mailbox has.
TEST_F(UserDeliveryTest, FirstMessageIntoANewMailboxIsCounted) {
  SetSettingForTest(116, 1);
  for (uint8_t type : {0, 1}) {
    const std::string alias = "new" + std::to_string(type);
    AddUser("example.com", alias, [&](store::UserRecord& r) { r.SetByte(uo::kMailboxType, type); });
    // rmdir succeeds only on an existing, empty folder, so this also proves that nothing was left
    // in it before the first delivery.
    ASSERT_EQ(::rmdir(MailboxDir("example.com", alias).c_str()), 0) << "a mailbox folder not made yet";
    // Three sends tell a missed first message, which would leave 2, from correct counting.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(Send("<" + alias + "@example.com>"));
    const std::string box = MailboxDir("example.com", alias);
    EXPECT_EQ(ReceivedToday(box + "/userstat.dat"), 3) << "mailbox form " << int(type);
    EXPECT_TRUE(base::ExistsForTest(box + "/useraccess.dat")) << "last-received time, form " << int(type);
  }
}

// A report taken while deliveries run sees each delivery whole: the
// received count and the last-received time of one state of the mailbox
// (the k-th delivery of a process whose clock reads start + k seconds
// leaves the count k and the time start + k).
TEST_F(UserDeliveryTest, AReportSeesEachDeliveryWhole) {
  base::ScopedTz tz("UTC0");
  SetSettingForTest(116, 1);
  AddUser("example.com", "ann");
  // The added half day makes the start noon, so all 150 one-second steps stay within the single
  // day the report asks for.
  const int64_t start = base::DateTimeToUnix(*base::EncodeDate(2024, 3, 5) + 0.5);
  constexpr int kDeliveries = 150;
  // The pipe carries no data and only signals the child's end: the child holds the write end, and
  // when it exits the read end reports end of file. The parent has to close its own write end, or
  // that would never come.
  int done[2];
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so it runs neither the fixture's teardown nor the test
  // runner's ending on the tree the parent still uses.
  if (child == 0) {
    ::close(done[0]);
    base::ManualClock clock;
    const base::ScopedClock use(clock);
    int failed = 0;
    for (int k = 1; k <= kDeliveries; ++k) {
      // The clock is set before the send, so the k-th delivery records start + k. Only the child's
      // clock is moved.
      clock.SetWallUnix(start + k);
      // Failures are counted, not asserted, because an assertion in the child would not reach the
      // parent; the exit status carries them over.
      failed += Send("<ann@example.com>") ? 0 : 1;
    }
    ::_exit(failed == 0 ? 0 : 1);
  }
  ::close(done[1]);  // readable (at its end) once the child is gone
  const std::string report = root() + "/report.csv";
  // Writes one report and checks that its two figures belong together, returning the count or -1
  // when ann has no line. A count of 7 must stand beside 2024/03/05 12:00:07; any other time would
  // mean the report caught a delivery halfway.
  auto check = [&]() -> int {
    EXPECT_TRUE(store::ExportUserStatistics("2024/3/5", "2024/3/5", "ann@example.com", report, 0));
    std::vector<std::string> fields;
    const std::string text = base::ReadFileForTest(report);
    // The leading line break ties the match to the start of a line; the +2 below steps over it.
    const size_t at = text.find("\r\nexample.com,ann,");
    if (at != std::string::npos) {
      (void)base::SplitString(text.substr(at + 2, text.find("\r\n", at + 2) - at - 2), ',', fields, false);
    }
    if (fields.size() < 10) {
      ADD_FAILURE() << "no line for ann";
      return -1;
    }
    const int count = std::atoi(fields[2].c_str());
    // Before the first delivery there is no last-received time, so a count of 0 goes with an empty
    // field.
    const std::string want =
        count == 0 ? "" : base::FormatDateTime("yyyy/mm/dd hh:nn:ss", base::UnixToDateTime(start + count));
    EXPECT_EQ(fields[9], want) << "the last-received time beside a count of " << count;
    return count;
  };
  int reports = 0;
  pollfd gone{done[0], POLLIN, 0};
  // A timeout of 0 makes poll a mere look: 0 means the child still holds the pipe. A failed check
  // ends the loop early, and the child is still waited for below.
  while (::poll(&gone, 1, 0) == 0 && !HasFailure()) {
    (void)check();
    ++reports;
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(done[0]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a delivery failed";
  // With the child gone the figures are final, so the count must be exact here.
  EXPECT_EQ(check(), kDeliveries);
  // Without one report taken during the deliveries the test would have shown nothing about
  // concurrency.
  EXPECT_GT(reports, 0);
}

TEST_F(UserDeliveryTest, FailingStoreGivesFalseInBothForms) {
  for (uint8_t type : {0, 1}) {
    const std::string alias = "broken" + std::to_string(type);
    AddUser("example.com", alias, [&](store::UserRecord& r) {
      r.SetByte(uo::kMailboxType, type);
      // The folder climbs out with a parent step. Storing there must fail, and that failure has to
      // come back as false from flat and folder form alike.
      r.SetText(uo::kMailboxFolder, store::kMailboxFolderCapacity, "..\\outside");
    });
    EXPECT_FALSE(Send("<" + alias + "@example.com>")) << int(type);
  }
  // The control for the loop above: folder form with its usual folder stores and gives true, so
  // the false came from the folder name and not from the form.
  AddUser("example.com", "tree", [](store::UserRecord& r) { r.SetByte(uo::kMailboxType, 1); });
  EXPECT_TRUE(Send("<tree@example.com>"));
  auto box = Mailbox("example.com", "tree");
  ASSERT_EQ(box.size(), 1u);
  EXPECT_TRUE(box.begin()->first.starts_with("/inbox/")) << box.begin()->first;
}

TEST_F(UserDeliveryTest, EnvelopeMailboxKeepsTheEnvelope) {
  AddUser("example.com", "env", [](store::UserRecord& r) {
    r.SetByte(769, 1);
    // The automatic reply is switched on so that the empty queue below means something: without it
    // no reply could have appeared anyway.
    r.SetByte(uo::kRespondWith, 1);
  });
  ASSERT_TRUE(Send("<env@example.com>"));
  auto box = Mailbox("example.com", "env");
  ASSERT_EQ(box.size(), 1u);
  // The two envelope lines stand directly before the message, whose own "From: bob" head follows
  // unchanged.
  EXPECT_TRUE(box.begin()->second.starts_with("From: <bob@remote.org>\r\nTo: <env@example.com>\r\nFrom: bob"))
      << box.begin()->second;
  EXPECT_TRUE(Queue().empty()) << "no responder for such accounts";
  AddUser("example.com", "envbroken", [](store::UserRecord& r) {
    r.SetByte(769, 1);
    r.SetText(uo::kMailboxFolder, store::kMailboxFolderCapacity, "..\\x");
  });
  EXPECT_FALSE(Send("<envbroken@example.com>"));
}

// With a quota, the mailbox's running figure follows every delivery in
// both mailbox forms: after the first message (which makes the folders)
// the figure knows every folder, each sound for the folder's time as it
// is, and it agrees with a walk of the mailbox.
TEST_F(UserDeliveryTest, TheQuotaFigureFollowsDeliveries) {
  for (const uint8_t type : {0, 1}) {
    const std::string alias = "q" + std::to_string(type);
    AddUser("example.com", alias, [&](store::UserRecord& r) {
      r.SetByte(uo::kMailboxType, type);
      r.SetByte(uo::kLimitMailboxSize, 1);
      // A limit of 1 << 20 KB is 1 GiB: it makes the quota apply without ever being reached by
      // these small messages.
      base::StoreLE<int32_t>(r.span(), uo::kLimitMailboxSizeValue, 1 << 20);
    });
    const std::string box = MailboxDir("example.com", alias);
    // A figure from the first message on (a mailbox this small is otherwise
    // walked).
    ASSERT_TRUE(base::ForceDirectories(box));
    base::WriteFileForTest(box + "/" + std::string(store::kMailboxSizeFileName), "");
    // Reads the figure as it stands on disk. If it can't be parsed the check fails but an empty
    // figure is returned, so the test goes on to its other checks.
    auto figure = [&] {
      const std::optional<store::MailboxFigure> f =
          store::ParseMailboxFigure(base::ReadFileForTest(box + "/" + std::string(store::kMailboxSizeFileName)));
      EXPECT_TRUE(f.has_value()) << alias << ": no figure";
      return f.value_or(store::MailboxFigure{});
    };
    ASSERT_TRUE(Send("<" + alias + "@example.com>", 900));
    ASSERT_TRUE(Send("<" + alias + "@example.com>", 900));
    const store::MailboxFigure settled = figure();
    // The sizes run from 700 to 990 bytes, so a figure that adds a fixed or earlier size would
    // drift from the walk.
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(Send("<" + alias + "@example.com>", 700 + 10 * i));
    const store::MailboxFigure after = figure();
    int64_t bytes = 0;
    for (const auto& [folder, f] : after.folders) {
      SCOPED_TRACE(alias + " " + folder);
      EXPECT_EQ(settled.folders.count(folder), 1u) << "a folder the figure did not know";
      EXPECT_EQ(f.state, store::FolderState::kSound);
      struct stat st {};
      // The figure names the mailbox folder itself "."; other names are relative to it.
      ASSERT_EQ(::stat((folder == "." ? box : box + "/" + folder).c_str(), &st), 0);
      EXPECT_EQ(f.mtime_ns, int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec);
      bytes += f.bytes;
    }
    // FolderSize adds to its arguments, so the totals start at 0 and the oldest time at the
    // largest value.
    int64_t walked = 0, count = 0, oldest = INT64_MAX;
    store::FolderSize(box, walked, count, false, oldest);
    EXPECT_EQ(bytes, walked) << alias;
    // 2 settling messages and 30 more; the mailbox's own data files, the figure among them, do not
    // count.
    EXPECT_EQ(count, 32) << alias;
  }
}

// A child delivers into an envelope mailbox and through a header edit
// without pause and is killed at random moments. A reader of the
// mailboxes, while it runs and after the kill, sees only whole messages,
// never an empty or partial one; after the next start no temporary is left.
TEST_F(UserDeliveryTest, KillsLeaveOnlyWholeMessagesAndTheNextStartClearsTemporaries) {
  AddUser("example.com", "env", [](store::UserRecord& r) { r.SetByte(769, 1); });
  AddUser("example.com", "edit", [](store::UserRecord& r) { r.SetByte(uo::kXEnvelopeTo, 1); });
  std::string body;
  // About 300 KB of numbered lines make writing take long enough for a kill to fall inside it, and
  // make a cut or shifted text differ from the expected one.
  for (int i = 0; body.size() < 300000; ++i) body += "line " + std::to_string(i) + "\r\n";
  const std::string big = "From: bob@remote.org\r\nSubject: big\r\n\r\n" + body + ".\r\n";
  const std::string small = "From: bob@remote.org\r\nSubject: small\r\n.\r\n";  // no empty line
  // Two messages in two mailboxes give four possible texts. Comparing whole texts catches a
  // missing end as well as a missing head. The small message has no empty line, so the header edit
  // has to supply one after the added line.
  const std::set<std::string> whole = {
      "From: <bob@remote.org>\r\nTo: <env@example.com>\r\n" + big,
      "From: <bob@remote.org>\r\nTo: <env@example.com>\r\n" + small,
      "From: bob@remote.org\r\nSubject: big\r\nX-Envelope-To: <edit@example.com>\r\n\r\n" + body + ".\r\n",
      "From: bob@remote.org\r\nSubject: small\r\nX-Envelope-To: <edit@example.com>\r\n\r\n.\r\n",
  };
  const std::string big_file = WriteMessage("big.eml", big);
  const std::string small_file = WriteMessage("small.eml", small);
  auto check_mailboxes = [&](const char* when) {
    for (const char* alias : {"env", "edit"}) {
      for (const auto& [name, text] : Mailbox("example.com", alias)) {
        EXPECT_EQ(whole.count(text), 1u) << when << ": " << alias << name << " is not a whole message ("
                                         << text.size() << " bytes): " << text.substr(0, 120);
      }
    }
  };
  // Hidden temporaries, unpublished queue files, and the working copies
  // of the temporary folder (header edits of the killed delivery).
  auto leftovers = [&](const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& [name, text] : base::FileTreeForTest(folder)) {
      const std::string file = name.substr(name.rfind('/') + 1);
      // Working copy names count only in the temporary folder, while the other two patterns count
      // in whichever folder is searched.
      if (file.starts_with(".") || file.ends_with(".tm$") || (folder == temp() && IsWorkingCopyName(file))) {
        out.push_back(name);
      }
    }
    return out;
  };
  const int rounds = base::CrashKillsForTest(60);
  // The seed is printed with a failure, so the same series of delays can be run again, though
  // where each kill lands still depends on timing.
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  for (int round = 0; round < rounds; ++round) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The loop has no end, so the child never returns into the test; only the SIGKILL stops it.
      // Big and small messages alternate.
      for (int n = 0;; ++n) {
        Connection c;
        c.sender = "<bob@remote.org>";
        c.message_file = n % 2 == 0 ? big_file : small_file;
        SetRecipients(c, "<env@example.com>;<edit@example.com>");
        (void)DeliverMessage(c, false);
      }
    }
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::microseconds(std::uniform_int_distribution<int>(0, 40000)(rng));
    // The check comes before the time test, so even a delay of 0 gets one look at the mailboxes
    // beside the running child.
    do {
      check_mailboxes("while it runs");
    } while (std::chrono::steady_clock::now() < until);
    kill(pid, SIGKILL);
    int status = 0;
    // The kill takes effect at some later moment; once waitpid returns, the child can write
    // nothing more and the mailboxes hold still for the next check.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    check_mailboxes("after the kill");
    // The next start, a day later: what the killed delivery left is older
    // than any running delivery's working copy.
    {
      base::ManualClock later;
      later.SetWall(std::chrono::system_clock::now() + kStaleWorkingCopyAge + std::chrono::hours(1));
      base::ScopedClock use(later);
      (void)RemoveLeftoverDeliveryFiles();
    }
    (void)store::RemoveLeftoverTemporaries();
    for (const std::string& folder : {root() + "/mail", root() + "/queue", temp(), config()}) {
      EXPECT_EQ(leftovers(folder), std::vector<std::string>{}) << folder << " after the next start";
    }
    // Leftovers of a failed round would fail the later ones too and bury the first cause.
    if (HasFailure()) break;
    for (const char* alias : {"env", "edit"}) {
      for (const auto& [name, text] : Mailbox("example.com", alias)) std::remove((MailboxDir("example.com", alias) + name).c_str());
    }
  }
}

}  // namespace
}  // namespace delivery
