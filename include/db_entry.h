/* db_entry.h - the entry points of the account-database library db.so.
 *
 * The management library binds db.so at run time (dlopen by absolute path,
 * dlsym by name) and calls these functions; db.so defines them. Both sides
 * include this header so that the signatures cannot drift apart. Plain C,
 * usable from C and C++.
 *
 *   DbShortString conn = {0};
 *   conn.len = 4;
 *   memcpy(conn.text, "main", 4);
 *   if (DBCheckConnection(&conn)) DBSetConnection(&conn);
 *   DBDoneConnection();
 *
 * Conventions:
 * - Texts cross as short strings: a length byte and up to 255 bytes of text
 *   (UTF-8), not terminated; bytes after `len` mean nothing.
 * - Booleans are one byte: 0 false, anything else true.
 * - Records are the caller's buffers of the record's fixed size.
 * - No function may let a C++ exception or a longjmp escape. The binding
 *   calls them from any thread, under the management library's database
 *   lock unless the installation switched that lock off.
 *
 * The binding looks up all 51 names (the list is in store/config/db_library.h);
 * the library exports every one of them. A connection text chooses the
 * backend: "postgresql://..." or "postgres://..." (a libpq URI), or "pg:"
 * followed by libpq "key=value" words, reach a PostgreSQL server; anything
 * else names a SQLite database file (a relative name lies in the
 * installation folder; empty: "accounts.db" there).
 */
#ifndef MAILSUITE_DB_ENTRY_H
#define MAILSUITE_DB_ENTRY_H

#include <stdint.h>

#if defined(__GNUC__)
#define DB_ENTRY_API __attribute__((visibility("default")))
#else
#define DB_ENTRY_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A length-prefixed text of at most 255 bytes. */
typedef struct DbShortString {
  uint8_t len;
  char text[255];
} DbShortString;

/* Makes `connection` the library's current connection text. */
DB_ENTRY_API void DBSetConnection(const DbShortString* connection);
/* Fills `connection` with the current connection text. */
DB_ENTRY_API void DBGetConnection(DbShortString* connection);
/* Re-reads the library's own configuration. */
DB_ENTRY_API void DBReloadConfig(void);
/* Non-zero when the database named by `connection` can be reached. */
DB_ENTRY_API uint8_t DBCheckConnection(const DbShortString* connection);
/* Create or drop the account, domain and log tables; non-zero when done. */
DB_ENTRY_API uint8_t DBCreateTables(void);
DB_ENTRY_API uint8_t DBDropTables(void);
DB_ENTRY_API uint8_t DBCreateLogTables(void);
DB_ENTRY_API uint8_t DBDropLogTables(void);
/* Create or drop the challenge-response tables of the database named by
 * `connection`; non-zero when done. */
DB_ENTRY_API uint8_t DBChallengeCreateTables(const DbShortString* connection);
DB_ENTRY_API uint8_t DBChallengeDropTables(const DbShortString* connection);
/* The number of domains the database holds. */
DB_ENTRY_API int32_t DBGetDomainCount(void);
/* Fills `entries` (count x 96 bytes) with the first `count` domain entries:
 * the lower-case name as a length byte and up to 91 bytes, then the IPv4
 * binding in network byte order (255.255.255.255: a list of addresses). */
DB_ENTRY_API void DBGetDomains(uint8_t* entries, int32_t count);
/* Fills `record` (913 bytes) with the domain record of `name`; non-zero when
 * the domain was found. */
DB_ENTRY_API uint8_t DBGetDomain(const DbShortString* name, uint8_t* record);
/* Stores `record` (913 bytes) as the domain record of `name`; non-zero when
 * done. */
DB_ENTRY_API uint8_t DBSetDomain(const DbShortString* name, const uint8_t* record);
/* Adds, deletes or renames a domain; non-zero when done. */
DB_ENTRY_API uint8_t DBAddDomain(const DbShortString* name);
DB_ENTRY_API uint8_t DBDeleteDomain(const DbShortString* name);
DB_ENTRY_API uint8_t DBRenameDomain(const DbShortString* old_name, const DbShortString* new_name);
/* Stores the ";"-separated address list `addresses` (empty: none) as the
 * binding of domain `name`; non-zero when done. */
DB_ENTRY_API uint8_t DBSetDomainIP(const DbShortString* name, const DbShortString* addresses);
/* Closes every connection; the last call before the library is unloaded. */
DB_ENTRY_API void DBDoneConnection(void);
/* Logs one line into the log database named by `log_database` (a
 * connection text; empty: the current connection): the log kind (0..13),
 * the message class, the installation's node text, the line's source (peer
 * address or "SYSTEM"), its id as 8 upper-case hexadecimal digits, its
 * RFC 822 date text and its text. Non-zero when the line was logged (the
 * caller then writes no log file line). */
DB_ENTRY_API uint8_t DBDoLog(const DbShortString* log_database, uint8_t kind, uint8_t message_class,
                             const DbShortString* node, const DbShortString* source, const DbShortString* id_text,
                             const DbShortString* date_text, const DbShortString* text);

/* ---- accounts ------------------------------------------------------------
 * Records cross plain (not scrambled), 2848 bytes, with the password field
 * of a user account in its stored form. A domain's accounts are numbered
 * from 0 in the order they were added; a delete closes the gap. Domain names
 * and aliases are compared without ASCII case. */

/* The enumeration state handed to DBInitUsers, DBNextUser and DBDoneUsers,
 * owned by the caller. The library fills `record` and `index` (the record's
 * number in its domain) at each step and keeps its own state in `cursor`
 * until DBDoneUsers. `flags`, `domain` and `query` are the caller's; the
 * library passes over the query (a query is applied by the caller) unless a
 * candidate bit below is set in `flags`. */
typedef struct DbUserEnum {
  uint8_t record[2848];
  int32_t index;
  uint8_t flags;
  DbShortString domain;
  DbShortString query;
  void* cursor;
} DbUserEnum;

/* Candidate walks: with one of these bits in `flags` before DBInitUsers, the
 * walk delivers, in number order, only the accounts that may answer a login
 * or an alias look-up for `query`, found by index probes; the caller applies
 * its whole rule to each (the walk is a superset of the answers). Both walk
 * the database as it was at DBInitUsers; `index` and `start_count` are not
 * used.
 * - DB_WALK_MAILBOX: user accounts whose mailbox name is `query` (ASCII case
 *   ignored, blanks around it ignored). With an empty domain every domain is
 *   walked (ordered by domain name, then number) and each step writes the
 *   account's domain name into the handle's `domain`.
 * - DB_WALK_ALIASES: the accounts of the domain sharing an item with the
 *   ";"-separated alias list `query`, and every account of the domain that
 *   holds an item starting with "[" (a group reference the caller resolves).
 *   The domain must be given. */
#define DB_WALK_MAILBOX 0x10
#define DB_WALK_ALIASES 0x20

/* The number of accounts of `domain`; `record` is filled when 0 <= `index`
 * < that number and left alone otherwise. 0 for a domain without accounts
 * or when the database cannot be reached. Remembers `domain` for
 * DBDeleteUsers on this thread. */
DB_ENTRY_API int32_t DBGetUsers(const DbShortString* domain, uint8_t* record, int32_t index);
/* As DBGetUsers, but -1 when the database cannot be reached. */
DB_ENTRY_API int32_t DBGetUsersReal(const DbShortString* domain, uint8_t* record, int32_t index);
/* The number of the first account of `domain` sharing an item with the
 * ";"-separated alias list `aliases`; -1 when none does. */
DB_ENTRY_API int32_t DBGetUsersIndex(const DbShortString* domain, const DbShortString* aliases);
/* Stores `record` as account `index` of `domain`: -1 or the account count
 * appends, 0..count-1 replaces that account. Non-zero when stored; nothing
 * changes otherwise. */
DB_ENTRY_API uint8_t DBSaveUsers(const DbShortString* domain, const uint8_t* record, int32_t index);
/* Removes account `index` of the domain of this thread's last DBGetUsers
 * call; non-zero when removed. */
DB_ENTRY_API uint8_t DBDeleteUsers(int32_t index);
/* The account behind `address` ("alias@domain"): non-zero when `record` was
 * filled with the first account of the domain holding the alias. */
DB_ENTRY_API uint8_t DBGetLocalUser(const DbShortString* address, uint8_t* record);
/* The login check: non-zero when `login` (lower case, trimmed) and
 * `password` (or the challenge answer of `method`, 0..7) open a user
 * account; then `record` holds it and `domain` its domain's name. On entry
 * `domain` holds the challenge of methods 1 to 7. Without "@" in the login
 * (and without `require_domain`) every domain is searched for an account
 * whose mailbox name is the login; with "@" the named domain first, then
 * all; with `require_domain` the alias must be the account's in the named
 * domain. A domain bound to addresses accepts only logins arriving on one
 * of them (`ip`). Outputs are untouched on a refusal. */
DB_ENTRY_API uint8_t DBGetMailBoxUser(int32_t method, const DbShortString* login, const DbShortString* password,
                                      uint8_t* record, DbShortString* domain, const DbShortString* ip,
                                      uint8_t require_domain);
/* The first account of any domain (domain order, then account order) whose
 * name field holds `text` (ASCII case ignored); non-zero when found, with
 * `record` and `domain` filled. */
DB_ENTRY_API uint8_t DBFindUserString(const DbShortString* text, uint8_t* record, DbShortString* domain);
/* Opens a walk over the accounts of `domain` from account `index` + 1,
 * skipping `start_count` more, or a candidate walk (the DB_WALK_ bits of the
 * handle's `flags`); non-zero when open (then DBDoneUsers must follow).
 * Zero for a domain the database does not know (a candidate walk of every
 * domain always opens). */
DB_ENTRY_API uint8_t DBInitUsers(const DbShortString* domain, DbUserEnum* handle, int32_t index, int32_t start_count);
/* Zero while an account was delivered into the handle, non-zero at the end. */
DB_ENTRY_API uint8_t DBNextUser(DbUserEnum* handle);
/* Ends the walk and frees its cursor; a closed handle is left alone. */
DB_ENTRY_API void DBDoneUsers(DbUserEnum* handle);
/* Non-zero when no account of `domain` has an alias of `aliases`. */
DB_ENTRY_API uint8_t DBCheckNewAlias(const DbShortString* domain, const DbShortString* aliases);
/* Non-zero when another user account could be logged into with the same
 * mailbox name (ASCII case ignored) and password (exact): searched are
 * every domain when `primary_has_binding` is zero or `domain` has no
 * binding, else `domain` and the domains sharing an address with it; in
 * `domain` an account sharing an alias with `aliases` is no clash. */
DB_ENTRY_API uint8_t DBCheckForMailbox(const DbShortString* mailbox, const DbShortString* password,
                                       const DbShortString* aliases, uint8_t primary_has_binding,
                                       const DbShortString* domain);
/* The number of accounts of every domain; -1 when the database cannot be
 * reached. */
DB_ENTRY_API int32_t DBGetTotalUsers(void);
/* ---- serials (optional: a library without them is still bound) ----------
 * Every account has a serial that names it for its whole life (bytes
 * 2720-2727 of its record, little-endian; 0 there means it has none
 * stored and is known by the serial derived from its alias). The library
 * keeps an overwritten account's serial and takes the record's for a new
 * one, and answers these two from an index. */

/* The serials of the accounts of `domain` at positions `from`, `from` + 1,
 * ... into `serials` (at most `room` of them), and in `*state` a number
 * that changes whenever an account of the domain is deleted (or the domain
 * deleted or renamed): two answers with the same state and count name the
 * same accounts at the same positions. The result is the domain's account
 * count; -1 when the database cannot answer (outputs then undefined). */
DB_ENTRY_API int32_t DBGetUserSerials(const DbShortString* domain, int32_t from, uint64_t* serials, int32_t room,
                                      int64_t* state);
/* The position of the first account of `domain` whose serial is `serial`,
 * with `record` filled; -1 when none is or the database cannot answer
 * (`record` then untouched). */
DB_ENTRY_API int32_t DBGetUserBySerial(const DbShortString* domain, uint64_t serial, uint8_t* record);

/* ---- folder clashes (optional: a library without it is still bound) ------
 * How the mailbox folder `folder` meets the mailbox folders of the user
 * accounts of `domain`, every folder compared as a key: ASCII lower case,
 * "/" read as "\", trailing "\" taken off (accounts of other kinds have no
 * folder). 0 when it meets none; else the answer for the lowest-numbered
 * account it meets: 1 the account's folder is `folder`, 2 `folder` lies
 * inside it (its key followed by "\" starts `folder`'s), 3 it lies inside
 * `folder`. Accounts whose folder is `own` (as a key; empty: none) count
 * for nothing. -1 when the database cannot answer. Answered from an index
 * of the folder keys. */
DB_ENTRY_API int32_t DBGetFolderClash(const DbShortString* domain, const DbShortString* folder,
                                      const DbShortString* own);

/* Moves domain `name` to the front of the domain order; non-zero when done. */
DB_ENTRY_API uint8_t DBMakeDomainPrimary(const DbShortString* name);
/* Brings the tables of the current connection up to date (creates what is
 * missing); non-zero when done. */
DB_ENTRY_API uint8_t DBUpdateDB(void);
/* The text of this thread's last failure ("" when the last call
 * succeeded). Never holds a connection text. */
DB_ENTRY_API void DBGetErrorString(DbShortString* text);

/* ---- mailing-list members --------------------------------------------------
 * A member source is `a` = "connection;list;" (the connection text, empty:
 * the current connection, then the list's name) and `b` (kept for the
 * caller's own use; not read). Members are kept in the list-member table:
 * the member text, its flags and its personal fields. */

/* Writes the members of the list into the file `file_name` (created or
 * replaced, CR LF lines): "member;flags;fields" where fields are the
 * member's "name=value" pairs (values URL-encoded) whose names are in
 * `fields` (";"-terminated names; empty: none, and the line ends after the
 * flags). Non-zero when the whole file was written. */
DB_ENTRY_API uint8_t DBEmailFile(const DbShortString* a, const DbShortString* b, const DbShortString* file_name,
                                 const DbShortString* fields);
/* Removes the member whose bare address is `address` (ASCII case ignored)
 * from the list; non-zero when the statement ran (also when there was no
 * such member). */
DB_ENTRY_API uint8_t DBRemoveEmailList(const DbShortString* a, const DbShortString* b, const DbShortString* address);

/* ---- challenge-response sender states -------------------------------------
 * One state per (sender, owner) pair, ASCII case ignored, with the held
 * messages' folder name. The first argument names the database (a
 * connection text; empty: the current connection). */

/* Non-zero when a state exists; then `folder` and `state` are filled. */
DB_ENTRY_API uint8_t DBSenderChallenge(const DbShortString* connection, const DbShortString* sender,
                                       const DbShortString* owner, DbShortString* folder, DbShortString* state);
/* Stores a new state with its folder (replacing one that exists); non-zero
 * when stored. */
DB_ENTRY_API uint8_t DBAddSenderChallenge(const DbShortString* connection, const DbShortString* sender,
                                          const DbShortString* owner, const DbShortString* state,
                                          const DbShortString* folder);
/* Changes the state of an existing pair; non-zero when one was changed. */
DB_ENTRY_API uint8_t DBSetSenderChallenge(const DbShortString* connection, const DbShortString* sender,
                                          const DbShortString* owner, const DbShortString* state);
/* The states of `recipient` (the owner) as one block of CR LF lines
 * "sender<TAB>state<TAB>folder", oldest first; `flags` empty gives every
 * state, otherwise those whose state text starts with one of its
 * characters. `mode` 0 is the only mode. Non-zero when `*block` (allocated
 * by the library, NULL for an empty list) and `*length` were set; the
 * block goes back through DBChallengeFreeList. */
DB_ENTRY_API uint8_t DBChallengeGetList(const DbShortString* connection, const DbShortString* recipient,
                                        const DbShortString* flags, uint8_t** block, int32_t* length, int32_t mode);
/* Frees a block of DBChallengeGetList or DBGetChallengeOlderFolders. */
DB_ENTRY_API void DBChallengeFreeList(uint8_t* block);
/* Removes the state of (`email`, `recipient`); non-zero when one was removed. */
DB_ENTRY_API uint8_t DBChallengeDeleteEmail(const DbShortString* connection, const DbShortString* recipient,
                                            const DbShortString* email);
/* The folder of the state of (`sender`, `owner`); non-zero when found. */
DB_ENTRY_API uint8_t DBGetChallengeFolder(const DbShortString* connection, const DbShortString* sender,
                                          const DbShortString* owner, DbShortString* folder);
/* The non-empty folders of states last changed before `before` (a day
 * number), as CR LF lines in one block (see DBChallengeGetList). */
DB_ENTRY_API uint8_t DBGetChallengeOlderFolders(const DbShortString* connection, double before, uint8_t** block,
                                                int32_t* length);
/* Removes every state whose folder is `folder`; non-zero when the
 * statement ran. */
DB_ENTRY_API uint8_t DBDeleteChallengeFolder(const DbShortString* connection, const DbShortString* folder);

/* ---- global lists -----------------------------------------------------------
 * Named lists of items (addresses, hosts), each item with the day number
 * of its last use. */

/* Non-zero when `item` (ASCII case ignored) is on `list`; `*when` is then
 * its day number. */
DB_ENTRY_API uint8_t DBGLGet(const DbShortString* connection, const DbShortString* list, const DbShortString* item,
                             double* when);
/* Puts `item` on `list` with day number `when` (replacing its day); non-zero
 * when stored. */
DB_ENTRY_API uint8_t DBGLSet(const DbShortString* connection, const DbShortString* list, const DbShortString* item,
                             double when);
/* Removes the items of `list` (empty: every list) older than `before`; the
 * number removed, -1 on a failure. */
DB_ENTRY_API int32_t DBGLDeleteOld(const DbShortString* connection, const DbShortString* list, double before);

typedef void (*DBSetConnectionFn)(const DbShortString*);
typedef void (*DBGetConnectionFn)(DbShortString*);
typedef void (*DBReloadConfigFn)(void);
typedef uint8_t (*DBCheckConnectionFn)(const DbShortString*);
typedef uint8_t (*DBTablesFn)(void);
typedef uint8_t (*DBChallengeTablesFn)(const DbShortString*);
typedef int32_t (*DBGetDomainCountFn)(void);
typedef void (*DBGetDomainsFn)(uint8_t*, int32_t);
typedef uint8_t (*DBGetDomainFn)(const DbShortString*, uint8_t*);
typedef uint8_t (*DBSetDomainFn)(const DbShortString*, const uint8_t*);
typedef uint8_t (*DBDomainNameFn)(const DbShortString*);
typedef uint8_t (*DBRenameDomainFn)(const DbShortString*, const DbShortString*);
typedef uint8_t (*DBSetDomainIPFn)(const DbShortString*, const DbShortString*);
typedef void (*DBDoneConnectionFn)(void);
typedef uint8_t (*DBDoLogFn)(const DbShortString*, uint8_t, uint8_t, const DbShortString*, const DbShortString*,
                             const DbShortString*, const DbShortString*, const DbShortString*);

typedef int32_t (*DBGetUsersFn)(const DbShortString*, uint8_t*, int32_t);
typedef int32_t (*DBGetUsersIndexFn)(const DbShortString*, const DbShortString*);
typedef uint8_t (*DBSaveUsersFn)(const DbShortString*, const uint8_t*, int32_t);
typedef uint8_t (*DBDeleteUsersFn)(int32_t);
typedef uint8_t (*DBGetLocalUserFn)(const DbShortString*, uint8_t*);
typedef uint8_t (*DBGetMailBoxUserFn)(int32_t, const DbShortString*, const DbShortString*, uint8_t*, DbShortString*,
                                      const DbShortString*, uint8_t);
typedef uint8_t (*DBFindUserStringFn)(const DbShortString*, uint8_t*, DbShortString*);
typedef uint8_t (*DBInitUsersFn)(const DbShortString*, DbUserEnum*, int32_t, int32_t);
typedef uint8_t (*DBNextUserFn)(DbUserEnum*);
typedef void (*DBDoneUsersFn)(DbUserEnum*);
typedef uint8_t (*DBCheckNewAliasFn)(const DbShortString*, const DbShortString*);
typedef uint8_t (*DBCheckForMailboxFn)(const DbShortString*, const DbShortString*, const DbShortString*, uint8_t,
                                       const DbShortString*);
typedef int32_t (*DBGetTotalUsersFn)(void);
typedef int32_t (*DBGetUserSerialsFn)(const DbShortString*, int32_t, uint64_t*, int32_t, int64_t*);
typedef int32_t (*DBGetUserBySerialFn)(const DbShortString*, uint64_t, uint8_t*);
typedef int32_t (*DBGetFolderClashFn)(const DbShortString*, const DbShortString*, const DbShortString*);
typedef uint8_t (*DBUpdateDBFn)(void);
typedef void (*DBGetErrorStringFn)(DbShortString*);
typedef uint8_t (*DBEmailFileFn)(const DbShortString*, const DbShortString*, const DbShortString*,
                                 const DbShortString*);
typedef uint8_t (*DBRemoveEmailListFn)(const DbShortString*, const DbShortString*, const DbShortString*);
typedef uint8_t (*DBSenderChallengeFn)(const DbShortString*, const DbShortString*, const DbShortString*,
                                       DbShortString*, DbShortString*);
typedef uint8_t (*DBAddSenderChallengeFn)(const DbShortString*, const DbShortString*, const DbShortString*,
                                          const DbShortString*, const DbShortString*);
typedef uint8_t (*DBSetSenderChallengeFn)(const DbShortString*, const DbShortString*, const DbShortString*,
                                          const DbShortString*);
typedef uint8_t (*DBChallengeGetListFn)(const DbShortString*, const DbShortString*, const DbShortString*, uint8_t**,
                                        int32_t*, int32_t);
typedef void (*DBChallengeFreeListFn)(uint8_t*);
typedef uint8_t (*DBChallengeDeleteEmailFn)(const DbShortString*, const DbShortString*, const DbShortString*);
typedef uint8_t (*DBGetChallengeFolderFn)(const DbShortString*, const DbShortString*, const DbShortString*,
                                          DbShortString*);
typedef uint8_t (*DBGetChallengeOlderFoldersFn)(const DbShortString*, double, uint8_t**, int32_t*);
typedef uint8_t (*DBDeleteChallengeFolderFn)(const DbShortString*, const DbShortString*);
typedef uint8_t (*DBGLGetFn)(const DbShortString*, const DbShortString*, const DbShortString*, double*);
typedef uint8_t (*DBGLSetFn)(const DbShortString*, const DbShortString*, const DbShortString*, double);
typedef int32_t (*DBGLDeleteOldFn)(const DbShortString*, const DbShortString*, double);

#ifdef __cplusplus
}
#endif

#endif /* MAILSUITE_DB_ENTRY_H */
