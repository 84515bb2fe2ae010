// gen_apiconst.cpp - writes the published constants unit "apiconst.pas".
//
// Usage: gen_apiconst OUTPUT-FILE [C-HEADER]
//
// The unit lists every setting id of the record field tables as a named
// Pascal constant with the value's type in a comment, one line each:
//
//   unit apiconst;
//   interface
//   const
//     ServerName = 11; // string
//     ...
//   implementation
//   end.
//
// Names are the tables' own property names: the global settings
// (kSettingsFields, then the ids of api::kComputedSettings that are no
// record field) and the domain settings (kDomainFields, then DomainRecord,
// the whole record as a text) as they are, the
// account settings (every id of kUserSettingRows) with the prefix "u_", the
// prefix the account query language uses, the remote-account settings with
// "ra_" and the schedule settings with "sch_". Rows without an id (reserved
// bytes) have no constant. The type comment is the form in which the
// exports exchange the value: "string" for texts and byte blocks, "date" for
// day-number dates and "integer" for numbers and Booleans; a computed id
// takes its form from api::kComputedSettings (364, a byte of the record,
// crosses as a text). The library's property-name table (api/property_names.h) reads
// the file back: it takes a line with "=" and "//", types it by " string" or
// " date" anywhere in the lower-cased line, and compares names without case.
// So every name must be unique without regard to case, a valid Pascal
// identifier that is no reserved word, and must not itself read as a type;
// the program checks each line by those rules and fails rather than write a
// file that reads back differently.
//
// With C-HEADER the same constants go into a C header as well, for hosts in
// C and C++ (installed as <mailsuite/api_settings.h>): each name with the
// prefix "API_" ("API_ServerName", "API_u_ForwardTo"), its id and the type
// in a comment.
//
// Writes each file through a temporary file and a rename; exit status 0 when
// written, 1 on a failed check or write, 2 on a wrong command line.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api/account_exports.h"
#include "api/settings_exports.h"
#include "base/ascii.h"
#include "base/record.h"
#include "store/domains.h"
#include "store/remote_accounts.h"
#include "store/schedule_record.h"
#include "store/settings_record.h"

namespace {

struct Constant {
  std::string name;
  int32_t id;
  std::string_view type;
};

constexpr std::string_view kInteger = "integer";
constexpr std::string_view kDate = "date";
constexpr std::string_view kString = "string";

std::string_view TypeOfField(base::FieldKind kind) {
  switch (kind) {
    case base::FieldKind::kShortText:
    case base::FieldKind::kZText:
    case base::FieldKind::kRaw: return kString;
    case base::FieldKind::kDouble: return kDate;
    default: return kInteger;
  }
}

std::string_view TypeOfAccountRow(const api::UserSettingRow& row) {
  switch (api::ValueKindOf(row)) {
    case api::UserValueKind::kText:
    case api::UserValueKind::kRecordText: return kString;
    case api::UserValueKind::kDate: return kDate;
    case api::UserValueKind::kInteger:
    case api::UserValueKind::kBoolean: return kInteger;
  }
  return kInteger;
}

// Reserved words of Free Pascal in its Delphi and ObjFPC modes (lower case).
const std::set<std::string, std::less<>> kReserved = {
    "absolute", "and", "array", "as", "asm", "begin", "case", "class", "const", "constructor", "destructor",
    "dispinterface", "div", "do", "downto", "else", "end", "except", "exports", "file", "finalization", "finally",
    "for", "function", "goto", "if", "implementation", "in", "inherited", "initialization", "inline", "interface",
    "is", "label", "library", "mod", "nil", "not", "object", "of", "on", "operator", "or", "out", "packed",
    "procedure", "program", "property", "raise", "record", "reintroduce", "repeat", "resourcestring", "self",
    "set", "shl", "shr", "string", "then", "threadvar", "to", "try", "type", "unit", "until", "uses", "var",
    "while", "with", "xor"};

bool IsIdentifier(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

class ConstantList {
 public:
  // Adds `name` for `id`. A character that no identifier may hold becomes
  // "_", and a leading digit gets a "_" in front. Where the name is then a
  // reserved word or taken already (without regard to case), the earlier
  // constant keeps it and this one becomes "<name>_<id>" (then
  // "<name>_<id>_2", ...): the name still says what it is and the id tells
  // the two apart.
  void Add(std::string_view name, int32_t id, std::string_view type) {
    std::string unique(name);
    for (char& c : unique) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      if (!ok) c = '_';
    }
    if (unique.empty() || (unique[0] >= '0' && unique[0] <= '9')) unique.insert(0, "_");
    if (taken_.count(base::LowerAscii(unique)) != 0 || kReserved.count(base::LowerAscii(unique)) != 0) {
      const std::string stem = unique + "_" + std::to_string(id);
      unique = stem;
      for (int n = 2; taken_.count(base::LowerAscii(unique)) != 0; ++n) unique = stem + "_" + std::to_string(n);
    }
    taken_.insert(base::LowerAscii(unique));
    list_.push_back({unique, id, type});
  }

  const std::vector<Constant>& list() const { return list_; }

 private:
  std::set<std::string, std::less<>> taken_;
  std::vector<Constant> list_;
};

std::string_view TypeOfForm(api::SettingForm form) { return form == api::SettingForm::kText ? kString : kInteger; }

std::vector<Constant> AllConstants() {
  ConstantList out;
  // The global settings first, so that a lookup by number finds the
  // settings id before an account or domain id of the same number. A field
  // that crosses in another form than its kind takes the exchanged type.
  for (const base::FieldDef& f : store::kSettingsFields) {
    if (f.id < 0) continue;
    const api::ComputedSetting* c = api::FindComputedSetting(f.id);
    if (c == nullptr) {
      out.Add(f.name, f.id, TypeOfField(f.kind));
    } else {
      out.Add(c->name.empty() ? f.name : c->name, f.id, TypeOfForm(c->form));
    }
  }
  for (const api::ComputedSetting& c : api::kComputedSettings) {
    if (store::SettingsRecord::FieldById(c.id) == nullptr) out.Add(c.name, c.id, TypeOfForm(c.form));
  }
  for (const base::FieldDef& f : store::kDomainFields) {
    if (f.id >= 0) out.Add(f.name, f.id, TypeOfField(f.kind));
  }
  out.Add("DomainRecord", store::kDomainWholeRecordId, kString);  // the whole domain record as a text
  for (const api::UserSettingRow& row : api::kUserSettingRows) {
    out.Add("u_" + std::string(row.name), row.id, TypeOfAccountRow(row));
  }
  // Remote-account settings with the prefix ra_; schedule settings with the
  // prefix sch_, all numbers at the interface (the time of day in seconds).
  for (const base::FieldDef& f : store::kRemoteAccountFields) {
    if (f.id >= 0) out.Add("ra_" + std::string(f.name), f.id, TypeOfField(f.kind));
  }
  out.Add("ra_RemoteAccountRecord", store::kRemoteWholeRecordId, kString);
  for (const base::FieldDef& f : store::kScheduleFields) {
    if (f.id >= 0) out.Add("sch_" + std::string(f.name), f.id, kInteger);
  }
  for (const base::FieldDef& f : store::kScheduleItemFields) {
    if (f.id >= 0) out.Add("sch_" + std::string(f.name), f.id, kInteger);
  }
  out.Add("sch_ScheduleRecord", store::kScheduleWholeRecordId, kString);
  return out.list();
}

std::string Line(const Constant& c) {
  return "  " + c.name + " = " + std::to_string(c.id) + "; // " + std::string(c.type);
}

// The type the reader gives `line`: string when the lower-cased line holds
// " string", else date when it holds " date", else integer.
std::string_view TypeAsRead(const std::string& line) {
  const std::string lower = base::LowerAscii(line);
  if (lower.find(" string") != std::string::npos) return kString;
  if (lower.find(" date") != std::string::npos) return kDate;
  return kInteger;
}

bool Check(const std::vector<Constant>& list) {
  bool ok = true;
  for (const Constant& c : list) {
    const std::string line = Line(c);
    if (!IsIdentifier(c.name) || kReserved.count(base::LowerAscii(c.name)) != 0 || c.name.size() > 127) {
      std::cerr << "gen_apiconst: not a usable identifier: " << c.name << "\n";
      ok = false;
    }
    if (TypeAsRead(line) != c.type) {
      std::cerr << "gen_apiconst: the line would read as another type: " << line << "\n";
      ok = false;
    }
  }
  return ok;
}

}  // namespace

// Writes `text` to `target` through a temporary file and a rename.
bool WriteFile(const std::string& target, const std::string& text) {
  const std::string temp = target + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) {
      std::cerr << "gen_apiconst: cannot write " << temp << "\n";
      std::remove(temp.c_str());
      return false;
    }
  }
  if (std::rename(temp.c_str(), target.c_str()) != 0) {
    std::cerr << "gen_apiconst: cannot replace " << target << "\n";
    std::remove(temp.c_str());
    return false;
  }
  return true;
}

std::string CHeader(const std::vector<Constant>& list) {
  std::string text =
      "/* api_settings.h - the setting ids of the management interface as named\n"
      " * constants, for GetConfigSetting/SetConfigSetting (global settings),\n"
      " * GetDomainSetting/SetDomainSetting (domain settings), GetUserSetting/\n"
      " * SetUserSetting (API_u_...), the remote-account (API_ra_...) and schedule\n"
      " * (API_sch_...) settings. The comment names the type of the value: integer\n"
      " * (32-bit little-endian), date (8-byte day number) or string (bytes).\n"
      " * Generated from the record field tables with apiconst.pas; do not edit. */\n"
      "#ifndef MAILSUITE_API_SETTINGS_H\n#define MAILSUITE_API_SETTINGS_H\n\n";
  for (const Constant& c : list) {
    text += "#define API_" + c.name + " " + std::to_string(c.id) + " /* " + std::string(c.type) + " */\n";
  }
  return text + "\n#endif /* MAILSUITE_API_SETTINGS_H */\n";
}

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::cerr << "usage: gen_apiconst OUTPUT-FILE [C-HEADER]\n";
    return 2;
  }
  const std::vector<Constant> list = AllConstants();
  if (!Check(list)) return 1;

  std::string text;
  text += "// The setting ids of the management interface as named constants.\r\n";
  text += "// Global settings by name, domain settings by name, account settings with\r\n";
  text += "// the prefix u_; the comment names the type of the setting's value.\r\n";
  text += "// Generated from the record field tables at build time; do not edit.\r\n";
  text += "unit apiconst;\r\n\r\ninterface\r\n\r\nconst\r\n";
  for (const Constant& c : list) text += Line(c) + "\r\n";
  text += "\r\nimplementation\r\n\r\nend.\r\n";

  if (!WriteFile(argv[1], text)) return 1;
  if (argc == 3 && !WriteFile(argv[2], CHeader(list))) return 1;
  return 0;
}
