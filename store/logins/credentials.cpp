// credentials.cpp - the answer checks of the login methods.
#include "store/logins/credentials.h"

#include <charconv>
#include <string>

#include "base/ascii.h"
#include "base/crypto/hash.h"
#include "base/crypto/md5.h"
#include "base/string_unit.h"
#include "store/logins/otp.h"
#include "store/network.h"

namespace store {
namespace {

// The compare is byte for byte: nothing is lower-cased here, so `expected` has to arrive in lower
// case. An empty answer is refused before the two are compared.
bool ConstantTimeEqualsLower(std::string_view given, const std::string& expected) {
  return !given.empty() && base::ConstantTimeEquals(given, expected);
}

}  // namespace

bool CheckAuthResponse(int32_t method, std::string_view answer, std::string_view challenge, std::string_view password) {
  switch (method) {
    case kAuthPlain:
      // An empty password opens no account, whatever the record holds.
      return !answer.empty() && base::ConstantTimeEquals(answer, password);
    case kAuthMD5:
      return ConstantTimeEqualsLower(answer, base::MD5Str(std::string(challenge) + std::string(password), true));
    case kAuthCramMD5: return ConstantTimeEqualsLower(answer, base::HMACMD5Hex(password, challenge));
    case kAuthNTLM: return Network().CheckNTLMResponse(answer, challenge, password);
    // Methods 4 and 7 go through the same checker and differ in the flag and in the method text
    // handed to it.
    case kAuthDigestMD5: return Network().CheckDigestResponse(answer, challenge, password, false, "AUTHENTICATE");
    case kAuthSHA1:
      // Lower-cased first, since the helper compares letters exactly as they stand.
      return ConstantTimeEqualsLower(
          answer, base::LowerAscii(base::SHA1Str(std::string(challenge) + std::string(password), true)));
    case kAuthOneTime: {
      // Words after the second are not looked at.
      const std::string seed = base::StrIndexCollapsed(challenge, 0, ' ');
      const std::string count_text = base::StrIndexCollapsed(challenge, 1, ' ');
      uint32_t count = 0;
      const char* end = count_text.data() + count_text.size();
      const auto [ptr, ec] = std::from_chars(count_text.data(), end, count);
      // from_chars stops at the first byte that is no digit: "99x" yields 99 with ptr on the x, so
      // ptr != end refuses it. "4294967296" is one past the 32-bit range and is refused through
      // ec.
      if (seed.empty() || count_text.empty() || ec != std::errc() || ptr != end) return false;
      return VerifyOneTimePassword(answer, password, seed, count);
    }
    case kAuthHttpDigest: return Network().CheckDigestResponse(answer, challenge, password, true, "REGISTER");
    default: return false;
  }
}

}  // namespace store
