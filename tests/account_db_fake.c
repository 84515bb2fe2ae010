/* account_db_fake.c - a stand-in for db.so whose account entry points keep
 * accounts in memory and record every call, for the account store's tests.
 *
 * Exports every entry point the binding looks up. The account entry points
 * use the argument lists the account store passes (store/accounts/account_file.cpp)
 * and record each call into a log that the test reads through the extra
 * export AccountDbFakeLog ("DBSaveUsers(example.com|-1);..."); they keep up
 * to 16 records of up to 4 domains. AccountDbFakeReset empties the log and
 * the accounts; AccountDbFakeSetConflict sets the answer of
 * DBCheckForMailbox. DBGetDomainCount answers 0, so the domain table of the
 * configuration is kept. The other entry points do nothing.
 */
#include <stdint.h>
#include <string.h>

#include "include/db_entry.h"

#define HAVE_DBSaveUsers
#define HAVE_DBGetUsers
#define HAVE_DBGetUsersReal
#define HAVE_DBGetUsersIndex
#define HAVE_DBDeleteUsers
#define HAVE_DBFindUserString
#define HAVE_DBInitUsers
#define HAVE_DBNextUser
#define HAVE_DBDoneUsers
#define HAVE_DBCheckNewAlias
#define HAVE_DBCheckForMailbox

/* Records are copied whole at this size, so each record buffer a caller passes must hold at least
   this many bytes. */
#define RECORD_SIZE 2848
#define MAX_RECORDS 16
#define MAX_DOMAINS 4

/* A slot with an empty name is free. Used records are packed from 0 to count - 1, and a record's
   position is the index callers pass. */
typedef struct Domain {
  DbShortString name;
  int32_t count;
  uint8_t records[MAX_RECORDS][RECORD_SIZE];
} Domain;

/* Not NUL-terminated; g_log_len alone marks the end. */
static char g_log[16384];
static size_t g_log_len;
static Domain g_domains[MAX_DOMAINS];
/* Slot of the domain last asked for through GetUsers, or -1. DBDeleteUsers takes no domain
   argument and acts on this one. */
static int32_t g_last_domain = -1;
static uint8_t g_conflict;

static void Record(const char* text, size_t len) {
  /* A full log drops the excess silently, so a long test loses its last calls instead of
     overrunning the buffer. */
  if (len > sizeof g_log - g_log_len) len = sizeof g_log - g_log_len;
  memcpy(g_log + g_log_len, text, len);
  g_log_len += len;
}

static void RecordText(const DbShortString* s) { Record(s->text, s->len); }

static void RecordNumber(int32_t value) {
  char digits[16];
  size_t n = 0;
  /* Widened to 64 bits before negating, because -2147483648 has no positive counterpart in
     int32_t. */
  uint32_t v = value < 0 ? (uint32_t)(-(int64_t)value) : (uint32_t)value;
  if (value < 0) Record("-", 1);
  /* Digits come out lowest first and are written back in reverse: 42 is stored as '2', '4' and
     logged as "42". The do loop makes 0 log as "0". */
  do {
    digits[n++] = (char)('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) Record(&digits[--n], 1);
}

static void Open(const char* name) {
  Record(name, strlen(name));
  Record("(", 1);
}

static void Close(void) { Record(");", 2); }

static int SameText(const DbShortString* a, const DbShortString* b) {
  return a->len == b->len && memcmp(a->text, b->text, a->len) == 0;
}

/* The slot of `name`, made when `create` is set; NULL when none. */
static Domain* FindDomain(const DbShortString* name, int create) {
  int i;
  for (i = 0; i < MAX_DOMAINS; ++i) {
    /* Free slots are skipped, so an empty name never matches one of them. */
    if (g_domains[i].name.len > 0 && SameText(&g_domains[i].name, name)) return &g_domains[i];
  }
  if (!create) return NULL;
  for (i = 0; i < MAX_DOMAINS; ++i) {
    if (g_domains[i].name.len == 0) {
      /* The slot stays taken until AccountDbFakeReset, even if the domain's last record is
         deleted. */
      g_domains[i].name = *name;
      return &g_domains[i];
    }
  }
  return NULL;
}

DB_ENTRY_API int32_t AccountDbFakeLog(char* out, int32_t capacity);
DB_ENTRY_API int32_t AccountDbFakeLog(char* out, int32_t capacity) {
  size_t n = g_log_len;
  if (capacity < 0) capacity = 0;
  /* Copies at most `capacity` bytes and adds no terminator, yet returns the full log length. A
     result above `capacity` tells the caller that the text was cut. */
  memcpy(out, g_log, n < (size_t)capacity ? n : (size_t)capacity);
  return (int32_t)g_log_len;
}

DB_ENTRY_API void AccountDbFakeReset(void);
/* The state is static and outlives a single test, so it must be cleared between tests that compare
   logs or indexes. */
DB_ENTRY_API void AccountDbFakeReset(void) {
  g_log_len = 0;
  memset(g_domains, 0, sizeof g_domains);
  g_last_domain = -1;
  g_conflict = 0;
}

DB_ENTRY_API void AccountDbFakeSetConflict(uint8_t answer);
DB_ENTRY_API void AccountDbFakeSetConflict(uint8_t answer) { g_conflict = answer; }

/* --- accounts --- */

static int32_t GetUsers(const char* entry, const DbShortString* domain, uint8_t* record, int32_t index) {
  Domain* d = FindDomain(domain, 0);
  Open(entry);
  RecordText(domain);
  Record("|", 1);
  RecordNumber(index);
  Close();
  /* The pointer difference is the slot number. An unknown domain resets it to -1, so a following
     delete fails instead of hitting the domain asked for earlier. */
  g_last_domain = d == NULL ? -1 : (int32_t)(d - g_domains);
  if (d == NULL) return 0;
  /* An index out of range, such as -1, leaves `record` untouched but still returns the count, so
     the call can serve as a pure count query. */
  if (index >= 0 && index < d->count) memcpy(record, d->records[index], RECORD_SIZE);
  return d->count;
}

DB_ENTRY_API int32_t DBGetUsers(const DbShortString* domain, uint8_t* record, int32_t index);
int32_t DBGetUsers(const DbShortString* domain, uint8_t* record, int32_t index) {
  return GetUsers("DBGetUsers", domain, record, index);
}

DB_ENTRY_API int32_t DBGetUsersReal(const DbShortString* domain, uint8_t* record, int32_t index);
int32_t DBGetUsersReal(const DbShortString* domain, uint8_t* record, int32_t index) {
  return GetUsers("DBGetUsersReal", domain, record, index);
}

/* The alias field (length byte at 260) equal to `aliases`. */
static int AliasesEqual(const uint8_t* record, const DbShortString* aliases) {
  /* Compares the whole field byte for byte; one alias out of a longer list does not match. */
  return record[260] == aliases->len && memcmp(record + 261, aliases->text, aliases->len) == 0;
}

/* Gives -1 both for an unknown domain and for no match. It neither logs nor changes g_last_domain,
   so the entry points that use it leave the delete target alone. */
static int32_t IndexOf(const DbShortString* domain, const DbShortString* aliases) {
  Domain* d = FindDomain(domain, 0);
  int32_t i;
  if (d == NULL) return -1;
  for (i = 0; i < d->count; ++i) {
    if (AliasesEqual(d->records[i], aliases)) return i;
  }
  return -1;
}

DB_ENTRY_API int32_t DBGetUsersIndex(const DbShortString* domain, const DbShortString* aliases);
int32_t DBGetUsersIndex(const DbShortString* domain, const DbShortString* aliases) {
  Open("DBGetUsersIndex");
  RecordText(domain);
  Record("|", 1);
  RecordText(aliases);
  Close();
  return IndexOf(domain, aliases);
}

DB_ENTRY_API uint8_t DBSaveUsers(const DbShortString* domain, const uint8_t* record, int32_t index);
uint8_t DBSaveUsers(const DbShortString* domain, const uint8_t* record, int32_t index) {
  /* The domain is created before the index is checked, so a refused save can still take up a slot. */
  Domain* d = FindDomain(domain, 1);
  Open("DBSaveUsers");
  RecordText(domain);
  Record("|", 1);
  RecordNumber(index);
  Close();
  if (d == NULL) return 0;
  /* -1 appends: with 2 records stored, the new one gets index 2 and the count becomes 3. Other
     indexes must name an existing record, which is overwritten. */
  if (index == -1) {
    if (d->count == MAX_RECORDS) return 0;
    index = d->count++;
  }
  if (index < 0 || index >= d->count) return 0;
  memcpy(d->records[index], record, RECORD_SIZE);
  return 1;
}

DB_ENTRY_API uint8_t DBDeleteUsers(int32_t index);
uint8_t DBDeleteUsers(int32_t index) {
  /* Needs an earlier DBGetUsers or DBGetUsersReal call for the domain; without one the delete is
     logged and answered with 0. */
  Domain* d = g_last_domain < 0 ? NULL : &g_domains[g_last_domain];
  Open("DBDeleteUsers");
  RecordNumber(index);
  Close();
  if (d == NULL || index < 0 || index >= d->count) return 0;
  /* Closes the gap so records stay packed: deleting index 1 of 4 moves 2 records down. Later
     records change index, so indexes held by the caller go stale. */
  memmove(d->records[index], d->records[index + 1], (size_t)(d->count - index - 1) * RECORD_SIZE);
  --d->count;
  return 1;
}

DB_ENTRY_API uint8_t DBFindUserString(const DbShortString* text, uint8_t* record, DbShortString* domain);
uint8_t DBFindUserString(const DbShortString* text, uint8_t* record, DbShortString* domain) {
  int i, k;
  Open("DBFindUserString");
  RecordText(text);
  Close();
  for (i = 0; i < MAX_DOMAINS; ++i) {
    for (k = 0; k < g_domains[i].count; ++k) {
      const uint8_t* r = g_domains[i].records[k];
      /* Byte 4 holds the length of the text starting at byte 5. The search accepts a match inside
         it: "box" is found in "inbox" at p = 2, the last start that fits. Empty search text finds
         nothing. */
      size_t len = r[4], p;
      for (p = 0; text->len > 0 && p + text->len <= len; ++p) {
        if (memcmp(r + 5 + p, text->text, text->len) == 0) {
          /* The first match wins, in slot order and then record order; `record` and `domain` are
             written only on a match. */
          memcpy(record, r, RECORD_SIZE);
          *domain = g_domains[i].name;
          return 1;
        }
      }
    }
  }
  return 0;
}

DB_ENTRY_API uint8_t DBInitUsers(const DbShortString* domain, DbUserEnum* handle, int32_t index, int32_t start_count);
uint8_t DBInitUsers(const DbShortString* domain, DbUserEnum* handle, int32_t index, int32_t start_count) {
  Domain* d = FindDomain(domain, 0);
  Open("DBInitUsers");
  RecordText(domain);
  Record("|", 1);
  RecordNumber(index);
  Record("|", 1);
  RecordNumber(start_count);
  Record("|", 1);
  /* The index, flags and query are only logged; the enumeration does not filter by them. */
  RecordNumber(handle->flags);
  Record("|", 1);
  RecordText(&handle->query);
  Close();
  if (d == NULL) return 0;
  handle->cursor = d;
  /* Set one before the first record, because DBNextUser advances before it copies. A start_count
     of 3 gives 2, so record 3 comes first; zero or below gives -1 and starts at record 0. */
  handle->index = (start_count > 0 ? start_count : 0) - 1;
  return 1;
}

DB_ENTRY_API uint8_t DBNextUser(DbUserEnum* handle);
uint8_t DBNextUser(DbUserEnum* handle) {
  Domain* d = (Domain*)handle->cursor;
  Record("DBNextUser;", 11);
  /* The result is reversed against the other calls: 1 means no more records and 0 means
     handle->record was filled. The count is read afresh each time, so saves and deletes during an
     enumeration affect it. */
  if (d == NULL || handle->index + 1 >= d->count) return 1;
  ++handle->index;
  memcpy(handle->record, d->records[handle->index], RECORD_SIZE);
  return 0;
}

DB_ENTRY_API void DBDoneUsers(DbUserEnum* handle);
void DBDoneUsers(DbUserEnum* handle) {
  Record("DBDoneUsers;", 12);
  /* With the cursor cleared, a later DBNextUser on this handle answers 1 instead of reading on. */
  handle->cursor = NULL;
}

DB_ENTRY_API uint8_t DBCheckNewAlias(const DbShortString* domain, const DbShortString* aliases);
uint8_t DBCheckNewAlias(const DbShortString* domain, const DbShortString* aliases) {
  Open("DBCheckNewAlias");
  RecordText(domain);
  Record("|", 1);
  RecordText(aliases);
  Close();
  /* 1 means the aliases are free, which includes a domain that has no slot yet. */
  return IndexOf(domain, aliases) < 0;
}

DB_ENTRY_API uint8_t DBCheckForMailbox(const DbShortString* mailbox, const DbShortString* password,
                                       const DbShortString* aliases, uint8_t primary_has_binding,
                                       const DbShortString* domain);
uint8_t DBCheckForMailbox(const DbShortString* mailbox, const DbShortString* password, const DbShortString* aliases,
                          uint8_t primary_has_binding, const DbShortString* domain) {
  Open("DBCheckForMailbox");
  RecordText(mailbox);
  Record("|", 1);
  RecordText(password);
  Record("|", 1);
  RecordText(aliases);
  Record("|", 1);
  RecordNumber(primary_has_binding);
  Record("|", 1);
  RecordText(domain);
  Close();
  /* The arguments only reach the log; the answer is the value last given to
     AccountDbFakeSetConflict, or 0 after a reset. */
  return g_conflict;
}

/* --- the rest: settled entry points answer as an empty database --- */

void DBSetConnection(const DbShortString* connection) { (void)connection; }
/* Zeroing the whole struct sets the length to 0, so the caller reads an empty string. */
void DBGetConnection(DbShortString* connection) { memset(connection, 0, sizeof *connection); }
void DBReloadConfig(void) {}
/* Only a non-empty connection string counts as working; nothing is opened. */
uint8_t DBCheckConnection(const DbShortString* connection) { return connection->len > 0; }
uint8_t DBCreateTables(void) { return 1; }
uint8_t DBDropTables(void) { return 1; }
uint8_t DBCreateLogTables(void) { return 1; }
uint8_t DBDropLogTables(void) { return 1; }
uint8_t DBChallengeCreateTables(const DbShortString* connection) { return connection->len > 0; }
uint8_t DBChallengeDropTables(const DbShortString* connection) { return connection->len > 0; }
int32_t DBGetDomainCount(void) { return 0; }
/* Clears 96 bytes per entry; a negative count is taken as 0, since the cast to size_t would
   otherwise make it huge. */
void DBGetDomains(uint8_t* entries, int32_t count) { memset(entries, 0, (size_t)(count > 0 ? count : 0) * 96); }
uint8_t DBGetDomain(const DbShortString* name, uint8_t* record) {
  (void)name;
  /* The caller's buffer must hold 913 bytes; it is cleared even though the answer is "not found". */
  memset(record, 0, 913);
  return 0;
}
uint8_t DBSetDomain(const DbShortString* name, const uint8_t* record) {
  (void)name, (void)record;
  /* Reports success but stores nothing, so a following DBGetDomain still finds no domain. */
  return 1;
}
uint8_t DBAddDomain(const DbShortString* name) {
  (void)name;
  return 1;
}
uint8_t DBDeleteDomain(const DbShortString* name) {
  (void)name;
  return 1;
}
uint8_t DBRenameDomain(const DbShortString* old_name, const DbShortString* new_name) {
  (void)old_name, (void)new_name;
  return 1;
}
uint8_t DBSetDomainIP(const DbShortString* name, const DbShortString* addresses) {
  (void)name, (void)addresses;
  return 1;
}
void DBDoneConnection(void) {}
uint8_t DBDoLog(const DbShortString* log_database, uint8_t kind, uint8_t message_class, const DbShortString* node,
                const DbShortString* source, const DbShortString* id_text, const DbShortString* date_text,
                const DbShortString* text) {
  (void)log_database, (void)kind, (void)message_class, (void)node, (void)source, (void)id_text, (void)date_text,
      (void)text;
  /* Answers 0 and keeps nothing; the call does not appear in the fake's own log either. */
  return 0;
}

#include "tests/db_entry_stubs.h"
