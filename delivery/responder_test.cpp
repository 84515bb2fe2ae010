/*
 * Drives the automatic replies end to end against a mailbox on disk and judges them by the text
 * that comes out and by the history file left behind. The fixture fixes the date, builds one
 * account, a template and an incoming message. A test then changes the responder byte, the message
 * or a file beside the mailbox, calls Respond, and reads the captured reply only after checking
 * that one came. The last tests go below the replies to the claims themselves, made by many
 * threads and forked processes at once, where the history file is the only state the processes
 * share.
 */
#include "delivery/responder.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "base/clock.h"
#include "base/date_time.h"
#include "base/files/paths.h"
#include "base/files/system_unit.h"
#include "base/string_unit.h"
#include "base/text/mailbox_list.h"
#include "delivery/capture_for_test.h"
#include "delivery/delivery_for_test.h"
#include "store/accounts/groups.h"
#include "store/config/config_for_test.h"
#include "store/log/log.h"

namespace delivery {
namespace {

namespace uo = store::user_offset;

using ReplyCatcher = CapturingNeighbours;

class ResponderTest : public DeliveryTest {
 protected:
  void SetUp() override {
    DeliveryTest::SetUp();
    store::SetMailFolderForTest(root() + "/mail");
    // This comes before any AutoRespond call, so that replies end up in catcher_.messages, which
    // Respond counts and Last reads.
    SetNeighbours(&catcher_);
    // 2026-12-15 12:00 local time.
    clock_.SetWall(std::chrono::system_clock::from_time_t(base::DateTimeToUnixLocal(*base::EncodeDate(2026, 12, 15) + 0.5)));
    account_.SetByte(uo::kAccountType, store::kUserAccount);
    account_.SetText(uo::kName, store::kNameCapacity, "Ann Smith");
    account_.SetText(uo::kAliases, store::kAliasesCapacity, "ann;anna");
    account_.SetText(uo::kMailboxFolder, store::kMailboxFolderCapacity, "example.com\\ann");
    ASSERT_TRUE(base::ForceDirectories(mailbox()));
    ASSERT_TRUE(base::ForceDirectories(config() + "/example.com/autoresp"));
    // The template holds one of each thing the responder must treat specially: a header directive,
    // a line starting with a dot, and a placeholder. ResponderReplyCarriesTheTemplate checks all
    // three.
    base::WriteFileForTest(config() + "/example.com/autoresp/away.txt",
                           "$$SetHeader X-Auto: yes$$\r\nI am away.\r\n.hidden line\r\nAbout: %%Subject%%\r\n");
    conn_.sender = "<bob@remote.org>";
    conn_.message_file = WriteMessage("in.tmp", "From: Bob <bob@remote.org>\r\nTo: ann@example.com\r\n"
                                                "Subject: Lunch\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n"
                                                "Message-Id: <m1@remote.org>\r\n\r\nHi\r\n.\r\n");
  }
  void TearDown() override { DeliveryTest::TearDown(); }

  std::string mailbox() const { return root() + "/mail/example.com/ann"; }
  // Packs both settings into one byte: the mode in the low two bits, the days above them. Mode 3
  // with 7 days gives 3 | 28 = 31. The days must stay at 63 or below, or the cast to a byte drops
  // their high bits. The file argument may also carry a period after a semicolon, as in
  // ActivePeriod.
  void SetResponder(int mode, int days, std::string_view file = "away.txt") {
    account_.SetByte(uo::kRespondWith, static_cast<uint8_t>(mode | (days << 2)));
    account_.SetText(uo::kRespondWithFile, 127, file);
  }
  // The head must end with its own line break: the one added here then forms the blank line that
  // ends the headers. The file name stays the same, so each call replaces the previous message.
  void Message(std::string_view head) {
    conn_.message_file = WriteMessage("in.tmp", std::string(head) + "\r\nHi\r\n.\r\n");
  }
  // Returns how many messages this one call sent, 0 or 1 in these tests, so earlier replies in the
  // same test do not disturb the count. The envelope recipient is fixed; a test that needs another
  // recipient or a reject cause calls AutoRespond itself.
  size_t Respond(RespondMode mode = RespondMode::kReply) {
    size_t before = catcher_.messages.size();
    AutoRespond(conn_, account_, mode, "<ann@example.com>");
    return catcher_.messages.size() - before;
  }
  // Needs at least one captured message, since back() on an empty container is undefined. Check
  // the result of Respond first.
  const ReplyCatcher::Message& Last() { return catcher_.messages.back(); }

  // Must be declared before use_clock_, which takes a reference to it: members are built in this
  // order and destroyed in reverse, so the clock outlives its use.
  base::ManualClock clock_;
  base::ScopedClock use_clock_{clock_};
  ReplyCatcher catcher_;
  store::UserRecord account_;
  Connection conn_;
};

// The reply's From names the account's one mailbox however its name is
// written: a name with a comma or a dot is quoted.
TEST_F(ResponderTest, TheReplysFromIsOneMailboxWhateverTheName) {
  SetResponder(1, 0);
  const struct {
    const char* name;
    const char* from;
  } cases[] = {
      {"Ann Smith", "From: Ann Smith <ann@example.com>\r\n"},
      {"Smith, Ann", "From: \"Smith, Ann\" <ann@example.com>\r\n"},
      {"A. Smith", "From: \"A. Smith\" <ann@example.com>\r\n"},
      {"", "From: <ann@example.com>\r\n"},
  };
  for (const auto& c : cases) {
    account_.SetText(uo::kName, store::kNameCapacity, c.name);
    ASSERT_EQ(Respond(), 1u) << c.name;
    const std::string& t = Last().text;
    EXPECT_NE(t.find(c.from), std::string::npos) << t;
    // Skips the six characters of the field name and its blank, so that only the value up to the
    // line break goes to the list reader.
    const size_t at = t.find("From: ") + 6;
    const auto list = base::ReadMailboxList(t.substr(at, t.find("\r\n", at) - at));
    ASSERT_TRUE(list.ok()) << c.name;
    ASSERT_EQ(list->size(), 1u) << c.name;
    EXPECT_EQ(list->front().local_part + "@" + list->front().domain, "ann@example.com");
  }
}

TEST_F(ResponderTest, ResponderReplyCarriesTheTemplate) {
  SetResponder(1, 0);
  ASSERT_EQ(Respond(), 1u);
  const auto& r = Last();
  // The null sender keeps a failed reply from producing a notice of its own, and it is also one of
  // the senders that ChecksThatStopAReply shows get no answer.
  EXPECT_EQ(r.sender, "<>");
  EXPECT_EQ(r.recipients, "<bob@remote.org>;");
  EXPECT_TRUE(r.delete_file);
  EXPECT_NE(r.text.find("From: Ann Smith <ann@example.com>\r\n"), std::string::npos) << r.text;
  EXPECT_NE(r.text.find("Subject: Re: Lunch\r\n"), std::string::npos) << r.text;
  EXPECT_NE(r.text.find("X-Auto: yes\r\n"), std::string::npos) << r.text;
  // The directive line leaves nothing in the body, which starts right after the blank line. The
  // dot of .hidden line is doubled, because a line starting with a single dot could be taken for
  // the end of the message, and the placeholder has become the original subject.
  EXPECT_NE(r.text.find("\r\n\r\nI am away.\r\n..hidden line\r\nAbout: Lunch\r\n.\r\n"), std::string::npos) << r.text;
  EXPECT_EQ(r.text.find("$$"), std::string::npos) << r.text;
  // Mode 1 keeps no history.
  EXPECT_FALSE(base::ExistsForTest(mailbox() + "/respond.dat"));
}

TEST_F(ResponderTest, ChecksThatStopAReply) {
  struct Case {
    const char* why;
    std::string head;
    std::string sender;
    bool spam;
  };
  const Case cases[] = {
      {"bulk in any case", "Precedence:  BuLk \r\nSubject: x\r\n", "<bob@remote.org>", false},
      {"a spam message", "Subject: x\r\n", "<bob@remote.org>", true},
      {"the null sender", "Subject: x\r\n", "<>", false},
      {"a sender that is no path", "Subject: x\r\n", "<bob@remote.org@x@>", false},
      // RFC 3834 section 2: list mail, junk and other automatic messages.
      {"junk", "Precedence: junk\r\nSubject: x\r\n", "<bob@remote.org>", false},
      {"list", "Precedence: List (sent by a list)\r\nSubject: x\r\n", "<bob@remote.org>", false},
      {"another automatic reply", "Auto-Submitted: auto-replied\r\nSubject: x\r\n", "<bob@remote.org>", false},
      {"a notice", "AUTO-SUBMITTED : Auto-Generated; owner-email=x@y\r\nSubject: x\r\n", "<bob@remote.org>", false},
      {"a List-Id", "List-Id: <news.example.net>\r\nSubject: x\r\n", "<bob@remote.org>", false},
      {"another List- field", "List-Unsubscribe: <mailto:leave@example.net>\r\n", "<bob@remote.org>", false},
      {"a list's mark", "X-BeenThere: news@example.net\r\nSubject: x\r\n", "<bob@remote.org>", false},
      {"this server's own automatic address", "Subject: x\r\n", "<Mailer-Daemon@example.org>", false},
  };
  SetResponder(1, 0);
  for (const Case& c : cases) {
    for (RespondMode mode : {RespondMode::kReply, RespondMode::kReject}) {
      // This row is checked for replies only; every other row must stop a rejection notice as
      // well.
      if (mode == RespondMode::kReject && std::string(c.why) == "a sender that is no path") continue;
      Message(c.head);
      conn_.sender = c.sender;
      conn_.spam.is_spam = c.spam;
      EXPECT_EQ(Respond(mode), 0u) << c.why << " mode " << static_cast<int>(mode);
    }
  }
  // The controls: a person's message, also one that says it is no
  // automatic message, and another precedence, are answered.
  conn_.spam.is_spam = false;
  for (const char* head :
       {"Subject: x\r\n", "Precedence: first-class\r\n", "Auto-Submitted: No\r\n", "X-List: not a List- field\r\n"}) {
    Message(head);
    conn_.sender = "<bob@remote.org>";
    EXPECT_EQ(Respond(), 1u) << head;
  }
  // A reply is itself automatic: another responder of this server that
  // receives it gives no further reply.
  ASSERT_EQ(Respond(), 1u);
  // A copy of the reply's text, which now serves as the next incoming message.
  const std::string reply = Last().text;
  EXPECT_NE(reply.find("\r\nAuto-Submitted: auto-replied\r\n"), std::string::npos) << reply;
  conn_.message_file = WriteMessage("reply.tmp", reply);
  // The null sender alone would already stop an answer. The second call, under bob's address,
  // shows that the Auto-Submitted header is enough by itself.
  conn_.sender = "<>";
  EXPECT_EQ(Respond(), 0u) << "an automatic reply answered";
  conn_.sender = "<bob@remote.org>";
  EXPECT_EQ(Respond(), 0u) << "an automatic reply under a sender answered";
}

TEST_F(ResponderTest, HistoryByModeAndDays) {
  const std::string history = mailbox() + "/respond.dat";
  // Mode 2: once per correspondent until the line goes.
  SetResponder(2, 0);
  EXPECT_EQ(Respond(), 1u);
  // 46371 is the day number of the fixture's date, 15 December 2026. Comparing the whole file also
  // shows that nothing else was written.
  EXPECT_EQ(base::ReadFileForTest(history), "<bob@remote.org>;" + std::to_string(46371) + "\r\n");
  EXPECT_EQ(Respond(), 0u);
  // The history stores the address in lower case, so another spelling of the same address meets
  // the same line.
  conn_.sender = "<Carol@Remote.org>";
  EXPECT_EQ(Respond(), 1u) << "another correspondent";
  EXPECT_NE(base::ReadFileForTest(history).find("<carol@remote.org>;46371\r\n"), std::string::npos);
  // Leaves carol's line and drops bob's, which is all it takes for bob to be answered again.
  base::WriteFileForTest(history, "<carol@remote.org>;46371\r\n");
  conn_.sender = "<bob@remote.org>";
  EXPECT_EQ(Respond(), 1u) << "line removed";

  // Mode 3 with 7 days: again from day n + 7 on.
  SetResponder(3, 7);
  // 46365 + 7 = 46372 is still after today's 46371, so the line blocks. One day earlier, 46364 + 7
  // = 46371, the period is over and a reply goes out.
  base::WriteFileForTest(history, "<bob@remote.org>;46365\r\n");  // 6 days ago
  EXPECT_EQ(Respond(), 0u);
  base::WriteFileForTest(history, "<bob@remote.org>;46364\r\n");  // 7 days ago
  EXPECT_EQ(Respond(), 1u);
  // The comparison is exact: the old line is replaced and not joined by a second one for the same
  // address.
  EXPECT_EQ(base::ReadFileForTest(history), "<bob@remote.org>;46371\r\n") << "the line takes today";
  // A line without a day blocks like mode 2; 0 days answers every time.
  base::WriteFileForTest(history, "<bob@remote.org>;\r\n");
  EXPECT_EQ(Respond(), 0u);
  base::WriteFileForTest(history, "<bob@remote.org>;0\r\n");
  EXPECT_EQ(Respond(), 0u);
  // With 0 days even a line dated today holds nothing back, so both calls answer.
  SetResponder(3, 0);
  base::WriteFileForTest(history, "<bob@remote.org>;46371\r\n");
  EXPECT_EQ(Respond(), 1u);
  EXPECT_EQ(Respond(), 1u);
}

TEST_F(ResponderTest, NoRespondPatterns) {
  struct Case {
    const char* line;
    const char* sender;
    bool excluded;
  };
  const Case cases[] = {
      {"remote.org;other.net", "<bob@remote.org>", true},
      {"remote.org;other.net", "<x@OTHER.net>", true},
      {"*@remote.org", "<bob@remote.org>", true},
      {"bob@remote.org", "<bobby@remote.org>", false},
      {"b?b@remote.org", "<bob@remote.org>", true},
      {"@remote.org", "<bob@remote.org>", true},  // a domain pattern
      {"*.remote.org", "<bob@remote.org>", false},
      {"*.remote.org", "<bob@mx.remote.org>", true},
      {"# remote.org", "<bob@remote.org>", false},  // a comment excludes nothing
      {"", "<bob@remote.org>", false},
  };
  SetResponder(1, 0);
  for (const Case& c : cases) {
    base::WriteFileForTest(mailbox() + "/norespond.dat", std::string(c.line) + "\r\n");
    // The check is asked directly and then through a whole reply, so a failure tells whether the
    // pattern or its use by AutoRespond is at fault. The file changes for each case, so an answer
    // must follow its present content.
    EXPECT_EQ(IsNoRespondSender(c.sender, account_), c.excluded) << c.line << " / " << c.sender;
    conn_.sender = c.sender;
    EXPECT_EQ(Respond(), c.excluded ? 0u : 1u) << c.line << " / " << c.sender;
  }
}

TEST_F(ResponderTest, ActivePeriod) {
  struct Case {
    const char* period;
    bool answered;
  };
  // Today is 2026/12/15 and both ends count: the period that starts and ends today is active. The
  // ends are not alike when left open: a missing start is no limit, while a missing or unreadable
  // end stops the reply.
  const Case cases[] = {
      {"2026/12/01-2026/12/31", true},
      {"2026/12/15-2026/12/15", true},
      {"2026/12/16-2026/12/31", false},  // starts tomorrow
      {"2026/12/01-2026/12/14", false},  // ended yesterday
      {"2026/12/01-", false},            // no end date stops every reply
      {"2026/12/01-never", false},
      {"-2026/12/31", true},
  };
  for (const Case& c : cases) {
    SetResponder(1, 0, std::string("away.txt;") + c.period);
    EXPECT_EQ(Respond(), c.answered ? 1u : 0u) << c.period;
  }
}

TEST_F(ResponderTest, OnlyWhenToNamesTheAccount) {
  SetResponder(1, 0);
  // With this byte set the To header decides. Tests that leave it unset are answered even when the
  // message has no To line, as the controls in ChecksThatStopAReply are.
  account_.SetByte(1292, 1);
  struct Case {
    const char* to;
    bool answered;
  };
  const Case cases[] = {
      {"Ann <anna@example.com>", true},  // a second alias
      {"ANN@Example.COM", true},
      {"carl@example.com", false},  // reached by Cc
      {"ann@example.org", false},   // another domain
  };
  for (const Case& c : cases) {
    Message(std::string("To: ") + c.to + "\r\nSubject: x\r\n");
    EXPECT_EQ(Respond(), c.answered ? 1u : 0u) << c.to;
  }
}

// "Only when To names the account" reads the account's aliases as the
// store does (IsAliasMemberOf): an alias is the account's also through a
// group its list names that holds the alias's address in the domain; not
// through a group that holds only the bare alias (groups hold addresses),
// nor one that holds neither.
TEST_F(ResponderTest, OnlyWhenToNamesTheAccountThroughAGroupAsTheStoreDoes) {
  base::WriteFileForTest(config() + "/groups.dat",
                         "[byaddress]\r\nold.ann@example.com\r\n\r\n"
                         "[bare]\r\nannie\r\n\r\n"
                         "[neither]\r\nformer@other.org\r\n");
  account_.SetText(uo::kAliases, store::kAliasesCapacity, "ann;[byaddress];[bare];[neither]");
  SetResponder(1, 0);
  account_.SetByte(1292, 1);
  const std::string aliases = "ann;[byaddress];[bare];[neither]";
  ASSERT_TRUE(store::IsAliasMemberOf("old.ann", aliases, "example.com")) << "the store's answer";
  ASSERT_FALSE(store::IsAliasMemberOf("annie", aliases, "example.com")) << "the store's answer";
  struct Case {
    const char* to;
    bool answered;
    const char* reason;
  };
  const Case cases[] = {
      {"ann@example.com", true, "the plain alias"},
      {"Old.Ann@example.com", true, "the group holds the address"},
      {"annie@example.com", false, "the group holds only the bare alias"},
      {"former@example.com", false, "the group holds the address in another domain only"},
      {"carl@example.com", false, "in no list and no group"},
  };
  for (const Case& c : cases) {
    Message(std::string("To: ") + c.to + "\r\nSubject: x\r\n");
    EXPECT_EQ(Respond(), c.answered ? 1u : 0u) << c.to << " (" << c.reason << ")";
  }
}

TEST_F(ResponderTest, SubjectPrefixesAreNotDoubledAndReceiptsGoToTheirAddress) {
  struct Case {
    int mode;
    const char* head;
    const char* to;       // "" = no reply
    const char* subject;  // the reply's subject line
  };
  // Mode 1 answers the Reply-To address if there is one, otherwise the sender. Mode 0 answers only
  // a message that asks for a receipt, at the address it names, which comes out in angle brackets
  // even when written without them. A prefix already there counts in any case and without a blank
  // after it, and is left as written.
  const Case cases[] = {
      {1, "Subject: RE: Lunch\r\n", "<bob@remote.org>;", "Subject: RE: Lunch\r\n"},
      {1, "Subject: re:Lunch\r\n", "<bob@remote.org>;", "Subject: re:Lunch\r\n"},
      {1, "Subject: Lunch\r\nReply-To: Team <team@remote.org>\r\n", "<team@remote.org>;", "Subject: Re: Lunch\r\n"},
      {0, "Subject: Lunch\r\nReturn-Receipt-To: <rr@remote.org>\r\n", "<rr@remote.org>;",
       "Subject: Return Receipt: Lunch\r\n"},
      {0, "Subject: return receipt: Lunch\r\nReturn-Receipt-To: rr@remote.org\r\n", "<rr@remote.org>;",
       "Subject: return receipt: Lunch\r\n"},
      {0, "Subject: Lunch\r\n", "", ""},  // no receipt asked for
  };
  for (const Case& c : cases) {
    SetResponder(c.mode, 0);
    Message(c.head);
    size_t n = Respond();
    if (*c.to == '\0') {
      EXPECT_EQ(n, 0u) << c.head;
      continue;
    }
    ASSERT_EQ(n, 1u) << c.head;
    EXPECT_EQ(Last().recipients, c.to) << c.head;
    EXPECT_NE(Last().text.find(c.subject), std::string::npos) << Last().text;
    EXPECT_EQ(Last().text.find("Subject: Re: Re"), std::string::npos);
  }
  // The receipt's body.
  SetResponder(0, 0);
  Message("Subject: Lunch\r\nReturn-Receipt-To: <rr@remote.org>\r\nMessage-Id: <m9@remote.org>\r\n");
  ASSERT_EQ(Respond(), 1u);
  const std::string& t = Last().text;
  EXPECT_NE(t.find("\r\nA message which requested delivery confirmation recently arrived at this server.\r\n\r\n"),
            std::string::npos) << t;
  EXPECT_NE(t.find("\r\nMessage-Id: <m9@remote.org>\r\n"), std::string::npos) << t;
  EXPECT_NE(t.find("\r\nMessage Recipient: <ann@example.com>\r\n.\r\n"), std::string::npos) << t;
  EXPECT_NE(t.find("From: Ann Smith <ann@example.com>\r\n"), std::string::npos) << t;
}

// The Reply-To (and a receipt's Return-Receipt-To) is read by the shared
// address-list reader: an address that decodes to a line break gets no
// reply, no line in the history and no log line of a reply; a readable one
// is answered.
TEST_F(ResponderTest, AReplyAddressWithALineBreakGetsNoReply) {
  std::vector<std::string> log;
  // The sink writes into the local log by reference, so the previous sink has to be put back
  // before log goes away.
  const store::LogSink previous = store::SetLogSink([&](const store::LogLine& l) { log.push_back(l.text); });
  const std::string history = mailbox() + "/respond.dat";
  struct Case {
    int mode;
    const char* head;
    const char* to;  // "" = no reply
  } cases[] = {
      {2, "Reply-To: =?utf-8?q?eve@evil.example=0D=0ABcc:_x@y?=\r\n", ""},
      {2, "Reply-To: =?utf-8?q?eve@evil.example=0D=0A?=\r\n", ""},
      {2, "Reply-To: =?utf-8?q?eve@evil.example=0A?=\r\n", ""},
      {0, "Return-Receipt-To: =?utf-8?q?eve@evil.example=0D=0ABcc:_x@y?=\r\n", ""},
      {2, "Reply-To: Eve <eve@evil.example>\r\n", "<eve@evil.example>;"},
      {2, "Reply-To: =?utf-8?q?carl@evil.example?=\r\n", "<carl@evil.example>;"},  // an encoded address
  };
  for (const Case& c : cases) {
    SetResponder(c.mode, 0);
    (void)::unlink(history.c_str());
    log.clear();
    Message(std::string("Subject: Lunch\r\n") + c.head);
    const size_t n = Respond();
    if (*c.to == '\0') {
      EXPECT_EQ(n, 0u) << c.head;
      EXPECT_FALSE(base::ExistsForTest(history)) << c.head << ": " << base::ReadFileForTest(history);
      for (const std::string& l : log) EXPECT_EQ(l.find("Reply to"), std::string::npos) << c.head << ": " << l;
      continue;
    }
    ASSERT_EQ(n, 1u) << c.head;
    EXPECT_EQ(Last().recipients, c.to) << c.head;
    EXPECT_EQ(base::ReadFileForTest(history), std::string(c.to, std::strlen(c.to) - 1) + ";46371\r\n");
  }
  store::SetLogSink(previous);
}

TEST_F(ResponderTest, TemplateNamesStayInTheDomainFolder) {
  base::WriteFileForTest(root() + "/secret.txt", "SECRET CONTENT\r\n");
  for (std::string name : {root() + "/secret.txt", std::string("../../secret.txt"), std::string("..\\secret.txt"),
                           std::string("C:\\secret.txt"), std::string("missing.txt")}) {
    SetResponder(1, 0, name);
    // A name that leads out of the folder, or to no file, costs the reply its template text but
    // not the reply itself.
    ASSERT_EQ(Respond(), 1u) << name;
    const std::string& t = Last().text;
    EXPECT_EQ(t.find("SECRET"), std::string::npos) << name;
    EXPECT_TRUE(t.ends_with("\r\n\r\n\r\n.\r\n") || t.ends_with("\r\n\r\n.\r\n")) << name << "\n" << t;
  }
  EXPECT_EQ(ResponderTemplatePath("example.com", "away.txt"), config() + "/example.com/autoresp/away.txt");
  // The domain is checked like the file name; an empty path is the refusal.
  EXPECT_EQ(ResponderTemplatePath("../x", "away.txt"), "");
}

TEST_F(ResponderTest, RejectionNoticeByCause) {
  conn_.sender = "<bob@remote.org>";
  Message("Subject: Big one\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n");
  const uint8_t kind_before = account_.GetByte(uo::kAccountType);
  AutoRespond(conn_, account_, RespondMode::kReject, "<anna@example.com>", RejectCause::kMailboxFull);
  AutoRespond(conn_, account_, RespondMode::kReject, "<anna@example.com>", RejectCause::kMessageTooLarge);
  ASSERT_EQ(catcher_.messages.size(), 2u);
  // The notice comes from MAILER-DAEMON and not from the account, but the caller's record must
  // come back with its account type unchanged.
  EXPECT_EQ(account_.GetByte(uo::kAccountType), kind_before);
  const std::string& full = catcher_.messages[0].text;
  const std::string& large = catcher_.messages[1].text;
  EXPECT_EQ(catcher_.messages[0].recipients, "<bob@remote.org>;");
  EXPECT_NE(full.find("From: Mail Delivery Subsystem <MAILER-DAEMON@example.com>\r\n"), std::string::npos) << full;
  EXPECT_NE(full.find("Subject: Delivery unsuccessful: Mailbox has exceeded the limit\r\n"), std::string::npos);
  EXPECT_NE(full.find("\r\n<ann@example.com>\r\n\r\nThe size of this mailbox has exceeded the mailbox limit\r\n"),
            std::string::npos) << full;
  // The original's headers run straight into the closing dot line, so its body, Hi, is not sent
  // back.
  EXPECT_NE(full.find("\r\nSubject: Big one\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n.\r\n"), std::string::npos);
  EXPECT_NE(large.find("Subject: Delivery unsuccessful: The message is too long\r\n"), std::string::npos) << large;
  EXPECT_NE(large.find("The size of the message exceeded the message size limit\r\n"), std::string::npos);
}

TEST_F(ResponderTest, EightThreadsKeepEveryHistoryLine) {
  SetResponder(2, 0);
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Each call has its own Connection, while the message file and account_ are shared by all
        // threads, so answering must not change either.
        Connection c;
        c.message_file = conn_.message_file;
        // Every correspondent twice: the second must not be answered.
        c.sender = "<s" + std::to_string(t) + "_" + std::to_string(i % (kEach / 2 + 1)) + "@remote.org>";
        AutoRespond(c, account_, RespondMode::kReply, "<ann@example.com>");
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> lines;
  for (const std::string& line : base::SplitTextLines(base::ReadFileForTest(mailbox() + "/respond.dat"))) {
    // The set refuses a line it already holds, so a correspondent noted twice on the same day is
    // reported by its line.
    if (!line.empty()) {
      EXPECT_TRUE(lines.insert(line).second) << "twice: " << line;
    }
  }
  // 25 / 2 + 1 = 13, so i runs through 0 to 12 and then 0 to 11 again: 13 different addresses per
  // thread, 8 * 13 = 104 in all. Fewer lines than that means one thread overwrote another's line.
  const size_t distinct = kThreads * (kEach / 2 + 1);
  EXPECT_EQ(lines.size(), distinct);
  EXPECT_EQ(catcher_.messages.size(), distinct) << "one reply per correspondent";
  // No temporary file left beside the history.
  for (const auto& [name, content] : base::FileTreeForTest(mailbox())) EXPECT_EQ(name, "/respond.dat");
}

// Eight processes, two threads each, claim 30 correspondents at once
// through `claim`: each is claimed exactly once, and `history` notes every
// claim.
void ClaimTogether(const std::function<bool(const std::string&)>& claim, const std::string& history) {
  constexpr int kProcesses = 8, kThreads = 2, kCorrespondents = 30;
  int claims[2];
  // The pipe must exist before the forks so that the children inherit it. It is how they report
  // their claims, since their memory is not the parent's.
  ASSERT_EQ(pipe(claims), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    // The threads are started only inside the child, after the fork, because a fork carries over
    // just the thread that calls it.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(claims[0]);
      // An expectation that fails in a child would not reach the parent's test result, so trouble
      // is kept here and passed on as the exit status.
      std::atomic<bool> failed{false};
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          for (int i = 0; i < kCorrespondents; ++i) {
            // Every thread tries all 30 addresses but starts at a different place: p = 1, t = 1
            // starts at (0 + 7 + 3) % 30 = 10. Each address is thus tried 16 times, by 8 processes
            // with 2 threads each.
            const std::string address = "<c" + std::to_string((i + p * 7 + t * 3) % kCorrespondents) + "@remote.org>";
            if (!claim(address)) continue;
            const std::string line = address + "\n";
            // A line is at most 17 bytes, far below the size up to which POSIX keeps a pipe write
            // whole, so lines from different processes cannot mix.
            if (write(claims[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) failed = true;
          }
        });
      }
      for (auto& th : threads) th.join();
      // Leaves without running the test framework's exit code or the fixture's destructors, which
      // belong to the parent.
      _exit(failed ? 2 : 0);
    }
    children.push_back(pid);
  }
  // The parent has to give up its own write end, or the read loop would never see the end of the
  // pipe and would wait forever.
  close(claims[1]);
  std::string told;
  char buffer[4096];
  // Reads until every child has closed its end. Doing this before waitpid means that no child can
  // hang on a full pipe while the parent waits for it.
  for (ssize_t n; (n = read(claims[0], buffer, sizeof buffer)) > 0;) told.append(buffer, static_cast<size_t>(n));
  close(claims[0]);
  for (pid_t pid : children) {
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // A multiset keeps repeats, so a count of 0 shows a correspondent nobody claimed and 2 or more
  // shows a double claim.
  std::multiset<std::string> claimed;
  for (const std::string& line : base::SplitTextLines(told)) {
    if (!line.empty()) claimed.insert(line);
  }
  for (int i = 0; i < kCorrespondents; ++i) {
    const std::string address = "<c" + std::to_string(i) + "@remote.org>";
    EXPECT_EQ(claimed.count(address), 1u) << address << " was claimed " << claimed.count(address) << " times, want once";
  }
  // The history must agree with the claims told through the pipe: 30 lines that are not empty, one
  // for each correspondent.
  size_t lines = 0;
  for (const std::string& line : base::SplitTextLines(base::ReadFileForTest(history))) lines += !line.empty();
  EXPECT_EQ(lines, static_cast<size_t>(kCorrespondents)) << "a claim is missing from the history";
}

// Hosts that share an installation answer for one mailbox at once: each
// correspondent is claimed by exactly one of them, and the history keeps
// every claim.
TEST_F(ResponderTest, EightProcessesClaimEachCorrespondentOnce) {
  SetResponder(2, 0);
  // The mode and days passed here match the byte set above: mode 2, one claim per correspondent
  // with no period.
  ClaimTogether([&](const std::string& address) { return ClaimResponse(address, account_, 2, 0); },
                mailbox() + "/respond.dat");
}

// The same for the answers of the rules (ClaimAnswer on a history file of
// their own): one answer per correspondent in the period, whoever claims.
TEST_F(ResponderTest, EightProcessesClaimEachRuleAnswerOnce) {
  const std::string history = mailbox() + "/ruleanswers.dat";
  ClaimTogether([&](const std::string& address) { return ClaimAnswer(history, address, 7); }, history);
  // The claims were made in the children and the parent made none itself, so this refusal can only
  // come from the history file.
  EXPECT_FALSE(ClaimAnswer(history, "<C0@Remote.org>", 7)) << "the same address in another spelling";
  EXPECT_TRUE(ClaimAnswer(history, "<c0@remote.org>", 0)) << "a period of 0 days holds nothing back";
  // The null sender and an empty history path are both refused: without an address to note or a
  // place to note it, no claim can be held.
  EXPECT_FALSE(ClaimAnswer(history, "<>", 7));
  EXPECT_FALSE(ClaimAnswer("", "<c1@remote.org>", 7)) << "no history: no answer";
}

}  // namespace
}  // namespace delivery
