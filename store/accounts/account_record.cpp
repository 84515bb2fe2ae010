/*
 * Derives values from an account record and finds the table row behind a field name or setting id.
 * The serial is the stored one or, when that is 0, one computed from the lower-cased primary
 * alias. Row lookups try the head table shared by every kind first and then the table of the given
 * kind.
 */
#include "store/accounts/account_record.h"

#include "base/ascii.h"
#include "base/string_unit.h"
#include "store/config/record_serial.h"

namespace store {

std::string UserRecord::PrimaryAlias() const {
  // Trimmed in either edition: the primary alias is a cache and file key.
  return base::Trim(base::StrIndex(Aliases(), 0, ';'));
}

uint64_t UserRecord::StoredSerial() const { return GetSerial(data() + user_offset::kSerial); }

void UserRecord::SetStoredSerial(uint64_t serial) { PutSerial(data() + user_offset::kSerial, serial); }

uint64_t UserRecord::Serial() const {
  const uint64_t stored = StoredSerial();
  // 0 means that none is stored, so 0 cannot serve as a serial. "John ;j.doe" is derived from
  // "john"; giving such an account another primary alias makes it derive from the new name.
  return stored != 0 ? stored : AliasSerial(base::LowerAscii(PrimaryAlias()));
}

uint64_t AliasSerial(std::string_view lower_primary_alias) { return DerivedSerial(lower_primary_alias); }

std::span<const base::FieldDef> UserFieldsOfKind(uint8_t kind) {
  switch (kind) {
    case kUserAccount: return kUserAccountFields;
    case kMailingList:
    case kListServer: return kMailingListFields;
    case kExecutableAccount: return kExecutableFields;
    case kNotificationAccount: return kNotificationFields;
    case kRouteAccount: return kRouteFields;
    case kCatalogAccount: return kCatalogFields;
    default: return {};
  }
}

const base::FieldDef* FindUserField(uint8_t kind, std::string_view name) {
  if (const base::FieldDef* f = base::FindFieldByName(kAccountHeadFields, name)) return f;
  return base::FindFieldByName(UserFieldsOfKind(kind), name);
}

const base::FieldDef* FindUserFieldById(uint8_t kind, int32_t id) {
  if (const base::FieldDef* f = base::FindFieldById(kAccountHeadFields, id)) return f;
  return base::FindFieldById(UserFieldsOfKind(kind), id);
}

}  // namespace store
