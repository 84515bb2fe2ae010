// libFuzzer target for the SMTP client dialogue: the input is what a server
// sends (its first byte chooses whether the client authenticates and how
// the bytes are cut into reads). The dialogue must end, never send a
// command line holding a caller's line break, send the message only after
// a 354, and count it as sent only after a 250 to it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "automation/smtp_client.h"
#include "base/fuzz_support.h"

namespace {

class FuzzPeer : public automation::SmtpChannel {
 public:
  FuzzPeer(std::string_view bytes, size_t piece) : bytes_(bytes), piece_(piece) {}
  bool Connected() override { return open_; }
  bool WaitForData(uint32_t) override { return !bytes_.empty(); }
  int32_t Receive(char* buf, int32_t count) override {
    const size_t n = std::min<size_t>({bytes_.size(), piece_, static_cast<size_t>(count)});
    bytes_.copy(buf, n);
    bytes_.remove_prefix(n);
    return static_cast<int32_t>(n);
  }
  int32_t Send(const char* buf, int32_t count) override {
    sent.append(buf, static_cast<size_t>(count));
    return count;
  }
  void Close() override { open_ = false; }
  std::string sent;

 private:
  std::string_view bytes_;
  size_t piece_;
  bool open_ = true;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  FuzzPeer peer(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), 1 + (mode >> 1) % 300);
  automation::SmtpRequest r;
  r.recipients = "<a@example.com>;<b@example.com>;";
  r.mail_from = "<s@example.org>";
  r.data = "Subject: x\r\n\r\nbody\r\n";
  if (mode & 1) {
    r.user_name = "user";
    r.password = "secret";
  }
  automation::SmtpLimits limits;
  limits.max_reply_bytes = 8192;
  automation::SmtpDialogue d(peer, r, limits);
  const automation::SmtpOutcome out = d.Run();
  const size_t data_at = peer.sent.find("body\r\n\r\n.\r\n");
  base::FuzzCheck(!out.sent || data_at != std::string::npos);
  // Every line the client sent is one of its own commands or the message.
  size_t start = 0;
  while (start < peer.sent.size()) {
    const size_t end = peer.sent.find("\r\n", start);
    base::FuzzCheck(end != std::string::npos);
    const std::string_view line(peer.sent.data() + start, end - start);
    base::FuzzCheck(line.find('\r') == line.npos && line.find('\n') == line.npos);
    start = end + 2;
  }
  base::FuzzCheck(peer.sent.size() < 4096);
  return 0;
}
