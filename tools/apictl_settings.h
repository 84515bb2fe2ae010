// apictl_settings.h - settings by name or id, and values checked against
// their field's kind and range before anything is written.
//
// Every setting apictl names comes from the record field tables the library
// reads its records through (store/config/settings_record.h, store/domains/domains.h, the
// account rows of api/account_exports.h, store/domains/remote_accounts.h,
// store/config/schedule_record.h); there is no second list of names here.
//
//   std::string why;
//   auto spec = apictl::FindSetting(apictl::Scope::kAccount, "limitmailboxsizevalue", why);
//   if (!spec) ... why says what was wrong and what to do
//   auto bytes = apictl::ParseValue(*spec, "10240", why);   // 4 little-endian bytes
//   if (!bytes) ... nothing is written
//
// A setting is named by its id (digits) or by its name as `show` prints it,
// in any letter case (an account setting also by the name of the record
// field it reads when no other setting reads that field); the prefixes of the constants files ("u_" for
// accounts, "ra_" for remote accounts, "sch_" for schedules) may be given.
// Values: integers in decimal, in the field's range (sizes, counts and days
// of accounts, domains and remote accounts are never negative); Booleans
// as true/false, yes/no, on/off or 1/0; dates as day numbers; texts no
// longer than the field holds. No units are read: "10MB" is refused.
// Pure functions; the tables are static and shared by every thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace apictl {

// Which record a setting belongs to.
enum class Scope { kGlobal, kDomain, kAccount, kRemote, kSchedule };

// How a setting's value reads on the command line and crosses the exports.
enum class ValueType {
  kText,     // bytes as given, at most `capacity` when it is not 0
  kInteger,  // 4 little-endian bytes, in [min, max]
  kBoolean,  // 4 little-endian bytes, 0 or 1
  kDate,     // 8-byte double: a day number (day 0 = 1899-12-30)
  kBlock,    // bytes as given, at most `capacity`
};

struct SettingSpec {
  int32_t id = -1;
  std::string name;   // as show prints it
  std::string field;  // accounts: the record field's own name where it differs ("Name" for FullName)
  ValueType type = ValueType::kText;
  int64_t min = 0, max = 0;
  uint32_t capacity = 0;  // texts and blocks; 0 no limit
  bool read_only = false;
  bool secret = false;      // a password: shown only when asked for by name
  bool connection = false;  // a database connection text: listings hide the passwords in it
  int kind = -1;        // accounts: the account kind the setting belongs to; -1 every kind
};

// The setting of `scope` named by `text` (an id or a name), or nullopt with
// `why` saying what was wrong and what to do.
std::optional<SettingSpec> FindSetting(Scope scope, std::string_view text, std::string& why);

// Every setting of `scope` that has an id, in the tables' order.
std::vector<SettingSpec> AllSettings(Scope scope);

// The bytes to hand to the export for `value`, or nullopt with `why`.
std::optional<std::string> ParseValue(const SettingSpec& spec, std::string_view value, std::string& why);

// Words for the type: "integer 0..65535", "true/false", "text of up to 127
// bytes", ...
std::string TypeWords(const SettingSpec& spec);

// A decimal integer in [min, max] with nothing else around it.
std::optional<int64_t> ParseInteger(std::string_view text, int64_t min, int64_t max);

// true/false, yes/no, on/off, 1/0 in any letter case.
std::optional<bool> ParseBoolean(std::string_view text);

// A time of day: seconds 0..86399, or HH:MM or HH:MM:SS.
std::optional<int32_t> ParseTimeOfDay(std::string_view text);

// A ";" (or ",") list of IPv4 and IPv6 addresses; "" is the empty list.
// False with `why` naming the first item that is no address.
bool CheckAddressList(std::string_view text, std::string& why);

// The text of a setting's value for people, as a JSON value, and alone
// (get-setting --value: a text as it is, a block in hexadecimal).
struct ShownValue {
  std::string text;
  std::string json;
  std::string alone;
  bool hidden = false;  // a secret, or a part of it, is not shown
};

// The value of `spec` in the `n` bytes at `buf` as an export put it.
// Booleans read "true"/"false" where `words` (the account settings), 0/1
// elsewhere; in JSON true/false.
ShownValue ShowValue(const SettingSpec& spec, const unsigned char* buf, int32_t n, bool words = false);

// `value` of `spec` as a listing shows it: a password as "(hidden)" (JSON
// null), a connection text with each password in it as "(hidden)" (a
// libpq text, and the key lists of other drivers: store/config/
// connection_text.h); `hidden` says whether anything was left out. Other
// values as they are.
ShownValue Listed(const SettingSpec& spec, const ShownValue& value);

// The words of an account kind ("user", "mailing list", ...).
const char* AccountKindName(int kind);

// The account kind a command line names: user, list, executable,
// notification, route, catalog or listserver (any letter case); nullopt
// for another word. 6 is a list with its list-server flag.
std::optional<int> AccountKindOf(std::string_view word);
// "user, list, executable, notification, route, catalog, listserver".
std::string AccountKindWords();

}  // namespace apictl
