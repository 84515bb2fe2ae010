// pg_backend.cpp - the PostgreSQL connection of the account-database library
// (libpq, binary parameters and results).
#include <dlfcn.h>
#include <libpq-fe.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/ascii.h"
#include "dbstore/sql_backend.h"

namespace dbstore {
namespace {

// Type oids of the values this library exchanges.
constexpr Oid kOidBool = 16;
constexpr Oid kOidBytea = 17;
constexpr Oid kOidInt8 = 20;
constexpr Oid kOidInt2 = 21;
constexpr Oid kOidInt4 = 23;

uint64_t LoadBig(const char* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}

// libpq's message, first line only. It may repeat parts of the connection
// text: OpenPostgres cleans it of them.
std::string Message(PGconn* conn) {
  std::string m = conn != nullptr ? PQerrorMessage(conn) : "out of memory";
  const size_t nl = m.find('\n');
  if (nl != std::string::npos) m.resize(nl);
  return m.empty() ? "postgresql error" : m;
}

class PgBackend final : public SqlBackend {
 public:
  explicit PgBackend(PGconn* conn) : conn_(conn) {}
  ~PgBackend() override { PQfinish(conn_); }

  BackendKind kind() const override { return BackendKind::kPostgres; }

  base::Result<Rows> Query(std::string_view sql, const Params& params) override {
    Rows rows;
    base::Result<int64_t> r = Execute(sql, params, &rows);
    if (!r) return r.error();
    return rows;
  }

  base::Result<int64_t> Exec(std::string_view sql, const Params& params) override {
    return Execute(sql, params, nullptr);
  }

  base::Status Run(std::string_view sql) override {
    const std::string text(sql);
    PGresult* res = PQexec(conn_, text.c_str());
    const ExecStatusType st = PQresultStatus(res);
    PQclear(res);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) return base::MakeError(base::ErrorCode::kIo, Message(conn_));
    return base::Status();
  }

  bool Lost() override { return PQstatus(conn_) == CONNECTION_BAD; }

  bool Alive() override {
    if (PQstatus(conn_) != CONNECTION_OK) return false;
    return Run("SELECT 1").ok();
  }

 private:
  base::Result<std::string> Prepared(std::string_view sql, const Params& params) {
    auto it = names_.find(std::string(sql));
    if (it != names_.end()) return it->second;
    const std::string name = "ms" + std::to_string(names_.size() + 1);
    std::vector<Oid> types;
    for (const SqlValue& v : params) types.push_back(v.kind == SqlValue::Kind::kInt ? kOidInt8 : kOidBytea);
    const std::string text(sql);
    PGresult* res = PQprepare(conn_, name.c_str(), text.c_str(), static_cast<int>(types.size()), types.data());
    const bool ok = PQresultStatus(res) == PGRES_COMMAND_OK;
    PQclear(res);
    if (!ok) return base::MakeError(base::ErrorCode::kIo, Message(conn_));
    names_.emplace(std::string(sql), name);
    return name;
  }

  base::Result<int64_t> Execute(std::string_view sql, const Params& params, Rows* rows) {
    base::Result<std::string> name = Prepared(sql, params);
    if (!name) return name.error();
    std::vector<std::string> ints;  // the big-endian images of integer parameters
    ints.reserve(params.size());
    std::vector<const char*> values;
    std::vector<int> lengths, formats;
    for (const SqlValue& v : params) {
      formats.push_back(1);
      if (v.kind == SqlValue::Kind::kNull) {
        values.push_back(nullptr);
        lengths.push_back(0);
      } else if (v.kind == SqlValue::Kind::kInt) {
        std::string be(8, '\0');
        const auto u = static_cast<uint64_t>(v.i);
        for (int k = 0; k < 8; ++k) be[static_cast<size_t>(k)] = static_cast<char>(u >> (56 - 8 * k));
        ints.push_back(std::move(be));
        values.push_back(ints.back().data());
        lengths.push_back(8);
      } else {
        // A non-null pointer even for an empty value: NULL would mean SQL NULL.
        values.push_back(v.b.empty() ? "" : v.b.data());
        lengths.push_back(static_cast<int>(v.b.size()));
      }
    }
    PGresult* res = PQexecPrepared(conn_, name->c_str(), static_cast<int>(params.size()), values.data(),
                                   lengths.data(), formats.data(), 1);
    struct Clear {
      PGresult* r;
      ~Clear() { PQclear(r); }
    } clear{res};
    const ExecStatusType st = PQresultStatus(res);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) return base::MakeError(base::ErrorCode::kIo, Message(conn_));
    if (rows != nullptr && st == PGRES_TUPLES_OK) {
      const int n = PQntuples(res), m = PQnfields(res);
      rows->reserve(static_cast<size_t>(n));
      for (int r = 0; r < n; ++r) {
        Row row;
        row.reserve(static_cast<size_t>(m));
        for (int c = 0; c < m; ++c) {
          if (PQgetisnull(res, r, c)) {
            row.push_back(Null());
            continue;
          }
          const char* p = PQgetvalue(res, r, c);
          const int len = PQgetlength(res, r, c);
          const Oid type = PQftype(res, c);
          if ((type == kOidInt8 && len == 8) || (type == kOidInt4 && len == 4) || (type == kOidInt2 && len == 2)) {
            const uint64_t raw = LoadBig(p, len);
            const int shift = 64 - 8 * len;
            row.push_back(Int(static_cast<int64_t>(raw << shift) >> shift));
          } else if (type == kOidBool && len == 1) {
            row.push_back(Int(p[0] != 0 ? 1 : 0));
          } else {
            row.push_back(Blob(std::string_view(p, static_cast<size_t>(len))));
          }
        }
        rows->push_back(std::move(row));
      }
    }
    const char* tuples = PQcmdTuples(res);
    return static_cast<int64_t>(tuples != nullptr && *tuples != '\0' ? std::strtoll(tuples, nullptr, 10) : 0);
  }

  PGconn* conn_;
  std::unordered_map<std::string, std::string> names_;
};

// libpq's message about a connection text it cannot read, first line only:
// it quotes the part it stumbled on, which may be the whole text or a
// password, so a quoted part stays only when it has the form of a key word
// (lower-case letters, digits, "_": an option's name, known or not) or is
// a single character ("]", "="). WithoutPassword then takes out what is
// left of the passwords.
std::string ReadingMessage(std::string_view message) {
  message = message.substr(0, message.find('\n'));
  std::string out;
  size_t from = 0;
  for (size_t open = message.find('"'); open != std::string_view::npos; open = message.find('"', from)) {
    const size_t close = message.find('"', open + 1);
    if (close == std::string_view::npos) break;
    const std::string_view quoted = message.substr(open + 1, close - open - 1);
    const bool keyword = !quoted.empty() && quoted.size() <= 32 &&
                         quoted.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") == std::string_view::npos;
    const bool keep = quoted.size() <= 1 || keyword;
    out.append(message.substr(from, open - from));
    out += '"';
    out += keep ? std::string(quoted) : std::string("...");
    out += '"';
    from = close + 1;
  }
  out.append(message.substr(std::min(from, message.size())));
  return out;
}

// The passwords libpq itself reads from a connection text it can parse.
std::vector<std::string> ParsedPasswords(PQconninfoOption* options) {
  std::vector<std::string> out;
  for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (std::string_view(o->keyword) == "password" && o->val != nullptr && *o->val != '\0') out.emplace_back(o->val);
  }
  return out;
}

}  // namespace

void KeepPostgresLibraryLoaded() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&PQlibVersion), &info) == 0 || info.dli_fname == nullptr) return;
  // Loaded already (a dependency): RTLD_NOLOAD only marks it. The handle
  // is kept on purpose; the library stays until the process ends.
  (void)dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
}

base::Result<std::unique_ptr<SqlBackend>> OpenPostgres(const std::string& conninfo) {
  if (conninfo.find('\0') != std::string::npos) {
    return base::MakeError(base::ErrorCode::kInvalidArgument, "a connection text holds a NUL byte");
  }
  // Read first on its own, so that a text libpq cannot read is told apart
  // from a server that cannot be reached, and the password libpq reads is
  // known whatever form it has.
  // libpq reads the text as connection words only when it is a URI or
  // holds a "="; otherwise it is a plain database name.
  const std::string head = base::LowerAscii(std::string_view(conninfo).substr(0, 13));
  const bool words = head.starts_with("postgresql://") || head.starts_with("postgres://") ||
                     conninfo.find('=') != std::string::npos;
  char* parse_error = nullptr;
  PQconninfoOption* options = words ? PQconninfoParse(conninfo.c_str(), &parse_error) : PQconndefaults();
  if (options == nullptr) {
    std::string m = parse_error != nullptr ? ReadingMessage(parse_error) : std::string("out of memory");
    if (parse_error != nullptr) PQfreemem(parse_error);
    return base::MakeError(base::ErrorCode::kInvalidArgument,
                           "the connection text cannot be read: " + WithoutPassword(m, conninfo));
  }
  const std::vector<std::string> passwords = ParsedPasswords(options);
  PQconninfoFree(options);
  // A server that does not answer must not hold the caller for long; the
  // connection text may name its own time-out, which then wins.
  const char* keys[] = {"connect_timeout", "dbname", nullptr};
  const char* values[] = {"10", conninfo.c_str(), nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, 1);
  if (conn == nullptr || PQstatus(conn) != CONNECTION_OK) {
    // The server's and libpq's messages may repeat parts of the text.
    std::string m = WithoutPassword(Message(conn), conninfo, passwords);
    PQfinish(conn);
    return base::MakeError(base::ErrorCode::kUnavailable, m);
  }
  PGresult* res = PQexec(conn, "SET client_min_messages TO warning");
  PQclear(res);
  return std::unique_ptr<SqlBackend>(std::make_unique<PgBackend>(conn));
}

}  // namespace dbstore
