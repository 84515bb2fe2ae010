// Storing messages into a folder-form mailbox (StoreInImapFolder: unstuffed,
// flushed, linked in under a unique name), side by side with Dovecot
// storing the same messages into a Maildir, every message flushed on every
// side, the file and the folder that names it (the flush calls of each
// side, counted by strace on 10 messages before the turns, are printed in
// the ratio line): its LMTP server (one process for all, one connection, a transaction
// per message: equal work) and its LDA (dovecot-lda, one process per
// message, as a mail server runs it); and queue files written per second
// (QueueOutgoing, one recipient) beside the least a crash-safe queue writer
// does (write, fsync, rename of the same bytes), both in this process.
//
// The sides take turns in batches of 100 (bench_support.h); each ratio is
// the anchor's time over ours. Messages of 4 KB and 100 KB;
// MAILSUITE_BENCH_MESSAGES sets the number per size and side (default
// 1 000).
//
//   cmake -DMAILSUITE_BENCH=ON ... && build/bench/mailbox_store_bench
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "delivery/connection.h"
#include "delivery/mailbox_store.h"
#include "delivery/outgoing_queue.h"

namespace {

using base::Require;
namespace fs = std::filesystem;

constexpr int kBatch = 100;

int64_t Turns() {
  const char* n = std::getenv("MAILSUITE_BENCH_MESSAGES");
  const int v = n != nullptr ? std::atoi(n) : 1000;
  return std::max(1, (v > 0 ? v : 1000) / kBatch);
}

// A received message of about `size` bytes: a header, then text lines,
// every tenth beginning with "." (doubled in the flat form).
std::string PlainMessage(size_t size) {
  std::string m = "Received: from client.example.net ([192.0.2.7])\r\n\tby mail.example.com; Tue, 15 Dec 2026 05:00:00 +0000\r\n"
                  "From: Ann <ann@example.net>\r\nTo: user0@example.com\r\nSubject: benchmark\r\n"
                  "Message-ID: <bench@example.net>\r\n\r\n";
  for (int i = 0; m.size() < size - 5; ++i) {
    m += (i % 10 == 0 ? "." : "") + std::string("line ") + std::to_string(i) + " of the text of this message\r\n";
  }
  return m;
}

bench::DeliveryInstallation& Inst() {
  static bench::DeliveryInstallation inst;
  return inst;
}

store::UserRecord User0() {
  store::UserRecord r;
  r.SetText(store::user_offset::kAliases, store::kAliasesCapacity, "user0");
  r.SetText(store::user_offset::kMailboxFolder, store::kMailboxFolderCapacity, "example.com\\user0\\");
  r.SetByte(store::user_offset::kMailboxType, 1);
  r.SetText(store::user_offset::kDefaultFolder, store::kDefaultFolderCapacity, "inbox;!");
  return r;
}

void RemoveFiles(const std::string& folder) {
  std::error_code ec;
  for (auto& e : fs::directory_iterator(folder, ec)) {
    if (e.is_regular_file()) fs::remove(e.path(), ec);
  }
}

const bench::Side kOurs{"ours", "StoreInImapFolder into a folder-form mailbox", bench::kOneProcess, bench::kFlushed};

// Messages whose flush calls are counted before the turns, on each side.
constexpr int kFlushSample = 10;

// Ours beside the anchor `theirs` (`deliver` stores one message there,
// `stored` counts them; `servers`: the master processes of the anchor's
// servers, whose flush calls count with its own) over messages of state.range(0) bytes.
template <typename Deliver>
void StoreBeside(benchmark::State& state, const bench::Side& theirs, const std::string& maildir,
                 const std::vector<pid_t>& servers, Deliver&& deliver) {
  bench::DeliveryInstallation& inst = Inst();
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string plain = PlainMessage(size);
  const std::string flat_file = inst.FlatFile("in.tmp", plain), plain_file = inst.PlainFile("in.eml", plain);
  const store::UserRecord user = User0();
  const std::string inbox = inst.Mailbox("user0") + "/inbox";
  delivery::Connection conn;
  conn.message_file = flat_file;
  // Both sides store the same bytes before anything is timed.
  RemoveFiles(inbox);
  RemoveFiles(maildir);
  Require(delivery::StoreInImapFolder(conn, "ann@example.net", user, false), "a first store");
  Require(deliver(plain_file) && bench::CountFiles(maildir) == 1, "Dovecot stores the message (see its log)");
  for (auto& e : fs::directory_iterator(inbox)) {
    if (e.path().extension() == ".imap") {
      // The last line end belongs to the end of the data.
      Require(base::ReadFileForTest(e.path()).substr(delivery::kFlagsLineSize) + "\r\n" == plain,
              "the stored body is the unstuffed message");
    }
  }
  const auto our_flushes = bench::CountFlushes({}, [&] {
    for (int i = 0; i < kFlushSample; ++i) {
      Require(delivery::StoreInImapFolder(conn, "ann@example.net", user, false), "a store");
    }
  });
  const auto their_flushes = bench::CountFlushes(servers, [&] {
    for (int i = 0; i < kFlushSample; ++i) Require(deliver(plain_file), "a store by Dovecot");
  });
  bench::Sides("messages of " + std::to_string(size) + " bytes stored", "messages", kBatch)
      .Flushes(0, our_flushes, kFlushSample)
      .Flushes(1, their_flushes, kFlushSample)
      .Before([&] {
        RemoveFiles(inbox);
        RemoveFiles(maildir);  // Dovecot keeps its folders and indexes; only the messages go
      })
      .Ours(kOurs,
            [&] {
              for (int i = 0; i < kBatch; ++i) {
                Require(delivery::StoreInImapFolder(conn, "ann@example.net", user, false), "a store");
              }
            })
      .Anchor(theirs,
              [&] {
                for (int i = 0; i < kBatch; ++i) Require(deliver(plain_file), "a store by Dovecot");
              })
      .Run(state);
}

void BM_StoreBesideDovecotLmtp(benchmark::State& state) {
  if (!bench::Have(state, bench::DovecotLmtp::Installed(), "Dovecot's LMTP server (dovecot-lmtpd)")) return;
  bench::DovecotLmtp lmtp;
  std::string why;
  Require(lmtp.Start(Inst().path() + "/lmtp-" + std::to_string(state.range(0)), &why), why);
  std::string flat;
  StoreBeside(state,
              {"dovecot-lmtp", "Dovecot's LMTP server into a Maildir, a transaction per message", bench::kOneProcess,
               bench::kFlushed},
              lmtp.Home("user0") + "/Maildir/new", {lmtp.pid()}, [&](const std::string& plain_file) {
                if (flat.empty()) flat = delivery::DotStuffLines(base::ReadFileForTest(plain_file)) + ".\r\n";
                return lmtp.Send(flat, {"user0@example.com"});
              });
}
BENCHMARK(BM_StoreBesideDovecotLmtp)->Arg(4096)->Arg(102400)->Iterations(Turns())->UseManualTime()->Unit(
    benchmark::kMillisecond);

void BM_StoreBesideDovecotLda(benchmark::State& state) {
  if (!bench::Have(state, bench::DovecotLda::Installed(), "dovecot-lda (dovecot-core)")) return;
  bench::DovecotLda lda(Inst().path() + "/lda-" + std::to_string(state.range(0)));
  lda.MakeHomes(1);
  StoreBeside(state, {"dovecot-lda", "dovecot-lda into a Maildir", bench::kProcessPerItem, bench::kFlushed},
              lda.Home("user0") + "/Maildir/new", {},
              [&](const std::string& plain_file) { return lda.Deliver("user0", plain_file); });
}
BENCHMARK(BM_StoreBesideDovecotLda)->Arg(4096)->Arg(102400)->Iterations(Turns())->UseManualTime()->Unit(
    benchmark::kMillisecond);

void BM_QueueFilesBesidePlainWrites(benchmark::State& state) {
  bench::DeliveryInstallation& inst = Inst();
  const std::string plain = PlainMessage(4096);
  const std::string flat_file = inst.FlatFile("q.tmp", plain);
  const std::string queue = inst.queue();
  delivery::Connection conn;
  conn.sender = "<ann@example.com>";
  conn.message_file = flat_file;
  conn.message_size = static_cast<int32_t>(base::ReadFileForTest(flat_file).size());
  const std::string bytes = "From: <ann@example.com>\r\nTo: <a@x.net>\r\n" + base::ReadFileForTest(flat_file);
  Require(delivery::QueueOutgoing(conn, "<a@x.net>;"), "a first queue file");
  bench::Sides("queue files of 4 KB", "files", 1000)
      .Before([&] { RemoveFiles(queue); })
      .Ours({"ours", "QueueOutgoing, one recipient", bench::kOneProcess, bench::kFlushed},
            [&] {
              for (int i = 0; i < 1000; ++i) Require(delivery::QueueOutgoing(conn, "<a@x.net>;"), "a queue file");
            })
      .Anchor({"plain", "the same bytes written, flushed and renamed", bench::kOneProcess, bench::kFlushed},
              [&] {
                for (int i = 0; i < 1000; ++i) bench::PlainQueueFile(queue, "plain" + std::to_string(i), bytes);
              })
      .Run(state);
}
BENCHMARK(BM_QueueFilesBesidePlainWrites)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
