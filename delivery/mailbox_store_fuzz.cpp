// libFuzzer target of the mailbox store's file forms. The input (before any
// "=== " line) is a received message in the flat form; the part
// "=== messages.dat" is a welcome list and "=== welcome.txt" the file it
// may name. Checks: the folder form made again into the flat form and back
// gives the same body; a properly stuffed flat message made into the
// folder form and back gives the same bytes (also when its first line
// begins with "."); a mailbox conversion to the folder form and back never
// loses the message file; a report always gets its closing line; the
// welcome list never crashes the store.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/files/paths.h"
#include "base/files/system_unit.h"
#include "base/fuzz_support.h"
#include "delivery/mailbox_store.h"
#include "store/accounts/account_record.h"
#include "store/config/config.h"
#include "store/config/config_for_test.h"
#include "store/domains/domains.h"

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

// True when `flat` ends with "\r\n.\r\n" and every "." that begins a
// line before that end is doubled.
bool IsStuffedFlat(std::string_view flat) {
  constexpr std::string_view kEnd = "\r\n.\r\n";
  if (flat.size() < kEnd.size() || flat.substr(flat.size() - kEnd.size()) != kEnd) return false;
  const std::string_view body = flat.substr(0, flat.size() - kEnd.size());
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '.' || (i > 0 && body[i - 1] != '\n')) continue;
    if (i + 1 >= body.size() || body[i + 1] != '.') return false;
    ++i;  // the second dot begins no line
  }
  return true;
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
  base::FuzzCheck(base::ReadFileForTest(again_file).substr(flags.size()) == body);
  // A flat message as SMTP delivers it (every "." that begins a line
  // doubled, the first line's included, and the end line) comes back from
  // the folder form byte for byte.
  if (IsStuffedFlat(flat)) base::FuzzCheck(base::ReadFileForTest(back_file) == flat);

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
