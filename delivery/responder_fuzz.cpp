// libFuzzer target for the automatic replies and the delivery status
// notices. The input is a received
// message, optionally followed by parts "=== norespond.dat" and
// "=== respond.dat" (the mailbox's exclusion list and history) and
// "=== template" (the responder's template). The responder byte and the
// mode come from the input's length; a success or relayed notice about the
// same message follows. Every reply and notice must be one flat message
// (its only lone "." line the last), and a rewritten history must keep
// every line it had.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/files/system_unit.h"
#include "base/fuzz_support.h"
#include "base/string_unit.h"
#include "delivery/connection.h"
#include "delivery/dsn.h"
#include "delivery/neighbours.h"
#include "delivery/responder.h"
#include "store/config/config_for_test.h"
#include "store/domains/domains.h"

namespace {

class Check : public delivery::Neighbours {
 public:
  bool DeliverMessage(delivery::Connection& conn, bool delete_file) override {
    const std::string text = base::LoadFileToString(conn.message_file, delete_file);
    base::FuzzCheck(text.ends_with("\r\n.\r\n"));
    base::FuzzCheck(text.find("\r\n.\r\n") == text.size() - 5);
    delivery::ResetConnection(conn, false);
    return true;
  }
};

const std::string& Dir() {
  static const std::string dir = [] {
    static Check check;
    store::FuzzMessageConfig(base::FuzzScratchDir() + "/temp");
    store::SetMailFolderForTest(base::FuzzScratchDir() + "/mail");
    store::AddDomainEntry("example.com");
    base::ForceDirectories(base::FuzzScratchDir() + "/mail/example.com/ann");
    base::ForceDirectories(base::FuzzScratchDir() + "/config/example.com/autoresp");
    delivery::SetNeighbours(&check);
    return base::FuzzScratchDir();
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string& dir = Dir();
  const std::string box = dir + "/mail/example.com/ann/";
  std::string_view message, norespond, history, templ = "Away.\r\n";
  for (const base::FuzzPart& part : base::SplitFuzzParts(in)) {
    if (part.name.empty()) message = part.bytes;
    if (part.name == "norespond.dat") norespond = part.bytes;
    if (part.name == "respond.dat") history = part.bytes;
    if (part.name == "template") templ = part.bytes;
  }
  base::WriteFileForFuzz(dir + "/in.tmp", message);
  base::WriteFileForFuzz(box + "norespond.dat", norespond);
  base::WriteFileForFuzz(box + "respond.dat", history);
  base::WriteFileForFuzz(dir + "/config/example.com/autoresp/t.txt", templ);

  store::UserRecord account;
  account.SetByte(store::user_offset::kAccountType, store::kUserAccount);
  account.SetText(store::user_offset::kAliases, store::kAliasesCapacity, "ann;anna");
  account.SetText(store::user_offset::kMailboxFolder, store::kMailboxFolderCapacity, "example.com\\ann");
  account.SetText(store::user_offset::kRespondWithFile, 127, "t.txt");
  account.SetByte(store::user_offset::kRespondWith, static_cast<uint8_t>(size * 7));
  account.SetByte(1292, static_cast<uint8_t>(size & 16));

  delivery::Connection conn;
  conn.message_file = dir + "/in.tmp";
  conn.sender = std::string(base::Utf8Cut(base::Trim(base::StrIndex(message, 0, '\n')), 127));
  delivery::SetRecipients(conn, "<ann@example.com>");
  const auto mode = (size & 1) != 0 ? delivery::RespondMode::kReject : delivery::RespondMode::kReply;
  delivery::AutoRespond(conn, account, mode, "<ann@example.com>", (size & 2) != 0
                                                                     ? delivery::RejectCause::kMessageTooLarge
                                                                     : delivery::RejectCause::kMailboxFull);
  // The success notice about the same message: the original is copied
  // into it as it stands, and must not end the notice early.
  conn.env_id = std::string(base::Utf8Cut(base::Trim(base::StrIndex(message, 1, '\n')), 127));
  (void)delivery::SendDsn(conn, (size & 4) != 0, "<ann@example.com>;<x@example.com>", "mx.example.net");

  // The address of a reply never holds a control byte, and is one mailbox
  // in angle brackets, one envelope mailbox.
  if (std::optional<std::string> reply = delivery::ReplyAddressOf(base::StrIndex(message, 2, '\n'))) {
    base::FuzzCheck(reply->size() >= 5 && reply->front() == '<' && reply->back() == '>');
    for (char c : *reply) base::FuzzCheck(static_cast<unsigned char>(c) >= 32 && c != 127);
    // A domain literal is kept as written (blanks and all): only it may
    // make an address that no envelope takes.
    base::FuzzCheck(reply->find('[') != std::string::npos || delivery::IsEnvelopeMailbox(*reply));
  }

  // A history the responder rewrote keeps every line it had.
  const std::string after = base::LoadFileToString(box + "respond.dat", false);
  if (after != history) {
    auto count = [](std::string_view text) {
      size_t n = 0;
      for (const std::string& line : base::SplitTextLines(text)) n += !base::Trim(line).empty();
      return n;
    };
    base::FuzzCheck(count(after) >= count(history));
  }
  return 0;
}
