// libFuzzer target for the login answers and "login.dat": the answer of
// every login method against a challenge and a password (the input split
// at NUL bytes; the first byte picks the method), the method names and
// login separators, and a "login.dat" content decoded and encoded again.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/fuzz_support.h"
#include "store/authentication.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (const std::optional<store::LoginFailures> f = store::DecodeLoginFailures(in)) {
    base::FuzzCheck(size == store::kLoginFailuresSize);
    // Encoded again: the same bytes with the reserved ones zero (compared
    // as bytes: the time may be a NaN).
    std::string expected(in);
    std::fill(expected.begin() + 4, expected.begin() + 8, '\0');
    std::fill(expected.begin() + 16, expected.end(), '\0');
    base::FuzzCheck(store::EncodeLoginFailures(*f) == expected);
  } else {
    base::FuzzCheck(size != store::kLoginFailuresSize);
  }

  const int32_t method = size > 0 ? static_cast<int32_t>(data[0] % 10) - 1 : 0;  // -1..8
  std::string_view rest = size > 0 ? in.substr(1) : in;
  std::string_view answer = rest, challenge, password;
  if (const size_t nul = rest.find('\0'); nul != std::string_view::npos) {
    answer = rest.substr(0, nul);
    challenge = rest.substr(nul + 1);
    if (const size_t nul2 = challenge.find('\0'); nul2 != std::string_view::npos) {
      password = challenge.substr(nul2 + 1);
      challenge = challenge.substr(0, nul2);
    }
  }
  const bool ok = store::CheckAuthResponse(method, answer, challenge, password);
  if (method < 0 || method > 7) base::FuzzCheck(!ok);
  // A plain answer proves only a non-empty password, exactly.
  if (method == 0) base::FuzzCheck(ok == (!answer.empty() && answer == password));
  (void)store::ParseAuthMethod(rest);
  base::FuzzCheck(store::NormalizeLoginSeparators(rest).size() == rest.size());
  return 0;
}
