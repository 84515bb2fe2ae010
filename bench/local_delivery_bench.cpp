// local_delivery_bench - messages per second through DeliverMessage into
// local users' mailboxes (folder form, a mailbox quota checked, statistics
// on), beside Dovecot delivering the same messages into Maildirs: its LMTP
// server (one process for all messages, one connection, a transaction per
// message: equal work) and its LDA (dovecot-lda, one process per message,
// as an MTA runs it). Every message is flushed on every side. The sides
// take turns in batches of 100 in the same run; each ratio is the anchor's
// time over ours for the same messages.
//
// 2 000 messages on each side (MAILSUITE_DELIVERY_BENCH_MESSAGES sets
// another count). Without Dovecot (dovecot-core, dovecot-lmtpd) the
// benchmark is skipped, unless CI=true, which makes that a failure.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "bench/bench_support.h"
#include "delivery/connection.h"

namespace {

using base::Require;

constexpr int kUsers = 50;
constexpr int kBatch = 100;

struct Installation {
  bench::DeliveryInstallation inst{{.users = kUsers, .statistics = true, .mailbox_limit = 1 << 30}};
  std::string plain = bench::PlainMessage("user@example.com");
  std::string message = inst.FlatFile("message.eml", plain);
  std::string lda_message = inst.PlainFile("lda.eml", plain);

  bool DeliverOurs(int user) {
    delivery::Connection c;
    c.sender = "<bob@remote.org>";
    c.message_file = message;
    c.message_size = static_cast<int32_t>(plain.size() + 3);
    delivery::SetRecipients(c, "<user" + std::to_string(user) + "@example.com>");
    return delivery::DeliverMessage(c, false);
  }
};

Installation& Inst() {
  static Installation inst;
  return inst;
}

int64_t Turns() {
  const char* n = std::getenv("MAILSUITE_DELIVERY_BENCH_MESSAGES");
  const int64_t messages = n != nullptr && std::atoll(n) > 0 ? std::atoll(n) : 2000;
  return std::max<int64_t>(1, messages / kBatch);
}

const bench::Side kOurs{"ours", "DeliverMessage into a folder-form mailbox", bench::kOneProcess, bench::kFlushed};

void BM_DeliverMessageVsDovecotLmtp(benchmark::State& state) {
  Installation& inst = Inst();
  bench::DovecotLmtp lmtp;
  std::string why;
  if (!bench::Have(state, bench::DovecotLmtp::Installed(), "Dovecot's LMTP server (dovecot-lmtpd)")) return;
  Require(lmtp.Start(inst.inst.path() + "/lmtp", &why), why.c_str());
  const std::string flat = base::ReadFileForTest(inst.message);
  // Both sides deliver correctly before anything is timed.
  Require(inst.DeliverOurs(0) && inst.inst.Stored("user0") >= 1, "DeliverMessage");
  Require(lmtp.Send(flat, {"user0@example.com"}) && lmtp.Stored("user0") == 1, "Dovecot's LMTP server delivers");
  int ours = 0, theirs = 0;
  bench::Sides("local delivery", "messages", kBatch)
      .Ours(kOurs, [&] {
        for (int i = 0; i < kBatch; ++i) Require(inst.DeliverOurs(ours++ % kUsers), "a delivery");
      })
      .Anchor({"dovecot-lmtp", "Dovecot's LMTP server into a Maildir, a transaction per message", bench::kOneProcess,
               bench::kFlushed},
              [&] {
                for (int i = 0; i < kBatch; ++i) {
                  Require(lmtp.Send(flat, {"user" + std::to_string(theirs++ % kUsers) + "@example.com"}), "an LMTP delivery");
                }
              })
      .Run(state);
}
BENCHMARK(BM_DeliverMessageVsDovecotLmtp)->Iterations(Turns())->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_DeliverMessageVsDovecotLda(benchmark::State& state) {
  Installation& inst = Inst();
  if (!bench::Have(state, bench::DovecotLda::Installed(), "dovecot-lda (dovecot-core)")) return;
  bench::DovecotLda lda(inst.inst.path() + "/lda");
  lda.MakeHomes(kUsers);
  Require(inst.DeliverOurs(0), "DeliverMessage");
  Require(lda.Deliver("user0", inst.lda_message) && lda.Stored("user0") == 1, "dovecot-lda into a Maildir");
  int ours = 0, theirs = 0;
  bench::Sides("local delivery", "messages", kBatch)
      .Ours(kOurs, [&] {
        for (int i = 0; i < kBatch; ++i) Require(inst.DeliverOurs(ours++ % kUsers), "a delivery");
      })
      .Anchor({"dovecot-lda", "dovecot-lda into a Maildir", bench::kProcessPerItem, bench::kFlushed},
              [&] {
                for (int i = 0; i < kBatch; ++i) {
                  Require(lda.Deliver("user" + std::to_string(theirs++ % kUsers), inst.lda_message), "an LDA delivery");
                }
              })
      .Run(state);
}
BENCHMARK(BM_DeliverMessageVsDovecotLda)->Iterations(Turns())->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
