#include "net/imap_client.h"

#include <unistd.h>

#include <algorithm>
#include <unordered_map>

#include "base/ascii.h"
#include "base/fd_io.h"
#include "base/paths.h"
#include "base/string_unit.h"
#include "base/system_unit.h"
#include "net/pop3_client.h"
#include "net/session_table.h"

namespace net {

namespace {

constexpr std::string_view kImapFileHead = "000000000000000000000000\r\n";

// Reads a quoted string starting at `at` (on the opening quote), "\"
// escapes undone. Moves `at` past the closing quote; nullopt when the
// string does not close within `s`.
std::optional<std::string> ReadQuoted(std::string_view s, size_t& at) {
  std::string out;
  for (size_t i = at + 1; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      out += s[++i];
    } else if (s[i] == '"') {
      at = i + 1;
      return out;
    } else if (s[i] == '\r' || s[i] == '\n') {
      return std::nullopt;
    } else {
      out += s[i];
    }
  }
  return std::nullopt;
}

size_t LineEnd(std::string_view s, size_t from) {
  const size_t lf = s.find('\n', from);
  return lf == std::string_view::npos ? s.size() : lf + 1;
}

}  // namespace

std::vector<ListedFolder> ParseListAnswer(std::string_view s) {
  std::vector<ListedFolder> out;
  size_t at = 0;
  while (at < s.size()) {
    const size_t line_end = LineEnd(s, at);
    if (!base::StartsWithNoCase(s.substr(at, line_end - at), "* LIST ")) {
      at = line_end;
      continue;
    }
    size_t p = at + 7;
    const auto skip_blanks = [&] {
      while (p < s.size() && s[p] == ' ') ++p;
    };
    skip_blanks();
    // The flags.
    if (p >= s.size() || s[p] != '(') {
      at = line_end;
      continue;
    }
    const size_t close = s.find(')', p);
    if (close == std::string_view::npos || close >= line_end) {
      at = line_end;
      continue;
    }
    const std::string flags = base::UpperAscii(s.substr(p, close - p));
    p = close + 1;
    skip_blanks();
    ListedFolder f;
    f.selectable = flags.find("\\NOSELECT") == std::string::npos && flags.find("\\NONEXISTENT") == std::string::npos;
    if (p < s.size() && s[p] == '"') {
      std::optional<std::string> d = ReadQuoted(s, p);
      if (!d) {
        at = line_end;
        continue;
      }
      f.delimiter = *d;
    } else if (base::StartsWithNoCase(s.substr(p), "NIL")) {
      p += 3;
    } else {
      at = line_end;
      continue;
    }
    skip_blanks();
    if (p >= s.size()) break;
    if (s[p] == '"') {
      std::optional<std::string> n = ReadQuoted(s, p);
      if (!n) {
        at = line_end;
        continue;
      }
      f.name = *n;
      at = LineEnd(s, p);
    } else if (s[p] == '{') {
      const size_t brace = s.find('}', p);
      if (brace == std::string_view::npos || brace >= line_end) {
        at = line_end;
        continue;
      }
      const std::optional<uint64_t> size = DecimalValue(s.substr(p + 1, brace - p - 1), s.size());
      if (!size || line_end > s.size() || s.size() - line_end < *size) break;
      f.name = std::string(s.substr(line_end, *size));
      at = LineEnd(s, line_end + *size);
    } else {
      size_t end = p;
      while (end < s.size() && s[end] != '\r' && s[end] != '\n') ++end;
      f.name = std::string(s.substr(p, end - p));
      at = line_end;
    }
    out.push_back(std::move(f));
  }
  return out;
}

std::string NormalizeFolderName(std::string_view name) {
  if (base::EqualsNoCase(name, "inbox")) return "inbox";
  if (name.size() > 5 && base::StartsWithNoCase(name, "inbox") && (name[5] == '*' || name[5] == '\\')) {
    return "inbox" + std::string(name.substr(5));
  }
  return std::string(name);
}

std::optional<std::string> LocalFolderName(std::string_view name, std::string_view delimiter) {
  std::string local = NormalizeFolderName(name);
  if (!delimiter.empty()) base::StrReplace(local, delimiter, "\\", true, true);
  if (local.empty() || local.front() == '\\') return std::nullopt;
  for (char c : local) {
    if (static_cast<unsigned char>(c) < 32 || c == 127 || c == ':' || c == '/') return std::nullopt;
  }
  size_t start = 0;
  for (;;) {
    const size_t sep = local.find('\\', start);
    const std::string_view part = std::string_view(local).substr(start, sep == std::string::npos ? std::string::npos : sep - start);
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    if (sep == std::string::npos) break;
    start = sep + 1;
  }
  return local;
}

std::optional<int32_t> ExistsCount(std::string_view answer) {
  size_t at = 0;
  while (at < answer.size()) {
    const size_t end = LineEnd(answer, at);
    std::string_view line = answer.substr(at, end - at);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.size() > 9 && line.substr(0, 2) == "* " && base::EndsWithNoCase(line, " EXISTS")) {
      const std::optional<uint64_t> n = DecimalValue(line.substr(2, line.size() - 9), 0x7FFFFFFF);
      if (n) return static_cast<int32_t>(*n);
    }
    at = end;
  }
  return std::nullopt;
}

std::optional<uint32_t> UidValidity(std::string_view answer) {
  const std::string upper = base::UpperAscii(answer);
  const size_t at = upper.find("[UIDVALIDITY ");
  if (at == std::string::npos) return std::nullopt;
  const size_t from = at + 13;
  size_t end = from;
  while (end < answer.size() && base::IsAsciiDigit(answer[end])) ++end;
  if (end >= answer.size() || answer[end] != ']') return std::nullopt;
  const std::optional<uint64_t> v = DecimalValue(answer.substr(from, end - from), 0xFFFFFFFFu);
  if (!v) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

namespace {

// The next blank-separated atom of `s` at `at` (a parenthesised group whole).
std::string_view NextItem(std::string_view s, size_t& at) {
  while (at < s.size() && s[at] == ' ') ++at;
  const size_t from = at;
  if (at < s.size() && s[at] == '(') {
    const size_t close = s.find(')', at);
    at = close == std::string_view::npos ? s.size() : close + 1;
  } else {
    while (at < s.size() && s[at] != ' ' && s[at] != ')' && s[at] != '\r' && s[at] != '\n') ++at;
  }
  return s.substr(from, at - from);
}

}  // namespace

std::vector<FetchedItem> ParseFetchListing(std::string_view answer, int32_t count) {
  std::vector<FetchedItem> out;
  if (count <= 0) return out;
  std::unordered_map<uint64_t, size_t> index_of;  // number -> place in out
  size_t at = 0;
  while (at < answer.size()) {
    const size_t end = LineEnd(answer, at);
    const std::string_view line = answer.substr(at, end - at);
    at = end;
    if (line.size() < 2 || line.substr(0, 2) != "* ") continue;
    size_t p = 2;
    const std::optional<uint64_t> n = DecimalValue(NextItem(line, p), static_cast<uint64_t>(count));
    if (!n || *n == 0 || !base::EqualsNoCase(NextItem(line, p), "FETCH")) continue;
    while (p < line.size() && line[p] == ' ') ++p;
    if (p >= line.size() || line[p] != '(') continue;
    ++p;
    const auto [place, added] = index_of.try_emplace(*n, out.size());
    if (added) out.push_back(FetchedItem{static_cast<int32_t>(*n), "", false, std::nullopt});
    FetchedItem& item = out[place->second];
    for (;;) {
      const std::string_view name = NextItem(line, p);
      if (name.empty()) break;
      const std::string_view value = NextItem(line, p);
      if (base::EqualsNoCase(name, "UID")) {
        if (item.uid.empty() && DecimalValue(value, 0xFFFFFFFFu)) item.uid = std::string(value);
      } else if (base::EqualsNoCase(name, "RFC822.SIZE")) {
        if (!item.size) item.size = DecimalValue(value, UINT64_MAX / 10);
      } else if (base::EqualsNoCase(name, "FLAGS")) {
        if (base::UpperAscii(value).find("\\DELETED") != std::string::npos) item.deleted = true;
      }
    }
  }
  std::sort(out.begin(), out.end(), [](const FetchedItem& a, const FetchedItem& b) { return a.number < b.number; });
  return out;
}

std::optional<int32_t> StatusMessages(std::string_view answer) {
  size_t at = 0;
  while (at < answer.size()) {
    const size_t end = LineEnd(answer, at);
    const std::string_view line = answer.substr(at, end - at);
    at = end;
    if (!base::StartsWithNoCase(line, "* STATUS ")) continue;
    // The list ends the response: on this line, or after a literal name on
    // the first line after it that ends with ")".
    for (size_t from = at - line.size(); from < answer.size();) {
      const size_t stop = LineEnd(answer, from);
      std::string_view l = answer.substr(from, stop - from);
      from = stop;
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.remove_suffix(1);
      if (l.empty() || l.back() != ')') continue;
      const size_t open = l.rfind('(');
      if (open == std::string_view::npos) return std::nullopt;
      const std::string_view list = l.substr(open + 1, l.size() - open - 2);
      size_t p = 0;
      for (;;) {
        const std::string_view name = NextItem(list, p);
        const std::string_view value = NextItem(list, p);
        if (name.empty() || value.empty()) return std::nullopt;
        if (base::EqualsNoCase(name, "MESSAGES")) {
          const std::optional<uint64_t> n = DecimalValue(value, 0x7FFFFFFF);
          if (!n) return std::nullopt;
          return static_cast<int32_t>(*n);
        }
      }
    }
    return std::nullopt;
  }
  return std::nullopt;
}

int32_t ExpungedCount(std::string_view answer) {
  int32_t n = 0;
  size_t at = 0;
  while (at < answer.size()) {
    const size_t end = LineEnd(answer, at);
    std::string_view line = answer.substr(at, end - at);
    at = end;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    size_t p = 2;
    if (line.size() < 2 || line.substr(0, 2) != "* ") continue;
    if (DecimalValue(NextItem(line, p), 0xFFFFFFFFu) && base::EqualsNoCase(NextItem(line, p), "EXPUNGE") &&
        p == line.size()) {
      ++n;
    }
  }
  return n;
}

bool HasCapability(std::string_view text, std::string_view name) {
  const std::string upper = base::UpperAscii(text);
  const std::string want = base::UpperAscii(name);
  size_t at = 0;
  while ((at = upper.find("CAPABILITY ", at)) != std::string::npos) {
    at += 11;
    const size_t end = upper.find_first_of("]\r\n", at);
    const std::string_view caps = std::string_view(upper).substr(at, end == std::string::npos ? std::string::npos : end - at);
    size_t p = 0;
    while (p < caps.size()) {
      while (p < caps.size() && caps[p] == ' ') ++p;
      size_t q = p;
      while (q < caps.size() && caps[q] != ' ') ++q;
      if (caps.substr(p, q - p) == want) return true;
      p = q;
    }
  }
  return false;
}

std::optional<std::string> ImapQuoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return std::nullopt;
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::optional<uint64_t> LiteralSize(std::string_view line, uint64_t max) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty() || line.back() != '}') return std::nullopt;
  const size_t open = line.rfind('{');
  if (open == std::string_view::npos) return std::nullopt;
  return DecimalValue(line.substr(open + 1, line.size() - open - 2), max);
}

// --- the thread ----------------------------------------------------------------

const MailboxClient::ProtocolWords& ImapClient::Words() const {
  static constexpr ProtocolWords kWords{.capability = "CAPABILITY",
                                        .start_tls = "STARTTLS",
                                        .farewell = "LOGOUT",
                                        .download_state = client_state::kDownload,
                                        .download_command = "LIST \"\" \"*\""};
  return kWords;
}

std::string ImapClient::LineFor(std::string_view command) {
  ++tag_number_;
  return Tag() + " " + std::string(command);
}

bool ImapClient::ReadReply(bool tagged, bool use_present) {
  std::string& b = conn_.reply;
  if (!use_present) b.clear();
  const std::string tag = Tag() + " ";
  size_t line_start = 0;  // the start of the first line not yet taken
  size_t scan_from = 0;   // no line feed lies in [line_start, scan_from)
  bool first = true;
  std::string completing;
  for (;;) {
    if (!(use_present && first)) {
      if (b.size() >= kMaxReplyBytes) {
        Disconnect();
        return false;
      }
      if (!ReadSome(b, 2048)) return false;
    }
    first = false;
    bool done = false;
    for (;;) {
      const size_t lf = b.find('\n', scan_from);
      if (lf == std::string::npos) {
        scan_from = b.size();
        break;
      }
      if (!tagged || b.compare(line_start, tag.size(), tag) == 0) {
        completing = b.substr(line_start, lf - line_start);
        done = true;
        break;
      }
      line_start = scan_from = lf + 1;
    }
    if (done) break;
  }
  if (!completing.empty() && completing.back() == '\r') completing.pop_back();
  status_word_ = base::StrIndexCollapsed(completing, 1, ' ');
  LogReply(b);
  return true;
}

bool ImapClient::ReadPassReply() {
  const bool complete = ReadReply(!greeting_expected_, false);
  greeting_expected_ = false;
  // The greeting and the login's answer may name the capabilities.
  if (complete && HasCapability(conn_.reply, "UIDPLUS")) uidplus_ = true;
  return complete && status_word_ == "OK";
}

bool ImapClient::ReadTlsAnswer() { return ReadReply(true, false) && base::UpperAscii(status_word_) == "OK"; }

bool ImapClient::Step(std::string& command) {
  switch (conn_.state) {
    case client_state::kLogIn: {
      const std::optional<std::string> user = ImapQuoted(User());
      const std::optional<std::string> password = ImapQuoted(Password());
      if (!status_ok_ || !user || !password) {
        if (status_ok_) NoteFailure("the user name or password holds a line break or NUL and is not sent");
        Farewell();
        return true;
      }
      conn_.state = client_state::kLoggedIn;
      SendLogin("LOGIN " + *user, *password);
      return true;
    }
    case client_state::kDownload:
      Download();
      if (!Live()) return true;
      conn_.state = client_state::kClosing;
      command = Words().farewell;
      return true;
    default:
      return false;
  }
}

ImapClient::Removal ImapClient::DeleteMessage(int32_t n, bool flagged, const std::string& stored) {
  std::string uid;
  const auto item = std::lower_bound(listing_.begin(), listing_.end(), n,
                                     [](const FetchedItem& f, int32_t number) { return f.number < number; });
  if (item != listing_.end() && item->number == n) uid = item->uid;
  if (!flagged) {
    SendCommand("STORE " + std::to_string(n) + " +FLAGS \\Deleted", true);
    if (!ReadReply(true, false)) return Removal::kBroken;
    if (status_word_ != "OK") return Removal::kRefused;
  }
  marked_.push_back(Marked{n, uid, stored});
  return Removal::kDone;
}

int32_t ImapClient::Expunge() {
  // UID EXPUNGE removes only what this session marked (in pieces of a
  // bounded command line); a plain EXPUNGE also what others marked
  // \Deleted (their removal takes effect too).
  constexpr size_t kUidsPerCommand = 500;
  bool by_uid = uidplus_;
  for (const Marked& m : marked_) by_uid = by_uid && !m.uid.empty();
  int32_t expunged = 0;
  for (size_t from = 0; from < marked_.size(); from += kUidsPerCommand) {
    std::string command = "EXPUNGE";
    if (by_uid) {
      std::string set;
      for (size_t i = from; i < std::min(marked_.size(), from + kUidsPerCommand); ++i) {
        set += (set.empty() ? "" : ",") + marked_[i].uid;
      }
      command = "UID EXPUNGE " + set;
    }
    SendCommand(command, true);
    if (!ReadReply(true, false)) return expunged;
    if (status_word_ != "OK") {
      NoteFailure("the server refused EXPUNGE in " + conn_.imap_folder + ": " + conn_.reply.substr(0, 200));
      return expunged;
    }
    expunged += ExpungedCount(conn_.reply);
    const size_t to = by_uid ? std::min(marked_.size(), from + kUidsPerCommand) : marked_.size();
    for (size_t i = from; i < to; ++i) Ids().Removed(marked_[i].stored);
    if (!by_uid) {
      for (const std::string& stored : flagged_) Ids().Removed(stored);
      break;
    }
  }
  return expunged;
}

bool ImapClient::DownloadFolder(const ListedFolder& folder, const std::string& local, int32_t count, bool& complete) {
  listing_.clear();
  marked_.clear();
  flagged_.clear();
  const uint32_t uidvalidity = UidValidity(conn_.reply).value_or(0);
  // Ids of files written before name the folder by its local form and hold
  // no UIDVALIDITY: they take the one seen now, once.
  Ids().AdoptLegacy(local, folder.name, uidvalidity);
  if (count > 0) {
    SendCommand("FETCH 1:* (UID FLAGS RFC822.SIZE)", true);
    if (!ReadReply(true, false)) return false;
    if (status_word_ != "OK") {
      complete = false;
      NoteFailure("the server refused to list the messages of " + local + ": " + conn_.reply.substr(0, 200));
      AddLeftOnServer(count);
      return true;
    }
    listing_ = ParseFetchListing(conn_.reply, count);
  }
  // The messages the listing names (a number it leaves out stays on the
  // server untouched: nothing tells what it is).
  std::vector<ListedMessage> messages;
  messages.reserve(listing_.size());
  bool every_id = true;
  for (const FetchedItem& item : listing_) {
    ListedMessage m;
    m.number = item.number;
    if (!item.uid.empty()) m.id = ImapMessageId(folder.name, uidvalidity, item.uid);
    every_id = every_id && !m.id.empty();
    m.size = item.size;
    m.flagged = item.deleted;
    if (m.flagged && !m.id.empty()) flagged_.push_back(Stored(m.id));
    messages.push_back(std::move(m));
  }
  if (messages.size() < static_cast<size_t>(count)) {
    NoteFailure("the server listed " + std::to_string(messages.size()) + " of the " + std::to_string(count) +
                " messages of " + local);
  }
  for (const ListedMessage& m : messages) NoteListed(m);
  if (messages.size() == static_cast<size_t>(count) && every_id) {
    // Every message of the folder was listed with its id: its other ids
    // are gone.
    Ids().Cover("f:" + IdPart(folder.name));
  } else {
    complete = false;
  }
  bool go_on = true;
  for (const ListedMessage& m : messages) {
    if (!HandleMessage(m, !LeaveOnServer())) {
      go_on = false;
      break;
    }
  }
  if (!Live()) {
    AddLeftOnServer(count);
    return false;
  }
  const int32_t expunged = marked_.empty() ? 0 : Expunge();
  AddLeftOnServer(std::max(0, count - expunged));
  return go_on && Live();
}

bool ImapClient::CountFolder(const std::string& quoted) {
  SendCommand("STATUS " + quoted + " (MESSAGES)", true);
  if (!ReadReply(true, false)) return false;
  const std::optional<int32_t> n = status_word_ == "OK" ? StatusMessages(conn_.reply) : std::nullopt;
  if (n) {
    AddLeftOnServer(*n);
  } else {
    LeaveUncounted();
  }
  return true;
}

void ImapClient::Download() {
  if (!status_ok_) {
    NoteFailure("the server refused LIST: " + conn_.reply.substr(0, 200));
    LeaveUncounted();
    return;
  }
  SetLeftOnServer(0);
  const std::vector<ListedFolder> folders = ParseListAnswer(conn_.reply);
  // Every listed folder walked whole: the id file keeps only what they hold.
  bool complete = true;
  bool walking = true;  // false once the walk ended: the folders after it are only counted
  size_t done = 0;      // the folders whose messages are counted (or hold none)
  for (; done < folders.size(); ++done) {
    const ListedFolder& folder = folders[done];
    if (!Live()) break;
    const std::optional<std::string> selected = ImapQuoted(folder.name);
    if (!folder.selectable) continue;
    if (folder.name.empty() || !selected) {
      // Nothing can name it to the server.
      complete = false;
      LeaveUncounted();
      NoteFailure("the server listed a folder that cannot be selected by its name");
      continue;
    }
    if (!walking) {
      if (!CountFolder(*selected)) break;
      continue;
    }
    const std::optional<std::string> local = LocalFolderName(folder.name, folder.delimiter);
    if (!local) {
      // Downloading it would put its mail where its name must not lead.
      complete = false;
      NoteFailure("the folder " + *selected + " has no safe local name; its messages stay on the server");
      Log("Client session the folder " + *selected + " has no safe local name; its messages stay on the server",
          peer_);
      if (!CountFolder(*selected)) break;
      continue;
    }
    conn_.imap_folder = *local;
    SendCommand("SELECT " + *selected, true);
    if (!ReadReply(true, false)) break;
    const std::optional<int32_t> count = ExistsCount(conn_.reply);
    if (!count || status_word_ != "OK") {
      complete = false;
      NoteFailure("the server refused SELECT " + *selected + ": " + conn_.reply.substr(0, 200));
      if (!CountFolder(*selected)) break;
      continue;
    }
    conn_.message_count = *count;
    if (*count == 0 && !conn_.account.GetText(store::remote_offset::kDownloadTarget, 255).empty()) {
      const std::string target = Downloads().GetDownloadFolder(conn_);
      if (!target.empty()) (void)base::ForceDirectories(target);
    }
    if (!DownloadFolder(folder, *local, *count, complete)) {
      complete = false;
      walking = false;
      if (!Live()) {
        ++done;  // its count is added
        break;
      }
    }
  }
  // A broken connection leaves the folders after it uncounted.
  if (!Live()) {
    for (; done < folders.size(); ++done) {
      if (folders[done].selectable) LeaveUncounted();
    }
    return;
  }
  if (complete) Ids().CoverAll();
}

ImapClient::Reception ImapClient::ReceiveMessage(int fd) {
  bool write_failed = fd < 0 || !base::WriteAll(fd, kImapFileHead);
  // Lines before the literal: untagged data is passed over, the tagged
  // completion means the server gives no message.
  std::string buffer;
  std::optional<uint64_t> size;
  size_t line_start = 0;
  while (!size) {
    const size_t lf = buffer.find('\n', line_start);
    if (lf == std::string::npos) {
      if (buffer.size() - line_start >= kMaxLineBytes || buffer.size() >= kMaxReplyBytes) {
        Disconnect();
        return Reception::kBroken;
      }
      if (!ReadSome(buffer, 2048)) return Reception::kBroken;
      continue;
    }
    const std::string_view line = std::string_view(buffer).substr(line_start, lf + 1 - line_start);
    if (base::StartsWithNoCase(line, Tag() + " ")) {
      conn_.reply = buffer;
      LogReply(buffer);
      return Reception::kRefused;
    }
    if (line.find('{') != std::string_view::npos && line.find("}\r\n") != std::string_view::npos) {
      size = LiteralSize(line, kMaxMessageBytes);
      if (!size) {
        NoteFailure("message " + std::to_string(conn_.message_number) + " is sent larger than " +
                    std::to_string(kMaxMessageBytes >> 20) + " MiB");
        Disconnect();
        return Reception::kBroken;
      }
    }
    line_start = lf + 1;
  }
  std::string chunk = buffer.substr(line_start);
  uint64_t left = *size;
  for (;;) {
    const size_t take = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
    // A file that cannot be written takes nothing more; the literal is
    // read to its end all the same, so the session goes on.
    if (take > 0 && !write_failed && !base::WriteAll(fd, std::string_view(chunk).substr(0, take))) write_failed = true;
    left -= take;
    if (left == 0) {
      conn_.reply = chunk.substr(take);
      if (!ReadReply(true, true)) return Reception::kBroken;
      return write_failed ? Reception::kNotStored : Reception::kWhole;
    }
    chunk.clear();
    if (!ReadSome(chunk, 2048)) return Reception::kBroken;
  }
}

}  // namespace net
