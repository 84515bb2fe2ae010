// password.cpp - the stored-password field and the password rules.
#include "store/logins/password.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

#include "base/ascii.h"
#include "store/config/config.h"
#include "store/config/settings_record.h"

namespace store {
namespace {

// Settings used here, by id; the offsets are checked against the table.
constexpr int32_t kIdRulesMinLength = 156;
constexpr int32_t kIdRulesMinDigits = 157;
constexpr int32_t kIdRulesNotAlias = 183;
constexpr int32_t kIdEncryptPasswords = 205;
constexpr int32_t kIdRulesMinSpecial = 247;
constexpr int32_t kIdHidePasswords = 248;
constexpr int32_t kIdShowFlaggedPasswords = 249;

// The static_asserts below evaluate this for each id named above, so an offset that moves in the
// settings table stops the build instead of making a rule read another setting's byte.
constexpr uint32_t OffsetOf(int32_t id) { return SettingsRecord::FieldById(id)->offset; }
static_assert(OffsetOf(155) == 6998);
static_assert(OffsetOf(kIdRulesMinLength) == 6999);
static_assert(OffsetOf(kIdRulesMinDigits) == 7000);
static_assert(OffsetOf(kIdRulesNotAlias) == 159);
static_assert(OffsetOf(kIdEncryptPasswords) == 187);
static_assert(OffsetOf(kIdRulesMinSpecial) == 20445);
static_assert(OffsetOf(kIdHidePasswords) == 20848);
static_assert(OffsetOf(kIdShowFlaggedPasswords) == 20849);

// The length of the character at byte `i` of a UTF-8 text: its sequence
// length, or 1 for a byte that does not start a complete sequence.
size_t CharLen(std::string_view s, size_t i) {
  const auto b = static_cast<uint8_t>(s[i]);
  // The top bits of the first byte give the length: 0xC3 >> 5 is 6, so two bytes. A lone
  // continuation byte such as 0xA4 fits no pattern and counts as one.
  size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the text counts byte by byte, which also keeps the loop below
  // inside `s`.
  if (i + len > s.size()) return 1;
  for (size_t k = 1; k < len; ++k) {
    if ((static_cast<uint8_t>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return len;
}

// True when an item of the ";" list `a` equals an item of the ";" list `b`,
// ASCII case ignored; empty items never match.
bool ListsShareItem(std::string_view a, std::string_view b) {
  auto for_each = [](std::string_view list, auto&& f) {
    size_t start = 0;
    // With "<=" an empty list or a trailing ";" gives one last empty item, which is skipped;
    // `start` then becomes size + 1 and ends the walk.
    while (start <= list.size()) {
      size_t end = list.find(';', start);
      if (end == std::string_view::npos) end = list.size();
      std::string_view item = list.substr(start, end - start);
      if (!item.empty() && f(item)) return true;
      start = end + 1;
    }
    return false;
  };
  // Both sides are split, so the password "x;annie" matches the list "ann;annie" through its
  // second item.
  return for_each(a, [&](std::string_view x) {
    return for_each(b, [&](std::string_view y) { return base::EqualsNoCase(x, y); });
  });
}

}  // namespace

// These are the limits that PasswordField applies when encoding, tested here without converting
// anything; change both together.
base::Status CheckPasswordStorable(std::string_view password) {
  const bool cipher_on = SettingByte(kIdEncryptPasswords) != 0;
  // Base64 turns each started group of 3 bytes into 4 characters: 94 bytes need 32 groups, so 3 +
  // 128 = 131 characters, over the field's 127.
  if (cipher_on && password.size() > kMaxPasswordLength) {
    return base::Error{base::ErrorCode::kInvalidArgument,
                       "password rule: longer than 93 characters cannot be stored enciphered"};
  }
  if (password.size() > kPasswordFieldCapacity) {
    return base::Error{base::ErrorCode::kInvalidArgument, "password rule: longer than 127 characters"};
  }
  // Refused whatever the setting, because reading goes by the mark alone.
  if (IsCipherPassword(password)) {
    return base::Error{base::ErrorCode::kInvalidArgument, "password rule: a password may not begin with \"~#1\""};
  }
  return base::Status();
}

base::Status PasswordField(std::string& field, bool encode) {
  if (!encode) {
    // The mark decides, not setting 205, so records written before the setting was switched stay
    // readable.
    if (!IsCipherPassword(field)) return base::Status();
    base::Result<std::string> plain = DecipherPassword(field);
    // On a cipher error the field keeps its cipher text, since it is assigned only after success.
    if (!plain) return plain.error();
    field = std::move(*plain);
    return base::Status();
  }
  // This also stops a second encoding: a field that is already enciphered is refused, not wrapped
  // again.
  if (IsCipherPassword(field)) {
    return base::Error{base::ErrorCode::kInvalidArgument, "password rule: a password may not begin with \"~#1\""};
  }
  if (SettingByte(kIdEncryptPasswords) == 0) {
    if (field.size() > kPasswordFieldCapacity) {
      return base::Error{base::ErrorCode::kInvalidArgument, "password rule: longer than 127 characters"};
    }
    return base::Status();
  }
  // Must come before enciphering, as the length of the result is not compared with the field
  // afterwards.
  if (field.size() > kMaxPasswordLength) {
    return base::Error{base::ErrorCode::kInvalidArgument,
                       "password rule: longer than 93 characters cannot be stored enciphered"};
  }
  base::Result<std::string> stored = EncipherPassword(field);
  if (!stored) return stored.error();
  field = std::move(*stored);
  return base::Status();
}

bool CheckPasswordRules(std::string_view password, std::string_view address, std::string_view alias_list) {
  // The limits of the cipher form hold only while passwords are stored
  // enciphered; a plain password need only fit the field.
  if (SettingByte(kIdEncryptPasswords) != 0) {
    // The mark is tested only in this branch; with encryption off, PasswordField still refuses it
    // on encoding.
    if (password.size() > kMaxPasswordLength || IsCipherPassword(password)) return false;
  } else if (password.size() > kPasswordFieldCapacity) {
    return false;
  }
  struct Rules {
    bool not_alias;
    uint8_t min_length, min_digits, min_special;
  };
  const Rules r = TheConfig().ReadSettings([](const SettingsRecord& s) {
    return Rules{s.GetByte(OffsetOf(kIdRulesNotAlias)) != 0, s.GetByte(OffsetOf(kIdRulesMinLength)),
                 s.GetByte(OffsetOf(kIdRulesMinDigits)), s.GetByte(OffsetOf(kIdRulesMinSpecial))};
  });
  if (r.not_alias) {
    // Without an "@", find returns npos and substr takes the whole address as the local part.
    const std::string_view local = address.substr(0, address.find('@'));
    if (base::EqualsNoCase(password, local)) return false;
    if (ListsShareItem(password, alias_list)) return false;
  }
  // A minimum length of 1 with 2 digits required skips the whole block, the special-character rule
  // included.
  if (r.min_length > 0 && r.min_length >= r.min_digits) {
    size_t chars = 0;
    size_t digits = 0;
    size_t special = 0;
    // `i` advances by bytes and `chars` by characters: three two-byte letters followed by "ab12"
    // are 10 bytes but 7 characters, 2 digits and 3 special.
    for (size_t i = 0; i < password.size(); ++chars) {
      const size_t len = CharLen(password, i);
      const char c = password[i];
      if (len == 1 && base::IsAsciiDigit(c)) {
        ++digits;
      } else if (len > 1 || !base::IsAsciiLetter(c)) {
        ++special;
      }
      i += len;
    }
    if (chars < r.min_length || digits < r.min_digits) return false;
    if (r.min_special > 0 && special < r.min_special) return false;
  }
  return true;
}

std::string GetMaskedPassword(bool is_user_account, std::string_view password, bool flagged) {
  // Tested first, so a record that is no user account gives "" even while passwords are hidden.
  if (!is_user_account) return {};
  if (SettingByte(kIdHidePasswords) != 0) return "*";
  if (SettingByte(kIdShowFlaggedPasswords) == 0 && flagged) return "*";
  return std::string(password);
}

}  // namespace store
