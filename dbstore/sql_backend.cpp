#include "dbstore/sql_backend.h"

#include <charconv>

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
