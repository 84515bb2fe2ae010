/* api.h - the flat interface of the management library libapi.so.
 *
 * A host loads libapi.so (dlopen or linking), which finds and loads the
 * installation's configuration at load time, and then calls these functions
 * from any thread. Texts are zero-terminated 8-bit strings (UTF-8); values of
 * settings cross as bytes in caller buffers with explicit lengths and are
 * never zero-terminated. Results are 32-bit integers unless noted; Boolean
 * results and arguments are one byte (0 false, anything else true).
 *
 *   if (Init("/srv/mailsuite") != API_OK) ...;
 *   char name[256];
 *   int32_t n = GetConfigSetting(11, name, sizeof name);   // the server name
 *   SetConfigSetting(11, "mail.example.com", 16);
 *   SaveConfig();   // answers the reload notice, not whether it stored:
 *   char why[512];  // MsHostLastFailure (mshost.h) tells that
 *   if (MsHostLastFailure(MSHOST_NOT_STORED, why, sizeof why) != 0) ...;
 *   Done();
 *
 * Usable from C and C++. Every function answers API_NOT_INITIALISED (-5) while
 * the configuration is not loaded, except Init, Done, SaveConfig,
 * UpdateConfiguration, ReloadServices, MailboxConvertMessages and the four
 * buffer date and time conversions; the enumeration functions answer false.
 */
#ifndef MAILSUITE_API_H
#define MAILSUITE_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. A non-negative result of a get is the number of bytes written. */
#define API_OK 0
#define API_UNKNOWN_ID (-1)       /* unknown setting id, unknown name, refused, failed */
#define API_IN_USE (-2)           /* SaveRA, AddRA: another remote account names the same work file */
#define API_BUFFER_TOO_SMALL (-3) /* buffer or record length too small, bad index */
#define API_CANNOT_READ (-4)      /* "settings.cfg" could not be read */
#define API_NOT_INITIALISED (-5)  /* the configuration is not loaded */

/* Record sizes in bytes. */
#define API_SETTINGS_SIZE 24758
#define API_ACCOUNT_SIZE 2848
#define API_DOMAIN_SIZE 913
#define API_REMOTE_ACCOUNT_SIZE 1828
#define API_SCHEDULE_SIZE 284
#define API_STATISTICS_SIZE 120

/* Each function has one line above it: its arguments, then after "->" its results. "length" is the
 * number of bytes a buffer holds (gets) or a value gives (sets); a NULL buffer counts as none, and
 * "short" means a NULL record or one below its size. -5 is API_NOT_INITIALISED, answered as the note
 * at the top says. "Not stored": a write failed; MsHostLastFailure (mshost.h) says why. */

/* Start, configuration and service requests. */
/* Init(path: the installation folder; NULL: the registry's InstallDir) -> 0 loaded, or unchanged since; -4 no readable settings.cfg */
int32_t Init(const char* path);
/* Done() -> none; first saves the settings changed and not saved (MsHostLastFailure in mshost.h says if that failed) */
void Done(void);
/* SaveConfig() -> what UpdateConfiguration answers, NOT whether settings.cfg was written: MsHostLastFailure(MSHOST_NOT_STORED) says */
int32_t SaveConfig(void);
/* UpdateConfiguration() -> 1 the components were told to reload (the last one, Control, took it); 0 it does not run */
int32_t UpdateConfiguration(void);
/* ReloadServices() -> 1 the Control component was told to reload the services; 0 it does not run */
int32_t ReloadServices(void);
/* GetConfigSetting(id, buffer, length) -> bytes written, no zero added; -1 unknown id; -3 buffer too small; -5 */
int32_t GetConfigSetting(int32_t id, void* buffer, int32_t length);
/* SetConfigSetting(id, value, length) -> 0 changed in memory (SaveConfig or Done stores it); -1 unknown or read-only id; -5 */
int32_t SetConfigSetting(int32_t id, const void* value, int32_t length);
/* BackupConfig(path: the package file; a "quoted" part is a date format) -> 0 written; -1 failed or NULL path (MsHostLastFailure); -5 */
int32_t BackupConfig(const char* path);
/* RestoreConfig(path: a package BackupConfig made) -> 0 unpacked and loaded; -1 failed, no file changed (MsHostLastFailure); -5 */
int32_t RestoreConfig(const char* path);
/* SpamIndexNow(email: an account's address; NULL: only wake the indexer) -> 0 told; -1 no such account or its indexing (63) off; -5 */
int32_t SpamIndexNow(const char* email);
/* MailboxConvertMessages(mailbox_path, from_imap: 1 from the folder-tree form, recursive: not used) -> always 0; needs no Init */
uint8_t MailboxConvertMessages(const char* mailbox_path, uint8_t from_imap, uint8_t recursive);
/* GetScheduleSetting(record: API_SCHEDULE_SIZE bytes, record_length, item: 0-6 for ids 2-14, id, buffer, length)
 *   -> bytes written; -1 unknown id; -3 record short or NULL, item out of range, buffer too small; -5 */
int32_t GetScheduleSetting(const void* record, int32_t record_length, int32_t item, int32_t id, void* buffer,
                           int32_t length);
/* SetScheduleSetting(record, record_length, item: 0-6 for ids 2-14, id, value, length)
 *   -> 0 (the caller's record only); -1 unknown id, record unchanged; -3 record short or NULL, item out of range; -5 */
int32_t SetScheduleSetting(void* record, int32_t record_length, int32_t item, int32_t id, const void* value,
                           int32_t length);
/* GetBufferDate(buffer: an 8-byte day number, length, out year, month, day: 0 when not a date) -> 0; -3 length below 8 */
int32_t GetBufferDate(const void* buffer, int32_t length, int32_t* year, int32_t* month, int32_t* day);
/* SetBufferDate(buffer, length, year, month, day) -> 0, the day number written (0.0 for no valid date); -3 length below 8 */
int32_t SetBufferDate(void* buffer, int32_t length, int32_t year, int32_t month, int32_t day);
/* GetBufferTime(buffer: an 8-byte day number, length, out hour, minute, second, millisecond) -> 0; -3 length below 8 */
int32_t GetBufferTime(const void* buffer, int32_t length, int32_t* hour, int32_t* minute, int32_t* second,
                      int32_t* millisecond);
/* SetBufferTime(buffer, length, hour, minute, second, millisecond) -> 0, the time of day written (0.0 if invalid); -3 length below 8 */
int32_t SetBufferTime(void* buffer, int32_t length, int32_t hour, int32_t minute, int32_t second,
                      int32_t millisecond);

/* Accounts. A domain is named in any letter case; an account by its 0-based
 * index in the domain's account file. A record is API_ACCOUNT_SIZE bytes; its
 * first byte is the account type (0 user, 1 mailing list, 2 executable, 3
 * notification, 4 route, 5 catalog, 6 a mailing list with its list-server
 * flag, which is stored as type 1). GetUserSetting and SetUserSetting read and
 * change the caller's record only; SaveUser and AddUser store it after their
 * checks (free aliases, valid names, mailbox logins, password rules) and
 * answer API_UNKNOWN_ID when one refuses. DeleteUser removes the account and
 * then its own mailbox. GetUserStat writes the statistics report of the days
 * from..to ("yyyy/mm/dd") to out_file. An index is a position in what the
 * calling thread was last told (a count, a list, a look-up, the start of a
 * walk), moved by its own adds and deletes: a load, save or delete reaches
 * the account told at that position wherever it stands now, and answers -1,
 * nothing changed, when that account is gone (README: what a host may rely on).
 * An account file whose length is not a whole number of records (its last
 * record cut) is damaged: its whole records are read, and SaveUser, AddUser
 * and DeleteUser answer -1 and change no byte of it; MsHostLastFailure
 * (mshost.h) names the file and the damage. */
/* GetUserCount(domain) -> the number of accounts; -1 unknown domain; -5 */
int32_t GetUserCount(const char* domain);
/* GetUserList(domain, buffer, length) -> bytes of the list: each first alias, a zero; a last zero; -1 no domain; -3 too small; -5 */
int32_t GetUserList(const char* domain, char* buffer, int32_t length);
/* GetUserIndex(domain, alias: any alias of the account) -> its index; -1 unknown domain or no such account; -5 */
int32_t GetUserIndex(const char* domain, const char* alias);
/* LoadUser(domain, index, buffer: API_ACCOUNT_SIZE bytes, length) -> 2848; -1 unknown domain, no account there; -3 buffer short; -5 */
int32_t LoadUser(const char* domain, int32_t index, void* buffer, int32_t length);
/* SaveUser(domain, index, record: API_ACCOUNT_SIZE bytes, length) -> 0 stored; -1 no such account, refused, not stored, damaged file; -3 short; -5 */
int32_t SaveUser(const char* domain, int32_t index, const void* record, int32_t length);
/* AddUser(domain, record: API_ACCOUNT_SIZE bytes, length) -> 0 added; -1 unknown domain, refused, not stored, damaged file; -3 record short; -5 */
int32_t AddUser(const char* domain, const void* record, int32_t length);
/* DeleteUser(domain, index) -> 0 deleted with its own mailbox; -1 unknown domain, no account there, not stored, damaged file; -5 */
int32_t DeleteUser(const char* domain, int32_t index);
/* GetUserSetting(record, record_length, id, buffer, length) -> bytes written; -1 unknown id; -3 record short, buffer too small; -5 */
int32_t GetUserSetting(const void* record, int32_t record_length, int32_t id, void* buffer, int32_t length);
/* SetUserSetting(record, record_length, id, value, length) -> 0 (the caller's record only); -1 unknown id; -3 record short; -5 */
int32_t SetUserSetting(void* record, int32_t record_length, int32_t id, const void* value, int32_t length);
/* SetUserDefaults(record, record_length, force: apply default.ini even with setting 77 off) -> 2848 applied; 0 not; -3 short; -5 */
int32_t SetUserDefaults(void* record, int32_t record_length, uint8_t force);
/* AuthenticateUser(user, password, ip, out domain_index (may be NULL), buffer: API_ACCOUNT_SIZE bytes, length)
 *   -> 2848 accepted: the account's record, domain_index its domain (-1 none); -1 refused, nothing written; -3 buffer short; -5 */
int32_t AuthenticateUser(const char* user, const char* password, const char* ip, int32_t* domain_index,
                         void* buffer, int32_t length);
/* CheckPasswordPolicy(password, alias, alias_list: ";" list) -> 1 acceptable, or the rules (setting 155) are off; 0 refused; -5 */
int32_t CheckPasswordPolicy(const char* password, const char* alias, const char* alias_list);
/* GetUserStat(from, to: "yyyy/mm/dd", filter: accounts; "*" all, out_file) -> 0 the report written; -1 failed; -3 NULL out_file; -5 */
int32_t GetUserStat(const char* from, const char* to, const char* filter, const char* out_file);
/* APIInitUsers(out handle, domain) -> 1 the walk is open; 0 unknown domain, no account file or not initialised (*handle NULL) */
uint8_t APIInitUsers(void** handle, const char* domain);
/* APIInitUsersQuery(out handle, domain, query: e.g. "u_forwardonly = 1"; NULL: every account) -> as APIInitUsers */
uint8_t APIInitUsersQuery(void** handle, const char* domain, const char* query);
/* APINextUser(handle, buffer: API_ACCOUNT_SIZE bytes, length) -> 1 the next account copied; 0 at the end (a short buffer skips one) */
uint8_t APINextUser(void* handle, void* buffer, int32_t length);
/* APIDoneUsers(handle) -> none; ends the walk and frees handle (NULL does nothing) */
void APIDoneUsers(void* handle);

/* Domains. A domain record is API_DOMAIN_SIZE bytes: LoadDomain's, or a new
 * one of zeros, which SetDomainDefaults(record, API_DOMAIN_SIZE, 1) fills
 * from default.ini. An index is a position in what the calling thread was
 * last told (a count, a list, a look-up), moved by its own adds and deletes;
 * when the domain told at that position is gone the call answers -3. A
 * domains.cfg whose length is not a whole number of entries (96 bytes, 32
 * in the older layout; its last entry cut) is damaged: its whole entries are read (GetDomainCount,
 * GetDomainList and LoadDomain name the damage in MsHostLastFailure), and
 * AddDomain, SaveDomain, RenameDomain, DeleteDomain and SetDomainIP answer
 * -1 and change nothing, as does every save of the settings (SaveConfig,
 * Done), until it is repaired (apictl repair). */
/* GetDomainCount() -> the number of domains; -5 */
int32_t GetDomainCount(void);
/* GetDomainList(buffer, length) -> bytes of the list: each name and a zero, then a zero; -3 too small; -5 */
int32_t GetDomainList(char* buffer, int32_t length);
/* GetDomainName(index, buffer, length) -> bytes of the name (the rest of buffer zeroed); -3 bad index, too small; -5 */
int32_t GetDomainName(int32_t index, char* buffer, int32_t length);
/* GetDomainIndex(name: in any letter case) -> its index; -1 unknown; -5 */
int32_t GetDomainIndex(const char* name);
/* LoadDomain(index, buffer: API_DOMAIN_SIZE bytes, length) -> 913; -3 bad index, buffer NULL or short; -1 unreadable record; -5 */
int32_t LoadDomain(int32_t index, void* buffer, int32_t length);
/* SaveDomain(index, record: API_DOMAIN_SIZE bytes, length) -> 0 stored, components told; -3 bad index, record short; -1 not stored; -5 */
int32_t SaveDomain(int32_t index, const void* record, int32_t length);
/* AddDomain(name, record: API_DOMAIN_SIZE bytes, length) -> 0 added; -3 record NULL or short; -1 name refused or taken, not stored; -5 */
int32_t AddDomain(const char* name, const void* record, int32_t length);
/* RenameDomain(old_name, new_name) -> 0 renamed; -3 a NULL name, or one pointer twice; -1 unknown, refused or taken, not stored; -5 */
int32_t RenameDomain(const char* old_name, const char* new_name);
/* DeleteDomain(index) -> 0 deleted with its configuration and mail; -3 bad index; -1 not stored, the domain kept; -5 */
int32_t DeleteDomain(int32_t index);
/* GetDomainSetting(record, record_length, id, buffer, length) -> bytes written; -1 unknown id; -3 record short, buffer too small; -5 */
int32_t GetDomainSetting(const void* record, int32_t record_length, int32_t id, void* buffer, int32_t length);
/* SetDomainSetting(record, record_length, id, value, length) -> 0 (the caller's record only); -1 unknown id; -3 record short; -5 */
int32_t SetDomainSetting(void* record, int32_t record_length, int32_t id, const void* value, int32_t length);
/* SetDomainDefaults(record, record_length, force: apply default.ini even with setting 77 off) -> 913 applied; 0 not; -3 short; -5 */
int32_t SetDomainDefaults(void* record, int32_t record_length, uint8_t force);
/* GetDomainIP(index, buffer, length) -> bytes of the ";" list of addresses it is bound to; -3 bad index, too small; -5 */
int32_t GetDomainIP(int32_t index, char* buffer, int32_t length);
/* SetDomainIP(index, value: ";" list of addresses; "" none, length) -> 0 bound and saved; -3 bad index; -1 the database refused, a damaged domains.cfg; -5 */
int32_t SetDomainIP(int32_t index, const char* value, int32_t length);

/* Remote accounts. A record is API_REMOTE_ACCOUNT_SIZE bytes. An index is a
 * position in what the calling thread was last told (GetRACount), moved by
 * its own adds and deletes; when the account told there is gone the call
 * answers -1. A work file (setting 244) belongs to one account: SaveRA and
 * AddRA answer API_IN_USE, nothing saved, for a record naming the work file
 * of another record (the same file, however named). A remote.cfg whose
 * length is not a whole number of records is damaged: SaveRA, AddRA and
 * DeleteRA answer -1 and change no byte of it (MsHostLastFailure says why). */
/* GetRACount() -> the number of remote accounts (0 without remote.cfg); -5 */
int32_t GetRACount(void);
/* LoadRA(index, buffer: API_REMOTE_ACCOUNT_SIZE bytes, length) -> 1828; -1 no account there; -3 buffer NULL or short; -5 */
int32_t LoadRA(int32_t index, void* buffer, int32_t length);
/* SaveRA(index, record: API_REMOTE_ACCOUNT_SIZE bytes, length) -> 0 stored; -2 work file in use; -1 none there, not stored, damaged file; -3 short; -5 */
int32_t SaveRA(int32_t index, const void* record, int32_t length);
/* AddRA(record: API_REMOTE_ACCOUNT_SIZE bytes, length) -> 0 appended; -2 work file in use; -1 not stored, damaged file; -3 record NULL or short; -5 */
int32_t AddRA(const void* record, int32_t length);
/* DeleteRA(index) -> 0 deleted with its work files; -1 no account there, not stored, damaged file; -5 */
int32_t DeleteRA(int32_t index);
/* GetRASetting(record, record_length, id, buffer, length) -> bytes written; -1 unknown id; -3 record short, buffer too small; -5 */
int32_t GetRASetting(const void* record, int32_t record_length, int32_t id, void* buffer, int32_t length);
/* SetRASetting(record, record_length, id, value, length) -> 0 (the caller's record only); -1 unknown id; -3 record short; -5 */
int32_t SetRASetting(void* record, int32_t record_length, int32_t id, const void* value, int32_t length);

#ifdef __cplusplus
}
#endif

#endif /* MAILSUITE_API_H */
