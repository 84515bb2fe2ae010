// libFuzzer target for the attachment walk: extraction and the rewrite of
// a message with parts replaced. The input is a stored message (any bytes;
// the seeds are MIME and uuencoded messages); its first byte chooses the
// options (whole message, overwrite, strip mode, strip template).
// Nothing may crash, hang or read out of bounds, and:
// - every extracted file lies inside the work folder, and nothing else is
//   made beside it;
// - at most 201 part files are written (the whole-message copy on top);
// - a named part's name is the start of the first of its checked names;
// - a rewrite either leaves the message byte for byte as it was or ends it
//   the way it ended: a message that ended with a "." line still does.
#include <dirent.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "antivirus/attachments.h"
#include "antivirus/cleaning.h"
#include "base/files/paths.h"
#include "base/fuzz_support.h"
#include "store/config/config_for_test.h"

namespace {

const std::string& Dir() {
  static const std::string dir = [] {
    store::FuzzMessageConfig(base::FuzzScratchDir() + "/temp");
    return base::FuzzScratchDir();
  }();
  return dir;
}

bool EndsWithDotLine(std::string_view s) {
  return s == ".\r\n" || s == ".\n" || (s.size() >= 4 && s.substr(s.size() - 4) == "\n.\r\n") ||
         (s.size() >= 3 && s.substr(s.size() - 3) == "\n.\n");
}

size_t EntryCount(const std::string& folder) {
  size_t n = 0;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(d)) n += std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..";
    ::closedir(d);
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = Dir();
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string message = dir + "/message.tmp";
  const std::string work = dir + "/work";
  base::WriteFileForFuzz(message, input);

  antivirus::ExtractOptions options;
  options.include_whole_message = (mode & 1) != 0;
  options.overwrite_existing = (mode & 2) != 0;
  antivirus::ExtractResult r = antivirus::ExtractAttachments(message, work, options);
  base::FuzzCheck(r.opened);
  size_t parts = 0;
  for (const antivirus::AttachmentObject& a : r.items) {
    base::FuzzCheck(base::IsStrictlyInside(work, a.file_name));
    parts += a.kind != antivirus::PartKind::kWholeMessage;
    // A named part keeps its name uncut among the names that are checked.
    if (a.kind == antivirus::PartKind::kMime && !a.generated) {
      base::FuzzCheck(!a.header_names.empty() && a.header_names.front().starts_with(a.name));
    }
  }
  base::FuzzCheck(parts <= 201);
  base::FuzzCheck(EntryCount(dir) <= 4);  // config, message.tmp, temp, work

  // Every part infected and removable, or a strip of every named part.
  for (antivirus::AttachmentObject& a : r.items) a.status = antivirus::kInfectedRemovable;
  const bool strip = (mode & 4) != 0;
  if (strip) {
    antivirus::AttachmentObject all;
    all.source_file = message;
    all.status = antivirus::kInfectedRemovable;
    r.items = {all};
  }
  const bool rewritten = antivirus::RemoveInfectedParts(r.items, strip, strip, (mode & 8) != 0 ? "x-*" : "");
  const std::string now = base::ReadFileForTest(message);
  if (!rewritten) base::FuzzCheck(now == input);
  if (rewritten && EndsWithDotLine(input)) base::FuzzCheck(EndsWithDotLine(now));
  (void)base::DeleteTreeConfined(dir, work);
  return 0;
}
