// spam_finish_road_test - the anti-spam finish with its real neighbours:
// sender states in db.so on SQLite (read back by Debian's sqlite3 program),
// challenge-response holding into its folders, the real local delivery for
// the quarantine copy, and every message the finish rewrote read by Python's
// email package (tests/spam_finish_check.py: no defects, the other fields
// and the body bytes as in the original).
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "antispam/challenge/challenge_response.h"
#include "antispam/spam_check.h"
#include "antispam/spam_finish.h"
#include "antispam/spam_settings.h"
#include "base/string_unit.h"
#include "delivery/capture_for_test.h"
#include "delivery/mail_for_test.h"
#include "store/config/db_library.h"
#include "tests/challenge_states_for_test.h"
#include "tests/run_capture.h"

namespace antispam {
namespace {

using delivery::Connection;

const char kLunch[] = "From: Bob <bob@remote.org>\r\nTo: john@example.com\r\nSubject: lunch\r\n\r\nsee you\r\n..dotted\r\n.\r\n";

// What one call of the finish did.
struct Outcome {
  bool result = false, drop = false, held = false;
  bool is_spam = false;
  bool rewritten = false;  // message_file names a new copy
  std::string text;        // the message file after the call
  std::string subject;     // its Subject as Python reads it, "" when untouched
  std::string decoded;     // that Subject decoded
};

// The fields the check leaves for the finish.
struct Verdict {
  bool is_spam = false;
  uint16_t action = 0;
  uint32_t bayes = 0;
  int32_t score = 0;
  bool genuine = false;
  bool outgoing = false;
};

Verdict Spam(uint16_t action) { return {true, action, 9900, 800}; }

class FinishTest : public ChallengeStatesTest {
 protected:
  void SetUp() override {
    MailTest::SetUp();
    AddDomain("example.com");
    john_ = AddUser("example.com", "john;jo");
    AddUser("example.com", "spamtrap");
    settings_.spam_challenge_manual = true;  // held, no challenge message
    settings_.quarantine_address = "spamtrap@example.com";
    ASSERT_NO_FATAL_FAILURE(UseChallengeStates());
    ASSERT_TRUE(base::ForceDirectories(root() + "/spam"));
  }

  size_t HeldFolders() { return base::FileTreeForTest(root() + "/spam/challenge").size(); }

  // The finish on a message of `text` from `sender` to `recipients` with
  // `verdict`; the rewritten message checked by Python against the original.
  Outcome Finish(const Verdict& verdict, std::string_view text = kLunch, const std::string& sender = "<bob@remote.org>",
                 const std::string& recipients = "<john@example.com>", Connection* setup = nullptr) {
    Connection c = Message(sender, text, "in" + std::to_string(++messages_) + ".eml");
    const std::string original = c.message_file;
    if (setup != nullptr) {
      c.local_sender = setup->local_sender;
      c.sender_account = setup->sender_account;
    }
    delivery::SetRecipients(c, recipients);
    c.spam.is_spam = verdict.is_spam;
    c.spam.action = verdict.action;
    c.spam.bayes_value = verdict.bayes;
    c.spam.score = verdict.score;
    c.spam.is_genuine = verdict.genuine;
    c.outgoing = verdict.outgoing;
    Outcome o;
    bool held = true;  // cleared on entry
    o.result = FinishAntiSpam(c, o.drop, held);
    o.held = held;
    o.is_spam = c.spam.is_spam;
    o.rewritten = c.message_file != original;
    o.text = base::ReadFileForTest(base::NativePath(c.message_file));
    if (o.rewritten) {
      EXPECT_FALSE(base::FileExists(original)) << "the old file goes once the copy stands";
      const std::string before = WriteMessage("before.eml", text);
      std::string out;
      EXPECT_EQ(RunCapturing({MAILSUITE_PYTHON, MAILSUITE_SPAM_FINISH_CHECK, base::NativePath(c.message_file), before}, &out), 0) << out;
      const std::vector<std::string> lines = base::SplitTextLines(out);
      EXPECT_EQ(lines.size(), 3u) << out;
      if (lines.size() == 3) {
        EXPECT_EQ(lines[0], "ok");
        o.subject = lines[1];
        o.decoded = lines[2];
      }
    } else {
      EXPECT_EQ(o.text, text) << "a message the finish did not rewrite keeps every byte";
    }
    return o;
  }

  store::UserRecord john_;
  int messages_ = 0;
};

// Actions 1, 2 and 3 and the subject tag, challenge-response off.
TEST_F(FinishTest, ActionsAndTag) {
  struct Case {
    const char* what;
    Verdict verdict;
    std::string tag;  // AddSubjectString
    std::string quarantine;
    bool drop, tagged;
    std::string subject;  // as Python reads it
    size_t quarantined;   // copies in the quarantine mailbox
  } cases[] = {
      {"action 1 tags only", Spam(1), "[Spam]", "spamtrap@example.com", false, true, "[Spam] lunch", 0},
      {"action 2 drops, tags, copies", Spam(2), "[Spam]", "spamtrap@example.com", true, true, "[Spam] lunch", 1},
      {"action 2 without an address", Spam(2), "[Spam]", "", true, true, "[Spam] lunch", 0},
      {"action 3 drops untagged", Spam(3), "[Spam]", "spamtrap@example.com", true, false, "", 0},
      {"not spam", {false, 0, 2000, 0}, "[Spam]", "spamtrap@example.com", false, false, "", 0},
      {"marked genuine", {true, 1, 9900, 800, true}, "[Spam]", "spamtrap@example.com", false, false, "", 0},
      {"the tag's line ends go, its blanks are trimmed", Spam(1), " \r\n[Junk]\r\n ", "", false, true, "[Junk] lunch",
       0},
      {"an expanded variable", Spam(1), "[Spam %%Header To%%]", "", false, true, "[Spam john@example.com] lunch", 0},
      {"an empty tag changes nothing", Spam(1), "", "", false, false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Use([&](SpamSettings& s) {
      s.add_subject_string = c.tag;
      s.quarantine_address = c.quarantine;
    });
    const size_t before = Mailbox("example.com", "spamtrap").size();
    const Outcome o = Finish(c.verdict);
    EXPECT_TRUE(o.result);
    EXPECT_FALSE(o.held);
    EXPECT_EQ(o.drop, c.drop);
    EXPECT_EQ(o.rewritten, c.tagged);
    if (c.tagged) {
      EXPECT_EQ(o.subject, c.subject);
    }
    const std::map<std::string, std::string> trap = Mailbox("example.com", "spamtrap");
    ASSERT_EQ(trap.size(), before + c.quarantined);
    if (c.quarantined > 0) {
      bool found = false;
      for (auto& [name, t] : trap) found |= t.find("Subject: " + c.subject + "\r\n") != std::string::npos;
      EXPECT_TRUE(found) << "the quarantine copy carries the tag";
    }
  }
  const Outcome genuine = Finish({true, 1, 9900, 800, true});
  EXPECT_FALSE(genuine.is_spam) << "a genuine mark clears the spam mark";
  Use([](SpamSettings& s) { s.add_subject = false; });
  EXPECT_FALSE(Finish(Spam(1)).rewritten) << "AddSubject off";
}

// The Subject field's forms: missing, folded, encoded, repeated.
TEST_F(FinishTest, SubjectForms) {
  struct Case {
    const char* what;
    std::string message;
    std::string subject, decoded;
  } cases[] = {
      // The value is tag + " " + "", written as header values are, trimmed.
      {"no Subject: the tag", "From: bob@remote.org\r\n\r\nbody\r\n.\r\n", "[Spam]", "[Spam]"},
      {"folded with a blank", "Subject: lunch\r\n at noon\r\nX-A: 1\r\n\r\nbody\r\n.\r\n", "[Spam] lunch at noon",
       "[Spam] lunch at noon"},
      {"folded with a TAB", "Subject: lunch\r\n\tat noon\r\n\r\nbody\r\n.\r\n", "[Spam] lunch\tat noon",
       "[Spam] lunch\tat noon"},
      {"encoded words stay encoded",
       "Subject: =?utf-8?q?caf=C3=A9?=\r\n =?utf-8?q?_au_lait?=\r\n\r\nbody\r\n.\r\n",
       "[Spam] =?utf-8?q?caf=C3=A9?= =?utf-8?q?_au_lait?=", "[Spam] caf\xC3\xA9 au lait"},
      {"the first of two", "Subject: one\r\nSubject: two\r\n\r\nbody\r\n.\r\n", "", ""},
      {"an empty Subject", "Subject:\r\n\r\nbody\r\n.\r\n", "[Spam]", "[Spam]"},
      {"a multipart body is kept whole",
       "Subject: parts\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\n"
       "Content-Type: text/plain\r\n\r\n..one\r\n--b1\r\nContent-Type: application/octet-stream\r\n"
       "Content-Transfer-Encoding: base64\r\n\r\nAAEC/w==\r\n--b1--\r\n.\r\n",
       "[Spam] parts", "[Spam] parts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.subject.empty()) {
      // Two Subject fields: the first is tagged, the other stays; Python's
      // reader then counts two, so look at the bytes.
      Connection conn = Message("<bob@remote.org>", c.message, "two.eml");
      delivery::SetRecipients(conn, "<john@example.com>");
      conn.spam.is_spam = true;
      conn.spam.action = 1;
      bool drop = false, held = false;
      EXPECT_TRUE(FinishAntiSpam(conn, drop, held));
      const std::string t = base::ReadFileForTest(base::NativePath(conn.message_file));
      EXPECT_NE(t.find("Subject: [Spam] one\r\n"), std::string::npos) << t;
      EXPECT_NE(t.find("\r\n\r\nbody\r\n.\r\n"), std::string::npos) << t;
      continue;
    }
    const Outcome o = Finish(Spam(1), c.message);
    EXPECT_TRUE(o.rewritten);
    EXPECT_EQ(o.subject, c.subject);
    EXPECT_EQ(o.decoded, c.decoded);
    EXPECT_NE(o.text.find("Subject: " + c.subject + "\r\n"), std::string::npos) << "one line: " << o.text;
  }
}

// A sender listed in "spambypass.dat" in the spam folder is left alone:
// no tag, no drop, no challenge.
TEST_F(FinishTest, BypassListedSender) {
  base::WriteFileForTest(root() + "/spam/spambypass.dat", "bob@remote.org\r\n");
  Use([](SpamSettings& s) {
    s.spam_challenge = true;
    s.spam_challenge_marked = true;
  });
  for (uint16_t action : {1, 2, 3}) {
    SCOPED_TRACE(action);
    const Outcome o = Finish(Spam(action));
    EXPECT_TRUE(o.result);
    EXPECT_FALSE(o.drop);
    EXPECT_FALSE(o.held);
    EXPECT_FALSE(o.rewritten);
  }
  EXPECT_EQ(HeldFolders(), 0u);
  EXPECT_EQ(StateOf("bob@remote.org", "john@example.com"), "none");
  EXPECT_TRUE(Mailbox("example.com", "spamtrap").empty());
  // Another sender is handled.
  EXPECT_TRUE(Finish(Spam(1), kLunch, "<eve@remote.org>").held);
}

// The challenge bands select both their ends and nothing past them.
TEST_F(FinishTest, ChallengeBands) {
  struct Case {
    const char* what;
    bool perc, sa_perc;
    uint32_t bayes;
    int32_t score;
    bool held;
  } cases[] = {
      {"Bayes 29.99%", true, false, 2999, 0, false},
      {"Bayes 30.00%, the low end", true, false, 3000, 0, true},
      {"Bayes 90.99%, 90 in whole percent", true, false, 9099, 0, true},
      {"Bayes 91.00%", true, false, 9100, 0, false},
      {"score 1.99", false, true, 0, 199, false},
      {"score 2.00, the low end", false, true, 0, 200, true},
      {"score 3.99, 3 in whole points", false, true, 0, 399, true},
      {"score 4.00", false, true, 0, 400, false},
      {"a negative score", false, true, 0, -250, false},
      {"band off", false, false, 5000, 250, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Use([&](SpamSettings& s) {
      s.spam_challenge = true;
      s.spam_challenge_perc = c.perc;
      s.spam_challenge_genuine = 30;
      s.spam_challenge_spam = 90;
      s.spam_challenge_sa_perc = c.sa_perc;
      s.spam_challenge_sa_genuine = 2;
      s.spam_challenge_sa_spam = 3;
    });
    const std::string sender = "s" + std::to_string(++n) + "@remote.org";
    const Outcome o = Finish({false, 0, c.bayes, c.score}, kLunch, "<" + sender + ">");
    EXPECT_TRUE(o.result);
    EXPECT_EQ(o.held, c.held);
    EXPECT_EQ(o.drop, c.held);
    EXPECT_FALSE(o.rewritten) << "not spam: no tag";
    EXPECT_EQ(StateOf(sender, "john@example.com"), c.held ? "2" : "none");
  }
}

// Which messages challenge-response selects, and what known sender states
// do to the rest.
TEST_F(FinishTest, ChallengeSelection) {
  ASSERT_TRUE(AddChallengeSender("john@example.com", "refused@remote.org", "3"));
  ASSERT_TRUE(AddChallengeSender("john@example.com", "withheld@remote.org", "4"));
  ASSERT_TRUE(AddChallengeSender("john@example.com", "friend@remote.org", "1"));
  struct Case {
    const char* what;
    bool marked, unmarked;
    std::string sender;
    Verdict verdict;
    bool result, drop, held, tagged, is_spam;
  } cases[] = {
      {"marked: spam is held", true, false, "a@remote.org", Spam(1), true, true, true, false, true},
      {"marked: other mail goes on", true, false, "b@remote.org", {}, true, false, false, false, false},
      {"unmarked: other mail is held", false, true, "c@remote.org", {}, true, true, true, false, false},
      {"unmarked: spam only looked up, tagged", false, true, "d@remote.org", Spam(1), true, false, false, true, true},
      {"nothing selected: spam looked up", false, false, "e@remote.org", Spam(1), true, false, false, true, true},
      {"a refused sender's spam", false, false, "refused@remote.org", Spam(1), false, false, false, true, true},
      {"a withheld sender's spam", false, false, "withheld@remote.org", Spam(1), true, true, false, true, true},
      {"a genuine sender's spam is no spam", false, false, "friend@remote.org", Spam(2), true, false, false, false,
       false},
      {"a genuine mark ends it", true, true, "f@remote.org", {true, 1, 9900, 800, true}, true, false, false, false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Use([&](SpamSettings& s) {
      s.spam_challenge = true;
      s.spam_challenge_marked = c.marked;
      s.spam_challenge_unmarked = c.unmarked;
    });
    const Outcome o = Finish(c.verdict, kLunch, "<" + c.sender + ">");
    EXPECT_EQ(o.result, c.result);
    EXPECT_EQ(o.drop, c.drop);
    EXPECT_EQ(o.held, c.held);
    EXPECT_EQ(o.rewritten, c.tagged);
    EXPECT_EQ(o.is_spam, c.is_spam);
  }
  EXPECT_EQ(StateOf("d@remote.org", "john@example.com"), "none") << "a lookup stores nothing";
  EXPECT_EQ(StateOf("e@remote.org", "john@example.com"), "none");

  // Challenges limited to chosen domains (setting 181, mode 1): john's
  // domain has its switch off, so nothing is held.
  delivery::SetSettingForTest(181, 1 | (1 << 2));
  Use([](SpamSettings& s) { s.spam_challenge_marked = true; });
  const Outcome o = Finish(Spam(1), kLunch, "<g@remote.org>");
  EXPECT_FALSE(o.held);
  EXPECT_TRUE(o.rewritten) << "spam that goes on is tagged";
  delivery::SetSettingForTest(181, 0);
}

// Outgoing mail is never held; spam is still tagged; its local sender's
// remote recipients become trusted.
TEST_F(FinishTest, OutgoingNeverHeld) {
  struct Case {
    const char* what;
    bool add_outgoing, local_sender;
    Verdict verdict;
    std::string state;  // of the recipient for john afterwards
  } cases[] = {
      {"spam of a local user", true, true, {true, 1, 9900, 800, false, true}, "1"},
      {"other mail of a local user", true, true, {false, 0, 100, 0, false, true}, "1"},
      {"quarantined spam", true, true, {true, 2, 9900, 800, false, true}, "1"},
      {"SpamChallengeAddOutgoing off", false, true, {true, 1, 9900, 800, false, true}, "none"},
      {"no local sender", true, false, {true, 1, 9900, 800, false, true}, "none"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Use([&](SpamSettings& s) {
      s.spam_challenge = true;
      s.spam_challenge_marked = true;
      s.spam_challenge_unmarked = true;
      s.spam_challenge_add_outgoing = c.add_outgoing;
    });
    Connection setup;
    setup.local_sender = c.local_sender;
    setup.sender_account = john_;
    const std::string rcpt = "r" + std::to_string(++n) + "@remote.org";
    const Outcome o = Finish(c.verdict, kLunch, "<john@example.com>", "<" + rcpt + ">", &setup);
    EXPECT_TRUE(o.result);
    EXPECT_FALSE(o.held);
    EXPECT_EQ(o.drop, c.verdict.action == 2);
    EXPECT_EQ(o.rewritten, c.verdict.is_spam);
    if (c.verdict.is_spam) {
      EXPECT_EQ(o.subject, "[Spam] lunch");
    }
    EXPECT_EQ(StateOf(rcpt, "john@example.com"), c.state);
  }
  EXPECT_EQ(HeldFolders(), 0u);

  // With challenges limited to chosen domains, the sender's own domain
  // decides (mode 1: the domain's switch, byte 878).
  delivery::SetSettingForTest(181, 1 | (1 << 2));
  Connection setup;
  setup.local_sender = true;
  setup.sender_account = john_;
  Use([](SpamSettings& s) { s.spam_challenge_add_outgoing = true; });
  Verdict out;
  out.outgoing = true;
  (void)Finish(out, kLunch, "<john@example.com>", "<off@remote.org>", &setup);
  EXPECT_EQ(StateOf("off@remote.org", "john@example.com"), "none") << "example.com's switch is off";
  AddDomain("on.example", 0, "", [](store::DomainRecord& r) { r[878] = std::byte{1}; });
  const store::UserRecord ann = AddUser("on.example", "ann");
  setup.sender_account = ann;
  (void)Finish(out, kLunch, "<ann@on.example>", "<on@remote.org>", &setup);
  EXPECT_EQ(StateOf("on@remote.org", "ann@on.example"), "1") << "on.example's switch is on";
  delivery::SetSettingForTest(181, 0);
}

// With anti-spam limited to chosen domains and users (setting 188 bit 0),
// the tag needs one recipient inside them; the drop of quarantine and
// delete does not.
TEST_F(FinishTest, TagOnlyWhereAntiSpamApplies) {
  AddDomain("on.example", 0, "", [](store::DomainRecord& r) { r[879] = std::byte{1}; });
  AddUser("on.example", "ann");
  delivery::SetSettingForTest(188, 1 | (1 << 2));  // mode 1: the domain's switch
  struct Case {
    const char* what;
    std::string recipients;
    uint16_t action;
    bool tagged, drop;
  } cases[] = {
      {"a recipient outside", "<john@example.com>", 1, false, false},
      {"a recipient inside", "<ann@on.example>", 1, true, false},
      {"one of two inside", "<john@example.com>;<ann@on.example>", 1, true, false},
      {"quarantine outside: dropped, untagged", "<john@example.com>", 2, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome o = Finish(Spam(c.action), kLunch, "<bob@remote.org>", c.recipients);
    EXPECT_EQ(o.rewritten, c.tagged);
    EXPECT_EQ(o.drop, c.drop);
  }
  delivery::SetSettingForTest(188, 0);
  EXPECT_TRUE(Finish(Spam(1)).rewritten) << "not limited: tagged";
}

// The host's spam counter counts spam that reached the finish, held spam
// too, but not a bypass-listed sender's nor a genuine message.
TEST_F(FinishTest, HostCountsSpam) {
  std::atomic<uint64_t> counter{0};
  EngineState state;
  state.spam_statistics = &counter;
  SetEngineState(state);
  Use([](SpamSettings& s) {
    s.spam_challenge = true;
    s.spam_challenge_marked = true;
  });
  EXPECT_TRUE(Finish(Spam(1)).held);
  EXPECT_EQ(counter.load(), 1u) << "held spam";
  (void)Finish({false, 0, 100, 0}, kLunch, "<other@remote.org>");
  EXPECT_EQ(counter.load(), 1u) << "other mail";
  (void)Finish({true, 1, 9900, 800, true});
  EXPECT_EQ(counter.load(), 1u) << "a genuine mark";
  base::WriteFileForTest(root() + "/spam/spambypass.dat", "listed@remote.org\r\n");
  (void)Finish(Spam(1), kLunch, "<listed@remote.org>");
  EXPECT_EQ(counter.load(), 1u) << "a bypass-listed sender";
  Use([](SpamSettings& s) { s.spam_challenge = false; });
  (void)Finish(Spam(2), kLunch, "<third@remote.org>");
  EXPECT_EQ(counter.load(), 2u) << "quarantined spam";
  SetEngineState({});
}

}  // namespace
}  // namespace antispam
