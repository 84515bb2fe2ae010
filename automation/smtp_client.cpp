/*
 * Drives one SMTP exchange as a state machine in which each reply from the server permits one next
 * step. Run alternates ReadReply, which gathers one reply into reply_ and raw_reply_, with
 * HandleReply, which checks the code against state_, sends the next command and moves the state
 * on. Authenticate steps out of that loop and reads its own replies. A failure anywhere goes
 * through End, which closes the channel and sets ended_, so callers must test ended_ after each
 * ReadReply before using the text. RunSmtpSession supplies the socket and thread, and
 * SendSMTPMessage turns the outcome into a text.
 */
#include "automation/smtp_client.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/ascii.h"
#include "base/clock.h"
#include "base/codecs/base64.h"
#include "base/crypto/md5.h"
#include "base/host_address.h"
#include "base/numbers.h"
#include "base/string_unit.h"
#include "base/text/mime.h"
#include "net/sockets.h"

namespace automation {

namespace {

constexpr std::string_view kTerminator = "\r\n.\r\n";
constexpr size_t kHeloCapacity = 127;
constexpr size_t kSenderCapacity = 127;
constexpr size_t kHostCapacity = 255;
constexpr size_t kReceiveBlock = 255;
constexpr size_t kSendBlock = 65536;

// While the reply holds CR LF and its fourth byte is "-", the first line is
// a continuation line: drop it.
void StripContinuationLines(std::string& reply) {
  // "250-hi\r\n250 AUTH PLAIN\r\n" becomes "250 AUTH PLAIN\r\n". A lone "250-hi\r\n" becomes
  // empty, so ReadReply does not take its CR LF for the end of the reply.
  size_t crlf;
  while (reply.size() >= 4 && reply[3] == '-' && (crlf = reply.find("\r\n")) != std::string::npos) {
    reply.erase(0, crlf + 2);
  }
}

// The reply code of the first three bytes; 0 when they are not digits.
int ReplyCode(std::string_view reply) {
  if (reply.size() < 3) return 0;
  int code = 0;
  for (size_t i = 0; i < 3; ++i) {
    if (reply[i] < '0' || reply[i] > '9') return 0;
    code = code * 10 + (reply[i] - '0');
  }
  return code;
}

// The explicit length 3 keeps the NUL in the search set; built from the bare literal, the view
// would stop before it.
bool HasLineBreakOrNul(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

bool Contains(std::string_view text, std::string_view word) { return text.find(word) != text.npos; }

// The socket of one dialogue.
class SocketChannel : public SmtpChannel {
 public:
  explicit SocketChannel(net::CustomWinSocket& s) : s_(s) {}
  bool Connected() override { return s_.connected(); }
  bool WaitForData(uint32_t ms) override { return s_.WaitForData(ms); }
  int32_t Receive(char* buf, int32_t count) override { return s_.ReceiveBuf(buf, count); }
  int32_t Send(const char* buf, int32_t count) override { return s_.SendBuf(buf, count); }
  void Close() override { s_.Close(); }

 private:
  // Borrowed: the socket must outlive this channel, and RunSmtpSession declares it first for that
  // reason.
  net::CustomWinSocket& s_;
};

}  // namespace

base::AnswerDeadline ReplyDeadline(const SmtpLimits& limits) {
  base::AnswerDeadline deadline;
  deadline.Start(limits.reply_wait_ms, limits.floor_bytes_per_second);
  return deadline;
}

SmtpLimits EndOfDataLimits(const SmtpLimits& limits) {
  SmtpLimits out = limits;
  // Raises the wait but does not lower it: 60000 or 1000 becomes 600000, while a caller's 900000
  // stays.
  out.reply_wait_ms = std::max(limits.reply_wait_ms, kEndOfDataReplyWaitMs);
  return out;
}

std::string ReplyTimedOutText(uint32_t deadline_ms) {
  // Adding 999 before the division rounds up: 60238 ms gives 61 s, 60000 ms stays 60 s.
  return "Timed out: no complete reply from the server within " + std::to_string((deadline_ms + 999) / 1000) + " s";
}

int32_t CountRecipients(std::string_view list) {
  // Counts separators, not items: "<a@b>;<c@d>" gives 1, so the text after the last ";" gets no
  // RCPT. An empty list also gives 1, which leads to one RCPT with an empty argument.
  const auto n = static_cast<int32_t>(std::count(list.begin(), list.end(), ';'));
  return n == 0 ? 1 : n;
}

std::string GetListItem(std::string_view list, int32_t n) {
  size_t start = 0;
  for (int32_t i = 0; i < n; ++i) {
    const size_t semi = list.find(';', start);
    if (semi == list.npos) return {};
    // For "<a@b>;<c@d>;" and n = 1 the first ";" is at 5, so start is 6; the next is at 11, which
    // yields the five characters "<c@d>".
    start = semi + 1;
  }
  const size_t end = list.find(';', start);
  return std::string(list.substr(start, end == list.npos ? list.npos : end - start));
}

SmtpDialogue::SmtpDialogue(SmtpChannel& channel, const SmtpRequest& request, const SmtpLimits& limits)
    : channel_(channel), limits_(limits), data_(&request.data) {
  sender_ = std::string(base::Utf8Cut(base::NormalizeAddress(request.mail_from.empty() ? "<>" : request.mail_from),
                                      kSenderCapacity));
  recipients_ = base::Trim(request.recipients);
  recipient_count_ = CountRecipients(request.recipients);
  user_name_ = request.user_name;
  password_ = request.password;
  authenticate_ = !user_name_.empty();
  state_ = authenticate_ ? kGreetingEhlo : kGreetingHelo;
  helo_ = request.helo.empty() ? "localhost" : std::string(base::Utf8Cut(request.helo, kHeloCapacity));
  // "Hi" is sent as "Hi\r\n.\r\n". Data ending in a single CR LF still gets the whole terminator,
  // so "body\r\n" goes out as "body\r\n\r\n.\r\n", with an empty line before the dot.
  if (!request.data.ends_with(kTerminator)) {
    terminated_data_.reserve(request.data.size() + kTerminator.size());
    terminated_data_ = request.data;
    terminated_data_ += kTerminator;
    data_ = &terminated_data_;
  }
}

SmtpOutcome SmtpDialogue::Run() {
  SmtpOutcome out;
  out.connected = channel_.Connected();
  // The reply to the message data waits as long as the server may take
  // to take it; every other reply the limits' figures.
  const SmtpLimits end_of_data = EndOfDataLimits(limits_);
  while (!ended_ && channel_.Connected()) {
    ReadReply(state_ == kMessageAnswer ? end_of_data : limits_);
    // A reply cut off by a time-out or a close is dropped here, so last_reply_ keeps the previous
    // reply that was dispatched on.
    if (ended_) break;
    HandleReply();
  }
  reply_.clear();
  if (channel_.Connected()) channel_.Close();
  out.sent = sent_;
  out.last_reply = last_reply_;
  out.timed_out = timed_out_;
  out.deadline_ms = deadline_ms_;
  return out;
}

void SmtpDialogue::End() {
  // Repeated calls do nothing, so a helper that fails can end the dialogue and its caller may end
  // it again. No QUIT is sent from here.
  if (ended_) return;
  if (channel_.Connected()) channel_.Close();
  ended_ = true;
}

void SmtpDialogue::ReadReply(const SmtpLimits& limits) {
  reply_.clear();
  // raw_reply_ keeps the continuation lines that reply_ loses. Authenticate searches it for
  // mechanisms, and its size bounds a server that sends continuation lines without end, during
  // which reply_ stays short.
  raw_reply_.clear();
  // Each wait is bounded by reply_wait_ms, the whole reply by its deadline
  // (ReplyDeadline): a server that drips continuation lines never stays
  // silent that long.
  base::AnswerDeadline deadline = ReplyDeadline(limits);
  const auto time_out = [&] {
    timed_out_ = true;
    deadline_ms_ = deadline.AllowedMs();
    End();
  };
  char buf[kReceiveBlock];
  while (!ended_ && channel_.Connected()) {
    uint32_t wait = limits.reply_wait_ms;
    bool capped = false;
    if (deadline.active()) {
      const int64_t left = deadline.LeftMs();
      if (left <= 0) {
        time_out();
        return;
      }
      // With less time left than the normal wait, the wait shrinks to what is left, and its
      // failure then means the deadline has run out.
      if (left < wait) {
        wait = static_cast<uint32_t>(left);
        capped = true;
      }
    }
    if (!channel_.WaitForData(wait)) {
      // Passed() covers a wait exactly as long as the deadline, as on the first read. If the wait
      // fails while the deadline still has time left, the dialogue ends without timed_out, and the
      // response is the last reply.
      if (capped || (deadline.active() && deadline.Passed())) {
        time_out();
      } else {
        End();
      }
      return;
    }
    const int32_t n = channel_.Receive(buf, static_cast<int32_t>(sizeof buf));
    const size_t got = n > 0 ? static_cast<size_t>(n) : 0;
    deadline.Arrived(got);
    raw_reply_.append(buf, got);
    reply_.append(buf, got);
    StripContinuationLines(reply_);
    if (reply_.ends_with("\r\n")) {
      reply_.resize(reply_.size() - 2);
      return;
    }
    if (got == 0) End();
    // A reply without its end is judged on what came.
    if (reply_.size() >= limits.judge_at || raw_reply_.size() >= limits.max_reply_bytes) return;
  }
}

bool SmtpDialogue::SendBuffer(const char* bytes, size_t length) {
  while (length > 0) {
    if (ended_ || !channel_.Connected()) return false;
    // Send may take fewer bytes than offered, so the loop advances by what was written. 150000
    // bytes go out as 65536, 65536 and 18928 when each write is complete. The block size also
    // keeps the count within int32_t.
    const auto chunk = static_cast<int32_t>(std::min(length, kSendBlock));
    const int32_t n = channel_.Send(bytes, chunk);
    if (n <= 0) {
      End();
      return false;
    }
    bytes += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool SmtpDialogue::SendLine(std::string_view line) {
  // A line break or NUL inside would let the text end this command and
  // start another; such a line is refused and the dialogue ends.
  if (HasLineBreakOrNul(line)) {
    End();
    return false;
  }
  std::string out;
  out.reserve(line.size() + 2);
  out.append(line);
  out.append("\r\n");
  return SendBuffer(out.data(), out.size());
}

int SmtpDialogue::AuthReplyClass() const {
  std::string word = base::StrIndex(reply_, 0, ' ');
  // "334 ..." gives 3 (the server wants more) and "235 ok" gives 2 (accepted), so Authenticate
  // accepts any code of the right hundred.
  return static_cast<int>(static_cast<uint32_t>(base::StrToNum(word)) / 100);
}

bool SmtpDialogue::Authenticate() {
  // Copied because each ReadReply below clears raw_reply_, while the PLAIN step at the end still
  // needs the offer.
  const std::string offer = raw_reply_;
  // Without an offer of AUTH the dialogue goes on to MAIL unauthenticated, even though a user name
  // was given.
  if (!Contains(offer, "AUTH")) return true;
  bool ok = false;
  if (Contains(offer, "CRAM-MD5")) {
    if (!SendLine("AUTH CRAM-MD5")) return false;
    ReadReply();
    if (ended_) return false;
    if (AuthReplyClass() == 3) {
      const std::string challenge = base::DecodeBase64(base::StrIndex(reply_, 1, ' '));
      // The password keys the digest of the decoded challenge, so it does not cross the wire
      // itself. The answer is the user name, a blank and the hex digest, all in Base64.
      const std::string answer = user_name_ + " " + base::HMACMD5Hex(password_, challenge);
      if (!SendLine(base::EncodeBase64(answer))) return false;
      ReadReply();
      if (ended_) return false;
      ok = AuthReplyClass() == 2;
    }
  } else if (Contains(offer, "LOGIN")) {
    if (!SendLine("AUTH LOGIN")) return false;
    ReadReply();
    // A refusal at this stage or after the user name gives up at once. A refused password, like a
    // refused CRAM-MD5, leaves ok false and falls through to PLAIN if offered.
    if (ended_ || AuthReplyClass() != 3) return false;
    if (!SendLine(base::EncodeBase64(user_name_))) return false;
    ReadReply();
    if (ended_ || AuthReplyClass() != 3) return false;
    if (!SendLine(base::EncodeBase64(password_))) return false;
    ReadReply();
    if (ended_) return false;
    ok = AuthReplyClass() == 2;
  }
  if (!ok && Contains(offer, "PLAIN")) {
    std::string token;
    token.reserve(user_name_.size() + password_.size() + 2);
    // The token is NUL, user, NUL, password; the empty field before the first NUL is the
    // authorization identity. Base64 hides the NULs from SendLine, which would refuse them. Two
    // 400-byte credentials make 802 bytes, or 1072 characters.
    token.push_back('\0');
    token += user_name_;
    token.push_back('\0');
    token += password_;
    if (!SendLine("AUTH PLAIN " + base::EncodeBase64(token))) return false;
    ReadReply();
    if (ended_) return false;
    ok = AuthReplyClass() == 2;
  }
  return ok;
}

void SmtpDialogue::HandleReply() {
  const int code = ReplyCode(reply_);
  // Stored before the switch so that a refusal is what gets reported. Replies read inside
  // Authenticate do not pass here, so after a failed login last_reply_ is still the answer to
  // EHLO.
  last_reply_ = reply_;
  const bool ready = code == 220 || code == 250;
  // In each case, break means an unexpected reply and reaches End() below, while return keeps the
  // dialogue going. When a send fails the dialogue has already ended, and state_ stays put.
  switch (state_) {
    case kGreetingHelo:
    case kGreetingEhlo:
      if (!ready) break;
      recipient_counter_ = 0;
      if (SendLine((state_ == kGreetingEhlo ? "EHLO " : "HELO ") + helo_)) state_ = kHeloAnswer;
      return;
    case kHeloAnswer:
      if (!ready) break;
      if (authenticate_ && !Authenticate()) break;
      recipient_counter_ = 0;
      if (SendLine("MAIL From:" + sender_)) state_ = kMailOrRcptAnswer;
      return;
    case kMailOrRcptAnswer:
      if (code != 250) break;
      // This state takes the answer to MAIL as well as to earlier RCPTs. With two recipients,
      // MAIL's 250 makes the counter 1 and sends item 0; the next 250 makes it 2, sends item 1 and
      // moves to kLastRcptAnswer. One refused recipient therefore stops the message for all.
      ++recipient_counter_;
      if (SendLine("RCPT To:" + GetListItem(recipients_, recipient_counter_ - 1))) {
        state_ = recipient_counter_ >= recipient_count_ ? kLastRcptAnswer : kMailOrRcptAnswer;
      }
      return;
    case kLastRcptAnswer:
      if (code != 250) break;
      if (SendLine("DATA")) state_ = kDataAnswer;
      return;
    case kDataAnswer:
      if (code != 354) break;
      // SendBuffer rather than SendLine, because the message holds line breaks and carries its own
      // terminator.
      if (SendBuffer(data_->data(), data_->size())) state_ = kMessageAnswer;
      return;
    case kMessageAnswer:
      if (code != 250) break;
      // Set before QUIT, so a failed QUIT or a missing answer to it does not undo the delivery.
      sent_ = true;
      if (SendLine("QUIT")) state_ = kQuitAnswer;
      return;
    case kQuitAnswer:
      break;
  }
  End();
}

SmtpOutcome RunSmtpSession(std::string_view host, const SmtpRequest& request, const SmtpLimits& limits) {
  SmtpOutcome outcome;
  try {
    const std::string host_text(base::Utf8Cut(host, kHostCapacity));
    // The dialogue runs on its own thread; the caller waits for its end.
    std::thread worker([&] {
      // An exception leaving a thread's function would terminate the process, so it is caught
      // inside the thread. The outer try handles a failure to start one.
      try {
        const base::HostPort target = base::ParseHostPort(host_text, 25);
        net::CustomWinSocket socket;
        // An address in brackets may be IPv6: its text decides the family.
        if (target.address.find(':') != std::string::npos) socket.set_use_ipv6(true);
        if (socket.Connect(target.host_name, target.address, target.port) != 0) return;
        // Set ahead of the dialogue so that an exception inside it is not reported as a failed
        // connection.
        outcome.connected = true;
        SocketChannel channel(socket);
        SmtpDialogue dialogue(channel, request, limits);
        outcome = dialogue.Run();
      } catch (...) {
        // The outcome stays as far as it was reached.
      }
    });
    // The lambda captures the locals and parameters by reference, which holds only because the
    // join comes before they go out of scope.
    worker.join();
  } catch (...) {
    // No thread could be started: nothing was connected.
  }
  return outcome;
}

bool SendSMTPMessage(std::string& response, std::string_view host, const SmtpRequest& request,
                     const SmtpLimits& limits) {
  response.clear();
  SmtpOutcome outcome;
  try {
    outcome = RunSmtpSession(host, request, limits);
    if (!outcome.connected) {
      response = "Could not connect to host " + std::string(host);
      return false;
    }
    response = outcome.timed_out ? ReplyTimedOutText(outcome.deadline_ms) : outcome.last_reply;
  } catch (...) {
    return false;
  }
  if (!outcome.sent) return false;
  // After a delivery response holds the answer to QUIT, such as "221 bye", or a time-out text if
  // that answer was late; neither is an error to report.
  response.clear();
  return true;
}

}  // namespace automation
