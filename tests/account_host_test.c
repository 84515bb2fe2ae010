/* account_host_test.c - the account exports as a host program written in C
 * sees them: it includes only include/api.h and links libapi.so.
 *
 *   account_host_test INSTALL
 *
 * Makes INSTALL a new installation, adds a domain and 1000 accounts of
 * several kinds, reads them back by index and by alias, changes some,
 * deletes every tenth (with their mailboxes), and writes what "users.cfg"
 * must now hold to INSTALL/expect.json for the independent reader
 * (tests/account_layout.py check). Prints one line per failed check and a
 * closing "N passed, N failed" line; the exit status is 1 when a check
 * failed.
 */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "api.h"

/* Several expectations depend on this number: names have four digits, which fixes the list length,
   and one account in ten is deleted, so it should stay a multiple of ten and no more than 10000. */
#define ACCOUNTS 1000
/* A macro rather than a variable, so that the compiler can join it to the string literals of paths
   and folders. */
#define DOMAIN "host.example"

static int passed, failed;

/* Printing stops after 40 failures, but counting goes on, so the closing line and the exit status
   stay right. The number n only helps to find the case: an account index, a setting id or a
   returned value. */
static void check(int ok, const char* what, int n) {
  if (ok) {
    ++passed;
  } else {
    ++failed;
    if (failed <= 40) printf("FAILED: %s (%d)\n", what, n);
  }
}

/* The conditions never overlap: the first needs a last digit of 7, the second 5, the third 9 or 4.
   So 7 is a list server, 15 a mailing list, 34 a route and 8 a user account. */
static int kind_of(int i) {
  if (i % 50 == 7) return 6; /* list server */
  if (i % 10 == 5) return 1; /* mailing list */
  if (i % 25 == 9) return 4; /* route */
  return 0;
}

/* Last digit 3 never meets a special kind, so each deleted account is an ordinary user account. */
static int deleted(int i) { return i % 10 == 3; }
/* Must match the loop that saves every seventh account, since this decides which comment the
   expected file holds. Account 63 is both changed and deleted, and so is left out of that file. */
static int changed(int i) { return i % 7 == 0; }

static void set_text(unsigned char* rec, int32_t id, const char* text) {
  int32_t r = SetUserSetting(rec, API_ACCOUNT_SIZE, id, text, (int32_t)strlen(text));
  check(r == API_OK, "SetUserSetting", id);
}

static void set_byte(unsigned char* rec, int32_t id, uint8_t value) {
  int32_t r = SetUserSetting(rec, API_ACCOUNT_SIZE, id, &value, 1);
  check(r == API_OK, "SetUserSetting byte", id);
}

/* Asks for one byte less than the buffer to keep room for the terminator. An error becomes an
   empty text, which then fails the caller's comparison. */
static int get_text(const unsigned char* rec, int32_t id, char* out, int32_t size) {
  int32_t n = GetUserSetting(rec, API_ACCOUNT_SIZE, id, out, size - 1);
  if (n < 0) n = 0;
  out[n] = '\0';
  return n;
}

/* An existing directory is fine, because the account loop asks for the same parent directories
   again and again. */
static void make_dir(const char* path) {
  if (mkdir(path, 0755) != 0 && errno != EEXIST) printf("cannot create %s\n", path);
}

static int exists(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0;
}

static void write_file(const char* path, const char* text) {
  FILE* f = fopen(path, "wb");
  if (f == NULL) return;
  fputs(text, f);
  fclose(f);
}

/* A JSON string of `s` (plain ASCII here). */
static void json_text(FILE* f, const char* s) {
  fputc('"', f);
  for (; *s != '\0'; ++s) {
    /* Mailbox folders contain backslashes, which JSON needs doubled. */
    if (*s == '"' || *s == '\\') fputc('\\', f);
    fputc(*s, f);
  }
  fputc('"', f);
}

/* The phases depend on each other: indexes follow the order of adding, and the deletes and the
   expected file assume the changes made before them. A wrong command line exits with 2, apart from
   the 1 of failed checks. */
int main(int argc, char** argv) {
  char path[4096], text[512], want[512];
  static unsigned char rec[API_ACCOUNT_SIZE];
  static unsigned char domain[API_DOMAIN_SIZE];
  static char list[1 << 16];
  int i;
  if (argc != 2) {
    fprintf(stderr, "usage: account_host_test INSTALL\n");
    return 2;
  }
  const char* install = argv[1];
  make_dir(install);
  snprintf(path, sizeof path, "%s/config", install);
  make_dir(path);
  snprintf(path, sizeof path, "%s/config/settings.cfg", install);
  write_file(path, "");

  /* Before Init every account export answers -5. */
  check(GetUserCount(DOMAIN) == API_NOT_INITIALISED, "GetUserCount before Init", GetUserCount(DOMAIN));
  check(GetUserSetting(rec, API_ACCOUNT_SIZE, 3, text, 10) == API_NOT_INITIALISED, "GetUserSetting before Init", 0);
  int32_t r = Init(install);
  check(r == API_OK, "Init", r);
  if (r != API_OK) {
    printf("%d passed, %d failed\n", passed, failed);
    return 1;
  }
  SetConfigSetting(23, "mail\\", 5);
  r = AddDomain(DOMAIN, domain, API_DOMAIN_SIZE);
  check(r == API_OK, "AddDomain", r);

  /* 1000 accounts; every fourth user account gets a mailbox with mail. */
  for (i = 0; i < ACCOUNTS; ++i) {
    /* The record is reused, so it is cleared first. Otherwise the password of a user account would
       carry over into the list or route that follows. */
    memset(rec, 0, sizeof rec);
    check(SetUserDefaults(rec, API_ACCOUNT_SIZE, 0) == 0, "SetUserDefaults (off)", i);
    set_byte(rec, 0, (uint8_t)kind_of(i));
    snprintf(text, sizeof text, "user%04d;alias%04d", i, i);
    set_text(rec, 3, text);
    snprintf(text, sizeof text, "User %d", i);
    set_text(rec, 2, text);
    set_text(rec, 5, "first comment");
    if (kind_of(i) == 0) {
      snprintf(text, sizeof text, "Pw-%04d!", i);
      set_text(rec, 33, text);
    }
    r = AddUser(DOMAIN, rec, API_ACCOUNT_SIZE);
    check(r == API_OK, "AddUser", i);
    if (kind_of(i) == 0 && i % 4 == 0) {
      snprintf(path, sizeof path, "%s/mail/" DOMAIN "/user%04d", install, i);
      /* Parents are made from the outside in, since mkdir creates only the last part of a path.
         The full mailbox path is kept in its own buffer meanwhile. */
      snprintf(text, sizeof text, "%s/mail", install);
      make_dir(text);
      snprintf(text, sizeof text, "%s/mail/" DOMAIN, install);
      make_dir(text);
      make_dir(path);
      strcat(path, "/1.eml");
      write_file(path, "Subject: hello\r\n\r\nbody\r\n");
    }
  }
  check(GetUserCount(DOMAIN) == ACCOUNTS, "GetUserCount", GetUserCount(DOMAIN));
  check(GetUserCount("HOST.EXAMPLE") == ACCOUNTS, "GetUserCount in capitals", 0);
  check(GetUserCount("unknown.example") == API_UNKNOWN_ID, "GetUserCount of an unknown domain", 0);

  /* A taken alias, in another letter case, is refused. */
  memset(rec, 0, sizeof rec);
  /* The first alias is free and only the second is taken, so each alias must be looked at. Its
     owner, account 5, is a mailing list, so aliases are shared between kinds. */
  set_text(rec, 3, "fresh;ALIAS0005");
  check(AddUser(DOMAIN, rec, API_ACCOUNT_SIZE) == API_UNKNOWN_ID, "AddUser of a taken alias", 0);
  /* The record still has the taken alias, so this answer shows that the size is checked first. */
  check(AddUser(DOMAIN, rec, API_ACCOUNT_SIZE - 1) == API_BUFFER_TOO_SMALL, "AddUser of a short record", 0);

  /* The list, then every record by index and by alias. */
  int32_t n = GetUserList(DOMAIN, list, sizeof list);
  /* Each item is the first alias alone, eight characters and a terminator, and one more zero byte
     ends the list: 1000 * 9 + 1 = 9001. */
  check(n == ACCOUNTS * 9 + 1, "GetUserList length", n);
  check(GetUserList(DOMAIN, list, n - 1) == API_BUFFER_TOO_SMALL, "GetUserList one byte short", 0);
  {
    const char* p = list;
    for (i = 0; i < ACCOUNTS && p < list + sizeof list; ++i) {
      snprintf(want, sizeof want, "user%04d", i);
      check(strcmp(p, want) == 0, "GetUserList item", i);
      p += strlen(p) + 1;
    }
  }
  for (i = 0; i < ACCOUNTS; ++i) {
    r = LoadUser(DOMAIN, i, rec, API_ACCOUNT_SIZE);
    check(r == API_ACCOUNT_SIZE, "LoadUser", i);
    check(rec[0] == kind_of(i), "LoadUser kind", i);
    get_text(rec, 3, text, sizeof text);
    snprintf(want, sizeof want, "user%04d;alias%04d", i, i);
    check(strcmp(text, want) == 0, "aliases", i);
    get_text(rec, 2, text, sizeof text);
    snprintf(want, sizeof want, "User %d", i);
    check(strcmp(text, want) == 0, "full name", i);
    if (kind_of(i) == 0) {
      /* The mailbox name and folder were never set by this program: AddUser filled them in from
         the first alias. */
      get_text(rec, 16, text, sizeof text);
      snprintf(want, sizeof want, "user%04d", i);
      check(strcmp(text, want) == 0, "mailbox name", i);
      get_text(rec, 37, text, sizeof text);
      snprintf(want, sizeof want, DOMAIN "\\user%04d\\", i);
      check(strcmp(text, want) == 0, "mailbox folder", i);
    }
    snprintf(text, sizeof text, "alias%04d", i);
    check(GetUserIndex(DOMAIN, text) == i, "GetUserIndex by the second alias", i);
    snprintf(text, sizeof text, "USER%04d", i);
    check(GetUserIndex(DOMAIN, text) == i, "GetUserIndex by the first alias in capitals", i);
  }
  check(LoadUser(DOMAIN, ACCOUNTS, rec, API_ACCOUNT_SIZE) == API_UNKNOWN_ID, "LoadUser at the count", 0);
  check(GetUserIndex(DOMAIN, "nobody") == API_UNKNOWN_ID, "GetUserIndex of nobody", 0);

  /* Change the comment of every seventh account. */
  for (i = 0; i < ACCOUNTS; i += 7) {
    /* The whole record is loaded before one field is changed, because SaveUser writes all of it
       back. */
    check(LoadUser(DOMAIN, i, rec, API_ACCOUNT_SIZE) == API_ACCOUNT_SIZE, "LoadUser to change", i);
    snprintf(text, sizeof text, "changed %d", i);
    set_text(rec, 5, text);
    r = SaveUser(DOMAIN, i, rec, API_ACCOUNT_SIZE);
    check(r == API_OK, "SaveUser", i);
  }
  /* Delete every tenth, from the end so that the indexes ahead stay. */
  for (i = ACCOUNTS - 1; i >= 0; --i) {
    if (!deleted(i)) continue;
    snprintf(text, sizeof text, "user%04d", i);
    int32_t at = GetUserIndex(DOMAIN, text);
    check(at == i, "GetUserIndex before the delete", i);
    r = DeleteUser(DOMAIN, at);
    check(r == API_OK, "DeleteUser", i);
  }
  check(GetUserCount(DOMAIN) == ACCOUNTS - ACCOUNTS / 10, "GetUserCount after the deletes", GetUserCount(DOMAIN));
  for (i = 0; i < ACCOUNTS; ++i) {
    snprintf(text, sizeof text, "alias%04d", i);
    int32_t at = GetUserIndex(DOMAIN, text);
    /* (i + 6) / 10 counts the deleted accounts before i, by which the index has moved down. For 2
       it is 0, for 4 it is 1, giving index 3, and for 14 it is 2, giving index 12. */
    check(deleted(i) ? at == API_UNKNOWN_ID : at == i - (i + 6) / 10, "GetUserIndex after the deletes", i);
    if (kind_of(i) == 0 && i % 4 == 0) {
      snprintf(path, sizeof path, "%s/mail/" DOMAIN "/user%04d/1.eml", install, i);
      check(exists(path) == !deleted(i), "the mailbox goes with its account only", i);
    }
  }

  /* What "users.cfg" must hold now, for the independent reader. */
  snprintf(path, sizeof path, "%s/expect.json", install);
  FILE* f = fopen(path, "w");
  if (f == NULL) {
    check(0, "cannot write expect.json", 0);
  } else {
    int first = 1;
    fputs("[", f);
    for (i = 0; i < ACCOUNTS; ++i) {
      if (deleted(i)) continue;
      /* A list server, kind 6 in the exports, is stored as a mailing list of kind 1, and the
         ListServer flag below tells the two apart. */
      int kind = kind_of(i) == 6 ? 1 : kind_of(i);
      fprintf(f, "%s\n {\"kind\": %d, \"fields\": {\"AccountType\": %d, \"Aliases\": ", first ? "" : ",", kind, kind);
      snprintf(text, sizeof text, "user%04d;alias%04d", i, i);
      json_text(f, text);
      fputs(", \"Name\": ", f);
      /* The file keeps full name and comment in one field, joined by a semicolon: account 7 gives
         "User 7;changed 7" and account 8 "User 8;first comment". */
      if (changed(i)) {
        snprintf(text, sizeof text, "User %d;changed %d", i, i);
      } else {
        snprintf(text, sizeof text, "User %d;first comment", i);
      }
      json_text(f, text);
      if (kind == 0) {
        snprintf(text, sizeof text, "user%04d", i);
        fputs(", \"Mailbox\": ", f);
        json_text(f, text);
        snprintf(text, sizeof text, DOMAIN "\\user%04d\\", i);
        fputs(", \"MailboxFolder\": ", f);
        json_text(f, text);
      }
      if (kind == 1) fprintf(f, ", \"ListServer\": %d", kind_of(i) == 6 ? 1 : 0);
      fputs("}}", f);
      first = 0;
    }
    fputs("\n]\n", f);
    fclose(f);
  }
  Done();
  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
