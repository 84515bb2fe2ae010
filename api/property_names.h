// property_names.h - setting names by word: the property-name table.
//
// Setting ids are numbers; callers of the automation objects (GetProperty,
// SetProperty) and the account query language may name them by words. The
// words come from the published constants file "apiconst.pas", installed
// with the suite (the build generates it from the record field tables, see
// tools/gen_apiconst.cpp). The file is read once, at the first lookup, into
// a table of (name, value, type) entries in file order; names and numbers
// resolve through it.
//
//   api::PropertyType type = api::PropertyType::kInteger;
//   int32_t id = 0;
//   base::Status s = api::ResolveProperty("ServerName", std::nullopt,
//                                         api::PropertyValueKind::kNone, id, type);
//   if (!s) report(s.error().message);  // "Property servername not found"
//   base::Result<int32_t> at = api::FindProperty("33");  // by value 33
//
// Policies:
// - Texts are bytes (UTF-8); letter case is ASCII-only. Names are stored
//   lower-cased and cut to 127 bytes, looked-up texts cut to 255 bytes;
//   a cut never splits a UTF-8 sequence.
// - The file is the first that exists of: installation folder +
//   "api\delphi\apiconst.pas", installation folder + "apiconst.pas",
//   installation folder + "..\api\apiconst.pas". No installation folder
//   known (library not initialised) means no file: nothing is read from
//   the working directory.
// - Without a file the table holds the constants the library was built
//   with (api/property_constants.h), the same the build writes into the
//   generated file: names resolve on every installation, also on one made
//   without the file. A file that exists is read as it is, whatever it
//   holds.
// - Thread safety: every function may be called from any thread. The table
//   loads once, under lkGeneral and a lock of this module, so concurrent
//   first lookups read the file once; afterwards lookups take no lock and
//   only read the table, which stays unchanged until ResetPropertyTable.
//   A later change of the file, or a file installed after the first lookup,
//   is not seen.
// - Nothing throws; "not found" is an error result carrying the message
//   text that the automation layer raises.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace api {

// How the automation layer and the query language convert a setting's value.
enum class PropertyType : uint8_t {
  kInteger = 0,
  kDate = 1,
  kString = 2,
};

// One constant of the file.
struct PropertyEntry {
  std::string name;  // lower case, at most 127 bytes
  int32_t value = 0;  // the setting id
  PropertyType type = PropertyType::kInteger;
};

// Capacity of a stored name and of a looked-up text, in bytes.
inline constexpr size_t kPropertyNameCapacity = 127;
inline constexpr size_t kPropertyTextCapacity = 255;

// Reads the constants file into the table unless it was read already
// (also when it was missing then). A line is taken when it holds both "="
// and "//": lower-cased; type string when it contains " string", else date
// when it contains " date", else integer; the name is the trimmed text
// before the first "=" (cut to 127 bytes); the value is the text after the
// first "=" up to the next "=", before its first ";", trimmed, read as hex
// digits (HexToInt) when it contains "$", else by StrToNum. Lines that do
// not read as numbers give 0 or the magnitude read so far. Without a file
// the table is the built-in constants; an unreadable file leaves it empty.
// Never fails.
void LoadApiConstants();

// Loads the table when needed, then looks `name` up (cut to 255 bytes):
// a text starting with a digit '0'..'9' is read by StrToNum and matched
// against the values, any other text is lower-cased and matched against the
// names exactly; the first entry in file order wins. Returns the entry's
// 0-based index; -1 for an empty text; an error kNotFound with the message
// "Property <text> not found" (the text lower-cased when it was a name) when
// a non-empty text matches nothing.
[[nodiscard]] base::Result<int32_t> FindProperty(std::string_view name);

// What the value about to be set holds, for ResolveProperty when the name
// is empty. kNone: no value was given.
enum class PropertyValueKind : uint8_t { kNone, kDate, kString, kOther };

// Gives the setting id and type that `name` stands for.
// - Found by FindProperty: `id` and `type` are the entry's; returns OK.
// - `name` empty: `id` := `empty_name_id`, the caller's conversion of its
//   name value to an integer (0 for an unassigned value; nullopt when that
//   conversion failed, and then `id` and `type` stay as they were); `type`
//   := kDate for a date value, kString for a text or no value, kInteger for
//   any other value. Returns OK in every one of these cases.
// - Not found: returns FindProperty's error; `id` and `type` unchanged.
[[nodiscard]] base::Status ResolveProperty(std::string_view name, std::optional<int32_t> empty_name_id,
                                           PropertyValueKind value, int32_t& id, PropertyType& type);

// Number of entries (loads the table when needed).
size_t PropertyCount();

// A copy of entry `index` (loads the table when needed); nullopt for an
// index outside 0..PropertyCount()-1.
std::optional<PropertyEntry> PropertyAt(int32_t index);

// Frees the table; the next lookup reads the file again. For library unload
// and tests: no other thread may use the table meanwhile.
void ResetPropertyTable();

// How many times the table was loaded (file looked for and read) since the
// process started; for tests of the load-once rule.
int PropertyTableLoadsForTest();

}  // namespace api
