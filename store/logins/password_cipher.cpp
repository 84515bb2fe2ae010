// password_cipher.cpp - the "~#1" form of stored passwords.
#include "store/logins/password_cipher.h"

#include <cstring>
#include <memory>
#include <optional>

#include "base/codecs/base64.h"
#include "base/crypto/cipher.h"
#include "platform/registry.h"

namespace store {
namespace {

// Capacity of the password field of an account record.
constexpr size_t kFieldCapacity = 127;

// Blowfish keyed from the installation's key text. One prototype is keyed
// once and never changed afterwards; each conversion works on its own copy
// (schedule copied, chaining state fresh), so no lock is needed.
class PasswordCipher : public base::CipherBlowfish {
 public:
  explicit PasswordCipher(std::string_view key_text) { InitKey(key_text); }

  // A working instance with the prototype's key: same schedule, the IV
  // derived from it as InitKey does (E(FF..FF)).
  static std::unique_ptr<PasswordCipher> CopyOf(const PasswordCipher& proto) {
    auto c = std::unique_ptr<PasswordCipher>(new PasswordCipher());
    c->Protect();  // the IV register now holds FF..FF
    // The prototype is only read: its schedule is immutable after keying.
    std::memcpy(c->Schedule(), const_cast<PasswordCipher&>(proto).Schedule(), kScheduleSize);
    c->InitIV({});
    return c;
  }

 private:
  PasswordCipher() = default;
};

const PasswordCipher& Prototype() {
  static const PasswordCipher proto(PasswordKeyText());
  return proto;
}

}  // namespace

bool IsCipherPassword(std::string_view field) {
  return field.size() > 2 && field.substr(0, 2) == "~#" && field[2] == '1';
}

std::string PasswordKeyText() {
  std::optional<std::string> key = platform::RegistryReadString(platform::InstallationKey(), kPasswordKeyValueName);
  if (!key || key->empty()) return std::string(kDefaultPasswordKeyText);
  return *key;
}

base::Result<std::string> DecipherPassword(std::string_view field) {
  if (!IsCipherPassword(field)) return std::string(field);
  try {
    auto cipher = PasswordCipher::CopyOf(Prototype());
    std::string plain = cipher->DecodeString(base::DecodeBase64(field.substr(3)));
    cipher->Protect();
    if (plain.size() > kFieldCapacity) plain.resize(kFieldCapacity);
    return plain;
  } catch (const base::ECipherException& e) {
    return base::Error{base::ErrorCode::kCorrupt, std::string("password cipher: ") + e.what()};
  }
}

base::Result<std::string> EncipherPassword(std::string_view plain) {
  try {
    auto cipher = PasswordCipher::CopyOf(Prototype());
    std::string stored = std::string(kPasswordCipherMark) + base::EncodeBase64(cipher->EncodeString(plain));
    cipher->Protect();
    return stored;
  } catch (const base::ECipherException& e) {
    return base::Error{base::ErrorCode::kCorrupt, std::string("password cipher: ") + e.what()};
  }
}

}  // namespace store
