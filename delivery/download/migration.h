// migration.h - moving accounts from another mail server onto this one.
//
// An administrator lists the accounts to move (login and password at the
// source server, and the local target) in "migrate.dat" of the
// configuration folder; the POP3 component, woken by WM_WAKEUP, downloads
// each account's messages with the client threads in run mode kMigrate
// (first download) and kMigrateFinal (final download). When such a thread
// disconnects, FinishMigratedAccount creates the local account after the
// first download, moves the downloaded messages into it, updates the
// account's record and writes the migration log. The module also keeps the
// process-wide migration statistics (the POP3 component's reply to pipe
// request 4100 has their layout) and checks logins against this server.
//
//   delivery::MigrateMessages(true, "john", "secret", "example.com", "");  // target john@example.com
//   bool failed = delivery::MigrateMessagesAccounts(false, "", "", "/srv/accounts.txt");
//   uint8_t state = delivery::MigrationFinish();        // 1 waiting, 2 all migrated, 0 go on
//   delivery::FinishMigratedAccount(conn, net::RunMode::kMigrate);   // from the client thread
//
// Policies for the whole file:
// - "migrate.dat" is a file of 256-byte records with no head (see
//   MigrationRecord); a torn tail is not a record. Every change rewrites the
//   whole file through base::ReplaceFile (temporary file, flush, rename),
//   mode 0600 (it holds passwords, scrambled only), under lkGeneral: a kill
//   at any moment leaves the old or the new list, never a torn record.
// - "migrate.err" (configuration folder) and the migration log (setting
//   368) are appended to under lkGeneral; a line that cannot be written is
//   lost silently. Passwords never reach either.
// - Downloaded messages are removed only after they were placed: the
//   download folder is deleted only when every message reached the new
//   mailbox and only when it lies inside the mail folder; otherwise
//   "migrate.err" says why and what stays where. An account that cannot be
//   created keeps every downloaded message and its id file.
// - The statistics counters are atomics; any thread may count or read.
// - Nothing throws; every function may be called from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/record.h"
#include "net/mailbox_client.h"

namespace delivery {

inline constexpr size_t kMigrationRecordSize = 256;
inline constexpr std::string_view kMigrationFile = "migrate.dat";
inline constexpr std::string_view kMigrationErrorFile = "migrate.err";

namespace migration_offset {
inline constexpr uint32_t kLogin = 0;       // text 63: the login at the source server
inline constexpr uint32_t kPassword = 64;   // text 47: its 48 bytes stored scrambled (table index 0)
inline constexpr uint32_t kAddress = 112;   // text 14: an IP address (picks the domain with setting 372)
inline constexpr uint32_t kProtocol = 127;  // 1 IMAP, 0 POP3
inline constexpr uint32_t kState = 128;     // 1 added or first download done, 2 final download done
inline constexpr uint32_t kTarget = 129;    // text 126: the local address that receives the account
}  // namespace migration_offset

inline constexpr uint32_t kMigrationLoginCapacity = 63;
inline constexpr uint32_t kMigrationPasswordCapacity = 47;
inline constexpr uint32_t kMigrationAddressCapacity = 14;
inline constexpr uint32_t kMigrationTargetCapacity = 126;

// One account of "migrate.dat", plain (password not scrambled) in memory.
class MigrationRecord : public base::FixedRecord<kMigrationRecordSize> {
 public:
  std::string Login() const { return GetText(migration_offset::kLogin, kMigrationLoginCapacity); }
  void SetLogin(std::string_view s) { SetText(migration_offset::kLogin, kMigrationLoginCapacity, s); }
  std::string Password() const { return GetText(migration_offset::kPassword, kMigrationPasswordCapacity); }
  void SetPassword(std::string_view s) { SetText(migration_offset::kPassword, kMigrationPasswordCapacity, s); }
  std::string Address() const { return GetText(migration_offset::kAddress, kMigrationAddressCapacity); }
  void SetAddress(std::string_view s) { SetText(migration_offset::kAddress, kMigrationAddressCapacity, s); }
  uint8_t Protocol() const { return GetByte(migration_offset::kProtocol); }
  void SetProtocol(uint8_t p) { SetByte(migration_offset::kProtocol, p); }
  uint8_t State() const { return GetByte(migration_offset::kState); }
  void SetState(uint8_t s) { SetByte(migration_offset::kState, s); }
  std::string Target() const { return GetText(migration_offset::kTarget, kMigrationTargetCapacity); }
  void SetTarget(std::string_view s) { SetText(migration_offset::kTarget, kMigrationTargetCapacity, s); }
  friend bool operator==(const MigrationRecord&, const MigrationRecord&) = default;
};
static_assert(sizeof(MigrationRecord) == kMigrationRecordSize);

// The 256 bytes of `record` as stored (password bytes scrambled).
std::string MigrationRecordStored(const MigrationRecord& record);
// The whole records of a "migrate.dat" content, plain, in file order. A
// tail shorter than a record is not read; a length byte larger than its
// field reads as the field's capacity (base/record.h).
std::vector<MigrationRecord> ParseMigrationFile(std::string_view content);

// The native path of "migrate.dat" / "migrate.err" in the configuration
// folder; "" when no configuration folder is set.
std::string MigrationFilePath();
std::string MigrationErrorPath();

// Appends `records` to "migrate.dat" (created, 0600, when missing) in one
// rewrite. False, the file unchanged, when a record has an empty login, the
// file cannot be read (other than missing) or cannot be replaced.
bool AppendMigrationRecords(std::span<const MigrationRecord> records);
// The first record whose login equals `login` ignoring ASCII case and whose
// password equals `password` exactly: true with it in `out`. False, `out`
// unchanged, for an empty login, a missing or unreadable file and no match.
bool FindMigrationRecord(std::string_view login, std::string_view password, MigrationRecord& out);
// Finds the record as FindMigrationRecord does and, under the same hold of
// lkGeneral, sets its State and Target and writes the list back; every
// other byte of the record (its Address among them) stays. True when a
// record was changed and the file replaced; `stored`, when given, then
// receives the record as it was before the change. False, nothing written,
// otherwise.
bool UpdateMigrationRecord(std::string_view login, std::string_view password, uint8_t state, std::string_view target,
                           MigrationRecord* stored = nullptr);

// The record of a line "login:password:target" (items trimmed; a target
// without "@" becomes login + "@" + target, cut to 126), State 1, Protocol
// 1 when setting 373 is 2. False when the login is empty.
bool MigrationRecordFromLine(std::string_view line, MigrationRecord& out);
// MigrationRecordFromLine, then appended to "migrate.dat". True when it
// FAILED (empty login, file not written); `rec` holds the record made.
bool AddMigrationAccount(std::string_view line, MigrationRecord& rec);

// Adds the account User:Password:Domain (Single) or every non-empty
// trimmed line of the text file `bulk_file` (one rewrite of the list for
// the whole file; a file that cannot be read adds nothing), then wakes the
// POP3 component (WM_WAKEUP, 2). Always true.
bool MigrateMessages(bool single, std::string_view user, std::string_view password, std::string_view domain,
                     std::string_view bulk_file);
// Checks logins on this server (CheckMigrationAccount): User and Password
// (Single, each cut to 255) or every line of `bulk_file` holding ":"
// (login item 0, password item 1, trimmed). True when any login failed or
// the file cannot be read; false when all succeeded (also for a file with
// no such line).
bool MigrateMessagesAccounts(bool single, std::string_view user, std::string_view password,
                             std::string_view bulk_file);
// The login check of `user` with `password` against this server's own host
// name (store::DefaultHostName, optionally "host:port"), by IMAP when
// setting 373 is 2, else POP3. The settings are only read: the migration
// server (setting 366) stays as it is. True when the login FAILED.
bool CheckMigrationAccount(std::string_view user, std::string_view password);
// Wakes the POP3 component (WM_WAKEUP, 1), then reads "migrate.dat": 1 when
// a record has State 0; 2 when every record has State 2 (also for no
// records or no readable file); otherwise wakes it again (WM_WAKEUP, 2)
// and answers 0.
uint8_t MigrationFinish();

// The migration statistics, a 40-byte wire block: five 32-bit counters
// (bytes 0-19), 4 reserved bytes, two day-number doubles (24, 32).
inline constexpr size_t kMigrationStatsSize = 40;
struct MigrationStats {
  int32_t accounts_migrated = 0;  // setting 375
  int32_t messages_migrated = 0;  // 376
  int32_t aliases_created = 0;    // 377
  int32_t accounts_created = 0;   // 378
  int32_t accounts_failed = 0;    // 379
  double reported_time = 0;       // 380, set only by the POP3 component
  double last_account_time = 0;   // 381
};
// The block of a reply of the POP3 component: its first 40 bytes, a shorter
// reply leaving the rest zero; longer replies are cut. Any bytes decode.
MigrationStats DecodeMigrationStats(std::span<const std::byte> reply);
std::array<std::byte, kMigrationStatsSize> EncodeMigrationStats(const MigrationStats& stats);
// The value a statistics setting (375 to 381) reports: a counter as it is;
// a time as its whole days toward zero, low 32 bits (NaN reads 0, infinite
// and huge values saturate). 0 for any other id.
uint32_t MigrationSettingValue(const MigrationStats& stats, int32_t id);

// The process's own counters.
MigrationStats MigrationStatsNow();
// MessagesMigrated + 1 (delivery of a first-download message).
void CountMigratedMessage();
// Back to zero (tests).
void ResetMigrationStatsForTest();

// Finishes a migration client thread's account (run mode kMigrate or
// kMigrateFinal; other modes do nothing). Reads the connection's remote
// account (login 796, password 1054, protocol 1050, target 64, id file
// 1312, download folder 1568) and its migration fields. kMigrate: picks
// the domain and aliases, sets the stored record's Target (State stays 1),
// logs, creates the account, moves the id file into the new mailbox as
// "migrateuidl.dat" and moves the downloaded messages into it. kMigrateFinal:
// State 2, logs, deletes the id file. True when kMigrate created the
// account. An account that cannot be created (alias taken, domain not
// served here, mailbox not nameable, record not written) is counted in
// AccountsFailed and reported in "migrate.err" and the log; its messages
// and id file stay.
bool FinishMigratedAccount(const net::ClientConnection& conn, net::RunMode mode);

// Appends "[TTTTTTTT] " + RFC 822 local time + " " + `text` (cut before a
// line feed, trimmed; the line at most 255 bytes) + CR LF to the migration
// log (setting 368; a relative name lies in the configuration folder).
// False when no log is set or the line was not written.
bool WriteMigrationLog(uint32_t thread_id, std::string_view text);
// Appends `text` + CR LF to "migrate.err". True when written.
bool AppendMigrationError(std::string_view text);

}  // namespace delivery
