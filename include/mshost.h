/* mshost.h - the host interface of the management library libapi.so.
 *
 * A program that hosts the anti-spam and anti-virus engines (a server, a
 * download service, a test) decides here what the flat interface of api.h
 * leaves to it: whether the anti-spam engine scores in this process, whether
 * it learns, when the word database "spam.db" is read again, who counts spam;
 * which external scanners and blocked extensions the virus scan of a
 * message uses and whether it asks the engines (settings byte 247); and it
 * runs the download of a remote account, whose messages go through those
 * checks into delivery. On a fresh installation (with a domain, its
 * accounts and the remote account made through api.h or apictl) this is
 * all a host needs:
 *
 *   Init("/srv/mailsuite");
 *   MsHostSetAntiSpam(MSHOST_ANTISPAM_ACTIVE);
 *   MsHostScanner clamd = {"/usr/bin/clamdscan", "--no-summary", "1", 0, NULL, 0};
 *   const char* blocked[] = {".exe", ".scr"};
 *   MsHostScanConfiguration scan = {&clamd, 1, blocked, 2, 1};
 *   MsHostSetScanConfiguration(&scan);
 *   int32_t fetched = 0;
 *   int32_t result = MsHostDownloadRemoteAccount(0, "pop.example.com", MSHOST_POP3, &fetched);
 *   Done();
 *
 * Until MsHostSetAntiSpam switches it on, every anti-spam check is a bypass
 * (logged "reason [Bypass=01] action BYPASS"); until
 * MsHostSetScanConfiguration, the scan has no external scanner and no
 * blocked extension. Nothing in the libraries sets either by itself.
 * MsHostSetScanConfiguration also sets the settings that would leave what
 * it is given unused: external scanners run (setting 159 off) when it gives
 * any, blocked types are checked (setting 267 on) when it gives any, and
 * the reverse for an empty list; like byte 247 they change the settings in
 * memory (see the policies). The other settings the checks of a download
 * read keep the installation's values, which a fresh installation has on:
 * downloaded mail is scanned (setting 61) and checked for spam (setting
 * 253); change them with SetConfigSetting (api.h) or `apictl set-setting`.
 *
 * Where the anti-spam engine's settings and rules are: the spam folder of
 * the installation, "spam" in the installation folder (or the folder the
 * sixth line of "path.dat" there names), holds "spam.dat" (the engine's settings,
 * "Key=Value" lines, e.g. "SAScoreValue=3.00" for the spam threshold,
 * "AddSubject=1" and "AddSubjectString=[Spam]" for the subject tag; a key
 * left out keeps its default), the word database "spam.db", and the folder
 * "rules" of rule files in SpamAssassin's syntax ("1*.cf" to "9*.cf",
 * "custom/", then "local.cf"). The key "SpamAssassinRulesPath" of
 * "spam.dat" names another rules folder. "spam.dat" is read by Init (each
 * load of the settings); the rules when the first check needs them and
 * again when "local.cf" changes.
 *
 * Policies for the whole header:
 * - Plain C; usable from C and C++. Texts are zero-terminated UTF-8. The
 *   state set here is the process's, for every thread; it is not stored in
 *   a file (byte 247 and settings 159 and 267 live in the settings record in
 *   memory, which SaveConfig writes with the rest and the next load of
 *   "settings.cfg" replaces: set the scan configuration again after one).
 * - Every function may be called from any thread, and never throws; results
 *   are MSHOST_OK or a negative MSHOST_ code unless noted.
 * - Changes serve the checks that begin after them: a check or scan under
 *   way keeps the state, word database and scanner lists it started with.
 */
#ifndef MAILSUITE_MSHOST_H
#define MAILSUITE_MSHOST_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. */
#define MSHOST_OK 0
#define MSHOST_BAD_ARGUMENT (-1)     /* a null pointer, unknown flag, bad index, server or protocol */
#define MSHOST_FAILED (-2)           /* the download did not end well (see MsHostDownloadRemoteAccount) */
#define MSHOST_BUFFER_TOO_SMALL (-3) /* the caller's buffer does not hold the text and its zero */
#define MSHOST_BUSY (-4)             /* another download of the remote account is running */
#define MSHOST_NOT_INITIALISED (-5)  /* the configuration is not loaded (Init) */

/* The anti-spam engine of this process. */
#define MSHOST_ANTISPAM_ACTIVE 0x1        /* the engine scores (else every check is a bypass) */
#define MSHOST_ANTISPAM_NO_AUTO_LEARN 0x2 /* no auto-learning in this process */

/* Sets the engine's switches to `flags` (a combination of the two above).
 * MSHOST_OK; MSHOST_BAD_ARGUMENT for any other bit, and nothing changes. */
int32_t MsHostSetAntiSpam(int32_t flags);
/* The switches in force (MSHOST_ANTISPAM_ bits; never negative). */
int32_t MsHostGetAntiSpam(void);
/* Asks for "spam.db" to be read again: the next check that runs the
 * Bayesian test loads it anew (what was learned in memory is dropped);
 * checks already under way keep the database they have. MSHOST_OK. */
int32_t MsHostReloadWordDatabase(void);

/* The host's spam counter: raised once for every message the anti-spam
 * finish judges spam, on the thread that checked it. It must return
 * quickly and must not call MsHostSetSpamCounter. */
typedef void (*MsHostSpamCounter)(void* context);
/* Installs `counter` with `context` (NULL: no counting). Once this returns
 * the previous counter is never called again, so its context may go.
 * MSHOST_OK. */
int32_t MsHostSetSpamCounter(MsHostSpamCounter counter, void* context);
/* Whether a counter is installed: 1 or 0. */
int32_t MsHostHasSpamCounter(void);

/* An external scanner of the virus scan. A program is run without a shell:
 * `command` and `parameters` are split into words (quotes group), and the
 * file to scan replaces every "%s" in the later words, or is appended as
 * the last one. `codes` lists the exit codes meaning infected ("1",
 * "1;5-7", NULL or "" for every code but 0) and may end in ";timeout=N"
 * (seconds, default 30, 0 none); a scanner past its time-out is killed with
 * its process group and finds nothing. With `check_file` the file is clean
 * when it is still there with its size. A scanner with `function` set is
 * that function instead of a program: it gets the file, `user_value`, the
 * flags to set (value 1: infected) and a zero-filled 255-byte buffer for
 * the virus name, and answers 0 when it ran. Texts longer than 255 bytes are cut. */
typedef int32_t (*MsHostScannerFunction)(const char* file, int32_t user_value, int32_t* flags, char* name);
typedef struct {
  const char* command;
  const char* parameters; /* may be NULL */
  const char* codes;      /* may be NULL */
  int32_t check_file;
  MsHostScannerFunction function; /* NULL for a program */
  int32_t user_value;
} MsHostScanner;

/* What the virus scan checks besides the engines. */
typedef struct {
  const MsHostScanner* scanners; /* asked in this order; may be NULL when the count is 0 */
  int32_t scanner_count;
  const char* const* blocked_extensions; /* ".exe"; without case; a missing "." is added */
  int32_t blocked_count;
  int32_t use_engines; /* settings byte 247: the engines are asked (non-zero) or not */
} MsHostScanConfiguration;

/* Replaces the scan configuration with `config` (copied; the caller's
 * memory may go afterwards), and sets settings 159 and 267 so that what it
 * gives is used (see the top of this file). MSHOST_OK; MSHOST_BAD_ARGUMENT for a null
 * `config`, a negative count, a null list with a count, a null command of
 * a program scanner or a null extension, and nothing changes;
 * MSHOST_NOT_INITIALISED before Init (byte 247 is a setting). */
int32_t MsHostSetScanConfiguration(const MsHostScanConfiguration* config);

/* The scan configuration in force, read back. */
typedef struct {
  int32_t scanner_count;
  int32_t blocked_count;
  int32_t use_engines; /* byte 247 of the loaded settings: 1 or 0 */
} MsHostScanSummary;
typedef struct {
  char command[256]; /* zero-terminated, as stored (cut to 255 bytes) */
  char parameters[256];
  char codes[256];
  int32_t check_file;
  int32_t is_function; /* 1 for a host function */
  int32_t user_value;
} MsHostScannerInfo;
/* Fills `out`. MSHOST_OK; MSHOST_BAD_ARGUMENT for a null `out`;
 * MSHOST_NOT_INITIALISED before Init. */
int32_t MsHostGetScanSummary(MsHostScanSummary* out);
/* Fills `out` with scanner `index` (0-based) of the list in force.
 * MSHOST_OK; MSHOST_BAD_ARGUMENT for a null `out` or an index outside the
 * list (`out` untouched). */
int32_t MsHostGetScanner(int32_t index, MsHostScannerInfo* out);
/* Writes blocked extension `index` (as stored: lower case, with its ".")
 * and a zero into `buffer`. The length of the text; MSHOST_BAD_ARGUMENT
 * for a null buffer or an index outside the list; MSHOST_BUFFER_TOO_SMALL
 * when `length` does not hold it (nothing written). */
int32_t MsHostGetBlockedExtension(int32_t index, char* buffer, int32_t length);

/* Download protocols. */
#define MSHOST_POP3 1
#define MSHOST_IMAP 2

/* Runs one download of remote account `index` (0-based, of "remote.cfg")
 * from `server` ("host" or "host:port"; default ports 110 and 143) with
 * `protocol`, on a client thread of the library, and waits for it to end:
 * each message is delivered as a downloaded message (recipients, the virus
 * scan, the anti-spam check and finish, filters and rules, then delivery)
 * and leaves the server or is recorded as the account says.
 * TLS: when the server offers STLS (POP3) or STARTTLS (IMAP) and setting
 * 135 allows it (it does on a fresh installation), the session switches to
 * TLS before the login, the server's certificate checked against the
 * system's trusted roots (OpenSSL's, which honour SSL_CERT_FILE and
 * SSL_CERT_DIR) and for the host name of `server`. Once the server offered
 * it, TLS is not given up: a refused start or a failed check ends the
 * session without sending the password. A server that offers no TLS gets
 * the login in plain text; switch setting 135 off to log in without TLS to
 * a server whose certificate cannot be checked.
 * Writes the number of messages placed (delivered, stored or deliberately
 * dropped) into `*downloaded` (may be NULL) whatever the outcome; a message
 * that stays on the server because it could not be placed is not counted.
 * Whatever the server answers and wherever the connection drops, a message
 * is delivered once: the id of each one placed is recorded before
 * it is removed, in the account's work file (setting 244) or, in delete
 * mode without one, in a file of the configuration folder's "downloads"
 * named after the server and the user; a later run removes it instead of
 * delivering it again. One download of an account runs at a time, across
 * processes and threads, whatever `server` text or `protocol` it is given:
 * a second one ends at once with MSHOST_BUSY. A message the server lists
 * without an id, and an IMAP folder whose name has no safe local form,
 * stay on the server and fail the download. What the server holds after
 * the session (apictl download prints it) is counted, IMAP folders not
 * walked by STATUS; where it could not all be counted (no login, a
 * connection broken before every folder was counted, a refused LIST or
 * STATUS) apictl prints "at least N left on the server".
 * MSHOST_OK when the session ended with the server's farewell and nothing
 * failed; MSHOST_FAILED when it could not connect, start TLS or log in,
 * broke off, or a message could not be taken, delivered, recorded or
 * removed (such a message stays on the server and the download goes on
 * with the next), or the work file cannot be read or belongs to another
 * account: a line of the error log ("logs/e<date>.log", written with any log
 * settings) says why, e.g. 'POP3 download of remote account 0 "box" from
 * pop.example.com port 110 failed: the server refused PASS: -ERR
 * [AUTH] Authentication failed.' (the session's own lines, log kinds 1 and
 * 2, are written when their log settings 105 and 271 are on);
 * MSHOST_BAD_ARGUMENT for an unknown protocol, an empty or malformed server,
 * or an index outside the list; MSHOST_NOT_INITIALISED before Init. */
int32_t MsHostDownloadRemoteAccount(int32_t index, const char* server, int32_t protocol, int32_t* downloaded);

/* Why the calling thread's last call of an api.h export could not store a
 * change (MSHOST_NOT_STORED) or could not read a stored file whole
 * (MSHOST_NOT_READ): the file and the system's reason, e.g. "cannot write
 * /srv/mailsuite/config/settings.cfg: Read-only file system" or
 * ".../users.cfg holds 3000 bytes: 152 bytes past the last whole 2848-byte
 * record (a damaged file): they were not read" (MSHOST_NOT_READ; a change
 * of such a file is refused and ends "; it is not changed",
 * MSHOST_NOT_STORED). Every api.h export forgets both when it starts. SaveConfig
 * and Done leave MSHOST_NOT_STORED set exactly when the settings were not
 * written; the exports that answer -1 for "refused or write failed" set it
 * when a write failed. The text (no zero byte) goes to `buffer`; the result
 * is its length, 0 when there is none (nothing is written then),
 * MSHOST_BAD_ARGUMENT for another kind or a null buffer, and
 * MSHOST_BUFFER_TOO_SMALL when it does not fit `length`. */
#define MSHOST_NOT_STORED 1
#define MSHOST_NOT_READ 2
int32_t MsHostLastFailure(int32_t kind, char* buffer, int32_t length);

#ifdef __cplusplus
}
#endif

#endif /* MAILSUITE_MSHOST_H */
