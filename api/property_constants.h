// property_constants.h - the setting constants of the management
// interface, made from the record field tables.
//
// One list serves both the published constants unit "apiconst.pas" (and
// the C header api_settings.h), which tools/gen_apiconst.cpp writes at
// build time, and the property-name table of an installation that has no
// constants file (api/property_names.h): a name resolves the same on every
// installation, with or without the file.
//
//   for (const api::PropertyConstant& c : api::BuiltInConstants())
//     out << "  " << c.name << " = " << c.id << "; // " << api::PropertyTypeWord(c.type) << "\r\n";
//
// Policies:
// - Names are the tables' own property names: the global settings
//   (kSettingsFields, then the ids of kComputedSettings that are no record
//   field) and the domain settings (kDomainFields, then DomainRecord) as
//   they are; the account settings with the prefix "u_", the
//   remote-account settings with "ra_" and the schedule settings with
//   "sch_". Rows without an id have no constant.
// - Every name is a Pascal identifier that is no reserved word, unique
//   without regard to letter case: a character no identifier may hold
//   becomes "_", and a name taken already (or reserved) becomes
//   "<name>_<id>" (then "<name>_<id>_2", ...), the earlier one keeping it.
// - The type is the form in which the exports exchange the value: string
//   for texts and byte blocks, date for day numbers, integer for numbers
//   and Booleans (a computed id takes the form of its row).
// - The list is made once and never changes; thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "api/property_names.h"

namespace api {

struct PropertyConstant {
  std::string name;  // as written in the unit (letter case kept)
  int32_t id = 0;
  PropertyType type = PropertyType::kInteger;
};

// Every constant, global settings first (so that a lookup by number finds
// the global setting before an account or domain id of the same number).
// Valid for the life of the process.
std::span<const PropertyConstant> BuiltInConstants();

// "integer", "date" or "string": the word of the unit's type comment.
std::string_view PropertyTypeWord(PropertyType type);

// True when `name` is a Pascal reserved word (Free Pascal's Delphi and
// ObjFPC modes), compared in lower case.
bool IsPascalReservedWord(std::string_view name);

}  // namespace api
