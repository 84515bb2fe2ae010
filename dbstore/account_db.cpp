// account_db.cpp - the account database's tables and statements.
#include "dbstore/account_db.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

#include "base/ascii.h"
#include "base/string_unit.h"
#include "store/accounts/account_folders.h"
#include "store/accounts/account_record.h"
#include "store/config/record_serial.h"
#include "store/logins/credentials.h"
#include "store/logins/password_cipher.h"

namespace dbstore {
namespace {

namespace uo = store::user_offset;

constexpr size_t kDomainNameMax = 91;
constexpr double kMsPerDay = 86400000.0;
constexpr uint8_t kUserKind = 0;
constexpr uint8_t kAuthModeRecord = 0;

// A short-text field of a record: the length byte (clamped to the
// capacity) and the text behind it.
std::string Field(std::string_view record, uint32_t offset, uint32_t capacity) {
  if (record.size() <= offset) return {};
  size_t len = std::min<size_t>(static_cast<uint8_t>(record[offset]), capacity);
  len = std::min(len, record.size() - offset - 1);
  return std::string(record.substr(offset + 1, len));
}

uint8_t Byte(std::string_view record, uint32_t offset) {
  return record.size() > offset ? static_cast<uint8_t>(record[offset]) : 0;
}

std::string Lower(std::string_view s) { return base::LowerAscii(base::Trim(s)); }

int64_t DayToMs(double day) { return std::isfinite(day) ? std::llround(day * kMsPerDay) : 0; }
double MsToDay(int64_t ms) { return static_cast<double>(ms) / kMsPerDay; }

// True when the trimmed item `item` is one of the items of `list` (ASCII
// case ignored).
bool IsItemOf(std::string_view item, std::string_view list) {
  const std::string want = Lower(item);
  if (want.empty()) return false;
  for (const std::string& x : AliasItems(list)) {
    if (x == want) return true;
  }
  return false;
}

bool ListsShare(std::string_view a, std::string_view b) {
  for (const std::string& x : AliasItems(a)) {
    if (IsItemOf(x, b)) return true;
  }
  return false;
}

std::string Mailbox(std::string_view record) {
  if (Byte(record, uo::kAccountType) != kUserKind) return {};
  return Lower(Field(record, uo::kMailbox, store::kMailboxCapacity));
}

std::string PlainPassword(std::string_view record) {
  const std::string field = Field(record, uo::kPassword, store::kPasswordCapacity);
  base::Result<std::string> plain = store::DecipherPassword(field);
  return plain ? *plain : std::string();
}

// The stored form of an account record: the record without its trailing
// zero bytes (a new account's record is mostly zero behind its last set
// field, so several accounts share a page and an add writes less). Every
// reader pads a record back to its 2848 bytes; a database whose rows hold
// all 2848 bytes reads the same.
std::string_view StoredRecord(std::string_view record) {
  size_t n = record.size();
  // Eight bytes at a time over the zero tail, then byte by byte.
  for (uint64_t word = 0; n >= 8; n -= 8) {
    std::memcpy(&word, record.data() + n - 8, 8);
    if (word != 0) break;
  }
  while (n > 0 && record[n - 1] == '\0') --n;
  return record.substr(0, n);
}

// An account record as a reader gets it: the stored bytes padded to 2848,
// with the serial of the row's column in its bytes (the stored bytes hold
// none, so that their zero tail stays short). A row without a serial
// (written before serials) reads with none: its serial is the one derived
// from its alias, which the column then gets (BackfillSerials).
std::string AccountOf(const SqlValue& record, const SqlValue& serial) {
  std::string out = record.AsBlob();
  out.resize(kAccountSize, '\0');
  if (serial.kind != SqlValue::Kind::kNull) {
    store::PutSerial(reinterpret_cast<std::byte*>(out.data()) + uo::kSerial, static_cast<uint64_t>(serial.AsInt()));
  }
  return out;
}

// The serial of an account record (its own, else the one derived from its
// primary alias), and the record without it.
uint64_t SerialOf(std::string_view record) {
  store::UserRecord r;
  std::memcpy(r.data(), record.data(), std::min(record.size(), kAccountSize));
  return r.Serial();
}
std::string WithoutSerial(std::string_view record) {
  std::string out(record);
  if (out.size() >= uo::kSerial + store::kSerialSize) std::fill_n(out.begin() + uo::kSerial, store::kSerialSize, '\0');
  return out;
}

// The folder column of an account record: the key of its mailbox folder
// (store::MailboxFolderKey) for a user account, "" for any other kind
// (whose bytes there hold other data) and for a user account without one.
std::string FolderColumn(std::string_view record) {
  store::UserRecord r;
  std::memcpy(r.data(), record.data(), std::min(record.size(), kAccountSize));
  return r.Kind() == store::kUserAccount ? store::MailboxFolderKey(r.MailboxFolder()) : std::string();
}

struct DomainRow {
  std::string name;
  std::string ip;
};

}  // namespace

std::vector<std::string> AliasItems(std::string_view list) {
  std::vector<std::string> items;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(';', start);
    if (end == std::string_view::npos) end = list.size();
    std::string item = Lower(list.substr(start, end - start));
    if (!item.empty() && std::find(items.begin(), items.end(), item) == items.end()) items.push_back(std::move(item));
    start = end + 1;
  }
  return items;
}

bool AccountDb::Fail(const base::Error& e) {
  error_ = e.message;
  return false;
}

std::string AccountDb::Ddl(std::string_view text) const {
  const bool pg = db_.kind() == BackendKind::kPostgres;
  std::string out(text);
  auto replace = [&out](std::string_view from, std::string_view to) {
    for (size_t at = out.find(from); at != std::string::npos; at = out.find(from, at + to.size())) {
      out.replace(at, from.size(), to);
    }
  };
  replace("{ID}", pg ? "BIGSERIAL PRIMARY KEY" : "INTEGER PRIMARY KEY");
  replace("{B}", pg ? "BYTEA" : "BLOB");
  replace("{I}", pg ? "BIGINT" : "INTEGER");
  replace("{WITHOUT_ROWID}", pg ? "" : " WITHOUT ROWID");
  return out;
}

bool AccountDb::RunAll(const std::vector<std::string>& statements) {
  return InTransaction([&] {
    for (const std::string& s : statements) {
      base::Status st = db_.Run(Ddl(s));
      if (!st) return Fail(st.error());
    }
    return true;
  });
}

template <typename F>
bool AccountDb::InTransaction(F&& body) {
  base::Status begun = db_.Begin();
  if (!begun) return Fail(begun.error());
  if (!body()) {
    db_.Rollback();
    return false;
  }
  base::Status done = db_.Commit();
  if (!done) {
    // Without an answer the change may have been made: the caller must not
    // simply make it again.
    if (db_.Lost()) commit_unknown_ = true;
    db_.Rollback();
    return Fail(done.error());
  }
  error_.clear();
  committed_ = true;
  return true;
}

bool AccountDb::LockNumbering(const std::string& d) {
  if (db_.kind() != BackendKind::kPostgres) return true;
  // FNV-1a of the domain: one lock key per domain (two domains sharing a
  // key only wait for each other).
  uint64_t h = 14695981039346656037ull;
  for (char c : "ms_users:" + d) {
    h ^= static_cast<uint8_t>(c);
    h *= 1099511628211ull;
  }
  base::Result<Rows> r = db_.Query("SELECT pg_advisory_xact_lock($1)", {Int(static_cast<int64_t>(h))});
  return r ? true : Fail(r.error());
}

// --- tables ------------------------------------------------------------------

bool AccountDb::CreateTables() {
  return RunAll({
      "CREATE TABLE IF NOT EXISTS ms_domains (name {B} PRIMARY KEY, pos {I} NOT NULL, ip {B} NOT NULL, "
      "record {B} NOT NULL)",
      "CREATE TABLE IF NOT EXISTS ms_users (id {ID}, domain {B} NOT NULL, pos {I} NOT NULL, mailbox {B} NOT NULL, "
      "name {B} NOT NULL, kind {I} NOT NULL, record {B} NOT NULL, serial {I}, folder {B})",
      "CREATE UNIQUE INDEX IF NOT EXISTS ms_users_pos ON ms_users (domain, pos)",
      "CREATE INDEX IF NOT EXISTS ms_users_mailbox ON ms_users (mailbox)",
      // The alias rows are their own key (on SQLite one b-tree, no row ids):
      // an add writes one page of them, not a table page and two index
      // pages. A database made before keeps its rowid table with the
      // indexes ms_aliases_key (domain, alias) and ms_aliases_user
      // (user_id); every statement below works on either form.
      "CREATE TABLE IF NOT EXISTS ms_aliases (domain {B} NOT NULL, alias {B} NOT NULL, user_id {I} NOT NULL, "
      "PRIMARY KEY (domain, alias, user_id)){WITHOUT_ROWID}",
      "CREATE TABLE IF NOT EXISTS ms_gl (list {B} NOT NULL, item {B} NOT NULL, used {I} NOT NULL, "
      "PRIMARY KEY (list, item))",
      "CREATE TABLE IF NOT EXISTS ms_list_members (list {B} NOT NULL, address {B} NOT NULL, member {B} NOT NULL, "
      "flags {I} NOT NULL, fields {B} NOT NULL)",
      "CREATE INDEX IF NOT EXISTS ms_list_members_key ON ms_list_members (list, address)",
      // Deletes of each domain's accounts (and of the domain), so that a
      // reader can tell a list of its serials is still the domain's.
      "CREATE TABLE IF NOT EXISTS ms_numbering (domain {B} PRIMARY KEY, deletes {I} NOT NULL)",
  }) && AddSerials() && AddFolders();
}

bool AccountDb::AddSerials() {
  // A database made before serials gets the column; then every row gets
  // the serial its record is known by (its own, else the one derived from
  // its alias): once after the column came, and for rows an older library
  // wrote since.
  // Looked for first: an ALTER TABLE takes the table's strongest lock
  // even when it has nothing to do.
  const bool pg = db_.kind() == BackendKind::kPostgres;
  base::Result<Rows> have = db_.Query(pg ? "SELECT count(*) FROM information_schema.columns WHERE table_schema = "
                                           "current_schema() AND table_name = 'ms_users' AND column_name = 'serial'"
                                         : "SELECT count(*) FROM pragma_table_info('ms_users') WHERE name = 'serial'",
                                      {});
  if (!have) return Fail(have.error());
  if ((have->empty() || (*have)[0][0].AsInt() == 0) &&
      !RunAll({pg ? "ALTER TABLE ms_users ADD COLUMN IF NOT EXISTS serial BIGINT"
                  : "ALTER TABLE ms_users ADD COLUMN serial INTEGER"})) {
    return false;
  }
  if (!RunAll({"CREATE INDEX IF NOT EXISTS ms_users_serial ON ms_users (serial)"})) return false;
  return InTransaction([&] {
    base::Result<Rows> rows = db_.Query("SELECT id, record FROM ms_users WHERE serial IS NULL", {});
    if (!rows) return Fail(rows.error());
    for (const Row& row : *rows) {
      // The row stays as it was; its serial is the column's from now on.
      base::Result<int64_t> r = db_.Exec("UPDATE ms_users SET serial = $2 WHERE id = $1",
                                         {Int(row[0].AsInt()), Int(static_cast<int64_t>(SerialOf(row[1].AsBlob())))});
      if (!r) return Fail(r.error());
    }
    return true;
  });
}

bool AccountDb::AddFolders() {
  // As the serials: the column and its index where they are missing, then
  // the key of every row without one (all rows once, and the rows an
  // older library wrote since). A row found without one is still read
  // whole by FolderClash, so the answer never waits for this.
  const bool pg = db_.kind() == BackendKind::kPostgres;
  base::Result<Rows> have = db_.Query(pg ? "SELECT count(*) FROM information_schema.columns WHERE table_schema = "
                                           "current_schema() AND table_name = 'ms_users' AND column_name = 'folder'"
                                         : "SELECT count(*) FROM pragma_table_info('ms_users') WHERE name = 'folder'",
                                      {});
  if (!have) return Fail(have.error());
  if ((have->empty() || (*have)[0][0].AsInt() == 0) &&
      !RunAll({pg ? "ALTER TABLE ms_users ADD COLUMN IF NOT EXISTS folder BYTEA"
                  : "ALTER TABLE ms_users ADD COLUMN folder BLOB"})) {
    return false;
  }
  if (!RunAll({"CREATE INDEX IF NOT EXISTS ms_users_folder ON ms_users (domain, folder, pos)"})) return false;
  return InTransaction([&] {
    base::Result<Rows> rows = db_.Query("SELECT id, record FROM ms_users WHERE folder IS NULL", {});
    if (!rows) return Fail(rows.error());
    for (const Row& row : *rows) {
      base::Result<int64_t> r = db_.Exec("UPDATE ms_users SET folder = $2 WHERE id = $1",
                                         {Int(row[0].AsInt()), Blob(FolderColumn(row[1].AsBlob()))});
      if (!r) return Fail(r.error());
    }
    return true;
  });
}

bool AccountDb::CountDeletes(const std::string& d) {
  base::Result<int64_t> r = db_.Exec(
      "INSERT INTO ms_numbering (domain, deletes) VALUES ($1, 1) "
      "ON CONFLICT (domain) DO UPDATE SET deletes = ms_numbering.deletes + 1",
      {Blob(d)});
  return r ? true : Fail(r.error());
}

bool AccountDb::DropTables() {
  return RunAll({"DROP TABLE IF EXISTS ms_aliases", "DROP TABLE IF EXISTS ms_users", "DROP TABLE IF EXISTS ms_domains",
                 "DROP TABLE IF EXISTS ms_gl", "DROP TABLE IF EXISTS ms_list_members",
                 "DROP TABLE IF EXISTS ms_numbering"});
}

bool AccountDb::CreateLogTables() {
  return RunAll({"CREATE TABLE IF NOT EXISTS ms_log (id {ID}, kind {I} NOT NULL, msg_class {I} NOT NULL, "
                 "node {B} NOT NULL, source {B} NOT NULL, thread {B} NOT NULL, line_date {B} NOT NULL, "
                 "line_text {B} NOT NULL)"});
}

bool AccountDb::DropLogTables() { return RunAll({"DROP TABLE IF EXISTS ms_log"}); }

bool AccountDb::CreateChallengeTables() {
  return RunAll({"CREATE TABLE IF NOT EXISTS ms_challenge (sender {B} NOT NULL, owner {B} NOT NULL, "
                 "state {B} NOT NULL, folder {B} NOT NULL, changed {I} NOT NULL, PRIMARY KEY (sender, owner))",
                 "CREATE INDEX IF NOT EXISTS ms_challenge_owner ON ms_challenge (owner, changed)",
                 "CREATE INDEX IF NOT EXISTS ms_challenge_folder ON ms_challenge (folder)"});
}

bool AccountDb::DropChallengeTables() { return RunAll({"DROP TABLE IF EXISTS ms_challenge"}); }

// --- domains -------------------------------------------------------------------

int32_t AccountDb::DomainCount() {
  base::Result<Rows> r = db_.Query("SELECT count(*) FROM ms_domains", {});
  if (!r) return Fail(r.error()), -1;
  return r->empty() ? 0 : static_cast<int32_t>((*r)[0][0].AsInt());
}

std::string AccountDb::DomainEntries(int32_t count) {
  std::string out;
  if (count <= 0) return out;
  base::Result<Rows> r = db_.Query("SELECT name, ip FROM ms_domains ORDER BY pos, name LIMIT $1", {Int(count)});
  if (!r) return Fail(r.error()), out;
  for (const Row& row : *r) {
    std::string entry(kDomainEntrySize, '\0');
    const std::string name = row[0].AsBlob().substr(0, kDomainNameMax);
    entry[0] = static_cast<char>(name.size());
    std::copy(name.begin(), name.end(), entry.begin() + 1);
    // A bound domain carries the list mark; its addresses are the list's.
    if (!base::Trim(row[1].AsBlob()).empty()) std::fill(entry.begin() + 92, entry.end(), '\xFF');
    out += entry;
  }
  return out;
}

std::optional<std::string> AccountDb::GetDomain(std::string_view name) {
  base::Result<Rows> r = db_.Query("SELECT record FROM ms_domains WHERE name = $1", {Blob(Lower(name))});
  if (!r) return Fail(r.error()), std::nullopt;
  if (r->empty()) return std::nullopt;
  std::string record = (*r)[0][0].AsBlob();
  record.resize(kDomainSize, '\0');
  return record;
}

bool AccountDb::SetDomain(std::string_view name, std::string_view record) {
  const std::string n = Lower(name);
  if (n.empty() || n.size() > kDomainNameMax || record.size() != kDomainSize) return false;
  return InTransaction([&] {
    base::Result<int64_t> changed =
        db_.Exec("UPDATE ms_domains SET record = $2 WHERE name = $1", {Blob(n), Blob(record)});
    if (!changed) return Fail(changed.error());
    if (*changed > 0) return true;
    base::Result<int64_t> added = db_.Exec(
        "INSERT INTO ms_domains (name, pos, ip, record) "
        "SELECT $1, coalesce(max(pos), -1) + 1, $3, $2 FROM ms_domains",
        {Blob(n), Blob(record), Blob("")});
    return added ? true : Fail(added.error());
  });
}

bool AccountDb::AddDomain(std::string_view name) {
  const std::string n = Lower(name);
  if (n.empty() || n.size() > kDomainNameMax) return false;
  return InTransaction([&] {
    base::Result<Rows> have = db_.Query("SELECT 1 FROM ms_domains WHERE name = $1", {Blob(n)});
    if (!have) return Fail(have.error());
    if (!have->empty()) return true;
    base::Result<int64_t> added = db_.Exec(
        "INSERT INTO ms_domains (name, pos, ip, record) "
        "SELECT $1, coalesce(max(pos), -1) + 1, $3, $2 FROM ms_domains",
        {Blob(n), Blob(std::string(kDomainSize, '\0')), Blob("")});
    return added ? true : Fail(added.error());
  });
}

bool AccountDb::DeleteDomain(std::string_view name) {
  const std::string n = Lower(name);
  return InTransaction([&] {
    if (!LockNumbering(n)) return false;
    for (std::string_view sql : {"DELETE FROM ms_aliases WHERE domain = $1", "DELETE FROM ms_users WHERE domain = $1",
                                 "DELETE FROM ms_domains WHERE name = $1"}) {
      base::Result<int64_t> r = db_.Exec(sql, {Blob(n)});
      if (!r) return Fail(r.error());
    }
    return CountDeletes(n);
  });
}

bool AccountDb::RenameDomain(std::string_view from, std::string_view to) {
  const std::string f = Lower(from), t = Lower(to);
  if (f.empty() || t.empty() || t.size() > kDomainNameMax) return false;
  return InTransaction([&] {
    // In name order, so that two renames never wait for each other crosswise.
    if (!LockNumbering(std::min(f, t)) || (f != t && !LockNumbering(std::max(f, t)))) return false;
    if (f != t) {
      base::Result<Rows> taken = db_.Query("SELECT 1 FROM ms_domains WHERE name = $1", {Blob(t)});
      if (!taken) return Fail(taken.error());
      if (!taken->empty()) {
        error_ = "the new name is another domain's";
        return false;
      }
    }
    base::Result<int64_t> moved = db_.Exec("UPDATE ms_domains SET name = $2 WHERE name = $1", {Blob(f), Blob(t)});
    if (!moved) return Fail(moved.error());
    if (*moved == 0) {
      error_ = "no such domain";
      return false;
    }
    for (std::string_view sql : {"UPDATE ms_users SET domain = $2 WHERE domain = $1",
                                 "UPDATE ms_aliases SET domain = $2 WHERE domain = $1"}) {
      base::Result<int64_t> r = db_.Exec(sql, {Blob(f), Blob(t)});
      if (!r) return Fail(r.error());
    }
    // Both names now hold other accounts than before.
    return CountDeletes(f) && (f == t || CountDeletes(t));
  });
}

bool AccountDb::SetDomainIP(std::string_view name, std::string_view addresses) {
  return InTransaction([&] {
    base::Result<int64_t> r =
        db_.Exec("UPDATE ms_domains SET ip = $2 WHERE name = $1", {Blob(Lower(name)), Blob(base::Trim(addresses))});
    if (!r) return Fail(r.error());
    return *r > 0;
  });
}

bool AccountDb::MakeDomainPrimary(std::string_view name) {
  return InTransaction([&] {
    base::Result<int64_t> r = db_.Exec(
        "UPDATE ms_domains SET pos = (SELECT min(pos) - 1 FROM ms_domains) WHERE name = $1", {Blob(Lower(name))});
    if (!r) return Fail(r.error());
    return *r > 0;
  });
}

// --- accounts --------------------------------------------------------------------

int32_t AccountDb::UserCount(std::string_view domain) {
  // The numbers are dense, so the count is the highest number + 1: one
  // probe of the (domain, pos) index.
  base::Result<Rows> r = db_.Query("SELECT max(pos) FROM ms_users WHERE domain = $1", {Blob(Lower(domain))});
  if (!r) return Fail(r.error()), -1;
  if (r->empty() || (*r)[0][0].kind == SqlValue::Kind::kNull) return 0;
  return static_cast<int32_t>((*r)[0][0].AsInt() + 1);
}

std::optional<std::string> AccountDb::GetUser(std::string_view domain, int32_t position) {
  base::Result<Rows> r = db_.Query("SELECT record, serial FROM ms_users WHERE domain = $1 AND pos = $2",
                                   {Blob(Lower(domain)), Int(position)});
  if (!r) return Fail(r.error()), std::nullopt;
  if (r->empty()) return std::nullopt;
  return AccountOf((*r)[0][0], (*r)[0][1]);
}

int32_t AccountDb::FindAliases(std::string_view domain, std::string_view aliases) {
  const std::string d = Lower(domain);
  int64_t best = -1;
  for (const std::string& item : AliasItems(aliases)) {
    base::Result<Rows> r = db_.Query(
        "SELECT min(u.pos) FROM ms_aliases a JOIN ms_users u ON u.id = a.user_id WHERE a.domain = $1 AND a.alias = $2",
        {Blob(d), Blob(item)});
    if (!r) return Fail(r.error()), -1;
    if (r->empty() || (*r)[0][0].kind == SqlValue::Kind::kNull) continue;
    const int64_t at = (*r)[0][0].AsInt();
    if (best < 0 || at < best) best = at;
  }
  return static_cast<int32_t>(best);
}

bool AccountDb::DropAliasRows(const std::string& d, int64_t id, std::string_view stored) {
  for (const std::string& alias : AliasItems(Field(stored, uo::kAliases, store::kAliasesCapacity))) {
    base::Result<int64_t> r = db_.Exec("DELETE FROM ms_aliases WHERE domain = $1 AND alias = $2 AND user_id = $3",
                                       {Blob(d), Blob(alias), Int(id)});
    if (!r) return Fail(r.error());
  }
  return true;
}

bool AccountDb::PutUser(const std::string& d, std::string_view record, int32_t index, int32_t count) {
  // The serial lives in its column: a new row takes the record's (the
  // management library gives each new account one), an overwritten one
  // keeps its own.
  const std::string without = WithoutSerial(record);
  Params p = {Blob(d),
              Blob(Mailbox(record)),
              Blob(base::LowerAscii(Field(record, uo::kName, store::kNameCapacity))),
              Int(Byte(record, uo::kAccountType)),
              Blob(StoredRecord(without)),
              Int(index),
              Int(static_cast<int64_t>(SerialOf(record))),
              Blob(FolderColumn(record))};
  int64_t id = 0;
  if (index == count) {
    base::Result<Rows> r = db_.Query(
        "INSERT INTO ms_users (domain, mailbox, name, kind, record, pos, serial, folder) "
        "VALUES ($1, $2, $3, $4, $5, $6, $7, $8) "
        "RETURNING id",
        p);
    if (!r) return Fail(r.error());
    if (r->empty()) return false;
    id = (*r)[0][0].AsInt();
  } else {
    // The old record names the alias rows to drop (keys of the alias
    // table, which has no index by account).
    base::Result<Rows> old =
        db_.Query("SELECT id, record, serial FROM ms_users WHERE domain = $1 AND pos = $2", {Blob(d), Int(index)});
    if (!old) return Fail(old.error());
    if (old->empty()) return false;
    id = (*old)[0][0].AsInt();
    if (!DropAliasRows(d, id, (*old)[0][1].AsBlob())) return false;
    p[5] = Int(id);
    p[6] = Int(static_cast<int64_t>(SerialOf(AccountOf((*old)[0][1], (*old)[0][2]))));
    base::Result<int64_t> r =
        db_.Exec(
        "UPDATE ms_users SET mailbox = $2, name = $3, kind = $4, record = $5, serial = $7, folder = $8 WHERE id = $6",
        p);
    if (!r) return Fail(r.error());
  }
  for (const std::string& alias : AliasItems(Field(record, uo::kAliases, store::kAliasesCapacity))) {
    base::Result<int64_t> added =
        db_.Exec("INSERT INTO ms_aliases (user_id, domain, alias) VALUES ($1, $2, $3)", {Int(id), Blob(d), Blob(alias)});
    if (!added) return Fail(added.error());
  }
  return true;
}

bool AccountDb::SaveUser(std::string_view domain, std::string_view record, int32_t index) {
  const std::string d = Lower(domain);
  if (d.empty() || record.size() != kAccountSize || index < -1) return false;
  return InTransaction([&] {
    if (!LockNumbering(d)) return false;
    const int32_t count = UserCount(d);
    if (count < 0) return false;
    if (index > count) {
      error_ = "no such account";
      return false;
    }
    return PutUser(d, record, index == -1 ? count : index, count);
  });
}

bool AccountDb::AppendUsers(std::string_view domain, const std::vector<std::string>& records) {
  const std::string d = Lower(domain);
  if (d.empty()) return false;
  return InTransaction([&] {
    if (!LockNumbering(d)) return false;
    int32_t count = UserCount(d);
    if (count < 0) return false;
    for (const std::string& record : records) {
      if (record.size() != kAccountSize || !PutUser(d, record, count, count)) return false;
      ++count;
    }
    return true;
  });
}

bool AccountDb::DeleteUser(std::string_view domain, int32_t index) {
  const std::string d = Lower(domain);
  if (index < 0) return false;
  return InTransaction([&] {
    if (!LockNumbering(d)) return false;
    base::Result<Rows> r =
        db_.Query("SELECT id, record FROM ms_users WHERE domain = $1 AND pos = $2", {Blob(d), Int(index)});
    if (!r) return Fail(r.error());
    if (r->empty()) {
      error_ = "no such account";
      return false;
    }
    const int64_t id = (*r)[0][0].AsInt();
    if (!DropAliasRows(d, id, (*r)[0][1].AsBlob())) return false;
    // The accounts behind close the gap: first to negative numbers, then
    // to their new ones, so that no two rows share a number meanwhile.
    const std::pair<std::string_view, Params> steps[] = {
        {"DELETE FROM ms_users WHERE id = $1", {Int(id)}},
        {"UPDATE ms_users SET pos = -pos - 1 WHERE domain = $1 AND pos > $2", {Blob(d), Int(index)}},
        {"UPDATE ms_users SET pos = -pos - 2 WHERE domain = $1 AND pos < 0", {Blob(d)}},
    };
    for (const auto& [sql, params] : steps) {
      base::Result<int64_t> done = db_.Exec(sql, params);
      if (!done) return Fail(done.error());
    }
    if (!CountDeletes(d)) return false;
    return true;
  });
}

std::optional<FoundAccount> AccountDb::LocalUser(std::string_view address) {
  const size_t at = address.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  const std::string alias = Lower(address.substr(0, at)), domain = Lower(address.substr(at + 1));
  if (alias.empty()) return std::nullopt;
  base::Result<Rows> r = db_.Query(
      "SELECT u.record, u.serial FROM ms_aliases a JOIN ms_users u ON u.id = a.user_id "
      "WHERE a.domain = $1 AND a.alias = $2 ORDER BY u.pos LIMIT 1",
      {Blob(domain), Blob(alias)});
  if (!r) return Fail(r.error()), std::nullopt;
  if (r->empty()) return std::nullopt;
  return FoundAccount{domain, AccountOf((*r)[0][0], (*r)[0][1])};
}

std::optional<FoundAccount> AccountDb::FindByName(std::string_view text) {
  const std::string needle = base::LowerAscii(text);
  if (needle.empty()) return std::nullopt;
  // A search inside the name field cannot use an index: every account of
  // the known domains is read once, in domain order.
  base::Result<Rows> r = db_.Query(
      "SELECT u.domain, u.name, u.record, u.serial FROM ms_users u JOIN ms_domains d ON d.name = u.domain "
      "ORDER BY d.pos, d.name, u.pos",
      {});
  if (!r) return Fail(r.error()), std::nullopt;
  for (const Row& row : *r) {
    if (row[1].AsBlob().find(needle) == std::string::npos) continue;
    return FoundAccount{row[0].AsBlob(), AccountOf(row[2], row[3])};
  }
  return std::nullopt;
}

std::optional<std::vector<WalkedAccount>> AccountDb::Walk(std::string_view domain, int32_t from, int32_t limit) {
  base::Result<Rows> r =
      db_.Query("SELECT pos, record, serial FROM ms_users WHERE domain = $1 AND pos >= $2 ORDER BY pos LIMIT $3",
                {Blob(Lower(domain)), Int(from), Int(limit)});
  if (!r) return Fail(r.error()), std::nullopt;
  std::vector<WalkedAccount> out;
  for (const Row& row : *r) out.push_back({static_cast<int32_t>(row[0].AsInt()), AccountOf(row[1], row[2]), {}});
  return out;
}

std::optional<std::vector<WalkedAccount>> AccountDb::Candidates(std::string_view domain, bool by_aliases,
                                                                std::string_view key) {
  const std::string d = Lower(domain);
  // Ordered by domain, then number; a set of (domain, number) keeps an
  // account met through two of its items once.
  std::map<std::pair<std::string, int32_t>, std::string> found;
  auto collect = [&](std::string_view sql, const Params& params) {
    base::Result<Rows> r = db_.Query(sql, params);
    if (!r) return Fail(r.error());
    for (const Row& row : *r) {
      found.emplace(std::make_pair(row[0].AsBlob(), static_cast<int32_t>(row[1].AsInt())), AccountOf(row[2], row[3]));
    }
    return true;
  };
  constexpr std::string_view kByAlias =
      "SELECT u.domain, u.pos, u.record, u.serial FROM ms_aliases a JOIN ms_users u ON u.id = a.user_id "
      "WHERE a.domain = $1 AND a.alias = $2";
  // Items starting with "[": the range from "[" up to the next byte, "\\".
  constexpr std::string_view kGroupHolders =
      "SELECT u.domain, u.pos, u.record, u.serial FROM ms_aliases a JOIN ms_users u ON u.id = a.user_id "
      "WHERE a.domain = $1 AND a.alias >= $2 AND a.alias < $3";
  if (by_aliases) {
    if (d.empty()) return std::vector<WalkedAccount>();
    for (const std::string& item : AliasItems(key)) {
      if (!collect(kByAlias, {Blob(d), Blob(item)})) return std::nullopt;
    }
    if (!collect(kGroupHolders, {Blob(d), Blob("["), Blob("\\")})) return std::nullopt;
  } else {
    const std::string mailbox = Lower(key);
    if (mailbox.empty()) return std::vector<WalkedAccount>();
    const bool ok =
        d.empty() ? collect("SELECT domain, pos, record, serial FROM ms_users WHERE mailbox = $1", {Blob(mailbox)})
                  : collect("SELECT domain, pos, record, serial FROM ms_users WHERE mailbox = $1 AND domain = $2",
                            {Blob(mailbox), Blob(d)});
    if (!ok) return std::nullopt;
  }
  std::vector<WalkedAccount> out;
  out.reserve(found.size());
  for (auto& [where, record] : found) out.push_back({where.second, std::move(record), where.first});
  return out;
}

bool AccountDb::DomainExists(std::string_view domain) {
  base::Result<Rows> r = db_.Query("SELECT 1 FROM ms_domains WHERE name = $1", {Blob(Lower(domain))});
  if (!r) return Fail(r.error());
  return !r->empty();
}

bool AccountDb::MailboxClash(std::string_view mailbox, std::string_view password, std::string_view aliases,
                             bool primary_has_binding, std::string_view domain) {
  (void)primary_has_binding;  // the domain's own binding decides, as in the file store
  const std::string wanted = Lower(mailbox), own = Lower(domain);
  if (wanted.empty()) return false;
  // One statement: the accounts of that mailbox name in the known domains,
  // each with its domain's binding and the given domain's.
  base::Result<Rows> r = db_.Query(
      "SELECT u.domain, u.record, d.ip, o.ip FROM ms_users u JOIN ms_domains d ON d.name = u.domain "
      "LEFT JOIN ms_domains o ON o.name = $2 WHERE u.mailbox = $1",
      {Blob(wanted), Blob(own)});
  if (!r) return Fail(r.error());
  for (const Row& row : *r) {
    const bool in_own = row[0].AsBlob() == own;
    const std::string own_binding = row[3].AsBlob();
    if (!own_binding.empty() && !in_own && !ListsShare(own_binding, row[2].AsBlob())) continue;
    const std::string record = row[1].AsBlob();
    if (PlainPassword(record) != password) continue;
    if (in_own && ListsShare(aliases, Field(record, uo::kAliases, store::kAliasesCapacity))) continue;
    return true;
  }
  return false;
}

std::optional<FoundAccount> AccountDb::Login(int32_t method, std::string_view login_text, std::string_view password,
                                             std::string_view challenge, std::string_view ip, bool require_domain) {
  const std::string login = Lower(login_text);
  base::Result<Rows> dr = db_.Query("SELECT name, ip FROM ms_domains ORDER BY pos, name", {});
  if (!dr) return Fail(dr.error()), std::nullopt;
  std::vector<DomainRow> domains;
  for (const Row& row : *dr) domains.push_back({row[0].AsBlob(), row[1].AsBlob()});
  const int32_t n = static_cast<int32_t>(domains.size());
  if (n == 0 || login.empty()) return std::nullopt;

  // Which domains, in how many passes (the second pass covers them all).
  int32_t first = 0, last = n - 1, passes = 1;
  std::string alias = login, wanted;
  const size_t at = login.find('@');
  if (at != std::string::npos || require_domain) {
    passes = 0;
    if (at != std::string::npos) {
      alias = login.substr(0, at);
      wanted = login.substr(at + 1);
      for (int32_t d = 0; d < n; ++d) {
        if (domains[static_cast<size_t>(d)].name == wanted) {
          first = last = d;
          passes = require_domain ? 1 : 2;
          break;
        }
      }
    }
  }
  if (!base::Trim(domains[0].ip).empty() && !ip.empty()) {
    for (int32_t d = 0; d < n; ++d) {
      if (IsItemOf(ip, domains[static_cast<size_t>(d)].ip)) {
        first = last = d;
        passes = 2;
        break;
      }
    }
  }
  if (passes == 0) return std::nullopt;

  // The candidates by one index probe: the alias in the wanted domain, or
  // the mailbox name in every domain.
  base::Result<Rows> cr =
      require_domain
          ? db_.Query("SELECT u.domain, u.record, u.serial FROM ms_aliases a JOIN ms_users u ON u.id = a.user_id "
                      "WHERE a.domain = $1 AND a.alias = $2 ORDER BY u.pos",
                      {Blob(wanted), Blob(alias)})
          : db_.Query("SELECT domain, record, serial FROM ms_users WHERE mailbox = $1 ORDER BY pos", {Blob(login)});
  if (!cr) return Fail(cr.error()), std::nullopt;
  std::map<std::string, std::vector<std::string>> by_domain;
  for (const Row& row : *cr) by_domain[row[0].AsBlob()].push_back(AccountOf(row[1], row[2]));

  auto check = [&](const std::string& record, const DomainRow& d) {
    if (Byte(record, uo::kAccountType) != kUserKind) return false;
    if (require_domain) {
      if (d.name != wanted || !IsItemOf(alias, Field(record, uo::kAliases, store::kAliasesCapacity))) return false;
    } else if (Mailbox(record) != login) {
      return false;
    }
    // Passwords kept by the system or a directory are checked by the
    // store's own search only; the library answers for record passwords.
    if (Byte(record, uo::kAuthMode) != kAuthModeRecord) return false;
    if (!store::CheckAuthResponse(method, password, challenge, PlainPassword(record))) return false;
    if (!base::Trim(d.ip).empty() && !ip.empty() && !IsItemOf(ip, d.ip)) return false;
    return true;
  };
  for (int32_t pass = 0; pass < passes; ++pass) {
    for (int32_t d = first; d <= last; ++d) {
      const DomainRow& dom = domains[static_cast<size_t>(d)];
      auto it = by_domain.find(dom.name);
      if (it == by_domain.end()) continue;
      for (const std::string& record : it->second) {
        if (!check(record, dom)) continue;
        return FoundAccount{dom.name, record};
      }
    }
    first = 0;
    last = n - 1;
  }
  return std::nullopt;
}

std::optional<UserSerials> AccountDb::Serials(std::string_view domain, int32_t from) {
  const std::string d = Lower(domain);
  auto deletes = [&]() -> std::optional<int64_t> {
    base::Result<Rows> r = db_.Query("SELECT deletes FROM ms_numbering WHERE domain = $1", {Blob(d)});
    if (!r) return Fail(r.error()), std::nullopt;
    return r->empty() ? 0 : (*r)[0][0].AsInt();
  };
  // The rows are one statement's view; the deletes read before and after
  // it are the same only when no delete came in between (appends do not
  // move a position).
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::optional<int64_t> before = deletes();
    if (!before) return std::nullopt;
    base::Result<Rows> r = db_.Query("SELECT pos, serial FROM ms_users WHERE domain = $1 AND pos >= $2 ORDER BY pos",
                                     {Blob(d), Int(std::max(from, 0))});
    if (!r) return Fail(r.error()), std::nullopt;
    const std::optional<int64_t> after = deletes();
    if (!after) return std::nullopt;
    if (*after != *before) continue;
    UserSerials out;
    out.state = *after;
    out.count = std::max(from, 0);
    for (const Row& row : *r) {
      if (row[0].AsInt() != out.count) break;  // never a gap in the numbers
      out.serials.push_back(static_cast<uint64_t>(row[1].AsInt()));
      ++out.count;
    }
    if (from > 0 && r->empty()) {
      // Nothing at or past `from`: the count is the highest number + 1.
      const int32_t count = UserCount(d);
      if (count < 0) return std::nullopt;
      out.count = count;
    }
    return out;
  }
  error_ = "the accounts kept changing";
  return std::nullopt;
}

std::optional<WalkedAccount> AccountDb::UserBySerial(std::string_view domain, uint64_t serial) {
  base::Result<Rows> r = db_.Query(
      "SELECT pos, record, serial FROM ms_users WHERE serial = $2 AND domain = $1 ORDER BY pos LIMIT 1",
      {Blob(Lower(domain)), Int(static_cast<int64_t>(serial))});
  if (!r) return Fail(r.error()), std::nullopt;
  if (r->empty()) return std::nullopt;
  return WalkedAccount{static_cast<int32_t>((*r)[0][0].AsInt()), AccountOf((*r)[0][1], (*r)[0][2]), {}};
}

std::optional<store::FolderClash> AccountDb::FolderClash(std::string_view domain, std::string_view folder,
                                                         std::string_view own_folder) {
  using store::FolderClash;
  const std::string d = Lower(domain);
  const std::string key = store::MailboxFolderKey(folder), own = store::MailboxFolderKey(own_folder);
  // The answer of the lowest-numbered account met (a walk in number order
  // would stop there).
  int64_t first = -1;
  FolderClash answer = FolderClash::kNone;
  auto meet = [&](int64_t position, FolderClash how) {
    if (how == FolderClash::kNone || (first >= 0 && position >= first)) return;
    first = position;
    answer = how;
  };
  // Plain row queries, the lowest number taken here: with min() or ORDER
  // BY pos a planner may walk the (domain, pos) index instead, reading
  // every row of the domain.
  auto lowest = [&](std::string_view sql, const Params& params, FolderClash how) {
    base::Result<Rows> r = db_.Query(sql, params);
    if (!r) return Fail(r.error());
    for (const Row& row : *r) meet(row[0].AsInt(), how);
    return true;
  };
  if (key.empty()) return FolderClash::kNone;
  // Index probes: the key itself and each folder above it (equal keys),
  // then the range of the keys below it: those starting with key + "\",
  // up to key + "]" ("]" follows "\"). The own folder is left out; ""
  // never meets a key.
  constexpr std::string_view kEqual =
      "SELECT pos FROM ms_users WHERE domain = $1 AND folder = $2 AND folder <> $3";
  for (size_t i = 1; i <= key.size(); ++i) {
    if ((i < key.size() && key[i] != '\\') || key[i - 1] == '\\') continue;  // no key ends with "\\"
    if (!lowest(kEqual, {Blob(d), Blob(key.substr(0, i)), Blob(own)},
                i == key.size() ? FolderClash::kSame : FolderClash::kInside)) {
      return std::nullopt;
    }
  }
  if (!lowest("SELECT pos FROM ms_users WHERE domain = $1 AND folder >= $2 AND folder < $3 AND folder <> $4",
              {Blob(d), Blob(key + "\\"), Blob(key + "]"), Blob(own)}, FolderClash::kHolds)) {
    return std::nullopt;
  }
  // Rows an earlier version wrote have no key yet: read whole.
  base::Result<Rows> unkeyed =
      db_.Query("SELECT pos, record FROM ms_users WHERE domain = $1 AND folder IS NULL", {Blob(d)});
  if (!unkeyed) return Fail(unkeyed.error()), std::nullopt;
  for (const Row& row : *unkeyed) {
    const std::string other = FolderColumn(row[1].AsBlob());
    if (own.empty() || other != own) meet(row[0].AsInt(), store::FolderKeysMeet(key, other));
  }
  return answer;
}

int32_t AccountDb::TotalUsers() {
  base::Result<Rows> r = db_.Query("SELECT count(*) FROM ms_users", {});
  if (!r) return Fail(r.error()), -1;
  return r->empty() ? 0 : static_cast<int32_t>((*r)[0][0].AsInt());
}

// --- log lines -------------------------------------------------------------------

bool AccountDb::Log(uint8_t kind, uint8_t message_class, std::string_view node, std::string_view source,
                    std::string_view id_text, std::string_view date_text, std::string_view text) {
  return InTransaction([&] {
    base::Result<int64_t> r = db_.Exec(
        "INSERT INTO ms_log (kind, msg_class, node, source, thread, line_date, line_text) "
        "VALUES ($1, $2, $3, $4, $5, $6, $7)",
        {Int(kind), Int(message_class), Blob(node), Blob(source), Blob(id_text), Blob(date_text), Blob(text)});
    return r ? true : Fail(r.error());
  });
}

// --- challenge-response -------------------------------------------------------------

std::optional<ChallengeState> AccountDb::GetChallenge(std::string_view sender, std::string_view owner) {
  base::Result<Rows> r = db_.Query("SELECT folder, state FROM ms_challenge WHERE sender = $1 AND owner = $2",
                                   {Blob(Lower(sender)), Blob(Lower(owner))});
  if (!r) return Fail(r.error()), std::nullopt;
  if (r->empty()) return std::nullopt;
  return ChallengeState{(*r)[0][0].AsBlob(), (*r)[0][1].AsBlob()};
}

bool AccountDb::AddChallenge(std::string_view sender, std::string_view owner, std::string_view state,
                             std::string_view folder, double now) {
  const std::string s = Lower(sender), o = Lower(owner);
  if (s.empty() || o.empty()) return false;
  return InTransaction([&] {
    base::Result<int64_t> gone = db_.Exec("DELETE FROM ms_challenge WHERE sender = $1 AND owner = $2", {Blob(s), Blob(o)});
    if (!gone) return Fail(gone.error());
    base::Result<int64_t> r = db_.Exec(
        "INSERT INTO ms_challenge (sender, owner, state, folder, changed) VALUES ($1, $2, $3, $4, $5)",
        {Blob(s), Blob(o), Blob(state), Blob(folder), Int(DayToMs(now))});
    return r ? true : Fail(r.error());
  });
}

bool AccountDb::SetChallenge(std::string_view sender, std::string_view owner, std::string_view state, double now) {
  return InTransaction([&] {
    base::Result<int64_t> r =
        db_.Exec("UPDATE ms_challenge SET state = $3, changed = $4 WHERE sender = $1 AND owner = $2",
                 {Blob(Lower(sender)), Blob(Lower(owner)), Blob(state), Int(DayToMs(now))});
    if (!r) return Fail(r.error());
    return *r > 0;
  });
}

std::optional<std::string> AccountDb::ChallengeList(std::string_view owner, std::string_view flags) {
  base::Result<Rows> r = db_.Query(
      "SELECT sender, state, folder FROM ms_challenge WHERE owner = $1 ORDER BY changed, sender", {Blob(Lower(owner))});
  if (!r) return Fail(r.error()), std::nullopt;
  std::string out;
  for (const Row& row : *r) {
    const std::string state = row[1].AsBlob();
    if (!flags.empty() && (state.empty() || flags.find(state[0]) == std::string_view::npos)) continue;
    out += row[0].AsBlob() + "\t" + state + "\t" + row[2].AsBlob() + "\r\n";
  }
  return out;
}

bool AccountDb::DeleteChallenge(std::string_view owner, std::string_view sender) {
  return InTransaction([&] {
    base::Result<int64_t> r = db_.Exec("DELETE FROM ms_challenge WHERE sender = $1 AND owner = $2",
                                       {Blob(Lower(sender)), Blob(Lower(owner))});
    if (!r) return Fail(r.error());
    return *r > 0;
  });
}

std::optional<std::string> AccountDb::ChallengeFoldersBefore(double before) {
  base::Result<Rows> r = db_.Query(
      "SELECT DISTINCT folder FROM ms_challenge WHERE changed < $1 AND folder <> $2 ORDER BY folder",
      {Int(DayToMs(before)), Blob("")});
  if (!r) return Fail(r.error()), std::nullopt;
  std::string out;
  for (const Row& row : *r) out += row[0].AsBlob() + "\r\n";
  return out;
}

bool AccountDb::DeleteChallengeFolder(std::string_view folder) {
  if (folder.empty()) return false;
  return InTransaction([&] {
    base::Result<int64_t> r = db_.Exec("DELETE FROM ms_challenge WHERE folder = $1", {Blob(folder)});
    return r ? true : Fail(r.error());
  });
}

// --- global lists ---------------------------------------------------------------------

std::optional<double> AccountDb::GlGet(std::string_view list, std::string_view item) {
  base::Result<Rows> r =
      db_.Query("SELECT used FROM ms_gl WHERE list = $1 AND item = $2", {Blob(Lower(list)), Blob(Lower(item))});
  if (!r) return Fail(r.error()), std::nullopt;
  if (r->empty()) return std::nullopt;
  return MsToDay((*r)[0][0].AsInt());
}

bool AccountDb::GlSet(std::string_view list, std::string_view item, double when) {
  const std::string l = Lower(list), i = Lower(item);
  if (l.empty() || i.empty()) return false;
  return InTransaction([&] {
    base::Result<int64_t> gone = db_.Exec("DELETE FROM ms_gl WHERE list = $1 AND item = $2", {Blob(l), Blob(i)});
    if (!gone) return Fail(gone.error());
    base::Result<int64_t> r =
        db_.Exec("INSERT INTO ms_gl (list, item, used) VALUES ($1, $2, $3)", {Blob(l), Blob(i), Int(DayToMs(when))});
    return r ? true : Fail(r.error());
  });
}

int32_t AccountDb::GlDeleteOld(std::string_view list, double before) {
  int64_t removed = -1;
  const bool ok = InTransaction([&] {
    const std::string l = Lower(list);
    base::Result<int64_t> r = l.empty() ? db_.Exec("DELETE FROM ms_gl WHERE used < $1", {Int(DayToMs(before))})
                                        : db_.Exec("DELETE FROM ms_gl WHERE list = $1 AND used < $2",
                                                   {Blob(l), Int(DayToMs(before))});
    if (!r) return Fail(r.error());
    removed = *r;
    return true;
  });
  return ok ? static_cast<int32_t>(std::min<int64_t>(removed, INT32_MAX)) : -1;
}

// --- list members ----------------------------------------------------------------------

std::optional<std::string> AccountDb::MemberLines(std::string_view list, std::string_view fields) {
  std::vector<std::string> wanted;
  for (std::string_view rest = fields; !rest.empty();) {
    const size_t end = rest.find(';');
    std::string name = Lower(rest.substr(0, end));
    if (!name.empty()) wanted.push_back(std::move(name));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  base::Result<Rows> r = db_.Query(
      "SELECT member, flags, fields FROM ms_list_members WHERE list = $1 ORDER BY address", {Blob(Lower(list))});
  if (!r) return Fail(r.error()), std::nullopt;
  std::string out;
  for (const Row& row : *r) {
    // A member text never breaks its line or adds items.
    std::string member = row[0].AsBlob();
    std::replace_if(member.begin(), member.end(), [](char c) { return c == '\r' || c == '\n' || c == ';'; }, ' ');
    out += member + ";" + std::to_string(row[1].AsInt());
    if (!wanted.empty()) {
      std::string pairs;
      const std::string stored = row[2].AsBlob();
      for (std::string_view rest = stored; !rest.empty();) {
        const size_t end = rest.find('&');
        const std::string_view pair = rest.substr(0, end);
        const std::string name = Lower(pair.substr(0, pair.find('=')));
        if (std::find(wanted.begin(), wanted.end(), name) != wanted.end()) {
          std::string p(pair);
          std::replace_if(p.begin(), p.end(), [](char c) { return c == '\r' || c == '\n' || c == ';'; }, '+');
          pairs += (pairs.empty() ? "" : "&") + p;
        }
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
      }
      out += ";" + pairs;
    }
    out += "\r\n";
  }
  return out;
}

bool AccountDb::RemoveMember(std::string_view list, std::string_view address) {
  return InTransaction([&] {
    base::Result<int64_t> r = db_.Exec("DELETE FROM ms_list_members WHERE list = $1 AND address = $2",
                                       {Blob(Lower(list)), Blob(Lower(address))});
    return r ? true : Fail(r.error());
  });
}

}  // namespace dbstore
