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
 * Only the entry points whose arguments are settled are declared here; the
 * binding looks up all 51 names (see the list in store/db_library.h) and
 * the library must export every one of them.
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
/* Closes the connection; the last call before the library is unloaded. */
DB_ENTRY_API void DBDoneConnection(void);
/* Logs one line into the log database named by `log_database`: the log
 * kind (0..13), the message class, the installation's node text, the
 * line's source (peer address or "SYSTEM"), its id as 8 upper-case
 * hexadecimal digits, its RFC 822 date text and its text. Non-zero when the
 * line was logged (the caller then writes no log file line). */
DB_ENTRY_API uint8_t DBDoLog(const DbShortString* log_database, uint8_t kind, uint8_t message_class,
                             const DbShortString* node, const DbShortString* source, const DbShortString* id_text,
                             const DbShortString* date_text, const DbShortString* text);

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

#ifdef __cplusplus
}
#endif

#endif /* MAILSUITE_DB_ENTRY_H */
