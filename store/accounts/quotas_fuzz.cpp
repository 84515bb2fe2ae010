// libFuzzer target for the key-value files of quotas and the per-account
// counter files: "diskquot.dat" ("domain=kilobytes" lines), "limits.dat" and
// "useraccess.dat" are parts of the input ("=== diskquot.dat" lines start
// them; the bytes before the first such line are the key looked up). The
// value found is a trimmed lower-case line tail; the counter files read as
// zeros when short and keep their other bytes when one time is touched.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/files/paths.h"
#include "base/fuzz_support.h"
#include "store/accounts/account_record.h"
#include "store/accounts/quotas.h"
#include "store/config/config.h"
#include "store/config/config_for_test.h"
#include "store/config/settings_record.h"

namespace {

struct Scratch {
  std::string config, mailbox;
  store::UserRecord user;
};

const Scratch& Setup() {
  static const Scratch s = [] {
    Scratch r;
    const std::string& root = base::FuzzScratchDir();
    store::FreshConfigForTest(root);
    r.config = root + "/config";
    const std::string mail = root + "/mail";
    mkdir(mail.c_str(), 0755);
    r.mailbox = mail + "/box";
    mkdir(r.mailbox.c_str(), 0755);
    store::SetMailFolderForTest(mail);
    r.user.SetByte(store::user_offset::kAccountType, store::kUserAccount);
    r.user.SetText(store::user_offset::kAliases, store::kAliasesCapacity, "john");
    r.user.SetText(store::user_offset::kMailboxFolder, store::kMailboxFolderCapacity, "box\\");
    return r;
  }();
  return s;
}

bool IsValueText(std::string_view v) {
  if (!v.empty() && (static_cast<unsigned char>(v.front()) <= 32 || static_cast<unsigned char>(v.back()) <= 32)) {
    return false;
  }
  for (char c : v) {
    if (c >= 'A' && c <= 'Z') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const Scratch& s = Setup();
  std::string_view key;
  for (const char* name : {"/diskquot.dat"}) unlink((s.config + name).c_str());
  for (const char* name : {"/limits.dat", "/useraccess.dat"}) unlink((s.mailbox + name).c_str());
  for (const base::FuzzPart& part : base::SplitFuzzParts(in)) {
    if (part.name.empty()) key = part.bytes;
    if (part.name == "diskquot.dat") base::WriteFileForFuzz(s.config + "/diskquot.dat", part.bytes);
    if (part.name == "limits.dat" || part.name == "useraccess.dat") {
      base::WriteFileForFuzz(s.mailbox + "/" + part.name, part.bytes);
    }
  }
  const std::string value = store::ReadKeyValueFile(s.config + "/diskquot.dat", key);
  base::FuzzCheck(IsValueText(value));
  (void)store::ReadKeyValueNumber(s.config + "/diskquot.dat", key);
  (void)store::CheckDomainDiskQuota(key, nullptr, nullptr);

  (void)store::ReadUserLimits(s.user);
  const store::UserAccessTimes before = store::ReadUserAccess(s.user);
  if (store::TouchUserAccess(s.user, 1)) {
    const store::UserAccessTimes after = store::ReadUserAccess(s.user);
    // The sent and login times stay as they were (bit for bit: NaN too).
    base::FuzzCheck(std::memcmp(&after.last_sent, &before.last_sent, sizeof(double)) == 0);
    base::FuzzCheck(std::memcmp(&after.last_login, &before.last_login, sizeof(double)) == 0);
  }
  return 0;
}
