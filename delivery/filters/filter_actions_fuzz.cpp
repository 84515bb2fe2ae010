// libFuzzer target for the content-filter actions on a hostile message.
// The input is the message file; one global filter that always matches
// repairs its line ends, edits its header, puts header and footer texts
// into it, answers it (the reply goes nowhere: no local delivery), and
// writes a line named after its subject. Nothing may crash or hang; after
// the run the context's message file exists, the repaired copy has CR LF
// lines only and ends with a "." line, nothing is left in the temporary
// folder but that file, and the line written holds no control character.
#include <dirent.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/files/paths.h"
#include "base/fuzz_support.h"
#include "base/test_support.h"
#include "delivery/connection.h"
#include "delivery/filters/content_filters.h"
#include "delivery/filters/filter_actions.h"
#include "delivery/filters/filters_for_test.h"
#include "store/config/config_for_test.h"

namespace {

struct Setup {
  std::string dir;
  std::string temp;
};

const Setup& Dir() {
  static const Setup setup = [] {
    Setup s;
    s.dir = base::FuzzScratchDir();
    s.temp = s.dir + "/temp";
    store::FuzzMessageConfig(s.temp);
    ::mkdir((s.dir + "/logs").c_str(), 0755);
    base::WriteFileForFuzz(s.dir + "/h.txt", "TOP %%Subject%%\r\n");
    base::WriteFileForFuzz(s.dir + "/f.htm", "<p>%%From%%</p>\r\n");
    delivery::ContentFilterItem f = delivery::EveryMessageFilterForTest("fuzz");
    f.Actions.ContinueAfterMatch = 1;
    f.Actions.FixRFC822 = 1;
    f.Actions.HasHeader = 1;
    f.Actions.HeaderEdits = "0X-Seen: %%Subject%%\n1Received\n#X-From: %%From%%";
    f.Actions.HasHeaderFooter = 1;
    f.Actions.HeaderFile = s.dir + "/h.txt";
    f.Actions.FooterFile = s.dir + "/f.htm";
    f.Actions.HasRespond = 1;
    f.Actions.RespondFrom = "robot@example.com";
    f.Actions.RespondMessage = "about %%Subject%%";
    f.Actions.HasAppend = 1;
    f.Actions.AppendFileName = s.dir + "/logs/%%Subject%%.txt";
    f.Actions.AppendText = "%%From%%";
    f.Actions.AppendRewrite = 1;
    delivery::SetGlobalContentFilters({f});
    return s;
  }();
  return setup;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Setup& s = Dir();
  const std::string message = s.dir + "/message.tmp";
  base::WriteFileForFuzz(message, std::string_view(reinterpret_cast<const char*>(data), size));

  delivery::Connection fix;
  fix.message_file = message;
  base::FuzzCheck(delivery::NormalizeMessageFile(fix));
  const std::string fixed = base::ReadFileForTest(fix.message_file);
  base::FuzzCheck(fixed.size() >= 3 && fixed.compare(fixed.size() - 3, 3, ".\r\n") == 0 &&
                  (fixed.size() == 3 || fixed[fixed.size() - 4] == '\n'));
  for (size_t i = 0; i < fixed.size(); ++i) {
    if (fixed[i] == '\r') base::FuzzCheck(i + 1 < fixed.size() && fixed[i + 1] == '\n');
    if (fixed[i] == '\n') base::FuzzCheck(i > 0 && fixed[i - 1] == '\r');
  }
  base::FuzzCheck(::access(message.c_str(), F_OK) != 0);

  base::WriteFileForFuzz(message, std::string_view(reinterpret_cast<const char*>(data), size));
  delivery::Connection conn;
  conn.message_file = message;
  conn.sender = "<ann@example.com>";
  delivery::SetRecipients(conn, "bob@example.org");
  std::string response;
  bool deleted = true, custom = true;
  (void)delivery::ApplyFilterActions(conn, response, deleted, nullptr, custom);
  base::FuzzCheck(response == "fuzz" && !deleted && !custom);
  base::FuzzCheck(::access(base::NativePath(conn.message_file).c_str(), F_OK) == 0);
  const std::string kept = base::NativePath(conn.message_file);
  ::unlink(kept.c_str());
  ::unlink(base::NativePath(fix.message_file).c_str());
  base::FuzzCheck(base::CountEntriesForTest(s.temp) == 0);
  // Every written line is one line of text: CR LF only as its end.
  for (const auto& [name, text] : base::FileTreeForTest(s.dir + "/logs")) {
    for (size_t i = 0; i < text.size(); ++i) {
      const auto u = static_cast<unsigned char>(text[i]);
      if (text[i] == '\r') {
        base::FuzzCheck(i + 1 < text.size() && text[i + 1] == '\n');
      } else if (text[i] == '\n') {
        base::FuzzCheck(i > 0 && text[i - 1] == '\r');
      } else {
        base::FuzzCheck((u >= 32 && u != 127) || text[i] == '\t');
      }
    }
    ::unlink((s.dir + "/logs" + name).c_str());
  }
  return 0;
}
