// password.h - the stored-password field of account records and the
// password rules applied before an account is saved.
//
// The field (127 bytes) holds a password in one of two forms: plain, or
// "~#1" + one-line Base64 of the password Blowfish-enciphered (chained mode,
// IV = E(FF..FF), key = SHA-1 of the key text), whose length equals the
// password's. Records in memory always hold the plain form; the cipher form
// exists only in stored records.
//
//   std::string field = "secret";
//   if (!store::PasswordField(field, true).ok()) ...   // refuse the save
//   store::PasswordField(stored, false);               // back to plain
//   if (!store::CheckPasswordRules(pw, "ann@example.com", "ann;a.smith")) ...
//   std::string shown = store::GetMaskedPassword(true, pw, flagged);
//
// The key text is an installation setting: the registry value "PasswordKey"
// of the installation key ("\Software\Quillmore\Brakmont MailServer", in the
// automation edition "\Software\Tarnoll\Zorla Mail Server"), defaulting to
// kDefaultPasswordKeyText when absent or empty. It is read once per process;
// the Blowfish key schedule is derived once from it (on first use, under
// std::call_once semantics) and never changes, so every process that reads
// the same accounts must see the same value.
//
// Policies: texts are byte strings; a password is never stored cut — one
// that could not be read back as written is refused. The rule and display
// settings are read from store::TheConfig(). All functions are thread-safe
// and take no lock of their own; nothing throws.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"
#include "store/logins/password_cipher.h"

namespace store {

// Capacity of the field in the account record.
inline constexpr size_t kPasswordFieldCapacity = 127;
// Longest password whose cipher form fits the field: 3 + 4 * 31 = 127.
inline constexpr size_t kMaxPasswordLength = 93;

// Ok when `password` can be stored and read back as it is: not starting
// with "~#1" (it would read back deciphered), at most kMaxPasswordLength
// bytes while setting 205 (encrypt passwords) is on, at most
// kPasswordFieldCapacity bytes while it is off. Otherwise kInvalidArgument
// with a message naming the rule.
base::Status CheckPasswordStorable(std::string_view password);

// Converts the field in place.
// - encode true (writing a record): with setting 205 (encrypt passwords)
//   on, the plain password becomes "~#1" + Base64 of its cipher text; with
//   205 off it stays plain. Fails with kInvalidArgument, leaving `field`
//   unchanged, for a field in cipher form (a plain password starting with
//   "~#1" would read back otherwise), for more than kMaxPasswordLength bytes
//   when 205 is on, and for more than kPasswordFieldCapacity bytes.
// - encode false (reading a record): a field in cipher form becomes the
//   deciphered password whatever setting 205 says; a plain field is left as
//   it is. Always ok.
[[nodiscard]] base::Status PasswordField(std::string& field, bool encode);

// The password rules (setting 155 switches them on; the caller tests it):
// false while setting 205 (encrypt passwords) is on for a password longer
// than kMaxPasswordLength bytes or starting with "~#1", and while it is off
// for one longer than kPasswordFieldCapacity bytes; when setting 183 is on,
// when it equals the local part of `address` (the text before the first
// "@") or an item of the ";" list `alias_list`, ASCII case ignored; when
// setting 156 (minimum length) is above 0 and not below setting 157
// (minimum digits), when it has fewer than 156 characters (UTF-8
// characters; a byte that is not UTF-8 counts as one), fewer than 157
// digits "0"-"9", or, with setting 247 above 0, fewer than 247 characters
// that are neither digits nor ASCII letters. True otherwise.
bool CheckPasswordRules(std::string_view password, std::string_view address, std::string_view alias_list);

// The password shown to callers of the management interface: "" for a
// record that is not a user account; "*" when setting 248 (hide passwords)
// is on, or when setting 249 (show flagged accounts' passwords) is off and
// the account is flagged (ListGroupA at byte 1022 or ListGroupB at byte
// 1284 set); else `password` (the plain form).
std::string GetMaskedPassword(bool is_user_account, std::string_view password, bool flagged);

}  // namespace store
