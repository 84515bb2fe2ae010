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
// The constants are api::BuiltInConstants() (api/property_constants.h):
// the tables' own property names, the account settings with the prefix
// "u_" the account query language uses, the remote-account settings with
// "ra_" and the schedule settings with "sch_"; the type comment is the form
// in which the exports exchange the value. The library's property-name
// table (api/property_names.h) reads the file back, and takes the same list
// on an installation without the file: it takes a line with "=" and "//",
// types it by " string" or " date" anywhere in the lower-cased line, and
// compares names without case. So every name must be unique without regard
// to case, a valid Pascal identifier that is no reserved word, and must not
// itself read as a type; the program checks each line by those rules and
// fails rather than write a file that reads back differently.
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
#include <span>
#include <string>
#include <string_view>

#include "api/property_constants.h"
#include "base/ascii.h"

namespace {

using Constant = api::PropertyConstant;

bool IsIdentifier(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string Line(const Constant& c) {
  return "  " + c.name + " = " + std::to_string(c.id) + "; // " + std::string(api::PropertyTypeWord(c.type));
}

// The type the reader gives `line`: string when the lower-cased line holds
// " string", else date when it holds " date", else integer.
api::PropertyType TypeAsRead(const std::string& line) {
  const std::string lower = base::LowerAscii(line);
  if (lower.find(" string") != std::string::npos) return api::PropertyType::kString;
  if (lower.find(" date") != std::string::npos) return api::PropertyType::kDate;
  return api::PropertyType::kInteger;
}

bool Check(std::span<const Constant> list) {
  bool ok = true;
  for (const Constant& c : list) {
    const std::string line = Line(c);
    if (!IsIdentifier(c.name) || api::IsPascalReservedWord(c.name) || c.name.size() > 127) {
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

std::string CHeader(std::span<const Constant> list) {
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
    text += "#define API_" + c.name + " " + std::to_string(c.id) + " /* " + std::string(api::PropertyTypeWord(c.type)) +
            " */\n";
  }
  return text + "\n#endif /* MAILSUITE_API_SETTINGS_H */\n";
}

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::cerr << "usage: gen_apiconst OUTPUT-FILE [C-HEADER]\n";
    return 2;
  }
  const std::span<const Constant> list = api::BuiltInConstants();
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
