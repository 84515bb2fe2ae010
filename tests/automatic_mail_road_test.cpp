// automatic_mail_road_test - mail that goes round between the mailboxes of
// an installation and mailboxes elsewhere, in cycles, as an installation
// whose users' mail is fetched from outside sees it: what the outgoing
// queue holds is taken out and put into the mailboxes elsewhere (with the
// Return-Path the server that stores it writes), and the mailboxes that a
// remote account fetches are downloaded through the real download delivery
// (its content checks and rule files) into the real local delivery, lists
// included. Outside responders answer as the test says.
//
// Each case starts with one posting or one message and runs kCycles
// cycles: rules that answer, rules that refuse, lists and responders must
// make a bounded number of messages (at most one answer per member or
// account), and a list posts no answer and no notice.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/files/paths.h"
#include "base/string_unit.h"
#include "base/test_support.h"
#include "base/text/mime.h"
#include "delivery/download/download_delivery.h"
#include "delivery/lists/list_for_test.h"
#include "net/mailbox_client.h"
#include "store/accounts/account_record.h"
#include "store/domains/remote_accounts.h"

namespace delivery {
namespace {

namespace lo = list_field;

constexpr int kCycles = 6;

// A message as a queue file holds it: the envelope and the flat message.
struct Queued {
  std::string sender;                   // bare, "" for "<>"
  std::vector<std::string> recipients;  // bare, lower case
  std::string message;                  // dot-stuffed, ending "\r\n.\r\n"
};

std::string Bare(std::string_view address) {
  std::string a = base::Trim(address);
  const size_t notify = a.find(" NOTIFY=");
  if (notify != std::string::npos) a.erase(notify);
  return base::LowerAscii(base::NormalizeAddress(a, true));
}

Queued ParseQueueFile(const std::string& text) {
  Queued q;
  size_t pos = 0;
  bool from_seen = false;
  for (;;) {
    const size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) break;
    const std::string_view line(text.data() + pos, end - pos);
    if (!from_seen && line.starts_with("From: ")) {
      from_seen = true;
      q.sender = Bare(line.substr(6));
    } else if (from_seen && line.starts_with("To: ")) {
      q.recipients.push_back(Bare(line.substr(4)));
    } else if (from_seen || !(line.starts_with("LISTFILE=") || line.starts_with("ENVID=") ||
                              line.starts_with("RET=") || line.starts_with("Host: "))) {
      break;
    }
    pos = end + 2;
  }
  q.message = text.substr(pos);
  return q;
}

// The value of the first header field `name` ("Subject") of a flat message.
std::string HeaderValue(const std::string& message, std::string_view name) {
  const std::string head = message.substr(0, message.find("\r\n\r\n"));
  size_t pos = 0;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    const std::string line = head.substr(pos, end - pos);
    const size_t colon = line.find(':');
    if (colon != std::string::npos && base::EqualsNoCase(line.substr(0, colon), name)) {
      return base::Trim(line.substr(colon + 1));
    }
    pos = end + 2;
  }
  return {};
}

// How a mailbox elsewhere answers what it gets.
enum class Outside {
  kPerson,              // keeps it
  kMarkingResponder,    // answers mail without Auto-Submitted, marked, from "<>"
  kCarelessResponder,   // answers everything, unmarked, from its own address
};

class MailCycleTest : public ListTest {
 protected:
  static constexpr size_t kForwards = 3000;

  void SetUp() override {
    ListTest::SetUp();
    recorder_.forward = true;
    recorder_.forward_limit = kForwards;
    SetSettingForTest(142, 1);  // rule files on
  }

  // A user of example.com whose mail waits at `outside` and is fetched by a
  // remote account, with `rules` as its mailbox's rule file.
  void FetchedUser(const std::string& alias, const std::string& outside, const std::string& rules) {
    AddUser("example.com", alias, [](store::UserRecord& r) { r.SetU16(store::user_offset::kAntiSpamIndex, 1); });
    base::WriteFileForTest(MailboxDir("example.com", alias) + "/filter.dat", rules);
    store::RemoteAccountRecord ra;
    ra.SetText(0, 63, alias);
    ra.SetText(64, 191, alias + "@example.com");
    fetched_[outside] = ra;
  }

  // A rule file that answers every message of a person with a custom text
  // from `from` ("F:%%Sender_Email%%").
  static std::string AnswerRule(const std::string& from) {
    return "1(M:From:+" + from + "%0D%0ASubject:+Re%3A+your+mail%0D%0A%0D%0AThanks, F:%%Sender_Email%%) *\r\n";
  }

  // A message that waits at the mailbox `to` elsewhere.
  void Waiting(const std::string& to, const std::string& return_path, const std::string& header) {
    elsewhere_[to].push_back("Return-Path: <" + return_path + ">\r\n" + header + "\r\nhello\r\n.\r\n");
  }

  // Lists and messages posted by local delivery from outside.
  void Deliver(const std::string& sender, const std::string& to, const std::string& text) {
    Connection c = Message(sender, text, "in" + std::to_string(++sent_) + ".eml");
    SetRecipients(c, to);
    EXPECT_TRUE(delivery::DeliverMessage(c, false));
    WaitForListThreads();
  }

  // One cycle: the fetched mailboxes are downloaded, then the queue is
  // emptied into the mailboxes elsewhere (and their responders answer).
  void Cycle() {
    std::map<std::string, std::vector<std::string>> waiting;
    waiting.swap(elsewhere_);
    for (auto& [address, messages] : waiting) {
      auto account = fetched_.find(address);
      if (account == fetched_.end()) {
        elsewhere_[address].insert(elsewhere_[address].end(), messages.begin(), messages.end());
        continue;
      }
      for (const std::string& m : messages) {
        net::ClientConnection c;
        c.account = account->second;
        c.file_name = WriteMessage("dl" + std::to_string(++downloads_) + ".tmp", m);
        (void)DeliverDownloadedMessage(c, false, net::RunMode::kDownload);
        WaitForListThreads();
      }
    }
    for (auto& [name, text] : Queue()) {
      ASSERT_EQ(::unlink((root() + "/queue" + name).c_str()), 0) << name;
      const Queued q = ParseQueueFile(text);
      sent_out_.push_back(q);
      if (q.message.find("\r\nX-BeenThere: list@example.com\r\n") != std::string::npos ||
          q.message.starts_with("X-BeenThere: list@example.com\r\n")) {
        ++postings_;
      }
      for (const std::string& to : q.recipients) {
        ++queued_;
        if (HeaderValue(q.message, "Subject") == "Re: your mail") ++rule_answers_;
        if (q.message.find("message cannot be accepted") != std::string::npos) ++notices_;
        elsewhere_[to].push_back("Return-Path: <" + q.sender + ">\r\n" + q.message);
        Answer(to, q.message);
      }
    }
  }

  // The responder of the mailbox `to` elsewhere answers `message` at its
  // From address, as it is set to.
  void Answer(const std::string& to, const std::string& message) {
    auto kind = outside_.find(to);
    if (kind == outside_.end() || kind->second == Outside::kPerson) return;
    const bool marked = kind->second == Outside::kMarkingResponder;
    if (marked && !HeaderValue(message, "Auto-Submitted").empty()) return;
    const std::string from = Bare(HeaderValue(message, "From"));
    if (from.empty()) return;
    ++responder_answers_;
    Waiting(from, marked ? "" : to,
            "From: " + to + "\r\nTo: " + from + "\r\n" + (marked ? "Auto-Submitted: auto-replied\r\n" : "") +
                "Subject: away\r\n");
  }

  void Run() {
    for (int i = 0; i < kCycles; ++i) Cycle();
    ASSERT_LT(recorder_.batches.size(), kForwards) << "local delivery was stopped: a loop";
  }

  std::map<std::string, store::RemoteAccountRecord> fetched_;
  std::map<std::string, std::vector<std::string>> elsewhere_;
  std::map<std::string, Outside> outside_;
  std::vector<Queued> sent_out_;  // every queue file, as it was taken out
  int sent_ = 0;
  int downloads_ = 0;
  size_t queued_ = 0;          // messages (per recipient) the queue sent out
  size_t postings_ = 0;        // list postings sent out
  size_t rule_answers_ = 0;    // rule answers sent out
  size_t notices_ = 0;         // rejection notices sent out
  size_t responder_answers_ = 0;
};

// The list's copies carry From and Reply-To the list; its members m0 and
// m1 fetch their mail with `rules`. One posting must make two copies and
// nothing more: no answer and no notice goes into the list, which posts
// once.
class ListCycleTest : public MailCycleTest {
 protected:
  void Posting(const std::string& rules_m0, const std::string& rules_m1) {
    FetchedUser("m0", "m0@remote.test", rules_m0);
    FetchedUser("m1", "m1@remote.test", rules_m1);
    Members("m0@remote.test\r\nm1@remote.test\r\n");
    store::UserRecord list = MakeList([](store::UserRecord& l) {
      l.SetByte(lo::kSetAddresses, 2);
      l.SetText(lo::kAddressValues, 127, "list@example.com|list@example.com");
    });
    ASSERT_TRUE(store::WriteUserRecord(store::LookupDomainIndex("example.com", true), list, -1, false));
    Deliver("<poster@remote.net>", "<list@example.com>", Text("hello members"));
    Run();
    EXPECT_EQ(postings_, 1u) << "the list posted an answer or a notice";
    EXPECT_EQ(queued_, 2u) << "one copy for each member, nothing else";
    EXPECT_EQ(rule_answers_, 0u) << "list mail is answered by no rule";
    EXPECT_EQ(notices_, 0u) << "a notice answered list mail";
  }
};

// Case 1: both members' rules answer what they fetch.
TEST_F(ListCycleTest, MembersWhoseRulesAnswerMakeNoPosting) {
  Posting(AnswerRule("m0@remote.test"), AnswerRule("m1@remote.test"));
  EXPECT_EQ(Mailbox("example.com", "m0").size(), 1u);
  EXPECT_EQ(Mailbox("example.com", "m1").size(), 1u);
}

// Case 2: both members' rules refuse mail from the list, each refusal a
// notice to its From.
TEST_F(ListCycleTest, MembersWhoseRulesRefuseMakeNoPosting) {
  Posting("0:list@example.com\r\n", "0:list@example.com\r\n");
  EXPECT_EQ(Mailbox("example.com", "m0").size(), 0u) << "refused";
  EXPECT_EQ(LogCount("No rejection notice"), 2u);
}

// Case 3: rules that answer mail. Two accounts that answer each other make
// one answer.
TEST_F(MailCycleTest, RulesThatAnswerEachOtherAnswerOnce) {
  FetchedUser("a", "a@remote.test", AnswerRule("a@remote.test"));
  FetchedUser("b", "b@remote.test", AnswerRule("b@remote.test"));
  Waiting("a@remote.test", "b@remote.test", "From: b@remote.test\r\nTo: a@remote.test\r\nSubject: hi\r\n");
  Run();
  EXPECT_EQ(rule_answers_, 1u) << "a answers b's message; b answers no answer";
  EXPECT_EQ(Mailbox("example.com", "a").size(), 1u);
  EXPECT_EQ(Mailbox("example.com", "b").size(), 1u);
}

// A rule that answers a responder elsewhere: one answer to the person
// behind it, whether the responder marks its answers (and answers no
// marked mail) or answers everything unmarked (then the rule's week-long
// history holds it back).
class ResponderCycleTest : public MailCycleTest {
 protected:
  void Answering(Outside responder) {
    FetchedUser("a", "a@remote.test", AnswerRule("a@remote.test"));
    outside_["r@elsewhere.test"] = responder;
    Waiting("a@remote.test", "r@elsewhere.test", "From: r@elsewhere.test\r\nTo: a@remote.test\r\nSubject: hi\r\n");
    Run();
    EXPECT_EQ(rule_answers_, 1u) << "one answer of the rule";
  }
};

TEST_F(ResponderCycleTest, AMarkingResponderIsAnsweredOnce) {
  Answering(Outside::kMarkingResponder);
  EXPECT_EQ(responder_answers_, 0u) << "the rule's answer is marked";
}

TEST_F(ResponderCycleTest, ACarelessResponderIsAnsweredOnce) {
  Answering(Outside::kCarelessResponder);
  EXPECT_EQ(responder_answers_, 1u);
}

TEST_F(MailCycleTest, ARuleAnswersAnOwnNoteOnce) {
  FetchedUser("a", "a@remote.test", AnswerRule("a@remote.test"));
  Waiting("a@remote.test", "a@remote.test", "From: a@remote.test\r\nTo: a@remote.test\r\nSubject: note\r\n");
  Run();
  EXPECT_EQ(rule_answers_, 1u);
  EXPECT_EQ(Mailbox("example.com", "a").size(), 2u) << "the note and the one answer";
}

// The control: a person's message is answered once, and the answer
// reaches that person.
TEST_F(MailCycleTest, APersonsMessageIsAnswered) {
  FetchedUser("a", "a@remote.test", AnswerRule("a@remote.test"));
  Waiting("a@remote.test", "carl@remote.net", "From: Carl <carl@remote.net>\r\nTo: a@remote.test\r\nSubject: hi\r\n");
  Run();
  EXPECT_EQ(rule_answers_, 1u);
  ASSERT_EQ(elsewhere_["carl@remote.net"].size(), 1u);
  EXPECT_EQ(HeaderValue(elsewhere_["carl@remote.net"][0], "Subject"), "Re: your mail");
}

// A rule's answer to a person, as it leaves: from the empty envelope
// sender, marked as an automatic reply; the person's next message in the
// week is not answered again.
TEST_F(MailCycleTest, ARulesAnswerLeavesFromTheEmptySenderMarked) {
  FetchedUser("a", "a@remote.test", AnswerRule("a@remote.test"));
  for (int i = 0; i < 2; ++i) {
    Waiting("a@remote.test", "carl@remote.net", "From: Carl <carl@remote.net>\r\nTo: a@remote.test\r\nSubject: hi\r\n");
  }
  Cycle();
  ASSERT_EQ(sent_out_.size(), 1u) << "one answer to two messages of the week";
  const Queued& q = sent_out_[0];
  EXPECT_EQ(q.sender, "") << "the envelope sender is empty, never carl's address";
  EXPECT_EQ(q.recipients, std::vector<std::string>{"carl@remote.net"});
  EXPECT_EQ(HeaderValue(q.message, "Auto-Submitted"), "auto-replied");
  EXPECT_EQ(HeaderValue(q.message, "Subject"), "Re: your mail");
  EXPECT_EQ(Mailbox("example.com", "a").size(), 2u);
}

}  // namespace
}  // namespace delivery
