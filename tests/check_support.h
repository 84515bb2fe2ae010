// check_support.h - reading the tab-separated tables that the Python
// scripts write for the table checkers (codec_check, mime_check,
// crypto_check).
//
//   std::vector<std::string> f = SplitTabs(line);      // "a\t\tb\t" -> 4 fields
//   std::optional<std::string> data = TableUnhex(f[1]); // "-" -> ""
//   out << TableHex(data) << '\n';                      // "" -> "-"
//
// Byte strings travel as lower-case hexadecimal with "-" for no bytes, so
// that an empty field never appears. Header-only; for the checkers only.
#pragma once

#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/test_support.h"

namespace checks {

// The fields of one table line between tabs. A tab at the end gives a last,
// empty field; an empty line gives no fields.
inline std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> f;
  std::stringstream ss(line);
  std::string item;
  while (std::getline(ss, item, '\t')) f.push_back(item);
  if (!line.empty() && line.back() == '\t') f.emplace_back();
  return f;
}

// The bytes of a hexadecimal table field ("" for "-"); nullopt when the
// field is malformed (odd length or not hexadecimal).
inline std::optional<std::string> TableUnhex(std::string_view h) {
  if (h == "-") return std::string();
  return base::TryUnhexForTest(h);
}

// The table form of `s`: lower-case hexadecimal, "-" for no bytes.
inline std::string TableHex(std::string_view s) { return s.empty() ? "-" : base::HexForTest(s); }

}  // namespace checks
