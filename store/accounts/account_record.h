// account_record.h - the 2848-byte account record of every account kind.
//
// One account of a domain: an entry of the domain's "users.cfg", the value
// the account-database library keeps, the buffer that crosses the flat
// interface and the record an automation object holds. Every kind (user,
// mailing list, executable, notification, route, catalog) has the same
// size; byte 0 tells the kind and the rest is read by the kind's table:
// kAccountHeadFields (bytes 0-515, every kind) plus one table per kind for
// bytes 516-2847. Bytes that no row of the head or of the record's kind
// covers are reserved: no field write touches them.
//
//   store::UserRecord rec;                         // 2848 zero bytes
//   rec.SetByte(store::user_offset::kAccountType, store::kUserAccount);
//   rec.SetText(store::user_offset::kAliases, 255, "john;j.doe");
//   std::string first = rec.PrimaryAlias();        // "john"
//   const base::FieldDef* f = store::FindUserField(rec.Kind(), "mailboxfolder");
//   if (f != nullptr) rec.Set(*f, std::string("john"));
//
// Policies: the record is plain in memory (the stored form is scrambled by
// the account file). Numbers are little-endian through memcpy; texts are a
// length byte and a capacity, cut between UTF-8 characters on write with the
// bytes behind the text zeroed, clamped on read. Reserved bytes are never
// touched by a field write. The type is a value: copying it copies the 2848
// bytes; it is not synchronised. The field tables are constant data and the
// lookups are pure: safe from any thread; returned row pointers point into
// the static tables and stay valid for the life of the program.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/record.h"

namespace store {

inline constexpr size_t kUserRecordSize = 2848;

// Stored kinds (byte 0). A mailing list with its list-server byte set is
// reported as kListServer at the flat interface; kListServer is never stored.
enum AccountKind : uint8_t {
  kUserAccount = 0,
  kMailingList = 1,
  kExecutableAccount = 2,
  kNotificationAccount = 3,
  kRouteAccount = 4,
  kCatalogAccount = 5,
  kListServer = 6,
};

// Byte offsets of the fields the store itself acts on. The full tables of
// every kind (with setting ids and property names) are below.
namespace user_offset {
// Common head
inline constexpr uint32_t kAccountType = 0;    // 8-bit kind
inline constexpr uint32_t kAntiSpamIndex = 2;  // 16-bit
inline constexpr uint32_t kName = 4;           // text 254: full name ";" comment
inline constexpr uint32_t kServicesAccessAV = 259;
inline constexpr uint32_t kAliases = 260;  // text 255: ";" list, item 0 primary
// User account (kind 0)
inline constexpr uint32_t kMailbox = 516;            // text 127
inline constexpr uint32_t kAccountExpires = 645;     // bool
inline constexpr uint32_t kExpirationDate = 648;     // day number
inline constexpr uint32_t kXEnvelopeTo = 656;        // bool
inline constexpr uint32_t kExpiresIfInactive = 660;  // u32: high 16 bits = days
inline constexpr uint32_t kAuthMode = 664;           // 8-bit
inline constexpr uint32_t kMailboxType = 665;        // 8-bit: 0 files, 1/2 folder tree
inline constexpr uint32_t kDefaultFolder = 666;      // text 91
inline constexpr uint32_t kMaxMessageSize = 760;     // i32, KB
inline constexpr uint32_t kNoMailingList = 765;      // bool
inline constexpr uint32_t kSpamFolderMode = 766;     // 8-bit
inline constexpr uint32_t kEnvelopeMailbox = 769;    // bool: envelope lines instead of local delivery
inline constexpr uint32_t kDeleteAccountWhenExpired = 770;
inline constexpr uint32_t kNoLocalStorage = 771;     // bool: nothing stored, forwarding still done
inline constexpr uint32_t kPassword = 772;                // text 127
inline constexpr uint32_t kAuthModeValue = 900;           // text 116
inline constexpr uint32_t kNumberSendLimitHigh = 1018;    // u16
inline constexpr uint32_t kListGroupA = 1022;             // bool
inline constexpr uint32_t kNumberSendLimitLow = 1024;     // u16
inline constexpr uint32_t kMegabyteSendLimit = 1026;      // u16
inline constexpr uint32_t kMailboxFolder = 1028;          // text 127
inline constexpr uint32_t kQuotaWarningCopy = 1156;       // text 127
inline constexpr uint32_t kListGroupB = 1284;             // bool
inline constexpr uint32_t kLimitMailboxSize = 1285;       // bool
inline constexpr uint32_t kLimitMailboxSizeValue = 1288;  // i32, KB
inline constexpr uint32_t kRespondOnlyToDirect = 1292;    // bool
inline constexpr uint32_t kRespondWith = 1293;            // bits 0-1 mode, 2-7 days
inline constexpr uint32_t kServicesAccess = 1294;         // bits
inline constexpr uint32_t kForwardOnly = 1295;            // bool
inline constexpr uint32_t kForwardTo = 1296;              // text 255
inline constexpr uint32_t kRespondWithFile = 1552;        // text 127
inline constexpr uint32_t kRespondFrom = 1680;            // text 63
inline constexpr uint32_t kIncomingCopy = 1808;           // text 127
inline constexpr uint32_t kOutgoingCopy = 1936;           // text 127
inline constexpr uint32_t kValidityWarningFile = 2064;    // text 255
inline constexpr uint32_t kDeleteMailOlder = 2320;        // bool
inline constexpr uint32_t kDeleteMailOlderValue = 2324;   // i32
inline constexpr uint32_t kExtraForward = 2592;           // text 127
// Mailing list (kind 1)
inline constexpr uint32_t kListServer = 1030;  // bool
// Notification (kind 3), route (kind 4) and catalog (kind 5) side files
inline constexpr uint32_t kNotifyFilterFile = 1304;  // text 255
inline constexpr uint32_t kRouteFilterFile = 773;    // text 255
// Route account (kind 4)
inline constexpr uint32_t kRouteKind = 516;       // 8-bit: 0 address, 1 domain, 2 host, 3 discard, 4 again
inline constexpr uint32_t kRouteTarget = 517;     // text 255: address, domain or host
inline constexpr uint32_t kRouteAlsoQueue = 1286;  // bool
inline constexpr uint32_t kRouteHeader = 1287;    // text 255: route delivery reads it as a copy list
inline constexpr uint32_t kCatalogFile = 516;        // text 255
// Every kind: the record's serial (store/config/record_serial.h), 8 bytes
// of the range 2720-2847 that every kind reserves.
inline constexpr uint32_t kSerial = 2720;
}  // namespace user_offset

// Text capacities of the fields above that the store reads.
inline constexpr uint32_t kNameCapacity = 254;
inline constexpr uint32_t kAliasesCapacity = 255;
inline constexpr uint32_t kMailboxCapacity = 127;
inline constexpr uint32_t kDefaultFolderCapacity = 91;
inline constexpr uint32_t kPasswordCapacity = 127;
inline constexpr uint32_t kMailboxFolderCapacity = 127;
inline constexpr uint32_t kSideFileCapacity = 255;
inline constexpr uint32_t kQuotaWarningCopyCapacity = 127;
inline constexpr uint32_t kRespondFromCapacity = 63;
inline constexpr uint32_t kExtraForwardCapacity = 127;
inline constexpr uint32_t kRouteTargetCapacity = 255;
inline constexpr uint32_t kRouteHeaderCapacity = 255;

// The field tables, one row per field, in offset order. Kinds: 8-bit and
// bit fields kByte, Boolean kBool, 16-bit kUInt16, 32-bit kInt32 (kUInt32
// where unsigned), date kDouble, text[n] kShortText of capacity n. The id is
// the setting id of GetUserSetting/SetUserSetting, -1 where none reaches the
// field; where several ids reach one field (list items, 16-bit halves, bit
// groups) the row carries the first and the comment names the others, whose
// splitting belongs to the account-setting exports. Names are the property
// names. Reserved byte ranges have no row.

// Common head, bytes 0-515 of every kind (byte 1 reserved).
inline constexpr base::FieldDef kAccountHeadFields[] = {
    {0, base::FieldKind::kByte, 1, 0, "AccountType"},
    {2, base::FieldKind::kUInt16, 2, 1, "AntiSpamIndex"},
    {4, base::FieldKind::kShortText, 254, 2, "Name"},  // 2 item 0 (full name), 5 the rest (comment)
    {259, base::FieldKind::kBool, 1, 4, "ServicesAccessAV"},
    {260, base::FieldKind::kShortText, 255, 3, "Aliases"},  // 3 the whole ";" list
};

// User account (kind 0).
inline constexpr base::FieldDef kUserAccountFields[] = {
    {516, base::FieldKind::kShortText, 127, 16, "Mailbox"},
    {644, base::FieldKind::kByte, 1, 17, "Reserved644"},
    {645, base::FieldKind::kBool, 1, 18, "AccountExpires"},
    {648, base::FieldKind::kDouble, 8, 19, "ExpirationDate"},
    {656, base::FieldKind::kBool, 1, 60, "XEnvelopeTo"},
    {658, base::FieldKind::kBool, 1, 22, "Reserved658"},
    {660, base::FieldKind::kUInt32, 4, 23, "ExpiresIfInactive"},  // 23 low 16 bits, 65 high 16 bits (days)
    {664, base::FieldKind::kByte, 1, 24, "AuthMode"},
    {665, base::FieldKind::kByte, 1, 25, "MailboxType"},
    {666, base::FieldKind::kShortText, 91, 26, "DefaultFolder"},
    {760, base::FieldKind::kInt32, 4, 27, "MaxMessageSize"},
    {764, base::FieldKind::kBool, 1, 63, "SpamIndexEnabled"},
    {765, base::FieldKind::kBool, 1, 59, "NoMailingList"},
    {766, base::FieldKind::kByte, 1, 64, "SpamFolderMode"},
    {767, base::FieldKind::kByte, 1, 67, "Reserved767"},
    {769, base::FieldKind::kBool, 1, 30, "EnvelopeMailbox"},
    {770, base::FieldKind::kBool, 1, 31, "DeleteAccountWhenExpired"},
    {771, base::FieldKind::kBool, 1, 32, "NoLocalStorage"},
    {772, base::FieldKind::kShortText, 127, 33, "Password"},  // read through the password mask
    {900, base::FieldKind::kShortText, 116, 34, "AuthModeValue"},
    // Id 58 is the 32-bit send-count limit (high << 16) | low over both rows.
    {1018, base::FieldKind::kUInt16, 2, 58, "NumberSendLimitHigh"},
    {1022, base::FieldKind::kBool, 1, 36, "ListGroupA"},
    {1024, base::FieldKind::kUInt16, 2, 58, "NumberSendLimitLow"},
    {1026, base::FieldKind::kUInt16, 2, 57, "MegabyteSendLimit"},
    {1028, base::FieldKind::kShortText, 127, 37, "MailboxFolder"},
    {1156, base::FieldKind::kShortText, 127, 77, "QuotaWarningCopy"},
    {1284, base::FieldKind::kBool, 1, 38, "ListGroupB"},
    {1285, base::FieldKind::kBool, 1, 39, "LimitMailboxSize"},
    {1288, base::FieldKind::kInt32, 4, 40, "LimitMailboxSizeValue"},
    {1292, base::FieldKind::kBool, 1, 62, "RespondOnlyToDirect"},
    {1293, base::FieldKind::kByte, 1, 42, "RespondWith"},     // 42 bits 0-1 (mode), 66 bits 2-7 (days)
    {1294, base::FieldKind::kByte, 1, 43, "ServicesAccess"},  // 43 bit 0x01; 69-75 the other bits, inverted
    {1295, base::FieldKind::kBool, 1, 44, "ForwardOnly"},
    {1296, base::FieldKind::kShortText, 255, 45, "ForwardTo"},
    {1552, base::FieldKind::kShortText, 127, 46, "RespondWithFile"},  // 46 item 0; 68 and 76 item 1 (period)
    {1680, base::FieldKind::kShortText, 63, 61, "RespondFrom"},
    {1808, base::FieldKind::kShortText, 127, 47, "IncomingCopy"},
    {1936, base::FieldKind::kShortText, 127, 48, "OutgoingCopy"},
    {2064, base::FieldKind::kShortText, 255, 49, "ValidityWarningFile"},
    {2320, base::FieldKind::kBool, 1, 50, "DeleteMailOlder"},
    {2324, base::FieldKind::kInt32, 4, 51, "DeleteMailOlderValue"},
    {2328, base::FieldKind::kBool, 1, 52, "Reserved2328"},
    {2332, base::FieldKind::kInt32, 4, 53, "Reserved2332"},
    {2336, base::FieldKind::kShortText, 255, 54, "Reserved2336"},
    {2592, base::FieldKind::kShortText, 127, 55, "ExtraForward"},
};

// Mailing list (kind 1; with ListServer set reported as kind 6).
inline constexpr base::FieldDef kMailingListFields[] = {
    {516, base::FieldKind::kShortText, 255, 112, "ListOwner"},
    {772, base::FieldKind::kBool, 1, 113, "ListCopyToOwner"},
    {773, base::FieldKind::kByte, 1, 114, "ListArchive"},
    {774, base::FieldKind::kShortText, 255, 115, "ListMembers"},  // 115 and 149 item 0, 150 the rest
    {1030, base::FieldKind::kBool, 1, 116, "ListServer"},
    {1031, base::FieldKind::kBool, 1, 117, "ListCopyToSender"},
    {1032, base::FieldKind::kShortText, 255, 118, "ListOption1032"},  // 118 item 0, 151 the rest
    {1288, base::FieldKind::kByte, 1, 119, "ListMemberSource"},
    {1289, base::FieldKind::kShortText, 255, 120, "ListHeaderFile"},
    {1545, base::FieldKind::kShortText, 255, 121, "ListFooterFile"},
    {1801, base::FieldKind::kBool, 1, 122, "ListModerated"},
    {1802, base::FieldKind::kShortText, 127, 123, "ListPassword"},
    {1930, base::FieldKind::kBool, 1, 124, "ListOption1930"},
    {1931, base::FieldKind::kBool, 1, 125, "ListLimitSize"},
    {1932, base::FieldKind::kInt32, 4, 126, "ListMaxSize"},
    {1936, base::FieldKind::kByte, 1, 127, "ListSetHeaders"},
    {1937, base::FieldKind::kShortText, 127, 128, "ListHeaderValues"},
    {2065, base::FieldKind::kShortText, 255, 129, "ListOption2065"},
    {2321, base::FieldKind::kBool, 1, 130, "ListMembersOnly"},
    {2322, base::FieldKind::kByte, 1, 131, "ListRewrite"},
    {2323, base::FieldKind::kByte, 1, 132, "ListHeaderChoice"},
    {2324, base::FieldKind::kShortText, 127, 133, "ListSubjectAndHeaders"},  // 133 item 0, 152 item 1
    {2452, base::FieldKind::kBool, 1, 134, "ListAllowSubscribe"},
    {2453, base::FieldKind::kBool, 1, 135, "ListAllowUnsubscribe"},
    {2454, base::FieldKind::kBool, 1, 136, "ListAllowLists"},
    {2455, base::FieldKind::kBool, 1, 137, "ListAllowWhich"},
    {2456, base::FieldKind::kBool, 1, 138, "ListAllowReview"},
    {2457, base::FieldKind::kBool, 1, 139, "ListCommandsFromSubject"},
    {2458, base::FieldKind::kByte, 1, 140, "ListSender"},
    {2459, base::FieldKind::kBool, 1, 141, "ListSeparateCopies"},
    {2460, base::FieldKind::kBool, 1, 142, "ListOwnerApproval"},
    {2461, base::FieldKind::kByte, 1, 143, "ListFlags2461"},  // 143 bit 0x01, 153 bit 0x02
    {2462, base::FieldKind::kBool, 1, 144, "ListOption2462"},
    {2464, base::FieldKind::kInt32, 4, 145, "ListBatchSize"},
    // 146 bit 0x01; 148 bit 0x02, 147 bit 0x04, 154 bit 0x08 (inverted)
    {2468, base::FieldKind::kByte, 1, 146, "ListServerFlags"},
};

// Executable account (kind 2).
inline constexpr base::FieldDef kExecutableFields[] = {
    {516, base::FieldKind::kShortText, 255, 80, "ExecutablePath"},
    {772, base::FieldKind::kShortText, 255, 81, "ExecutableParameters"},
    {1028, base::FieldKind::kShortText, 255, 82, "ExecutableForwardTo"},
    {1284, base::FieldKind::kByte, 1, 83, "ExecutableKind"},
    {1285, base::FieldKind::kShortText, 255, 84, "SubjectPrefix"},
};

// Notification account (kind 3).
inline constexpr base::FieldDef kNotificationFields[] = {
    {516, base::FieldKind::kShortText, 255, 160, "NotifyAddress"},
    {772, base::FieldKind::kBool, 1, 161, "NotifyTextAsSubject"},
    {776, base::FieldKind::kInt32, 4, 162, "NotifyBodyLength"},
    {780, base::FieldKind::kBool, 1, 163, "NotifyTo"},
    {781, base::FieldKind::kBool, 1, 164, "NotifyFrom"},
    {782, base::FieldKind::kBool, 1, 165, "NotifySubject"},
    {783, base::FieldKind::kBool, 1, 166, "NotifyBody"},
    {784, base::FieldKind::kBool, 1, 167, "NotifyDate"},
    {785, base::FieldKind::kByte, 1, 179, "NotifyCondition"},
    {786, base::FieldKind::kBool, 1, 168, "NotifyWhenMatched"},
    {787, base::FieldKind::kByte, 1, -1, "NotifyConditionField"},
    {788, base::FieldKind::kByte, 1, -1, "NotifyConditionOperator"},
    {789, base::FieldKind::kShortText, 255, -1, "NotifyConditionValue"},
    {1045, base::FieldKind::kShortText, 255, 169, "NotifyForwardTo"},
    {1301, base::FieldKind::kBool, 1, 170, "Reserved1301"},
    {1302, base::FieldKind::kByte, 1, 171, "NotifySender"},
    {1303, base::FieldKind::kByte, 1, 172, "NotifyParts"},
    {1304, base::FieldKind::kShortText, 255, 173, "NotifyFilterFile"},
    {1560, base::FieldKind::kShortText, 255, 175, "NotifySubjectTemplate"},
    {1816, base::FieldKind::kShortText, 255, 176, "NotifyTextTemplate"},
    {2072, base::FieldKind::kShortText, 255, 177, "NotifyTextFile"},
    {2328, base::FieldKind::kShortText, 255, 178, "NotifyFromTemplate"},
    {2584, base::FieldKind::kBool, 1, 174, "NotifyByIM"},
};

// Route account (kind 4).
inline constexpr base::FieldDef kRouteFields[] = {
    {516, base::FieldKind::kByte, 1, 192, "RouteKind"},
    {517, base::FieldKind::kShortText, 255, 193, "RouteTarget"},
    {773, base::FieldKind::kShortText, 255, 194, "RouteFilterFile"},
    {1029, base::FieldKind::kByte, 1, 195, "RouteCondition"},
    {1030, base::FieldKind::kShortText, 255, 196, "RouteProgram"},
    {1286, base::FieldKind::kBool, 1, 197, "RouteAlsoQueue"},
    {1287, base::FieldKind::kShortText, 255, 198, "RouteHeader"},
    {1543, base::FieldKind::kByte, 1, 199, "RouteProgramKind"},
};

// Catalog account (kind 5).
inline constexpr base::FieldDef kCatalogFields[] = {
    {516, base::FieldKind::kShortText, 255, 213, "CatalogFile"},
    {772, base::FieldKind::kByte, 1, 212, "CatalogSender"},
    {773, base::FieldKind::kBool, 1, 210, "CatalogAllowGet"},
    {774, base::FieldKind::kBool, 1, 211, "CatalogAllowDir"},
    {775, base::FieldKind::kBool, 1, 209, "CatalogFromSubject"},
    {776, base::FieldKind::kShortText, 127, 208, "CatalogPassword"},
    {904, base::FieldKind::kBool, 1, 214, "CatalogAllowSend"},
};

// Setting id that carries the whole record (no row).
inline constexpr int32_t kUserWholeRecordId = 6;

namespace user_fields_detail {

// True when the rows lie inside [first, size), in rising offset order, each
// starting at or after the end of the one before: no byte has two rows.
template <size_t N>
constexpr bool RowsOrderedDisjoint(const base::FieldDef (&table)[N], size_t first, size_t size) {
  size_t next = first;
  for (const base::FieldDef& f : table) {
    if (f.offset < next || base::FieldSize(f) == 0) return false;
    next = f.offset + base::FieldSize(f);
  }
  return next <= size;
}

// True when no id other than -1 and `shared` appears in two rows.
template <size_t N>
constexpr bool IdsUniqueBut(const base::FieldDef (&table)[N], int32_t shared) {
  for (size_t i = 0; i < N; ++i) {
    if (table[i].id < 0 || table[i].id == shared) continue;
    for (size_t j = i + 1; j < N; ++j) {
      if (table[j].id == table[i].id) return false;
    }
  }
  return true;
}

// Index of the row named `name` (exact case), or N: for the static checks.
// (Indexes rather than pointers: a pointer compared in a constant
// expression is not constant under the sanitizer builds.)
template <size_t N>
constexpr size_t RowIndex(const base::FieldDef (&table)[N], std::string_view name) {
  for (size_t i = 0; i < N; ++i) {
    if (table[i].name == name) return i;
  }
  return N;
}

template <size_t N>
constexpr bool OffsetIs(const base::FieldDef (&table)[N], std::string_view name, uint32_t offset) {
  const size_t i = RowIndex(table, name);
  return i < N && table[i].offset == offset;
}

template <size_t N>
constexpr bool TextIs(const base::FieldDef (&table)[N], std::string_view name, uint32_t offset, uint32_t capacity) {
  const size_t i = RowIndex(table, name);
  return i < N && table[i].offset == offset && table[i].kind == base::FieldKind::kShortText &&
         table[i].capacity == capacity;
}

}  // namespace user_fields_detail

inline constexpr size_t kAccountHeadSize = 516;  // the kind tables start here

static_assert(base::FieldsFit(kAccountHeadFields, kAccountHeadSize));
static_assert(base::FieldsFit(kUserAccountFields, kUserRecordSize));
static_assert(base::FieldsFit(kMailingListFields, kUserRecordSize));
static_assert(base::FieldsFit(kExecutableFields, kUserRecordSize));
static_assert(base::FieldsFit(kNotificationFields, kUserRecordSize));
static_assert(base::FieldsFit(kRouteFields, kUserRecordSize));
static_assert(base::FieldsFit(kCatalogFields, kUserRecordSize));
static_assert(user_fields_detail::RowsOrderedDisjoint(kAccountHeadFields, 0, kAccountHeadSize));
static_assert(user_fields_detail::RowsOrderedDisjoint(kUserAccountFields, kAccountHeadSize, kUserRecordSize));
static_assert(user_fields_detail::RowsOrderedDisjoint(kMailingListFields, kAccountHeadSize, kUserRecordSize));
static_assert(user_fields_detail::RowsOrderedDisjoint(kExecutableFields, kAccountHeadSize, kUserRecordSize));
static_assert(user_fields_detail::RowsOrderedDisjoint(kNotificationFields, kAccountHeadSize, kUserRecordSize));
static_assert(user_fields_detail::RowsOrderedDisjoint(kRouteFields, kAccountHeadSize, kUserRecordSize));
static_assert(user_fields_detail::RowsOrderedDisjoint(kCatalogFields, kAccountHeadSize, kUserRecordSize));
static_assert(user_fields_detail::IdsUniqueBut(kAccountHeadFields, -1));
static_assert(user_fields_detail::IdsUniqueBut(kUserAccountFields, 58), "only id 58 spans two rows");
static_assert(user_fields_detail::IdsUniqueBut(kMailingListFields, -1));
static_assert(user_fields_detail::IdsUniqueBut(kExecutableFields, -1));
static_assert(user_fields_detail::IdsUniqueBut(kNotificationFields, -1));
static_assert(user_fields_detail::IdsUniqueBut(kRouteFields, -1));
static_assert(user_fields_detail::IdsUniqueBut(kCatalogFields, -1));

// The named offsets and capacities above agree with the tables.
namespace user_fields_detail {
namespace uo = user_offset;
static_assert(OffsetIs(kAccountHeadFields, "AccountType", uo::kAccountType));
static_assert(OffsetIs(kAccountHeadFields, "AntiSpamIndex", uo::kAntiSpamIndex));
static_assert(TextIs(kAccountHeadFields, "Name", uo::kName, kNameCapacity));
static_assert(OffsetIs(kAccountHeadFields, "ServicesAccessAV", uo::kServicesAccessAV));
static_assert(TextIs(kAccountHeadFields, "Aliases", uo::kAliases, kAliasesCapacity));
static_assert(TextIs(kUserAccountFields, "Mailbox", uo::kMailbox, kMailboxCapacity));
static_assert(OffsetIs(kUserAccountFields, "AccountExpires", uo::kAccountExpires));
static_assert(OffsetIs(kUserAccountFields, "ExpirationDate", uo::kExpirationDate));
static_assert(OffsetIs(kUserAccountFields, "XEnvelopeTo", uo::kXEnvelopeTo));
static_assert(OffsetIs(kUserAccountFields, "ExpiresIfInactive", uo::kExpiresIfInactive));
static_assert(OffsetIs(kUserAccountFields, "AuthMode", uo::kAuthMode));
static_assert(OffsetIs(kUserAccountFields, "MailboxType", uo::kMailboxType));
static_assert(TextIs(kUserAccountFields, "DefaultFolder", uo::kDefaultFolder, kDefaultFolderCapacity));
static_assert(OffsetIs(kUserAccountFields, "MaxMessageSize", uo::kMaxMessageSize));
static_assert(OffsetIs(kUserAccountFields, "NoMailingList", uo::kNoMailingList));
static_assert(OffsetIs(kUserAccountFields, "SpamFolderMode", uo::kSpamFolderMode));
static_assert(OffsetIs(kUserAccountFields, "EnvelopeMailbox", uo::kEnvelopeMailbox));
static_assert(OffsetIs(kUserAccountFields, "DeleteAccountWhenExpired", uo::kDeleteAccountWhenExpired));
static_assert(OffsetIs(kUserAccountFields, "NoLocalStorage", uo::kNoLocalStorage));
static_assert(TextIs(kUserAccountFields, "Password", uo::kPassword, kPasswordCapacity));
static_assert(OffsetIs(kUserAccountFields, "AuthModeValue", uo::kAuthModeValue));
static_assert(OffsetIs(kUserAccountFields, "NumberSendLimitHigh", uo::kNumberSendLimitHigh));
static_assert(OffsetIs(kUserAccountFields, "ListGroupA", uo::kListGroupA));
static_assert(OffsetIs(kUserAccountFields, "NumberSendLimitLow", uo::kNumberSendLimitLow));
static_assert(OffsetIs(kUserAccountFields, "MegabyteSendLimit", uo::kMegabyteSendLimit));
static_assert(TextIs(kUserAccountFields, "MailboxFolder", uo::kMailboxFolder, kMailboxFolderCapacity));
static_assert(TextIs(kUserAccountFields, "QuotaWarningCopy", uo::kQuotaWarningCopy, kQuotaWarningCopyCapacity));
static_assert(OffsetIs(kUserAccountFields, "ListGroupB", uo::kListGroupB));
static_assert(OffsetIs(kUserAccountFields, "LimitMailboxSize", uo::kLimitMailboxSize));
static_assert(OffsetIs(kUserAccountFields, "LimitMailboxSizeValue", uo::kLimitMailboxSizeValue));
static_assert(OffsetIs(kUserAccountFields, "RespondOnlyToDirect", uo::kRespondOnlyToDirect));
static_assert(OffsetIs(kUserAccountFields, "RespondWith", uo::kRespondWith));
static_assert(OffsetIs(kUserAccountFields, "ServicesAccess", uo::kServicesAccess));
static_assert(OffsetIs(kUserAccountFields, "ForwardOnly", uo::kForwardOnly));
static_assert(OffsetIs(kUserAccountFields, "ForwardTo", uo::kForwardTo));
static_assert(OffsetIs(kUserAccountFields, "RespondWithFile", uo::kRespondWithFile));
static_assert(TextIs(kUserAccountFields, "RespondFrom", uo::kRespondFrom, kRespondFromCapacity));
static_assert(OffsetIs(kUserAccountFields, "IncomingCopy", uo::kIncomingCopy));
static_assert(OffsetIs(kUserAccountFields, "OutgoingCopy", uo::kOutgoingCopy));
static_assert(OffsetIs(kUserAccountFields, "ValidityWarningFile", uo::kValidityWarningFile));
static_assert(OffsetIs(kUserAccountFields, "DeleteMailOlder", uo::kDeleteMailOlder));
static_assert(OffsetIs(kUserAccountFields, "DeleteMailOlderValue", uo::kDeleteMailOlderValue));
static_assert(TextIs(kUserAccountFields, "ExtraForward", uo::kExtraForward, kExtraForwardCapacity));
static_assert(OffsetIs(kMailingListFields, "ListServer", uo::kListServer));
static_assert(TextIs(kNotificationFields, "NotifyFilterFile", uo::kNotifyFilterFile, kSideFileCapacity));
static_assert(TextIs(kRouteFields, "RouteFilterFile", uo::kRouteFilterFile, kSideFileCapacity));
static_assert(OffsetIs(kRouteFields, "RouteKind", uo::kRouteKind));
static_assert(TextIs(kRouteFields, "RouteTarget", uo::kRouteTarget, kRouteTargetCapacity));
static_assert(OffsetIs(kRouteFields, "RouteAlsoQueue", uo::kRouteAlsoQueue));
static_assert(TextIs(kRouteFields, "RouteHeader", uo::kRouteHeader, kRouteHeaderCapacity));
static_assert(TextIs(kCatalogFields, "CatalogFile", uo::kCatalogFile, kSideFileCapacity));
}  // namespace user_fields_detail

// No field of any kind reads the serial's bytes.
namespace user_fields_detail {
template <size_t N>
constexpr bool Clear(const base::FieldDef (&table)[N], uint32_t first, uint32_t size) {
  for (const base::FieldDef& f : table) {
    if (f.offset < first + size && f.offset + base::FieldSize(f) > first) return false;
  }
  return true;
}
inline constexpr uint32_t kSerialBytes = 8;
static_assert(Clear(kAccountHeadFields, user_offset::kSerial, kSerialBytes) &&
                  Clear(kUserAccountFields, user_offset::kSerial, kSerialBytes) &&
                  Clear(kMailingListFields, user_offset::kSerial, kSerialBytes) &&
                  Clear(kExecutableFields, user_offset::kSerial, kSerialBytes) &&
                  Clear(kNotificationFields, user_offset::kSerial, kSerialBytes) &&
                  Clear(kRouteFields, user_offset::kSerial, kSerialBytes) &&
                  Clear(kCatalogFields, user_offset::kSerial, kSerialBytes),
              "the serial lies in bytes every kind reserves");
}  // namespace user_fields_detail

// The kind-specific rows (bytes 516-2847) of `kind`: the kind's own table;
// kListServer (6) gives the mailing-list table; any other unknown kind an
// empty span. The span points into a static table (valid for ever).
std::span<const base::FieldDef> UserFieldsOfKind(uint8_t kind);

// The row named `name` (ASCII case ignored) among the head rows, then the
// kind's rows (UserFieldsOfKind); nullptr when neither has it (an unknown
// kind has only the head). The pointer is into a static table.
const base::FieldDef* FindUserField(uint8_t kind, std::string_view name);

// The row whose setting id is `id`, looked up in the same order; nullptr for
// a negative id, an id with no row of the head or that kind, or an id that
// only splits a field (such as 5, 65, 66, 68 or 150: the row carries the
// field's first id). Id 58 gives the NumberSendLimitHigh row.
const base::FieldDef* FindUserFieldById(uint8_t kind, int32_t id);

class UserRecord : public base::FixedRecord<kUserRecordSize> {
 public:
  // The fields most code reads.
  uint8_t Kind() const { return GetByte(user_offset::kAccountType); }
  std::string Aliases() const { return GetText(user_offset::kAliases, kAliasesCapacity); }
  // Item 0 of the alias list with bytes 0-32 trimmed at both ends, in either
  // edition; empty when the list is empty or starts with ";".
  std::string PrimaryAlias() const;
  std::string Mailbox() const { return GetText(user_offset::kMailbox, kMailboxCapacity); }
  std::string Password() const { return GetText(user_offset::kPassword, kPasswordCapacity); }
  void SetPassword(std::string_view text) { SetText(user_offset::kPassword, kPasswordCapacity, text); }
  std::string MailboxFolder() const { return GetText(user_offset::kMailboxFolder, kMailboxFolderCapacity); }
  std::string DefaultFolder() const { return GetText(user_offset::kDefaultFolder, kDefaultFolderCapacity); }
  std::string Name() const { return GetText(user_offset::kName, kNameCapacity); }

  // The serial the record stores (bytes 2720-2727); 0 when it has none.
  uint64_t StoredSerial() const;
  void SetStoredSerial(uint64_t serial);
  // The account's serial: the stored one, else the one derived from its
  // primary alias in lower case (an account written before serials).
  uint64_t Serial() const;

  friend bool operator==(const UserRecord&, const UserRecord&) = default;
};

// The serial of an account without a stored one whose primary alias, in
// ASCII lower case, is `lower_primary_alias`.
uint64_t AliasSerial(std::string_view lower_primary_alias);

static_assert(sizeof(UserRecord) == kUserRecordSize);

}  // namespace store
