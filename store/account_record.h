// account_record.h - the 2848-byte account record of every account kind.
//
// One account of a domain: an entry of the domain's "users.cfg", the value
// the account-database library keeps, the buffer that crosses the flat
// interface and the record an automation object holds. Every kind (user,
// mailing list, executable, notification, route, catalog) has the same
// size; byte 0 tells the kind and the rest is read by the kind's table.
//
//   store::UserRecord rec;                         // 2848 zero bytes
//   rec.SetByte(store::user_offset::kAccountType, store::kUserAccount);
//   rec.SetText(store::user_offset::kAliases, 255, "john;j.doe");
//   std::string first = rec.PrimaryAlias();        // "john"
//   base::FieldValue v = rec.Get(*store::FindUserField(store::kUserAccount, "MailboxFolder"));
//
// Policies: the record is plain in memory (the stored form is scrambled by
// the account file). Numbers are little-endian through memcpy; texts are a
// length byte and a capacity, cut between UTF-8 characters on write with the
// bytes behind the text zeroed, clamped on read. Reserved bytes are never
// touched by a field write. The type is a value: copying it copies the 2848
// bytes; it is not synchronised.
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
inline constexpr uint32_t kAccountType = 0;     // 8-bit kind
inline constexpr uint32_t kAntiSpamIndex = 2;   // 16-bit
inline constexpr uint32_t kName = 4;            // text 254: full name ";" comment
inline constexpr uint32_t kServicesAccessAV = 259;
inline constexpr uint32_t kAliases = 260;       // text 255: ";" list, item 0 primary
// User account (kind 0)
inline constexpr uint32_t kMailbox = 516;               // text 127
inline constexpr uint32_t kAccountExpires = 645;        // bool
inline constexpr uint32_t kExpirationDate = 648;        // day number
inline constexpr uint32_t kXEnvelopeTo = 656;           // bool
inline constexpr uint32_t kExpiresIfInactive = 660;     // u32: high 16 bits = days
inline constexpr uint32_t kAuthMode = 664;              // 8-bit
inline constexpr uint32_t kMailboxType = 665;           // 8-bit: 0 files, 1/2 folder tree
inline constexpr uint32_t kDefaultFolder = 666;         // text 91
inline constexpr uint32_t kMaxMessageSize = 760;        // i32, KB
inline constexpr uint32_t kNoMailingList = 765;         // bool
inline constexpr uint32_t kSpamFolderMode = 766;        // 8-bit
inline constexpr uint32_t kDeleteAccountWhenExpired = 770;
inline constexpr uint32_t kPassword = 772;              // text 127
inline constexpr uint32_t kAuthModeValue = 900;         // text 116
inline constexpr uint32_t kNumberSendLimitHigh = 1018;  // u16
inline constexpr uint32_t kListGroupA = 1022;           // bool
inline constexpr uint32_t kNumberSendLimitLow = 1024;   // u16
inline constexpr uint32_t kMegabyteSendLimit = 1026;    // u16
inline constexpr uint32_t kMailboxFolder = 1028;        // text 127
inline constexpr uint32_t kListGroupB = 1284;           // bool
inline constexpr uint32_t kLimitMailboxSize = 1285;     // bool
inline constexpr uint32_t kLimitMailboxSizeValue = 1288;  // i32, KB
inline constexpr uint32_t kRespondWith = 1293;          // bits 0-1 mode, 2-7 days
inline constexpr uint32_t kServicesAccess = 1294;       // bits
inline constexpr uint32_t kForwardOnly = 1295;          // bool
inline constexpr uint32_t kForwardTo = 1296;            // text 255
inline constexpr uint32_t kRespondWithFile = 1552;      // text 127
inline constexpr uint32_t kIncomingCopy = 1808;         // text 127
inline constexpr uint32_t kOutgoingCopy = 1936;         // text 127
inline constexpr uint32_t kValidityWarningFile = 2064;  // text 255
inline constexpr uint32_t kDeleteMailOlder = 2320;      // bool
inline constexpr uint32_t kDeleteMailOlderValue = 2324; // i32
// Mailing list (kind 1)
inline constexpr uint32_t kListServer = 1030;           // bool
// Notification (kind 3), route (kind 4) and catalog (kind 5) side files
inline constexpr uint32_t kNotifyFilterFile = 1304;     // text 255
inline constexpr uint32_t kRouteFilterFile = 773;       // text 255
inline constexpr uint32_t kCatalogFile = 516;           // text 255
}  // namespace user_offset

// Text capacities of the fields above that the store reads.
inline constexpr uint32_t kNameCapacity = 254;
inline constexpr uint32_t kAliasesCapacity = 255;
inline constexpr uint32_t kMailboxCapacity = 127;
inline constexpr uint32_t kDefaultFolderCapacity = 91;
inline constexpr uint32_t kPasswordCapacity = 127;
inline constexpr uint32_t kMailboxFolderCapacity = 127;
inline constexpr uint32_t kSideFileCapacity = 255;

class UserRecord {
 public:
  using Bytes = std::array<std::byte, kUserRecordSize>;

  UserRecord() : bytes_{} {}

  std::span<std::byte, kUserRecordSize> span() { return bytes_; }
  std::span<const std::byte, kUserRecordSize> span() const { return bytes_; }
  std::byte* data() { return bytes_.data(); }
  const std::byte* data() const { return bytes_.data(); }

  // A field by its table row (base::ReadField / base::WriteField).
  base::FieldValue Get(const base::FieldDef& f) const { return base::ReadField(bytes_, f); }
  bool Set(const base::FieldDef& f, const base::FieldValue& value) { return base::WriteField(bytes_, f, value); }

  // Typed access at a byte offset; the caller names the field's kind.
  std::string GetText(uint32_t offset, uint32_t capacity) const {
    return base::LoadShortText(bytes_, offset, capacity);
  }
  void SetText(uint32_t offset, uint32_t capacity, std::string_view text) {
    base::StoreShortText(bytes_, offset, capacity, text);
  }
  uint8_t GetByte(uint32_t offset) const { return base::LoadLE<uint8_t>(bytes_, offset); }
  void SetByte(uint32_t offset, uint8_t value) { base::StoreLE<uint8_t>(bytes_, offset, value); }
  bool GetBool(uint32_t offset) const { return GetByte(offset) != 0; }
  void SetBool(uint32_t offset, bool on) { SetByte(offset, on ? 1 : 0); }
  uint16_t GetU16(uint32_t offset) const { return base::LoadLE<uint16_t>(bytes_, offset); }
  void SetU16(uint32_t offset, uint16_t value) { base::StoreLE<uint16_t>(bytes_, offset, value); }
  int32_t GetI32(uint32_t offset) const { return base::LoadLE<int32_t>(bytes_, offset); }
  void SetI32(uint32_t offset, int32_t value) { base::StoreLE<int32_t>(bytes_, offset, value); }
  uint32_t GetU32(uint32_t offset) const { return base::LoadLE<uint32_t>(bytes_, offset); }
  void SetU32(uint32_t offset, uint32_t value) { base::StoreLE<uint32_t>(bytes_, offset, value); }
  double GetDate(uint32_t offset) const { return base::LoadLE<double>(bytes_, offset); }
  void SetDate(uint32_t offset, double value) { base::StoreLE<double>(bytes_, offset, value); }

  // The fields most code reads.
  uint8_t Kind() const { return GetByte(user_offset::kAccountType); }
  std::string Aliases() const { return GetText(user_offset::kAliases, kAliasesCapacity); }
  // Item 0 of the alias list, trimmed.
  std::string PrimaryAlias() const;
  std::string Mailbox() const { return GetText(user_offset::kMailbox, kMailboxCapacity); }
  std::string Password() const { return GetText(user_offset::kPassword, kPasswordCapacity); }
  void SetPassword(std::string_view text) { SetText(user_offset::kPassword, kPasswordCapacity, text); }
  std::string MailboxFolder() const { return GetText(user_offset::kMailboxFolder, kMailboxFolderCapacity); }
  std::string DefaultFolder() const { return GetText(user_offset::kDefaultFolder, kDefaultFolderCapacity); }
  std::string Name() const { return GetText(user_offset::kName, kNameCapacity); }

  friend bool operator==(const UserRecord&, const UserRecord&) = default;

 private:
  Bytes bytes_;
};

static_assert(sizeof(UserRecord) == kUserRecordSize);

}  // namespace store
