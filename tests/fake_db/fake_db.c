/* fake_db.c - a stand-in for the account-database library db.so, used by
 * the binding's tests.
 *
 * Exports every entry point the binding looks up. The entry points with
 * settled signatures keep a little state (the connection text) and record
 * their calls into a log that the test reads through the extra export
 * FakeDbLog (emptied by FakeDbClearLog); DBDoLog answers what
 * FakeDbSetLogResult last set (0 at load). Built twice: complete, and with
 * FAKE_DB_MISSING_ONE, which leaves out DBGetChallengeFolder (an entry
 * point that is looked up but never called) to show that every one must
 * exist.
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

/* The answer of DBDoLog (0 at load: the caller writes its file line). */
static uint8_t g_log_result;

/* Sets what DBDoLog answers from now on. */
DB_ENTRY_API void FakeDbSetLogResult(uint8_t result);
DB_ENTRY_API void FakeDbSetLogResult(uint8_t result) { g_log_result = result; }

/* Empties the call log. */
DB_ENTRY_API void FakeDbClearLog(void);
DB_ENTRY_API void FakeDbClearLog(void) { g_log_len = 0; }

static void RecordText(const DbShortString* s) { Record(s->text, s->len); }

static void RecordByte(uint8_t value) {
  char digits[4];
  size_t n = 0;
  if (value >= 100) digits[n++] = (char)('0' + value / 100);
  if (value >= 10) digits[n++] = (char)('0' + value / 10 % 10);
  digits[n++] = (char)('0' + value % 10);
  Record(digits, n);
}

/* Recorded as DBDoLog(log database|kind|class|node|source|id|date|text); */
uint8_t DBDoLog(const DbShortString* log_database, uint8_t kind, uint8_t message_class, const DbShortString* node,
                const DbShortString* source, const DbShortString* id_text, const DbShortString* date_text,
                const DbShortString* text) {
  Record("DBDoLog(", 8);
  RecordText(log_database);
  Record("|", 1);
  RecordByte(kind);
  Record("|", 1);
  RecordByte(message_class);
  Record("|", 1);
  RecordText(node);
  Record("|", 1);
  RecordText(source);
  Record("|", 1);
  RecordText(id_text);
  Record("|", 1);
  RecordText(date_text);
  Record("|", 1);
  RecordText(text);
  Record(");", 2);
  return g_log_result;
}

/* Domains. DBGetDomains fills the entries with "Db1.Example", "Db2.Example"
 * ... (mixed case, no binding); one domain record is kept, under the name it
 * was last stored with. Calls are recorded as "DBAddDomain(name);",
 * "DBRenameDomain(old|new);", "DBSetDomainIP(name|list);" and so on; the
 * changing calls answer what FakeDbSetDomainResult last set (1 at load). */
static uint8_t g_domain_result = 1;
static DbShortString g_domain_name;
static uint8_t g_domain_record[913];

DB_ENTRY_API void FakeDbSetDomainResult(uint8_t result);
DB_ENTRY_API void FakeDbSetDomainResult(uint8_t result) { g_domain_result = result; }

static void RecordTwo(const char* name, const DbShortString* a, const DbShortString* b) {
  Record(name, strlen(name));
  Record("(", 1);
  RecordText(a);
  if (b != NULL) {
    Record("|", 1);
    RecordText(b);
  }
  Record(");", 2);
}

void DBGetDomains(uint8_t* entries, int32_t count) {
  int32_t i;
  Record("DBGetDomains(", 13);
  RecordByte((uint8_t)(count > 255 ? 255 : count < 0 ? 0 : count));
  Record(");", 2);
  for (i = 0; i < count; ++i) {
    uint8_t* e = entries + (size_t)i * 96;
    char name[16] = "Db0.Example";
    name[2] = (char)('1' + i % 9);
    memset(e, 0, 96);
    e[0] = 11;
    memcpy(e + 1, name, 11);
  }
}

uint8_t DBGetDomain(const DbShortString* name, uint8_t* record) {
  RecordTwo("DBGetDomain", name, NULL);
  memset(record, 0, sizeof g_domain_record);
  if (name->len != g_domain_name.len || memcmp(name->text, g_domain_name.text, name->len) != 0) return 0;
  memcpy(record, g_domain_record, sizeof g_domain_record);
  return 1;
}

uint8_t DBSetDomain(const DbShortString* name, const uint8_t* record) {
  RecordTwo("DBSetDomain", name, NULL);
  g_domain_name = *name;
  memcpy(g_domain_record, record, sizeof g_domain_record);
  return g_domain_result;
}

uint8_t DBAddDomain(const DbShortString* name) {
  RecordTwo("DBAddDomain", name, NULL);
  return g_domain_result;
}

uint8_t DBDeleteDomain(const DbShortString* name) {
  RecordTwo("DBDeleteDomain", name, NULL);
  return g_domain_result;
}

uint8_t DBRenameDomain(const DbShortString* old_name, const DbShortString* new_name) {
  RecordTwo("DBRenameDomain", old_name, new_name);
  return g_domain_result;
}

uint8_t DBSetDomainIP(const DbShortString* name, const DbShortString* addresses) {
  RecordTwo("DBSetDomainIP", name, addresses);
  return g_domain_result;
}

/* DBGetLocalUser answers a copy of the record FakeDbSetAnswer last set, for
 * every address but those holding "nobody"; DBGetMailBoxUser answers it,
 * with the domain FakeDbSetAnswer set, when the password is "db-right".
 * Both record their calls: "DBGetLocalUser(address);",
 * "DBGetMailBoxUser(method|login|challenge|ip|require);" (method and
 * require as decimal numbers). */
#define HAVE_DBGetLocalUser
#define HAVE_DBGetMailBoxUser
static uint8_t g_answer[2848];
static DbShortString g_answer_domain;

DB_ENTRY_API void FakeDbSetAnswer(const uint8_t* record, const char* domain);
DB_ENTRY_API void FakeDbSetAnswer(const uint8_t* record, const char* domain) {
  size_t n = strlen(domain);
  memcpy(g_answer, record, sizeof g_answer);
  memset(&g_answer_domain, 0, sizeof g_answer_domain);
  g_answer_domain.len = (uint8_t)(n > 255 ? 255 : n);
  memcpy(g_answer_domain.text, domain, g_answer_domain.len);
}

static int Holds(const DbShortString* s, const char* word) {
  size_t n = strlen(word), p;
  for (p = 0; p + n <= s->len; ++p) {
    if (memcmp(s->text + p, word, n) == 0) return 1;
  }
  return 0;
}

uint8_t DBGetLocalUser(const DbShortString* address, uint8_t* record) {
  RecordTwo("DBGetLocalUser", address, NULL);
  if (Holds(address, "nobody")) return 0;
  memcpy(record, g_answer, sizeof g_answer);
  return 1;
}

uint8_t DBGetMailBoxUser(int32_t method, const DbShortString* login, const DbShortString* password, uint8_t* record,
                         DbShortString* domain, const DbShortString* ip, uint8_t require_domain) {
  Record("DBGetMailBoxUser(", 17);
  RecordByte((uint8_t)method);
  Record("|", 1);
  RecordText(login);
  Record("|", 1);
  RecordText(domain);
  Record("|", 1);
  RecordText(ip);
  Record("|", 1);
  RecordByte(require_domain);
  Record(");", 2);
  if (password->len != 8 || memcmp(password->text, "db-right", 8) != 0) return 0;
  memcpy(record, g_answer, sizeof g_answer);
  *domain = g_answer_domain;
  return 1;
}

/* A candidate walk (DB_WALK_ bits in the handle's flags) delivers the record
 * FakeDbSetAnswer last set once, as account 0 of its domain (a walk of every
 * domain, or of that domain when the caller names it in the handle's
 * `domain`, as the store does); any other walk does not open. Recorded as
 * "DBInitUsers(domain|flags|query);". */
#define HAVE_DBInitUsers
#define HAVE_DBNextUser
#define HAVE_DBDoneUsers
static int g_walk;

uint8_t DBInitUsers(const DbShortString* domain, DbUserEnum* handle, int32_t index, int32_t start_count) {
  (void)index;
  (void)start_count;
  Record("DBInitUsers(", 12);
  RecordText(domain);
  Record("|", 1);
  RecordByte(handle->flags);
  Record("|", 1);
  RecordText(&handle->query);
  Record(");", 2);
  if ((handle->flags & (DB_WALK_MAILBOX | DB_WALK_ALIASES)) == 0) return 0;
  handle->cursor = &g_walk;
  handle->index = -1;
  return 1;
}

uint8_t DBNextUser(DbUserEnum* handle) {
  if (handle->cursor != &g_walk || handle->index >= 0) return 1;
  /* A walk of one domain (given in `domain` by the caller) holds the
   * record only when it is that domain. */
  if (handle->domain.len != 0 && (handle->domain.len != g_answer_domain.len ||
                                  memcmp(handle->domain.text, g_answer_domain.text, g_answer_domain.len) != 0)) {
    return 1;
  }
  memcpy(handle->record, g_answer, sizeof g_answer);
  handle->index = 0;
  if (handle->domain.len == 0) handle->domain = g_answer_domain;
  return 0;
}

void DBDoneUsers(DbUserEnum* handle) { handle->cursor = NULL; }

/* The account, list, challenge and global-list entry points answer as an
 * empty database. */
#include "tests/db_entry_stubs.h"
