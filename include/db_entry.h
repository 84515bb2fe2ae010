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
/* Closes the connection; the last call before the library is unloaded. */
DB_ENTRY_API void DBDoneConnection(void);

typedef void (*DBSetConnectionFn)(const DbShortString*);
typedef void (*DBGetConnectionFn)(DbShortString*);
typedef void (*DBReloadConfigFn)(void);
typedef uint8_t (*DBCheckConnectionFn)(const DbShortString*);
typedef uint8_t (*DBTablesFn)(void);
typedef uint8_t (*DBChallengeTablesFn)(const DbShortString*);
typedef int32_t (*DBGetDomainCountFn)(void);
typedef void (*DBDoneConnectionFn)(void);

#ifdef __cplusplus
}
#endif

#endif /* MAILSUITE_DB_ENTRY_H */
