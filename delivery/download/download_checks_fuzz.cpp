// libFuzzer target for the content checks of a downloaded message: the
// input is the message a remote server gave, stored in the flat form as the
// client threads store it (ended by the one line "."). A global content
// filter refuses every message, so each input goes through the checks and
// the rejection notice to the first From address.
//
// What must hold: the notice's recipient is a bare address without blank,
// quote, bracket or line end, or there is no notice; the notice is one
// whole flat message: its only line "." is its last, no line is longer
// than RFC 5322 allows, every line it copies from the refused header is at
// most 255 bytes; the refused file is left as
// it was; nothing is left in the temporary folder.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/files/paths.h"
#include "base/files/system_unit.h"
#include "base/fuzz_support.h"
#include "base/text/message_header.h"
#include "base/text/mime.h"
#include "delivery/connection.h"
#include "delivery/download/download_checks.h"
#include "delivery/filters/content_filters.h"
#include "delivery/filters/filters_for_test.h"
#include "delivery/neighbours.h"
#include "net/mailbox_client.h"
#include "store/config/config_for_test.h"
#include "store/config/settings_record.h"

namespace {

class Notices : public delivery::Neighbours {
 public:
  bool DeliverMessage(delivery::Connection& conn, bool delete_file) override {
    const std::string m = base::LoadFileToString(conn.message_file, delete_file);
    FUZZ_CHECK(base::WholeFlatMessageForFuzz(m));
    recipients.push_back(conn.recipients);
    delivery::ResetConnection(conn, false);
    return true;
  }
  std::vector<std::string> recipients;
};

struct Scratch {
  std::string temp = base::FuzzScratchDir() + "/temp";
  Notices notices;
  Scratch() {
    store::FuzzMessageConfig(temp);
    store::TheConfig().WriteSettings([](store::SettingsRecord& s) {
      s.SetByte(3636, 1);  // content filters on
      return 0;
    });
    delivery::ContentFilterItem f = delivery::EveryMessageFilterForTest("refuse all");
    f.Actions.Reject = 1;
    delivery::SetGlobalContentFilters({f});
    delivery::SetNeighbours(&notices);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Scratch s;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // As the client threads store it: up to the first end line, which ends it.
  const std::string message = base::FlatMessageForFuzz(input);
  const std::string file = base::FuzzScratchDir() + "/dl.tmp";
  base::WriteFileForFuzz(file, message);

  const std::string from = delivery::FirstFromAddress(base::GetFileHeader(file, "From:"));
  FUZZ_CHECK(from.find_first_of("\r\n\"<> ") == std::string::npos);

  const std::string notice = s.temp + "/notice.tmp";
  if (delivery::SendRejectionNotice(file, notice, "<" + from + ">")) {
    const std::string text = base::LoadFileToString(notice, true);
    FUZZ_CHECK(base::WholeFlatMessageForFuzz(text));
    const size_t copied = text.find("Content-Type: message/rfc822\r\n\r\n");
    FUZZ_CHECK(copied != std::string::npos);
    for (size_t at = 0; at < text.size();) {
      const size_t eol = text.find("\r\n", at);
      FUZZ_CHECK(eol != std::string::npos && eol - at <= 998);  // RFC 5322's line limit
      if (at > copied && text.compare(at, 2, "--") != 0) FUZZ_CHECK(eol - at <= 255);
      at = eol + 2;
    }
  }

  s.notices.recipients.clear();
  net::ClientConnection conn;
  conn.file_name = file;
  FUZZ_CHECK(!delivery::CheckDownloadedMessage(conn, "<" + from + ">", ""));
  FUZZ_CHECK(s.notices.recipients.size() <= 1);
  if (!s.notices.recipients.empty()) FUZZ_CHECK(s.notices.recipients[0] == "<" + from + ">;");
  FUZZ_CHECK(base::LoadFileToString(file, false) == message);
  FUZZ_CHECK(base::FileTreeForTest(s.temp).empty());
  return 0;
}
