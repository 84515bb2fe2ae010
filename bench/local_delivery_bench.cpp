// local_delivery_bench - messages per second through DeliverMessage into
// local users' mailboxes (folder form, a mailbox quota checked, statistics
// on), beside Dovecot delivering the same messages into Maildirs: its LMTP
// server (one process for all messages, one connection, a transaction per
// message: equal work) and its LDA (dovecot-lda, one process per message,
// as an MTA runs it). Every message is flushed on every side, the file and
// its folder; the flush calls of each side (strace) are counted on 20
// messages before the turns and printed in the ratio line. The sides
// take turns in batches of 100 in the same run; each ratio is the anchor's
// time over ours for the same messages.
//
// 2 000 messages on each side (MAILSUITE_DELIVERY_BENCH_MESSAGES sets
// another count). Without Dovecot (dovecot-core, dovecot-lmtpd) the
// benchmark is skipped, unless CI=true, which makes that a failure.
//
// BM_QuotaIntoOneMailbox delivers 100 000 messages into one mailbox with a
// quota (MAILSUITE_QUOTA_BENCH_MESSAGES sets another count) and prints the
// time of the last 5 000 over that of the first 5 000: the quota check
// keeps the mailbox's size as a running figure, so a full mailbox costs
// what an empty one does (about 1; a check that walked the mailbox made
// it grow with the mailbox).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/bench_support.h"
#include "delivery/connection.h"

namespace {

using base::Require;

constexpr int kUsers = 50;
constexpr int kBatch = 100;
// Messages whose flush calls are counted before the turns, on each side.
constexpr int kFlushSample = 20;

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
  // Into a mailbox that holds mail already, on both sides.
  const auto our_flushes = bench::CountFlushes({}, [&] {
    for (int i = 0; i < kFlushSample; ++i) Require(inst.DeliverOurs(0), "a delivery");
  });
  const auto lmtp_flushes = bench::CountFlushes({lmtp.pid()}, [&] {
    for (int i = 0; i < kFlushSample; ++i) Require(lmtp.Send(flat, {"user0@example.com"}), "an LMTP delivery");
  });
  int ours = 0, theirs = 0;
  bench::Sides("local delivery", "messages", kBatch)
      .Flushes(0, our_flushes, kFlushSample)
      .Flushes(1, lmtp_flushes, kFlushSample)
      .Ours(kOurs,
            [&] {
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
  const auto our_flushes = bench::CountFlushes({}, [&] {
    for (int i = 0; i < kFlushSample; ++i) Require(inst.DeliverOurs(0), "a delivery");
  });
  const auto lda_flushes = bench::CountFlushes({}, [&] {
    for (int i = 0; i < kFlushSample; ++i) Require(lda.Deliver("user0", inst.lda_message), "an LDA delivery");
  });
  int ours = 0, theirs = 0;
  bench::Sides("local delivery", "messages", kBatch)
      .Flushes(0, our_flushes, kFlushSample)
      .Flushes(1, lda_flushes, kFlushSample)
      .Ours(kOurs,
            [&] {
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

int64_t QuotaMessages() {
  const char* n = std::getenv("MAILSUITE_QUOTA_BENCH_MESSAGES");
  return n != nullptr && std::atoll(n) > 0 ? std::atoll(n) : 100000;
}

void BM_QuotaIntoOneMailbox(benchmark::State& state) {
  Installation& inst = Inst();
  const int64_t total = QuotaMessages();
  const int64_t window = std::max<int64_t>(1, std::min<int64_t>(5000, total / 4));
  constexpr int kUser = kUsers - 1;  // a mailbox the other comparisons leave alone
  for (auto _ : state) {
    const size_t before = inst.inst.Stored("user" + std::to_string(kUser));
    double first = 0, last = 0;
    for (int64_t i = 0; i < total; ++i) {
      const auto t0 = bench::Clock::now();
      Require(inst.DeliverOurs(kUser), "a delivery");
      const double s = bench::SecondsSince(t0);
      if (i < window) first += s;
      if (i >= total - window) last += s;
    }
    Require(inst.inst.Stored("user" + std::to_string(kUser)) == before + static_cast<size_t>(total),
            "every message stored in the one mailbox");
    state.counters["first_ms_per_message"] = first * 1000 / static_cast<double>(window);
    state.counters["last_ms_per_message"] = last * 1000 / static_cast<double>(window);
    state.counters["ratio"] = last / first;
    std::printf("quota into one mailbox: %lld messages; the first %lld %.3f ms a message, the last %lld %.3f ms\n"
                "  ratio last over first %.3g (about 1: flat; the quota check does not walk the mailbox)\n",
                static_cast<long long>(total), static_cast<long long>(window),
                first * 1000 / static_cast<double>(window), static_cast<long long>(window),
                last * 1000 / static_cast<double>(window), last / first);
    std::fflush(stdout);
  }
}
BENCHMARK(BM_QuotaIntoOneMailbox)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
