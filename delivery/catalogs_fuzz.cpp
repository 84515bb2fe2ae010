// libFuzzer target for the catalog command parser and the catalog file
// reader: the input is split into named parts ("=== commands", lines of
// commands; "=== catalog", the catalog file's XML; see
// base/fuzz_support.h). Every catalog publishes one small scratch folder
// whatever PATH says. Whatever the commands hold, each recognised command
// answers exactly once, an attachment never lies outside the scratch
// folder, and the reply written from the session ends with the final ".",
// has no line that a lone "." would end early, and leaves no temporary
// package behind.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "base/files/paths.h"
#include "base/fuzz_support.h"
#include "base/string_unit.h"
#include "base/test_support.h"
#include "delivery/catalogs.h"
#include "delivery/text_out.h"
#include "store/config/config_for_test.h"

namespace {

struct Scratch {
  std::string root;
  std::string pub;
  std::string tmp;
  Scratch() {
    (void)store::FuzzConfigDir();  // locks and folders for unique file names
    root = base::FuzzScratchDir();
    pub = root + "/pub";
    tmp = root + "/tmp";
    base::PutFileForTest(pub + "/a.txt", "a\r\n");
    base::PutFileForTest(pub + "/.dot", "dot\n");
    base::PutFileForTest(pub + "/sub/b.bin", std::string("\x00\x01\xFF", 3));
    base::PutFileForTest(tmp + "/.keep", "");
    (void)::symlink("/etc/passwd", (pub + "/out").c_str());
    ::setenv("TMPDIR", tmp.c_str(), 1);
  }
};

bool Inside(const std::string& root, const std::string& path) {
  const std::string native = base::NativePath(path);
  return native.compare(0, root.size() + 1, root + "/") == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Scratch scratch;
  std::string commands, xml;
  for (const base::FuzzPart& p : base::SplitFuzzParts(std::string_view(reinterpret_cast<const char*>(data), size))) {
    if (p.name == "commands" || p.name.empty()) commands = p.bytes;
    if (p.name == "catalog") xml = p.bytes;
  }
  std::vector<delivery::CatalogItem> catalogs = delivery::ReadCatalogItems(xml);
  for (delivery::CatalogItem& c : catalogs) {
    base::FuzzCheck(c.name.size() <= 255 && c.pass.size() <= 255 && c.path.size() <= 255);
    c.path = scratch.pub;
    c.items.clear();  // named files could be any file of the machine
  }
  delivery::CatalogAccount account;
  account.allow_get = account.allow_dir = account.allow_send = true;
  if (size % 3 == 0) account.password = "pw";
  delivery::CatalogSession session(account, catalogs);
  size_t recognised = 0;
  for (const std::string& line : base::SplitTextLines(commands)) {
    const std::string cut(base::Utf8Cut(line, 255));
    const std::vector<std::string> words = delivery::SplitCatalogCommand(cut);
    for (const std::string& w : words) base::FuzzCheck(w.find('"') == std::string::npos);
    if (!words.empty()) {
      const std::string c = base::UpperAscii(words[0]);
      if (c == "GET" || c == "DIR" || c == "SENDTO" || c == "MAILTO") ++recognised;
    }
    session.ProcessCommand(cut);
  }
  base::FuzzCheck(session.statuses().size() == recognised);
  base::FuzzCheck(session.pending() == (recognised > 0));
  for (const delivery::CatalogAttachment& a : session.attachments()) {
    base::FuzzCheck(Inside(scratch.pub, a.path) || base::NativePath(a.path) == scratch.pub + "/");
  }
  delivery::StringOut out;
  base::FuzzCheck(delivery::WriteCatalogReply(session, "<c@example.com>", "<r@example.org>", "----=_B", nullptr, out));
  const std::string& m = out.text();
  base::FuzzCheck(m.size() >= 5 && m.compare(m.size() - 5, 5, "\r\n.\r\n") == 0);
  base::FuzzCheck(m.find("\r\n.\r\n") == m.size() - 5);
  base::FuzzCheck(base::FileTreeForTest(scratch.tmp).size() == 1);
  return 0;
}
