// pop3_client.h - the POP3 client thread of a remote account.
//
// On the frame of net/mailbox_client.h: greeting, capability query and STLS
// (when a service record offers TLS), login by USER/PASS or APOP (account
// byte 1310), then either the end of a login check or the download of the
// mailbox (STAT, UIDL, RETR, DELE) into message delivery.
//
//   net::Pop3Client check("pop.example.com", nullptr, net::RunMode::kLoginCheck,
//                         net::ConnMode::kPlainOnly, account, 110, "");
//   check.Start(); check.WaitFor();
//   bool ok = check.ReturnValue() == 1;
//
// Protocol states: 1 greeting expected, 0 authenticate, 2 password, 3
// logged in, 5 mailbox size, 4 message ids, 7 download, 6 closing, 8 after
// the farewell. A reply is positive when it begins with "+OK" in any letter
// case. Replies are bounded (net/mailbox_client.h); a message is written
// to its file as received (dot-stuffed lines and the final "." line kept).
// The APOP time stamp is taken from the greeting in every connection mode.
// A negative answer to RETR fails that download at once; an empty message
// is a message.
#pragma once

#include <string>
#include <vector>

#include "net/mailbox_client.h"

namespace net {

// The largest message a download writes; a longer one fails.
inline constexpr uint64_t kMaxMessageBytes = 1ull << 30;

class Pop3Client final : public MailboxClient {
 public:
  Pop3Client(std::string host_name, std::atomic<bool>* owner, RunMode run_mode, ConnMode conn_mode,
             const store::RemoteAccountRecord& account, uint16_t port, std::string ip_text)
      : MailboxClient(MailProtocol::kPop3, std::move(host_name), owner, run_mode, conn_mode, account, port,
                      std::move(ip_text)) {}
  ~Pop3Client() override { WaitFor(); }

  // True when `reply` begins with "+OK" in any letter case.
  static bool Positive(std::string_view reply);

 protected:
  void Pass() override;
  bool ReceiveMessage(int fd) override;

 private:
  // Reads a single-line or multi-line reply into conn_.reply (its last two
  // bytes removed). False when it did not complete (no status).
  bool ReadReply(bool multi_line);
  void Farewell();
  void Download();

  std::vector<std::string> server_ids_;
  bool greeting_read_ = false;
};

}  // namespace net
