// account_exports.h - the account exports of the flat interface: count,
// list, find, read, save, add and delete the accounts of a domain, convert
// single settings of an account record held by the caller, apply the
// account defaults, and write the account statistics report.
//
//   std::array<std::byte, 2848> rec{};
//   api::SetUserSettingImpl(rec.data(), 2848, 3, "john;j.doe", 10);   // aliases
//   api::SetUserSettingImpl(rec.data(), 2848, 33, "s3cret!", 7);      // password
//   int32_t r = api::AddUserImpl("example.com", rec.data(), 2848);   // 0, -1, -3 or -5
//   int32_t i = api::GetUserIndexImpl("Example.com", "j.doe");       // 0
//   int32_t n = api::GetUserSettingImpl(rec.data(), 2848, 2, buf, sizeof buf);  // full name
//
// Results as the flat interface gives them: -5 while the library is not
// initialised (checked first, by every function), -3 for a buffer or record
// length below its need (nothing is then written), -1 for an unknown domain
// or setting id, a refusal or a failed read or write. Domains are named as
// the domain exports name them (any letter case, cut to 255 bytes); accounts
// by their 0-based index in the domain's "users.cfg". Buffers belong to the
// caller; a null buffer counts as length 0; texts cross without terminator
// unless a function says so.
//
// Account type 6 exists only here: LoadUser reports a mailing list whose
// list-server byte (1030) is set as type 6, and SaveUser/AddUser store a
// type 6 as type 1 with that byte set to 1.
//
// Thread safety: every function may be called from any thread. AddUser,
// SaveUser and DeleteUser hold lkGeneral from their first check to their
// write, so two callers cannot both pass the checks for one alias and an
// index cannot move between the read and the delete. The reads take no lock
// (the store reads whole records). The setting conversions touch only the
// caller's record. Nothing throws.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/known_records.h"
#include "store/accounts/account_record.h"

namespace api {

inline constexpr int32_t kAccountRecordLength = static_cast<int32_t>(store::kUserRecordSize);

// The number of account records of `domain`; 0 when it has no "users.cfg";
// -1 for an unknown or null domain, and in storage mode 2 when the account
// database cannot answer (library missing, server gone): an outage is never
// reported as an empty domain.
int32_t GetUserCountImpl(const char* domain);

// The primary alias of every account, each followed by one zero byte, then
// one more zero byte ("\0" without accounts). The `length` bytes are zeroed
// before the text is copied; the result is the text's length; -3 (nothing
// written) when it is longer than `length`; -1 for an unknown domain. A read
// error part-way ends the list with what was read. With `serials`, the
// accounts' serials, in list order, are put there on success.
int32_t GetUserListImpl(const char* domain, char* buffer, int32_t length, std::vector<uint64_t>* serials = nullptr);

// The index of the first account of `domain` that has an alias in common
// with `alias` (a ";" list, cut to 255 bytes; case ignored); -1 for an
// unknown domain, a null alias or no such account.
// With `serial`, the found account's serial is put there, and the index is
// one whose record was read holding the alias: when another process moved
// the records between the look-up and the read, both are made again under
// one hold across processes; -1 (serial left as it was) when even then the
// record cannot be read holding it.
int32_t GetUserIndexImpl(const char* domain, const char* alias, uint64_t* serial = nullptr);

// Copies record `index` of `domain` into `buffer` (type 6 for a list
// server): 2848. -3 when `length` is below 2848; -1 for an unknown domain,
// an index outside the file or a record without aliases (`buffer` is then
// untouched). With `serial` the record copied is that account's: the one
// at `index` while it is, else the one the store finds by the serial
// wherever it is now (`index` may then be -1); -1 and `*gone` := true
// (when given) when there is none.
int32_t LoadUserImpl(const char* domain, int32_t index, void* buffer, int32_t length, const uint64_t* serial = nullptr,
                     bool* gone = nullptr);

// Overwrites record `index` of `domain` with the caller's 2848 bytes after
// the checks, all under one store::ConfigChange (across processes). With
// `serial` the record overwritten is that account's: the one at `index`
// while it is still that account, else the one found by its serial
// wherever it is now (a rename keeps it; a new account of its name is
// another); when none is, nothing is written (-1). With `loaded` (the record as the caller read it, in the
// interface's form) only the fields in which the caller's record differs
// from `loaded` are written onto the record as it is stored now
// (MergeAccountChanges): the others keep what another process saved
// meanwhile. Without, the whole record is written. The checks: aliases new
// to this record must be free in the domain (every kind), the alias list
// not empty and free of characters an address may not hold ("@" included),
// a user account's mailbox name valid and not giving the login of another
// account with the same password, its mailbox folder a relative path below
// the mail folder (completed with the default and a
// trailing "\" when empty), and, with the password rules on, its password
// acceptable. 0 stored, `*saved_at` (when given) := the index written; -3
// `length` below 2848; -1 unknown domain, a negative index without a
// serial, an account that is gone (`*gone` := true when given), a refusal
// or a failed write (the file is then unchanged). An index equal to the
// count appends: `*appended` (when given) := the new account's serial, at
// the end of the calling thread's positions. The
// caller's record is not changed. A load's mark (api/known_records.h)
// never reaches the store: its bytes are written as `loaded` has them, or
// as stored. The serial is the store's (store::WriteUserRecord).
int32_t SaveUserImpl(const char* domain, int32_t index, const void* record, int32_t length,
                     const store::UserRecord* loaded = nullptr, const uint64_t* serial = nullptr,
                     int32_t* saved_at = nullptr, bool* gone = nullptr, uint64_t* appended = nullptr);

// The flat GetUserCount, GetUserList, GetUserIndex, LoadUser, SaveUser,
// AddUser, DeleteUser and AuthenticateUser: the Impl functions with the
// positions each caller was told (api/told_positions.h) and the records
// this process handed out (api/known_records.h).
// - GetUserCount, GetUserList and GetUserIndex (and the start of an
//   enumeration, TellAccountPositions) tell the calling thread the
//   positions of the domain's accounts as they are. LoadUser, SaveUser and
//   DeleteUser by an index reach the account at that position of the list
//   the thread was told last (else the process), wherever other callers
//   and processes moved it since, and fail (-1, nothing changed) when it
//   is gone; an index past the told positions means the place as far past
//   the end now (nothing to load or delete; a save there appends, as at
//   the count). A process never told anything uses the places as they are.
//   The caller's own AddUser (and a SaveUser that appended) puts the new
//   account at the end of its positions, its own DeleteUser takes the
//   account out; a rename moves nothing (the serial stays).
// - LoadUser and AuthenticateUser (and APINextUser, MarkHandedOutAccount)
//   stamp a mark into the record's last kMarkSize bytes (reserved in every
//   kind) and keep the copy they gave: SaveUser of a record carrying the
//   mark saves that account (wherever it stands, renamed or not) and writes
//   only the fields changed since that copy, or since the same holder's
//   last save (so a value set back to an earlier one is a change). A record
//   without this process's mark is written whole at its index. A mark whose
//   copy this process no longer keeps (api/known_records.h says when: the
//   account deleted, or far older copies) makes SaveUser fail (-1, nothing
//   changed): the caller loads again.
int32_t GetUserCountExport(const char* domain);
int32_t LoadUserExport(const char* domain, int32_t index, void* buffer, int32_t length);
int32_t SaveUserExport(const char* domain, int32_t index, const void* record, int32_t length);
int32_t AddUserExport(const char* domain, const void* record, int32_t length);
int32_t GetUserIndexExport(const char* domain, const char* alias);
int32_t GetUserListExport(const char* domain, char* buffer, int32_t length);
int32_t DeleteUserExport(const char* domain, int32_t index);
int32_t AuthenticateUserExport(const char* user, const char* password, const char* ip, int32_t* domain_index,
                               void* buffer, int32_t length);
// Tells this thread the positions of `domain`'s accounts now (the start of
// an enumeration).
void TellAccountPositions(std::string_view domain);
// Marks the 2848-byte record at `buffer`, an account of `domain` (a name)
// handed to a caller (APINextUser).
void MarkHandedOutAccount(std::string_view domain, void* buffer);
// What this process keeps of the accounts it handed out (for tests).
KnownRecords::Counts KnownAccountCounts();
// The domain `name` (as the table holds it) was deleted, or renamed to
// `to`: what this process knows of its accounts is dropped, or follows.
void ForgetKnownAccounts(const std::string& name);
void MoveKnownAccounts(const std::string& from, const std::string& to);

// The caller's record `mine` made from `loaded` (both in the interface's
// form, type 6 for a list server), put onto `stored` (the record as it is
// stored now): every field in which `mine` differs from `loaded` comes from
// `mine`, every other from `stored`. Fields are the rows of the head and of
// the kind's table, with the bytes that several ids share split as the ids
// split them (the bits of the service switches and of the list options,
// the responder's mode and days, the two 16-bit halves of the inactivity
// field), a value kept in several rows as one (the send limit), and a text
// that several ids share item by item as those ids read and write it (the
// name and comment, the responder's file and period, the list's members,
// option text and subject and header lines); reserved bytes count as fields
// of their own. `stored` must be the account `loaded` is a copy of (found
// by its identity). When `mine` or `stored` is another kind than
// `loaded`, the result is `mine` whole.
store::UserRecord MergeAccountChanges(const store::UserRecord& loaded, const store::UserRecord& mine,
                                      const store::UserRecord& stored);

// Appends the caller's 2848 bytes as a new account of `domain` after the
// checks of SaveUser, every alias of the list counting as new. 0 stored,
// `*serial` (when given) := the new account's serial; -3 `length` below
// 2848; -1 unknown domain, a refusal or a failed write. The caller's record
// is not changed. The new account comes at the end of the positions the
// calling thread resolves indexes against (api/told_positions.h).
int32_t AddUserImpl(const char* domain, const void* record, int32_t length, uint64_t* serial = nullptr);

// Removes record `index` of `domain`; then, for a user account, its mailbox
// folder with everything in it. The mailbox is removed only when it lies
// strictly inside the domain's own mail folder, holds no configuration,
// and no remaining account of the domain uses it or a folder inside it;
// symbolic links are removed, never followed. 0 when the record was
// removed (whatever became of the mailbox); -1 for an unknown domain, a bad
// index or a failed removal (the mailbox is then kept). With `serial` the
// record removed is that account's, found as SaveUserImpl finds it; -1,
// nothing removed, when it is gone (`*gone` := true when given). On
// success `*deleted` (when given) := the removed account's serial, and the
// account leaves the positions the calling thread resolves indexes
// against.
int32_t DeleteUserImpl(const char* domain, int32_t index, const uint64_t* serial = nullptr, bool* gone = nullptr,
                       uint64_t* deleted = nullptr);

// Puts setting `id` of the caller's record into `buffer` by the conversions
// of the value marshalling (texts without terminator). The bytes written; -3
// `record_length` below 2848 or `length` too small (nothing written); -1 an
// id that is not an account setting.
int32_t GetUserSettingImpl(const void* record, int32_t record_length, int32_t id, void* buffer, int32_t length);

// Takes setting `id` of the caller's record from the `length` bytes at
// `value` (texts trimmed and cut to the field). 0; -3 `record_length` below
// 2848; -1 an id that is not an account setting (the record is unchanged).
int32_t SetUserSettingImpl(void* record, int32_t record_length, int32_t id, const void* value, int32_t length);

// ApplyUserDefaults with no domain.
int32_t SetUserDefaultsImpl(void* record, int32_t record_length, uint8_t force);

// Applies "default.ini" to the caller's account record when `force` is set
// or the account-defaults setting (id 77) is on: the domain's own file in its
// configuration folder when `domain` is not empty and has one, else the
// configuration folder's. 2848 applied (also when no file exists); 0 not
// applied (the record unchanged); -3 `record_length` below 2848.
int32_t ApplyUserDefaults(std::string_view domain, void* record, int32_t record_length, bool force);

// Decides a login (store::AuthenticateAccount with a plain password, no
// challenge, the account cache, the domain not required). `user`,
// `password` and `ip` are cut to 255 bytes; null counts as empty. 2848: the
// account's record is copied to `buffer` and `*domain_index` set to its
// domain's index (-1 when that is no longer in the table; not set for a
// null pointer). -3 when `length` is below 2848 or `buffer` is null (nothing
// checked); -1 refused, after the failed-login wait (`buffer` and
// `*domain_index` untouched).
int32_t AuthenticateUserImpl(const char* user, const char* password, const char* ip, int32_t* domain_index,
                             void* buffer, int32_t length);

// The password rules (store::CheckPasswordRules) for `password` of the
// account with address or mailbox `alias` and alias list `alias_list`, each
// cut to 255 bytes (null counts as empty): 1 acceptable or the rules
// (setting 155) off; 0 refused.
int32_t CheckPasswordPolicyImpl(const char* password, const char* alias, const char* alias_list);

// Writes the account statistics report of the period `from` to `to`
// ("yyyy/mm/dd") for the domains and accounts that `filter` selects to
// `out_file`: per account totals, or with `per_day` one line a day. 0
// written; -1 the file could not be written; -3 `out_file` null. Null texts
// count as empty.
int32_t GetUserStatImpl(const char* from, const char* to, const char* filter, const char* out_file, bool per_day);

// ---------------------------------------------------------------------------
// The account setting ids.
//
// An id reaches one place of the record whatever byte 0 says: the ids of
// the kinds do not collide, so one map covers all of them. Most ids are one
// row of the record's field tables (store/accounts/account_record.h) and convert by
// the row's kind; the others read part of a field (a list item, a 16-bit
// half, some bits) or more than one field.

enum class UserAccess : uint8_t {
  kField,        // the row, by its kind
  kNameFirst,    // item 0 of the ";" text; set: item 0 of the value, ";", the old rest
  kFirstItem,    // item 0 of the ";" text; set: the value, ";", the old rest
  kRestItems,    // the text from item 1 on; set: the old item 0, ";", the value
  kWholeRecord,  // the whole record as a compressed record text
  kLowWord,      // the low 16 bits of the 32-bit row
  kHighWord,     // the high 16 bits of the 32-bit row
  kPassword,     // the masked password; set: the text
  kLowBits,      // integer: bits 0-1 of the byte
  kHighBits,     // integer: bits 2-7 of the byte, shifted down
  kBitSet,       // Boolean: `bit` is set; set: true sets it
  kBitClear,     // Boolean: `bit` is clear (a service switched on); set: true clears it
  kBitValue,     // integer: the byte and `bit` (0 or the bit's value); set: true sets it
  kPeriodFrom,   // item 0 of item 1 split at "-" (a date range)
  kPeriodTo,     // item 1 of item 1 split at "-"
  kSendLimit,    // the 32-bit limit kept as two 16-bit words (high row, low word at 1024)
  kBarFirst,     // item 0 split at byte 255 (when present) or "|"
  kBarRest,      // item 1 (the rest) split the same way; set joins with "|"
};

// How a value of the id reads at the interface.
enum class UserValueKind : uint8_t { kText, kInteger, kBoolean, kDate, kRecordText };

// The rows hold copies of the field rows rather than pointers into the
// tables: GCC's undefined-behaviour sanitizer does not let a constant
// expression compare the address of a static object with null, and every
// check below is a constant expression.
struct UserSettingRow {
  int32_t id;
  UserAccess access;
  base::FieldDef field;   // the row holding the bytes; for the whole record the 2848 bytes
  uint8_t bit;            // the bit of the bit accesses
  int16_t kind;           // the account kind the id belongs to; -1 every kind
  std::string_view name;  // the field's name, or the part's own name
};

namespace user_settings_detail {

using base::FieldDef;
using base::FieldKind;

// What a row names when its table has no row of the id (the checks below
// then fail).
inline constexpr FieldDef kNoField = {0, FieldKind::kRaw, 0, -1, ""};
inline constexpr FieldDef kWholeRecordField = {0, FieldKind::kRaw, static_cast<uint32_t>(store::kUserRecordSize), -1,
                                               "Record"};

constexpr FieldDef Row(std::span<const FieldDef> table, int32_t id) {
  for (const FieldDef& f : table) {
    if (f.id == id) return f;
  }
  return kNoField;
}

constexpr UserSettingRow Plain(std::span<const FieldDef> table, int16_t kind, int32_t id) {
  const FieldDef f = Row(table, id);
  return {id, UserAccess::kField, f, 0, kind, f.name};
}
constexpr UserSettingRow Part(std::span<const FieldDef> table, int16_t kind, int32_t id, UserAccess access,
                              int32_t field_id, std::string_view name, uint8_t bit = 0) {
  return {id, access, Row(table, field_id), bit, kind, name};
}

constexpr std::span<const FieldDef> kHead = store::kAccountHeadFields;
constexpr std::span<const FieldDef> kUser = store::kUserAccountFields;
constexpr std::span<const FieldDef> kList = store::kMailingListFields;
constexpr std::span<const FieldDef> kExec = store::kExecutableFields;
constexpr std::span<const FieldDef> kNote = store::kNotificationFields;
constexpr std::span<const FieldDef> kRoute = store::kRouteFields;
constexpr std::span<const FieldDef> kCat = store::kCatalogFields;
constexpr int16_t kAll = -1;
constexpr int16_t kU = store::kUserAccount, kL = store::kMailingList, kE = store::kExecutableAccount,
                  kN = store::kNotificationAccount, kR = store::kRouteAccount, kC = store::kCatalogAccount;

}  // namespace user_settings_detail

// Every account setting id, in rising order.
inline constexpr auto kUserSettingRows = [] {
  using namespace user_settings_detail;
  using A = UserAccess;
  std::array<UserSettingRow, 145> rows = {{
      // Common head.
      Plain(kHead, kAll, 0),
      Plain(kHead, kAll, 1),
      Part(kHead, kAll, 2, A::kNameFirst, 2, "FullName"),
      Plain(kHead, kAll, 3),
      Plain(kHead, kAll, 4),
      Part(kHead, kAll, 5, A::kRestItems, 2, "Comment"),
      {6, A::kWholeRecord, kWholeRecordField, 0, kAll, "Record"},
      // User account.
      Plain(kUser, kU, 16),
      Plain(kUser, kU, 17),
      Plain(kUser, kU, 18),
      Plain(kUser, kU, 19),
      Plain(kUser, kU, 22),
      Part(kUser, kU, 23, A::kLowWord, 23, "ExpiresIfInactiveLow"),
      Plain(kUser, kU, 24),
      Plain(kUser, kU, 25),
      Plain(kUser, kU, 26),
      Plain(kUser, kU, 27),
      Plain(kUser, kU, 30),
      Plain(kUser, kU, 31),
      Plain(kUser, kU, 32),
      Part(kUser, kU, 33, A::kPassword, 33, "Password"),
      Plain(kUser, kU, 34),
      Plain(kUser, kU, 36),
      Plain(kUser, kU, 37),
      Plain(kUser, kU, 38),
      Plain(kUser, kU, 39),
      Plain(kUser, kU, 40),
      Part(kUser, kU, 42, A::kLowBits, 42, "RespondMode"),
      Part(kUser, kU, 43, A::kBitSet, 43, "LocalMailOnly", 0x01),
      Plain(kUser, kU, 44),
      Plain(kUser, kU, 45),
      Part(kUser, kU, 46, A::kFirstItem, 46, "RespondWithFile"),
      Plain(kUser, kU, 47),
      Plain(kUser, kU, 48),
      Plain(kUser, kU, 49),
      Plain(kUser, kU, 50),
      Plain(kUser, kU, 51),
      Plain(kUser, kU, 52),
      Plain(kUser, kU, 53),
      Plain(kUser, kU, 54),
      Plain(kUser, kU, 55),
      Plain(kUser, kU, 57),
      Part(kUser, kU, 58, A::kSendLimit, 58, "NumberSendLimit"),
      Plain(kUser, kU, 59),
      Plain(kUser, kU, 60),
      Plain(kUser, kU, 61),
      Plain(kUser, kU, 62),
      Plain(kUser, kU, 63),
      Plain(kUser, kU, 64),
      Part(kUser, kU, 65, A::kHighWord, 23, "ExpiresIfInactiveDays"),
      Part(kUser, kU, 66, A::kHighBits, 42, "RespondPeriodDays"),
      Plain(kUser, kU, 67),
      Part(kUser, kU, 68, A::kPeriodFrom, 46, "RespondFromDate"),
      Part(kUser, kU, 69, A::kBitClear, 43, "ServicesAccessSMTP", 0x02),
      Part(kUser, kU, 70, A::kBitClear, 43, "ServicesAccessPOP3IMAP", 0x04),
      Part(kUser, kU, 71, A::kBitClear, 43, "ServicesAccessWebMail", 0x10),
      Part(kUser, kU, 72, A::kBitClear, 43, "ServicesAccessInstantAntiSpam", 0x20),
      Part(kUser, kU, 73, A::kBitClear, 43, "ServicesAccessChallengeResponse", 0x80),
      Part(kUser, kU, 74, A::kBitClear, 43, "ServicesAccessIM", 0x08),
      Part(kUser, kU, 75, A::kBitClear, 43, "ServicesAccessCalendar", 0x40),
      Part(kUser, kU, 76, A::kPeriodTo, 46, "RespondToDate"),
      Plain(kUser, kU, 77),
      // Executable.
      Plain(kExec, kE, 80),
      Plain(kExec, kE, 81),
      Plain(kExec, kE, 82),
      Plain(kExec, kE, 83),
      Plain(kExec, kE, 84),
      // Mailing list.
      Plain(kList, kL, 112),
      Plain(kList, kL, 113),
      Plain(kList, kL, 114),
      Part(kList, kL, 115, A::kFirstItem, 115, "ListMembers"),
      Plain(kList, kL, 116),
      Plain(kList, kL, 117),
      Part(kList, kL, 118, A::kFirstItem, 118, "ListOption1032"),
      Plain(kList, kL, 119),
      Plain(kList, kL, 120),
      Plain(kList, kL, 121),
      Plain(kList, kL, 122),
      Plain(kList, kL, 123),
      Plain(kList, kL, 124),
      Plain(kList, kL, 125),
      Plain(kList, kL, 126),
      Plain(kList, kL, 127),
      Plain(kList, kL, 128),
      Plain(kList, kL, 129),
      Plain(kList, kL, 130),
      Plain(kList, kL, 131),
      Plain(kList, kL, 132),
      Part(kList, kL, 133, A::kBarFirst, 133, "ListSubjectPrefix"),
      Plain(kList, kL, 134),
      Plain(kList, kL, 135),
      Plain(kList, kL, 136),
      Plain(kList, kL, 137),
      Plain(kList, kL, 138),
      Plain(kList, kL, 139),
      Plain(kList, kL, 140),
      Plain(kList, kL, 141),
      Plain(kList, kL, 142),
      Part(kList, kL, 143, A::kBitValue, 143, "ListFlag2461Bit0", 0x01),
      Plain(kList, kL, 144),
      Plain(kList, kL, 145),
      Part(kList, kL, 146, A::kBitSet, 146, "ListPersonalised", 0x01),
      Part(kList, kL, 147, A::kBitClear, 146, "ListAllowWhitelist", 0x04),
      Part(kList, kL, 148, A::kBitClear, 146, "ListAllowBlacklist", 0x02),
      Part(kList, kL, 149, A::kFirstItem, 115, "ListMemberText"),
      Part(kList, kL, 150, A::kRestItems, 115, "ListMembersRest"),
      Part(kList, kL, 151, A::kRestItems, 118, "ListOption1032Rest"),
      Part(kList, kL, 152, A::kBarRest, 133, "ListHeaderLines"),
      Part(kList, kL, 153, A::kBitValue, 143, "ListFlag2461Bit1", 0x02),
      Part(kList, kL, 154, A::kBitClear, 146, "ListAllowVacation", 0x08),
      // Notification.
      Plain(kNote, kN, 160),
      Plain(kNote, kN, 161),
      Plain(kNote, kN, 162),
      Plain(kNote, kN, 163),
      Plain(kNote, kN, 164),
      Plain(kNote, kN, 165),
      Plain(kNote, kN, 166),
      Plain(kNote, kN, 167),
      Plain(kNote, kN, 168),
      Plain(kNote, kN, 169),
      Plain(kNote, kN, 170),
      Plain(kNote, kN, 171),
      Plain(kNote, kN, 172),
      Plain(kNote, kN, 173),
      Plain(kNote, kN, 174),
      Plain(kNote, kN, 175),
      Plain(kNote, kN, 176),
      Plain(kNote, kN, 177),
      Plain(kNote, kN, 178),
      Plain(kNote, kN, 179),
      // Route.
      Plain(kRoute, kR, 192),
      Plain(kRoute, kR, 193),
      Plain(kRoute, kR, 194),
      Plain(kRoute, kR, 195),
      Plain(kRoute, kR, 196),
      Plain(kRoute, kR, 197),
      Plain(kRoute, kR, 198),
      Plain(kRoute, kR, 199),
      // Catalog.
      Plain(kCat, kC, 208),
      Plain(kCat, kC, 209),
      Plain(kCat, kC, 210),
      Plain(kCat, kC, 211),
      Plain(kCat, kC, 212),
      Plain(kCat, kC, 213),
      Plain(kCat, kC, 214),
  }};
  return rows;
}();

namespace user_settings_detail {

// The id ranges of the account settings: 145 ids.
struct IdRange {
  int32_t first, last;
};
inline constexpr IdRange kIdRanges[] = {{0, 6},   {16, 19}, {22, 27},   {30, 34},   {36, 40},   {42, 55},
                                        {57, 77}, {80, 84}, {112, 154}, {160, 179}, {192, 199}, {208, 214}};
inline constexpr int32_t kMaxId = 214;

constexpr bool InRanges(int32_t id) {
  for (const IdRange& r : kIdRanges) {
    if (id >= r.first && id <= r.last) return true;
  }
  return false;
}

// Every id of the ranges has exactly one row, the rows rise, and no row
// lies outside the ranges.
constexpr bool EveryIdOnce() {
  int32_t ids = 0;
  for (int32_t id = 0; id <= kMaxId; ++id) {
    int n = 0;
    for (const UserSettingRow& r : kUserSettingRows) n += r.id == id;
    if (n != (InRanges(id) ? 1 : 0)) return false;
    ids += n;
  }
  for (size_t i = 1; i < kUserSettingRows.size(); ++i) {
    if (kUserSettingRows[i].id <= kUserSettingRows[i - 1].id) return false;
  }
  return ids == static_cast<int32_t>(kUserSettingRows.size());
}

// Every row but the whole record's names a field of the tables; a plain row
// the field whose own id it is; a bit row a byte field and a bit.
constexpr bool RowsHaveFields() {
  for (const UserSettingRow& r : kUserSettingRows) {
    if (r.access == UserAccess::kWholeRecord) {
      if (r.field.capacity != store::kUserRecordSize) return false;
      continue;
    }
    if (r.field.id < 0 || r.name.empty()) return false;
    if (r.access == UserAccess::kField && r.field.id != r.id) return false;
    const bool bits = r.access == UserAccess::kBitSet || r.access == UserAccess::kBitClear ||
                      r.access == UserAccess::kBitValue || r.access == UserAccess::kLowBits ||
                      r.access == UserAccess::kHighBits;
    if (bits && r.field.kind != FieldKind::kByte) return false;
    if ((r.access == UserAccess::kBitSet || r.access == UserAccess::kBitClear || r.access == UserAccess::kBitValue) &&
        (r.bit == 0 || (r.bit & (r.bit - 1)) != 0)) {
      return false;
    }
    const bool text = r.access == UserAccess::kNameFirst || r.access == UserAccess::kFirstItem ||
                      r.access == UserAccess::kRestItems || r.access == UserAccess::kPeriodFrom ||
                      r.access == UserAccess::kPeriodTo || r.access == UserAccess::kBarFirst ||
                      r.access == UserAccess::kBarRest || r.access == UserAccess::kPassword;
    if (text && r.field.kind != FieldKind::kShortText) return false;
    if ((r.access == UserAccess::kLowWord || r.access == UserAccess::kHighWord) && r.field.kind != FieldKind::kUInt32) {
      return false;
    }
  }
  return true;
}

// Every row of the tables that carries an id is reached by that id.
constexpr bool TablesCovered(std::span<const FieldDef> table) {
  for (const FieldDef& f : table) {
    if (f.id < 0) continue;
    bool found = false;
    // Id 58 spans two rows; its setting row holds the first.
    for (const UserSettingRow& r : kUserSettingRows) {
      found = found || (r.id == f.id && (r.field.offset == f.offset || r.access == UserAccess::kSendLimit));
    }
    if (!found) return false;
  }
  return true;
}

static_assert(EveryIdOnce(), "every account setting id is mapped exactly once");
static_assert(RowsHaveFields(), "every account setting row reaches a field of its kind");
static_assert(TablesCovered(kHead) && TablesCovered(kUser) && TablesCovered(kList) && TablesCovered(kExec) &&
                  TablesCovered(kNote) && TablesCovered(kRoute) && TablesCovered(kCat),
              "every field row with an id is reached by it");

}  // namespace user_settings_detail

namespace user_settings_detail {
// Row number of each id from 0 to kMaxId, -1 for none.
inline constexpr auto kRowOfId = [] {
  std::array<int16_t, kMaxId + 1> at{};
  for (int16_t& a : at) a = -1;
  for (size_t i = 0; i < kUserSettingRows.size(); ++i) {
    at[static_cast<size_t>(kUserSettingRows[i].id)] = static_cast<int16_t>(i);
  }
  return at;
}();
}  // namespace user_settings_detail

// The row of account setting `id`, or nullptr. The pointer is into a static
// table and stays valid for ever.
constexpr const UserSettingRow* FindUserSetting(int32_t id) {
  if (id < 0 || id > user_settings_detail::kMaxId) return nullptr;
  const int16_t at = user_settings_detail::kRowOfId[static_cast<size_t>(id)];
  return at < 0 ? nullptr : &kUserSettingRows[static_cast<size_t>(at)];
}

// How values of the row read: from the access, and for a plain row from the
// field's kind.
constexpr UserValueKind ValueKindOf(const UserSettingRow& row) {
  switch (row.access) {
    case UserAccess::kField:
      switch (row.field.kind) {
        case base::FieldKind::kShortText:
        case base::FieldKind::kZText:
        case base::FieldKind::kRaw: return UserValueKind::kText;
        case base::FieldKind::kBool: return UserValueKind::kBoolean;
        case base::FieldKind::kDouble: return UserValueKind::kDate;
        default: return UserValueKind::kInteger;
      }
    case UserAccess::kWholeRecord: return UserValueKind::kRecordText;
    case UserAccess::kBitSet:
    case UserAccess::kBitClear: return UserValueKind::kBoolean;
    case UserAccess::kLowWord:
    case UserAccess::kHighWord:
    case UserAccess::kLowBits:
    case UserAccess::kHighBits:
    case UserAccess::kBitValue:
    case UserAccess::kSendLimit: return UserValueKind::kInteger;
    default: return UserValueKind::kText;
  }
}

}  // namespace api
