// apictl_settings.cpp - settings by name or id, and checked values.
#include "tools/apictl_settings.h"

#include <arpa/inet.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

#include "api/account_exports.h"
#include "api/settings_exports.h"
#include "base/ascii.h"
#include "base/record.h"
#include "store/config/connection_text.h"
#include "store/config/schedule_record.h"
#include "store/config/settings_record.h"
#include "store/domains/domains.h"
#include "store/domains/remote_accounts.h"
#include "tools/apictl_commands.h"

namespace apictl {
namespace {

// A spec from a field row. `counts`: the record's 32-bit numbers are sizes,
// counts and days, never negative.
SettingSpec FromField(const base::FieldDef& f, bool counts) {
  // A kind that the switch below does not list keeps the spec's defaults: text with no length
  // limit.
  SettingSpec s;
  s.id = f.id;
  s.name = std::string(f.name);
  switch (f.kind) {
    case base::FieldKind::kByte:
      s.type = ValueType::kInteger;
      s.min = 0;
      s.max = 255;
      break;
    case base::FieldKind::kBool:
      s.type = ValueType::kBoolean;
      s.min = 0;
      s.max = 1;
      break;
    case base::FieldKind::kInt16:
      s.type = ValueType::kInteger;
      s.min = INT16_MIN;
      s.max = INT16_MAX;
      break;
    case base::FieldKind::kUInt16:
      s.type = ValueType::kInteger;
      s.min = 0;
      s.max = UINT16_MAX;
      break;
    // Both widths get a 32-bit range because ParseValue hands over an integer as 4 bytes, so a
    // larger number could not cross even for a 64-bit field.
    case base::FieldKind::kInt32:
    case base::FieldKind::kInt64:
      s.type = ValueType::kInteger;
      s.min = counts ? 0 : INT32_MIN;
      s.max = INT32_MAX;
      break;
    case base::FieldKind::kUInt32:
      s.type = ValueType::kInteger;
      s.min = 0;
      s.max = UINT32_MAX;
      break;
    // No range is set here; ParseValue checks dates against its own fixed bounds and ignores min
    // and max.
    case base::FieldKind::kDouble: s.type = ValueType::kDate; break;
    case base::FieldKind::kShortText:
      s.type = ValueType::kText;
      s.capacity = f.capacity;
      break;
    case base::FieldKind::kZText:
      s.type = ValueType::kText;
      // One byte of the field is left for the terminating zero, so a field of 128 bytes takes a
      // text of up to 127. The short text above uses its full capacity.
      s.capacity = f.capacity > 0 ? f.capacity - 1 : 0;
      break;
    case base::FieldKind::kRaw:
      s.type = ValueType::kBlock;
      s.capacity = f.capacity;
      break;
  }
  return s;
}

// The settings that hold secrets, as the record tables mark them: the
// passwords of accounts (stored password, list moderation, catalog) and of
// remote accounts, and the two database connection texts of the settings
// (account database and log database), which hold a password inside.
// Settings merely about passwords (PasswordMinLength, HidePasswords, ...)
// hold none.
struct SecretRow {
  Scope scope;
  // Has to equal the id in the record tables. A row that matches no setting marks nothing and
  // raises no error, so a changed id there would leave the setting listed in full.
  int32_t id;
  bool connection;  // a connection text: only its passwords are secret
};
constexpr SecretRow kSecrets[] = {
    {Scope::kAccount, 33, false},   // Password
    {Scope::kAccount, 123, false},  // ListPassword
    {Scope::kAccount, 208, false},  // CatalogPassword
    {Scope::kRemote, 234, false},   // RemotePassword
    {Scope::kGlobal, 97, true},     // DatabaseConnection
    {Scope::kGlobal, 107, true},    // LogDatabase
};

// Sets `secret` or `connection`, never both: Listed replaces a secret whole but goes on to edit a
// connection text. Scope and id must both match, since ids are looked up within one scope's table.
std::vector<SettingSpec> MarkSecrets(Scope scope, std::vector<SettingSpec> table) {
  for (SettingSpec& s : table) {
    for (const SecretRow& row : kSecrets) {
      if (row.scope != scope || row.id != s.id) continue;
      s.secret = !row.connection;
      s.connection = row.connection;
    }
  }
  return table;
}

// Built in two passes: first the fields of the settings record, adjusted where a computed setting
// has the same id, then the computed settings that have no field in the record. The order of the
// passes is the order in which AllSettings lists them.
std::vector<SettingSpec> GlobalSettings() {
  std::vector<SettingSpec> out;
  for (const base::FieldDef& f : store::kSettingsFields) {
    // A negative id marks a field that cannot be addressed as a setting.
    if (f.id < 0) continue;
    SettingSpec s = FromField(f, false);
    if (const api::ComputedSetting* c = api::FindComputedSetting(f.id)) {
      if (!c->name.empty()) s.name = std::string(c->name);
      s.read_only = c->read_only;
      if (c->form == api::SettingForm::kText) {
        s.type = ValueType::kText;
        // A byte field that reads as text holds a single character. For other fields 0 means no
        // limit, so the field's own capacity is dropped here.
        s.capacity = f.kind == base::FieldKind::kByte ? 1 : 0;
      } else if (s.type != ValueType::kInteger && s.type != ValueType::kBoolean) {
        // Only fields that are neither integers nor Booleans get the full 32-bit range; a byte
        // field, for example, keeps its 0..255 from FromField.
        s.type = ValueType::kInteger;
        s.min = INT32_MIN;
        s.max = INT32_MAX;
      }
    }
    out.push_back(s);
  }
  for (const api::ComputedSetting& c : api::kComputedSettings) {
    // The first pass has already taken in the computed settings that share an id with a field, so
    // adding them again would list them twice.
    if (store::SettingsRecord::FieldById(c.id) != nullptr) continue;
    SettingSpec s;
    s.id = c.id;
    s.name = std::string(c.name);
    s.read_only = c.read_only;
    if (c.form == api::SettingForm::kText) {
      s.type = ValueType::kText;
    } else {
      s.type = ValueType::kInteger;
      s.min = INT32_MIN;
      s.max = INT32_MAX;
    }
    out.push_back(s);
  }
  return out;
}

// The settings of a record's field table, then the whole record as text.
std::vector<SettingSpec> FieldsAndWholeRecord(std::span<const base::FieldDef> fields, int32_t whole_id,
                                              std::string_view whole_name) {
  // Numbers are read as counts here, so a 32-bit field starts at 0 instead of INT32_MIN and
  // ParseValue refuses "-1" for it.
  std::vector<SettingSpec> out;
  for (const base::FieldDef& f : fields) {
    if (f.id >= 0) out.push_back(FromField(f, true));
  }
  SettingSpec whole;
  whole.id = whole_id;
  whole.name = std::string(whole_name);
  whole.type = ValueType::kText;
  // The whole record comes last and keeps capacity 0, so ParseValue puts no limit on its length.
  out.push_back(whole);
  return out;
}

std::vector<SettingSpec> DomainSettings() {
  return FieldsAndWholeRecord(store::kDomainFields, store::kDomainWholeRecordId, "DomainRecord");
}

// Each row starts from the spec of the record field behind it; the switch on its access then
// narrows the type and range to the part of the field that the row reads. Several rows can read
// one field, which is why the field's own name is kept beside the setting's name.
std::vector<SettingSpec> AccountSettings() {
  using A = api::UserAccess;
  std::vector<SettingSpec> out;
  for (const api::UserSettingRow& row : api::kUserSettingRows) {
    // A whole-record row describes no single field, so its spec starts from the defaults and
    // `row.field` is not read.
    SettingSpec s = row.access == A::kWholeRecord ? SettingSpec{} : FromField(row.field, true);
    s.id = row.id;
    s.name = std::string(row.name);
    // Left empty when both names are equal, so that FindSetting's last search, by field name, only
    // meets names its earlier searches could not find.
    if (row.access != A::kWholeRecord && row.field.name != row.name) s.field = std::string(row.field.name);
    s.kind = row.kind;
    switch (row.access) {
      case A::kField: break;
      case A::kWholeRecord:
        s.type = ValueType::kText;
        s.capacity = 0;
        break;
      // Each half of a 32-bit number is a setting of its own, with the unsigned 16-bit range
      // 0..65535 whatever the range of the full field.
      case A::kLowWord:
      case A::kHighWord:
        s.type = ValueType::kInteger;
        s.min = 0;
        s.max = UINT16_MAX;
        break;
      // The low bits are two bits wide (0..3) and the high bits below are six (0..63); a larger
      // value would not fit in its part.
      case A::kLowBits:
        s.type = ValueType::kInteger;
        s.min = 0;
        s.max = 3;
        break;
      case A::kHighBits:
        s.type = ValueType::kInteger;
        s.min = 0;
        s.max = 63;
        break;
      case A::kBitSet:
      case A::kBitClear:
      case A::kBitValue:
        s.type = ValueType::kBoolean;
        s.min = 0;
        s.max = 1;
        break;
      case A::kSendLimit:
        s.type = ValueType::kInteger;
        s.min = 0;
        s.max = INT32_MAX;
        break;
      default: s.type = ValueType::kText; break;  // a part of a text field: at most the field
    }
    // The kind byte: one of the account kinds.
    if (row.access == A::kField && row.id == 0) s.max = store::kListServer;
    out.push_back(s);
  }
  return out;
}

std::vector<SettingSpec> RemoteSettings() {
  return FieldsAndWholeRecord(store::kRemoteAccountFields, store::kRemoteWholeRecordId, "RemoteAccountRecord");
}

// The schedule's own fields and the fields of its items share one table, with the schedule's
// fields first. FindSetting returns the first match, so that order decides if an id or name occurs
// in both.
std::vector<SettingSpec> ScheduleSettings() {
  std::vector<SettingSpec> out;
  for (const base::FieldDef& f : store::kScheduleFields) {
    if (f.id >= 0) out.push_back(FromField(f, false));
  }
  for (const base::FieldDef& f : store::kScheduleItemFields) {
    if (f.id < 0) continue;
    SettingSpec s = FromField(f, false);
    if (f.kind == base::FieldKind::kDouble) {
      // Numbers at the interface; the time of day in seconds.
      s.type = ValueType::kInteger;
      // 0..86399 is the same range that ParseTimeOfDay returns, so its result can be given as this
      // setting's value.
      s.min = f.id == 10 ? 0 : INT32_MIN;
      s.max = f.id == 10 ? 86399 : INT32_MAX;
    }
    out.push_back(s);
  }
  return out;
}

// The first call builds the tables of all scopes, whichever one it asks for. Initialization of
// function-local statics is thread-safe in C++, and the tables are const afterwards, so callers
// may keep references and pointers into them.
const std::vector<SettingSpec>& Table(Scope scope) {
  static const std::vector<SettingSpec> kGlobal = MarkSecrets(Scope::kGlobal, GlobalSettings());
  static const std::vector<SettingSpec> kDomain = MarkSecrets(Scope::kDomain, DomainSettings());
  static const std::vector<SettingSpec> kAccount = MarkSecrets(Scope::kAccount, AccountSettings());
  static const std::vector<SettingSpec> kRemote = MarkSecrets(Scope::kRemote, RemoteSettings());
  static const std::vector<SettingSpec> kSchedule = MarkSecrets(Scope::kSchedule, ScheduleSettings());
  switch (scope) {
    case Scope::kGlobal: return kGlobal;
    case Scope::kDomain: return kDomain;
    case Scope::kAccount: return kAccount;
    case Scope::kRemote: return kRemote;
    case Scope::kSchedule: return kSchedule;
  }
  return kGlobal;
}

const char* ScopeWord(Scope scope) {
  switch (scope) {
    case Scope::kGlobal: return "global";
    case Scope::kDomain: return "domain";
    case Scope::kAccount: return "account";
    case Scope::kRemote: return "remote";
    case Scope::kSchedule: return "schedule";
  }
  return "";
}

// The prefixes that FindSetting accepts in front of a name. An empty one means that the scope has
// none and nothing is stripped.
std::string_view Prefix(Scope scope) {
  switch (scope) {
    case Scope::kAccount: return "u_";
    case Scope::kRemote: return "ra_";
    case Scope::kSchedule: return "sch_";
    default: return "";
  }
}

}  // namespace

// Accepts one optional sign and then digits only; spaces, units and an empty text are refused.
// "+5" gives 5, and "10MB" fails at the M.
std::optional<int64_t> ParseInteger(std::string_view text, int64_t min, int64_t max) {
  size_t at = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    at = 1;
  }
  // Refuses a sign with no digits after it. The limit of 12 digits keeps `v` far from overflowing
  // 64 bits before the range check; leading zeros count towards it, so thirteen digits are refused
  // even if their value is small.
  if (at == text.size() || text.size() - at > 12) return std::nullopt;
  int64_t v = 0;
  for (; at < text.size(); ++at) {
    if (!base::IsAsciiDigit(text[at])) return std::nullopt;
    v = v * 10 + (text[at] - '0');
  }
  if (negative) v = -v;
  if (v < min || v > max) return std::nullopt;
  return v;
}

// The whole text must be one of the words; nothing is trimmed, so " yes" gives nullopt.
std::optional<bool> ParseBoolean(std::string_view text) {
  for (const char* t : {"true", "yes", "on", "1"}) {
    if (base::EqualsNoCase(text, t)) return true;
  }
  for (const char* f : {"false", "no", "off", "0"}) {
    if (base::EqualsNoCase(text, f)) return false;
  }
  return std::nullopt;
}

// Without a colon the text is a plain number of seconds. With one, "8:30" becomes 8 * 3600 + 30 *
// 60 = 30600, and missing seconds count as 0.
std::optional<int32_t> ParseTimeOfDay(std::string_view text) {
  if (text.find(':') == std::string_view::npos) {
    auto v = ParseInteger(text, 0, 86399);
    return v ? std::optional<int32_t>(static_cast<int32_t>(*v)) : std::nullopt;
  }
  int32_t parts[3] = {0, 0, 0};
  int n = 0;
  size_t start = 0;
  while (n < 3) {
    size_t colon = text.find(':', start);
    std::string_view piece =
        text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    // ParseInteger would accept a sign, so "+8:30" has to be refused here. The check for an empty
    // piece refuses a trailing colon, as in "12:".
    if (piece.empty() || piece.size() > 2 || piece[0] == '-' || piece[0] == '+') return std::nullopt;
    // Only the first piece is an hour, so "24:00" is refused and the latest time is 23:59:59, or
    // 86399.
    auto v = ParseInteger(piece, 0, n == 0 ? 23 : 59);
    if (!v) return std::nullopt;
    parts[n++] = static_cast<int32_t>(*v);
    if (colon == std::string_view::npos) break;
    start = colon + 1;
    // Another colon after the third piece means a fourth one, as in "1:2:3:4".
    if (n == 3) return std::nullopt;
  }
  if (n < 2) return std::nullopt;
  return parts[0] * 3600 + parts[1] * 60 + parts[2];
}

bool CheckAddressList(std::string_view text, std::string& why) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of(";,", start);
    if (end == std::string_view::npos) end = text.size();
    std::string item(text.substr(start, end - start));
    while (!item.empty() && item.front() == ' ') item.erase(0, 1);
    while (!item.empty() && item.back() == ' ') item.pop_back();
    if (!item.empty()) {
      unsigned char buf[16];
      if (inet_pton(AF_INET, item.c_str(), buf) != 1 && inet_pton(AF_INET6, item.c_str(), buf) != 1) {
        why = "'" + item + "' is not an IP address (give IPv4 or IPv6 addresses separated by \";\", or \"\" for none)";
        return false;
      }
    }
    // When `end` is the end of the text, this moves `start` past it and ends the loop.
    start = end + 1;
  }
  return true;
}

const char* AccountKindName(int kind) {
  static constexpr const char* kNames[] = {"user",  "mailing list", "executable", "notification",
                                           "route", "catalog",      "list server"};
  return kind >= 0 && kind < static_cast<int>(std::size(kNames)) ? kNames[kind] : "unknown kind";
}

namespace {
// The position of a word is the kind number that AccountKindOf returns, so the order must agree
// with kNames in AccountKindName. AccountKindWords prints the words in this order too.
constexpr const char* kKindWords[] = {"user", "list", "executable", "notification", "route", "catalog", "listserver"};
}  // namespace

std::optional<int> AccountKindOf(std::string_view word) {
  for (size_t k = 0; k < std::size(kKindWords); ++k) {
    if (base::EqualsNoCase(word, kKindWords[k])) return static_cast<int>(k);
  }
  return std::nullopt;
}

std::string AccountKindWords() {
  std::string words;
  for (const char* w : kKindWords) words += (words.empty() ? "" : ", ") + std::string(w);
  return words;
}

// Returns a copy, so a caller may change or keep the list without touching the shared table.
std::vector<SettingSpec> AllSettings(Scope scope) { return Table(scope); }

// Fills three forms of one value: for people, as JSON, and alone. It hides nothing, not even for a
// secret; a listing has to pass the result through Listed.
ShownValue ShowValue(const SettingSpec& spec, const unsigned char* buf, int32_t n, bool words) {
  std::string raw(reinterpret_cast<const char*>(buf), static_cast<size_t>(std::max(n, 0)));
  switch (spec.type) {
    // The form for people only puts quotes around the text and does not escape it; the JSON form
    // goes through JsonString.
    case ValueType::kText: return {"\"" + raw + "\"", JsonString(raw), raw};
    case ValueType::kInteger:
    case ValueType::kBoolean: {
      uint32_t v = 0;
      std::memcpy(&v, buf, static_cast<size_t>(std::min(n, 4)));
      // Only a range that reaches above INT32_MAX is read as unsigned. The bytes ff ff ff ff
      // therefore show as 4294967295 for an unsigned 32-bit field and as -1 for a signed one.
      int64_t value = spec.min >= 0 && spec.max > INT32_MAX ? int64_t{v} : int64_t{static_cast<int32_t>(v)};
      if (spec.type == ValueType::kBoolean) {
        if (n < 4 && n > 0) value = buf[0];
        // Only the lowest byte decides between true and false. JSON always gets the word, while
        // `words` chooses between word and number for the other two forms.
        const char* word = (value & 0xFF) != 0 ? "true" : "false";
        return {words ? word : std::to_string(value), word, words ? word : std::to_string(value)};
      }
      return {std::to_string(value), std::to_string(value), std::to_string(value)};
    }
    case ValueType::kDate: {
      double v = 0;
      std::memcpy(&v, buf, std::min<size_t>(8, static_cast<size_t>(std::max(n, 0))));
      char text[64];
      // Six decimals of a day are steps of about 0.09 seconds, enough to show the time of day to
      // the second.
      std::snprintf(text, sizeof text, "%.6f", v);
      return {text, text, text};
    }
    case ValueType::kBlock: {
      std::string text = std::to_string(n) + " bytes:";
      std::string hex;
      for (int32_t i = 0; i < n; ++i) {
        char b[4];
        std::snprintf(b, sizeof b, "%02x", buf[i]);
        // The form for people stops after 32 bytes and ends in "..."; JSON and the value alone
        // carry the full block in hexadecimal.
        if (i < 32) text += std::string(" ") + b;
        hex += b;
      }
      if (n > 32) text += " ...";
      return {text, JsonString(hex), hex};
    }
  }
  return {};
}

// Works on the result of ShowValue, not on the raw bytes. A secret is replaced without looking at
// its value, so the listing does not tell whether a password is set.
ShownValue Listed(const SettingSpec& spec, const ShownValue& value) {
  if (spec.secret) return {"(hidden)", "null", "", true};
  if (!spec.connection || spec.type != ValueType::kText) return value;
  const std::string shown =
      store::ConnectionWithPasswordsAs(value.alone, "(hidden)", store::ConnectionForms::kAnyKeyList);
  // Nothing was replaced, so the value goes back unchanged and `hidden` stays false.
  if (shown == value.alone) return value;
  return {"\"" + shown + "\"", JsonString(shown), shown, true};
}

// Tries an id first, then the setting's name, then the name of the record field. The spec is
// returned as a copy, and `why` is written only on failure.
std::optional<SettingSpec> FindSetting(Scope scope, std::string_view text, std::string& why) {
  const std::vector<SettingSpec>& table = Table(scope);
  const std::string hint = std::string("; `apictl settings ") + ScopeWord(scope) + "` lists the names and ids";
  if (text.empty()) {
    why = std::string("no ") + ScopeWord(scope) + " setting named" + hint;
    return std::nullopt;
  }
  // A first character that is a digit or a minus settles that the text is an id; there is no
  // second try as a name. "12abc" is thus reported as an unknown id.
  if (base::IsAsciiDigit(text[0]) || text[0] == '-') {
    auto id = ParseInteger(text, INT32_MIN, INT32_MAX);
    if (id) {
      for (const SettingSpec& s : table) {
        if (s.id == *id) return s;
      }
    }
    why = "unknown " + std::string(ScopeWord(scope)) + " setting id " + std::string(text) + hint;
    return std::nullopt;
  }
  std::string_view name = text;
  const std::string_view prefix = Prefix(scope);
  // The text must be longer than the prefix, so "u_" alone is not stripped down to an empty name.
  // The full text is compared before the prefix is removed, so a setting whose name itself begins
  // with the prefix wins over one without it.
  if (!prefix.empty() && name.size() > prefix.size() && base::EqualsNoCase(name.substr(0, prefix.size()), prefix)) {
    // "u_ForwardTo" as the constants file and the query language write it.
    for (const SettingSpec& s : table) {
      if (base::EqualsNoCase(s.name, name)) return s;
    }
    name.remove_prefix(prefix.size());
  }
  for (const SettingSpec& s : table) {
    if (base::EqualsNoCase(s.name, name)) return s;
  }
  // The record field's own name, where exactly one setting reads the field.
  const SettingSpec* by_field = nullptr;
  // Counts the matches instead of stopping at the first: a field split into several settings must
  // be refused as ambiguous, or a write could go to the wrong part of it.
  int fields = 0;
  for (const SettingSpec& s : table) {
    if (!s.field.empty() && base::EqualsNoCase(s.field, name)) {
      by_field = &s;
      ++fields;
    }
  }
  if (fields == 1) return *by_field;
  if (fields > 1) {
    why = "the record field '" + std::string(text) +
          "' is read by several settings; name one of them (`apictl settings " + ScopeWord(scope) + "`)";
    return std::nullopt;
  }
  why = "unknown " + std::string(ScopeWord(scope)) + " setting '" + std::string(text) + "'" + hint;
  return std::nullopt;
}

std::string TypeWords(const SettingSpec& s) {
  switch (s.type) {
    case ValueType::kText:
      return s.capacity > 0 ? "text of up to " + std::to_string(s.capacity) + " bytes" : std::string("text");
    case ValueType::kInteger: return "integer " + std::to_string(s.min) + ".." + std::to_string(s.max);
    case ValueType::kBoolean: return "true/false";
    case ValueType::kDate: return "date (day number, day 0 = 1899-12-30)";
    case ValueType::kBlock: return "block of " + std::to_string(s.capacity) + " bytes";
  }
  return "";
}

// The returned string is a buffer of bytes, not a printable text: 4 bytes for integers and
// Booleans, 8 for dates, and the given bytes for texts and blocks. A read-only setting is refused
// before its value is looked at.
std::optional<std::string> ParseValue(const SettingSpec& s, std::string_view value, std::string& why) {
  const std::string which = "setting " + s.name + " (" + std::to_string(s.id) + ")";
  if (s.read_only) {
    why = which + " can be read, not changed";
    return std::nullopt;
  }
  switch (s.type) {
    case ValueType::kText:
    case ValueType::kBlock:
      // Capacity 0 means no limit. A value that is too long is refused, not cut, and a shorter one
      // passes without padding.
      if (s.capacity > 0 && value.size() > s.capacity) {
        why = which + " holds at most " + std::to_string(s.capacity) + " bytes; the value has " +
              std::to_string(value.size());
        return std::nullopt;
      }
      return std::string(value);
    case ValueType::kInteger: {
      auto v = ParseInteger(value, s.min, s.max);
      if (!v) {
        why = "'" + std::string(value) + "' is not a value of " + which + ": give a whole number from " +
              std::to_string(s.min) + " to " + std::to_string(s.max) + " (digits only, no unit)";
        return std::nullopt;
      }
      // Keeps the low 32 bits, so -1 becomes ff ff ff ff and 10240 becomes 00 28 00 00 in
      // little-endian order. The range check above has already made sure that no significant bits
      // are lost.
      const uint32_t bits = static_cast<uint32_t>(static_cast<uint64_t>(*v) & 0xFFFFFFFFu);
      std::string out(4, '\0');
      std::memcpy(out.data(), &bits, 4);
      return out;
    }
    case ValueType::kBoolean: {
      auto b = ParseBoolean(value);
      if (!b) {
        why = "'" + std::string(value) + "' is not a value of " + which + ": give true or false (yes/no, on/off, 1/0)";
        return std::nullopt;
      }
      const int32_t v = *b ? 1 : 0;
      std::string out(4, '\0');
      std::memcpy(out.data(), &v, 4);
      return out;
    }
    case ValueType::kDate: {
      std::string text(value);
      char* end = nullptr;
      // NAN stands in for an empty text, which strtod would read as 0 and so accept as day 0.
      const double d = text.empty() ? NAN : std::strtod(text.c_str(), &end);
      // strtod stops at the first character it cannot use, so `*end` catches trailing text such as
      // "12abc". It also accepts "inf" and "nan", which isfinite refuses. "1.5" passes and means
      // noon on 1899-12-31.
      if (text.empty() || end == nullptr || *end != '\0' || !std::isfinite(d) || d < 0 || d > 2958465) {
        why = "'" + text + "' is not a value of " + which +
              ": give a day number (day 0 = 1899-12-30, a fraction for the time of day)";
        return std::nullopt;
      }
      std::string out(8, '\0');
      std::memcpy(out.data(), &d, 8);
      return out;
    }
  }
  return std::nullopt;
}

}  // namespace apictl
