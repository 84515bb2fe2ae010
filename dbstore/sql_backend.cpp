#include "dbstore/sql_backend.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

#include "base/ascii.h"
#include "base/files/paths.h"
#include "store/config/connection_text.h"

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
  return store::ConnectionWithPasswordsAs(connection, "***", store::ConnectionForms::kLibpq);
}

std::vector<std::string> ConnectionPasswords(std::string_view connection) {
  std::vector<std::string> out;
  for (const store::ConnectionPasswordSpan& s :
       store::ConnectionPasswordSpans(connection, store::ConnectionForms::kLibpq)) {
    const std::string_view raw = connection.substr(s.begin, s.end - s.begin);
    if (s.quoted) {
      AddUnique(out, Unquoted(raw));
    } else {
      AddUnique(out, std::string(raw));
    }
    AddUnique(out, store::PercentDecoded(s.quoted ? Unquoted(raw) : std::string(raw)));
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
