/*
 * Runs the notices of notification accounts end to end and compares the bytes they produce. Piece
 * cutting is tested alone on small files; the other tests share a fixture that builds an account
 * record, composes a message and passes both through delivery. E-mail notices normally end in a
 * capturing neighbour that copies and deletes them, after which an external Python reader parses
 * the copies, so the expected values do not depend on the code under test. Two tests put the
 * previous neighbour back so that notices really travel on, and the instant message tests read the
 * pending file and a fake component's pipe instead.
 */
#include "delivery/notification_accounts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/files/paths.h"
#include "base/string_unit.h"
#include "base/test_support.h"
#include "delivery/delivery_hooks.h"
#include "delivery/im_notification.h"
#include "delivery/local_delivery.h"
#include "delivery/mail_for_test.h"
#include "net/component_control.h"
#include "net/components.h"
#include "net/fake_pipe_server_for_test.h"
#include "platform/run_dir.h"
#include "platform/run_folder_for_test.h"
#include "tests/run_capture.h"

#ifndef MAILSUITE_PYTHON
// Used only when the build names no interpreter. MAILSUITE_NOTICE_READER, the script it runs, gets
// no such fallback here.
#define MAILSUITE_PYTHON "/usr/bin/python3"
#endif

namespace delivery {
namespace {

namespace no = notification_offset;

// Calls NextBodyChunk repeatedly with the same work state, as a sender of several notices would,
// and compares the complete sequence of pieces, so a wrong cut and a wrong return value both show.
TEST(NextBodyChunkTest, PiecesOfTheText) {
  base::TempDirForTest dir;
  struct Case {
    std::string message;  // flat form
    int32_t max;
    // One entry per call, not per non-empty piece: size 0 expects a single call that appends
    // nothing and reports no more text.
    std::vector<std::string> pieces;
    const char* reason;
  };
  // 48 characters and CR LF make 50 bytes, so two lines fill a piece of 100 exactly and the cut
  // falls on a line end.
  const std::string line48(48, 'x');
  const std::string lines = line48 + "\r\n" + line48 + "\r\n";
  // The limit counts bytes. With limit 3, two 2-byte characters and CR LF give 2, 3 and 1 bytes:
  // the third byte would begin the second character, so the first piece stops at 2. With limit 1
  // the 2-byte character still goes out whole, since a piece of nothing would never advance.
  const Case cases[] = {
      {"Subject: a\r\n\r\n" + lines + lines + line48 + "\r\n.\r\n", 100,
       {lines, lines, line48 + "\r\n"}, "whole lines fill a piece"},
      {"Subject: a\r\n\r\n" + std::string(250, 'y') + "\r\n.\r\n", 100,
       {std::string(100, 'y'), std::string(100, 'y'), std::string(50, 'y') + "\r\n"}, "a long line is cut"},
      {"Subject: a\r\n\r\nshort\r\n.\r\n", 100, {"short\r\n"}, "shorter than a piece"},
      {"Subject: a\r\n\r\n..dot\r\n..\r\n.\r\n", 100, {".dot\r\n.\r\n"}, "the stuffing is undone"},
      {"Subject: a\r\n\r\n\xc3\xa9\xc3\xa9\r\n.\r\n", 3, {"\xc3\xa9", "\xc3\xa9\r", "\n"},
       "a character is never split"},
      {"Subject: a\r\n\r\n\xc3\xa9z\r\n.\r\n", 1, {"\xc3\xa9", "z", "\r", "\n"}, "nor given out in nothing"},
      {"Subject: a\r\n\r\nabc\r\n.\r\n", 0, {""}, "piece size 0 carries no text"},
      {"Subject: a\r\n\r\nabc\r\n.\r\n", -5, {""}, "negative as 0"},
  };
  for (const Case& c : cases) {
    const std::string file = dir.path() + "/m.tmp";
    base::WriteFileForTest(file, c.message);
    // The text starts non-empty to show that pieces are appended and nothing is overwritten. All
    // three strings live outside the loop because pending text must survive from call to call.
    std::string text = "sentinel:", pending, piece;
    int64_t count = 0;
    std::vector<std::string> got;
    bool more = true;
    // The longest case needs four calls; the bound of 10 turns an endless "more" into a failed
    // comparison instead of a hang.
    for (int i = 0; i < 10 && more; ++i) {
      const size_t before = text.size();
      more = NextBodyChunk(file, text, c.max, count, pending, piece);
      got.push_back(text.substr(before));
      EXPECT_EQ(piece, got.back()) << c.reason;
    }
    // Also checks the return value: a "more" that is true once too often adds an entry, and one
    // that turns false too early leaves entries out.
    EXPECT_EQ(got, c.pieces) << c.reason;
  }
  std::string text, pending, piece;
  int64_t count = 0;
  EXPECT_FALSE(NextBodyChunk(dir.path() + "/missing.tmp", text, 100, count, pending, piece));
  EXPECT_EQ(text, "");
}

// Keeps every message handed to local delivery and lets it go.
class NoticeCapture : public Neighbours {
 public:
  // Holds copies, because both the connection and the notice file are gone once DeliverMessage
  // returns.
  struct Sent {
    std::string sender;
    std::string recipients;
    std::string bytes;
  };
  // Keeps the order copy, delete, reset: the bytes must be read while the file exists, and sender
  // and recipients taken before the connection is reset. Deleting on request is the receiver's
  // duty, and the later checks for an empty temporary folder rest on it.
  bool DeliverMessage(Connection& conn, bool delete_file) override {
    sent.push_back({conn.sender, conn.recipients, base::ReadFileForTest(base::NativePath(conn.message_file))});
    if (delete_file) (void)::unlink(base::NativePath(conn.message_file).c_str());
    ResetConnection(conn, false);
    return true;
  }
  std::vector<Sent> sent;
};

// A notice as Python's email package reads it.
struct Parsed {
  // Parse fills these by position, so the order here must match the order of its reads.
  std::string from, to, subject, date, message_id, body;
};

// Fixture with one domain, one real mailbox that receives the forwards, a fixed clock and a
// neighbour that captures notices. Forwarded mail still reaches the mailbox, so notices and
// forwards can be counted apart.
class NotificationTest : public MailTest {
 protected:
  void SetUp() override {
    MailTest::SetUp();
    AddDomain("example.com");
    AddUser("example.com", "keep");
    clock_.SetWallUnix(1765800000);  // 2025-12-15 12:00:00 UTC
    // The previous neighbour is kept for TearDown and for tests that want notices delivered for
    // real.
    inner_ = SetNeighbours(&capture_);
  }
  void TearDown() override {
    // Must come before the fixture is destroyed, or the installed neighbour would point to a dead
    // capture_.
    SetNeighbours(inner_);
    MailTest::TearDown();
  }

  // Builds the record in memory only; tests that go through DeliverMessage must store it
  // themselves. The callback runs last, so it can override any default, such as emptying the
  // forward list.
  static store::UserRecord Notifier(const std::function<void(store::UserRecord&)>& more) {
    store::UserRecord r;
    r.SetByte(store::user_offset::kAccountType, store::kNotificationAccount);
    r.SetText(store::user_offset::kAliases, store::kAliasesCapacity, "alert");
    r.SetText(no::kAddress, 255, "pager@remote.net");
    // The blanks around the address are deliberate: the forward must arrive although the list
    // entry is padded.
    r.SetText(no::kForwardTo, 255, " keep@example.com ");
    if (more) more(r);
    return r;
  }
  // The body must be in flat form, with its own final CR LF and leading dots already doubled,
  // because only the closing "." line is added. The sender is the envelope's and leaves the From
  // field unchanged.
  Connection Mail(std::string_view body, std::string_view subject = "Server down",
                  std::string_view sender = "<ann@remote.org>") {
    Connection c = Message(std::string(sender), "From: Ann <ann@remote.org>\r\nTo: alert@example.com\r\nSubject: " +
                                                    std::string(subject) + "\r\n\r\n" + std::string(body) + ".\r\n");
    SetRecipients(c, "<alert@example.com>");
    return c;
  }
  // The captured notices from `first` on, read by Python.
  std::vector<Parsed> Parse(size_t first = 0) {
    // Interpreter, script, mode and the output folder added below are the four fixed arguments;
    // the tests on argv.size() further down subtract them to get the number of notices.
    std::vector<std::string> argv = {MAILSUITE_PYTHON, MAILSUITE_NOTICE_READER, "mail"};
    // A new number per call gives each run its own folder, so results of an earlier table row
    // cannot be read by mistake.
    const std::string out = root() + "/py" + std::to_string(++runs_);
    argv.push_back(out);
    for (size_t i = first; i < capture_.sent.size(); ++i) {
      const std::string f = root() + "/notice" + std::to_string(runs_) + "-" + std::to_string(i) + ".eml";
      base::WriteFileForTest(f, capture_.sent[i].bytes);
      argv.push_back(f);
    }
    std::vector<Parsed> parsed;
    if (argv.size() == 4) return parsed;
    std::string printed;
    // EXPECT and not ASSERT, since gtest's fatal assertions need a function that returns void.
    // After a failure the fields read as "<missing>".
    EXPECT_EQ(RunCapturing(argv, &printed), 0) << printed;
    for (size_t n = 0; n < argv.size() - 4; ++n) {
      // The n-th file on the command line yields files named n.field. A marker for an absent file
      // keeps a field that was not written distinct from an empty one.
      auto read = [&](const char* field) {
        const std::string p = out + "/" + std::to_string(n) + "." + field;
        return base::ExistsForTest(p) ? base::ReadFileForTest(p) : std::string("<missing>");
      };
      parsed.push_back({read("from"), read("to"), read("subject"), read("date"), read("message-id"), read("body")});
    }
    return parsed;
  }
  // The total since SetUp, so a test that delivers more than once has to compare with the count
  // taken before.
  size_t Forwards() { return Mailbox("example.com", "keep").size(); }

  // The date line of a notice uses local time; without a fixed zone the expected 12:00:00 would
  // vary with the machine.
  base::ScopedTz tz_{"UTC0"};
  base::ManualClock clock_;
  // Declared after clock_ because it refers to it; members are destroyed in reverse order, so the
  // clock outlives its use.
  base::ScopedClock use_clock_{clock_};
  NoticeCapture capture_;
  Neighbours* inner_ = nullptr;
  int runs_ = 0;
};

// Each row sets up an account, delivers one message and states the notices expected. Rows share
// one fixture, so captures and forwards pile up and are measured from the start of the row.
TEST_F(NotificationTest, NoticeTable) {
  const std::string line48(48, 'x');
  const std::string two = line48 + "\r\n" + line48 + "\r\n";
  const std::string text250 = two + two + line48 + "\r\n";
  // Contains a bare "." line, which would end the notice early if the prefix lines were copied
  // without a second dot.
  base::WriteFileForTest(config() + "/prefix.txt", "P1\r\n.\r\n");
  base::WriteFileForTest(config() + "/holds.xml",
                         "<CONTENTFILTER><F><CONDITION><EXPRESSION>3</EXPRESSION></CONDITION></F></CONTENTFILTER>");
  base::WriteFileForTest(config() + "/fails.xml",
                         "<CONTENTFILTER><F><CONDITION><EXPRESSION>1</EXPRESSION></CONDITION></F></CONTENTFILTER>");
  // Returns a setter for a condition on the subject. The value is captured by copy because the
  // setter is called long after this function's argument is gone.
  auto subject_has = [](std::string value) {
    return [value](store::UserRecord& r) {
      r.SetByte(no::kConditionMode, 2);
      r.SetByte(no::kConditionField, 2);     // Subject
      r.SetByte(no::kConditionOperator, 4);  // contains
      r.SetText(no::kConditionValue, 255, value);
      r.SetBool(no::kWhenMatched, true);
    };
  };
  struct Case {
    const char* reason;
    std::function<void(store::UserRecord&)> set;
    std::string body;
    // The size is also the number of notices expected; bodies runs parallel to it and must have
    // the same length. Both are empty when no notice may go out.
    std::vector<std::string> subjects;
    std::vector<std::string> bodies;
    // The defaults fit sender choice 0: an empty envelope sender, while the From field still shows
    // the message's sender.
    std::string envelope = "<>";
    std::string from = "<ann@remote.org>";
  };
  const Case cases[] = {
      {"mode 0 with F, S and D, no body",
       [](store::UserRecord& r) {
         r.SetBool(no::kWithFrom, true);
         r.SetBool(no::kWithSubject, true);
         r.SetBool(no::kWithDate, true);
       },
       "text\r\n",
       {"Server down"},
       {"F: <ann@remote.org> S: Server down D: 2025-12-15 12:00:00 \r\n"}},
      {"250 characters in pieces of 100, at most 3",
       [](store::UserRecord& r) {
         // 250 bytes in pieces of 100 give 100, 100 and 50, hence three notices; each body ends
         // with one CR LF more than its piece.
         r.SetBool(no::kWithBody, true);
         r.SetI32(no::kPieceSize, 100);
         r.SetByte(no::kMaxNotices, 3);
       },
       text250,
       {"Server down 1/3", "Server down 2/3", "Server down 3/3"},
       {two + "\r\n", two + "\r\n", line48 + "\r\n\r\n"}},
      {"at most 2: the rest is dropped",
       [](store::UserRecord& r) {
         r.SetBool(no::kWithBody, true);
         r.SetI32(no::kPieceSize, 100);
         // Three pieces would be needed but the mark says n/2: the total counts the notices sent,
         // not the pieces the text would fill.
         r.SetByte(no::kMaxNotices, 2);
       },
       text250,
       {"Server down 1/2", "Server down 2/2"},
       {two + "\r\n", two + "\r\n"}},
      {"a short text with at most 5: no mark",
       [](store::UserRecord& r) {
         r.SetBool(no::kWithBody, true);
         r.SetI32(no::kPieceSize, 100);
         r.SetByte(no::kMaxNotices, 5);
       },
       "short text\r\n",
       {"Server down"},
       {"short text\r\n\r\n"}},
      {"subject-only form with a two-line text",
       [](store::UserRecord& r) {
         r.SetBool(no::kWithFrom, true);
         r.SetBool(no::kWithBody, true);
         r.SetI32(no::kPieceSize, 100);
         // The body keeps the text with its line breaks; only the copy in the Subject is
         // flattened.
         r.SetBool(no::kTextAsSubject, true);
       },
       "line one\r\nline two\r\n",
       {"F: <ann@remote.org> line one line two"},
       {"F: <ann@remote.org> line one\r\nline two\r\n\r\n"}},
      {"subject-only: a lone CR becomes a blank too",
       [](store::UserRecord& r) {
         // The lone CR becomes one blank and the CR LF pair also just one, giving "a b c"; the
         // body keeps the CR as it was.
         r.SetBool(no::kWithBody, true);
         r.SetI32(no::kPieceSize, 100);
         r.SetBool(no::kTextAsSubject, true);
       },
       "a\rb\r\nc\r\n",
       {"a b c"},
       {"a\rb\r\nc\r\n\r\n"}},
      {"subject-only with pieces: the mark goes first",
       [](store::UserRecord& r) {
         r.SetBool(no::kWithBody, true);
         r.SetI32(no::kPieceSize, 100);
         r.SetByte(no::kMaxNotices, 3);
         // The mark stands directly before the text with no blank between, unlike the ordinary
         // form, where it follows the subject.
         r.SetBool(no::kTextAsSubject, true);
       },
       text250,
       {"1/3" + line48 + " " + line48, "2/3" + line48 + " " + line48, "3/3" + line48},
       {two + "\r\n", two + "\r\n", line48 + "\r\n\r\n"}},
      {"mode 2, the condition holds", subject_has("down"), "x\r\n", {"Server down"}, {"\r\n"}},
      {"mode 2 inverted, the condition holds: no notice",
       [&](store::UserRecord& r) {
         subject_has("down")(r);
         // Must follow the call above, which sets this flag to true.
         r.SetBool(no::kWhenMatched, false);
       },
       "x\r\n", {}, {}},
      {"mode 2 inverted, the condition fails: a notice",
       [&](store::UserRecord& r) {
         subject_has("nothing like it")(r);
         r.SetBool(no::kWhenMatched, false);
       },
       "x\r\n", {"Server down"}, {"\r\n"}},
      {"mode 1: never", [](store::UserRecord& r) { r.SetByte(no::kConditionMode, 1); }, "x\r\n", {}, {}},
      {"a missing condition file leaves the single condition",
       [&](store::UserRecord& r) {
         subject_has("down")(r);
         r.SetBool(no::kWhenMatched, true);
         r.SetText(no::kConditionFile, 255, "missing.xml");
       },
       "x\r\n", {"Server down"}, {"\r\n"}},
      {"an existing condition file decides over the single condition",
       [&](store::UserRecord& r) {
         subject_has("down")(r);
         r.SetBool(no::kWhenMatched, true);
         // The single condition would hold for "Server down", so the absence of a notice shows
         // that the file alone decided.
         r.SetText(no::kConditionFile, 255, "fails.xml");
       },
       "x\r\n", {}, {}},
      {"the condition file's first filter holds",
       [&](store::UserRecord& r) {
         subject_has("nothing like it")(r);
         r.SetBool(no::kWhenMatched, true);
         r.SetText(no::kConditionFile, 255, "holds.xml");
       },
       "x\r\n", {"Server down"}, {"\r\n"}},
      {"a body condition through the part scan",
       [&](store::UserRecord& r) {
         subject_has("")(r);
         r.SetBool(no::kWhenMatched, true);
         // Replaces the field set by the helper but keeps its "contains" operator. "disk" occurs
         // in the text and not in the subject, so a match can come only from the body.
         r.SetByte(no::kConditionField, 6);
         r.SetText(no::kConditionValue, 255, "disk");
       },
       "the disk is full\r\n", {"Server down"}, {"\r\n"}},
      {"envelope sender 1: the message's",
       [](store::UserRecord& r) { r.SetByte(no::kSenderChoice, 1); }, "x\r\n", {"Server down"}, {"\r\n"},
       "<ann@remote.org>"},
      {"envelope sender 2: the From text, which is also the From field",
       [](store::UserRecord& r) {
         r.SetByte(no::kSenderChoice, 2);
         // The envelope takes the bare address from this text, while the From field keeps the
         // display name as well.
         r.SetText(no::kFromText, 255, "Alerts <alerts@example.com>");
         r.SetText(no::kSubjectText, 255, "Alert: %%Subject%%");
       },
       "x\r\n", {"Alert: Server down"}, {"\r\n"}, "<alerts@example.com>", "Alerts <alerts@example.com>"},
      {"a lone \".\" line arrives whole",
       [](store::UserRecord& r) {
         // The body is given in flat form, so ".." stands for a line "." and "..hidden" for
         // ".hidden". The dots are removed on reading and must be doubled again in the notice, or
         // it would end after "first".
         r.SetBool(no::kWithBody, true);
         r.SetI32(no::kPieceSize, 1000);
       },
       "first\r\n..\r\n..hidden\r\nlast\r\n",
       {"Server down"},
       {"first\r\n.\r\n.hidden\r\nlast\r\n\r\n"}},
      {"head text and prefix lines are stuffed too",
       [](store::UserRecord& r) {
         r.SetBool(no::kWithBody, true);
         r.SetI32(no::kPieceSize, 1000);
         // The expected body shows the order: head text, prefix lines, an empty line, then the
         // message's text.
         r.SetText(no::kHeadText, 255, ".Head");
         r.SetText(no::kPrefixFile, 255, "prefix.txt");
       },
       "b\r\n",
       {"Server down"},
       {".Head\r\nP1\r\n.\r\n\r\nb\r\n\r\n"}},
  };
  for (const Case& c : cases) {
    const size_t first = capture_.sent.size();
    const size_t forwards = Forwards();
    Connection conn = Mail(c.body);
    EXPECT_TRUE(DeliverToNotification(conn, Notifier(c.set))) << c.reason;
    // Checked for every row, including those without a notice, because forwarding does not depend
    // on the condition.
    EXPECT_EQ(Forwards(), forwards + 1) << c.reason << ": always forwarded";
    // Fatal, since the loop below indexes the captures and the expected lists with the same
    // counter.
    ASSERT_EQ(capture_.sent.size() - first, c.subjects.size()) << c.reason;
    const std::vector<Parsed> got = Parse(first);
    ASSERT_EQ(got.size(), c.subjects.size()) << c.reason;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(capture_.sent[first + i].sender, c.envelope) << c.reason;
      EXPECT_EQ(capture_.sent[first + i].recipients, "<pager@remote.net>;") << c.reason;
      EXPECT_EQ(got[i].subject, c.subjects[i]) << c.reason << " #" << i;
      EXPECT_EQ(got[i].body, c.bodies[i]) << c.reason << " #" << i;
      EXPECT_EQ(got[i].from, c.from) << c.reason;
      EXPECT_EQ(got[i].to, "<alert@example.com>") << c.reason << ": the notification account's address";
      EXPECT_NE(got[i].message_id, "") << c.reason;
    }
    EXPECT_TRUE(base::ExistsForTest(conn.message_file)) << c.reason << ": the message stays with its caller";
  }
  // The capture deletes a file only when told to, so an empty folder also proves that each notice
  // was handed over with the order to delete it.
  EXPECT_TRUE(base::FileTreeForTest(temp()).empty()) << "no notice file is left";
  EXPECT_EQ(LogCount("Notification sent to pager@remote.net"), capture_.sent.size());
}

TEST_F(NotificationTest, ForwardedCopyReadsAsTheMessage) {
  Connection conn = Mail("body line\r\n", "Weekly report");
  // Mode 1 suppresses the notice, leaving the forward as the only result.
  EXPECT_TRUE(DeliverToNotification(conn, Notifier([](store::UserRecord& r) { r.SetByte(no::kConditionMode, 1); })));
  const auto box = Mailbox("example.com", "keep");
  ASSERT_EQ(box.size(), 1u);
  const std::string file = root() + "/fwd.eml";
  std::string text = box.begin()->second;
  base::WriteFileForTest(file, text);
  const std::string out = root() + "/fwd";
  std::string printed;
  ASSERT_EQ(RunCapturing({MAILSUITE_PYTHON, MAILSUITE_NOTICE_READER, "mail", out, file}, &printed), 0) << printed;
  EXPECT_EQ(base::ReadFileForTest(out + "/0.subject"), "Weekly report");
  EXPECT_EQ(base::ReadFileForTest(out + "/0.body"), "body line\r\n");
}

// Takes the full path: the account is stored, found by its alias during normal delivery, and its
// notice is delivered to a real mailbox.
TEST_F(NotificationTest, LocalDeliveryReachesTheAccount) {
  SetNeighbours(inner_);  // the real driver for the message itself
  // The notice still comes back through the seam: count the mailbox instead.
  store::UserRecord account = Notifier([](store::UserRecord& r) {
    r.SetText(no::kAddress, 255, "keep@example.com");
    // With no forward list, the single message in the mailbox can only be the notice.
    r.SetText(no::kForwardTo, 255, "");
  });
  ASSERT_TRUE(store::WriteUserRecord(store::LookupDomainIndex("example.com", true), account, -1, false));
  Connection conn = Mail("x\r\n");
  EXPECT_TRUE(DeliverMessage(conn, false));
  EXPECT_EQ(Forwards(), 1u) << "the notice reached keep@example.com";
  SetNeighbours(&capture_);
}

// The notice goes to the account's own alias, so each delivery produces another one nested inside
// it until the depth limit ends the chain.
TEST_F(NotificationTest, AnAccountNotifyingItselfStopsAtTheDepthLimit) {
  SetNeighbours(inner_);
  store::UserRecord account = Notifier([](store::UserRecord& r) {
    r.SetText(no::kAddress, 255, "alert@example.com");
    r.SetText(no::kForwardTo, 255, "");
  });
  ASSERT_TRUE(store::WriteUserRecord(store::LookupDomainIndex("example.com", true), account, -1, false));
  Connection conn = Mail("x\r\n");
  EXPECT_TRUE(DeliverMessage(conn, false));
  EXPECT_EQ(LogCount("Delivery depth 32 reached"), 1u);
  // The notice of the deepest level is also logged as sent, although its delivery is what meets
  // the limit; hence 32 notices but one limit message.
  EXPECT_EQ(LogCount("Notification sent to alert@example.com"), 32u) << "one notice per level";
  EXPECT_TRUE(base::FileTreeForTest(temp()).empty()) << "every notice file is gone";
  SetNeighbours(&capture_);
}

// The IM component stands in as a fake that records each request on its
// pipe in the run folder.
class NotificationIMTest : public NotificationTest {
 protected:
  // The base set-up comes first because it creates the domain that john is added to.
  void SetUp() override {
    NotificationTest::SetUp();
    ASSERT_TRUE(platform::UseRunFolderForTest(root()));
    AddUser("example.com", "john");
    im_ = MailboxDir("example.com", "john") + "/~im";
    ASSERT_TRUE(base::ForceDirectories(im_));
    base::WriteFileForTest(im_ + "/last.dat", "57\r\n");
    // Names this test process, which is certainly running, so the component looks alive to code
    // that checks its pid file.
    base::WriteFileForTest(root() + "/run/" + net::GetComponentServiceName(net::kComponentIm, 0) + ".pid",
                           std::to_string(getpid()));
  }
  void TearDown() override {
    platform::ForgetRunFolderForTest();
    NotificationTest::TearDown();
  }
  // Reads what the Python reader wrote for the n-th element, so the reader must have run in "im"
  // mode before.
  std::string Element(size_t n, const char* field) {
    const std::string p = root() + "/im/" + std::to_string(n) + "." + field;
    return base::ExistsForTest(p) ? base::ReadFileForTest(p) : std::string("<missing>");
  }
  std::string im_;
};

// Returns the i-th 32-bit word in the machine's byte order, or 0 when the request is too short:
// word 1 is bytes 4 to 7 and needs at least 8 bytes.
uint32_t Field(const std::string& request, size_t i) {
  uint32_t v = 0;
  if (request.size() >= 4 * (i + 1)) std::memcpy(&v, request.data() + 4 * i, 4);
  return v;
}

TEST_F(NotificationIMTest, NoticesAsInstantMessages) {
  // Must listen before the delivery, or the request would find nobody on the pipe.
  net::ScriptedPipe component(
      *platform::PipeSocketPath(net::GetComponentServiceName(net::kComponentIm, 0)), 20, "");
  ASSERT_TRUE(component.listening());
  // Subject and text hold "<" and "&", which must be escaped in the pending file, and control
  // characters, which are dropped: the blanks on both sides of the one in the subject remain,
  // hence the two blanks in "c  d".
  Connection conn = Message("<bob@y.example>",
                            "From: Bob <bob@y.example>\r\nSubject: a < b & c \x01 d\r\n\r\n"
                            "body <x> & \x02 y\r\n..\r\n.\r\n");
  SetRecipients(conn, "<alert@example.com>");
  store::UserRecord account = Notifier([](store::UserRecord& r) {
    r.SetText(no::kAddress, 255, "john@example.com");
    r.SetBool(no::kByInstantMessage, true);
    r.SetBool(no::kWithSubject, true);
    r.SetBool(no::kWithBody, true);
    r.SetI32(no::kPieceSize, 1000);
  });
  EXPECT_TRUE(DeliverToNotification(conn, account));
  EXPECT_TRUE(capture_.sent.empty()) << "no e-mail notice";
  EXPECT_TRUE(base::FileTreeForTest(temp()).empty()) << "the notice file is deleted";

  std::string printed;
  ASSERT_EQ(RunCapturing({MAILSUITE_PYTHON, MAILSUITE_NOTICE_READER, "im", root() + "/im", im_ + "/pending.dat"},
                         &printed),
            0)
      << printed;
  EXPECT_EQ(printed, "ok 1\n");
  EXPECT_EQ(Element(0, "from"), "y.example") << "the domain of the notice's From";
  EXPECT_EQ(Element(0, "to"), "john@example.com");
  EXPECT_EQ(Element(0, "subject"), "a < b & c  d") << "the control character is removed";
  EXPECT_EQ(Element(0, "body"), "S: a < b & c  d body <x> &  y\r\n.\r\n\r\n");

  // Wait for the fake component (it serves on its own thread).
  std::vector<std::string> requests;
  // Waits at most 200 times 10 ms, about two seconds; a request that never comes then fails the
  // size check below.
  for (int i = 0; i < 200 && requests.empty(); ++i) {
    requests = component.requests();
    if (requests.empty()) usleep(10000);
  }
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(Field(requests[0], 1), 1281u) << "new instant message";
  EXPECT_EQ(Field(requests[0], 2), 57u) << "the number of last.dat";
}

TEST_F(NotificationIMTest, SendIMNotificationTakesTheFromDomain) {
  // Envelope and From field name different domains, so the expected value shows that the From
  // field is used; its mixed case shows that nothing is lowered.
  Connection conn = Message("<x@z>", "From: \"Ann\" <ann@Sub.Example.NET>\r\nSubject: hi\r\n\r\ntext\r\n.\r\n");
  EXPECT_TRUE(SendIMNotification(conn, "john@example.com;other@example.com", "", false));
  std::string printed;
  ASSERT_EQ(RunCapturing({MAILSUITE_PYTHON, MAILSUITE_NOTICE_READER, "im", root() + "/im", im_ + "/pending.dat"},
                         &printed),
            0)
      << printed;
  EXPECT_EQ(Element(0, "from"), "Sub.Example.NET") << "as the From field writes it";
  EXPECT_EQ(Element(0, "subject"), "hi");
  EXPECT_TRUE(base::ExistsForTest(conn.message_file)) << "kept without DeleteFile";
}

}  // namespace
}  // namespace delivery
