// libFuzzer target of the mailbox store's file forms. The input (before any
// "=== " line) is a received message in the flat form; the part
// "=== messages.dat" is a welcome list and "=== welcome.txt" the file it
// may name. Checks: the folder form made again into the flat form and back
// gives the same body; a mailbox conversion to the folder form and back
// never loses the message file; a report always gets its closing line;
// the welcome list never crashes the store.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/fuzz_support.h"
#include "base/paths.h"
#include "base/system_unit.h"
#include "delivery/mailbox_store.h"
#include "store/account_record.h"
#include "store/config.h"
#include "store/config_for_test.h"
#include "store/domains.h"

namespace {

struct Paths {
  std::string config, root, box;
};

const Paths& Setup() {
  static const Paths paths = [] {
    Paths p;
    p.config = store::FuzzConfigDir();
    p.root = base::FuzzScratchDir();
    store::SetMailFolderForTest(p.root + "/mail");
    p.box = p.root + "/mail/example.com/joe";
    store::AddDomainEntry("example.com");
    return p;
  }();
  return paths;
}

size_t CountFiles(const std::string& folder, std::string_view ext) {
  size_t n = 0;
  DIR* d = opendir(folder.c_str());
  if (d == nullptr) return 0;
  while (dirent* e = readdir(d)) {
    std::string_view name(e->d_name);
    if (name.size() > ext.size() && name.substr(name.size() - ext.size()) == ext) ++n;
  }
  closedir(d);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Paths& p = Setup();
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view flat, list, welcome;
  for (const base::FuzzPart& part : base::SplitFuzzParts(in)) {
    if (part.name.empty()) flat = part.bytes;
    if (part.name == "messages.dat") list = part.bytes;
    if (part.name == "welcome.txt") welcome = part.bytes;
  }
  const std::string flat_file = p.root + "/in.tmp", folder_file = p.root + "/in.imap";
  const std::string back_file = p.root + "/back.tmp", again_file = p.root + "/again.imap";
  base::WriteFileForFuzz(flat_file, flat);
  const std::string flags = delivery::FlagsText(0x5A8F1234) + "\r\n";
  base::WriteFileForFuzz(folder_file, flags);
  base::FuzzCheck(delivery::AppendMessageBody(folder_file, flat_file));
  const std::string body = base::ReadFileForTest(folder_file).substr(flags.size());
  base::FuzzCheck(body.size() <= flat.size());
  base::FuzzCheck(delivery::ImapToTmpFile(folder_file, back_file));
  base::WriteFileForFuzz(again_file, flags);
  base::FuzzCheck(delivery::AppendMessageBody(again_file, back_file));
  if (body.empty() || body[0] != '.') base::FuzzCheck(base::ReadFileForTest(again_file).substr(flags.size()) == body);

  // One message in a flat mailbox, converted both ways.
  (void)base::DeleteDirectory(p.box);
  if (!base::ForceDirectories(p.box)) std::abort();
  base::WriteFileForFuzz(p.box + "/m-1.tmp", flat);
  (void)delivery::ConvertMailbox("example.com\\joe\\", false, false, true);
  base::FuzzCheck(CountFiles(p.box + "/inbox", ".imap") + CountFiles(p.box, ".tmp") == 1);
  (void)delivery::ConvertMailbox("example.com\\joe\\", true, false, true);
  base::FuzzCheck(CountFiles(p.box + "/inbox", ".imap") + CountFiles(p.box, ".tmp") == 1);

  const std::string report = p.root + "/report.txt";
  base::WriteFileForFuzz(report, "");
  base::FuzzCheck(delivery::AppendOriginalToReport(report, flat_file, "--B", (size & 1) != 0, (size & 2) != 0));
  const std::string text = base::ReadFileForTest(report);
  base::FuzzCheck(text.size() >= 7 && text.compare(text.size() - 7, 7, "--\r\n.\r\n") == 0);

  base::WriteFileForFuzz(p.config + "/messages.dat", list);
  base::WriteFileForFuzz(p.config + "/welcome.txt", welcome);
  store::UserRecord joe;
  joe.SetText(store::user_offset::kAliases, store::kAliasesCapacity, "joe");
  joe.SetText(store::user_offset::kMailboxFolder, store::kMailboxFolderCapacity, "example.com\\joe\\");
  joe.SetByte(store::user_offset::kMailboxType, (size & 4) != 0 ? 1 : 0);
  (void)delivery::CreateMailboxWithWelcome(p.config + "/messages.dat", "example.com", joe);
  return 0;
}
