// libFuzzer target for the folder files: "acl.dat" and "sharedimap.dat"
// are parts of the input ("=== acl.dat" lines start them); the bytes
// before the first part are a folder name and a user, split at the first
// line feed. Rights come only from the letters the file holds, shared
// folders resolve to nothing outside a mail folder, and rule lines,
// folder names and parentheses are split within their bounds.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/fuzz_support.h"
#include "store/accounts/shared_folders.h"
#include "store/config/config.h"
#include "store/config/config_for_test.h"
#include "store/config/locks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string& config = store::FuzzConfigDir();
  const std::string acl = config + "/acl.dat";
  unlink(acl.c_str());
  unlink((config + "/sharedimap.dat").c_str());
  std::string_view head;
  std::string_view acl_bytes;
  for (const base::FuzzPart& part : base::SplitFuzzParts(in)) {
    if (part.name.empty()) head = part.bytes;
    if (part.name == "acl.dat" || part.name == "sharedimap.dat") base::WriteFileForFuzz(config + "/" + part.name, part.bytes);
    if (part.name == "acl.dat") acl_bytes = part.bytes;
  }
  const size_t nl = head.find('\n');
  const std::string_view folder = head.substr(0, nl);
  const std::string_view user = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1);

  std::string rights;
  if (store::GetFolderRights(acl, folder, user, rights)) {
    base::FuzzCheck(rights.size() <= acl_bytes.size());
  }
  // No account exists, so nothing is shared anywhere.
  // (The table is cached by the file's stamp, which two inputs written in
  // one clock tick may share: the line found is not compared with this
  // input.)
  std::string line;
  if (store::FindSharedFolder(folder, line)) base::FuzzCheck(!line.empty());
  base::FuzzCheck(store::SharedFolderMailboxPath(folder).empty());

  const store::SharedFolderLine split = store::SplitSharedFolderLine(head);
  base::FuzzCheck(split.address.size() + split.shared_name.size() + split.rest.size() <= head.size());
  std::string rule_folder, condition;
  store::SplitRuleLine(head, rule_folder, condition);
  base::FuzzCheck(rule_folder.size() + condition.size() <= head.size());
  std::string name(folder);
  store::NormalizeFolderName(name, true);
  base::FuzzCheck(name.size() <= folder.size() || name == "~spam");
  base::FuzzCheck(store::MatchParenthesis(head) <= head.size());
  return 0;
}
