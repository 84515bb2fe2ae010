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
 *   SaveConfig();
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

/* Start, configuration and service requests. */
int32_t Init(const char* path);
void Done(void);
int32_t SaveConfig(void);
int32_t UpdateConfiguration(void);
int32_t ReloadServices(void);
int32_t GetConfigSetting(int32_t id, void* buffer, int32_t length);
int32_t SetConfigSetting(int32_t id, const void* value, int32_t length);
int32_t BackupConfig(const char* path);
int32_t RestoreConfig(const char* path);
int32_t SpamIndexNow(const char* email);
uint8_t MailboxConvertMessages(const char* mailbox_path, uint8_t from_imap, uint8_t recursive);
int32_t GetScheduleSetting(const void* record, int32_t record_length, int32_t item, int32_t id, void* buffer,
                           int32_t length);
int32_t SetScheduleSetting(void* record, int32_t record_length, int32_t item, int32_t id, const void* value,
                           int32_t length);
int32_t GetBufferDate(const void* buffer, int32_t length, int32_t* year, int32_t* month, int32_t* day);
int32_t SetBufferDate(void* buffer, int32_t length, int32_t year, int32_t month, int32_t day);
int32_t GetBufferTime(const void* buffer, int32_t length, int32_t* hour, int32_t* minute, int32_t* second,
                      int32_t* millisecond);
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
 * from..to ("yyyy/mm/dd") to out_file. */
int32_t GetUserCount(const char* domain);
int32_t GetUserList(const char* domain, char* buffer, int32_t length);
int32_t GetUserIndex(const char* domain, const char* alias);
int32_t LoadUser(const char* domain, int32_t index, void* buffer, int32_t length);
int32_t SaveUser(const char* domain, int32_t index, const void* record, int32_t length);
int32_t AddUser(const char* domain, const void* record, int32_t length);
int32_t DeleteUser(const char* domain, int32_t index);
int32_t GetUserSetting(const void* record, int32_t record_length, int32_t id, void* buffer, int32_t length);
int32_t SetUserSetting(void* record, int32_t record_length, int32_t id, const void* value, int32_t length);
int32_t SetUserDefaults(void* record, int32_t record_length, uint8_t force);
int32_t AuthenticateUser(const char* user, const char* password, const char* ip, int32_t* domain_index,
                         void* buffer, int32_t length);
int32_t CheckPasswordPolicy(const char* password, const char* alias, const char* alias_list);
int32_t GetUserStat(const char* from, const char* to, const char* filter, const char* out_file);
uint8_t APIInitUsers(void** handle, const char* domain);
uint8_t APIInitUsersQuery(void** handle, const char* domain, const char* query);
uint8_t APINextUser(void* handle, void* buffer, int32_t length);
void APIDoneUsers(void* handle);

/* Domains. */
int32_t GetDomainCount(void);
int32_t GetDomainList(char* buffer, int32_t length);
int32_t GetDomainName(int32_t index, char* buffer, int32_t length);
int32_t GetDomainIndex(const char* name);
int32_t LoadDomain(int32_t index, void* buffer, int32_t length);
int32_t SaveDomain(int32_t index, const void* record, int32_t length);
int32_t AddDomain(const char* name, const void* record, int32_t length);
int32_t RenameDomain(const char* old_name, const char* new_name);
int32_t DeleteDomain(int32_t index);
int32_t GetDomainSetting(const void* record, int32_t record_length, int32_t id, void* buffer, int32_t length);
int32_t SetDomainSetting(void* record, int32_t record_length, int32_t id, const void* value, int32_t length);
int32_t SetDomainDefaults(void* record, int32_t record_length, uint8_t force);
int32_t GetDomainIP(int32_t index, char* buffer, int32_t length);
int32_t SetDomainIP(int32_t index, const char* value, int32_t length);

/* Remote accounts. A work file (setting 244) belongs to one account:
 * SaveRA and AddRA answer API_IN_USE, nothing saved, for a record naming
 * the work file of another record (the same file, however named). */
int32_t GetRACount(void);
int32_t LoadRA(int32_t index, void* buffer, int32_t length);
int32_t SaveRA(int32_t index, const void* record, int32_t length);
int32_t AddRA(const void* record, int32_t length);
int32_t DeleteRA(int32_t index);
int32_t GetRASetting(const void* record, int32_t record_length, int32_t id, void* buffer, int32_t length);
int32_t SetRASetting(void* record, int32_t record_length, int32_t id, const void* value, int32_t length);

#ifdef __cplusplus
}
#endif

#endif /* MAILSUITE_API_H */
