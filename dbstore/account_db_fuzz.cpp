// Fuzz target of the account database core: records, alias lists, logins,
// addresses, member field lists and domain names from the input, on one
// SQLite file in the scratch folder (the tables made anew for each input).
// Input: parts "=== save", "=== index", "=== login" (login, password,
// challenge and address on four lines), "=== local" (an address and a
// name text), "=== members" (list name on the first line, then the field names),
// "=== domain" (a name to add, rename to and delete), "=== connection" (a
// connection text, then a message text), "=== folder" (a mailbox folder,
// then the own folder), in any order.
// Checked: a stored account reads back as 2848 bytes, the numbers stay
// dense, a found index lies below the count, the candidate walks hold the
// found account and deliver numbers in order; the folder clash answer
// from the folder keys is that of a walk over every account; a message cleaned of a
// connection text holds neither that text's password nor the text itself.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fuzz_support.h"
#include "dbstore/account_db.h"
#include "dbstore/sql_backend.h"
#include "store/accounts/account_folders.h"
#include "store/accounts/account_record.h"

namespace {

dbstore::AccountDb& Db() {
  static std::unique_ptr<dbstore::SqlBackend> backend = [] {
    base::Result<std::unique_ptr<dbstore::SqlBackend>> b = dbstore::OpenSqlite(base::FuzzScratchDir() + "/accounts.db");
    if (!b) std::abort();
    return std::move(*b);
  }();
  static dbstore::AccountDb db(*backend);
  return db;
}

std::string Line(std::string_view& rest) {
  const size_t nl = rest.find('\n');
  std::string line(rest.substr(0, nl));
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  dbstore::AccountDb& db = Db();
  if (!db.DropTables() || !db.CreateTables() || !db.AddDomain("example.com")) std::abort();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  int32_t saved = 0;
  for (const base::FuzzPart& p : base::SplitFuzzParts(input)) {
    std::string_view rest = p.bytes;
    if (p.name == "save") {
      std::string record(p.bytes.substr(0, dbstore::kAccountSize));
      record.resize(dbstore::kAccountSize, '\0');
      if (db.SaveUser("example.com", record, -1)) ++saved;
      if (saved > 0) (void)db.SaveUser("example.com", record, saved - 1);  // an overwrite
    } else if (p.name == "index") {
      const int32_t at = db.FindAliases("example.com", p.bytes);
      const int32_t count = db.UserCount("example.com");
      FUZZ_CHECK(at < count);
      // The candidate walks: a superset of the literal answer, in order,
      // every number below the count.
      for (const bool by_aliases : {true, false}) {
        std::optional<std::vector<dbstore::WalkedAccount>> c =
            db.Candidates(by_aliases ? "example.com" : "", by_aliases, p.bytes);
        if (!c) continue;
        int32_t last = -1;
        bool has_at = false;
        for (const dbstore::WalkedAccount& a : *c) {
          FUZZ_CHECK(a.record.size() == dbstore::kAccountSize);
          FUZZ_CHECK(a.domain != "example.com" || (a.position > last && a.position < count));
          if (a.domain == "example.com") last = a.position;
          has_at = has_at || a.position == at;
        }
        if (by_aliases && at >= 0) FUZZ_CHECK(has_at);
      }
    } else if (p.name == "login") {
      const std::string login = Line(rest), password = Line(rest), challenge = Line(rest), ip = Line(rest);
      for (int32_t method = 0; method < 8; ++method) {
        std::optional<dbstore::FoundAccount> f = db.Login(method, login, password, challenge, ip, method % 2 == 1);
        if (f) FUZZ_CHECK(f->record.size() == dbstore::kAccountSize);
      }
      (void)db.MailboxClash(login, password, challenge, false, "example.com");
    } else if (p.name == "local") {
      std::optional<dbstore::FoundAccount> f = db.LocalUser(p.bytes);
      if (f) FUZZ_CHECK(f->record.size() == dbstore::kAccountSize);
      (void)db.FindByName(p.bytes);
    } else if (p.name == "members") {
      const std::string list = Line(rest);
      std::optional<std::string> lines = db.MemberLines(list, rest);
      FUZZ_CHECK(!lines || lines->empty());
      (void)db.RemoveMember(list, rest);
    } else if (p.name == "connection") {
      const std::string connection = Line(rest);
      const std::string password = dbstore::ConnectionPassword(connection);
      const std::string redacted = dbstore::RedactedConnection(connection);
      // The redacted text with each mark as one byte: a password made of
      // the mark's stars and the separator before it (":**") shows nothing
      // of itself, and is found in "joe:***@" only through the mark.
      std::string unmarked = redacted;
      for (size_t at = unmarked.find("***"); at != std::string::npos; at = unmarked.find("***", at + 1)) {
        unmarked.replace(at, 3, "\x01");
      }
      if (password.size() >= 3 && password.find('\x01') == std::string::npos) {
        FUZZ_CHECK(unmarked.find(password) == std::string::npos ||
                   connection.find(password) != connection.rfind(password));
      }
      // The cleaned text with the connection text's mark as one byte: a
      // password or connection text such as "tion" is found in the mark.
      std::string cleaned = dbstore::WithoutPassword(std::string(rest) + connection, connection);
      constexpr std::string_view kMark = "(the connection text)";
      for (size_t at = cleaned.find(kMark); at != std::string::npos; at = cleaned.find(kMark, at + 1)) {
        cleaned.replace(at, kMark.size(), "\x01");
      }
      for (const std::string& p : dbstore::ConnectionPasswords(connection)) {
        FUZZ_CHECK(!p.empty());
        if (p.size() >= 3) FUZZ_CHECK(cleaned.find(p) == std::string::npos || p.find('\x01') != std::string::npos);
      }
      if (connection.size() >= 3) {
        FUZZ_CHECK(cleaned.find(connection) == std::string::npos || connection.find('\x01') != std::string::npos);
      }
    } else if (p.name == "folder") {
      const std::string folder = Line(rest), own(rest);
      const std::optional<store::FolderClash> got = db.FolderClash("example.com", folder, own);
      // A walk in number order: the first user account whose folder meets it.
      const std::string key = store::MailboxFolderKey(folder), own_key = store::MailboxFolderKey(own);
      store::FolderClash walked = store::FolderClash::kNone;
      const int32_t count = db.UserCount("example.com");
      for (int32_t i = 0; i < count && walked == store::FolderClash::kNone; ++i) {
        const std::optional<std::string> r = db.GetUser("example.com", i);
        if (!r) continue;
        store::UserRecord rec;
        std::memcpy(rec.data(), r->data(), std::min(r->size(), dbstore::kAccountSize));
        if (rec.Kind() != store::kUserAccount) continue;
        const std::string other = store::MailboxFolderKey(rec.MailboxFolder());
        if (own_key.empty() || other != own_key) walked = store::FolderKeysMeet(key, other);
      }
      FUZZ_CHECK(!got || *got == walked);
    } else if (p.name == "domain") {
      const std::string name = Line(rest);
      (void)db.AddDomain(name);
      (void)db.RenameDomain(name, std::string(rest));
      (void)db.SetDomainIP(std::string(rest), name);
      (void)db.DeleteDomain(std::string(rest));
      (void)db.DomainEntries(8);
    }
  }
  const int32_t count = db.UserCount("example.com");
  FUZZ_CHECK(count >= 0 && count <= saved);
  for (int32_t i = 0; i < count; ++i) {
    std::optional<std::string> r = db.GetUser("example.com", i);
    FUZZ_CHECK(r && r->size() == dbstore::kAccountSize);
  }
  return 0;
}
