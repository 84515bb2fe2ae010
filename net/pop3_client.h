// pop3_client.h - the POP3 client thread of a remote account.
//
// On the frame of net/mailbox_client.h: greeting, capability query and STLS
// (when a TLS context is there), login by USER/PASS or APOP (account
// byte 1310), then either the end of a login check or the download of the
// mailbox (STAT, UIDL, RETR, DELE) into message delivery.
//
//   net::Pop3Client check("pop.example.com", nullptr, net::RunMode::kLoginCheck,
//                         net::ConnMode::kPlainOnly, account, 110, "");
//   check.Start(); check.WaitFor();
//   bool ok = check.ReturnValue() == 1;
//
// Protocol states: 1 greeting expected, 0 authenticate, 2 password, 3
// logged in, 5 mailbox size, 4 message ids, 7 download, 6 closing, 8 after
// the farewell. A reply is positive when it begins with "+OK" in any letter
// case. Replies are bounded (net/mailbox_client.h), but for the UIDL and
// LIST answers, which are read line by line whatever the maildrop's size
// (Pop3LinesReader: lines of at most kMaxListingLineBytes, at most
// kListingSlackLines more than STAT's count; ids kept in their stored
// form): one that cannot be read ends the session with its reason. A
// message is written to its file as received (dot-stuffed lines and the
// final "." line kept).
// The APOP time stamp is taken from the greeting in every connection mode.
// A negative answer to RETR leaves that message on the server and the
// download goes on; an empty message is a message. Sizes come from LIST,
// ids from UIDL (asked only when the download keeps an id file; in delete
// mode a server without UIDL is downloaded without ids); the walk takes
// the messages these answers name, never more than they hold, whatever
// STAT said. Deletions take effect with the QUIT that every session still
// connected ends with. The log holds neither the password (PASS) nor the
// APOP digest.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/mailbox_client.h"

namespace net {

// The lines a UIDL or LIST answer may hold beyond one per message of the
// maildrop (STAT's count), and the longest line one may hold (RFC 1939
// ids have at most 70 bytes; longer ones are kept in their stored form).
inline constexpr size_t kListingSlackLines = 1024;
inline constexpr size_t kMaxListingLineBytes = 64 * 1024;

// The largest message a download writes; a longer one fails.
inline constexpr uint64_t kMaxMessageBytes = 1ull << 30;

// The reader of one server reply, fed the bytes as they arrive. A
// single-line reply ends when the bytes received end with CR LF; a
// multi-line one when they end with CR LF "." CR LF, or when it begins with
// "-ERR" (any case) and holds a CR LF. A single-line reply that reaches
// kMaxLineBytes without its end, or a multi-line one that reaches
// kMaxReplyBytes, is too long. Not thread-safe; binary-safe.
//
//   Pop3ReplyReader r(true);
//   while (r.status() == Pop3ReplyReader::kMore) r.Append(ReadFromSocket());
//   if (r.status() == Pop3ReplyReader::kDone) use(r.reply());
class Pop3ReplyReader {
 public:
  enum Status { kMore, kDone, kTooLong };
  explicit Pop3ReplyReader(bool multi_line) : multi_line_(multi_line) {}
  // Whether more bytes are needed before the next Append.
  Status status() const;
  // Adds bytes received (after kDone or kTooLong nothing is added).
  void Append(std::string_view bytes);
  // After kDone: the reply without its last two bytes (the final CR LF).
  std::string reply() const { return buffer_.substr(0, buffer_.size() - 2); }

 private:
  bool multi_line_;
  bool has_line_end_ = false;
  std::string buffer_;
};

// The message count of a STAT reply ("+OK count size"): the second word
// (blanks collapsed) as a decimal number of at most kMaxUidlCount; nullopt
// for a negative reply or anything else.
std::optional<int32_t> Pop3StatCount(std::string_view reply);

// The sizes of a POP3 LIST answer, in the order of its lines: a line of a
// message number n (1 <= n <= count) and a decimal size gives (n, size);
// a number given again and other lines are passed over. The list holds
// what the answer holds, whatever `count` says.
std::vector<std::pair<int32_t, uint64_t>> ParseListSizes(std::string_view answer, int32_t count);

// The same reading, line by line as the answer arrives (as UidlLines does
// for ParseUidlAnswer): Add each line without its line end; Take gives
// what ParseListSizes gives for the lines' text.
class ListSizeLines {
 public:
  explicit ListSizeLines(int32_t count) : count_(count) {}
  void Add(std::string_view line);
  std::vector<std::pair<int32_t, uint64_t>> Take() { return std::move(sizes_); }

 private:
  int32_t count_;
  std::vector<bool> given_;  // by message number, grown to the highest taken
  std::vector<std::pair<int32_t, uint64_t>> sizes_;
};

// The reader of a multi-line answer taken line by line as it arrives (UIDL
// and LIST of a maildrop of any size: nothing holds the whole answer). Its
// first line is the status line; a "-ERR" one ends the answer at once,
// any other is followed by lines up to the line "." (each handed to
// `line` without its line end, dot-stuffing as sent), which ends it. A
// line of `max_line_bytes` or more without its end, or more than
// `max_lines` lines after the status line, make the answer one that
// cannot be read. Line ends are LF or CR LF. Not thread-safe; binary-safe.
class Pop3LinesReader {
 public:
  enum Status { kMore, kDone, kLineTooLong, kTooManyLines };
  Pop3LinesReader(size_t max_lines, std::function<void(std::string_view)> line,
                  size_t max_line_bytes = kMaxListingLineBytes)
      : max_lines_(max_lines), max_line_bytes_(max_line_bytes), line_(std::move(line)) {}
  Status status() const { return status_; }
  // Adds bytes received; nothing is taken once the status is not kMore.
  void Append(std::string_view bytes);
  // The status line once it is complete (without its line end), else "".
  const std::string& status_line() const { return status_line_; }
  bool status_read() const { return status_read_; }
  // The lines handed on so far.
  size_t lines() const { return lines_; }

 private:
  void Line(std::string_view line);

  size_t max_lines_;
  size_t max_line_bytes_;
  std::function<void(std::string_view)> line_;
  Status status_ = kMore;
  bool status_read_ = false;
  std::string status_line_;
  std::string partial_;  // a line while it arrives
  size_t lines_ = 0;
};

// The reader of a RETR answer, fed the bytes as they arrive: the status
// line (dropped; a negative one refuses the message at once, one of
// kMaxLineBytes without CR LF is too long), then the message, handed to
// `write` exactly as received (dot-stuffed lines and the final "." line
// kept) until the bytes received end with CR LF "." CR LF (the status
// line's CR LF counts, so ".\r\n" at once is an empty message). More than
// kMaxMessageBytes is too long. Once a write fails nothing more is
// written, but the message is still read to its end (write_failed()
// then tells). Not thread-safe.
class Pop3MessageReader {
 public:
  enum Status { kMore, kDone, kRefused, kTooLong };
  explicit Pop3MessageReader(std::function<bool(std::string_view)> write) : write_(std::move(write)) {}
  Status status() const { return status_; }
  // True when a write failed: the message was read, not kept whole.
  bool write_failed() const { return write_failed_; }
  // The status line once it is complete (without CR LF), else "".
  const std::string& status_line() const { return status_line_; }
  // Adds bytes received; nothing is taken once the status is not kMore.
  void Append(std::string_view bytes);

 private:
  std::function<bool(std::string_view)> write_;
  Status status_ = kMore;
  bool in_message_ = false;
  bool write_failed_ = false;
  std::string first_;        // the status line while it arrives
  std::string status_line_;
  std::string window_ = "\r\n";  // the last five bytes, from the status line's end
  uint64_t total_ = 0;
};

class Pop3Client final : public ProtocolClient<MailProtocol::kPop3> {
 public:
  using ProtocolClient::ProtocolClient;
  ~Pop3Client() override { WaitFor(); }

  // True when `reply` begins with "+OK" in any letter case.
  static bool Positive(std::string_view reply);

 private:
  // POP3's own states (net/mailbox_client.h has the shared ones).
  static constexpr uint8_t kPassword = 2;
  static constexpr uint8_t kMessageIds = 4;
  static constexpr uint8_t kMailboxSize = 5;

  const ProtocolWords& Words() const override;
  std::string LineFor(std::string_view command) override { return std::string(command); }
  bool ReadPassReply() override { return ReadReply(false) && Positive(conn_.reply); }
  void ReadCapabilities() override { (void)ReadReply(true); }
  bool ReadTlsAnswer() override { return ReadReply(false) && Positive(conn_.reply); }
  bool Step(std::string& command) override;
  void FarewellAnswered(bool positive) override;
  std::string RetrieveCommand(const ListedMessage& m) const override { return "RETR " + std::to_string(m.number); }
  Removal DeleteMessage(const ListedMessage& m, const std::string& stored) override;
  Reception ReceiveMessage(const ListedMessage& m, int fd) override;
  void NewConnection() override;

  // Reads a single-line or multi-line reply into conn_.reply (its last two
  // bytes removed). False when it did not complete (no status).
  bool ReadReply(bool multi_line);
  // Reads the multi-line answer to `command` (sent) line by line into
  // `line`, at most kListingSlackLines lines more than the maildrop's
  // messages: kPositive or kNegative by its status line (then in
  // conn_.reply); kBroken when the session cannot go on (an answer that
  // cannot be read ends it, with the reason as the session's failure).
  enum class Listing { kPositive, kNegative, kBroken };
  Listing ReadListing(std::string_view command, const std::function<void(std::string_view)>& line);
  // The message ids (when the download keeps an id file) and sizes.
  void ListMessages();
  // The mailbox, message by message, then QUIT while the connection lasts.
  void Download();

  // What UIDL and LIST gave (only the messages they named).
  std::vector<std::pair<int32_t, std::string>> server_ids_;
  std::vector<std::pair<int32_t, uint64_t>> sizes_;
  bool sizes_listed_ = false;
  std::vector<std::string> deleted_;  // stored ids (or "") of the messages DELE took
};

}  // namespace net
