/*
 * Gets a record's first alias by splitting its alias text at semicolons.
 */
#include "store/account_record.h"

#include "base/string_unit.h"

namespace store {

std::string UserRecord::PrimaryAlias() const { return base::StrIndex(Aliases(), 0, ';'); }

}  // namespace store
