/* db_entry_stubs.h - "empty database" definitions of the account-database
 * entry points, for the stand-in libraries of the tests.
 *
 * A stand-in includes include/db_entry.h, defines HAVE_<name> for every
 * entry point it implements itself, then includes this file, which defines
 * the others with the header's signatures: they change nothing and answer
 * as a database without content (false, 0, -1 or an empty text).
 * FAKE_DB_MISSING_ONE leaves DBGetChallengeFolder out.
 */
#include <string.h>

#include "include/db_entry.h"

/* The cast to void counts as a use of the parameter and keeps unused-parameter warnings away. It
   is an expression, so several uses can be joined with commas into one statement. */
#define STUB_UNUSED(x) (void)(x)

#ifndef HAVE_DBSaveUsers
uint8_t DBSaveUsers(const DbShortString* d, const uint8_t* r, int32_t i) { STUB_UNUSED(d), STUB_UNUSED(r), STUB_UNUSED(i); return 0; }
#endif
#ifndef HAVE_DBGetUsers
/* A count of 0 comes with r left untouched, so a caller has nothing to read from the buffer
   afterwards. */
int32_t DBGetUsers(const DbShortString* d, uint8_t* r, int32_t i) { STUB_UNUSED(d), STUB_UNUSED(r), STUB_UNUSED(i); return 0; }
#endif
#ifndef HAVE_DBGetUsersReal
int32_t DBGetUsersReal(const DbShortString* d, uint8_t* r, int32_t i) { STUB_UNUSED(d), STUB_UNUSED(r), STUB_UNUSED(i); return 0; }
#endif
#ifndef HAVE_DBGetUsersIndex
/* The answer is -1 because 0 could be taken for the index of a first user. */
int32_t DBGetUsersIndex(const DbShortString* d, const DbShortString* a) { STUB_UNUSED(d), STUB_UNUSED(a); return -1; }
#endif
#ifndef HAVE_DBDeleteUsers
uint8_t DBDeleteUsers(int32_t i) { STUB_UNUSED(i); return 0; }
#endif
#ifndef HAVE_DBGetLocalUser
uint8_t DBGetLocalUser(const DbShortString* a, uint8_t* r) { STUB_UNUSED(a), STUB_UNUSED(r); return 0; }
#endif
#ifndef HAVE_DBGetMailBoxUser
uint8_t DBGetMailBoxUser(int32_t m, const DbShortString* l, const DbShortString* p, uint8_t* r, DbShortString* d,
                         const DbShortString* ip, uint8_t q) {
  STUB_UNUSED(m), STUB_UNUSED(l), STUB_UNUSED(p), STUB_UNUSED(r), STUB_UNUSED(d), STUB_UNUSED(ip), STUB_UNUSED(q);
  return 0;
}
#endif
#ifndef HAVE_DBFindUserString
uint8_t DBFindUserString(const DbShortString* t, uint8_t* r, DbShortString* d) { STUB_UNUSED(t), STUB_UNUSED(r), STUB_UNUSED(d); return 0; }
#endif
#ifndef HAVE_DBInitUsers
/* The enumeration handle h is not filled in, so nothing may be read from it after this answer of
   0. */
uint8_t DBInitUsers(const DbShortString* d, DbUserEnum* h, int32_t i, int32_t s) { STUB_UNUSED(d), STUB_UNUSED(h), STUB_UNUSED(i), STUB_UNUSED(s); return 0; }
#endif
#ifndef HAVE_DBNextUser
/* The answer is 1 here, unlike the 0 of DBInitUsers, and h is not advanced, so repeated calls give
   the same result. */
uint8_t DBNextUser(DbUserEnum* h) { STUB_UNUSED(h); return 1; }
#endif
#ifndef HAVE_DBDoneUsers
void DBDoneUsers(DbUserEnum* h) { STUB_UNUSED(h); }
#endif
#ifndef HAVE_DBCheckNewAlias
/* With nothing stored no alias can clash, so the answer is 1 for whatever alias is asked about. */
uint8_t DBCheckNewAlias(const DbShortString* d, const DbShortString* a) { STUB_UNUSED(d), STUB_UNUSED(a); return 1; }
#endif
#ifndef HAVE_DBCheckForMailbox
uint8_t DBCheckForMailbox(const DbShortString* m, const DbShortString* p, const DbShortString* a, uint8_t b,
                          const DbShortString* d) {
  STUB_UNUSED(m), STUB_UNUSED(p), STUB_UNUSED(a), STUB_UNUSED(b), STUB_UNUSED(d);
  return 0;
}
#endif
uint8_t DBEmailFile(const DbShortString* a, const DbShortString* b, const DbShortString* f, const DbShortString* x) {
  STUB_UNUSED(a), STUB_UNUSED(b), STUB_UNUSED(f), STUB_UNUSED(x);
  return 0;
}
uint8_t DBRemoveEmailList(const DbShortString* a, const DbShortString* b, const DbShortString* x) {
  STUB_UNUSED(a), STUB_UNUSED(b), STUB_UNUSED(x);
  return 0;
}
/* The outputs f and st keep whatever the caller had in them, so they mean nothing after the answer
   0. */
uint8_t DBSenderChallenge(const DbShortString* c, const DbShortString* s, const DbShortString* o, DbShortString* f,
                          DbShortString* st) {
  STUB_UNUSED(c), STUB_UNUSED(s), STUB_UNUSED(o), STUB_UNUSED(f), STUB_UNUSED(st);
  return 0;
}
uint8_t DBAddSenderChallenge(const DbShortString* c, const DbShortString* s, const DbShortString* o,
                             const DbShortString* st, const DbShortString* f) {
  STUB_UNUSED(c), STUB_UNUSED(s), STUB_UNUSED(o), STUB_UNUSED(st), STUB_UNUSED(f);
  return 0;
}
uint8_t DBSetSenderChallenge(const DbShortString* c, const DbShortString* s, const DbShortString* o,
                             const DbShortString* st) {
  STUB_UNUSED(c), STUB_UNUSED(s), STUB_UNUSED(o), STUB_UNUSED(st);
  return 0;
}
/* Both outputs are set even though the answer is 0, so a caller that looks at the list anyway
   finds NULL with 0 entries. b and n are written without a test and must not be null. */
uint8_t DBChallengeGetList(const DbShortString* c, const DbShortString* r, const DbShortString* f, uint8_t** b,
                           int32_t* n, int32_t m) {
  STUB_UNUSED(c), STUB_UNUSED(r), STUB_UNUSED(f), STUB_UNUSED(m);
  *b = NULL;
  *n = 0;
  return 0;
}
/* DBChallengeGetList hands out only NULL, so there is no memory to release here. */
void DBChallengeFreeList(uint8_t* b) { STUB_UNUSED(b); }
uint8_t DBChallengeDeleteEmail(const DbShortString* c, const DbShortString* r, const DbShortString* e) {
  STUB_UNUSED(c), STUB_UNUSED(r), STUB_UNUSED(e);
  return 0;
}
/* The whole record is cleared, not just its start, so no bytes of an earlier text remain. t must
   point to a complete DbShortString. */
void DBGetErrorString(DbShortString* t) { memset(t, 0, sizeof *t); }
int32_t DBGetTotalUsers(void) { return 0; }
uint8_t DBMakeDomainPrimary(const DbShortString* n) { STUB_UNUSED(n); return 0; }
int32_t DBGLDeleteOld(const DbShortString* c, const DbShortString* l, double b) {
  STUB_UNUSED(c), STUB_UNUSED(l), STUB_UNUSED(b);
  return 0;
}
/* w is not written, so a caller must test the answer before it uses the number. */
uint8_t DBGLGet(const DbShortString* c, const DbShortString* l, const DbShortString* i, double* w) {
  STUB_UNUSED(c), STUB_UNUSED(l), STUB_UNUSED(i), STUB_UNUSED(w);
  return 0;
}
uint8_t DBGLSet(const DbShortString* c, const DbShortString* l, const DbShortString* i, double w) {
  STUB_UNUSED(c), STUB_UNUSED(l), STUB_UNUSED(i), STUB_UNUSED(w);
  return 0;
}
uint8_t DBUpdateDB(void) { return 1; }
/* The outputs are cleared as in DBChallengeGetList, and the time limit makes no difference to the
   result. */
uint8_t DBGetChallengeOlderFolders(const DbShortString* c, double before, uint8_t** b, int32_t* n) {
  STUB_UNUSED(c), STUB_UNUSED(before);
  *b = NULL;
  *n = 0;
  return 0;
}
uint8_t DBDeleteChallengeFolder(const DbShortString* c, const DbShortString* f) { STUB_UNUSED(c), STUB_UNUSED(f); return 0; }
#ifndef FAKE_DB_MISSING_ONE
/* With FAKE_DB_MISSING_ONE set the library lacks exactly this symbol, which lets a test see how a
   lookup of the entry points by name copes with one gap. */
uint8_t DBGetChallengeFolder(const DbShortString* c, const DbShortString* s, const DbShortString* o, DbShortString* f) {
  STUB_UNUSED(c), STUB_UNUSED(s), STUB_UNUSED(o), STUB_UNUSED(f);
  return 0;
}
#endif
