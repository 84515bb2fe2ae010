/*
 * Runs the POP3 side of a mailbox session: login, listing, download, deletion and farewell. Step
 * is the state machine: a state either hands back a command or does its own sending and reading,
 * as ListMessages and Download do. Bytes arrive through ReadSome in pieces and go to a reader
 * class that finds the end of the answer, so reads may cut a line anywhere. ListMessages must run
 * before Download, since it fills server_ids_ and sizes_, from which the walk is built. Deletions
 * gather in deleted_ and reach the id records once QUIT is answered positively.
 */
#include "net/pop3_client.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/ascii.h"
#include "base/crypto/md5.h"
#include "base/files/fd_io.h"
#include "base/files/paths.h"
#include "base/files/system_unit.h"
#include "base/record.h"
#include "base/string_unit.h"
#include "net/session_table.h"
#include "store/accounts/account_file.h"

namespace net {

namespace {

bool EndsWith(std::string_view s, std::string_view end) {
  // The size test must come first: with a shorter `s` the subtraction would wrap and substr would
  // throw.
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

}  // namespace

bool Pop3Client::Positive(std::string_view reply) { return base::StartsWithNoCase(reply, "+OK"); }

Pop3ReplyReader::Status Pop3ReplyReader::status() const {
  // The end mark is tested before the size limit, so a reply that reaches the limit with its last
  // bytes still counts as done.
  if (!multi_line_ && EndsWith(buffer_, "\r\n")) return kDone;
  if (multi_line_ && (EndsWith(buffer_, "\r\n.\r\n") || (has_line_end_ && base::StartsWithNoCase(buffer_, "-ERR")))) {
    return kDone;
  }
  if (buffer_.size() >= (multi_line_ ? kMaxReplyBytes : kMaxLineBytes)) return kTooLong;
  return kMore;
}

void Pop3ReplyReader::Append(std::string_view bytes) {
  if (status() != kMore) return;
  const size_t before = buffer_.size();
  buffer_.append(bytes);
  // Only the new bytes (and the one before them) can hold a first CR LF.
  if (!has_line_end_) has_line_end_ = buffer_.find("\r\n", before == 0 ? 0 : before - 1) != std::string::npos;
}

std::optional<int32_t> Pop3StatCount(std::string_view reply) {
  if (!Pop3Client::Positive(reply)) return std::nullopt;
  // Word 1 is the second word: "+OK 3 1200" gives 3. The bound kMaxUidlCount is what lets the
  // result be narrowed to int32_t below.
  const std::optional<uint64_t> count = DecimalValue(base::StrIndexCollapsed(reply, 1, ' '), kMaxUidlCount);
  if (!count) return std::nullopt;
  return static_cast<int32_t>(*count);
}

void ListSizeLines::Add(std::string_view line) {
  // Must precede the cast of count_ to uint64_t, where a negative count would become a huge bound
  // and let given_ grow without a sensible limit.
  if (count_ <= 0) return;
  const std::optional<uint64_t> n = DecimalValue(base::StrIndexCollapsed(line, 0, ' '), static_cast<uint64_t>(count_));
  const std::optional<uint64_t> size = DecimalValue(base::StrIndexCollapsed(line, 1, ' '), UINT64_MAX / 10);
  if (!n || *n < 1 || !size) return;
  // *n is at most count_, so the flags stay within count_ + 1 entries. With a count of 5, "3 1200"
  // grows given_ to 4 flags and stores (3, 1200); a later "3 900" finds its flag set and is
  // dropped, so the first size wins.
  if (given_.size() <= *n) given_.resize(*n + 1);
  if (given_[*n]) return;
  given_[*n] = true;
  sizes_.emplace_back(static_cast<int32_t>(*n), *size);
}

std::vector<std::pair<int32_t, uint64_t>> ParseListSizes(std::string_view answer, int32_t count) {
  ListSizeLines lines(count);
  // The text may include the status line: "+OK 2 messages" has no number as its first word, so Add
  // passes over it, as it does the final ".".
  for (const std::string& line : base::SplitTextLines(answer)) lines.Add(line);
  return lines.Take();
}

void Pop3LinesReader::Line(std::string_view line) {
  // Removing the CR first lets the comparisons below work for both line endings. Just one CR goes;
  // an earlier one stays part of the line.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!status_read_) {
    status_read_ = true;
    status_line_ = std::string(line);
    if (base::StartsWithNoCase(line, "-ERR")) status_ = kDone;
    return;
  }
  // Tested before the line is counted, so the end line does not use up the allowance: with a limit
  // of 16, sixteen lines and then "." is a complete answer.
  if (line == ".") {
    status_ = kDone;
    return;
  }
  // The line that breaks the limit is counted but not handed on, so lines() can then be one more
  // than the calls made to line_.
  if (++lines_ > max_lines_) {
    status_ = kTooManyLines;
    return;
  }
  line_(line);
}

void Pop3LinesReader::Append(std::string_view bytes) {
  // One piece may hold many lines. When a line ends the answer or breaks a bound, the loop stops
  // and the rest of the piece is dropped.
  while (status_ == kMore && !bytes.empty()) {
    const size_t lf = bytes.find('\n');
    if (lf == std::string_view::npos) {
      partial_.append(bytes);
      if (partial_.size() >= max_line_bytes_) status_ = kLineTooLong;
      return;
    }
    // lf is the length of this piece's share of the line, CR included. With a limit of 64 and 40
    // bytes held, a share of 23 passes and one of 24 is too long, the same verdict as if the line
    // had come uncut.
    if (partial_.size() + lf >= max_line_bytes_) {
      status_ = kLineTooLong;
      return;
    }
    if (partial_.empty()) {
      Line(bytes.substr(0, lf));
    } else {
      partial_.append(bytes.substr(0, lf));
      Line(partial_);
      // Cleared only after Line returns, because the view passed to it points into partial_.
      partial_.clear();
    }
    bytes.remove_prefix(lf + 1);
  }
}

void Pop3MessageReader::Append(std::string_view bytes) {
  if (status_ != kMore) return;
  if (!in_message_) {
    const size_t had = first_.size();
    first_.append(bytes);
    // Searching from one byte before the new data finds a CR LF whose CR ended the previous piece,
    // without scanning the whole line again.
    const size_t eol = first_.find("\r\n", had == 0 ? 0 : had - 1);
    if (eol == std::string::npos) {
      if (first_.size() >= kMaxLineBytes) status_ = kTooLong;
      return;
    }
    status_line_ = first_.substr(0, eol);
    if (!Pop3Client::Positive(status_line_)) {
      status_ = kRefused;
      return;
    }
    in_message_ = true;
    // Copied out because first_ is emptied next. The bytes after the status line already belong to
    // the message; the nested Append takes the in_message_ path and so goes no deeper.
    const std::string rest = first_.substr(eol + 2);
    first_.clear();
    first_.shrink_to_fit();
    if (!rest.empty()) Append(rest);
    return;
  }
  if (bytes.empty()) return;
  total_ += bytes.size();
  // Checked before the write, so the piece that would cross the limit is not written even in part.
  if (total_ > kMaxMessageBytes) {
    status_ = kTooLong;
    return;
  }
  // A failed write does not stop the reading: the remaining bytes must still be taken off the
  // connection, or they would be read as the answer to the next command.
  if (!write_failed_ && !write_(bytes)) write_failed_ = true;
  // Five bytes are enough to recognise the end mark across cuts. After "text\r\n" the window holds
  // "ext\r\n"; a following ".\r\n" makes it "\r\n.\r\n" and the message is done. An empty message
  // works because the window starts as "\r\n".
  window_.append(bytes.substr(bytes.size() > 5 ? bytes.size() - 5 : 0));
  if (window_.size() > 5) window_.erase(0, window_.size() - 5);
  if (EndsWith(window_, "\r\n.\r\n")) status_ = kDone;
}

bool Pop3Client::ReadReply(bool multi_line) {
  Pop3ReplyReader reader(multi_line);
  std::string chunk;
  for (;;) {
    // The status is asked before each read, so a finished reply does not lead to a read that would
    // wait for bytes the server has no reason to send.
    const Pop3ReplyReader::Status s = reader.status();
    if (s == Pop3ReplyReader::kDone) break;
    if (s == Pop3ReplyReader::kTooLong) {
      // A line too long ends only this read; a reply too long the session.
      if (multi_line) Disconnect();
      return false;
    }
    chunk.clear();
    if (!ReadSome(chunk, 255)) return false;
    reader.Append(chunk);
  }
  // Two bytes are cut whatever the kind of reply, so a multi-line one keeps its dot:
  // "+OK\r\nSTLS\r\n.\r\n" becomes "+OK\r\nSTLS\r\n.".
  conn_.reply = reader.reply();
  LogReply(conn_.reply);
  return true;
}

Pop3Client::Listing Pop3Client::ReadListing(std::string_view command,
                                            const std::function<void(std::string_view)>& line) {
  // A negative count is raised to 0 before the cast, which would otherwise turn it into an
  // enormous limit. For 3 messages the limit is 1027 lines.
  const size_t max_lines = static_cast<size_t>(std::max(conn_.message_count, 0)) + kListingSlackLines;
  Pop3LinesReader reader(max_lines, line);
  std::string chunk;
  while (reader.status() == Pop3LinesReader::kMore) {
    chunk.clear();
    if (!ReadSome(chunk, 2048)) return Listing::kBroken;
    reader.Append(chunk);
  }
  if (reader.status() != Pop3LinesReader::kDone) {
    // Read no further: what is left of it cannot be told from the answers
    // after it.
    const std::string why =
        "the server's " + std::string(command) + " answer cannot be read: " +
        (reader.status() == Pop3LinesReader::kLineTooLong
             ? "a line of " + std::to_string(kMaxListingLineBytes) + " bytes or more"
             : "more lines than the " + std::to_string(conn_.message_count) + " messages of the maildrop");
    NoteFailure(why + "; the messages stay on the server");
    Log("Client session " + why + "; the messages stay on the server", peer_);
    if (session_ != 0) SetSessionStatus(session_, 2, "");
    Disconnect();
    return Listing::kBroken;
  }
  // The lines themselves have already gone to `line`; conn_.reply gets just the status line.
  conn_.reply = reader.status_line();
  // The status line, not each of the (maybe a million) lines after it.
  LogReply(conn_.reply + (Positive(conn_.reply) ? " (" + std::to_string(reader.lines()) + " lines)" : ""));
  return Positive(conn_.reply) ? Listing::kPositive : Listing::kNegative;
}

const MailboxClient::ProtocolWords& Pop3Client::Words() const {
  // The download state and command belong together: the reply to STAT is what Step parses in
  // kMailboxSize.
  static constexpr ProtocolWords kWords{.capability = "CAPA",
                                        .start_tls = "STLS",
                                        .farewell = "QUIT",
                                        .download_state = kMailboxSize,
                                        .download_command = "STAT"};
  return kWords;
}

bool Pop3Client::Step(std::string& command) {
  switch (conn_.state) {
    case client_state::kLogIn: {
      const std::string user = User();
      const std::string password = Password();
      // A line break inside a credential would end the command early and make the server take the
      // rest as another command, so such a login ends in the farewell instead.
      if (!status_ok_ || !SendableCredential(user) || !SendableCredential(password)) {
        if (status_ok_) NoteFailure("the user name or password holds a line break or NUL and is not sent");
        Farewell();
        return true;
      }
      if (conn_.account.GetByte(store::remote_offset::kUseApop) != 0) {
        // The digest is as good as the password to one who guesses
        // passwords offline: it stays out of the log.
        conn_.state = client_state::kLoggedIn;
        // The APOP digest is taken over the greeting's time stamp followed directly by the
        // password; the server computes it in the same order, so the two cannot be swapped.
        SendLogin("APOP " + user, base::MD5Str(conn_.time_stamp + password, true));
        nothing_to_send_ = true;
      } else {
        conn_.state = kPassword;
        command = "USER " + user;
      }
      return true;
    }
    case kPassword:
      if (!status_ok_) {
        Farewell();
        return true;
      }
      conn_.state = client_state::kLoggedIn;
      SendLogin("PASS", Password());
      nothing_to_send_ = true;
      return true;
    case kMailboxSize: {
      // A negative reply and a count that cannot be read are treated alike: without a count there
      // is no bound for the listings, so the session says farewell.
      const std::optional<int32_t> count = status_ok_ ? Pop3StatCount(conn_.reply) : std::nullopt;
      if (!count) {
        Farewell();
        return true;
      }
      conn_.message_count = *count;
      SetLeftOnServer(*count);
      if (*count == 0) {
        // Nothing on the server: no id of the file is held any more.
        Ids().CoverAll();
        conn_.state = client_state::kClosing;
        command = Words().farewell;
        return true;
      }
      conn_.state = kMessageIds;
      // No command goes out in this step, so there is no reply to wait for; ListMessages does its
      // own sending and reading.
      skip_read_ = true;
      nothing_to_send_ = true;
      return true;
    }
    case kMessageIds:
      ListMessages();
      return true;
    case client_state::kDownload:
      Download();
      return true;
    default:
      return false;
  }
}

void Pop3Client::ListMessages() {
  if (Ids().started()) {
    SendCommand("UIDL", true);
    UidlLines uidl(conn_.message_count, /*stored_form=*/true);
    const Listing got = ReadListing("UIDL", [&uidl](std::string_view line) { uidl.Add(line); });
    if (got == Listing::kPositive) {
      server_ids_ = uidl.Take();
      // A short UIDL answer is not fatal. Download walks just the messages that were given ids and
      // then leaves the id file's other entries alone.
      if (server_ids_.size() < static_cast<size_t>(conn_.message_count)) {
        const std::string why = "the server gave ids for " + std::to_string(server_ids_.size()) + " of its " +
                                std::to_string(conn_.message_count) + " messages; the others stay on the server";
        NoteFailure(why);
        Log("Client session " + why, peer_);
      }
    } else if (!Live()) {
      return;
    } else if (LeaveOnServer()) {
      // Without ids nothing can be left on the server and known again.
      Farewell();
      return;
    } else {
      // Acceptable here because the messages are to be deleted after download, so they need not be
      // recognised in a later session.
      without_ids_ = true;
      Log("Client session the server gives no message ids (UIDL): the messages are downloaded without them", peer_);
    }
  }
  SendCommand("LIST", true);
  ListSizeLines sizes(conn_.message_count);
  // A refused LIST costs only the sizes, and the download goes on; a broken one is caught by the
  // Live() test below.
  if (ReadListing("LIST", [&sizes](std::string_view line) { sizes.Add(line); }) == Listing::kPositive) {
    sizes_ = sizes.Take();
    sizes_listed_ = true;
  }
  if (!Live()) return;
  conn_.state = client_state::kDownload;
  skip_read_ = true;
  nothing_to_send_ = true;
}

void Pop3Client::NewConnection() {
  // Message numbers hold for one POP3 session, and deletions not confirmed by a QUIT are void, so
  // nothing listed or deleted on an earlier connection may carry over.
  server_ids_.clear();
  sizes_.clear();
  sizes_listed_ = false;
  deleted_.clear();
}

Pop3Client::Removal Pop3Client::DeleteMessage(const ListedMessage& m, const std::string& stored) {
  SendCommand("DELE " + std::to_string(m.number), true);
  if (!ReadReply(false)) return Removal::kBroken;
  if (!Positive(conn_.reply)) return Removal::kRefused;
  // The id is only remembered here, since the server may still undo the deletion if the session
  // breaks off. An empty id is pushed too, because FarewellAnswered counts the entries.
  deleted_.push_back(stored);
  return Removal::kDone;
}

void Pop3Client::FarewellAnswered(bool positive) {
  // RFC 1939: the deletions of the session take effect with its QUIT.
  if (!positive) return;
  for (const std::string& stored : deleted_) Ids().Removed(stored);
  // With 10 messages by STAT and 3 accepted deletions, 7 are recorded as left.
  SetLeftOnServer(conn_.message_count - static_cast<int32_t>(deleted_.size()));
}

void Pop3Client::Download() {
  const uint16_t delete_at = base::LoadLE<uint16_t>(conn_.account.span(), store::remote_offset::kDeleteAllAtCount);
  // Decided once from STAT's count, so deletions made during the walk do not change it. With a
  // threshold of 100, a maildrop of 120 is removed even in leave-on-server mode; a threshold of 0
  // turns this off.
  const bool remove = !LeaveOnServer() || (delete_at > 0 && conn_.message_count >= delete_at);
  // The walk takes the messages the answers named: by their ids, or
  // without ids by LIST (or, when neither answer came, by number up to
  // STAT's count: each costs a command the server answers).
  std::unordered_map<int32_t, uint64_t> size_of;
  size_of.reserve(sizes_.size());
  // Keyed by number because UIDL and LIST may name different messages or give them in another
  // order. A message LIST did not name keeps the default size.
  for (const auto& [n, size] : sizes_) size_of.emplace(n, size);
  std::vector<ListedMessage> listing;
  const auto add = [&](int32_t n, std::string id) {
    ListedMessage m;
    m.number = n;
    m.id = std::move(id);
    if (const auto it = size_of.find(n); it != size_of.end()) m.size = it->second;
    listing.push_back(std::move(m));
  };
  if (!without_ids_ && Ids().started()) {
    listing.reserve(server_ids_.size());
    // Moves the strings out but keeps the entries: server_ids_.size() is still compared with the
    // message count below.
    for (auto& [n, id] : server_ids_) add(n, std::move(id));
  } else if (sizes_listed_) {
    listing.reserve(sizes_.size());
    for (const auto& [n, size] : sizes_) add(n, "");
  } else {
    for (int32_t n = 1; n <= conn_.message_count; ++n) add(n, "");
  }
  std::sort(listing.begin(), listing.end(), [](const ListedMessage& a, const ListedMessage& b) { return a.number < b.number; });
  MarkRepeated(listing);
  // The whole listing is noted before CoverAll, which treats ids not noted as gone. With ids for 4
  // of 5 messages CoverAll is skipped, since an unseen id may belong to the fifth.
  for (const ListedMessage& m : listing) NoteListed(m);
  // Every message's id was seen: what the file holds beyond them is gone.
  if (Ids().started() && !without_ids_ && server_ids_.size() == static_cast<size_t>(conn_.message_count)) {
    Ids().CoverAll();
  }
  for (const ListedMessage& m : listing) {
    // A false result ends the walk but not necessarily the connection; which of the two happened
    // decides below between QUIT and a plain disconnect.
    if (!Live() || !HandleMessage(m, remove)) break;
  }
  if (!Live()) {
    if (session_ != 0) SetSessionStatus(session_, 2, "");
    Disconnect();
    return;
  }
  // Also after a failure: the QUIT makes the deletions made take effect.
  conn_.state = client_state::kClosing;
  SendCommand(Words().farewell, true);
}

Pop3Client::Reception Pop3Client::ReceiveMessage(const ListedMessage& m, int fd) {
  // A negative fd counts as a failed write, so the message is still read to its end and reported
  // as kNotStored, with the connection ready for the next command.
  Pop3MessageReader reader([fd](std::string_view bytes) { return fd >= 0 && base::WriteAll(fd, bytes); });
  bool logged = false;
  std::string chunk;
  for (;;) {
    if (!logged && !reader.status_line().empty()) {
      LogReply(reader.status_line());
      logged = true;
    }
    switch (reader.status()) {
      case Pop3MessageReader::kMore:
        break;
      case Pop3MessageReader::kDone:
        return reader.write_failed() ? Reception::kNotStored : Reception::kWhole;
      case Pop3MessageReader::kRefused:
        // Reached with an empty status line, which the test at the top of the loop cannot tell
        // from one that has not arrived yet.
        if (!logged) LogReply(reader.status_line());
        conn_.reply = reader.status_line();
        return Reception::kRefused;
      // Only kTooLong is left. An empty status line means the first line never ended; otherwise
      // the message passed its limit, shown as 1024 MiB (1 << 30 bytes shifted right by 20).
      default:
        // Read no further: the rest of it cannot be told from the answers
        // after it.
        RestartAfter(m.id, reader.status_line().empty()
                               ? "is answered with a first line of more than " + std::to_string(kMaxLineBytes) + " bytes"
                               : "is sent larger than " + std::to_string(kMaxMessageBytes >> 20) + " MiB");
        return Reception::kBroken;
    }
    chunk.clear();
    if (!ReadSome(chunk, 2048)) return Reception::kBroken;
    reader.Append(chunk);
  }
}

}  // namespace net
