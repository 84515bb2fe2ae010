#include "store/accounts/account_record.h"

#include "base/string_unit.h"

namespace store {

std::string UserRecord::PrimaryAlias() const {
  // Trimmed in either edition: the primary alias is a cache and file key.
  return base::Trim(base::StrIndex(Aliases(), 0, ';'));
}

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
