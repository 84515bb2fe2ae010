#include "api/account_exports.h"

#include <algorithm>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/known_records.h"
#include "api/library.h"
#include "api/told_positions.h"
#include "api/marshal.h"
#include "base/ascii.h"
#include "base/codecs/compression.h"
#include "base/files/paths.h"
#include "base/files/system_unit.h"
#include "base/record.h"
#include "base/string_unit.h"
#include "base/unload.h"
#include "store/accounts/account_defaults.h"
#include "store/accounts/account_file.h"
#include "store/accounts/account_folders.h"
#include "store/accounts/account_index.h"
#include "store/accounts/groups.h"
#include "store/accounts/mailbox_names.h"
#include "store/accounts/user_stats.h"
#include "store/config/config.h"
#include "store/config/config_hold.h"
#include "store/config/config_text.h"
#include "store/config/locks.h"
#include "store/config/settings_record.h"
#include "store/domains/domains.h"
#include "store/logins/authentication.h"
#include "store/logins/password.h"

namespace api {

namespace {

using base::FieldKind;
using store::UserRecord;
namespace uo = store::user_offset;

constexpr size_t kTextCut = 255;           // names, aliases and texts of callers are cut to this
constexpr int32_t kIdMailFolder = 23;      // settings: the mail folder
constexpr int32_t kIdUseDefaults = 77;     // settings: account defaults for new accounts
constexpr int32_t kIdPasswordRules = 155;  // settings: password rules on
constexpr uint8_t kCutByte = 0xFF;         // the older separator of the list subject and headers

// Room in a caller buffer: a null buffer or a negative length holds nothing.
int32_t Room(const void* buffer, int32_t length) { return buffer == nullptr ? 0 : std::max(length, 0); }

std::string Cut(const char* text) {
  if (text == nullptr) return {};
  return std::string(text, strnlen(text, kTextCut));
}

bool ShortRecord(const void* record, int32_t length) { return record == nullptr || length < kAccountRecordLength; }

UserRecord RecordFrom(const void* record) {
  UserRecord rec;
  std::memcpy(rec.data(), record, store::kUserRecordSize);
  return rec;
}

// The table index of the caller's domain name; -1 for a null, empty or
// unknown name. Every export resolves the name and acts on the domain under
// one hold of lkGeneral, which every change of the table takes too: the
// index stays the named domain's until the export returns.
int32_t DomainIndexOf(const char* domain) {
  const std::string name = Cut(domain);
  if (name.empty()) return -1;
  return store::LookupDomainIndex(name, true);
}

// Type 6 at the interface is a mailing list with its list-server byte set.
void ToInterfaceKind(UserRecord& rec) {
  if (rec.Kind() == store::kMailingList && rec.GetByte(uo::kListServer) != 0)
    rec.SetByte(uo::kAccountType, store::kListServer);
}
void ToStoredKind(UserRecord& rec) {
  if (rec.Kind() != store::kListServer) return;
  rec.SetByte(uo::kAccountType, store::kMailingList);
  rec.SetByte(uo::kListServer, 1);
}

// The items of a ";" alias list, trimmed, empty ones left out.
std::vector<std::string> AliasItems(std::string_view list) {
  std::vector<std::string> items;
  (void)base::SplitString(list, ';', items, /*trim_items=*/true);
  return items;
}

// The items of `list` that are not items of `old_list`, joined by ";".
std::string NewAliases(std::string_view list, std::string_view old_list) {
  std::string fresh;
  for (const std::string& item : AliasItems(list)) {
    if (store::IsMemberOf(item, old_list, false)) continue;
    if (!fresh.empty()) fresh += ';';
    fresh += item;
  }
  return fresh;
}

// The checks a record passes before it is stored, shared by AddUser and
// SaveUser, and the completion of a user account's mailbox name and folder.
// `fresh_aliases` are the aliases that must be free in the domain; `old` the
// record stored now (for AddUser an empty one); `self_aliases` the aliases
// by which the mailbox-login test knows the account itself. Returns false
// to refuse.
bool CheckAndComplete(int32_t domain_index, const std::string& domain, UserRecord& rec, const UserRecord& old,
                      const std::string& fresh_aliases, const std::string& self_aliases) {
  const std::string aliases = rec.Aliases();
  // An empty first item would give the account no key and no folder.
  if (rec.PrimaryAlias().empty() || !store::IsValidAddressChars(aliases, /*no_at=*/true)) return false;
  if (!fresh_aliases.empty() && !store::IsAliasFree(domain, fresh_aliases)) return false;
  if (rec.Kind() != store::kUserAccount) return true;

  if (rec.Mailbox().empty()) rec.SetText(uo::kMailbox, store::kMailboxCapacity, rec.PrimaryAlias());
  const std::string mailbox = rec.Mailbox();
  if (!store::IsValidAddressChars(mailbox, /*no_at=*/false)) return false;
  if ((mailbox != old.Mailbox() || rec.Password() != old.Password()) &&
      store::MailboxLoginConflict(mailbox, rec.Password(), self_aliases, domain_index)) {
    return false;
  }

  std::string folder = rec.MailboxFolder();
  if (folder.empty()) {
    base::Result<std::string> fallback = store::DefaultMailboxPath(domain, aliases);
    if (!fallback) return false;
    folder = *fallback;
  }
  rec.SetText(uo::kMailboxFolder, store::kMailboxFolderCapacity, folder);
  rec.SetText(uo::kMailboxFolder, store::kMailboxFolderCapacity,
              base::FormatPath(rec.MailboxFolder(), /*trailing_backslash=*/true, /*slash_to_backslash=*/false));
  // The folder must name a place below the mail folder: the store reaches
  // no other, and deleting the account must find it there.
  if (!store::MailboxFolder("/", rec.MailboxFolder())) return false;
  // A folder new to the account is never another account's, never inside
  // one and never holds one.
  if (store::MailboxFolderKey(rec.MailboxFolder()) != store::MailboxFolderKey(old.MailboxFolder()) &&
      store::MailboxFolderClash(domain, rec.MailboxFolder(), old.MailboxFolder()) != store::FolderClash::kNone) {
    return false;
  }

  if (store::SettingOn(kIdPasswordRules) && !store::CheckPasswordRules(rec.Password(), mailbox, aliases)) return false;
  return true;
}

// The native folder a user account's MailboxFolder names, without a
// trailing "/"; "" when it names none or the store's answer is not exactly
// the field below the mail folder (a cut or rewritten path is never
// deleted).
std::string NativeMailbox(const UserRecord& rec, const std::string& mail_root) {
  base::Result<std::string> stored = store::MailboxPath(rec.MailboxFolder(), false, "");
  if (!stored) return {};
  std::string native = base::NativePath(*stored);
  while (native.size() > 1 && native.back() == '/') native.pop_back();
  base::Result<std::string> expected = store::MailboxFolder(mail_root, rec.MailboxFolder());
  if (!expected || *expected != native) return {};
  return native;
}

// Deletes the mailbox of `rec`, an account of `domain` whose record is gone
// already, when it is the account's own: strictly inside the domain's mail
// folder, not holding the configuration, and used by no remaining account
// of the domain (not the same folder, not one inside it).
void DeleteOwnMailbox(const std::string& domain, const UserRecord& rec) {
  base::Result<std::string> domain_root = store::DomainMailFolder(domain);
  if (!domain_root) return;
  const std::string mail_root = domain_root->substr(0, domain_root->size() - domain.size() - 1);
  const std::string target = NativeMailbox(rec, mail_root);
  if (target.empty() || !base::IsStrictlyInside(*domain_root, target)) return;
  std::string config = base::NativePath(store::TheConfig().GetFolders().config);
  while (config.size() > 1 && config.back() == '/') config.pop_back();
  if (config == target || base::IsStrictlyInside(target, config)) return;

  store::UserEnumHandle h;
  if (store::EnumUsersBegin(domain, h, "", 0, 0)) {
    bool shared = false;
    while (!shared && !store::EnumUsersNext(h)) {
      if (h.record.Kind() != store::kUserAccount || h.record.MailboxFolder().empty()) continue;
      const std::string other = NativeMailbox(h.record, mail_root);
      shared = !other.empty() && (other == target || base::IsStrictlyInside(target, other));
    }
    store::EnumUsersEnd(h);
    if (shared) return;
  }
  (void)base::DeleteTreeConfined(*domain_root, target);
}

// ---------------------------------------------------------------------------
// Saving only what a caller changed

// The ids that read and write one item of a text field (a ";" list, a date
// range, a "subject|headers" text): several such ids share one field.
bool IsItemAccess(UserAccess a) {
  switch (a) {
    case UserAccess::kNameFirst:
    case UserAccess::kFirstItem:
    case UserAccess::kRestItems:
    case UserAccess::kPeriodFrom:
    case UserAccess::kPeriodTo:
    case UserAccess::kBarFirst:
    case UserAccess::kBarRest: return true;
    default: return false;
  }
}

// The text fields of kind `kind` whose items ids reach, each with its item
// ids (one per access: two ids of one item are one unit).
struct ItemField {
  base::FieldDef field;
  std::vector<UserAccess> items;
};
std::vector<ItemField> BuildItemFields(uint8_t kind) {
  std::vector<ItemField> fields;
  for (const UserSettingRow& r : kUserSettingRows) {
    if ((r.kind != -1 && r.kind != kind) || !IsItemAccess(r.access)) continue;
    auto f = std::find_if(fields.begin(), fields.end(),
                          [&](const ItemField& x) { return x.field.offset == r.field.offset; });
    if (f == fields.end()) f = fields.insert(fields.end(), {r.field, {}});
    if (std::find(f->items.begin(), f->items.end(), r.access) == f->items.end()) f->items.push_back(r.access);
  }
  return fields;
}

// The merge units of a record of stored kind `kind` (see MergeAccountChanges):
// the text fields of BuildItemFields are merged item by item instead.
std::vector<base::MergeUnit> BuildMergeUnits(uint8_t kind) {
  std::vector<base::FieldDef> rows(std::begin(store::kAccountHeadFields), std::end(store::kAccountHeadFields));
  for (const base::FieldDef& f : store::UserFieldsOfKind(kind)) rows.push_back(f);
  // The parts that ids of this kind reach inside one field, by its offset.
  std::map<uint32_t, std::vector<base::MergeUnit>> parts;
  std::map<uint32_t, uint8_t> bits_taken;
  auto bits = [&](uint32_t offset, uint8_t mask) {
    std::vector<base::MergeUnit>& p = parts[offset];
    for (const base::MergeUnit& u : p) {
      if (u.mask == mask) return;
    }
    p.push_back({offset, 1, mask});
    bits_taken[offset] |= mask;
  };
  for (const UserSettingRow& r : kUserSettingRows) {
    if (r.kind != -1 && r.kind != kind) continue;
    const uint32_t at = r.field.offset;
    switch (r.access) {
      case UserAccess::kBitSet:
      case UserAccess::kBitClear:
      case UserAccess::kBitValue: bits(at, r.bit); break;
      case UserAccess::kLowBits: bits(at, 0x03); break;
      case UserAccess::kHighBits: bits(at, 0xFC); break;
      case UserAccess::kLowWord:
      case UserAccess::kHighWord: parts[at] = {{at, 2}, {at + 2, 2}}; break;
      default: break;
    }
  }
  const std::vector<ItemField> item_fields = BuildItemFields(kind);
  std::vector<base::MergeUnit> units;
  for (const base::MergeUnit& u : base::MergeUnitsOf(rows, store::kUserRecordSize)) {
    if (std::any_of(item_fields.begin(), item_fields.end(),
                    [&](const ItemField& f) { return f.field.offset == u.offset; })) {
      continue;
    }
    auto split = parts.find(u.offset);
    if (split == parts.end()) {
      units.push_back(u);
      continue;
    }
    units.insert(units.end(), split->second.begin(), split->second.end());
    // The bits of a byte no id names form one unit of their own.
    if (auto taken = bits_taken.find(u.offset); taken != bits_taken.end() && taken->second != 0xFF) {
      units.push_back({u.offset, 1, static_cast<uint8_t>(~taken->second)});
    }
  }
  return units;
}

// How a record of one kind merges: byte units and text fields by item.
struct MergePlan {
  std::vector<base::MergeUnit> units;
  std::vector<ItemField> item_fields;
};

const MergePlan& PlanOf(uint8_t kind) {
  static const auto plans = [] {
    std::array<MergePlan, store::kCatalogAccount + 1> all;
    for (uint8_t k = 0; k < all.size(); ++k) all[k] = {BuildMergeUnits(k), BuildItemFields(k)};
    return all;
  }();
  static const MergePlan whole = {{{0, static_cast<uint32_t>(store::kUserRecordSize)}}, {}};
  if (kind == store::kListServer) kind = store::kMailingList;
  return kind < plans.size() ? plans[kind] : whole;
}

// What the flat exports handed out in this process (api/known_records.h):
// accounts by domain, known by their primary alias in lower case.
KnownRecords& Known() {
  // Never destroyed while the process runs (exports may run during exit);
  // freed when dlclose unloads the library.
  static auto* known = base::FreedAtUnload(new KnownRecords(store::kUserRecordSize));
  return *known;
}

// The mark of a load sits in the record's last bytes, which every kind
// reserves.
constexpr uint32_t kMarkAt = static_cast<uint32_t>(store::kUserRecordSize - kMarkSize);
constexpr bool MarkBytesReserved(std::span<const base::FieldDef> table) {
  for (const base::FieldDef& f : table) {
    if (f.offset + base::FieldSize(f) > kMarkAt) return false;
  }
  return true;
}
static_assert(MarkBytesReserved(store::kAccountHeadFields) && MarkBytesReserved(store::kUserAccountFields) &&
                  MarkBytesReserved(store::kMailingListFields) && MarkBytesReserved(store::kExecutableFields) &&
                  MarkBytesReserved(store::kNotificationFields) && MarkBytesReserved(store::kRouteFields) &&
                  MarkBytesReserved(store::kCatalogFields),
              "no field of any kind reads the mark's bytes");

// The mark's bytes of `rec` become those of `from`.
void MarkBytesFrom(UserRecord& rec, const UserRecord& from) {
  std::memcpy(rec.data() + kMarkAt, from.data() + kMarkAt, kMarkSize);
}

// The identity of an account in Known(): its serial.
std::string IdentityOf(uint64_t serial) { return SerialKey(serial); }

// The index of the account `serial` in domain `d`, decided under the
// caller's hold: `index` when the record there is that account, else where
// that account is now (a probe of the store's serial index); -1 when it is
// gone. `rec` gets the record (plain) when found.
int32_t LocateAccount(int32_t d, int32_t index, uint64_t serial, UserRecord& rec) {
  if (index >= 0 && store::ReadUserRecord(d, rec, index) > index && rec.Serial() == serial) return index;
  return store::FindUserBySerial(d, serial, rec);
}

// The scope of a domain's accounts in Known(): the installation's
// configuration folder and the domain's name (a process may Init another
// installation).
std::string ScopeOf(const std::string& name) {
  return store::TheConfig().GetFolders().config + std::string("\0u\0", 3) + name;
}

// The scope of the domain the store keeps for the caller's name; '' when
// unknown.
std::string DomainKey(const char* domain) {
  const int32_t d = DomainIndexOf(domain);
  return d < 0 ? std::string() : ScopeOf(store::GetDomainEntryName(d));
}

// ---------------------------------------------------------------------------
// Setting conversions

// The separator of the list subject and header text: byte 255 when the text
// holds one, else the vertical bar.
char BarSeparator(std::string_view text) {
  return text.find(static_cast<char>(kCutByte)) != std::string_view::npos ? static_cast<char>(kCutByte) : '|';
}

std::string Item(std::string_view text, int index, char delim = ';') { return base::StrIndex(text, index, delim); }

// The two items of a "subject|headers" text joined by a vertical bar, or by
// the byte 255 when either item holds one: a text holding that byte is
// split at it, so a bar would move the items' border.
std::string JoinBarItems(const std::string& first, const std::string& rest) {
  const char cut = static_cast<char>(kCutByte);
  const bool byte = first.find(cut) != std::string::npos || rest.find(cut) != std::string::npos;
  return first + (byte ? cut : '|') + rest;
}
std::string ItemsFrom(std::string_view text, int index, char delim = ';') {
  return base::StrIndex(text, index, delim, /*to_end=*/true);
}

// The text of a date-range field after its first or second date became
// `value`: item 1 is "from-to"; an empty value clears the whole range. Items
// after item 1 are kept.
std::string WithPeriod(std::string_view text, std::string_view value, bool first) {
  const std::string range = Item(text, 1);
  std::string period;
  if (!value.empty()) {
    period =
        first ? std::string(value) + "-" + ItemsFrom(range, 1, '-') : Item(range, 0, '-') + "-" + std::string(value);
  }
  std::string out = Item(text, 0) + ";" + period;
  const std::string more = ItemsFrom(text, 2);
  if (!more.empty()) out += ";" + more;
  return out;
}

// The item an item id (IsItemAccess) reads of the field's text, as its
// Set reads the items it keeps.
std::string ItemOf(std::string_view text, UserAccess access) {
  switch (access) {
    case UserAccess::kNameFirst:
    case UserAccess::kFirstItem: return Item(text, 0);
    case UserAccess::kRestItems: return ItemsFrom(text, 1);
    case UserAccess::kPeriodFrom: return Item(Item(text, 1), 0, '-');
    case UserAccess::kPeriodTo: return Item(Item(text, 1), 1, '-');
    case UserAccess::kBarFirst: return Item(text, 0, BarSeparator(text));
    case UserAccess::kBarRest: return ItemsFrom(text, 1, BarSeparator(text));
    default: return std::string(text);
  }
}

// The field's text `old` after the item of `access` became `value`.
std::string WithItem(std::string_view old, UserAccess access, const std::string& value) {
  switch (access) {
    case UserAccess::kNameFirst: return Item(value, 0) + ";" + ItemsFrom(old, 1);
    case UserAccess::kFirstItem: return value + ";" + ItemsFrom(old, 1);
    case UserAccess::kRestItems: return Item(old, 0) + ";" + value;
    case UserAccess::kPeriodFrom: return WithPeriod(old, value, true);
    case UserAccess::kPeriodTo: return WithPeriod(old, value, false);
    case UserAccess::kBarFirst: return JoinBarItems(value, ItemsFrom(old, 1, BarSeparator(old)));
    case UserAccess::kBarRest: return JoinBarItems(Item(old, 0, BarSeparator(old)), value);
    default: return value;
  }
}

int32_t GetSetting(const UserRecord& rec, const UserSettingRow& row, void* buffer, int32_t length) {
  if (row.access == UserAccess::kWholeRecord) {
    // A load's mark is no part of the record: its bytes read as 0, so the
    // text of one record is the same in every process.
    UserRecord whole = rec;
    if (HoldsMark(whole.data() + kMarkAt)) MarkBytesFrom(whole, UserRecord());
    return PutText(base::RecordToText(whole.span()), buffer, length);
  }
  const base::FieldDef& f = row.field;
  const std::string text = f.kind == FieldKind::kShortText ? rec.GetText(f.offset, f.capacity) : std::string();
  const uint8_t byte = f.kind == FieldKind::kByte ? rec.GetByte(f.offset) : 0;
  switch (row.access) {
    case UserAccess::kField: return PutField(rec.span(), f, buffer, length);
    case UserAccess::kNameFirst:
    case UserAccess::kFirstItem: return PutText(ItemOf(text, row.access), buffer, length);
    case UserAccess::kRestItems: return PutText(base::Trim(base::StrIndex(text, 1, ';', true, true)), buffer, length);
    case UserAccess::kLowWord: return PutInteger(rec.GetU32(f.offset) & 0xFFFFu, buffer, length);
    case UserAccess::kHighWord: return PutInteger(rec.GetU32(f.offset) >> 16, buffer, length);
    case UserAccess::kPassword: {
      const bool flagged = rec.GetByte(uo::kListGroupA) != 0 || rec.GetByte(uo::kListGroupB) != 0;
      return PutText(store::GetMaskedPassword(rec.Kind() == store::kUserAccount, text, flagged), buffer, length);
    }
    case UserAccess::kLowBits: return PutInteger(byte & 0x03u, buffer, length);
    case UserAccess::kHighBits: return PutInteger(static_cast<uint32_t>(byte >> 2), buffer, length);
    case UserAccess::kBitSet: return PutByte((byte & row.bit) != 0 ? 1 : 0, buffer, length);
    case UserAccess::kBitClear: return PutByte((byte & row.bit) == 0 ? 1 : 0, buffer, length);
    case UserAccess::kBitValue: return PutInteger(byte & row.bit, buffer, length);
    case UserAccess::kPeriodFrom:
    case UserAccess::kPeriodTo: return PutText(ItemOf(text, row.access), buffer, length);
    case UserAccess::kSendLimit:
      return PutInteger(
          (static_cast<uint32_t>(rec.GetU16(uo::kNumberSendLimitHigh)) << 16) | rec.GetU16(uo::kNumberSendLimitLow),
          buffer, length);
    case UserAccess::kBarFirst:
    case UserAccess::kBarRest: return PutText(ItemOf(text, row.access), buffer, length);
    case UserAccess::kWholeRecord: break;
  }
  return kResultUnknown;
}

void SetSetting(UserRecord& rec, const UserSettingRow& row, const void* value, int32_t length) {
  if (row.access == UserAccess::kWholeRecord) {
    // A text that does not decode leaves the record as it was; one without
    // a mark leaves the record's own.
    const std::optional<Mark> mark = ReadMark(rec.data() + kMarkAt);
    (void)base::TextToRecord(TakeText(value, length), rec.span());
    if (mark && !HoldsMark(rec.data() + kMarkAt)) WriteMark(rec.data() + kMarkAt, *mark);
    return;
  }
  const base::FieldDef& f = row.field;
  const std::string old = f.kind == FieldKind::kShortText ? rec.GetText(f.offset, f.capacity) : std::string();
  const uint8_t byte = f.kind == FieldKind::kByte ? rec.GetByte(f.offset) : 0;
  auto set_text = [&](const std::string& text) { rec.SetText(f.offset, f.capacity, text); };
  auto on = [&] { return TakeBoolean(value, length) != 0; };
  switch (row.access) {
    case UserAccess::kField: (void)TakeField(rec.span(), f, value, length); break;
    case UserAccess::kNameFirst:
    case UserAccess::kFirstItem:
    case UserAccess::kRestItems: set_text(WithItem(old, row.access, TakeText(value, length))); break;
    case UserAccess::kLowWord:
      rec.SetU32(f.offset, (rec.GetU32(f.offset) & 0xFFFF0000u) | (TakeInteger(value, length) & 0xFFFFu));
      break;
    case UserAccess::kHighWord:
      rec.SetU32(f.offset, (rec.GetU32(f.offset) & 0xFFFFu) | (TakeInteger(value, length) << 16));
      break;
    case UserAccess::kPassword: set_text(TakeText(value, length)); break;
    // The mode and the days share one byte: each keeps to its own bits, so a
    // value out of range never changes the other.
    case UserAccess::kLowBits:
      rec.SetByte(f.offset, static_cast<uint8_t>((byte & 0xFCu) | (TakeInteger(value, length) & 0x03u)));
      break;
    case UserAccess::kHighBits:
      rec.SetByte(f.offset, static_cast<uint8_t>((byte & 0x03u) | ((TakeInteger(value, length) << 2) & 0xFCu)));
      break;
    case UserAccess::kBitSet:
    case UserAccess::kBitValue:
      rec.SetByte(f.offset, static_cast<uint8_t>(on() ? byte | row.bit : byte & ~row.bit));
      break;
    case UserAccess::kBitClear:
      rec.SetByte(f.offset, static_cast<uint8_t>(on() ? byte & ~row.bit : byte | row.bit));
      break;
    case UserAccess::kPeriodFrom:
    case UserAccess::kPeriodTo: set_text(WithItem(old, row.access, TakeText(value, length))); break;
    case UserAccess::kSendLimit: {
      const uint32_t v = TakeInteger(value, length);
      rec.SetU16(uo::kNumberSendLimitHigh, static_cast<uint16_t>(v >> 16));
      rec.SetU16(uo::kNumberSendLimitLow, static_cast<uint16_t>(v & 0xFFFFu));
      break;
    }
    case UserAccess::kBarFirst:
    case UserAccess::kBarRest: set_text(WithItem(old, row.access, TakeText(value, length))); break;
    case UserAccess::kWholeRecord: break;
  }
}

}  // namespace

int32_t GetUserCountImpl(const char* domain) {
  if (!IsInitialised()) return kResultNotInitialised;
  store::LockGuard general(store::lkGeneral);
  const int32_t d = DomainIndexOf(domain);
  if (d < 0) return kResultUnknown;
  UserRecord scratch;
  // The direct read tells a database that cannot answer (-1) from a domain
  // without accounts (0); the file store reads the same either way.
  const int32_t count = store::ReadUserRecordDirect(d, scratch, -1);
  return count < 0 ? kResultUnknown : count;
}

int32_t GetUserListImpl(const char* domain, char* buffer, int32_t length, std::vector<uint64_t>* serials) {
  if (!IsInitialised()) return kResultNotInitialised;
  store::LockGuard general(store::lkGeneral);
  const int32_t d = DomainIndexOf(domain);
  if (d < 0) return kResultUnknown;
  std::string text;
  std::vector<uint64_t> listed;
  store::UserEnumHandle h;
  if (store::EnumUsersBegin(store::GetDomainEntryName(d), h, "", 0, 0)) {
    h.keep_stored_password = true;  // only the names are read
    while (!store::EnumUsersNext(h)) {
      const std::string alias = h.record.PrimaryAlias();
      text += alias;
      text += '\0';
      if (serials != nullptr) listed.push_back(h.record.Serial());
    }
    store::EnumUsersEnd(h);
  }
  text += '\0';
  const int32_t room = Room(buffer, length);
  if (static_cast<int64_t>(text.size()) > room) return kResultTooSmall;
  std::memset(buffer, 0, static_cast<size_t>(room));
  std::memcpy(buffer, text.data(), text.size());
  if (serials != nullptr) *serials = std::move(listed);
  return static_cast<int32_t>(text.size());
}

int32_t GetUserIndexImpl(const char* domain, const char* alias, uint64_t* serial) {
  if (!IsInitialised()) return kResultNotInitialised;
  // As in SaveUser: the first look-up after a change does not read the
  // file under the lock; the scope lets the look-up under the lock use the
  // warm-up's stat of the file.
  store::UserLookupScope scope;
  store::PrepareUserLookups(DomainIndexOf(domain));
  store::LockGuard general(store::lkGeneral);
  const int32_t d = DomainIndexOf(domain);
  if (d < 0 || alias == nullptr) return kResultUnknown;
  int32_t index = store::FindUserIndex(d, Cut(alias));
  if (index < 0 || serial == nullptr) return index < 0 ? kResultUnknown : index;
  // The look-up takes no lock across processes: the record read for its
  // identity must still hold the alias, else another process moved the
  // records between the look-up and the read.
  UserRecord rec;
  const std::string entry = store::GetDomainEntryName(d);
  auto holds = [&] {
    // Membership as the look-up reads it (through a group too).
    return store::ReadUserRecord(d, rec, index) > index && store::IsAliasMemberOf(Cut(alias), rec.Aliases(), entry);
  };
  if (!holds()) {
    // Then the look-up and the read are made again under one hold across
    // processes, where no writer moves the records between them; an index
    // whose record was not read holding the alias is never handed out (a
    // delete or save by it would reach whatever record lies there).
    const store::ConfigReadHold hold;
    index = store::FindUserIndex(d, Cut(alias));
    if (index < 0 || !holds()) return kResultUnknown;
  }
  *serial = rec.Serial();
  return index;
}

int32_t LoadUserImpl(const char* domain, int32_t index, void* buffer, int32_t length, const uint64_t* serial,
                     bool* gone) {
  if (!IsInitialised()) return kResultNotInitialised;
  if (ShortRecord(buffer, length)) return kResultTooSmall;
  store::LockGuard general(store::lkGeneral);
  const int32_t d = DomainIndexOf(domain);
  if (d < 0 || (index < 0 && serial == nullptr)) return kResultUnknown;
  UserRecord rec;
  bool read;
  if (serial != nullptr) {
    // The account wherever it is now: one probe of the serial index and
    // one read of the record it names.
    read = LocateAccount(d, index, *serial, rec) >= 0;
    if (!read && gone != nullptr) *gone = true;
  } else {
    read = store::ReadUserRecord(d, rec, index) > index;
  }
  if (!read || rec.Aliases().empty()) return kResultUnknown;
  ToInterfaceKind(rec);
  std::memcpy(buffer, rec.data(), store::kUserRecordSize);
  return kAccountRecordLength;
}

int32_t SaveUserImpl(const char* domain, int32_t index, const void* record, int32_t length,
                     const store::UserRecord* loaded, const uint64_t* serial, int32_t* saved_at, bool* gone,
                     uint64_t* appended) {
  if (!IsInitialised()) return kResultNotInitialised;
  if (ShortRecord(record, length)) return kResultTooSmall;
  // The look-up index is brought up to date before the lock (a warm-up by
  // the name as it is now), so that the checks under it cost probes, not a
  // read of the whole file.
  store::UserLookupScope scope;
  store::PrepareAccountChecks(DomainIndexOf(domain));
  // The checks and the write, on the record as it is stored now, under one
  // hold across processes.
  const store::ConfigChange change;
  const int32_t d = DomainIndexOf(domain);
  // A negative index names no account: saving it must not append one.
  if (d < 0 || (index < 0 && serial == nullptr)) return kResultUnknown;
  const std::string name = store::GetDomainEntryName(d);
  UserRecord old;
  // The account the caller loaded or was told of, wherever it is now.
  if (serial != nullptr) {
    index = LocateAccount(d, index, *serial, old);
    if (index < 0) {
      if (gone != nullptr) *gone = true;
      return kResultUnknown;
    }
  }
  UserRecord rec = RecordFrom(record);
  const int32_t count = store::ReadUserRecord(d, old, index);
  // A load's mark never reaches the store: its bytes are those of the copy
  // the caller's changes are measured against, or the stored ones.
  if (loaded != nullptr) {
    MarkBytesFrom(rec, *loaded);
    rec = MergeAccountChanges(*loaded, rec, old);
  } else if (HoldsMark(rec.data() + kMarkAt)) {
    MarkBytesFrom(rec, old);
  }
  ToStoredKind(rec);
  std::string fresh;
  if (base::LowerAscii(rec.Aliases()) != base::LowerAscii(old.Aliases()))
    fresh = NewAliases(rec.Aliases(), old.Aliases());
  if (!CheckAndComplete(d, name, rec, old, fresh, old.Aliases())) return kResultUnknown;
  if (!store::WriteUserRecord(d, rec, index, /*refresh_cache=*/true)) return kResultUnknown;
  if (saved_at != nullptr) *saved_at = index;
  if (index >= count) {
    // The caller's own append: the new account is at the end of its
    // positions.
    TheToldPositions().Appended(ScopeOf(name), rec.Serial());
    if (appended != nullptr) *appended = rec.Serial();
  }
  return kResultOk;
}

int32_t AddUserImpl(const char* domain, const void* record, int32_t length, uint64_t* serial) {
  if (!IsInitialised()) return kResultNotInitialised;
  if (ShortRecord(record, length)) return kResultTooSmall;
  store::UserLookupScope scope;
  store::PrepareAccountChecks(DomainIndexOf(domain));  // as in SaveUser
  const store::ConfigChange change;
  const int32_t d = DomainIndexOf(domain);
  if (d < 0) return kResultUnknown;
  const std::string name = store::GetDomainEntryName(d);
  UserRecord rec = RecordFrom(record);
  const UserRecord none;
  if (HoldsMark(rec.data() + kMarkAt)) MarkBytesFrom(rec, none);  // a new record's reserved bytes are 0
  if (!CheckAndComplete(d, name, rec, none, rec.Aliases(), rec.Aliases())) return kResultUnknown;
  ToStoredKind(rec);
  if (!store::WriteUserRecord(d, rec, -1, /*refresh_cache=*/true)) return kResultUnknown;
  // The new account is at the end of the positions this caller was told.
  TheToldPositions().Appended(ScopeOf(name), rec.Serial());
  if (serial != nullptr) *serial = rec.Serial();
  return kResultOk;
}

namespace {

// The domain's positions now, told to this thread; nullptr (nothing told)
// when the store cannot give them.
Positions TellNow(const std::string& key, int32_t d) {
  Positions list = store::UserSerialsNow(d);
  if (list) TheToldPositions().Tell(key, list);
  return list;
}

// The mark of a record handed to a caller: the copy it is, of the account
// its serial names.
void MarkHandedOut(const std::string& key, void* buffer) {
  const UserRecord rec = RecordFrom(buffer);
  WriteMark(static_cast<std::byte*>(buffer) + kMarkAt, Known().Loaded(key, IdentityOf(rec.Serial()), rec.span()));
}

}  // namespace

int32_t GetUserCountExport(const char* domain) {
  if (!IsInitialised()) return kResultNotInitialised;
  const std::string key = DomainKey(domain);
  const int32_t d = key.empty() ? -1 : DomainIndexOf(domain);
  const Positions list = d < 0 ? nullptr : TellNow(key, d);
  // Without the positions (the database cannot answer) the count answers
  // as it does.
  return list ? static_cast<int32_t>(list->size()) : GetUserCountImpl(domain);
}

int32_t LoadUserExport(const char* domain, int32_t index, void* buffer, int32_t length) {
  if (!IsInitialised()) return kResultNotInitialised;
  if (ShortRecord(buffer, length)) return kResultTooSmall;
  const std::string key = DomainKey(domain);
  if (key.empty()) return kResultUnknown;
  // The account at the position this caller was told, wherever it is now.
  const ToldIndex told = ResolveTold(TheToldPositions().Current(key), index);
  if (told.kind == ToldIndex::Kind::kNone || told.kind == ToldIndex::Kind::kPast) return kResultUnknown;
  bool gone = false;
  const int32_t r = LoadUserImpl(domain, index, buffer, length,
                                 told.kind == ToldIndex::Kind::kSerial ? &told.serial : nullptr, &gone);
  if (gone) Known().Gone(key, IdentityOf(told.serial));
  if (r == kAccountRecordLength) MarkHandedOut(key, buffer);
  return r;
}

int32_t SaveUserExport(const char* domain, int32_t index, const void* record, int32_t length) {
  if (!IsInitialised()) return kResultNotInitialised;
  if (ShortRecord(record, length)) return kResultTooSmall;
  const std::string key = DomainKey(domain);
  if (key.empty()) return kResultUnknown;
  UserRecord mine = RecordFrom(record);
  // The account this save is for: the one the caller's copy was handed
  // out from, with that copy (or what the same holder saved since) as the
  // base; without a mark of this process, the one at the position this
  // caller was told.
  std::optional<std::string> identity;
  std::optional<UserRecord> loaded;
  const std::optional<Mark> mark = ReadMark(mine.data() + kMarkAt);
  switch (BaseOfSave(Known(), mark, key, identity, loaded)) {
    case KnownRecords::BaseState::kGone: return kResultUnknown;       // the record it was loaded from
    case KnownRecords::BaseState::kForgotten: return kResultUnknown;  // what it changed is not known
    // A record this process handed out for another domain (one renamed
    // since, say) is no record of this one: nothing is written whole.
    case KnownRecords::BaseState::kOtherScope:
      if (mark) return kResultUnknown;
      break;
    default: break;
  }
  std::optional<uint64_t> serial;
  if (identity) {
    serial = SerialOfKey(*identity);
  } else {
    const ToldIndex told = ResolveTold(TheToldPositions().Current(key), index);
    switch (told.kind) {
      case ToldIndex::Kind::kNone: return kResultUnknown;
      case ToldIndex::Kind::kSerial: serial = told.serial; break;
      case ToldIndex::Kind::kPast: {
        // Past the told positions by as many as past the end now: the
        // place one past the end appends, as SaveUser at the count does.
        UserRecord scratch;
        const int32_t d = DomainIndexOf(domain);
        const int32_t count = d < 0 ? -1 : store::ReadUserRecordDirect(d, scratch, -1);
        if (count < 0) return kResultUnknown;
        index = count + told.past;
        break;
      }
      case ToldIndex::Kind::kPlace: break;
    }
  }
  bool gone = false;
  const int32_t r =
      SaveUserImpl(domain, index, record, length, loaded ? &*loaded : nullptr, serial ? &*serial : nullptr, nullptr, &gone);
  if (gone) Known().Gone(key, IdentityOf(*serial));
  if (r != kResultOk) return r;
  // The holder's next changes are those it makes to the record it saved.
  if (loaded) {
    MarkBytesFrom(mine, *loaded);
    Known().Saved(*mark, mine.span());
  }
  return r;
}

int32_t AddUserExport(const char* domain, const void* record, int32_t length) {
  return AddUserImpl(domain, record, length);
}

int32_t GetUserIndexExport(const char* domain, const char* alias) {
  if (!IsInitialised()) return kResultNotInitialised;
  // The look-up's `stat` of the file serves the positions' too.
  store::UserLookupScope scope;
  uint64_t serial = 0;
  const int32_t r = GetUserIndexImpl(domain, alias, &serial);
  if (r < 0) return r;
  // The look-up tells the positions as they are: those of the state its
  // answer holds in.
  const std::string key = DomainKey(domain);
  const int32_t d = key.empty() ? -1 : DomainIndexOf(domain);
  if (d < 0) return kResultUnknown;
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::optional<store::ConfigReadHold> hold;
    if (attempt > 0) hold.emplace();  // where no other process moves the records
    Positions list = store::UserSerialsNow(d);
    if (!list) return kResultUnknown;
    int32_t at = r;
    if (static_cast<size_t>(at) >= list->size() || (*list)[static_cast<size_t>(at)] != serial) {
      // Another caller moved it between the look-up and the list.
      const auto it = std::find(list->begin(), list->end(), serial);
      if (it == list->end()) continue;
      at = static_cast<int32_t>(it - list->begin());
    }
    TheToldPositions().Tell(key, std::move(list));
    return at;
  }
  return kResultUnknown;
}

int32_t GetUserListExport(const char* domain, char* buffer, int32_t length) {
  std::vector<uint64_t> serials;
  const int32_t r = GetUserListImpl(domain, buffer, length, &serials);
  if (r >= 0) {
    if (const std::string key = DomainKey(domain); !key.empty()) {
      TheToldPositions().Tell(key, std::make_shared<const std::vector<uint64_t>>(std::move(serials)));
    }
  }
  return r;
}

int32_t DeleteUserExport(const char* domain, int32_t index) {
  if (!IsInitialised()) return kResultNotInitialised;
  const std::string key = DomainKey(domain);
  if (key.empty()) return kResultUnknown;
  const ToldIndex told = ResolveTold(TheToldPositions().Current(key), index);
  if (told.kind == ToldIndex::Kind::kNone || told.kind == ToldIndex::Kind::kPast) return kResultUnknown;
  bool gone = false;
  const int32_t r =
      DeleteUserImpl(domain, index, told.kind == ToldIndex::Kind::kSerial ? &told.serial : nullptr, &gone);
  if (gone) Known().Gone(key, IdentityOf(told.serial));
  return r;
}

void TellAccountPositions(std::string_view domain) {
  const std::string name(domain);
  const std::string key = DomainKey(name.c_str());
  if (key.empty()) return;
  const int32_t d = DomainIndexOf(name.c_str());
  if (d >= 0) (void)TellNow(key, d);
}

void MarkHandedOutAccount(std::string_view domain, void* buffer) {
  const std::string name(domain);
  const std::string key = DomainKey(name.c_str());
  if (!key.empty() && buffer != nullptr) MarkHandedOut(key, buffer);
}

KnownRecords::Counts KnownAccountCounts() { return Known().counts(); }

void ForgetKnownAccounts(const std::string& name) {
  Known().DropScope(ScopeOf(name));
  TheToldPositions().DropScope(ScopeOf(name));
}

void MoveKnownAccounts(const std::string& from, const std::string& to) {
  Known().MoveScope(ScopeOf(from), ScopeOf(to));
  TheToldPositions().MoveScope(ScopeOf(from), ScopeOf(to));
}

UserRecord MergeAccountChanges(const UserRecord& loaded, const UserRecord& mine, const UserRecord& stored) {
  UserRecord now = stored;
  ToInterfaceKind(now);
  // The caller found `stored` as the account `loaded` is a copy of (by
  // its identity, which follows the renames of this process); only
  // another kind makes the fields another record's.
  if (mine.Kind() != loaded.Kind() || now.Kind() != loaded.Kind()) return mine;
  const MergePlan& plan = PlanOf(loaded.Kind());
  (void)base::MergeChangedUnits(plan.units, loaded.span(), mine.span(), now.span());
  // A text field that several ids share, item by item as those ids read and
  // write it: an item the caller changed is put into the stored text, the
  // others keep what is stored. A change outside every id's item (a text
  // set whole) takes the caller's text whole.
  for (const ItemField& f : plan.item_fields) {
    const std::string was = loaded.GetText(f.field.offset, f.field.capacity);
    const std::string want = mine.GetText(f.field.offset, f.field.capacity);
    if (was == want) continue;
    std::string text = now.GetText(f.field.offset, f.field.capacity);
    bool any = false;
    for (const UserAccess item : f.items) {
      const std::string value = ItemOf(want, item);
      if (ItemOf(was, item) == value) continue;
      text = WithItem(text, item, value);
      any = true;
    }
    now.SetText(f.field.offset, f.field.capacity, any ? text : want);
  }
  return now;
}

int32_t DeleteUserImpl(const char* domain, int32_t index, const uint64_t* serial, bool* gone, uint64_t* deleted) {
  if (!IsInitialised()) return kResultNotInitialised;
  // The copy of the other records is made before the lock; under it the
  // delete only renames it into place (when the file is still as copied).
  store::PreparedUserDelete prepared;
  store::PrepareUserDelete(DomainIndexOf(domain), index, prepared);
  const store::ConfigChange change;
  const int32_t d = DomainIndexOf(domain);
  if (d < 0 || (index < 0 && serial == nullptr)) return kResultUnknown;
  const std::string name = store::GetDomainEntryName(d);
  // The account the caller was told of, wherever it is now; the copy made
  // before the hold holds for its own index only.
  UserRecord rec;
  const int32_t at = serial != nullptr ? LocateAccount(d, index, *serial, rec) : index;
  if (at < 0) {
    if (gone != nullptr && serial != nullptr) *gone = true;
    return kResultUnknown;
  }
  const bool loaded = store::ReadUserRecord(d, rec, at) > at && !rec.Aliases().empty();
  // The record goes first: when that fails the mail stays with it.
  if (!store::DeleteUserRecord(d, at, at == index ? &prepared : nullptr)) return kResultUnknown;
  // Its copies go; a save from one fails from now on.
  if (loaded) {
    Known().Gone(ScopeOf(name), IdentityOf(rec.Serial()));
    TheToldPositions().Deleted(ScopeOf(name), rec.Serial());
    if (deleted != nullptr) *deleted = rec.Serial();
  }
  if (loaded && rec.Kind() == store::kUserAccount && !rec.MailboxFolder().empty() &&
      !store::SettingText(kIdMailFolder).empty()) {
    DeleteOwnMailbox(name, rec);
  }
  return kResultOk;
}

int32_t GetUserSettingImpl(const void* record, int32_t record_length, int32_t id, void* buffer, int32_t length) {
  if (!IsInitialised()) return kResultNotInitialised;
  if (ShortRecord(record, record_length)) return kResultTooSmall;
  const UserSettingRow* row = FindUserSetting(id);
  if (row == nullptr) return kResultUnknown;
  return GetSetting(RecordFrom(record), *row, buffer, length);
}

int32_t SetUserSettingImpl(void* record, int32_t record_length, int32_t id, const void* value, int32_t length) {
  if (!IsInitialised()) return kResultNotInitialised;
  if (ShortRecord(record, record_length)) return kResultTooSmall;
  const UserSettingRow* row = FindUserSetting(id);
  if (row == nullptr) return kResultUnknown;
  UserRecord rec = RecordFrom(record);
  SetSetting(rec, *row, value, length);
  std::memcpy(record, rec.data(), store::kUserRecordSize);
  return kResultOk;
}

int32_t SetUserDefaultsImpl(void* record, int32_t record_length, uint8_t force) {
  return ApplyUserDefaults("", record, record_length, force != 0);
}

int32_t ApplyUserDefaults(std::string_view domain, void* record, int32_t record_length, bool force) {
  if (!IsInitialised()) return kResultNotInitialised;
  if (ShortRecord(record, record_length)) return kResultTooSmall;
  if (!force && !store::SettingOn(kIdUseDefaults)) return kResultOk;
  UserRecord rec = RecordFrom(record);
  store::ApplyDefaultsFile(domain, rec);
  std::memcpy(record, rec.data(), store::kUserRecordSize);
  return kAccountRecordLength;
}

int32_t AuthenticateUserImpl(const char* user, const char* password, const char* ip, int32_t* domain_index,
                             void* buffer, int32_t length) {
  if (!IsInitialised()) return kResultNotInitialised;
  if (ShortRecord(buffer, length)) return kResultTooSmall;
  UserRecord rec;
  std::string domain;
  if (!store::AuthenticateAccount(store::kAuthPlain, Cut(user), Cut(password), rec, domain, Cut(ip),
                                  /*no_delay=*/false, /*use_cache=*/true, /*require_domain=*/false)) {
    return kResultUnknown;
  }
  std::memcpy(buffer, rec.data(), store::kUserRecordSize);
  if (domain_index != nullptr) *domain_index = store::LookupDomainIndex(domain, true);
  return kAccountRecordLength;
}

int32_t AuthenticateUserExport(const char* user, const char* password, const char* ip, int32_t* domain_index,
                               void* buffer, int32_t length) {
  int32_t index = -1;
  const int32_t r = AuthenticateUserImpl(user, password, ip, &index, buffer, length);
  if (r == kAccountRecordLength && index >= 0) MarkHandedOutAccount(store::GetDomainEntryName(index), buffer);
  if (r == kAccountRecordLength && domain_index != nullptr) *domain_index = index;
  return r;
}

int32_t CheckPasswordPolicyImpl(const char* password, const char* alias, const char* alias_list) {
  if (!IsInitialised()) return kResultNotInitialised;
  if (!store::SettingOn(kIdPasswordRules)) return 1;
  return store::CheckPasswordRules(Cut(password), Cut(alias), Cut(alias_list)) ? 1 : 0;
}

int32_t GetUserStatImpl(const char* from, const char* to, const char* filter, const char* out_file, bool per_day) {
  if (!IsInitialised()) return kResultNotInitialised;
  if (out_file == nullptr) return kResultTooSmall;
  auto text = [](const char* s) { return std::string_view(s == nullptr ? "" : s); };
  return store::ExportUserStatistics(text(from), text(to), text(filter), out_file, per_day ? 1 : 0) ? kResultOk
                                                                                                    : kResultUnknown;
}

}  // namespace api
