/*
 * Runs the download checks against a recording ContentChecks and a recording Neighbours and
 * compares what they were asked to do. The fixture installs both globally; a test then sets the
 * switches, writes a message file with Conn, and calls CheckDownloadedMessage or
 * FilterDownloadedMessage. Scans and scoring show up as steps, refusal notices as deliveries.
 * Recorded steps and recipients pile up across calls, so a loop that compares them clears them for
 * each row. The later tests call SendRejectionNotice directly and judge the notice file by its
 * text, a golden file and a Python script.
 */
#include "delivery/download/download_checks.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "base/files/paths.h"
#include "base/files/system_unit.h"
#include "base/test_support.h"
#include "delivery/content_checks.h"
#include "delivery/delivery_for_test.h"
#include "delivery/download/download_delivery.h"
#include "delivery/filters/content_filters.h"
#include "delivery/filters/filters_for_test.h"
#include "delivery/mail_for_test.h"
#include "delivery/neighbours.h"
#include "net/mailbox_client.h"

#ifndef MAILSUITE_PYTHON
// Used when the build names no interpreter. The path goes unquoted into a shell command, so it
// must hold no blanks or shell characters.
#define MAILSUITE_PYTHON "/usr/bin/python3"
#endif

namespace delivery {
namespace {

// Every step the checks take, in order.
class RecordingChecks : public ContentChecks {
 public:
  // The step text carries the recipients, so one comparison checks both the order of the steps and
  // whom the scan was for. A null `conn` is a legal call: it is how a scan without recipients
  // arrives.
  VirusScanOutcome ScanMessage(Connection* conn, std::string_view message_file) override {
    steps.push_back(conn != nullptr ? "scan " + conn->recipients : "scan without recipients");
    message_ids.push_back(conn != nullptr ? conn->message_id : "(no context)");
    (void)message_file;
    // Set by the test beforehand; kRefused is the outcome the tests expect to drop a message.
    return outcome;
  }
  // Leaves its result in conn.spam, from where the tests expect it to reach the download state of
  // the caller.
  void AntiSpamCheck(Connection& conn, ContentFilterRecord& rec) override {
    (void)rec;
    steps.push_back("score");
    conn.spam.is_spam = spam;
    conn.spam.score = spam ? 750 : 10;
    // Replaces the whole verdict, so `spam` and the two scores above have no effect once a test
    // sets `verdict`.
    if (verdict) conn.spam = *verdict;
  }
  // Reports through `held` alone; `delete_message` keeps the value the caller gave it.
  bool AntiSpamFinish(Connection& conn, bool& delete_message, bool& held) override {
    (void)conn, (void)delete_message;
    steps.push_back("finish");
    held = hold;
    return true;
  }
  std::vector<std::string> steps;
  std::vector<std::string> message_ids;  // what the anti-virus log would name, per scan
  VirusScanOutcome outcome = VirusScanOutcome::kClean;
  bool spam = false;
  bool hold = false;
  std::optional<net::SpamVerdict> verdict;  // the whole verdict the check leaves
};

// Local delivery that keeps what it was given.
class KeepingNeighbours : public Neighbours {
 public:
  // Reads the file during the call, because the file may be gone afterwards: with `delete_file` it
  // is removed here, and a test counts on the temp folder being empty.
  bool DeliverMessage(Connection& conn, bool delete_file) override {
    recipients.push_back(conn.recipients);
    written_for.push_back(conn.written_for);
    texts.push_back(base::ReadFileForTest(base::NativePath(conn.message_file)));
    if (delete_file) unlink(base::NativePath(conn.message_file).c_str());
    return true;
  }
  std::vector<std::string> recipients, texts;
  std::vector<std::string> written_for;
};

// Builds a filter that matches every message, so that a row differs from another in its actions
// alone. `actions` runs last and can therefore override ContinueAfterMatch. It is a plain function
// pointer, which a lambda without captures converts to.
ContentFilterItem Matching(void (*actions)(ContentFilterActions&)) {
  ContentFilterItem f = EveryMessageFilterForTest("download check");
  f.Actions.ContinueAfterMatch = 1;
  actions(f.Actions);
  return f;
}

class DownloadChecksTest : public MailTest {
 protected:
  void SetUp() override {
    MailTest::SetUp();
    AddDomain("example.com");
    SetNeighbours(&kept_);
    // The checks are held by address, so the previous ones are kept here and put back in TearDown,
    // before `hooks_` is destroyed with the fixture.
    previous_checks_ = SetContentChecks(&hooks_);
  }
  void TearDown() override {
    SetContentChecks(previous_checks_);
    SetGlobalContentFilters({});
    MailTest::TearDown();
  }
  // Writes all the switches in one settings change, on or off, so a table row inherits none from
  // the row before it.
  void Switches(bool antivirus, bool scan_after, bool anti_spam, bool filters) {
    store::TheConfig().WriteSettings([&](store::SettingsRecord& s) {
      s.SetByte(1464, antivirus);
      s.SetByte(165, scan_after);
      s.SetByte(196, anti_spam);
      s.SetByte(3636, filters);
      s.SetByte(7006, 0);
      return 0;
    });
  }
  // `header` must end each field with CRLF, the last one too: the "\r\n" added here is then the
  // empty line that ends the header. "To: a\r\n" becomes "To: a\r\n\r\nbody\r\n.\r\n". The counter
  // gives each message of a test its own file, starting with dl1.tmp.
  net::ClientConnection Conn(const std::string& header) {
    net::ClientConnection c;
    c.file_name = WriteMessage("dl" + std::to_string(++n_) + ".tmp", header + "\r\nbody\r\n.\r\n");
    return c;
  }

  RecordingChecks hooks_;
  ContentChecks* previous_checks_ = nullptr;
  KeepingNeighbours kept_;
  int n_ = 0;
};

// The checks' verdict goes into the download state whole, every field
// with it, and is cleared whole before the next message.
TEST_F(DownloadChecksTest, TheSpamVerdictTravelsAsOneValue) {
  // With the content filters off the message must still be scored and finished.
  Switches(false, false, true, false);
  net::SpamVerdict v;
  // The five numbers all differ, so two fields swapped on the way would fail the comparison as
  // surely as one left out.
  v.score = 1234;
  v.bayes_value = 9876;
  v.reasons = 0x23;
  v.tests = 0x112;
  v.action = 2;
  // Needed for the "finish" step: in the order table below, a message scored as clean stops after
  // "score".
  v.is_spam = true;
  v.is_genuine = true;
  hooks_.verdict = v;
  net::ClientConnection c = Conn("From: s@remote.net\r\nTo: x@example.com\r\n");
  (void)FilterDownloadedMessage(c, "<x@example.com>;");
  EXPECT_EQ(hooks_.steps, (std::vector<std::string>{"score", "finish"}));
  EXPECT_TRUE(c.spam == v) << "got score " << c.spam.score << ", action " << c.spam.action << ", reasons "
                           << c.spam.reasons << ", tests " << c.spam.tests << ", bayes " << c.spam.bayes_value;
  ResetDownloadState(c);
  EXPECT_TRUE(c.spam == net::SpamVerdict{});
}

TEST_F(DownloadChecksTest, StepsRunInTheirOrder) {
  // These lambdas capture nothing, so that a Row can hold them as function pointers. `nothing`
  // still belongs to a filter that matches, one that takes no action.
  auto reject = [](ContentFilterActions& a) { a.Reject = 1; };
  auto remove = [](ContentFilterActions& a) { a.Delete = 1; };
  auto nothing = [](ContentFilterActions&) {};
  // `infected` selects kRefused as the scan's outcome. `want_notices` counts deliveries to
  // `kept_`: the checks do not deliver the message itself, so whatever arrives there is a notice.
  struct Row {
    const char* why;
    bool antivirus, scan_after, anti_spam, filters;
    void (*filter)(ContentFilterActions&);
    bool infected, spam, hold;
    std::string recipients;
    std::vector<std::string> want_steps;
    bool want_accepted;
    size_t want_notices;
  };
  // The steps that are absent matter as much as those listed. The virus row also installs a
  // rejecting filter, yet expects no score and no notice, so the scan's refusal must end
  // everything first. The two filter refusals differ in byte 165: with it set, the refusal comes
  // before the scan and "scan" is missing; without it, the scan has already run.
  const Row rows[] = {
      {"scan first by default", true, false, true, true, nothing, false, false, false, "<a@example.com>;",
       {"scan <a@example.com>;", "score"}, true, 0},
      {"byte 165: scan after the content checks", true, true, true, true, nothing, false, false, false,
       "<a@example.com>;", {"score", "scan <a@example.com>;"}, true, 0},
      {"no recipients: the scan has no context", true, false, false, false, nothing, false, false, false, "",
       {"scan without recipients"}, true, 0},
      {"a virus ends the checks, no notice", true, false, true, true, reject, true, false, false, "<a@example.com>;",
       {"scan <a@example.com>;"}, false, 0},
      {"a filter refusal: a notice, and with byte 165 no scan", true, true, true, true, reject, false, false, false,
       "<a@example.com>;", {"score"}, false, 1},
      {"a filter refusal after the scan", true, false, false, true, reject, false, false, false, "<a@example.com>;",
       {"scan <a@example.com>;"}, false, 1},
      {"Delete: no notice, no anti-spam actions", false, false, true, true, remove, false, true, false,
       "<a@example.com>;", {"score"}, false, 0},
      {"spam: the anti-spam actions run", false, false, true, true, nothing, false, true, false, "<a@example.com>;",
       {"score", "finish"}, true, 0},
      {"held by the anti-spam actions: dropped without notice", false, false, true, true, nothing, false, true, true,
       "<a@example.com>;", {"score", "finish"}, false, 0},
      {"anti-spam alone is still scored and finished", false, false, true, false, nothing, false, true, false,
       "<a@example.com>;", {"score", "finish"}, true, 0},
      {"every check off: nothing runs", false, false, false, false, nothing, false, true, false, "<a@example.com>;",
       {}, true, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    Switches(r.antivirus, r.scan_after, r.anti_spam, r.filters);
    SetGlobalContentFilters({Matching(r.filter)});
    // Steps and recipients are appended to and need clearing; outcome, spam and hold are simply
    // overwritten.
    hooks_.steps.clear();
    hooks_.outcome = r.infected ? VirusScanOutcome::kRefused : VirusScanOutcome::kClean;
    hooks_.spam = r.spam;
    hooks_.hold = r.hold;
    kept_.recipients.clear();
    net::ClientConnection c = Conn("From: \"Sender, Jr.\" <s@remote.net>, other@remote.net\r\nTo: a@example.com\r\n");
    c.account.SetText(64, 191, " <feed@example.org>;a@example.com");  // the local addresses the remote account feeds
    EXPECT_EQ(CheckDownloadedMessage(c, "<s@remote.net>", r.recipients), r.want_accepted);
    EXPECT_EQ(hooks_.steps, r.want_steps);
    // An ASSERT, since element 0 is read below. A wrong count ends the whole test, with the
    // remaining rows not run.
    ASSERT_EQ(kept_.recipients.size(), r.want_notices);
    if (r.want_notices > 0) {
      EXPECT_EQ(kept_.recipients[0], "<s@remote.net>;") << "the first From address only";
      EXPECT_EQ(kept_.written_for[0], "example.com")
          << "the notice, From the bounce address, is written for the primary domain, not for the domain of the "
             "account the download feeds or one the message names";
    }
    // Holds for three rows: Delete, spam and held. In two of them the message is dropped, so the
    // verdict must come back to the caller even then.
    if (r.spam && r.anti_spam && r.filters) {
      EXPECT_TRUE(c.spam.is_spam);
      EXPECT_EQ(c.spam.score, 750);
    }
  }
}

// Only a refused message stays behind: one that could not be scanned goes
// on as the scan found it (without the clean bit), as does a cleaned one.
TEST_F(DownloadChecksTest, OnlyARefusedScanDropsTheMessage) {
  const struct {
    VirusScanOutcome outcome;
    bool want_accepted;
  } cases[] = {
      {VirusScanOutcome::kNotScanned, true}, {VirusScanOutcome::kClean, true},  {VirusScanOutcome::kCleaned, true},
      {VirusScanOutcome::kRefused, false},   {VirusScanOutcome::kFailed, true},
  };
  // Only the scan is on, so its outcome alone decides whether the message is accepted.
  Switches(true, false, false, false);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(VirusScanOutcomeText(c.outcome)));
    hooks_.outcome = c.outcome;
    hooks_.steps.clear();
    net::ClientConnection conn = Conn("From: s@remote.net\r\nTo: a@example.com\r\n");
    EXPECT_EQ(CheckDownloadedMessage(conn, "<s@remote.net>", "<a@example.com>;"), c.want_accepted);
    // One scan for every outcome, kFailed and kNotScanned included: a scan that did not work is
    // not repeated.
    EXPECT_EQ(hooks_.steps, std::vector<std::string>{"scan <a@example.com>;"});
  }
}

// The anti-virus log names the Message-Id on every download road: also
// where the recipients are cleared (an IMAP download into a mailbox
// without copy address), the mailbox's owner then being the scan's
// recipient.
TEST_F(DownloadChecksTest, TheScanNamesTheMessageIdOnEveryRoad) {
  Switches(true, false, false, false);
  // Both rows expect the same step. In the second, the recipients are empty and the owner takes
  // their place; with neither, the order table above expects a scan without any connection.
  const struct {
    const char* recipients;
    const char* owner;
    const char* step;
  } cases[] = {{"<a@example.com>;", "", "scan <a@example.com>;"}, {"", "<a@example.com>;", "scan <a@example.com>;"}};
  for (const auto& c : cases) {
    hooks_.message_ids.clear();
    hooks_.steps.clear();
    net::ClientConnection conn = Conn("From: s@remote.net\r\nTo: a@example.com\r\nMessage-Id: <m1@remote.net>\r\n");
    EXPECT_TRUE(CheckDownloadedMessage(conn, "<s@remote.net>", c.recipients, c.owner));
    EXPECT_EQ(hooks_.steps, std::vector<std::string>{c.step});
    EXPECT_EQ(hooks_.message_ids, std::vector<std::string>{"<m1@remote.net>"}) << "recipients \"" << c.recipients << "\"";
  }
}

TEST_F(DownloadChecksTest, ToAddressesStandInForMissingRecipients) {
  Switches(false, false, true, true);
  // Keeps the recipients as the anti-spam check sees them, which is after the To addresses have
  // been filled in.
  struct Peek : RecordingChecks {
    void AntiSpamCheck(Connection& conn, ContentFilterRecord&) override {
      seen = conn.recipients;
      count = conn.recipient_count;
    }
    std::string seen;
    int count = 0;
  } peek;
  SetContentChecks(&peek);
  net::ClientConnection c = Conn("To: ann@example.com, Bob <bob@example.org> (work)\r\n");
  EXPECT_TRUE(FilterDownloadedMessage(c, ""));
  EXPECT_EQ(peek.seen, "<ann@example.com>;<bob@example.org>;");
  EXPECT_EQ(peek.count, 2);
  // Encoded words are read after the list: a comma in a display name
  // separates nothing.
  c = Conn("To: =?utf-8?q?Smith=2C_John?= <j@example.org>, \"Doe; J\" <d@example.org>\r\n");
  // The first name decodes to "Smith, John" (=2C is a comma, _ a blank) and the second has a
  // semicolon inside quotes. Splitting at either would change the list and its count of 2.
  EXPECT_TRUE(FilterDownloadedMessage(c, ""));
  EXPECT_EQ(peek.seen, "<j@example.org>;<d@example.org>;");
  EXPECT_EQ(peek.count, 2);
}

// A refused message that is automatic itself (another notice, an automatic
// reply, list mail, one whose envelope sender was empty) gets no notice,
// and no notice goes to a list of this server or to its own automatic
// address: the list would post it to members whose rules refuse it again.
// The refusal stands in every case; a person's message gets its notice
// (the control).
TEST_F(DownloadChecksTest, NoNoticeAnswersAutomaticMailOrGoesIntoAList) {
  store::UserRecord list;
  list.SetByte(store::user_offset::kAccountType, store::kMailingList);
  list.SetText(store::user_offset::kAliases, store::kAliasesCapacity, "news");
  ASSERT_TRUE(store::WriteUserRecord(store::LookupDomainIndex("example.com", true), list, -1, false));
  // Scan and scoring are off, so each refusal below comes from the rejecting filter.
  Switches(false, false, false, true);
  SetGlobalContentFilters({Matching([](ContentFilterActions& a) { a.Reject = 1; })});
  const struct {
    const char* why;
    const char* header;
    bool notice;
  } rows[] = {
      {"a person's message", "From: s@remote.net\r\n", true},
      {"an automatic reply", "From: s@remote.net\r\nAuto-Submitted: auto-replied\r\n", false},
      {"list mail", "From: s@remote.net\r\nList-Id: <x.remote.net>\r\nPrecedence: list\r\n", false},
      {"its envelope sender was empty", "Return-Path: <>\r\nFrom: s@remote.net\r\n", false},
      {"its envelope sender was a person's", "Return-Path: <s@remote.net>\r\nFrom: s@remote.net\r\n", true},
      {"From a list of this server", "From: News <news@example.com>\r\n", false},
      {"From this server's own address", "From: MAILER-DAEMON@example.com\r\n", false},
  };
  for (const auto& r : rows) {
    kept_.recipients.clear();
    // The log count runs on through the test, so each row compares against the figure taken just
    // before its call. A notice that is withheld must add exactly one line, one that is sent must
    // add none.
    const size_t logged = LogCount("No rejection notice");
    net::ClientConnection c = Conn(std::string(r.header) + "To: a@example.com\r\n");
    EXPECT_FALSE(FilterDownloadedMessage(c, "<a@example.com>;")) << r.why << ": the refusal stands";
    EXPECT_EQ(kept_.recipients.size(), r.notice ? 1u : 0u) << r.why;
    EXPECT_EQ(LogCount("No rejection notice"), logged + (r.notice ? 0 : 1)) << r.why;
  }
  // Two rows do send a notice, and KeepingNeighbours removes a file only when told to, so the
  // sender has to see to it that its notice file goes away.
  EXPECT_EQ(base::CountEntriesForTest(temp()), 0) << "no notice file left";
}

TEST(FirstFromAddressTest, OnlyTheFirst) {
  const struct {
    const char* from;
    const char* want;
    const char* why;
  } cases[] = {
      {"\"Doe, J\" <j@x.org>, k@y.org", "j@x.org", "a quoted comma is no separator"},
      {"J Doe <j@x.org>, k@y.org", "j@x.org", ""},
      {"  ; k@y.org", "k@y.org", "no address list: read item by item"},
      {"", "", ""},
      {"=?utf-8?q?a=2C_b?= <j@x.org>", "j@x.org", "an encoded word is part of the display name"},
      {"=?utf-8?q?=3Ck=40y=2Eorg=3E?= <j@x.org>", "j@x.org", "an address inside an encoded word is none"},
      {"j@x.org (<k@y.org>)", "j@x.org", "an address in a comment is none"},
      {"Team: j@x.org, k@y.org;", "j@x.org", "a group's mailboxes"},
      {"\"j k\"@x.org", "", "a quoted local part is no address a notice can go to"},
  };
  for (const auto& c : cases) EXPECT_EQ(FirstFromAddress(c.from), c.want) << c.from << ": " << c.why;
}

// `text` with the rest of every line after `prefix` replaced by `with`.
std::string ReplaceLineRest(std::string text, const std::string& prefix, const std::string& with) {
  // Matches `prefix` anywhere, not just at the start of a line. `with` must not contain `prefix`,
  // or the search would find it again in the new text and never end.
  for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
    const size_t from = at + prefix.size();
    // Stops at the CR, so the line end survives: "Date: Mon\r\n" becomes "Date: (date)\r\n".
    // Without a CR the replacement runs to the end of the text.
    const size_t end = text.find('\r', from);
    text.replace(from, (end == std::string::npos ? text.size() : end) - from, with);
  }
  return text;
}

// The notice with the varying parts (dates, ids, the time in the boundary)
// replaced by fixed texts.
std::string Stable(std::string text) {
  text = ReplaceLineRest(text, "Date: ", "(date)");
  text = ReplaceLineRest(text, "Message-Id: ", "(id)");
  text = ReplaceLineRest(text, "received at ", "(date)");
  text = ReplaceLineRest(text, "SMTP id ", "(id)");
  text = ReplaceLineRest(text, "for <s@remote.net>; ", "(date)");
  for (size_t at = text.find("refused@"); at != std::string::npos; at = text.find("refused@", at + 1)) {
    // Walks back over the digits directly before "refused@": "12345refused@" becomes
    // "(time)refused@". With no digits there, "(time)" is simply inserted.
    size_t digits = at;
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(text[digits - 1]))) --digits;
    text.replace(digits, at - digits, "(time)");
    // "(time)" has 6 characters, so `at` points at the same "refused@" again and the loop goes on
    // behind it. Left unadjusted after a number shorter than 6 digits, it would find this match
    // once more and insert a second "(time)".
    at = digits + 6;
  }
  return text;
}

TEST_F(DownloadChecksTest, TheNoticeIsGoldenAndReadsAsAReport) {
  // Set explicitly so that the compared text does not depend on the default settings.
  store::TheConfig().WriteSettings([&](store::SettingsRecord& s) {
    s.SetText(1477, 31, "bounce");
    s.SetText(1509, 31, "Mail System");
    return 0;
  });
  // The refused message is itself multipart, with its boundary on a folded line, and has one line
  // of 308 characters ("X-Long: " plus 300). Its header goes into the notice, where neither may
  // upset the notice's own structure.
  const std::string refused = WriteMessage(
      "refused.x.tmp",
      "From: s@remote.net\r\nSubject: Cheap things\r\nContent-Type: multipart/mixed;\r\n boundary=\"inner-b\"\r\n"
      "X-Long: " + std::string(300, 'l') + "\r\n\r\n--inner-b\r\n\r\nbody\r\n--inner-b--\r\n.\r\n");
  const std::string notice = temp() + "/notice.tmp";
  ASSERT_TRUE(SendRejectionNotice(refused, notice, "s@remote.net"));
  const std::string text = base::ReadFileForTest(notice);
  // MAILSUITE_WRITE_GOLDEN=1 rewrites the golden file (check it by hand).
  const std::string golden_path = MAILSUITE_NOTICE_GOLDEN;
  // Happens before the comparison, which then compares the new text with itself and passes; that
  // is why such a run proves nothing about the notice.
  if (std::getenv("MAILSUITE_WRITE_GOLDEN") != nullptr) base::WriteFileForTest(golden_path, Stable(text));
  EXPECT_EQ(Stable(text), base::ReadFileForTest(golden_path));
  EXPECT_TRUE(text.ends_with("--\r\n.\r\n"));
  // The script gets the notice, the expected recipient and the expected subject, and must exit
  // with 0. The single quotes keep blanks together, so none of these values may contain a single
  // quote.
  const std::string cmd = std::string(MAILSUITE_PYTHON) + " " + MAILSUITE_NOTICE_CHECK + " '" + notice +
                          "' s@remote.net 'Cheap things'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// A bounce display name with specials is quoted: the From of the notice
// is read as the one bounce address, never as an address list of its own.
TEST_F(DownloadChecksTest, TheNoticeFromNamesTheBounceAddressWhateverTheName) {
  const std::string refused = WriteMessage("refused.z.tmp", "From: s@remote.net\r\nSubject: x\r\n\r\nbody\r\n.\r\n");
  // Each name breaks an unquoted From in its own way: an "@" looks like an address, the comma in
  // "Doe, John" starts a second list entry, and quotes or a backslash must be escaped within the
  // quoted name.
  for (const char* name : {"postmaster@corp", "Doe, John", "say \"hi\" \\ back"}) {
    SCOPED_TRACE(name);
    store::TheConfig().WriteSettings([&](store::SettingsRecord& s) {
      s.SetText(1509, 31, name);
      return 0;
    });
    const std::string notice = temp() + "/notice.tmp";
    ASSERT_TRUE(SendRejectionNotice(refused, notice, "s@remote.net"));
    EXPECT_EQ(base::FromMailboxesForTest(base::ReadFileForTest(notice)), "MAILER-DAEMON@example.com");
  }
}

// The refused message's header is copied up to its end, and a message
// without an empty line ends its header at its own end line: the notice
// keeps one end line, its last, and its report parts stay whole.
TEST_F(DownloadChecksTest, TheNoticeOfAMessageWithoutBodyEndsOnce) {
  // The subject shows that the copied header is still readable. A folded field is expected
  // unfolded, "folded over its end", and "None" is Python's text for a missing value, here for a
  // message with no fields at all.
  const struct {
    const char* refused;
    const char* subject;  // as the report's second part carries it
    const char* why;
  } cases[] = {
      {"From: s@remote.net\r\nSubject: no body\r\n.\r\n", "no body", "no empty line"},
      {"Subject: one field\r\n.\r\n", "one field", "one field"},
      {".\r\n", "None", "an empty message"},
      {"Subject: folded\r\n over its end\r\n.\r\n", "folded over its end", "a folded field before the end"},
  };
  for (const auto& c : cases) {
    const std::string refused = WriteMessage("refused.y.tmp", c.refused);
    const std::string notice = temp() + "/notice.tmp";
    ASSERT_TRUE(SendRejectionNotice(refused, notice, "s@remote.net")) << c.why;
    const std::string text = base::ReadFileForTest(notice);
    // The end sequence is 5 bytes long, so finding its first occurrence at size - 5 proves it is
    // also the last. An end line copied along from the refused header would be found earlier.
    EXPECT_EQ(text.find("\r\n.\r\n"), text.size() - 5) << c.why << ":\n" << text;
    EXPECT_TRUE(text.ends_with("--\r\n.\r\n")) << c.why;
    const std::string cmd = std::string(MAILSUITE_PYTHON) + " " + MAILSUITE_NOTICE_CHECK + " '" + notice +
                            "' s@remote.net '" + c.subject + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << c.why;
  }
}

}  // namespace
}  // namespace delivery
