// libFuzzer target for one-time-password answers: any answer reads or is
// refused; the six-word form of what was read reads back to the same value
// with a valid checksum; verification never accepts an answer whose value
// is not the chain's (the input is split at NUL bytes into the answer, the
// secret and the seed; the first byte picks the count).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/fuzz_support.h"
#include "store/logins/otp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const uint32_t count = size > 0 ? data[0] % 8 : 0;
  std::string_view answer = size > 0 ? in.substr(1) : in;
  std::string_view secret, seed;
  if (const size_t nul = answer.find('\0'); nul != std::string_view::npos) {
    secret = answer.substr(nul + 1);
    answer = answer.substr(0, nul);
    if (const size_t nul2 = secret.find('\0'); nul2 != std::string_view::npos) {
      seed = secret.substr(nul2 + 1);
      secret = secret.substr(0, nul2);
    }
  }

  store::OtpValue value{};
  bool checksum_ok = true;
  if (store::ParseOneTimePassword(answer, value, checksum_ok)) {
    const std::string words = store::OneTimePasswordWords(value);
    store::OtpValue back{};
    bool back_ok = false;
    base::FuzzCheck(store::ParseOneTimePassword(words, back, back_ok) && back_ok && back == value);
  } else {
    base::FuzzCheck(value == store::OtpValue{} && !checksum_ok);
  }
  const bool verified = store::VerifyOneTimePassword(answer, secret, seed, count);
  if (verified) base::FuzzCheck(checksum_ok && value == store::ComputeOneTimePassword(secret, seed, count));
  return 0;
}
