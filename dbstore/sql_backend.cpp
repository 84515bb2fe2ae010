#include "dbstore/sql_backend.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

#include "base/ascii.h"
#include "base/files/paths.h"

namespace dbstore {

int64_t SqlValue::AsInt() const {
  if (kind == Kind::kInt) return i;
  if (kind == Kind::kNull) return 0;
  int64_t v = 0;
  (void)std::from_chars(b.data(), b.data() + b.size(), v);
  return v;
}

std::string SqlValue::AsBlob() const {
  if (kind == Kind::kBlob) return b;
  if (kind == Kind::kNull) return {};
  return std::to_string(i);
}

bool IsPostgresConnection(std::string_view connection) {
  const std::string lower = base::LowerAscii(connection.substr(0, 13));
  return lower.starts_with("postgresql://") || lower.starts_with("postgres://") || lower.starts_with("pg:");
}

namespace {

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  const char l = base::AsciiLower(c);
  return l >= 'a' && l <= 'f' ? l - 'a' + 10 : -1;
}

// The byte a "%XX" escape at `at` of `c` stands for; -1 when there is none.
int EscapedByte(std::string_view c, size_t at) {
  if (at + 2 >= c.size() || c[at] != '%') return -1;
  const int hi = HexDigit(c[at + 1]), lo = HexDigit(c[at + 2]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

// `s` with its "%XX" escapes decoded, as libpq reads the parts of a URI;
// an escape that is not one stays as it is.
std::string PercentDecoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const int b = EscapedByte(s, i);
    if (b < 0) {
      out += s[i];
    } else {
      out += static_cast<char>(b);
      i += 2;
    }
  }
  return out;
}

// Where the word "password" ends when it begins at `at` of `c`: each letter
// plain (any ASCII case) or as a "%XX" escape, the way libpq decodes the
// parameter names of a URI. npos when it does not begin there.
size_t PasswordWordEnd(std::string_view c, size_t at) {
  constexpr std::string_view kWord = "password";
  size_t p = at;
  for (char want : kWord) {
    if (p >= c.size()) return std::string_view::npos;
    if (base::AsciiLower(c[p]) == want) {
      ++p;
    } else if (const int b = EscapedByte(c, p); b >= 0 && base::AsciiLower(static_cast<char>(b)) == want) {
      p += 3;
    } else {
      return std::string_view::npos;
    }
  }
  return p;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// A value of the connection text that holds a password: [begin, end) of
// the raw text, and whether it is a quoted key/value value.
struct PasswordSpan {
  size_t begin;
  size_t end;
  bool quoted;
};

// Every place of `c` that holds a password as libpq reads connection
// texts, wherever it stands (a URI nested as the value of a key word
// included): the password of each URI's user part ("scheme://user:secret@");
// the value of each "password" key word of the key/value form
// ("password = secret", "password='a b'") and of each URI query parameter
// ("?password=secret", "&pass%77ord=secret"). A query value ends at "&",
// a key/value value at a blank (or its closing quote).
std::vector<PasswordSpan> PasswordSpans(std::string_view c) {
  std::vector<PasswordSpan> spans;
  for (size_t scheme = c.find("://"); scheme != std::string_view::npos; scheme = c.find("://", scheme + 3)) {
    const size_t start = scheme + 3;
    size_t auth_end = start;
    while (auth_end < c.size() && c[auth_end] != '/' && c[auth_end] != '?' && !IsBlank(c[auth_end])) ++auth_end;
    const size_t at = c.substr(0, auth_end).rfind('@');
    if (at == std::string_view::npos || at < start) continue;
    const size_t colon = c.find(':', start);
    if (colon == std::string_view::npos || colon > at) continue;
    spans.push_back({colon + 1, at, false});
  }
  for (size_t at = 0; at < c.size(); ++at) {
    const char before = at == 0 ? ' ' : c[at - 1];
    const bool query = before == '?' || before == '&';
    if (!(query || IsBlank(before) || before == ':')) continue;
    size_t p = PasswordWordEnd(c, at);
    if (p == std::string_view::npos) continue;
    if (!query) {
      while (p < c.size() && IsBlank(c[p])) ++p;
    }
    if (p >= c.size() || c[p] != '=') continue;
    ++p;
    if (!query) {
      while (p < c.size() && IsBlank(c[p])) ++p;
    }
    size_t end = p;
    bool quoted = false;
    if (query) {
      while (end < c.size() && c[end] != '&') ++end;
    } else if (p < c.size() && c[p] == '\'') {
      quoted = true;
      end = p + 1;
      while (end < c.size() && c[end] != '\'') end += c[end] == '\\' ? 2 : 1;
      end = std::min(end + 1, c.size());
    } else {
      while (end < c.size() && !IsBlank(c[end])) ++end;
    }
    if (end > p) spans.push_back({p, end, quoted});
  }
  return spans;
}

// The text of a quoted key/value value without its quotes and escapes.
std::string Unquoted(std::string_view v) {
  if (v.size() >= 1 && v.front() == '\'') v.remove_prefix(1);
  if (!v.empty() && v.back() == '\'') v.remove_suffix(1);
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) ++i;
    out += v[i];
  }
  return out;
}

void AddUnique(std::vector<std::string>& out, std::string v) {
  if (v.empty() || std::find(out.begin(), out.end(), v) != out.end()) return;
  out.push_back(std::move(v));
}

// The placeholder that stands in an error text for the connection text.
constexpr std::string_view kConnectionMark = "(the connection text)";
// Texts shorter than this are not looked for in an error text: they would
// blank out ordinary words. A password that short is shown by nothing but
// the connection text, which is replaced whole.
constexpr size_t kShortestSought = 3;

}  // namespace

std::string RedactedConnection(std::string_view connection) {
  std::string out;
  size_t from = 0;
  std::vector<PasswordSpan> spans = PasswordSpans(connection);
  std::sort(spans.begin(), spans.end(), [](const PasswordSpan& a, const PasswordSpan& b) { return a.begin < b.begin; });
  for (const PasswordSpan& s : spans) {
    if (s.begin < from) continue;  // inside a span replaced already
    out.append(connection.substr(from, s.begin - from));
    out += "***";
    from = s.end;
  }
  out.append(connection.substr(std::min(from, connection.size())));
  return out;
}

std::vector<std::string> ConnectionPasswords(std::string_view connection) {
  std::vector<std::string> out;
  for (const PasswordSpan& s : PasswordSpans(connection)) {
    const std::string_view raw = connection.substr(s.begin, s.end - s.begin);
    if (s.quoted) {
      AddUnique(out, Unquoted(raw));
    } else {
      AddUnique(out, std::string(raw));
    }
    AddUnique(out, PercentDecoded(s.quoted ? Unquoted(raw) : std::string(raw)));
    if (s.quoted) AddUnique(out, std::string(raw));
  }
  return out;
}

std::string ConnectionPassword(std::string_view connection) {
  std::vector<std::string> all = ConnectionPasswords(connection);
  return all.empty() ? std::string() : all.front();
}

std::string WithoutPassword(std::string message, std::string_view connection,
                            const std::vector<std::string>& more_secrets) {
  if (connection.empty() && more_secrets.empty()) return message;
  // The connection text whole, in the forms a library may repeat it: as
  // given, and without the "pg:" that chooses the backend.
  std::vector<std::string> texts{std::string(connection)};
  if (base::LowerAscii(connection.substr(0, 3)) == "pg:") texts.emplace_back(connection.substr(3));
  for (const std::string& t : texts) {
    if (t.size() >= kShortestSought) ReplaceAll(message, t, kConnectionMark);
  }
  std::vector<std::string> secrets = ConnectionPasswords(connection);
  for (const std::string& s : more_secrets) AddUnique(secrets, s);
  std::erase_if(secrets, [](const std::string& s) { return s.size() < kShortestSought; });
  // Longest first: a password that holds a shorter one goes whole.
  std::sort(secrets.begin(), secrets.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& secret : secrets) {
    // A mark of a character the password lacks: no replacement can then
    // take part in a new occurrence of it.
    char mark = '*';
    for (char c : std::string_view("*#?-")) {
      mark = c;
      if (secret.find(c) == std::string::npos) break;
    }
    if (secret.find(mark) == std::string::npos) ReplaceAll(message, secret, std::string(3, mark));
  }
  // What is left (a password made of every mark, or one that a mark of
  // another made anew) is cut out until none is left; each cut shortens
  // the text, so this ends.
  for (bool any = true; any;) {
    any = false;
    for (const std::string& secret : secrets) {
      for (size_t at = message.find(secret); at != std::string::npos; at = message.find(secret)) {
        message.erase(at, secret.size());
        any = true;
      }
    }
  }
  return message;
}

base::Result<std::unique_ptr<SqlBackend>> OpenBackend(std::string_view connection, std::string_view base_folder) {
  if (IsPostgresConnection(connection)) {
    std::string conninfo(connection);
    if (base::LowerAscii(conninfo.substr(0, 3)) == "pg:") conninfo = conninfo.substr(3);
    return OpenPostgres(conninfo);
  }
  std::string path = connection.empty() ? std::string("accounts.db") : base::NativePath(connection);
  if (path.find('\0') != std::string::npos) {
    return base::MakeError(base::ErrorCode::kInvalidArgument, "a database file name holds a NUL byte");
  }
  if (path[0] != '/') {
    std::string folder(base_folder);
    if (folder.empty() || folder[0] != '/') {
      return base::MakeError(base::ErrorCode::kInvalidArgument, "a relative database file name needs a folder");
    }
    if (folder.back() != '/') folder += '/';
    path = folder + path;
  }
  return OpenSqlite(path);
}

}  // namespace dbstore
