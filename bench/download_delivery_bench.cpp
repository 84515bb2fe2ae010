// download_delivery_bench - messages per second fetched by POP3 from a
// Dovecot and delivered into local mailboxes: our POP3 client thread with
// the download delivery (recipients resolved from To, then local delivery
// into flat mailboxes), beside fetchmail fetching the same kind of
// messages from the same Dovecot (one fetchmail run per batch) and handing
// them to Dovecot: to its LMTP server (one process for all messages: equal
// work) and to its LDA (dovecot-lda, one process per message, as
// fetchmail's mda option runs it), into a Maildir. Every message is
// flushed on every side, its file and the folder that names it (the flush
// calls of each side, counted by strace on 10 messages before the turns,
// are printed in the ratio line). Each turn puts a batch of 200 messages into the
// remote mailboxes (not timed), then runs each side once; each ratio is the
// anchor's time over ours for the same number of messages. The default is
// 2 000 messages per side (MAILSUITE_BENCH_MESSAGES sets another count).
//
// Dovecot runs with its own configuration on free loopback ports
// (tests/dovecot_peer.h); fetchmail and the LDA run as "nobody" when the
// benchmark runs as root. Without dovecot, fetchmail or dovecot-lda the
// benchmarks are skipped, unless CI=true, which makes that a failure.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "delivery/download/download_delivery.h"
#include "net/mailbox_client.h"
#include "net/pop3_client.h"
#include "store/domains/remote_accounts.h"
#include "tests/dovecot_peer.h"

namespace {

using base::Require;

constexpr int kUsers = 20;
constexpr int kBatch = 200;
// Messages whose flush calls are counted before the turns, on each side.
constexpr int kFlushSample = 10;

std::string Text(int n) {
  return bench::PlainMessage("user" + std::to_string(n % kUsers) + "@example.com", 4000, "bench" + std::to_string(n));
}

int64_t Turns() {
  const char* n = std::getenv("MAILSUITE_BENCH_MESSAGES");
  return std::max(1, (n != nullptr ? std::atoi(n) : 2000) / kBatch);
}

struct Installation {
  bench::DeliveryInstallation inst{{.users = kUsers, .mailbox_type = 0, .network_timeout = 30}};
  dovecot_peer::DovecotPeer peer;
  std::string fetchmail = dns_peer::FindProgram("fetchmail");
  bool ready = false;
  int made = 0;

  Installation() {
    delivery::InstallDownloadDelivery();
    if (!dovecot_peer::DovecotPeer::Installed() || fetchmail.empty()) return;
    std::string why;
    Require(peer.Start({{"ours", "pw1"}, {"lmtp", "pw2"}, {"lda", "pw3"}}, &why), why);
    ready = true;
  }

  // Puts `n` messages into the remote mailboxes of "ours" and `anchor`.
  void Fill(int n, const std::string& anchor) {
    for (int i = 0; i < n; ++i, ++made) {
      peer.MakeMessage("ours", "INBOX", Text(made));
      peer.MakeMessage(anchor, "INBOX", Text(made));
    }
  }

  int32_t RunOurs() {
    store::RemoteAccountRecord ra;
    ra.SetText(store::remote_offset::kAccountName, 63, "bench");
    ra.SetText(store::remote_offset::kRemoteUser, 127, "ours");
    ra.SetText(store::remote_offset::kRemotePassword, 127, "pw1");
    ra.SetText(64, 191, "user0@example.com");
    ra.SetByte(924, 1);
    ra.SetByte(1051, 1);
    net::Pop3Client c("", nullptr, net::RunMode::kDownload, net::ConnMode::kPlainOnly, ra, peer.pop3_port(),
                      "127.0.0.1");
    Require(c.Start(), "our client thread");
    c.WaitFor();
    return c.MessagesDownloaded();
  }
  size_t Ours() const {
    size_t n = 0;
    for (int i = 0; i < kUsers; ++i) n += inst.Stored("user" + std::to_string(i));
    return n;
  }

  // fetchmail's configuration in `folder` for the remote user `user` (its
  // password "pw2" or "pw3"), its delivery `how`; a fetchmail run.
  std::function<bool()> Fetchmail(const std::string& folder, const std::string& user, const std::string& password,
                                  const std::string& how) {
    const std::string rc = folder + "/fetchmailrc";
    base::WriteFileForTest(rc, "set no bouncemail\npoll 127.0.0.1 with proto POP3 port " +
                                   std::to_string(peer.pop3_port()) + " auth password\n  user \"" + user +
                                   "\" there with password \"" + password + "\" is \"user0\" here\n  " + how +
                                   "\n  sslproto '' no sslcertck fetchall nokeep\n");
    ::chmod(rc.c_str(), 0600);
    base::ForceDirectories(folder + "/home/user0");
    bench::Nobody().Own(folder);
    return [this, rc, folder] {
      return bench::RunProgram({fetchmail, "-f", rc, "--nosyslog", "-s"},
                               {"HOME=" + folder + "/home/user0", "USER=nobody", "PATH=/usr/bin:/bin"}, "", true) == 0;
    };
  }
};

Installation& Inst() {
  static Installation inst;
  return inst;
}

const bench::Side kOurs{"ours", "POP3 client thread and download delivery into a flat mailbox", bench::kOneProcess,
                        bench::kFlushed};

// `servers`: the master processes of the anchor's servers, whose flush
// calls count with its own (fetchmail and the LDA are this process's
// children).
void Compare(benchmark::State& state, const std::string& anchor, const bench::Side& side,
             const std::vector<pid_t>& servers, const std::function<bool()>& run,
             const std::function<size_t()>& stored) {
  Installation& inst = Inst();
  // Both sides deliver correctly before anything is timed.
  const size_t ours_before = inst.Ours();
  inst.Fill(2, anchor);
  Require(inst.RunOurs() == 2 && inst.Ours() == ours_before + 2, "our fetch and delivery");
  Require(run() && stored() == 2, "fetchmail into Dovecot");
  // The flush calls of each side's fetch of a few messages (Dovecot's
  // POP3 server, which both sides fetch from, is not followed).
  inst.Fill(kFlushSample, anchor);
  const auto our_flushes =
      bench::CountFlushes({}, [&] { Require(inst.RunOurs() == kFlushSample, "our fetch and delivery"); });
  const auto their_flushes = bench::CountFlushes(servers, [&] { Require(run(), "fetchmail into Dovecot"); });
  Require(stored() == 2 + kFlushSample && inst.Ours() == ours_before + 2 + kFlushSample, "the counted messages");
  bench::Sides("POP3 fetch and delivery", "messages", kBatch)
      .Flushes(0, our_flushes, kFlushSample)
      .Flushes(1, their_flushes, kFlushSample)
      .BeforeTurn([&] { inst.Fill(kBatch, anchor); })
      .Ours(kOurs, [&] { Require(inst.RunOurs() == kBatch, "our batch"); })
      .Anchor(side, [&] { Require(run(), "the anchor's batch"); })
      .Run(state);
  const size_t turns = static_cast<size_t>(state.iterations());
  Require(inst.Ours() == ours_before + 2 + kFlushSample + turns * kBatch, "every message in our mailboxes");
  Require(stored() == 2 + kFlushSample + turns * kBatch, "every message in the anchor's Maildir");
}

void BM_Pop3DownloadDeliveryVsFetchmailLmtp(benchmark::State& state) {
  Installation& inst = Inst();
  if (!bench::Have(state, inst.ready && bench::DovecotLmtp::Installed(),
                   "dovecot (dovecot-pop3d, dovecot-lmtpd) or fetchmail is missing")) {
    return;
  }
  bench::DovecotLmtp lmtp;
  std::string why;
  Require(lmtp.Start(inst.inst.path() + "/lmtp", &why), why);
  const auto run = inst.Fetchmail(inst.inst.path() + "/lmtp", "lmtp", "pw2",
                                  "smtphost " + lmtp.socket_path() + " lmtp smtpaddress example.com");
  Compare(
      state, "lmtp",
      {"fetchmail-lmtp", "fetchmail into Dovecot's LMTP server, a Maildir", bench::kProcessPerTurn, bench::kFlushed},
      {lmtp.pid()}, run, [&] { return lmtp.Stored("user0"); });
}
BENCHMARK(BM_Pop3DownloadDeliveryVsFetchmailLmtp)->Iterations(Turns())->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Pop3DownloadDeliveryVsFetchmailLda(benchmark::State& state) {
  Installation& inst = Inst();
  if (!bench::Have(state, inst.ready && bench::DovecotLda::Installed(),
                   "dovecot (dovecot-pop3d, dovecot-core) or fetchmail is missing")) {
    return;
  }
  bench::DovecotLda lda(inst.inst.path() + "/lda");
  lda.MakeHomes(1);
  const auto run = inst.Fetchmail(lda.folder(), "lda", "pw3",
                                  "mda \"" + std::string(bench::kDovecotLda) + " -c " + lda.conf() + " -f %F\"");
  Compare(state, "lda",
          {"fetchmail-lda", "fetchmail into dovecot-lda, a Maildir", bench::kProcessPerItem, bench::kFlushed}, {}, run,
          [&] { return lda.Stored("user0"); });
}
BENCHMARK(BM_Pop3DownloadDeliveryVsFetchmailLda)->Iterations(Turns())->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
