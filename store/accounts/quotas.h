// quotas.h - mailbox and domain quotas, the per-account send counters and
// last-activity times, and the tests whether addresses are local.
//
// Message delivery asks here whether a message still fits an account's
// mailbox and its domain's disk quota, keeps the daily send counters
// ("limits.dat") and the last-activity times ("useraccess.dat") in the
// account's mailbox folder, and tests addresses against the local domains
// and accounts. "diskquot.dat" in the configuration folder holds the
// default domain quotas ("domain=kilobytes" lines, "*=" for every domain).
//
//   int32_t pct = 0;
//   if (!store::CheckMailboxQuota(rec, size, "example.com", nullptr, &pct)) refuse();
//   if (!store::CheckDomainDiskQuota("example.com", nullptr, nullptr)) refuse();
//   store::UserLimits l = store::ReadUserLimits(rec);   // zeros when missing
//   store::TouchUserAccess(rec, 1);                      // last received := now
//   bool local = store::IsLocalAddressList("a@example.com;b@other.org", 2, true);
//
// Policies for the whole file:
// - Texts are byte strings (UTF-8); letter case is ASCII-only. Addresses
//   are normalised (the text between angle brackets) before use.
// - Sizes are bytes in 64-bit integers; quotas and limits are kilobytes
//   (1024 bytes), compared after integer division. A quota or limit of 0,
//   or below 0, means no limit.
// - Folder walks never follow symbolic links below the folder they are
//   given (a link loop ends, a link to a folder elsewhere is not counted),
//   count regular files only and stop kMaxFolderDepth levels down.
// - Mailbox folders come from store::MailboxPath and domain mail folders
//   from store::DomainMailFolder: a name that would leave its root means no
//   folder; nothing is read or written for it.
// - "limits.dat" (16 bytes) is rewritten whole through a temporary file;
//   "useraccess.dat" (24 bytes) is updated in place under the mailbox's
//   statistics hold (StatisticsHold below), so concurrent updates of
//   different times are not lost. A file shorter than its record reads as
//   missing (zeros). "Now" is base::LocalNow() (the injectable clock).
// - Thread-safe; nothing throws; failures are the results each function
//   names.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/accounts/account_record.h"
#include "store/domains/domains.h"

namespace store {

inline constexpr std::string_view kDiskQuotaFileName = "diskquot.dat";
inline constexpr std::string_view kLimitsFileName = "limits.dat";
inline constexpr std::string_view kUserAccessFileName = "useraccess.dat";

// Sizes of the two per-account files.
inline constexpr size_t kUserLimitsSize = 16;
inline constexpr size_t kUserAccessSize = 24;

// Folders deeper than this below the folder given to FolderSize are not
// walked (each level holds one open descriptor during the walk).
inline constexpr int kMaxFolderDepth = 64;

// The value of the first line of the "key=value" file `file_name` (stored
// or native path) that starts with LowerCase(key) + "=" or with "*=",
// whichever comes first. Each line is cleaned by StripComment and
// lower-cased before the test (LF and CR LF line ends); the value is the
// rest of the line after the "=", trimmed (so it is lower case too).
// "" when no line matches or the file cannot be read.
std::string ReadKeyValueFile(std::string_view file_name, std::string_view key);

// base::StrToNum of ReadKeyValueFile(file_name, key); 0 when that is "".
int64_t ReadKeyValueNumber(std::string_view file_name, std::string_view key);

// True while the mail of `domain` stays below its disk quota. The quota is
// the domain record's DomainDiskQuota (kilobytes; `record`, or the record
// read with LoadDomainConfig when `record` is nullptr); when that is 0, the
// "diskquot.dat" value for the domain (ReadKeyValueNumber). No quota: true,
// and *used_bytes (when asked) is 0 - nothing was measured. Otherwise the
// used bytes are the message files (FolderSize, messages only) of every
// folder directly inside the domain's mail folder (DomainMailFolder of the
// lower-cased name) whose name does not start with "."; the result is
// used / 1024 < quota and *used_bytes gets the used bytes. Each such folder
// is counted through the running figures it holds (FolderTreeUsedBytes,
// mailbox_size.h), and `mailbox` (stored or native; the recipient's
// mailbox folder, when it is one of them) through its own, made when it
// has none (MailboxUsedBytes): no figure is written into a folder that is
// not known to be a mailbox. A domain whose mail folder is missing or
// cannot be named safely uses 0 bytes.
bool CheckDomainDiskQuota(std::string_view domain, const DomainRecord* record, int64_t* used_bytes,
                          std::string_view mailbox = {});

// `a` + `b` for two byte counts or file counts, at most INT64_MAX: a sum of
// sizes never wraps (a figure or a sparse file past any real mailbox counts
// as the largest size, which no limit admits).
inline int64_t AddSizes(int64_t a, int64_t b) {
  int64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? (b < 0 ? INT64_MIN : INT64_MAX) : sum;
}

// Adds the folder tree `folder` (stored "\" or native form, a trailing
// separator optional) to the three outputs, which the caller initialises:
// for each regular file whose name contains ".imap" or ".tmp" (exact case),
// or every regular file when `all_files`, its size is added to
// `total_bytes`, 1 to `file_count`, and its modification time (Unix
// seconds) replaces `oldest_unix_time` when smaller (the sums stop at
// INT64_MAX, see AddSizes). `folder` itself may be
// a symbolic link to a folder; nothing inside it is followed. A missing or
// unreadable folder adds nothing; an unreadable subfolder is skipped.
void FolderSize(std::string_view folder, int64_t& total_bytes, int64_t& file_count, bool all_files,
                int64_t& oldest_unix_time);
// The same for the folder open as `folder_fd` (read through a descriptor
// of its own: `folder_fd` stays as it was).
void FolderSizeAt(int folder_fd, int64_t& total_bytes, int64_t& file_count, bool all_files,
                  int64_t& oldest_unix_time);

// Whether `name` is a message file by the walks' rule: it contains ".imap"
// or ".tmp" (exact case).
bool IsMessageFileName(std::string_view name);

// An entry of the open folder `dir`, named `name` with the type `type` a
// folder read told (base::ReadFolderEntries), as the size walks take it:
// a subfolder (not stat'ed: the caller opens it with O_NOFOLLOW and
// O_DIRECTORY), a counted file with its status in `st` (a regular file
// that is a message, or any regular file with `all_files`), or nothing (a
// link, a special file, a file not counted, an entry gone meanwhile).
enum class SizeEntry { kNone, kFolder, kFile };
SizeEntry ClassifySizeEntry(int dir, const char* name, unsigned char type, bool all_files, struct stat& st);

// True when a message of `message_size` bytes still fits the account's
// mailbox. The limit (kilobytes) is the record's LimitMailboxSizeValue when
// LimitMailboxSize is on; else, with setting 160 on, the domain record's
// DomainMailboxSize (`domain_record`, or read for `domain` when nullptr);
// else there is none. No limit: true. Otherwise the used bytes are the
// message files of MailboxPath(MailboxFolder) (a mailbox folder that cannot
// be named safely or does not exist uses 0) as they are at the moment of
// the check, taken from the mailbox's running figure under the mailbox's
// lock (MailboxUsedBytes, mailbox_size.h: a small mailbox is walked, a
// folder changed from outside is read again), and the result is false
// when (used + message_size) / 1024 exceeds the limit. Deliveries in
// flight beside this one are not counted until they are stored, as a walk
// would not count them. With setting 211 on,
// *percentage (when asked) := round((used + message_size) / 1024 * 100 /
// limit), ties to even, at most INT32_MAX; otherwise it is set to 0.
// A negative `message_size` counts as 0.
// `mailbox_dir`, when not -1, is the account's mailbox folder open already;
// `mailbox_status`, when given, gets that folder's status when the look
// read one (MailboxUsedBytes), and is left as it is otherwise.
bool CheckMailboxQuota(const UserRecord& record, int64_t message_size, std::string_view domain,
                       const DomainRecord* domain_record, int32_t* percentage, int mailbox_dir = -1,
                       std::optional<struct stat>* mailbox_status = nullptr);

// "limits.dat": the day the counters belong to (day number, whole days),
// messages sent that day (one per recipient) and kilobytes sent that day.
struct UserLimits {
  double day = 0;
  int32_t messages = 0;
  int32_t kilobytes = 0;
};

// The mailbox's "limits.dat"; all zeros when the mailbox folder cannot be
// named, the file is missing or unreadable, or shorter than 16 bytes.
UserLimits ReadUserLimits(const UserRecord& record);

// Writes `limits` as the whole "limits.dat" (16 bytes, created or
// replaced), creating the mailbox folder when missing. True when every
// byte was written; false when the mailbox folder cannot be named safely
// or made, or the write failed (an old file is then unchanged).
bool WriteUserLimits(const UserRecord& record, const UserLimits& limits);

// "useraccess.dat": the last times a message was sent, received, and the
// account logged in (day numbers; 0 = never).
struct UserAccessTimes {
  double last_sent = 0, last_received = 0, last_login = 0;
};

// The mailbox's "useraccess.dat"; all zeros when the mailbox folder cannot
// be named, the file is missing or unreadable, or shorter than 24 bytes.
UserAccessTimes ReadUserAccess(const UserRecord& record);

// The lock of a mailbox's statistics files: "useraccess.dat" here, and
// "userstat.dat" with its yearly files (user_stats.h). It is the flock of
// the mailbox folder itself, the lock its "login.dat", "limits.dat" and
// "flags.dat" are changed under too: it keeps out every other process and,
// each hold being an open file description of its own, every other thread
// of this one, and it stays while the files in the folder are moved or
// replaced. Every change of either file holds it exclusive, so one hold
// can change both as one (a delivery's counters and its time); a reader
// that takes both as one state (the report) holds it shared.
class StatisticsHold {
 public:
  // Takes the flock `operation` (LOCK_EX or LOCK_SH) of the folder open as
  // `mailbox_dir` (not taken over), waiting until it is granted; held() is
  // false when it could not be taken. `mailbox_dir` must be a descriptor
  // the caller opened itself, on which no other hold of its is taken (a
  // hold on a shared open file description would be shared too).
  StatisticsHold(int mailbox_dir, int operation);
  ~StatisticsHold();
  StatisticsHold(const StatisticsHold&) = delete;
  StatisticsHold& operator=(const StatisticsHold&) = delete;
  bool held() const { return dir_ >= 0; }

 private:
  int dir_ = -1;
};

// Sets time `slot` (0 sent, 1 received, 2 login) of the mailbox's
// "useraccess.dat" to now under an exclusive StatisticsHold, creating the
// file when missing (the mailbox folder is not created) and keeping the
// other two times and any bytes past the record. True when the 24 bytes
// were written. False, with nothing written, for a slot outside 0..2, an
// empty or unsafe MailboxFolder, a missing mailbox folder, a file that is
// a symbolic link, a hold that could not be taken, or a failed write.
bool TouchUserAccess(const UserRecord& record, int slot);
// The same for the mailbox folder open as `mailbox_dir` (not taken over;
// see StatisticsHold).
bool TouchUserAccess(int mailbox_dir, int slot);
// The same for a caller that holds the folder's StatisticsHold exclusive.
bool TouchUserAccessHeld(int mailbox_dir, int slot);
// The times of "useraccess.dat" in the mailbox folder open as
// `mailbox_dir` (ReadUserAccess), for a caller that holds its
// StatisticsHold.
UserAccessTimes ReadUserAccessHeld(int mailbox_dir);

// True when `address` belongs to an account (FindUserByAddress, cache on);
// when it does not and its domain part is a local domain whose record has
// DomainType 2 (an alias of another domain), the local part is looked up
// once more in the trimmed RealDomain of that record. An alias domain with
// an empty RealDomain gives false.
bool IsLocalUser(std::string_view address);

// Tests the first `count` items of the ";" list `list` (a count of 0 or
// below with a non-empty list counts as 1): each item, trimmed, is reduced
// to its domain part (an item without "@" takes the first domain of the
// table) and tested with IsLocalDomain. Empty items (also those past the
// end of the list) are no addresses and are passed over. In all mode
// (`any_mode` false) the first non-local item gives false, and true needs
// at least one tested item; in any mode the first local item gives true.
// With no item tested (an empty list and count 0) the answer is false.
bool IsLocalAddressList(std::string_view list, int32_t count, bool any_mode);

// The first domain in table order whose binding list (GetDomainBinding)
// holds `ip` (IsMemberOf, no groups): true with its index in `index`.
// False, with `index` unchanged, when no domain has it.
bool FindDomainByBinding(std::string_view ip, int32_t& index);

}  // namespace store
