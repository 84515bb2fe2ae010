// smtp_client.h - hands one complete message to an SMTP server.
//
// SendSMTPMessage connects to a host, reads the greeting, says HELO (or
// EHLO and authenticates with CRAM-MD5, LOGIN or PLAIN when a user name is
// given), sends MAIL From:, one RCPT To: per recipient, DATA, the message
// and QUIT, on a thread of its own, and blocks until that thread has ended.
// The dialogue is a strict chain: any reply other than the one expected ends
// it at once, and only the server's 250 to the message data counts as sent.
// There is no retry, no fallback from EHLO to HELO and no TLS.
//
//   std::string response;
//   bool sent = automation::SendSMTPMessage(response, "mail.example.com:587",
//       message, "<me@example.com>", "<you@example.org>;", "client.example", "me", "secret");
//   if (!sent) Log(response);   // "Could not connect to host ..." or the server's last reply
//
// The dialogue itself (SmtpDialogue) runs over an SmtpChannel, a socket in
// the library, a scripted peer in the tests and the fuzz target.
//
// Policies for the whole file:
// - Binary-safe for the message data; the message must already be
//   dot-stuffed (the caller's business). A terminating CR LF "." CR LF is
//   appended unless the data ends with it.
// - A command argument (HELO name, sender, recipient item) holding CR, LF
//   or NUL is never sent: the dialogue ends there, as after an unexpected
//   reply, so a caller's text can never add an SMTP command. Command lines
//   are sent whole (AUTH lines of long credentials too).
// - Replies are bounded (SmtpLimits): a reply is judged on its first 1000
//   bytes, at most 64 KiB of one reply are kept, every wait for data is
//   bounded by reply_wait_ms, and the whole reply by its deadline
//   (ReplyDeadline: reply_wait_ms plus the bytes of the reply that arrived
//   at the floor rate), so a server that sends a continuation line now and
//   then cannot hold the caller. Passing it ends the dialogue as a
//   time-out (SmtpOutcome::timed_out), and the response says so.
// - The reply to the end of the message data is waited for
//   kEndOfDataReplyWaitMs (10 minutes, RFC 5321 section 4.5.3.2.6) in place
//   of reply_wait_ms, with its deadline grown the same way: the server has
//   the whole message then and may take that long to take it, and a
//   client that gave up sooner would send it again, so its recipient would
//   get it twice. Limits do not shorten it.
// - Line ends of the data are the caller's: the Mailer hands CR LF lines
//   (automation/mail_message.h).
// - Thread-safe: calls share nothing; each runs its own dialogue.
// - Nothing throws out of these functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/time_out.h"

namespace automation {

// How long the reply to the end of the message data ("." CR LF) may take
// to begin, in milliseconds: 10 minutes (RFC 5321 section 4.5.3.2.6).
inline constexpr uint32_t kEndOfDataReplyWaitMs = 10 * 60 * 1000;

struct SmtpLimits {
  // Longest wait for the next bytes of a reply (the reply to the end of
  // the data waits kEndOfDataReplyWaitMs, or this when it is longer).
  uint32_t reply_wait_ms = 60000;
  // A reply that reached this many bytes without its end is judged as it stands.
  size_t judge_at = 1000;
  // The whole text of one reply (continuation lines included) is read up to
  // this many bytes; then reading stops and the reply is judged on what came.
  size_t max_reply_bytes = 64 * 1024;
  // The slowest rate at which a reply still counts as coming: the whole
  // reply must come within ReplyDeadline.
  uint32_t floor_bytes_per_second = base::kAnswerFloorBytesPerSecond;
};

// The deadline of one whole reply, started now: reply_wait_ms, grown by
// the bytes of the reply that arrive at the floor rate (inactive when
// reply_wait_ms is 0).
base::AnswerDeadline ReplyDeadline(const SmtpLimits& limits);

// The limits of the reply to the end of the data: `limits` with
// reply_wait_ms at least kEndOfDataReplyWaitMs.
SmtpLimits EndOfDataLimits(const SmtpLimits& limits);

// The response of a dialogue that a reply's deadline ended:
// "Timed out: no complete reply from the server within N s" (N rounded up).
std::string ReplyTimedOutText(uint32_t deadline_ms);

// The connection the dialogue speaks over.
class SmtpChannel {
 public:
  virtual ~SmtpChannel() = default;
  virtual bool Connected() = 0;
  // True when bytes (or the peer's close) can be read within `ms`.
  virtual bool WaitForData(uint32_t ms) = 0;
  // Bytes read (up to `count`); 0 when the peer closed or on an error.
  virtual int32_t Receive(char* buf, int32_t count) = 0;
  // Bytes written (up to `count`); 0 on an error.
  virtual int32_t Send(const char* buf, int32_t count) = 0;
  virtual void Close() = 0;
};

// What one dialogue sends.
struct SmtpRequest {
  std::string data;        // the whole message, dot-stuffed
  std::string mail_from;   // envelope sender; "" becomes "<>"
  std::string recipients;  // "<a@b>;<c@d>;" (see GetListItem)
  std::string helo;        // "" becomes "localhost"
  std::string user_name;   // "" means no authentication
  std::string password;
};

// How a dialogue ended.
struct SmtpOutcome {
  bool connected = false;
  bool sent = false;        // the server answered 250 to the message data
  std::string last_reply;   // the last reply line dispatched on, "" when none
  bool timed_out = false;   // a reply did not come whole within its ReplyDeadline
  uint32_t deadline_ms = 0;  // that deadline as it stood when it passed, for the response
};

// The number of recipients of a list: the number of ";" in it, at least 1.
int32_t CountRecipients(std::string_view list);

// Recipient `n` (from 0) of a list: the text after the n-th ";" (the start
// for n = 0) up to the next ";" or the end. "" when there is no such item.
std::string GetListItem(std::string_view list, int32_t n);

// One client dialogue over a connected channel. Run() drives it to its end
// and closes the channel; the object serves one dialogue.
class SmtpDialogue {
 public:
  SmtpDialogue(SmtpChannel& channel, const SmtpRequest& request, const SmtpLimits& limits = {});
  SmtpDialogue(const SmtpDialogue&) = delete;
  SmtpDialogue& operator=(const SmtpDialogue&) = delete;

  // Reads and answers replies until the dialogue ends. connected is taken
  // from the channel at the start.
  SmtpOutcome Run();

 private:
  // States of the dialogue: waiting for the greeting (then HELO / EHLO),
  // for the answer to HELO or EHLO, to MAIL or an RCPT that is not the
  // last, to the last RCPT, to DATA, to the message, to QUIT.
  enum State : uint8_t {
    kHeloAnswer = 0,
    kMailOrRcptAnswer = 1,
    kLastRcptAnswer = 2,
    kDataAnswer = 3,
    kMessageAnswer = 4,
    kQuitAnswer = 6,
    kGreetingHelo = 7,
    kGreetingEhlo = 8,
  };

  // Reads one reply within `limits` (limits_, or EndOfDataLimits for the
  // reply to the message data).
  void ReadReply(const SmtpLimits& limits);
  void ReadReply() { ReadReply(limits_); }
  void HandleReply();
  bool Authenticate();
  // The first blank-separated word of the reply, read as a number, / 100.
  int AuthReplyClass() const;
  // `line` + CR LF; false (and the dialogue ended) when `line` holds CR,
  // LF or NUL or the write failed.
  bool SendLine(std::string_view line);
  bool SendBuffer(const char* bytes, size_t length);
  void End();

  SmtpChannel& channel_;
  const SmtpLimits limits_;
  std::string helo_;
  std::string sender_;
  std::string recipients_;
  int32_t recipient_count_ = 1;
  int32_t recipient_counter_ = 0;
  std::string user_name_;
  std::string password_;
  bool authenticate_ = false;
  const std::string* data_;
  std::string terminated_data_;  // data_ with the terminator, when it lacked one
  State state_ = kGreetingHelo;
  std::string reply_;
  std::string raw_reply_;
  std::string last_reply_;
  bool sent_ = false;
  bool ended_ = false;
  bool timed_out_ = false;
  uint32_t deadline_ms_ = 0;  // the deadline of the reply that timed out
};

// Connects to `host` ("name", "address", "name:port", "[v6]:port"; port 25
// by default; at most 255 bytes are used) and runs one dialogue on a
// thread, blocking until it ends. The outcome says whether a connection was
// made, whether the message was accepted and the last reply dispatched on.
SmtpOutcome RunSmtpSession(std::string_view host, const SmtpRequest& request, const SmtpLimits& limits = {});

// RunSmtpSession with the outcome as a text. True when the server accepted the
// message; `response` is then "". False otherwise, with `response` =
// "Could not connect to host " + `host` as passed when no connection was
// made, ReplyTimedOutText when a reply's deadline ended the dialogue, else
// the server's last reply line (possibly "").
bool SendSMTPMessage(std::string& response, std::string_view host, const SmtpRequest& request,
                     const SmtpLimits& limits = {});

}  // namespace automation
