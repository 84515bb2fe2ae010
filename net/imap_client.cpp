#include "net/imap_client.h"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <unordered_map>

#include "base/ascii.h"
#include "base/files/fd_io.h"
#include "base/files/paths.h"
#include "base/files/system_unit.h"
#include "base/string_unit.h"
#include "net/pop3_client.h"
#include "net/session_table.h"

namespace net {

namespace {

// Writes a message literal to a file in the flat form that every check and
// delivery reads (delivery/mailbox_store.h ImapToTmpFile writes the same
// bytes from a folder-form file): a "." that begins a line doubled, and
// CR LF "." CR LF after the last byte. Once a write fails nothing more is
// written.
class FlatFormWriter {
 public:
  explicit FlatFormWriter(int fd) : fd_(fd), failed_(fd < 0) {}
  void Write(std::string_view bytes) {
    if (failed_ || bytes.empty()) return;
    out_.clear();
    size_t at = 0;
    while (at < bytes.size()) {
      if (line_start_ && bytes[at] == '.') out_ += '.';
      const size_t lf = bytes.find('\n', at);
      const size_t end = lf == std::string_view::npos ? bytes.size() : lf + 1;
      out_.append(bytes.substr(at, end - at));
      line_start_ = lf != std::string_view::npos;
      at = end;
    }
    if (!base::WriteAll(fd_, out_)) failed_ = true;
  }
  // Back to an empty file.
  void Restart() {
    line_start_ = true;
    if (!failed_ && (ftruncate(fd_, 0) != 0 || lseek(fd_, 0, SEEK_SET) != 0)) failed_ = true;
  }
  void Finish() {
    if (!failed_ && !base::WriteAll(fd_, "\r\n.\r\n")) failed_ = true;
  }
  bool failed() const { return failed_; }

 private:
  int fd_;
  bool failed_;
  bool line_start_ = true;
  std::string out_;
};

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

namespace {

// `name` with every occurrence of `delimiter` turned into "\".
std::string WithLocalSeparators(std::string name, std::string_view delimiter) {
  if (!delimiter.empty()) base::StrReplace(name, delimiter, "\\", true, true);
  return name;
}

}  // namespace

std::optional<std::string> LocalFolderName(std::string_view name, std::string_view delimiter) {
  // The server's inbox and what lies below it ("INBOX.Arbeit" where the
  // separator is ".") go below the one local inbox, whatever the letter
  // case of "INBOX": the case is made lower before the separator turns
  // into "\", so no second top folder "INBOX" appears beside it.
  std::string local = !delimiter.empty() && name.size() > 5 && base::StartsWithNoCase(name, "inbox") &&
                              name.substr(5).starts_with(delimiter)
                          ? "inbox" + WithLocalSeparators(std::string(name.substr(5)), delimiter)
                          : WithLocalSeparators(NormalizeFolderName(name), delimiter);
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

std::optional<uint32_t> ParseUid(std::string_view text) {
  size_t zeros = 0;
  while (zeros + 1 < text.size() && text[zeros] == '0') ++zeros;
  const std::optional<uint64_t> v = DecimalValue(text.substr(zeros), 0xFFFFFFFFu);
  if (!v || *v == 0) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

namespace {

// The number and word of an untagged "* n WORD" line; nullopt for others.
std::optional<std::pair<uint64_t, std::string_view>> NumberedResponse(std::string_view line, size_t& p) {
  if (line.size() < 2 || line.substr(0, 2) != "* ") return std::nullopt;
  p = 2;
  const std::optional<uint64_t> n = DecimalValue(NextItem(line, p), 0xFFFFFFFFu);
  if (!n) return std::nullopt;
  return std::make_pair(*n, NextItem(line, p));
}

}  // namespace

std::vector<FetchedItem> ParseFetchListing(std::string_view answer, int32_t count) {
  std::map<uint32_t, FetchedItem> by_number;
  int64_t exists = std::max(count, 0);
  size_t expunges = 0;
  size_t at = 0;
  while (at < answer.size()) {
    const size_t end = LineEnd(answer, at);
    std::string_view line = answer.substr(at, end - at);
    at = end;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    size_t p = 0;
    const auto response = NumberedResponse(line, p);
    if (!response) continue;
    const auto [n, word] = *response;
    if (base::EqualsNoCase(word, "EXISTS") && p == line.size()) {
      exists = static_cast<int64_t>(n);
      continue;
    }
    if (base::EqualsNoCase(word, "EXPUNGE") && p == line.size()) {
      // The message of number n is gone; those after it move down by one.
      if (n == 0 || static_cast<int64_t>(n) > exists) continue;
      if (++expunges > kMaxListingExpunges) return {};
      --exists;
      std::map<uint32_t, FetchedItem> moved;
      for (auto& [number, item] : by_number) {
        if (number == n) continue;
        if (number > n) --item.number;
        moved.emplace_hint(moved.end(), static_cast<uint32_t>(item.number), std::move(item));
      }
      by_number.swap(moved);
      continue;
    }
    if (n == 0 || static_cast<int64_t>(n) > exists || !base::EqualsNoCase(word, "FETCH")) continue;
    while (p < line.size() && line[p] == ' ') ++p;
    if (p >= line.size() || line[p] != '(') continue;
    ++p;
    FetchedItem& item = by_number[static_cast<uint32_t>(n)];
    item.number = static_cast<int32_t>(n);
    for (;;) {
      const std::string_view name = NextItem(line, p);
      if (name.empty()) break;
      const std::string_view value = NextItem(line, p);
      if (base::EqualsNoCase(name, "UID")) {
        if (item.uid == 0) item.uid = ParseUid(value).value_or(0);
      } else if (base::EqualsNoCase(name, "RFC822.SIZE")) {
        if (!item.size) item.size = DecimalValue(value, UINT64_MAX / 10);
      } else if (base::EqualsNoCase(name, "FLAGS")) {
        if (base::UpperAscii(value).find("\\DELETED") != std::string::npos) item.deleted = true;
      }
    }
  }
  std::vector<FetchedItem> out;
  out.reserve(by_number.size());
  for (auto& [number, item] : by_number) {
    if (static_cast<int64_t>(number) <= exists) out.push_back(std::move(item));
  }
  return out;
}

LiteralEnd LiteralAtEnd(std::string_view line, uint64_t max) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty() || line.back() != '}') return {};
  const size_t open = line.rfind('{');
  if (open == std::string_view::npos) return {};
  const std::string_view inside = line.substr(open + 1, line.size() - open - 2);
  if (inside.empty() || inside.find_first_not_of("0123456789+-") != std::string_view::npos) return {};
  LiteralEnd out;
  out.present = true;
  size_t zeros = 0;
  while (zeros + 1 < inside.size() && inside[zeros] == '0') ++zeros;
  out.size = DecimalValue(inside.substr(zeros), max);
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

namespace {

// Reads a NAMESPACE response (RFC 2342 section 5) from `s` at `at`, which
// stands after "* NAMESPACE ". Never reads past `s`.
class NamespaceReader {
 public:
  NamespaceReader(std::string_view s, size_t at) : s_(s), at_(at) {}

  std::optional<ImapNamespaces> Read() {
    ImapNamespaces out;
    for (std::vector<ImapNamespace>* group : {&out.personal, &out.other_users, &out.shared}) {
      SkipBlanks();
      if (!Group(*group)) return std::nullopt;
    }
    return out;
  }

 private:
  void SkipBlanks() {
    while (at_ < s_.size() && s_[at_] == ' ') ++at_;
  }
  bool Take(char c) {
    SkipBlanks();
    if (at_ >= s_.size() || s_[at_] != c) return false;
    ++at_;
    return true;
  }
  bool Nil() {
    SkipBlanks();
    if (!base::StartsWithNoCase(s_.substr(at_), "NIL")) return false;
    at_ += 3;
    return true;
  }
  // A quoted string or a literal ("{n}" or "{n+}", a line end, n bytes).
  std::optional<std::string> String() {
    SkipBlanks();
    if (at_ >= s_.size()) return std::nullopt;
    if (s_[at_] == '"') return ReadQuoted(s_, at_);
    if (s_[at_] != '{') return std::nullopt;
    const size_t close = s_.find('}', at_);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view digits = s_.substr(at_ + 1, close - at_ - 1);
    if (digits.ends_with('+')) digits.remove_suffix(1);
    const std::optional<uint64_t> size = DecimalValue(digits, s_.size());
    size_t from = close + 1;
    if (from < s_.size() && s_[from] == '\r') ++from;
    if (!size || from >= s_.size() || s_[from] != '\n' || s_.size() - from - 1 < *size) return std::nullopt;
    at_ = from + 1 + *size;
    return std::string(s_.substr(from + 1, *size));
  }
  // NIL, or "(" one or more namespaces ")".
  bool Group(std::vector<ImapNamespace>& group) {
    if (Nil()) return true;
    if (!Take('(')) return false;
    do {
      if (group.size() >= kMaxNamespacesPerGroup || !Take('(')) return false;
      ImapNamespace ns;
      std::optional<std::string> prefix = String();
      if (!prefix) return false;
      ns.prefix = std::move(*prefix);
      if (!Nil()) {
        std::optional<std::string> delimiter = String();
        if (!delimiter) return false;
        ns.delimiter = std::move(*delimiter);
      }
      // Extensions: a name, then a parenthesised list of strings.
      while (!Take(')')) {
        if (!String() || !Take('(') || !String()) return false;
        while (!Take(')')) {
          if (!String()) return false;
        }
      }
      group.push_back(std::move(ns));
      SkipBlanks();
    } while (at_ < s_.size() && s_[at_] == '(');
    return Take(')');
  }

  std::string_view s_;
  size_t at_;
};

// Whether `name` lies in the namespace of `prefix` (delimiter
// `delimiter`): it begins with the prefix, a leading "INBOX" in any letter
// case, or is the prefix without its trailing delimiter.
bool InNamespace(std::string_view name, std::string_view prefix, std::string_view delimiter) {
  const auto same = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    if (a.size() >= 5 && base::StartsWithNoCase(a, "inbox") && base::StartsWithNoCase(b, "inbox")) {
      return a.substr(5) == b.substr(5);
    }
    return a == b;
  };
  if (name.size() >= prefix.size() && same(name.substr(0, prefix.size()), prefix)) return true;
  return !delimiter.empty() && prefix.size() > delimiter.size() && prefix.ends_with(delimiter) &&
         same(name, prefix.substr(0, prefix.size() - delimiter.size()));
}

}  // namespace

std::optional<ImapNamespaces> ParseNamespaceAnswer(std::string_view answer) {
  for (size_t at = 0; at < answer.size(); at = LineEnd(answer, at)) {
    if (base::StartsWithNoCase(answer.substr(at), "* NAMESPACE ")) return NamespaceReader(answer, at + 12).Read();
  }
  return std::nullopt;
}

bool IsPersonalFolder(std::string_view name, const ImapNamespaces& namespaces) {
  if (base::EqualsNoCase(name, "INBOX")) return true;
  bool personal = false;
  size_t longest = 0;
  bool found = false;
  const auto look = [&](const std::vector<ImapNamespace>& group, bool own) {
    for (const ImapNamespace& ns : group) {
      // The longest prefix decides; of equal ones, one that is not the
      // account's (a shared namespace given the prefix of a personal one
      // keeps what it names out of the walk).
      if (!InNamespace(name, ns.prefix, ns.delimiter)) continue;
      if (!found || ns.prefix.size() > longest || (ns.prefix.size() == longest && !own)) {
        longest = ns.prefix.size();
        personal = own;
        found = true;
      }
    }
  };
  look(namespaces.personal, true);
  look(namespaces.other_users, false);
  look(namespaces.shared, false);
  return found && personal;
}

std::vector<std::string> PersonalListCommands(const ImapNamespaces& namespaces) {
  std::vector<std::string> out;
  const auto add = [&out](std::string command) {
    if (std::find(out.begin(), out.end(), command) == out.end()) out.push_back(std::move(command));
  };
  const bool everything = std::any_of(namespaces.personal.begin(), namespaces.personal.end(),
                                      [](const ImapNamespace& ns) { return ns.prefix.empty(); });
  if (!everything) add("LIST \"\" \"INBOX\"");
  for (const ImapNamespace& ns : namespaces.personal) {
    if (const std::optional<std::string> pattern = ImapQuoted(ns.prefix + "*")) add("LIST \"\" " + *pattern);
  }
  return out;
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

namespace {

// The longest stretch of an answer outside its literals that the message
// fetch reads as one line.
constexpr size_t kMaxResponseLineBytes = 8 * kMaxLineBytes;

bool NamesCapabilities(std::string_view text) {
  return base::UpperAscii(text).find("CAPABILITY ") != std::string::npos;
}

}  // namespace

void ImapClient::NoteUntagged(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (base::StartsWithNoCase(line, "* CAPABILITY ")) {
    capabilities_ = std::string(line);
    capabilities_named_ = true;
    return;
  }
  size_t p = 0;
  const auto response = NumberedResponse(line, p);
  if (!response || p != line.size() || exists_ < 0) return;
  if (base::EqualsNoCase(response->second, "EXISTS")) {
    exists_ = static_cast<int64_t>(response->first);
  } else if (base::EqualsNoCase(response->second, "EXPUNGE") && response->first >= 1 &&
             static_cast<int64_t>(response->first) <= exists_) {
    const int64_t gone = static_cast<int64_t>(response->first);
    --exists_;
    expunged_.push_back(gone);
    // The numbers the folder's listing goes by move down with it.
    for (int64_t* number : {&listed_through_, &piece_end_, &listing_end_}) {
      if (gone <= *number) --*number;
    }
  }
}

int64_t ImapClient::NumberNow(int64_t number) const {
  for (const int64_t gone : expunged_) {
    if (number == gone) return 0;
    if (number > gone) --number;
  }
  return number;
}

std::string ImapClient::RetrieveCommand(const ListedMessage& m) const {
  if (m.repeated) return "FETCH " + std::to_string(NumberNow(m.number)) + " RFC822";
  return "UID FETCH " + std::to_string(m.uid) + " RFC822";
}

bool ImapClient::ReadReply(bool tagged, bool use_present) {
  std::string& b = conn_.reply;
  if (!use_present) b.clear();
  const std::string tag = Tag() + " ";
  const size_t bound = tagged ? kMaxReplyBytes : kMaxLineBytes;
  size_t line_start = 0;     // the start of the response being read
  size_t segment_start = 0;  // the start of its part after its last literal
  size_t scan_from = 0;      // no line feed lies in [segment_start, scan_from); past the end inside a literal
  bool literal_seen = false;
  bool first = true;
  std::string completing;
  for (;;) {
    if (!(use_present && first)) {
      if (b.size() >= bound) {
        const std::string why = tagged ? "an answer of the server is larger than " +
                                             std::to_string(kMaxReplyBytes >> 20) + " MiB"
                                       : "the server's greeting is longer than " + std::to_string(kMaxLineBytes) +
                                             " bytes";
        if (tagged && conn_.state == client_state::kDownload && !place_folder_.empty()) {
          // In the walk it ends the folder (or the message) it came in,
          // never the run: the rest goes on over a new connection.
          answer_too_large_ = true;
          LostConnection(why);
          answer_too_large_ = false;
          return false;
        }
        NoteFailure(why);
        Disconnect();
        return false;
      }
      if (!ReadSome(b, std::min<size_t>(2048, bound - b.size()))) return false;
    }
    first = false;
    bool done = false;
    while (scan_from <= b.size()) {
      const size_t lf = b.find('\n', scan_from);
      if (lf == std::string::npos) {
        scan_from = b.size();
        break;
      }
      const LiteralEnd literal =
          LiteralAtEnd(std::string_view(b).substr(segment_start, lf - segment_start), kMaxReplyBytes);
      if (literal.present) {
        if (!literal.size) {
          NoteFailure("the server sent a literal whose length cannot be read");
          Disconnect();
          return false;
        }
        literal_seen = true;
        segment_start = scan_from = lf + 1 + static_cast<size_t>(*literal.size);
        continue;
      }
      if (!tagged || (b.compare(line_start, tag.size(), tag) == 0)) {
        completing = b.substr(line_start, lf - line_start);
        done = true;
        break;
      }
      if (!literal_seen) NoteUntagged(std::string_view(b).substr(line_start, lf - line_start));
      line_start = segment_start = scan_from = lf + 1;
      literal_seen = false;
    }
    if (done) break;
  }
  if (!completing.empty() && completing.back() == '\r') completing.pop_back();
  status_word_ = base::StrIndexCollapsed(completing, 1, ' ');
  if (!tagged) NoteUntagged(completing);
  LogReply(b);
  return true;
}

bool ImapClient::ReadPassReply() {
  const bool complete = ReadReply(!greeting_expected_, false);
  greeting_expected_ = false;
  // The greeting and the login's answer may name the capabilities in a
  // response code.
  if (complete && NamesCapabilities(conn_.reply)) {
    capabilities_ = conn_.reply;
    capabilities_named_ = true;
  }
  return complete && status_word_ == "OK";
}

bool ImapClient::ReadTlsAnswer() { return ReadReply(true, false) && base::UpperAscii(status_word_) == "OK"; }

void ImapClient::AfterLogin() {
  // Capabilities may change with the login: what counts is what the
  // server named since (in its answer to LOGIN), else what it answers now.
  if (!capabilities_named_) {
    SendCommand(Words().capability, true);
    if (!ReadReply(true, false)) return;
  }
  uidplus_ = HasCapability(capabilities_, "UIDPLUS");
  // Where the server names its namespaces, only the account's own are
  // walked: other users' folders and shared ones it may read (and delete
  // from) are never listed, fetched or changed.
  namespaces_.reset();
  list_commands_.clear();
  if (!HasCapability(capabilities_, "NAMESPACE")) return;
  SendCommand("NAMESPACE", true);
  if (!ReadReply(true, false)) return;
  std::optional<ImapNamespaces> namespaces = status_word_ == "OK" ? ParseNamespaceAnswer(conn_.reply) : std::nullopt;
  if (!namespaces) {
    Log("Client session the server's NAMESPACE answer cannot be read: every folder it lists is walked", peer_);
    return;
  }
  namespaces_ = std::move(namespaces);
  list_commands_ = PersonalListCommands(*namespaces_);
}

std::string ImapClient::DownloadCommand() {
  return list_commands_.empty() ? std::string(Words().download_command) : list_commands_.front();
}

void ImapClient::NewConnection() {
  tag_number_ = 0;
  greeting_expected_ = true;
  capabilities_.clear();
  capabilities_named_ = false;
  uidplus_ = false;
  exists_ = -1;
  expunged_.clear();
  listing_.clear();
  marked_.clear();
  flagged_.clear();
  namespaces_.reset();
  list_commands_.clear();
}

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
      capabilities_named_ = false;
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

ImapClient::Removal ImapClient::DeleteMessage(const ListedMessage& m, const std::string& stored) {
  if (!m.flagged) {
    SendCommand("UID STORE " + std::to_string(m.uid) + " +FLAGS (\\Deleted)", true);
    if (!ReadReply(true, false)) return Removal::kBroken;
    if (status_word_ != "OK") return Removal::kRefused;
  }
  marked_.push_back(Marked{m.uid, stored});
  return Removal::kDone;
}

void ImapClient::Expunge() {
  // UID EXPUNGE removes only what this session marked (in pieces of a
  // bounded command line); a plain EXPUNGE also what others marked
  // \Deleted (their removal takes effect too).
  constexpr size_t kUidsPerCommand = 500;
  for (size_t from = 0; from < marked_.size(); from += kUidsPerCommand) {
    std::string command = "EXPUNGE";
    if (uidplus_) {
      std::string set;
      for (size_t i = from; i < std::min(marked_.size(), from + kUidsPerCommand); ++i) {
        set += (set.empty() ? "" : ",") + std::to_string(marked_[i].uid);
      }
      command = "UID EXPUNGE " + set;
    }
    SendCommand(command, true);
    if (!ReadReply(true, false)) return;
    if (status_word_ != "OK") {
      NoteFailure("the server refused EXPUNGE in " + conn_.imap_folder + ": " + conn_.reply.substr(0, 200));
      return;
    }
    const size_t to = uidplus_ ? std::min(marked_.size(), from + kUidsPerCommand) : marked_.size();
    for (size_t i = from; i < to; ++i) Ids().Removed(marked_[i].stored);
    if (!uidplus_) {
      for (const std::string& stored : flagged_) Ids().Removed(stored);
      break;
    }
  }
}

ImapClient::Piece ImapClient::ListPiece(std::string_view items) {
  const int64_t before = exists_;
  piece_end_ = std::min(listing_end_, listed_through_ + kListingPieceMessages);
  SendCommand("FETCH " + std::to_string(listed_through_ + 1) + ":" + std::to_string(piece_end_) + " " +
                  std::string(items),
              true);
  listing_sizes_ = items.find("RFC822.SIZE") != std::string_view::npos;
  const bool read = ReadReply(true, false);
  listing_sizes_ = false;
  if (!read) return Piece::kBroken;
  if (status_word_ != "OK") return Piece::kRefused;
  // The piece holds the numbers after listed_through_ up to piece_end_,
  // both kept right through the EXPUNGEs read with it; a FETCH response
  // for another number (a flag change the server tells of) is none of it.
  const int64_t first = listed_through_ + 1;
  const std::vector<FetchedItem> fetched =
      ParseFetchListing(conn_.reply, static_cast<int32_t>(std::min<int64_t>(before, INT32_MAX)));
  expunged_.clear();
  listing_.clear();
  for (const FetchedItem& item : fetched) {
    if (item.number >= first && item.number <= piece_end_) listing_.push_back(item);
  }
  piece_wanted_ = piece_end_ - first + 1;
  listed_through_ = piece_end_;
  return Piece::kListed;
}

bool ImapClient::DownloadFolder(const ListedFolder& folder, const std::string& local) {
  marked_.clear();
  flagged_.clear();
  const uint32_t uidvalidity = UidValidity(conn_.reply).value_or(0);
  // Ids of files written before name the folder by its local form and hold
  // no UIDVALIDITY: they take the one seen now, once (also those written
  // when the inbox's sub-folders kept the letter case of "INBOX").
  Ids().AdoptLegacy(local, folder.name, uidvalidity);
  const std::string older = WithLocalSeparators(NormalizeFolderName(folder.name), folder.delimiter);
  if (older != local) Ids().AdoptLegacy(older, folder.name, uidvalidity);
  // The messages the folder held when it was selected are listed piece by
  // piece (by their numbers, which a FETCH answer may not move), and each
  // piece is walked and expunged before the next is listed: what a folder
  // costs in memory is one piece, whatever its size.
  listing_end_ = std::max<int64_t>(exists_, 0);
  // UIDs rise with the numbers (RFC 3501 2.3.1.1). Where a folder takes
  // more than one piece, its UIDs are read first: one that does not rise
  // above those before it may belong to another message too, and every
  // message that has it is told apart as a repeated one (delivered once,
  // never removed) before any of them is removed.
  std::unordered_set<uint32_t> suspects;
  if (listing_end_ > kListingPieceMessages) {
    listed_through_ = 0;
    uint32_t highest = 0;
    for (Piece got = Piece::kListed; got == Piece::kListed && listed_through_ < listing_end_;) {
      got = ListPiece("(UID)");
      if (got == Piece::kBroken) return false;
      if (listing_.empty()) break;  // it holds no more than it listed (below)
      for (const FetchedItem& item : listing_) {
        if (item.uid != 0 && item.uid <= highest) suspects.insert(item.uid);
        highest = std::max(highest, item.uid);
      }
    }
    listing_.clear();
  }
  // A server that cannot tell a message's size (Dovecot with a damaged
  // cached size) may close the connection on a listing of the sizes: the
  // next connection lists the folder without them.
  const bool sized = !folders_unsized_.contains(folder.name);
  listed_through_ = 0;
  int64_t listed = 0, wanted = 0;
  bool whole = true;         // every message listed, each with its id
  uint32_t highest_uid = 0;  // the highest UID of the pieces before
  bool go_on = true;
  while (go_on && listed_through_ < listing_end_) {
    const Piece got = ListPiece(sized ? "(UID FLAGS RFC822.SIZE)" : "(UID FLAGS)");
    if (got == Piece::kBroken) return false;
    if (got == Piece::kRefused) {
      whole = false;
      NoteFailure("the server refused to list the messages of " + local + ": " + conn_.reply.substr(0, 200));
      break;
    }
    wanted += piece_wanted_;
    if (static_cast<int64_t>(listing_.size()) < piece_wanted_) whole = false;
    // A piece that lists nothing ends the listing: a folder is asked for
    // no more pieces than it gives messages, whatever count it announced.
    if (listing_.empty()) break;
    // The messages the piece names (a number it leaves out stays on the
    // server untouched: nothing tells what it is).
    std::vector<ListedMessage> messages;
    messages.reserve(listing_.size());
    for (const FetchedItem& item : listing_) {
      ListedMessage m;
      m.number = item.number;
      m.uid = item.uid;
      if (item.uid != 0) m.id = ImapMessageId(folder.name, uidvalidity, std::to_string(item.uid));
      whole = whole && !m.id.empty();
      m.size = item.size;
      m.flagged = item.deleted;
      messages.push_back(std::move(m));
    }
    // Repeated UIDs, within the piece and across the folder, are told
    // apart by their place in the folder's listing.
    MarkRepeated(messages);
    int32_t across = 0;
    for (size_t i = 0; i < messages.size(); ++i) {
      ListedMessage& m = messages[i];
      const int32_t place = static_cast<int32_t>(std::min<int64_t>(listed + static_cast<int64_t>(i), INT32_MAX / 2));
      if (m.repeated) {
        m.occurrence += static_cast<int32_t>(std::min<int64_t>(listed, INT32_MAX / 2));
      } else if (m.uid != 0 && (m.uid <= highest_uid || suspects.contains(m.uid))) {
        m.repeated = true;
        m.occurrence = place;
        ++across;
      }
    }
    listed += static_cast<int64_t>(messages.size());
    for (const ListedMessage& m : messages) highest_uid = std::max(highest_uid, m.uid);
    if (across > 0) {
      Log("Client session the server gives " + std::to_string(across) + " messages in " + conn_.imap_folder +
              " a UID that does not rise above the ones before: each is delivered once, none is removed from the " +
              "server",
          peer_);
    }
    for (const ListedMessage& m : messages) {
      NoteListed(m);
      // Known marked ones leave the id file with a plain EXPUNGE.
      if (m.flagged && !m.id.empty() && Ids().Find(Stored(m.id)) != nullptr) flagged_.push_back(Stored(m.id));
    }
    for (const ListedMessage& m : messages) {
      // Without a UID nothing can fetch it: it stays (HandleMessage notes
      // that it has no id while ids are kept).
      if (m.uid == 0 && !(Ids().started() && !without_ids_)) continue;
      if (!HandleMessage(m, !LeaveOnServer())) {
        go_on = false;
        break;
      }
    }
    if (!Live()) return false;
    if (!marked_.empty()) Expunge();
    if (!Live()) return false;
    marked_.clear();
    flagged_.clear();
  }
  listing_.clear();
  if (listed < wanted) {
    NoteFailure("the server listed " + std::to_string(listed) + " of the " + std::to_string(wanted) +
                " messages of " + local);
  }
  if (whole && listed_through_ >= listing_end_) {
    // Every message of the folder was listed with its id: its other ids
    // are gone.
    Ids().Cover("f:" + IdPart(folder.name));
  } else {
    walk_complete_ = false;
  }
  FolderDone(folder.name);
  return true;
}

void ImapClient::FolderDone(const std::string& listed) {
  // What the server holds now, as its untagged answers told.
  folder_left_[listed] = static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(exists_, 0), INT32_MAX));
  folders_done_.insert(listed);
  exists_ = -1;
}

bool ImapClient::CountFolder(const std::string& listed, const std::string& quoted) {
  SendCommand("STATUS " + quoted + " (MESSAGES)", true);
  if (!ReadReply(true, false)) return false;
  const std::optional<int32_t> n = status_word_ == "OK" ? StatusMessages(conn_.reply) : std::nullopt;
  if (n) {
    folder_left_[listed] = *n;
  } else {
    folders_uncounted_.insert(listed);
  }
  return true;
}

std::string ImapClient::PassOverPlace() {
  // Lost while a folder was listed with the sizes of its messages: listed
  // without them next time. Lost while it was selected, listed, expunged
  // or counted: passed over (then only counted), or, lost again while it
  // was counted, left uncounted.
  if (place_folder_.empty()) return "";
  const std::string name = "the folder " + ImapQuoted(place_folder_).value_or("\"\"");
  if (listing_sizes_ && !answer_too_large_ && folders_unsized_.insert(place_folder_).second) {
    return name + " (listed with sizes)";
  }
  if (folders_passed_.insert(place_folder_).second) {
    walk_complete_ = false;
    return name;
  }
  if (folders_uncounted_.insert(place_folder_).second) return name + " (while it was counted)";
  return "";
}

void ImapClient::TallyLeft(const std::vector<ListedFolder>& folders) {
  int64_t held = 0;
  bool every_one = true;
  std::unordered_set<std::string> seen;
  bool inbox_seen = false;
  for (const ListedFolder& folder : folders) {
    if (!folder.selectable) continue;
    if (base::EqualsNoCase(folder.name, "INBOX")) {
      if (inbox_seen) continue;
      inbox_seen = true;
    }
    if (!seen.insert(folder.name).second) continue;
    const auto it = folder_left_.find(folder.name);
    if (it == folder_left_.end()) {
      every_one = false;
    } else {
      held += it->second;
    }
  }
  SetLeftOnServer(static_cast<int32_t>(std::min<int64_t>(held, INT32_MAX)));
  if (!every_one || list_refused_) LeaveUncounted();
}

void ImapClient::Download() {
  if (!status_ok_) {
    NoteFailure("the server refused LIST: " + conn_.reply.substr(0, 200));
    LeaveUncounted();
    return;
  }
  std::vector<ListedFolder> folders = ParseListAnswer(conn_.reply);
  list_refused_ = false;
  if (namespaces_) {
    // The account's own folders: the other LISTs of its namespaces, then
    // only what lies in them (an empty prefix lists every namespace).
    for (size_t i = 1; i < list_commands_.size(); ++i) {
      SendCommand(list_commands_[i], true);
      if (!ReadReply(true, false)) return;
      if (status_word_ != "OK") {
        // What it would have named is neither walked nor counted.
        NoteFailure("the server refused " + list_commands_[i] + ": " + conn_.reply.substr(0, 200));
        list_refused_ = true;
        walk_complete_ = false;
        continue;
      }
      std::vector<ListedFolder> more = ParseListAnswer(conn_.reply);
      folders.insert(folders.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
    std::unordered_set<std::string> names;
    size_t others = 0;
    std::erase_if(folders, [&](const ListedFolder& f) {
      if (!IsPersonalFolder(f.name, *namespaces_)) {
        others += f.selectable ? 1 : 0;
        return true;
      }
      return !names.insert(f.name).second;
    });
    if (others > 0 && !others_said_) {
      others_said_ = true;
      Log("Client session " + std::to_string(others) +
              " folder(s) of other users' or shared namespaces are not the account's own: not downloaded",
          peer_);
    }
  }
  // What the server holds is tallied from what it answered for each
  // folder, however the walk ends (over the connections of the run).
  struct Tally {
    ImapClient& client;
    const std::vector<ListedFolder>& folders;
    ~Tally() { client.TallyLeft(folders); }
  } tally{*this, folders};
  bool inbox_seen = false;
  for (const ListedFolder& folder : folders) {
    if (!Live()) return;
    const std::optional<std::string> selected = ImapQuoted(folder.name);
    if (!folder.selectable) continue;
    // INBOX in any letter case is one mailbox: walked (and counted) once.
    if (base::EqualsNoCase(folder.name, "INBOX")) {
      if (inbox_seen) continue;
      inbox_seen = true;
    }
    if (folder.name.empty() || !selected) {
      // Nothing can name it to the server: it stays uncounted.
      if (folders_passed_.insert(folder.name).second) {
        walk_complete_ = false;
        NoteFailure("the server listed a folder that cannot be selected by its name");
      }
      continue;
    }
    // Each folder is walked once a run, whatever connection it ends on.
    if (folders_done_.contains(folder.name) || folders_uncounted_.contains(folder.name)) continue;
    struct Place {
      std::string& place;
      ~Place() { place.clear(); }
    } place{place_folder_};
    place_folder_ = folder.name;
    if (walk_stopped_ || folders_passed_.contains(folder.name)) {
      if (!CountFolder(folder.name, *selected)) return;
      continue;
    }
    const std::optional<std::string> local = LocalFolderName(folder.name, folder.delimiter);
    if (!local) {
      // Downloading it would put its mail where its name must not lead.
      walk_complete_ = false;
      folders_passed_.insert(folder.name);
      NoteFailure("the folder " + *selected + " has no safe local name; its messages stay on the server");
      Log("Client session the folder " + *selected + " has no safe local name; its messages stay on the server",
          peer_);
      if (!CountFolder(folder.name, *selected)) return;
      continue;
    }
    conn_.imap_folder = *local;
    exists_ = -1;
    SendCommand("SELECT " + *selected, true);
    if (!ReadReply(true, false)) return;
    const std::optional<int32_t> count = ExistsCount(conn_.reply);
    if (!count || status_word_ != "OK") {
      walk_complete_ = false;
      folders_passed_.insert(folder.name);
      NoteFailure("the server refused SELECT " + *selected + ": " + conn_.reply.substr(0, 200));
      if (!CountFolder(folder.name, *selected)) return;
      continue;
    }
    conn_.message_count = *count;
    exists_ = *count;
    if (*count == 0 && !conn_.account.GetText(store::remote_offset::kDownloadTarget, 255).empty()) {
      const std::string target = Downloads().GetDownloadFolder(conn_);
      if (!target.empty()) (void)base::ForceDirectories(target);
    }
    if (!DownloadFolder(folder, *local)) return;
  }
  conn_.imap_folder.clear();
  if (walk_complete_ && !walk_stopped_) Ids().CoverAll();
}

ImapClient::Reception ImapClient::ReceiveMessage(const ListedMessage& m, int fd) {
  FlatFormWriter file(fd);
  // The answer, response by response, until its tagged completion. A
  // literal of a FETCH response's RFC822 (or BODY[]) item is written to the
  // file; it is taken when the response names the UID asked for, else the
  // file is emptied again. Other literals are read over.
  std::string buffer;         // received, not yet taken apart
  std::string response;       // the current response outside its literals (each one "")
  bool in_response = false;
  bool message_literal = false;  // the current response's literal went to the file
  bool any_literal = false;      // the current response has a literal
  bool taken = false;
  size_t text_bytes = 0;  // the answer's bytes outside literals
  for (;;) {
    const size_t lf = buffer.find('\n');
    if (lf == std::string::npos) {
      if (buffer.size() >= kMaxResponseLineBytes) {
        RestartAfter(m.id, "is answered with a line of more than " + std::to_string(kMaxResponseLineBytes) + " bytes");
        return Reception::kBroken;
      }
      if (!ReadSome(buffer, 2048)) return Reception::kBroken;
      continue;
    }
    const std::string line = buffer.substr(0, lf + 1);
    buffer.erase(0, lf + 1);
    text_bytes += line.size();
    if (text_bytes > kMaxReplyBytes) {
      RestartAfter(m.id, "is answered with more than " + std::to_string(kMaxReplyBytes >> 20) + " MiB of lines");
      return Reception::kBroken;
    }
    if (!in_response) {
      if (base::StartsWithNoCase(line, Tag() + " ")) {
        std::string completing = line;
        while (!completing.empty() && (completing.back() == '\n' || completing.back() == '\r')) completing.pop_back();
        status_word_ = base::StrIndexCollapsed(completing, 1, ' ');
        conn_.reply = completing;
        LogReply(completing);
        if (!taken || status_word_ != "OK") return Reception::kRefused;
        file.Finish();
        return file.failed() ? Reception::kNotStored : Reception::kWhole;
      }
      in_response = true;
      response.clear();
      message_literal = false;
      any_literal = false;
    }
    const LiteralEnd literal = LiteralAtEnd(line, kMaxMessageBytes);
    if (!literal.present) {
      response += line;
      in_response = false;
      if (message_literal) {
        // Taken only for the UID asked for, and once.
        const std::vector<FetchedItem> items = ParseFetchListing(response, INT32_MAX);
        if (!taken && items.size() == 1 && items[0].uid == m.uid &&
            (!m.repeated || items[0].number == NumberNow(m.number))) {
          taken = true;
        } else if (!taken) {
          file.Restart();
        }
      } else if (!any_literal) {
        NoteUntagged(response);
      }
      continue;
    }
    if (!literal.size) {
      RestartAfter(m.id, "is sent with a literal length that cannot be read or past " +
                             std::to_string(kMaxMessageBytes >> 20) + " MiB");
      return Reception::kBroken;
    }
    any_literal = true;
    const std::string before = line.substr(0, line.rfind('{'));
    response += before + "\"\"";
    std::string item = base::UpperAscii(base::Trim(before));
    const bool is_message = response.starts_with("* ") && base::UpperAscii(response).find(" FETCH (") != std::string::npos &&
                            (item.ends_with(" RFC822") || item.ends_with("(RFC822") || item.ends_with(" BODY[]") ||
                             item.ends_with("(BODY[]"));
    const bool write = is_message && !taken;
    if (write) {
      file.Restart();
      message_literal = true;
    }
    uint64_t left = *literal.size;
    while (left > 0) {
      if (buffer.empty() && !ReadSome(buffer, 2048)) return Reception::kBroken;
      const size_t take = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
      if (write) file.Write(std::string_view(buffer).substr(0, take));
      buffer.erase(0, take);
      left -= take;
    }
  }
}

}  // namespace net
