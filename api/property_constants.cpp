// property_constants.cpp - the setting constants from the record field
// tables. Uses only the tables' headers and base, so that the generator of
// the constants unit (tools/gen_apiconst.cpp) builds it on its own.
#include "api/property_constants.h"

#include <set>
#include <vector>

#include "api/account_exports.h"
#include "api/settings_exports.h"
#include "base/ascii.h"
#include "base/record.h"
#include "base/unload.h"
#include "store/config/schedule_record.h"
#include "store/config/settings_record.h"
#include "store/domains/domains.h"
#include "store/domains/remote_accounts.h"

namespace api {

namespace {

using T = PropertyType;

// Reserved words of Free Pascal in its Delphi and ObjFPC modes (lower case).
const std::set<std::string, std::less<>>& Reserved() {
  // Built once, at the first call. Entries must be in lower case: IsPascalReservedWord lowers the
  // name before it searches, so an entry with a capital letter would never match.
  static const std::set<std::string, std::less<>> words = {"absolute",
                                                           "and",
                                                           "array",
                                                           "as",
                                                           "asm",
                                                           "begin",
                                                           "case",
                                                           "class",
                                                           "const",
                                                           "constructor",
                                                           "destructor",
                                                           "dispinterface",
                                                           "div",
                                                           "do",
                                                           "downto",
                                                           "else",
                                                           "end",
                                                           "except",
                                                           "exports",
                                                           "file",
                                                           "finalization",
                                                           "finally",
                                                           "for",
                                                           "function",
                                                           "goto",
                                                           "if",
                                                           "implementation",
                                                           "in",
                                                           "inherited",
                                                           "initialization",
                                                           "inline",
                                                           "interface",
                                                           "is",
                                                           "label",
                                                           "library",
                                                           "mod",
                                                           "nil",
                                                           "not",
                                                           "object",
                                                           "of",
                                                           "on",
                                                           "operator",
                                                           "or",
                                                           "out",
                                                           "packed",
                                                           "procedure",
                                                           "program",
                                                           "property",
                                                           "raise",
                                                           "record",
                                                           "reintroduce",
                                                           "repeat",
                                                           "resourcestring",
                                                           "self",
                                                           "set",
                                                           "shl",
                                                           "shr",
                                                           "string",
                                                           "then",
                                                           "threadvar",
                                                           "to",
                                                           "try",
                                                           "type",
                                                           "unit",
                                                           "until",
                                                           "uses",
                                                           "var",
                                                           "while",
                                                           "with",
                                                           "xor"};
  return words;
}

// Kinds without a case of their own are published as integer, so a new kind that holds text or a
// day number needs a case here.
T TypeOfField(base::FieldKind kind) {
  switch (kind) {
    case base::FieldKind::kShortText:
    case base::FieldKind::kZText:
    case base::FieldKind::kRaw: return T::kString;
    case base::FieldKind::kDouble: return T::kDate;
    default: return T::kInteger;
  }
}

// Goes by the value kind that ValueKindOf works out for the row. The switch has no default, which
// lets a compiler that checks enum switches report a kind without a case.
T TypeOfAccountRow(const UserSettingRow& row) {
  switch (ValueKindOf(row)) {
    case UserValueKind::kText:
    case UserValueKind::kRecordText: return T::kString;
    case UserValueKind::kDate: return T::kDate;
    case UserValueKind::kInteger:
    case UserValueKind::kBoolean: return T::kInteger;
  }
  // Reached only for a value outside the listed kinds; it keeps the function from ending without a
  // result.
  return T::kInteger;
}

T TypeOfForm(SettingForm form) { return form == SettingForm::kText ? T::kString : T::kInteger; }

bool IsIdentifierChar(char c) { return base::IsAsciiLetter(c) || base::IsAsciiDigit(c) || c == '_'; }

// Gathers constants in the order of the Add calls and makes each name legal and unique. The first
// user of a name keeps it, so the call order decides which constants get an id suffix.
class ConstantList {
 public:
  // With an empty list, "Max-Size" becomes "Max_Size". A later "max_size" with id 9 becomes
  // "max_size_9", and "File" with id 7 becomes "File_7" because it is reserved. The id itself is
  // never checked, so several constants may share one.
  void Add(std::string_view name, int32_t id, T type) {
    std::string unique(name);
    for (char& c : unique) {
      if (!IsIdentifierChar(c)) c = '_';
    }
    // Runs after the replacement above, so only a leading digit or an empty name is left to mend:
    // "9a" becomes "_9a" and an empty name becomes "_".
    if (unique.empty() || base::IsAsciiDigit(unique[0])) unique.insert(0, "_");
    // Compared in lower case because Pascal ignores letter case: "Port" and "port" would be the
    // same identifier in the unit.
    if (taken_.count(base::LowerAscii(unique)) != 0 || IsPascalReservedWord(unique)) {
      const std::string stem = unique + "_" + std::to_string(id);
      unique = stem;
      // Only taken names are tested again, since no reserved word contains an underscore and the
      // stem always does. Counting starts at 2, giving "max_size_9_2" after "max_size_9".
      for (int n = 2; taken_.count(base::LowerAscii(unique)) != 0; ++n) unique = stem + "_" + std::to_string(n);
    }
    // Registers the final name rather than the one passed in, so a later name that happens to
    // equal a suffixed one is noticed as well.
    taken_.insert(base::LowerAscii(unique));
    list_.push_back({unique, id, type});
  }

  // Moves the list out, so it must be the last call on the object.
  std::vector<PropertyConstant> Take() { return std::move(list_); }

 private:
  // Lower-case forms of the names in list_, used only for comparison; list_ keeps the letter case.
  std::set<std::string, std::less<>> taken_;
  std::vector<PropertyConstant> list_;
};

// The order of the blocks is part of the result. FindProperty returns the first match, and Add
// gives the suffix to the later of two equal names, so moving a block can change both published
// names and what a number resolves to.
std::vector<PropertyConstant> MakeConstants() {
  ConstantList out;
  // A field that crosses in another form than its kind takes the exchanged
  // type.
  for (const base::FieldDef& f : store::kSettingsFields) {
    // A negative id marks a row without a constant; 0 is a valid id and is kept.
    if (f.id < 0) continue;
    // A computed setting with the same id decides the type, and the name too if it has one. The
    // stored kind of the field counts only when there is no such row.
    const ComputedSetting* c = FindComputedSetting(f.id);
    if (c == nullptr) {
      out.Add(f.name, f.id, TypeOfField(f.kind));
    } else {
      out.Add(c->name.empty() ? f.name : c->name, f.id, TypeOfForm(c->form));
    }
  }
  for (const ComputedSetting& c : kComputedSettings) {
    // Ids that belong to a record field were handled by the loop above. Without this test they
    // would be added twice, the second time under a name with the id appended.
    if (store::SettingsRecord::FieldById(c.id) == nullptr) out.Add(c.name, c.id, TypeOfForm(c.form));
  }
  // Domain names carry no prefix, so one that equals a global setting's name ends up as
  // "<name>_<id>".
  for (const base::FieldDef& f : store::kDomainFields) {
    if (f.id >= 0) out.Add(f.name, f.id, TypeOfField(f.kind));
  }
  out.Add("DomainRecord", store::kDomainWholeRecordId, T::kString);  // the whole domain record as a text
  for (const UserSettingRow& row : kUserSettingRows) {
    // The prefix goes on before Add checks the name, so an account setting does not compete with a
    // global setting of the same name.
    out.Add("u_" + std::string(row.name), row.id, TypeOfAccountRow(row));
  }
  // Schedule settings are numbers at the interface (the time of day in
  // seconds).
  for (const base::FieldDef& f : store::kRemoteAccountFields) {
    if (f.id >= 0) out.Add("ra_" + std::string(f.name), f.id, TypeOfField(f.kind));
  }
  // The whole record is no row of the field table, so its constant is added by hand after the
  // fields.
  out.Add("ra_RemoteAccountRecord", store::kRemoteWholeRecordId, T::kString);
  // The field kind is not consulted here, unlike for the other tables: each schedule field with an
  // id is published as integer.
  for (const base::FieldDef& f : store::kScheduleFields) {
    if (f.id >= 0) out.Add("sch_" + std::string(f.name), f.id, T::kInteger);
  }
  // Shares the "sch_" prefix with the loop above, so a name found in both tables gets its id
  // appended here.
  for (const base::FieldDef& f : store::kScheduleItemFields) {
    if (f.id >= 0) out.Add("sch_" + std::string(f.name), f.id, T::kInteger);
  }
  out.Add("sch_ScheduleRecord", store::kScheduleWholeRecordId, T::kString);
  return out.Take();
}

}  // namespace

// The list is made at the first call. C++ initialises a local static once, so threads that arrive
// together wait for the same list.
std::span<const PropertyConstant> BuiltInConstants() {
  // Never destroyed while the process runs: the property-name table may be
  // loaded from it until the library is unloaded, after the process's static
  // destructors. Freed when dlclose unloads the library.
  static const std::vector<PropertyConstant>* constants =
      base::FreedAtUnload(new std::vector<PropertyConstant>(MakeConstants()));
  // The span points into the heap vector and copies nothing. It stays valid because the vector is
  // const and is not replaced.
  return *constants;
}

// The words must agree with the reader in property_names.cpp, which looks for " string" and "
// date" in each line and takes any other line as integer. A changed word would silently turn those
// constants into integers.
std::string_view PropertyTypeWord(PropertyType type) {
  switch (type) {
    case T::kString: return "string";
    case T::kDate: return "date";
    case T::kInteger: return "integer";
  }
  return "integer";
}

bool IsPascalReservedWord(std::string_view name) { return Reserved().count(base::LowerAscii(name)) != 0; }

}  // namespace api
