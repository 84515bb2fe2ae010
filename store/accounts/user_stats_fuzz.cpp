// libFuzzer target for the daily traffic counters: the input's part
// "userstat.dat" is an account's counter file, and the bytes before it
// ("=== userstat.dat" starts it) hold two report dates ("year/month/day",
// split at the first blank). Today's record is added to the file (the year
// rollover included) and the dates are read; nothing may crash, the file
// grows by whole records from the 32-byte boundary at or after its old end,
// and a date that reads formats back to the same day.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/files/paths.h"
#include "base/fuzz_support.h"
#include "store/accounts/account_record.h"
#include "store/accounts/mailbox_names.h"
#include "store/accounts/user_stats.h"
#include "store/config/config.h"
#include "store/config/config_for_test.h"
#include "store/config/settings_record.h"

namespace {

struct Scratch {
  std::string mailbox;
  store::UserRecord user;
};

const Scratch& Setup() {
  static const Scratch s = [] {
    Scratch r;
    const std::string& root = base::FuzzScratchDir();
    store::FreshConfigForTest(root);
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const Scratch& s = Setup();
  const std::string file = s.mailbox + "/userstat.dat";
  (void)base::DeleteTreeConfined(s.mailbox, s.mailbox + "/~stat");
  unlink(file.c_str());
  std::string_view head;
  bool have_file = false;
  for (const base::FuzzPart& part : base::SplitFuzzParts(in)) {
    if (part.name.empty()) head = part.bytes;
    if (part.name == "userstat.dat") {
      base::WriteFileForFuzz(file, part.bytes);
      have_file = true;
    }
  }
  struct stat before {};
  const off_t old_size = have_file && stat(file.c_str(), &before) == 0 ? before.st_size : 0;
  store::UserStatIncrements inc;
  inc.received = 1;
  inc.received_bytes = 4096;
  if (store::UpdateUserStatistics(s.user, inc)) {
    struct stat after {};
    base::FuzzCheck(stat(file.c_str(), &after) == 0);
    // Today's record rewritten in place, one written at the boundary at or
    // after the old end, or a new file of one record after a year rollover.
    base::FuzzCheck(after.st_size == old_size || after.st_size == (old_size + 31) / 32 * 32 + 32 ||
                    after.st_size == 32);
  }

  const size_t blank = head.find(' ');
  for (std::string_view text :
       {head.substr(0, blank), blank == std::string_view::npos ? head : head.substr(blank + 1)}) {
    const base::DateTime d = store::ParseSlashDate(text);
    if (d != 0) base::FuzzCheck(store::ParseSlashDate(store::FormatSlashDate(false, d)) == d);
  }
  return 0;
}
