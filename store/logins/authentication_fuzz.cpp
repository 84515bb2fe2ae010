// libFuzzer target for the login answers and "login.dat": the answer of
// every login method against a challenge and a password (the input split
// at NUL bytes; the first byte picks the method), the method names and
// login separators, and a "login.dat" content decoded and encoded again,
// then stored in an account's mailbox folder and counted on by a failed
// login: the file afterwards holds one failure more than a valid content
// said (one for anything else).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "base/files/system_unit.h"
#include "base/fuzz_support.h"
#include "store/accounts/account_record.h"
#include "store/config/config.h"
#include "store/config/config_for_test.h"
#include "store/config/settings_record.h"
#include "store/logins/authentication.h"

namespace {

// An account whose mailbox folder is "box\" below the scratch mail folder,
// with lockout after 3 failures; the path of its "login.dat".
const std::string& LoginFilePath(store::UserRecord& user) {
  static const std::string path = [] {
    (void)store::FuzzConfigDir();
    const std::string mail = base::FuzzScratchDir() + "/mail";
    store::SetMailFolderForTest(mail);
    base::FuzzCheck(base::ForceDirectories(mail + "/box"));
    const base::FieldDef* f = store::SettingsRecord::FieldById(244);
    store::TheConfig().WriteSettings([&](store::SettingsRecord& s) { return s.Set(*f, int64_t{3}); });
    return mail + "/box/login.dat";
  }();
  user.SetByte(store::user_offset::kAccountType, store::kUserAccount);
  user.SetText(store::user_offset::kAliases, store::kAliasesCapacity, "john");
  user.SetText(store::user_offset::kMailboxFolder, store::kMailboxFolderCapacity, "box\\");
  return path;
}

// The failure count of the stored file after one more failed login.
void CountOneMoreFailure(std::string_view content, const std::optional<store::LoginFailures>& decoded) {
  store::UserRecord user;
  const std::string& path = LoginFilePath(user);
  base::FuzzCheck(store::LoginFailuresPath(user) == path);
  base::WriteFileForFuzz(path, content);
  (void)store::CheckLoginFailures(user, false, true);
  const std::optional<store::LoginFailures> after = store::DecodeLoginFailures(base::ReadFileForTest(path));
  base::FuzzCheck(after.has_value());
  int32_t expected = 1;
  if (decoded && decoded->count >= 0) {
    expected = decoded->count == std::numeric_limits<int32_t>::max() ? decoded->count : decoded->count + 1;
  }
  base::FuzzCheck(after->count == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::optional<store::LoginFailures> decoded = store::DecodeLoginFailures(in);
  if (const std::optional<store::LoginFailures>& f = decoded) {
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
  CountOneMoreFailure(in, decoded);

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
