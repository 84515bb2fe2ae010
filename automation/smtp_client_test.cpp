#include "automation/smtp_client.h"

#include <gtest/gtest.h>

#include <chrono>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "base/clock.h"

namespace automation {
namespace {

// A peer that answers from a script: each WaitForData hands out the next
// piece; an empty script is a silent peer (the wait fails); the piece
// kClose closes the connection.
const std::string kClose = "<close>";

class ScriptedPeer : public SmtpChannel {
 public:
  explicit ScriptedPeer(std::vector<std::string> pieces) : pieces_(pieces.begin(), pieces.end()) {}
  bool Connected() override { return open_; }
  bool WaitForData(uint32_t ms) override {
    if (!pending_.empty()) return true;
    if (pieces_.empty()) return false;
    // A peer that takes `pause` (on the test's clock) before each piece;
    // with `late`, piece n takes late[n] instead and a wait shorter than
    // what is left of that ends without data.
    std::chrono::milliseconds before = pause;
    if (auto it = late.find(pieces_given); it != late.end()) {
      before = it->second - waited_;
      if (before > std::chrono::milliseconds(ms)) {
        if (clock != nullptr) clock->Advance(std::chrono::milliseconds(ms));
        waited_ += std::chrono::milliseconds(ms);
        return false;
      }
    }
    if (clock != nullptr) clock->Advance(before);
    waited_ = std::chrono::milliseconds(0);
    ++pieces_given;
    pending_ = pieces_.front();
    pieces_.pop_front();
    if (pending_ == kClose) {
      pending_.clear();
      closed_by_peer_ = true;
    }
    return true;
  }
  int32_t Receive(char* buf, int32_t count) override {
    if (closed_by_peer_) {
      open_ = false;
      return 0;
    }
    const size_t n = std::min(pending_.size(), static_cast<size_t>(count));
    pending_.copy(buf, n);
    pending_.erase(0, n);
    return static_cast<int32_t>(n);
  }
  int32_t Send(const char* buf, int32_t count) override {
    sent.append(buf, static_cast<size_t>(count));
    return count;
  }
  void Close() override { open_ = false; }

  std::string sent;
  base::ManualClock* clock = nullptr;
  std::chrono::milliseconds pause{0};
  std::map<int, std::chrono::milliseconds> late;  // piece number -> the time it takes
  int pieces_given = 0;

 private:
  std::chrono::milliseconds waited_{0};  // waited so far for the next late piece
  std::deque<std::string> pieces_;
  std::string pending_;
  bool open_ = true;
  bool closed_by_peer_ = false;
};

SmtpOutcome Talk(ScriptedPeer& peer, const SmtpRequest& request) {
  SmtpDialogue d(peer, request);
  return d.Run();
}

SmtpRequest Request(std::string recipients, std::string data = "Hi") {
  SmtpRequest r;
  r.recipients = std::move(recipients);
  r.data = std::move(data);
  return r;
}

// The last line of a reply, without its CR LF.
std::string FinalLine(const std::string& reply) {
  const std::string r = reply.substr(0, reply.size() - 2);
  const size_t p = r.rfind("\r\n");
  return p == std::string::npos ? r : r.substr(p + 2);
}

const std::vector<std::string> kAcceptAll = {"220 hi\r\n", "250 ok\r\n", "250 ok\r\n", "250 ok\r\n",
                                             "354 go\r\n", "250 queued\r\n", "221 bye\r\n"};

TEST(SmtpClientTest, RecipientLists) {
  struct Case {
    std::string list;
    int32_t count;
    std::vector<std::string> items;
  };
  const Case cases[] = {
      {"<a@b>;<c@d>;", 2, {"<a@b>", "<c@d>"}},
      {"<a@b>;<c@d>", 1, {"<a@b>"}},  // text after the last ";" is never sent
      {"<a@b>", 1, {"<a@b>"}},        // no ";": the whole text
      {"", 1, {""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CountRecipients(c.list), c.count) << c.list;
    for (size_t i = 0; i < c.items.size(); ++i) EXPECT_EQ(GetListItem(c.list, static_cast<int32_t>(i)), c.items[i]);
  }
  EXPECT_EQ(GetListItem("<a@b>;", 5), "");
}

TEST(SmtpClientTest, Dialogues) {
  struct Case {
    const char* why;
    std::vector<std::string> replies;
    SmtpRequest request;
    std::string want_sent;  // the client's bytes
    bool delivered;
    std::string last_reply;
  };
  SmtpRequest with_from = Request("<a@b>;");
  with_from.mail_from = "John <john@example.com>";
  with_from.helo = "client.example";
  SmtpRequest terminated = Request("<a@b>;", "Hi\r\n.\r\n");
  SmtpRequest injected = Request("<a@b>\r\nRCPT To:<evil@x>;");
  SmtpRequest bad_helo = Request("<a@b>;");
  bad_helo.helo = "x\r\nMAIL From:<evil>";
  const Case cases[] = {
      {"plain road, empty sender becomes <>", kAcceptAll, Request("<a@b>;"),
       "HELO localhost\r\nMAIL From:<>\r\nRCPT To:<a@b>\r\nDATA\r\nHi\r\n.\r\nQUIT\r\n", true, "221 bye"},
      {"sender normalised, HELO name given", kAcceptAll, with_from,
       "HELO client.example\r\nMAIL From:<john@example.com>\r\nRCPT To:<a@b>\r\nDATA\r\nHi\r\n.\r\nQUIT\r\n", true,
       "221 bye"},
      {"two recipients, none after the second ';'", kAcceptAll, Request("<a@b>;<c@d>"),
       "HELO localhost\r\nMAIL From:<>\r\nRCPT To:<a@b>\r\nDATA\r\nHi\r\n.\r\nQUIT\r\n", true, "221 bye"},
      {"no recipients: one empty RCPT", {"220 hi\r\n", "250 ok\r\n", "250 ok\r\n", "501 syntax\r\n"}, Request(""),
       "HELO localhost\r\nMAIL From:<>\r\nRCPT To:\r\n", false, "501 syntax"},
      {"a message already terminated gets no second terminator", kAcceptAll, terminated,
       "HELO localhost\r\nMAIL From:<>\r\nRCPT To:<a@b>\r\nDATA\r\nHi\r\n.\r\nQUIT\r\n", true, "221 bye"},
      {"greeting of two lines in pieces is one reply",
       {"220-first", " line\r\n220", " second\r\n", "250 ok\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n",
        "250 queued\r\n", "221 bye\r\n"},
       Request("<a@b>;"), "HELO localhost\r\nMAIL From:<>\r\nRCPT To:<a@b>\r\nDATA\r\nHi\r\n.\r\nQUIT\r\n", true,
       "221 bye"},
      {"1000 bytes without CR LF are judged on their first three", {"220" + std::string(997, 'x'), "250 ok\r\n"},
       Request("<a@b>;"), "HELO localhost\r\nMAIL From:<>\r\n", false, "250 ok"},
      {"refused sender ends the dialogue without QUIT", {"220 hi\r\n", "250 ok\r\n", "550 no such sender\r\n"},
       Request("<a@b>;"), "HELO localhost\r\nMAIL From:<>\r\n", false, "550 no such sender"},
      {"refused recipient: no message to the others",
       {"220 hi\r\n", "250 ok\r\n", "250 ok\r\n", "550 unknown user\r\n"}, Request("<a@b>;<c@d>;"),
       "HELO localhost\r\nMAIL From:<>\r\nRCPT To:<a@b>\r\n", false, "550 unknown user"},
      {"251 to RCPT is not 250", {"220 hi\r\n", "250 ok\r\n", "250 ok\r\n", "251 forwarded\r\n"}, Request("<a@b>;"),
       "HELO localhost\r\nMAIL From:<>\r\nRCPT To:<a@b>\r\n", false, "251 forwarded"},
      {"after 250 to the data QUIT may fail", {"220 hi\r\n", "250 ok\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n",
                                                "250 queued\r\n", kClose},
       Request("<a@b>;"), "HELO localhost\r\nMAIL From:<>\r\nRCPT To:<a@b>\r\nDATA\r\nHi\r\n.\r\nQUIT\r\n", true,
       "250 queued"},
      {"silent server after the greeting", {"220 hi\r\n"}, Request("<a@b>;"), "HELO localhost\r\n", false, "220 hi"},
      {"closed before any reply", {kClose}, Request("<a@b>;"), "", false, ""},
      {"a recipient with a line break is never sent", {"220 hi\r\n", "250 ok\r\n", "250 ok\r\n"}, injected,
       "HELO localhost\r\nMAIL From:<>\r\n", false, "250 ok"},
      {"a HELO name with a line break is never sent", {"220 hi\r\n"}, bad_helo, "", false, "220 hi"},
  };
  for (const Case& c : cases) {
    ScriptedPeer peer(c.replies);
    const SmtpOutcome out = Talk(peer, c.request);
    EXPECT_TRUE(out.connected) << c.why;
    EXPECT_EQ(peer.sent, c.want_sent) << c.why;
    EXPECT_EQ(out.sent, c.delivered) << c.why;
    EXPECT_EQ(out.last_reply, c.last_reply) << c.why;
    EXPECT_FALSE(peer.Connected()) << c.why << ": the channel is closed at the end";
  }
}

// RFC 2195's example: user "tim", password "tanstaaftanstaaf".
constexpr char kCramChallenge[] = "334 PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+\r\n";
constexpr char kCramAnswer[] = "dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw\r\n";

TEST(SmtpClientTest, Authentication) {
  struct Case {
    const char* why;
    std::string ehlo_reply;
    std::vector<std::string> auth_replies;
    std::string want_auth;  // the bytes between "EHLO ..." and "MAIL From:"
    bool proceeds;          // MAIL From: follows
  };
  const std::string plain = "AUTH PLAIN " + std::string("AHRpbQB0YW5zdGFhZnRhbnN0YWFm") + "\r\n";
  const Case cases[] = {
      {"no AUTH offered: none sent", "250-hi\r\n250 SIZE 1000\r\n", {}, "", true},
      {"CRAM-MD5 first; after its success nothing else", "250-hi\r\n250 AUTH PLAIN CRAM-MD5\r\n",
       {kCramChallenge, "235 ok\r\n"}, std::string("AUTH CRAM-MD5\r\n") + kCramAnswer, true},
      {"CRAM-MD5 refused: PLAIN follows", "250-hi\r\n250 AUTH CRAM-MD5 PLAIN\r\n",
       {kCramChallenge, "535 no\r\n", "235 ok\r\n"}, std::string("AUTH CRAM-MD5\r\n") + kCramAnswer + plain, true},
      {"LOGIN", "250-hi\r\n250 AUTH LOGIN\r\n", {"334 VXNlcm5hbWU6\r\n", "334 UGFzc3dvcmQ6\r\n", "235 ok\r\n"},
       "AUTH LOGIN\r\ndGlt\r\ndGFuc3RhYWZ0YW5zdGFhZg==\r\n", true},
      {"LOGIN refusing the user name: no PLAIN", "250-hi\r\n250 AUTH LOGIN PLAIN\r\n",
       {"334 VXNlcm5hbWU6\r\n", "535 no\r\n"}, "AUTH LOGIN\r\ndGlt\r\n", false},
      {"PLAIN only", "250-hi\r\n250 AUTH PLAIN\r\n", {"235 ok\r\n"}, plain, true},
      {"PLAIN refused", "250-hi\r\n250 AUTH PLAIN\r\n", {"535 no\r\n"}, plain, false},
      {"AUTH with no known mechanism", "250-hi\r\n250 AUTH GSSAPI\r\n", {}, "", false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> replies{"220 hi\r\n", c.ehlo_reply};
    replies.insert(replies.end(), c.auth_replies.begin(), c.auth_replies.end());
    replies.insert(replies.end(), kAcceptAll.begin() + 2, kAcceptAll.end());
    ScriptedPeer peer(replies);
    SmtpRequest r = Request("<a@b>;");
    r.user_name = "tim";
    r.password = "tanstaaftanstaaf";
    const SmtpOutcome out = Talk(peer, r);
    const std::string head = "EHLO localhost\r\n";
    ASSERT_TRUE(peer.sent.starts_with(head)) << c.why << ": " << peer.sent;
    const size_t mail = peer.sent.find("MAIL From:");
    EXPECT_EQ(peer.sent.substr(head.size(), mail == std::string::npos ? std::string::npos : mail - head.size()),
              c.want_auth)
        << c.why;
    EXPECT_EQ(mail != std::string::npos, c.proceeds) << c.why;
    EXPECT_EQ(out.sent, c.proceeds) << c.why;
    // A failed authentication leaves the reply to EHLO as the last reply.
    if (!c.proceeds) {
      EXPECT_EQ(out.last_reply, FinalLine(c.ehlo_reply)) << c.why;
    }
  }
}

TEST(SmtpClientTest, LongCredentialsAreSentWhole) {
  const std::string user(400, 'u');
  const std::string password(400, 'p');
  ScriptedPeer peer({"220 hi\r\n", "250 AUTH PLAIN\r\n", "235 ok\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n",
                     "250 queued\r\n", "221 bye\r\n"});
  SmtpRequest r = Request("<a@b>;");
  r.user_name = user;
  r.password = password;
  EXPECT_TRUE(Talk(peer, r).sent);
  const size_t at = peer.sent.find("AUTH PLAIN ");
  ASSERT_NE(at, std::string::npos);
  const size_t end = peer.sent.find("\r\n", at);
  // "AUTH PLAIN " + Base64 of 802 bytes (1072 characters).
  EXPECT_EQ(end - at, 11u + 1072u);
}

TEST(SmtpClientTest, EndlessContinuationLinesAreBounded) {
  // A server that sends continuation lines without end: the reply is read
  // up to the bound and judged on what came.
  std::vector<std::string> replies;
  for (int i = 0; i < 2000; ++i) replies.push_back("220-" + std::string(60, 'x') + "\r\n");
  ScriptedPeer peer(replies);
  SmtpLimits limits;
  limits.max_reply_bytes = 4096;
  SmtpDialogue d(peer, Request("<a@b>;"), limits);
  const SmtpOutcome out = d.Run();
  EXPECT_FALSE(out.sent);
  EXPECT_LT(peer.sent.size(), 100u);
}

TEST(SmtpClientTest, DrippingContinuationLinesEndAtTheReplyDeadline) {
  // A server that sends a "220-" line every second: no wait for data ever
  // reaches reply_wait_ms, and 300 such lines stay far below the reply
  // bounds, so only the deadline of the whole reply ends it: 60 s plus the
  // 16-byte lines that arrived at 4 KiB/s, never the most a reply may hold
  // (64 KiB would add 16 s).
  base::ManualClock clock;
  base::ScopedClock use(clock);
  std::vector<std::string> drip(300, "220-still here\r\n");
  ScriptedPeer peer(drip);
  peer.clock = &clock;
  peer.pause = std::chrono::seconds(1);
  const SmtpLimits limits;  // 60 s per wait, 64 KiB per reply
  SmtpDialogue d(peer, Request("<a@b>;"), limits);
  const SmtpOutcome out = d.Run();
  EXPECT_TRUE(out.timed_out) << "got a dialogue that ended otherwise";
  EXPECT_FALSE(out.sent);
  // 61 lines arrived by 61 s, when the deadline stood at 60 s + 976 bytes.
  EXPECT_EQ(peer.pieces_given, 61) << "the deadline grows with the bytes that arrived, and only with them";
  EXPECT_EQ(out.deadline_ms, base::AnswerTimeMs(60000, 61 * 16));
  EXPECT_EQ(peer.sent, "") << "nothing is said to a server that never greeted";
  EXPECT_EQ(ReplyTimedOutText(out.deadline_ms), "Timed out: no complete reply from the server within 61 s");
}

TEST(SmtpClientTest, SlowButCompleteRepliesAreNoTimeOut) {
  // The control: each reply comes within its deadline although the server
  // pauses before every piece.
  base::ManualClock clock;
  base::ScopedClock use(clock);
  std::vector<std::string> pieces = {"220-first\r\n", "220-second\r\n", "220 ready\r\n"};
  pieces.insert(pieces.end(), kAcceptAll.begin() + 1, kAcceptAll.end());
  ScriptedPeer peer(pieces);
  peer.clock = &clock;
  peer.pause = std::chrono::seconds(20);
  SmtpDialogue d(peer, Request("<a@b>;"));
  const SmtpOutcome out = d.Run();
  EXPECT_TRUE(out.sent);
  EXPECT_FALSE(out.timed_out);
}

// The reply to the end of the data may come up to 10 minutes after it (RFC
// 5321 section 4.5.3.2.6): the server has the whole message and is taking
// it, and a client that gives up sends it again. Every other reply keeps
// its 60 s, and limits that shorten those do not shorten this one.
TEST(SmtpClientTest, TheReplyToTheEndOfDataMayTakeTenMinutes) {
  using std::chrono::seconds;
  constexpr int kMessageReply = 5;  // greeting, HELO, MAIL, RCPT, DATA, then the reply to the data
  constexpr int kRcptReply = 3;
  struct Case {
    const char* why;
    int piece;
    std::chrono::milliseconds late;
    uint32_t reply_wait_ms;
    bool sent;
    std::string response;
  };
  const Case cases[] = {
      {"the data's reply after 70 s", kMessageReply, seconds(70), 60000, true, ""},
      {"the data's reply just within 10 minutes", kMessageReply, seconds(599), 60000, true, ""},
      {"the data's reply after 10 minutes", kMessageReply, seconds(601), 60000, false,
       "Timed out: no complete reply from the server within 600 s"},
      {"other replies shortened to 1 s: the data's still waits", kMessageReply, seconds(70), 1000, true, ""},
      // The controls: every other reply keeps the limits' figure.
      {"the reply to RCPT after 70 s", kRcptReply, seconds(70), 60000, false,
       "Timed out: no complete reply from the server within 60 s"},
      {"the reply to RCPT after 59 s", kRcptReply, seconds(59), 60000, true, ""},
  };
  for (const Case& c : cases) {
    base::ManualClock clock;
    base::ScopedClock use(clock);
    ScriptedPeer peer(kAcceptAll);
    peer.clock = &clock;
    peer.late[c.piece] = c.late;
    SmtpLimits limits;
    limits.reply_wait_ms = c.reply_wait_ms;
    SmtpDialogue d(peer, Request("<a@b>;"), limits);
    const SmtpOutcome out = d.Run();
    EXPECT_EQ(out.sent, c.sent) << c.why;
    EXPECT_EQ(out.timed_out ? ReplyTimedOutText(out.deadline_ms) : std::string(), c.response) << c.why;
    EXPECT_EQ(peer.sent.ends_with("QUIT\r\n"), c.sent) << c.why;
  }
  static_assert(kEndOfDataReplyWaitMs == 600000, "10 minutes, RFC 5321 section 4.5.3.2.6");
}

TEST(SmtpClientTest, NoServerGivesTheConnectText) {
  std::string response = "sentinel";
  SmtpLimits limits;
  limits.reply_wait_ms = 500;
  // Port 1 on loopback: nothing listens there.
  EXPECT_FALSE(SendSMTPMessage(response, "127.0.0.1:1", Request("<a@b>;"), limits));
  EXPECT_EQ(response, "Could not connect to host 127.0.0.1:1");
  EXPECT_FALSE(SendSMTPMessage(response, "[::1]:1", Request("<a@b>;"), limits));
  EXPECT_EQ(response, "Could not connect to host [::1]:1");
  EXPECT_FALSE(SendSMTPMessage(response, "no-such-host.invalid", Request("<a@b>;"), limits));
  EXPECT_EQ(response, "Could not connect to host no-such-host.invalid");
}

}  // namespace
}  // namespace automation
