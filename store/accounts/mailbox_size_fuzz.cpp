// libFuzzer target for "mailsize.dat", the running figure of a mailbox: any
// bytes as the figure file of a small mailbox. A figure that parses
// formats back to a text that parses to the same figure, and its folders'
// bytes and counts add up to no more than INT64_MAX; whatever the
// file holds, the mailbox's used bytes are what a walk counts (a figure
// that does not hold is counted again), and nothing crashes or hangs.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "base/files/system_unit.h"
#include "base/fuzz_support.h"
#include "store/accounts/mailbox_size.h"
#include "store/accounts/quotas.h"
#include "store/config/config_for_test.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (const std::optional<store::MailboxFigure> figure = store::ParseMailboxFigure(in)) {
    FUZZ_CHECK(store::ParseMailboxFigure(store::FormatMailboxFigure(*figure)) == figure);
    __int128 bytes = 0, count = 0;
    for (const auto& [key, f] : figure->folders) {
      bytes += f.bytes;
      count += f.count;
    }
    FUZZ_CHECK(bytes <= std::numeric_limits<int64_t>::max() && count <= std::numeric_limits<int64_t>::max());
  }
  static const std::string box = [] {
    const std::string dir = store::FuzzConfigDir();
    const std::string b = base::FuzzScratchDir() + "/mail/example.com/ann";
    store::SetMailFolderForTest(base::FuzzScratchDir() + "/mail");
    (void)base::ForceDirectories(b + "/inbox");
    base::WriteFileForFuzz(b + "/a.tmp", std::string(100, 'a'));
    base::WriteFileForFuzz(b + "/inbox/b.imap", std::string(250, 'b'));
    return b;
  }();
  base::WriteFileForFuzz(box + "/" + std::string(store::kMailboxSizeFileName), in);
  int64_t walked = 0, count = 0, oldest = std::numeric_limits<int64_t>::max();
  store::FolderSize(box, walked, count, false, oldest);
  FUZZ_CHECK(store::MailboxUsedBytes(box) == walked);
  return 0;
}
