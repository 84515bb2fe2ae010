// account_db.h - the account database: domains, accounts, log lines,
// challenge-response sender states, global lists and list members, kept in
// SQL tables through one SqlBackend.
//
// The core of db.so: every entry point of include/db_entry.h is a thin shim
// over one of these functions. Records are byte strings of their fixed size
// (2848 for an account, 913 for a domain).
//
//   dbstore::AccountDb db(backend);
//   if (!db.CreateTables()) return;
//   db.AddDomain("example.com");
//   db.SaveUser("example.com", record, -1);
//   int32_t n = db.UserCount("example.com");
//
// Schema (all names lower-cased ASCII where they are keys):
//   ms_domains(name PK, position, ip, record)
//   ms_users(id PK, domain, position, mailbox, name, kind, record, serial),
//     unique (domain, position): a domain's accounts are numbered 0..n-1
//     densely; an index on mailbox serves the login search. `record` holds
//     the account record without its serial and its trailing zero bytes
//     (readers pad it back to 2848 and put the serial in; rows written whole
//     by earlier versions read the same). `serial` (indexed) is the
//     account's serial (store/config/record_serial.h): kept by an
//     overwrite, given by the management library at an append; rows of an
//     earlier version get the one derived from their alias when the tables
//     are brought up to date. `folder` (indexed by (domain, folder, pos)) is the
//     key of a user account's mailbox folder (store::MailboxFolderKey),
//     "" for other kinds; NULL in a row an earlier version wrote, until
//     the tables are brought up to date (such rows are read whole).
//   ms_numbering(domain PK, deletes): how often the domain's accounts were
//     deleted (and the domain deleted or renamed), for readers that keep a
//     list of serials.
//   ms_aliases(domain, alias, user_id), all three the primary key (on
//     SQLite a table without row ids): one row per alias item; alias
//     look-ups are key probes. Databases made by earlier versions keep
//     their form (a rowid table indexed by (domain, alias) and by user_id);
//     every statement serves both.
//   ms_log, ms_challenge (PK sender, owner), ms_gl (PK list, item),
//   ms_list_members(list, address, member, flags, fields).
// Policies:
// - Every statement binds its values; no caller text is part of SQL.
// - Every change runs in one transaction: a failure rolls back and leaves
//   the tables as they were. Changes to a domain's accounts serialise on
//   that domain's numbering lock (LockNumbering), also across processes.
// - Not thread-safe: the caller serialises the calls on one object.
// - Nothing throws; failures are false, -1 or nullopt, with the reason in
//   last_error().
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dbstore/sql_backend.h"
#include "store/accounts/account_folders.h"

namespace dbstore {

inline constexpr size_t kAccountSize = 2848;
inline constexpr size_t kDomainSize = 913;
inline constexpr size_t kDomainEntrySize = 96;

struct FoundAccount {
  std::string domain;
  std::string record;
};

// The serials of a domain's accounts from one position on, and the
// domain's numbering state: two answers with the same state and count hold
// the same accounts at the same positions.
struct UserSerials {
  int32_t count = 0;    // the domain's accounts
  int64_t state = 0;    // deletes of the domain's accounts (and of the domain) so far
  std::vector<uint64_t> serials;  // of the positions from `from` to count - 1
};

struct ChallengeState {
  std::string folder;
  std::string state;
};

// One step of a walk over a domain's accounts (`domain` is filled by the
// candidate walks only).
struct WalkedAccount {
  int32_t position = 0;
  std::string record;
  std::string domain;
};

class AccountDb {
 public:
  explicit AccountDb(SqlBackend& backend) : db_(backend) {}

  // --- tables ---
  bool CreateTables();
  bool DropTables();
  bool CreateLogTables();
  bool DropLogTables();
  bool CreateChallengeTables();
  bool DropChallengeTables();

  // --- domains ---
  int32_t DomainCount();
  // The first `count` domain entries in domain order, 96 bytes each.
  std::string DomainEntries(int32_t count);
  std::optional<std::string> GetDomain(std::string_view name);
  bool SetDomain(std::string_view name, std::string_view record);
  bool AddDomain(std::string_view name);
  bool DeleteDomain(std::string_view name);
  bool RenameDomain(std::string_view from, std::string_view to);
  bool SetDomainIP(std::string_view name, std::string_view addresses);
  bool MakeDomainPrimary(std::string_view name);

  // --- accounts ---
  // -1 when the database cannot be read.
  int32_t UserCount(std::string_view domain);
  std::optional<std::string> GetUser(std::string_view domain, int32_t position);
  int32_t FindAliases(std::string_view domain, std::string_view aliases);
  bool SaveUser(std::string_view domain, std::string_view record, int32_t index);
  bool DeleteUser(std::string_view domain, int32_t index);
  // Appends `records` to `domain` in one transaction (an import): all or
  // none.
  bool AppendUsers(std::string_view domain, const std::vector<std::string>& records);
  std::optional<FoundAccount> LocalUser(std::string_view address);
  std::optional<FoundAccount> FindByName(std::string_view text);
  // Up to `limit` accounts of `domain` from position `from` on, in order.
  std::optional<std::vector<WalkedAccount>> Walk(std::string_view domain, int32_t from, int32_t limit);
  // The candidates of a login or alias look-up in number order (domain
  // name first when `domain` is empty): by mailbox, the user accounts whose
  // mailbox column is `key` lower-cased and trimmed (every domain when
  // `domain` is empty); by aliases, the accounts of `domain` holding an item
  // of the list `key` or an item that starts with "[". Nullopt on a
  // database failure.
  std::optional<std::vector<WalkedAccount>> Candidates(std::string_view domain, bool by_aliases, std::string_view key);
  bool DomainExists(std::string_view domain);
  bool MailboxClash(std::string_view mailbox, std::string_view password, std::string_view aliases,
                    bool primary_has_binding, std::string_view domain);
  // The login check of DBGetMailBoxUser (see include/db_entry.h).
  std::optional<FoundAccount> Login(int32_t method, std::string_view login, std::string_view password,
                                    std::string_view challenge, std::string_view ip, bool require_domain);
  int32_t TotalUsers();
  // The serial of each account of `domain` from position `from` on, with
  // the count and the state (see UserSerials); nullopt on a failure.
  std::optional<UserSerials> Serials(std::string_view domain, int32_t from);
  // The first account of `domain` whose serial is `serial`, with its
  // position; nullopt when none is (or on a failure: last_error()).
  std::optional<WalkedAccount> UserBySerial(std::string_view domain, uint64_t serial);
  // How the mailbox folder `folder` meets the folders of the user accounts
  // of `domain` other than those whose folder is `own` (as keys): the
  // answer for the lowest-numbered account it meets (DBGetFolderClash);
  // nullopt on a failure.
  std::optional<store::FolderClash> FolderClash(std::string_view domain, std::string_view folder,
                                                std::string_view own);

  // --- log lines ---
  bool Log(uint8_t kind, uint8_t message_class, std::string_view node, std::string_view source,
           std::string_view id_text, std::string_view date_text, std::string_view text);

  // --- challenge-response ---
  std::optional<ChallengeState> GetChallenge(std::string_view sender, std::string_view owner);
  bool AddChallenge(std::string_view sender, std::string_view owner, std::string_view state, std::string_view folder,
                    double now);
  bool SetChallenge(std::string_view sender, std::string_view owner, std::string_view state, double now);
  std::optional<std::string> ChallengeList(std::string_view owner, std::string_view flags);
  bool DeleteChallenge(std::string_view owner, std::string_view sender);
  std::optional<std::string> ChallengeFoldersBefore(double before);
  bool DeleteChallengeFolder(std::string_view folder);

  // --- global lists ---
  std::optional<double> GlGet(std::string_view list, std::string_view item);
  bool GlSet(std::string_view list, std::string_view item, double when);
  int32_t GlDeleteOld(std::string_view list, double before);

  // --- list members ---
  // The members file text (CR LF lines) of `list` with the named fields.
  std::optional<std::string> MemberLines(std::string_view list, std::string_view fields);
  bool RemoveMember(std::string_view list, std::string_view address);

  const std::string& last_error() const { return error_; }
  // Forgets the last error and what the last calls committed.
  void ClearError() {
    error_.clear();
    committed_ = commit_unknown_ = false;
  }
  // Since ClearError: a change was committed; a COMMIT got no answer
  // because the connection was lost (the change may or may not be in).
  bool Committed() const { return committed_; }
  bool CommitUnknown() const { return commit_unknown_; }

 private:
  bool Fail(const base::Error& e);
  bool RunAll(const std::vector<std::string>& statements);
  template <typename F>
  bool InTransaction(F&& body);
  std::string Ddl(std::string_view text) const;
  // Inside a transaction: stores `record` as account `index` of `d`
  // (lower case), appended when `index` is the count.
  bool PutUser(const std::string& d, std::string_view record, int32_t index, int32_t count);
  // Inside a transaction: deletes the alias rows of account `id` of `d`,
  // named by the alias list of its stored record `stored`.
  bool DropAliasRows(const std::string& d, int64_t id, std::string_view stored);
  // Inside a transaction: waits for and holds, until the transaction ends,
  // the lock of domain `d`'s account numbering. Every transaction that
  // numbers, adds or removes accounts of a domain takes it first, so that
  // such transactions of several processes run one after the other and the
  // numbers stay 0..n-1. PostgreSQL: a transaction-scoped advisory lock;
  // SQLite: nothing (BEGIN IMMEDIATE already serialises every writer).
  bool LockNumbering(const std::string& d);
  // Inside a transaction: one more delete of domain `d`'s accounts.
  bool CountDeletes(const std::string& d);
  // The serial column and every row's serial (CreateTables).
  bool AddSerials();
  // The folder column, its index and every row's folder key (CreateTables).
  bool AddFolders();

  SqlBackend& db_;
  std::string error_;
  bool committed_ = false;
  bool commit_unknown_ = false;
};

// The ASCII lower-cased, trimmed, non-empty items of a ";" list, in order,
// without repeats.
std::vector<std::string> AliasItems(std::string_view list);

}  // namespace dbstore
