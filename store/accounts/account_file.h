// store/accounts/ - the accounts: the account record, the account file or
// database, its index and cache, look-ups, defaults, folders and mailbox
// names, groups, quotas and mailbox sizes, statistics, shared folders. Uses
// base/, platform/, the store's seams, store/log/, store/config/,
// store/domains/ and the stored-password field of store/logins/.
//
// account_file.h - the accounts of a domain: "users.cfg" or the
// account-database library.
//
// In the file store (account storage mode 0 or 1, setting 117) a domain's
// accounts are the configuration folder + domain + "\users.cfg": 2848-byte
// records with no header, each scrambled on its own (table position 0),
// the password field of a user account in its stored form (plain or "~#1"
// cipher, store/logins/password.h). In database mode (2, with the library bound)
// the same operations go to the library under the account-store lock; mode
// 2 without the library answers every operation with its failure result.
//
//   store::UserRecord rec;
//   rec.SetText(store::user_offset::kAliases, 255, "john");
//   if (!store::IsAliasFree("example.com", rec.Aliases())) return;
//   store::WriteUserRecord(d, rec, -1, true);            // append
//   int32_t n = store::ReadUserRecord(d, rec, 0);         // record count
//   store::UserEnumHandle h;
//   if (store::EnumUsersBegin("example.com", h, "", 0, 0)) {
//     while (!store::EnumUsersNext(h)) use(h.record, h.index);
//     store::EnumUsersEnd(h);
//   }
//
// Policies:
// - Domains are given by their index in the domain table unless a name is
//   asked for; a name is taken in lower case (ASCII) for its folder. Records
//   in and out are always plain; the password field is converted for user
//   accounts only (other kinds keep other fields at those bytes).
// - The record count of a file is its size divided by 2848. A file whose
//   size is not a multiple is damaged (its last record was cut, or bytes
//   were added): its whole records are read, and the cut tail never is
//   (the reader notes the damage, base/failure_note.h); no write or delete
//   changes it (each fails with the damage noted: an append would land on
//   the cut record, a delete would drop it), until RepairUsersFile sets the
//   cut bytes aside.
// - Writes and deletes hold a ConfigChangeHold (lkGeneral, re-entrant, and
//   the flock across processes, store/config/config_hold.h): the record count, and
//   so the append slot, is taken under it. Reads and enumerations take no
//   lock and may see a file that is being written. A write stores
//   the whole 2848 bytes at the record's place (pwrite at index * 2848), so
//   an overwrite changes no other record's bytes; an index outside -1..count
//   stores nothing; a failed append leaves the file at its old record count.
//   A delete writes the remaining records to a temporary file beside
//   "users.cfg", flushes it and renames it over "users.cfg"; the record's
//   side file goes only after that succeeded.
// - Every path built from a record field (mailbox folder, side files) is
//   confined below its root (the mail or the configuration folder); a field
//   that would leave it gives kUnsafePath and no file is touched.
// - New account files are created with mode 0600 (they hold passwords).
// - Thread safety: every function may be called from any thread; an
//   enumeration handle belongs to one thread at a time. Nothing throws.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/files/atomic_file.h"
#include "base/files/fd_io.h"
#include "base/files/record_file.h"
#include "base/result.h"
#include "store/accounts/account_index.h"
#include "store/accounts/account_record.h"

namespace store {

inline constexpr std::string_view kUsersFileName = "users.cfg";

// The domain's account file, native: configuration folder + domain (ASCII
// lower-cased) + "/users.cfg". kUnsafePath for a name that is not a plain
// folder name ("", ".", "..", separators, NUL).
base::Result<std::string> UsersFilePath(std::string_view domain);

// File store: the number of whole records of the domain's file; 0 when the
// domain index is not in the table, the file is missing, empty or not a
// regular file. `record` is filled (plain) only when 0 <= `index` < count
// and the read succeeds; otherwise it is left as it was.
// Database: DBGetUsers(domain, record, index) and its result; `record` is
// filled only when `index` is below that result. Mode 2 without the
// library: 0.
int32_t ReadUserRecord(int32_t domain_index, UserRecord& record, int32_t index);
// As ReadUserRecord; in database mode through DBGetUsersReal, and -1 (not
// 0) in mode 2 without the library or for a domain index not in the table.
int32_t ReadUserRecordDirect(int32_t domain_index, UserRecord& record, int32_t index);

// The index of the first record whose alias list holds an item of
// `aliases`: IsMemberOf(aliases, the record's aliases, groups resolved), so
// a record naming a group in brackets holds the group's members. -1 when
// none does, when the domain index is not in the table or the file cannot
// be opened. Database: DBGetUsersIndex(domain, aliases), a negative answer
// as -1. The scan reads the file in large blocks and unscrambles only the
// alias field of records it does not take.
int32_t FindUserIndex(int32_t domain_index, std::string_view aliases);

// File store only (other modes: -1): the position of the first record of
// `domain` (a name) whose alias list shares an item with `aliases`, as
// FindUserIndex tests it, with `record` filled (plain) from it; -1, record
// unchanged, when none does or there is no file. Costs a hash probe and
// one record read (from memory while the file is unchanged and settled,
// UserIndexReadRecord) while the file is unchanged. `state`, when given,
// gets the state of the file the answer was read in (nullopt when no index
// answered): a copy kept against it is current while the file shows that
// state (UserFileStateNow).
int32_t FindUserInDomain(std::string_view domain, std::string_view aliases, UserRecord& record,
                         std::optional<UserFileState>* state = nullptr);

// The serial (UserRecord::Serial) of every account of the domain now, by
// position: a list that is never changed while it is held, shared by every
// caller given the same state. File store: the look-up index's (a `stat`
// and no read while the file is as it was); database: kept per domain
// against the library's state (DBGetUserSerials), read again only after a
// delete, and only the new positions after appends; without the library's
// serial answers, one walk. An empty list for a domain without accounts;
// nullptr for an unknown domain or when the store cannot answer.
std::shared_ptr<const std::vector<uint64_t>> UserSerialsNow(int32_t domain_index);

// The position of the first account of the domain whose serial is
// `serial`, with `record` filled (plain); -1 (record unchanged) when none
// is, for serial 0, or when the store cannot answer. A hash probe of the
// file's index or the database's serial index and one record read.
int32_t FindUserBySerial(int32_t domain_index, uint64_t serial, UserRecord& record);

// Calls `visit(position, record)` in account order for the records of
// `domain` that may be the login `key`: user accounts whose lower-cased
// mailbox name equals `key` or, with `by_alias`, records sharing an alias
// item with it (records naming a group are always visited). The record is
// plain except its password field, which is still in its stored form:
// DecodeStoredPassword turns it plain, so a login deciphers only the record
// it checks. `visit` must hold the whole rule (it may also be called for
// every record when the file cannot be indexed). File store: from the
// file's index; database: from the library's candidate walk, taken whole
// under one hold of the database lock before the first visit (no lock is
// held while `visit` runs). Returns the position `visit` accepted, -1 when
// none or in storage modes without accounts. `state` as for
// FindUserInDomain (file store; nullopt for the database).
int32_t VisitUserCandidates(std::string_view domain, bool by_alias, std::string_view key,
                            const std::function<bool(int32_t, UserRecord&)>& visit,
                            std::optional<UserFileState>* state = nullptr);

// One account a candidate walk of the database delivered.
struct UserCandidate {
  std::string domain;  // lower case
  int32_t position = 0;
  UserRecord record;  // password field in its stored form
};
// Database mode only (other modes: nullopt): the records VisitUserCandidates
// would visit, in order; with an empty `domain` and not `by_alias`, those of
// every domain the database holds, ordered by domain name. Nullopt when the
// library is not bound or the walk cannot be opened.
std::optional<std::vector<UserCandidate>> DatabaseUserCandidates(std::string_view domain, bool by_alias,
                                                                 std::string_view key);
// Database mode only (other modes: false): the first account of `domain`
// (a name) whose alias list holds `alias`, a group reference in the list
// holding it when "groups.dat" says so (IsMemberOf, groups resolved);
// `record` is filled (plain) only on true.
bool FindDatabaseUserByAlias(std::string_view domain, std::string_view alias, UserRecord& record);
void DecodeStoredPassword(UserRecord& record);

// Brings the look-up index of the domain's file up to date, so that a
// caller about to take lkGeneral does not read the whole file under it.
void PrepareUserLookups(int32_t domain_index);
// The same before a ConfigChangeHold (UserIndexPrepareBeforeHold: an index
// kept whole costs no `stat`), for the domain's file and every domain
// MailboxLoginConflict would search for an account of `domain_index` (for
// AddUser and SaveUser).
void PrepareAccountChecks(int32_t domain_index);

// The state of an enumeration in database mode (the library's cursor).
struct UserEnumDbState;

// One open enumeration, owned by its caller (move-only). `index` is the
// position in the file of the record in `record` (every record read counts,
// also those the query passes over), so the record can be written back at
// it. `count` is the record count when the enumeration began.
struct UserEnumHandle {
  UserRecord record;
  bool open = false;
  base::UniqueFd fd;
  int32_t index = -1;
  int32_t count = 0;
  std::string domain;                   // at most 95 bytes
  uint8_t flags = 0;                    // passed through to the database library
  std::string query;                    // at most 255 bytes; "" = every record
  std::shared_ptr<UserEnumDbState> db;  // database mode only
  // Set after EnumUsersBegin by a caller that reads no password (a list of
  // names): the password field then stays in its stored form, so nothing
  // is deciphered per record. File store only.
  bool keep_stored_password = false;
  // File store: stored records read ahead in one block, the first of them
  // at position block_first (the enumeration reads the file in large
  // blocks, not one record per system call).
  std::vector<std::byte> block;
  int32_t block_first = 0;
  int32_t block_records = 0;
};

// Opens an enumeration of `domain`'s accounts (a handle still open is ended
// first). The handle is reset; `flags` and `query` (cut to 255 bytes) are
// kept in it. File store: opens the file read-only and, with `start_count`
// > 0, skips that many delivered records (stopping at the end, so a start
// count at or past the end delivers nothing). Database: DBInitUsers(domain,
// the handle's cursor, -1, start_count). True when the enumeration is open;
// false (handle closed) for a missing file, an unsafe domain name, a
// refusal of the library or mode 2 without the library.
bool EnumUsersBegin(std::string_view domain, UserEnumHandle& handle, std::string_view query, uint8_t flags,
                    int32_t start_count);
// Delivers the next record into the handle (`record`, `index`): false
// while a record was delivered; true at the end of the file, on a read
// error, when the handle is not open, or when the library is gone. A query
// text is kept in the handle for its caller, who applies it (a candidate
// walk's is its key). Records appended meanwhile are delivered too (the
// walk reads to the end).
bool EnumUsersNext(UserEnumHandle& handle);
// Closes the file (database: DBDoneUsers) and clears `open`; a handle that
// is not open is left alone.
void EnumUsersEnd(UserEnumHandle& handle);

// Stores `record` at `index` of the domain: -1 and the record count append,
// 0..count-1 overwrite that record only. True when the record was stored.
// The serial (UserRecord::Serial) is the store's: an append gives the
// record a new one, whatever the caller's bytes hold, and puts it into
// `record`; an overwrite keeps the stored record's (the file store puts it
// into `record` too), so a record stored before serials keeps the one it
// is known by.
// False, with nothing stored, for an alias list that is empty after
// trimming, an index outside -1..count, a domain index not in the table, a
// password that cannot be stored so that it reads back as written
// (store/logins/password.h), a file that cannot be made or written (a failed
// append leaves the file at its old record count), a refusal of the
// library, or mode 2 without the library. File store under a ConfigChangeHold (the
// domain's folder is made when missing); database: DBSaveUsers, and an
// overwrite with `refresh_cache` replaces the account cache entry.
// After a stored user account: the welcome message for a new account
// (setting 69 on, not ForwardOnly; DeliveryServices::CreateMailboxWithWelcome),
// "respond.dat" of the mailbox removed unless the responder mode is 2 or 3,
// an empty "active.dat" made when the inactivity days are above 0 and it is
// missing. After any stored record, with settings 214 and 109 on: the LDAP
// mirror (add for an append, modify otherwise). A mailbox folder that is
// not a path below the mail folder gets none of the file work; the result
// stays true. `record` is plain and unchanged when the call returns, but
// for its serial.
bool WriteUserRecord(int32_t domain_index, UserRecord& record, int32_t index, bool refresh_cache);

// A delete prepared before lkGeneral is taken: the other records already
// copied to a flushed temporary file beside "users.cfg". File store only.
struct PreparedUserDelete {
  std::string path;  // native "users.cfg"
  int32_t index = -1;
  uint64_t generation = 0;  // UserFilesGeneration() before the file was read
  uint64_t rewrites = 0;    // UserFileRewrites(path) before the file was read
  IndexStamp before;        // the file copied from
  IndexStamp after;         // the copy
  std::array<std::byte, kUserRecordSize> removed_stored{};
  base::PendingReplace replace;
};

// Copies the domain's file without record `index` ahead of
// DeleteUserRecord, so that the whole-file copy is not made under
// lkGeneral. Leaves `out` not ready (DeleteUserRecord then copies under the
// lock) in database mode, for an unknown domain, an index past the end or
// a failed copy.
void PrepareUserDelete(int32_t domain_index, int32_t index, PreparedUserDelete& out);

// Removes the record at `index`. True when it was removed; then its side
// file is deleted (a notification's or route's filter file, a catalog's
// catalog file, through ConfigFilePath: a name outside the configuration
// folder deletes nothing) and, with settings 214 and 109 on, its LDAP entry.
// False, with nothing changed, for a negative index, an index past the
// end, a domain index not in the table, a file that cannot be read or
// replaced (then "users.cfg" is as it was), a refusal of the library, or
// mode 2 without the library. File store under a ConfigChangeHold: the other records
// go to a temporary file that is flushed and renamed over "users.cfg"; the
// last delete leaves an empty file. Database: DBGetUsers for the record,
// then DBDeleteUsers(index).
// With `prepared` (from PrepareUserDelete for the same domain and index)
// the prepared copy is renamed into place when the file is still as it was
// copied and this process changed no account file since; otherwise the
// copy is made anew under the lock.
bool DeleteUserRecord(int32_t domain_index, int32_t index, PreparedUserDelete* prepared = nullptr);

// Sets the cut bytes of `domain`'s "users.cfg" aside when its size is not
// a whole number of records (base::SetCutRecordAside, under a
// ConfigChangeHold, as the writers take it): every whole record stays,
// bytes and place unchanged; the cut bytes go to "users.cfg.cut" beside it
// (or the next free name), 0600. The look-up index and the account cache
// learn of the change. A whole file is left as it is (cut_bytes 0). Works
// on the file whatever the storage mode. kNotFound for a domain name that
// is not a plain folder name or a missing file; other errors as
// SetCutRecordAside (the file then as it was).
base::Result<base::CutRecordAside> RepairUsersFile(std::string_view domain);

// The first record of any domain (table order, then file order) whose Name
// field holds `text` (ASCII case ignored). True when found: `record` and
// `domain` (the domain's name) are set. False when none holds it, for an
// empty text, or in mode 2 without the library; the outputs are then
// unchanged. Files that cannot be opened are passed over. Database:
// DBFindUserString(text, record, domain).
bool FindUserByText(std::string_view text, UserRecord& record, std::string& domain);

// False when a record of `domain` holds an alias of `aliases` (as
// FindUserIndex tests it); true otherwise, also when the domain has no file.
// Database: DBCheckNewAlias(domain, aliases). Mode 2 without the library:
// false (nothing can be saved then).
bool IsAliasFree(std::string_view domain, std::string_view aliases);

// True when another user account could be logged into with the same
// mailbox name (ASCII case ignored) and password (exact): false at once
// while logins must carry the domain (setting 115). Searched are every
// domain when the domain of `domain_index` has no binding; otherwise that
// domain and the domains whose bindings share an address with it. In the
// own domain an account whose aliases share an item with `aliases` (the
// account being saved) is no clash. Database: DBCheckForMailbox(mailbox,
// password, aliases, PrimaryDomainHasBinding(), domain). False in mode 2
// without the library.
bool MailboxLoginConflict(std::string_view mailbox, std::string_view password, std::string_view aliases,
                          int32_t domain_index);

// Turns every "/" into "" while the stored configuration's platform code
// (setting 4098) is 0; for other codes the text is left as it is.
void NormalizeSeparators(std::string& path);

// The mailbox folder of a record's MailboxFolder field, stored form with a
// trailing "": the field (separators normalised) below the mail folder
// (setting 23; a relative setting lies in the installation folder); with
// `folder_tree`, item 0 of `folder_text` (cut to 63 bytes first, trimmed;
// "inbox" when empty) and "" appended. kUnsafePath when the field is empty
// or absolute (":", "\" or a leading separator), or when it or the folder
// item has a component that is not a plain name (".", "..", empty);
// kNotFound when no mail folder is set.
base::Result<std::string> MailboxPath(std::string_view mailbox_folder, bool folder_tree, std::string_view folder_text);

// A file named by a record or setting, stored form: "" for ""; a relative
// text (separators normalised) below the configuration folder; an absolute
// text only when it lies strictly inside the configuration folder.
// kUnsafePath for ".." or empty components and for absolute texts outside.
base::Result<std::string> ConfigFilePath(std::string_view path);
// `path` with separators normalised when it is absolute (kept as it is:
// the caller named it so); else ConfigFilePath(base + path).
base::Result<std::string> ResolveRelativePath(std::string_view base, std::string_view path);

}  // namespace store
