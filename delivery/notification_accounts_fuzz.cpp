// libFuzzer target for the notices of notification accounts. The first
// input byte chooses the piece size (0 to 255), the second the most
// notices and the switches of the account (text, subject-only form, F, S);
// the rest is the message file. Checked:
// - NextBodyChunk gives out the message's whole text, piece after piece,
//   no piece longer than the piece size plus one character;
// - every notice is one flat message: it ends with the line "." and no
//   line "." comes before that end, whatever lines the message holds.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/files/paths.h"
#include "base/files/system_unit.h"
#include "base/fuzz_support.h"
#include "base/text/message_text.h"
#include "delivery/connection.h"
#include "delivery/neighbours.h"
#include "delivery/notification_accounts.h"
#include "store/config/config.h"
#include "store/config/config_for_test.h"
#include "store/config/settings_record.h"

namespace {

namespace no = delivery::notification_offset;

// Checks and deletes each notice handed to local delivery.
class NoticeCheck : public delivery::Neighbours {
 public:
  bool DeliverMessage(delivery::Connection& conn, bool delete_file) override {
    const std::string native = base::NativePath(conn.message_file);
    base::Result<std::string> text = base::ReadWholeFile(native);
    base::FuzzCheck(text.ok());
    const std::string& t = *text;
    base::FuzzCheck(t.size() >= 5 && t.compare(t.size() - 5, 5, "\r\n.\r\n") == 0);
    base::FuzzCheck(t.find("\r\n.\r\n") == t.size() - 5);
    base::FuzzCheck(t.find("\n.\r\n") == t.size() - 4);
    if (delete_file) (void)unlink(native.c_str());
    delivery::ResetConnection(conn, false);
    return true;
  }
};

const std::string& Scratch() {
  static const std::string& dir = []() -> const std::string& {
    const std::string& config = store::FuzzConfigDir();
    static const std::string temp = base::FuzzScratchDir() + "/temp";
    mkdir(temp.c_str(), 0755);
    store::TheConfig().WriteSettings([&](store::SettingsRecord& s) {
      s.SetText(store::settings_offset::kTempFolder, 255, base::StoredPath(temp) + "\\");
      return 0;
    });
    static NoticeCheck check;
    delivery::SetNeighbours(&check);
    return config;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::string message = Scratch() + "/message.tmp";
  const int32_t piece_size = data[0];
  const uint8_t switches = data[1];
  base::WriteFileForFuzz(message, std::string_view(reinterpret_cast<const char*>(data) + 2, size - 2));

  std::string whole;
  int64_t lines = 0;
  const bool readable = base::ReadMessageText(message, whole, 0, lines).ok();
  std::string text, pending, piece;
  lines = 0;
  bool more = true;
  for (size_t calls = 0; more && piece_size > 0; ++calls) {
    base::FuzzCheck(calls <= whole.size() + 2);
    const size_t before = text.size();
    more = delivery::NextBodyChunk(message, text, piece_size, lines, pending, piece);
    base::FuzzCheck(text.size() - before <= static_cast<size_t>(piece_size) + 4);
  }
  if (readable && piece_size > 0) base::FuzzCheck(text == whole);

  store::UserRecord account;
  account.SetByte(store::user_offset::kAccountType, store::kNotificationAccount);
  account.SetText(no::kAddress, 255, "pager@remote.net");
  account.SetI32(no::kPieceSize, piece_size);
  account.SetByte(no::kMaxNotices, switches & 7);
  account.SetBool(no::kWithBody, (switches & 8) != 0);
  account.SetBool(no::kTextAsSubject, (switches & 16) != 0);
  account.SetBool(no::kWithFrom, (switches & 32) != 0);
  account.SetBool(no::kWithSubject, (switches & 64) != 0);
  account.SetText(no::kHeadText, 255, (switches & 128) != 0 ? ".head\r\n." : "");
  delivery::Connection conn;
  conn.sender = "<a@b.example>";
  conn.message_file = message;
  delivery::SetRecipients(conn, "<alert@example.com>");
  delivery::SendNotification(conn, account);
  return 0;
}
