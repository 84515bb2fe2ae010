/* fake_db.c - a stand-in for the account-database library db.so, used by
 * the binding's tests.
 *
 * Exports every entry point the binding looks up. The entry points with
 * settled signatures keep a little state (the connection text) and record
 * their calls into a log that the test reads through the extra export
 * FakeDbLog. Built twice: complete, and with FAKE_DB_MISSING_ONE, which
 * leaves out DBGetChallengeFolder (an entry point that is looked up but
 * never called) to show that every one must exist.
 */
#include <stdint.h>
#include <string.h>

#include "include/db_entry.h"

static char g_log[8192];
static size_t g_log_len;
static DbShortString g_connection;

static void Record(const char* text, size_t len) {
  if (len > sizeof g_log - g_log_len) len = sizeof g_log - g_log_len;
  memcpy(g_log + g_log_len, text, len);
  g_log_len += len;
}

static void RecordCall(const char* name, const DbShortString* arg) {
  Record(name, strlen(name));
  if (arg != NULL) {
    Record("(", 1);
    Record(arg->text, arg->len);
    Record(")", 1);
  }
  Record(";", 1);
}

/* Copies the call log (not terminated) into `out`; returns its full length. */
DB_ENTRY_API int32_t FakeDbLog(char* out, int32_t capacity);
DB_ENTRY_API int32_t FakeDbLog(char* out, int32_t capacity) {
  size_t n = g_log_len;
  if (capacity < 0) capacity = 0;
  memcpy(out, g_log, n < (size_t)capacity ? n : (size_t)capacity);
  return (int32_t)g_log_len;
}

void DBSetConnection(const DbShortString* connection) {
  RecordCall("DBSetConnection", connection);
  g_connection = *connection;
}

void DBGetConnection(DbShortString* connection) {
  RecordCall("DBGetConnection", NULL);
  *connection = g_connection;
}

void DBReloadConfig(void) { RecordCall("DBReloadConfig", NULL); }

uint8_t DBCheckConnection(const DbShortString* connection) {
  RecordCall("DBCheckConnection", connection);
  return connection->len > 0;
}

uint8_t DBCreateTables(void) { return 1; }
uint8_t DBDropTables(void) { return 1; }
uint8_t DBCreateLogTables(void) { return 1; }
uint8_t DBDropLogTables(void) { return 1; }

uint8_t DBChallengeCreateTables(const DbShortString* connection) { return connection->len > 0; }
uint8_t DBChallengeDropTables(const DbShortString* connection) { return connection->len > 0; }

/* Pure, so that tests may call it from many threads at once. */
int32_t DBGetDomainCount(void) { return 7; }

void DBDoneConnection(void) { RecordCall("DBDoneConnection", NULL); }

/* The entry points whose signatures the binding does not type yet. */
#define FAKE_ENTRY(name)        \
  DB_ENTRY_API void name(void); \
  DB_ENTRY_API void name(void) {}

FAKE_ENTRY(DBGetDomains)
FAKE_ENTRY(DBGetDomain)
FAKE_ENTRY(DBSetDomain)
FAKE_ENTRY(DBAddDomain)
FAKE_ENTRY(DBDeleteDomain)
FAKE_ENTRY(DBRenameDomain)
FAKE_ENTRY(DBSetDomainIP)
FAKE_ENTRY(DBSaveUsers)
FAKE_ENTRY(DBGetUsers)
FAKE_ENTRY(DBGetUsersReal)
FAKE_ENTRY(DBGetUsersIndex)
FAKE_ENTRY(DBDeleteUsers)
FAKE_ENTRY(DBGetLocalUser)
FAKE_ENTRY(DBGetMailBoxUser)
FAKE_ENTRY(DBFindUserString)
FAKE_ENTRY(DBInitUsers)
FAKE_ENTRY(DBNextUser)
FAKE_ENTRY(DBDoneUsers)
FAKE_ENTRY(DBCheckNewAlias)
FAKE_ENTRY(DBCheckForMailbox)
FAKE_ENTRY(DBDoLog)
FAKE_ENTRY(DBEmailFile)
FAKE_ENTRY(DBRemoveEmailList)
FAKE_ENTRY(DBSenderChallenge)
FAKE_ENTRY(DBSetSenderChallenge)
FAKE_ENTRY(DBAddSenderChallenge)
FAKE_ENTRY(DBChallengeGetList)
FAKE_ENTRY(DBChallengeFreeList)
FAKE_ENTRY(DBChallengeDeleteEmail)
FAKE_ENTRY(DBGetErrorString)
FAKE_ENTRY(DBGetTotalUsers)
FAKE_ENTRY(DBMakeDomainPrimary)
FAKE_ENTRY(DBGLDeleteOld)
FAKE_ENTRY(DBGLGet)
FAKE_ENTRY(DBGLSet)
FAKE_ENTRY(DBUpdateDB)
FAKE_ENTRY(DBGetChallengeOlderFolders)
FAKE_ENTRY(DBDeleteChallengeFolder)
#ifndef FAKE_DB_MISSING_ONE
FAKE_ENTRY(DBGetChallengeFolder)
#endif
