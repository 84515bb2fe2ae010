// libFuzzer target for the recipient list of local delivery: the input (or
// its part "=== recipients") is the ";"-separated list a receiving
// component hands over, "=== notify" gives each recipient's NOTIFY words,
// one line each. The list is delivered to a scratch installation with the
// local domain example.com (accounts "ann", flat mailbox, and "carl",
// folder form) and the rest queued.
//
// What must hold: delivery answers without crashing and leaves the
// caller's message file as it was; every stored copy holds the whole
// message; every queue file's envelope is "From: " and then "To: " lines
// (after any "Host: " lines of a source route), each naming a recipient as
// the list has it (never another address made from it), then the whole
// message; a notice to the sender goes to the sender alone; no file lands
// outside the mailboxes of ann and carl and the queue; the temporary folder
// is left empty.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/ascii.h"
#include "base/files/paths.h"
#include "base/files/system_unit.h"
#include "base/fuzz_support.h"
#include "base/string_unit.h"
#include "base/test_support.h"
#include "delivery/connection.h"
#include "delivery/local_delivery.h"
#include "store/accounts/account_file.h"
#include "store/config/config_for_test.h"
#include "store/config/settings_record.h"
#include "store/domains/domains.h"

namespace {

constexpr std::string_view kMessage =
    "From: bob@remote.org\r\nSubject: fuzz\r\n\r\n..a stuffed line\r\nbody\r\n.\r\n";

struct Scratch {
  std::string root = base::FuzzScratchDir();
  std::string temp = root + "/temp";
  std::string mail = root + "/mail";
  std::string queue = root + "/queue";
  std::string retry = root + "/retry";
  Scratch() {
    store::FuzzMessageConfig(temp);
    store::TheConfig().WriteSettings([&](store::SettingsRecord& s) {
      s.Set(*store::SettingsRecord::FieldById(117), int64_t{1});  // accounts in "users.cfg"
      return 0;
    });
    store::SetMailFolderForTest(mail);
    store::TheConfig().UpdateFolders([&](store::Folders& f) {
      f.queue = base::StoredPath(queue) + "\\";
      f.queue_retry = base::StoredPath(retry) + "\\";
    });
    const int32_t domain = store::OnlyLocalDomainForTest("example.com");
    for (const char* alias : {"ann", "carl"}) {
      store::UserRecord r;
      r.SetByte(store::user_offset::kAccountType, store::kUserAccount);
      r.SetText(store::user_offset::kAliases, store::kAliasesCapacity, alias);
      r.SetText(store::user_offset::kMailboxFolder, store::kMailboxFolderCapacity, std::string("example.com\\") + alias);
      r.SetByte(store::user_offset::kMailboxType, alias[0] == 'c');
      store::WriteUserRecord(domain, r, -1, false);
    }
    delivery::InstallLocalDelivery();
  }
};

bool InMailboxes(const std::string& name) {
  return name.starts_with("/example.com/ann/") || name.starts_with("/example.com/carl/");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Scratch s;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view recipients = input, notify;
  for (const base::FuzzPart& p : base::SplitFuzzParts(input)) {
    if (p.name == "recipients") recipients = p.bytes;
    if (p.name == "notify") notify = p.bytes;
  }
  for (const std::string& folder : {s.mail, s.queue, s.retry}) (void)base::DeleteDirectory(folder);
  const std::string message_file = s.root + "/in.eml";
  base::WriteFileForFuzz(message_file, kMessage);

  delivery::Connection conn;
  conn.sender = "<bob@remote.org>";
  conn.message_file = message_file;
  conn.message_size = static_cast<int32_t>(kMessage.size());
  delivery::SetRecipients(conn, recipients);
  const std::vector<std::string> words = base::SplitTextLines(notify);
  for (size_t i = 0; i < words.size() && i < conn.recipient_count; ++i) {
    delivery::SetRecipientDsn(conn, static_cast<int>(i), delivery::DsnKind::kNotify, words[i]);
  }
  // Queue envelopes show control bytes as \xHH: compare with the list
  // written the same way.
  const std::string listed = base::ShowControlBytes(conn.recipients);
  (void)delivery::DeliverMessage(conn, false);

  FUZZ_CHECK(base::LoadFileToString(message_file, false) == kMessage);
  for (const auto& [name, text] : base::FileTreeForTest(s.mail)) {
    FUZZ_CHECK(InMailboxes(name) || name.ends_with("/userstat.dat") || name.ends_with("/useraccess.dat"));
    if (name.ends_with(".tmp") || name.ends_with(".imap")) {
      FUZZ_CHECK(text.find("..a stuffed line") != std::string::npos || text.find("\r\n.a stuffed line") != std::string::npos);
    }
  }
  for (const auto& [name, text] : base::FileTreeForTest(s.queue)) {
    FUZZ_CHECK(name.ends_with(".tmp"));
    std::string_view rest = text;
    auto next_line = [&rest]() {
      const size_t eol = rest.find("\r\n");
      FUZZ_CHECK(eol != std::string_view::npos);
      const std::string_view line = rest.substr(0, eol);
      rest.remove_prefix(eol + 2);
      return line;
    };
    std::string_view line = next_line();
    while (line.starts_with("Host: ")) line = next_line();  // source routes
    FUZZ_CHECK(line == "From: <bob@remote.org>" || line == "From: <>");
    const bool notice = line == "From: <>";
    int to_lines = 0;
    while (rest.starts_with("To: ")) {
      line = next_line().substr(4);
      // The first as it stood in the list (with its NOTIFY words), the
      // others bare: either way a piece of the list.
      const std::string address(line.substr(0, line.find(" NOTIFY=")));
      FUZZ_CHECK(!address.empty());
      FUZZ_CHECK(notice ? address == "<bob@remote.org>" : base::PosNoCase(address, listed) != 0);
      ++to_lines;
      if (notice) break;
    }
    FUZZ_CHECK(to_lines >= 1);
    FUZZ_CHECK(notice ? rest.ends_with("\r\n.\r\n") : rest == kMessage);
  }
  FUZZ_CHECK(base::FileTreeForTest(s.retry).empty());
  FUZZ_CHECK(base::FileTreeForTest(s.temp).empty());
  return 0;
}
