// password_cipher.h - the cipher form of stored passwords.
//
// A stored password field holds either the plain password or "~#1" + one-line
// Base64 of the password Blowfish-enciphered (chained mode, IV = E(FF..FF),
// key = SHA-1 of the key text), whose length equals the password's. This
// module knows only that form; which form a writer picks is a setting
// (store/logins/password.h). It depends on nothing but the base library and the
// registry, so the account-database library reads stored passwords with it.
//
//   base::Result<std::string> plain = store::DecipherPassword(field);
//   base::Result<std::string> stored = store::EncipherPassword("s3cret");
//
// The key text is the registry value "PasswordKey" of the installation key,
// defaulting to kDefaultPasswordKeyText; it is read once per process and the
// key schedule derived once (std::call_once semantics). Thread-safe; nothing
// throws.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace store {

// The built-in key text (59 characters).
inline constexpr std::string_view kDefaultPasswordKeyText =
    "qwp&*(%rtzmvnqe58120964713kd!+QPWZRTYUMBNV%~)9021!+#>Y{''TR";
// Where the installation may set another key text.
inline constexpr std::string_view kPasswordKeyValueName = "PasswordKey";
// The mark of the cipher form.
inline constexpr std::string_view kPasswordCipherMark = "~#1";

// True when `field` is in cipher form: longer than 2 bytes, starting "~#",
// third byte "1". ("~#2..." and "~#" are plain.)
bool IsCipherPassword(std::string_view field);

// The key text of this installation, read from the registry now (not
// cached): the "PasswordKey" value, or kDefaultPasswordKeyText when it is
// absent or empty.
std::string PasswordKeyText();

// The plain password of a field in cipher form, cut to 127 bytes; a plain
// field comes back as it is. kCorrupt when the cipher text is damaged.
base::Result<std::string> DecipherPassword(std::string_view field);

// The cipher form of `plain`. kCorrupt when the cipher fails.
base::Result<std::string> EncipherPassword(std::string_view plain);

}  // namespace store
