// remote_accounts.h - the remote accounts of "remote.cfg".
//
// A remote account is a mailbox on another server that the POP3 component
// downloads on its own schedule. "remote.cfg" in the configuration folder
// holds them as a sequence of 1828-byte records, each scrambled whole with
// start index 0; an account is addressed by its 0-based place in the file.
//
//   store::RemoteAccountRecord ra;
//   ra.SetText(store::remote_offset::kAccountName, 63, "backup box");
//   store::WriteRemoteAccount(ra, -1);                  // appends
//   int32_t n = store::ReadRemoteAccount(ra, 0);        // count; record 0 read
//   store::DeleteRemoteAccountRecord(0);                // and its work files
//
// Policies:
// - Every change reads the file, places the record and rewrites the whole
//   file through base::ReplaceFile (temporary file, flush, rename) under one
//   ConfigChangeHold (store/config/config_hold.h: across processes too, so no
//   other process's change is lost): a crash leaves the old
//   or the new file, never a torn one. The file holds passwords: it is
//   written 0600 whatever mode an older one had. A file whose size is not a
//   multiple of 1828 is damaged (its last record was cut, or bytes were
//   added): readers count its whole records only (the damage noted,
//   base/failure_note.h), and no write or delete changes it (each fails
//   with the damage noted) until RepairRemoteAccountsFile sets the cut
//   bytes aside.
// - After every write or delete, whatever its outcome and after the lock is
//   left, the POP3 component gets WM_SERVERCOMMAND (1280) with 0, 0.
// - A deleted account's work files (its base name and the base name with
//   ".hdr", ".dom" and ".rt") are unlinked only after the new "remote.cfg"
//   is in place, only as plain files (never a folder, a link is removed
//   itself), where WorkFilePath puts them: a relative base name inside the
//   configuration folder, an absolute one where it names.
// - Nothing here logs; a record's password is never written anywhere but
//   "remote.cfg".
// - Thread safety: every function may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/files/record_file.h"
#include "base/record.h"
#include "base/result.h"
#include "store/config/schedule_record.h"

namespace store {

inline constexpr size_t kRemoteAccountSize = 1828;
inline constexpr std::string_view kRemoteAccountsFile = "remote.cfg";

// Setting ids of the remote-account interface: 224 to 247 fields, 246 the
// schedule block, 248 the whole record as a compressed text (no field).
inline constexpr int32_t kRemoteScheduleId = 246;
inline constexpr int32_t kRemoteWholeRecordId = 248;

namespace remote_offset {
inline constexpr uint32_t kAccountName = 0;
inline constexpr uint32_t kSchedule = 256;
inline constexpr uint32_t kRemoteUser = 796;
inline constexpr uint32_t kFindRecipients = 924;  // byte, passed on to delivery
inline constexpr uint32_t kRemotePassword = 1054;
inline constexpr uint32_t kLocalDomain = 1182;
inline constexpr uint32_t kDeleteAfterDays = 1274;   // 16-bit, 0 = never
inline constexpr uint32_t kDeleteAllAtCount = 1276;  // 16-bit, 0 = never
// How a download connects: 0 plain, TLS where the server offers STLS or
// STARTTLS; 1 TLS from the first byte; 2 plain, no TLS (the migration's
// login check). Other values count as 0.
inline constexpr uint32_t kConnectionMode = 1269;
// The record's serial (store/config/record_serial.h): the first 8 of the
// 23 reserved bytes at 1246.
inline constexpr uint32_t kSerial = 1246;
inline constexpr uint32_t kUseApop = 1310;        // bool
inline constexpr uint32_t kLeaveOnServer = 1311;  // bool
inline constexpr uint32_t kWorkFileBase = 1312;
inline constexpr uint32_t kDownloadTarget = 1568;
}  // namespace remote_offset

// Every byte of the record, in offset order.
inline constexpr base::FieldDef kRemoteAccountFields[] = {
    {0, base::FieldKind::kShortText, 63, 224, "AccountName"},
    {64, base::FieldKind::kShortText, 191, 225, "DefaultRecipients"},
    {256, base::FieldKind::kRaw, kScheduleSize, kRemoteScheduleId, "AccountSchedule"},
    {540, base::FieldKind::kShortText, 255, 226, "RASetting226"},
    {796, base::FieldKind::kShortText, 127, 227, "RemoteUser"},
    {924, base::FieldKind::kBool, 1, 228, "FindRecipients"},
    {925, base::FieldKind::kShortText, 63, 229, "ExtraRecipients"},
    {989, base::FieldKind::kShortText, 60, 230, "NameMatchAddress"},
    {1050, base::FieldKind::kBool, 1, 245, "KeepFolders"},
    {1051, base::FieldKind::kBool, 1, 231, "NoReceivedSearch"},
    {1052, base::FieldKind::kBool, 1, 232, "HeaderSearch"},
    {1053, base::FieldKind::kBool, 1, 233, "NoNameLookup"},
    {1054, base::FieldKind::kShortText, 127, 234, "RemotePassword"},
    {1182, base::FieldKind::kShortText, 63, 235, "LocalDomain"},
    {1246, base::FieldKind::kRaw, 23, -1, "Reserved1246"},
    {1269, base::FieldKind::kByte, 1, 247, "RASetting247"},
    {1270, base::FieldKind::kBool, 1, 236, "FirstLocalReceived"},
    {1271, base::FieldKind::kBool, 1, 237, "DomainMapFile"},
    {1272, base::FieldKind::kBool, 1, 238, "RewriteRulesFile"},
    {1273, base::FieldKind::kBool, 1, 239, "SkipDuplicateIds"},
    {1274, base::FieldKind::kUInt16, 2, 240, "DeleteAfterDays"},
    {1276, base::FieldKind::kUInt16, 2, 241, "DeleteAllAtCount"},
    {1278, base::FieldKind::kRaw, 32, -1, "Reserved1278"},
    {1310, base::FieldKind::kBool, 1, 242, "UseAPOP"},
    {1311, base::FieldKind::kBool, 1, 243, "LeaveOnServer"},
    {1312, base::FieldKind::kShortText, 255, 244, "WorkFileBase"},
    {1568, base::FieldKind::kShortText, 255, -1, "DownloadTarget"},
    {1824, base::FieldKind::kRaw, 4, -1, "Reserved1824"},
};
static_assert(base::FieldsFit(kRemoteAccountFields, kRemoteAccountSize));

class RemoteAccountRecord : public base::FixedRecord<kRemoteAccountSize> {
 public:
  // The row with setting id `id`, or nullptr (248 has no row).
  static constexpr const base::FieldDef* FieldById(int32_t id) { return base::FindFieldById(kRemoteAccountFields, id); }
  // The serial the record stores (bytes 1246-1253); 0 when none.
  uint64_t StoredSerial() const;
  void SetStoredSerial(uint64_t serial);
  // The account's serial: the stored one, else the one derived from its
  // name and work-file base (an account written before serials).
  uint64_t Serial() const;

  friend bool operator==(const RemoteAccountRecord&, const RemoteAccountRecord&) = default;
};
static_assert(RemoteAccountRecord::FieldById(235)->offset + 64 == remote_offset::kSerial &&
                  remote_offset::kSerial + 8 <= RemoteAccountRecord::FieldById(247)->offset,
              "the serial lies in the reserved bytes at 1246");

// The named offsets agree with the table.
static_assert(RemoteAccountRecord::FieldById(228)->offset == remote_offset::kFindRecipients);
static_assert(RemoteAccountRecord::FieldById(240)->offset == remote_offset::kDeleteAfterDays);
static_assert(RemoteAccountRecord::FieldById(241)->offset == remote_offset::kDeleteAllAtCount);
static_assert(RemoteAccountRecord::FieldById(242)->offset == remote_offset::kUseApop);
static_assert(RemoteAccountRecord::FieldById(243)->offset == remote_offset::kLeaveOnServer);
static_assert(RemoteAccountRecord::FieldById(247)->offset == remote_offset::kConnectionMode);

// The number of whole records in the content of a "remote.cfg".
size_t RemoteAccountCount(std::string_view file);
// Record `index` of a "remote.cfg" content, unscrambled into `out`. False,
// `out` untouched, when there is no whole record at `index`.
bool RemoteAccountAt(std::string_view file, int32_t index, RemoteAccountRecord& out);
// The record as stored: its bytes scrambled.
std::string RemoteAccountStored(const RemoteAccountRecord& record);
// The work-file names of `record` as it names them: none for an empty base
// name, else the base name and the base name with ".hdr", ".dom", ".rt".
std::vector<std::string> RemoteAccountWorkFiles(const RemoteAccountRecord& record);

// The file a work-file name of a remote account stands for, stored form:
// "" for ""; an absolute name (native form starting with "/") is kept as
// the administrator gave it, separators normalised; a relative one lies in
// the configuration folder (ConfigFilePath). kUnsafePath for a NUL byte or
// an empty, "." or ".." component of an absolute name, and for whatever
// ConfigFilePath refuses. Every reader and writer of the work files (the
// client threads, download delivery, the deletion here) resolves names
// through this one function.
base::Result<std::string> WorkFilePath(std::string_view name);

// The index of another record of the "remote.cfg" content `file` than
// `index` (-1: none, a new record) whose work file is the one `record`
// names (the same file by WorkFilePath; an empty name is nobody's), or -1
// when no other record names it. A work file belongs to one account: its
// ids would be taken for the other's.
int32_t WorkFileNameUsedBy(std::string_view file, const RemoteAccountRecord& record, int32_t index);
// The same against the "remote.cfg" in place (-1 when it cannot be read).
int32_t WorkFileNameUsedBy(const RemoteAccountRecord& record, int32_t index);

// The number of records in "remote.cfg" (0 when it is missing or cannot be
// read); when `index` names one of them it is read into `record`, which
// is otherwise left as it was. Takes no lock (the file is replaced whole).
int32_t ReadRemoteAccount(RemoteAccountRecord& record, int32_t index);
// The same, every record into `records` (in file order) at once.
int32_t ReadRemoteAccounts(std::vector<RemoteAccountRecord>& records);

// Puts what a caller changed onto the record as stored now: the caller
// made `mine` from `loaded`, `stored` is the record in the file. Every
// field in which `mine` differs from `loaded` is copied (the reserved runs
// as fields of their own); the schedule merges item by item
// (MergeScheduleChanges). False when the schedule's added items would make
// more than seven (`stored` then holds the rest of the merge).
bool MergeRemoteAccountChanges(const RemoteAccountRecord& loaded, const RemoteAccountRecord& mine,
                               RemoteAccountRecord& stored);

// Which account a change by index is for, and what its caller changed.
struct RemoteAccountTarget {
  // The account meant (by its serial): the one at the index while it is
  // that account, else the first record that is, wherever another
  // process's change moved it.
  const uint64_t* serial = nullptr;
  // The record as the caller read it: only the fields the caller changed
  // since are written (MergeRemoteAccountChanges). Without `serial` its
  // serial names the account.
  const RemoteAccountRecord* loaded = nullptr;
  // Set to true when the account meant is no longer in the file.
  bool* gone = nullptr;
  // Set to the serial the record was written with, and whether it was
  // appended.
  uint64_t* written_serial = nullptr;
  bool* appended = nullptr;
};

// Writes `record` at `index` (-1 or the count appends) under a
// ConfigChangeHold, then, with the lock released, tells the POP3 component.
// True with `*written_at` (when given) := the index the record now has;
// false, the file unchanged and `*written_at` untouched, for an index below
// -1 or past the end, when another record names the same work file
// (WorkFileNameUsedBy; `*used_by` := its index when given), when the file
// cannot be read or replaced, or when it is damaged (the damage noted as
// not stored). A missing file is created. With a
// `target` account the record written is that account's, found as
// RemoteAccountTarget says; false, nothing written, when it is gone, or
// when the merged changes do not fit. The serial is the file's: an append
// gives a new one, an overwrite keeps the record's (whatever `record`
// holds there).
bool WriteRemoteAccount(const RemoteAccountRecord& record, int32_t index, int32_t* written_at = nullptr,
                        int32_t* used_by = nullptr, const RemoteAccountTarget& target = {});
// Removes record `index`, then its work files. False, nothing changed, for
// an index outside the file or a file that cannot be read or replaced or
// is damaged (noted as for WriteRemoteAccount).
// With `serial` the record removed is that account's, found as
// WriteRemoteAccount finds it; false, nothing changed, when it is gone
// (`*gone` := true when given). `*removed` (when given) := the record
// removed.
bool DeleteRemoteAccountRecord(int32_t index, const uint64_t* serial = nullptr, bool* gone = nullptr,
                               RemoteAccountRecord* removed = nullptr);

// Sets the cut bytes of "remote.cfg" aside when its size is not a whole
// number of records (base::SetCutRecordAside under a ConfigChangeHold, as
// the writers take it): every whole record stays, bytes and place
// unchanged; the cut bytes go to "remote.cfg.cut" beside it (or the next
// free name), 0600; the POP3 component is told when the file changed. A
// whole file is left as it is (cut_bytes 0); kNotFound when there is none;
// other errors as SetCutRecordAside (the file then as it was).
base::Result<base::CutRecordAside> RepairRemoteAccountsFile();

}  // namespace store
