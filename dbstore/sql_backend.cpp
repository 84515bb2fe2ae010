#include "dbstore/sql_backend.h"

#include <charconv>
#include <optional>
#include <utility>

#include "base/ascii.h"
#include "base/paths.h"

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

// Where the password of a URI lies: [begin, end) of the text after the
// user name's ":" up to the "@" of the authority; nullopt when there is
// none.
std::optional<std::pair<size_t, size_t>> UriPassword(std::string_view c) {
  const size_t scheme = c.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  const size_t start = scheme + 3;
  size_t auth_end = c.find_first_of("/?", start);
  if (auth_end == std::string_view::npos) auth_end = c.size();
  const size_t at = c.rfind('@', auth_end);
  if (at == std::string_view::npos || at < start) return std::nullopt;
  const size_t colon = c.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::nullopt;
  return std::make_pair(colon + 1, at);
}

// Where the value of a "password" key word lies (the key=value form);
// quoted values end at their closing quote.
std::optional<std::pair<size_t, size_t>> KeywordPassword(std::string_view c) {
  const std::string lower = base::LowerAscii(c);
  for (size_t at = lower.find("password"); at != std::string::npos; at = lower.find("password", at + 1)) {
    if (at > 0 && !(lower[at - 1] == ' ' || lower[at - 1] == '\t' || lower[at - 1] == ':')) continue;
    size_t p = at + 8;
    while (p < c.size() && (c[p] == ' ' || c[p] == '\t')) ++p;
    if (p >= c.size() || c[p] != '=') continue;
    ++p;
    while (p < c.size() && (c[p] == ' ' || c[p] == '\t')) ++p;
    size_t end = p;
    if (p < c.size() && c[p] == '\'') {
      end = p + 1;
      while (end < c.size() && c[end] != '\'') end += c[end] == '\\' ? 2 : 1;
      end = std::min(end + 1, c.size());
    } else {
      while (end < c.size() && c[end] != ' ' && c[end] != '\t') ++end;
    }
    return std::make_pair(p, end);
  }
  return std::nullopt;
}

std::optional<std::pair<size_t, size_t>> PasswordSpan(std::string_view c) {
  if (std::optional<std::pair<size_t, size_t>> uri = UriPassword(c)) return uri;
  return KeywordPassword(c);
}

}  // namespace

std::string RedactedConnection(std::string_view connection) {
  std::string out(connection);
  if (std::optional<std::pair<size_t, size_t>> span = PasswordSpan(connection)) {
    out.replace(span->first, span->second - span->first, "***");
  }
  return out;
}

std::string ConnectionPassword(std::string_view connection) {
  std::optional<std::pair<size_t, size_t>> span = PasswordSpan(connection);
  if (!span) return {};
  std::string p(connection.substr(span->first, span->second - span->first));
  if (p.size() >= 2 && p.front() == '\'' && p.back() == '\'') p = p.substr(1, p.size() - 2);
  return p;
}

std::string WithoutPassword(std::string message, std::string_view connection) {
  if (connection.empty()) return message;
  ReplaceAll(message, connection, RedactedConnection(connection));
  const std::string password = ConnectionPassword(connection);
  // A password of one or two bytes would blank out ordinary words; such a
  // password is shown by nothing but the connection text, handled above.
  if (password.size() < 3) return message;
  // A mark of a character the password lacks: no replacement can then
  // take part in a new occurrence, and one pass finds them all.
  char mark = '*';
  for (char c : std::string_view("*#?-")) {
    mark = c;
    if (password.find(c) == std::string::npos) break;
  }
  if (password.find(mark) == std::string::npos) {
    ReplaceAll(message, password, std::string(3, mark));
  } else {
    // Every mark is in the password: it is cut out until none is left
    // (each cut shortens the text).
    for (size_t at = message.find(password); at != std::string::npos; at = message.find(password)) {
      message.erase(at, password.size());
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
