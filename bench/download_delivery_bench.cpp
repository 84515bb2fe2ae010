// download_delivery_bench - messages per second fetched by POP3 from a
// Dovecot and delivered into local mailboxes: our POP3 client thread with
// the download delivery (recipients resolved from To, then local delivery
// into flat mailboxes), beside fetchmail fetching the same kind of
// messages from the same Dovecot and handing each to Dovecot's LDA
// (dovecot-lda, one process per message, into a Maildir). Each round puts
// a batch of messages into two remote mailboxes (not timed), then runs our
// side and the anchor one after the other; the counter "ratio" is the
// anchor's time over ours for the same number of messages. The default is
// 2 000 messages per side (MAILSUITE_BENCH_MESSAGES sets another count).
//
// Dovecot runs with its own configuration on free loopback ports
// (tests/dovecot_peer.h); fetchmail and the LDA run as "nobody" when the
// benchmark runs as root. Without dovecot, fetchmail or dovecot-lda only
// an error is printed, unless CI=true, which makes that a failure.
#include <benchmark/benchmark.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/bench_support.h"
#include "base/paths.h"
#include "base/record.h"
#include "base/system_unit.h"
#include "base/test_support.h"
#include "delivery/download/download_delivery.h"
#include "delivery/local_delivery.h"
#include "net/mailbox_client.h"
#include "net/pop3_client.h"
#include "store/account_file.h"
#include "store/config.h"
#include "store/config_for_test.h"
#include "store/domains.h"
#include "store/locks.h"
#include "store/remote_accounts.h"
#include "store/settings_record.h"
#include "tests/dovecot_peer.h"

namespace {

using base::Require;
namespace uo = store::user_offset;

constexpr int kUsers = 20;
constexpr int kBatch = 200;
constexpr char kLda[] = "/usr/lib/dovecot/dovecot-lda";

std::string Text(int n) {
  std::string text = "From: Bob <bob@remote.org>\r\nTo: user" + std::to_string(n % kUsers) +
                     "@example.com\r\nSubject: Quarterly figures " + std::to_string(n) +
                     "\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\nMessage-Id: <bench" + std::to_string(n) +
                     "@remote.org>\r\n\r\n";
  while (text.size() < 4000) text += "The figures for the quarter are attached below, line by line.\r\n";
  return text;
}

size_t CountFiles(const std::string& folder) { return base::FileTreeForTest(folder).size(); }

struct Installation {
  base::TempDirForTest dir;
  dovecot_peer::DovecotPeer peer;
  std::string fetchmail;
  std::string anchor;  // the anchor's folder: rc file, LDA configuration, Maildir
  uid_t uid = 0;
  gid_t gid = 0;
  bool ready = false;
  int made = 0;

  Installation() {
    store::CreateLocks(true);
    store::FreshConfigForTest(dir.path());
    store::TheConfig().WriteSettings([&](store::SettingsRecord& s) {
      s.SetText(store::settings_offset::kServerName, 127, "mail.example.com");
      s.SetText(store::settings_offset::kTempFolder, 255, base::StoredPath(dir.path() + "/temp") + "\\");
      s.SetByte(store::settings_offset::kSingleProcessor, 0);
      base::StoreLE<uint16_t>(s.span(), store::settings_offset::kNetworkTimeout, 30);
      return 0;
    });
    base::ForceDirectories(dir.path() + "/temp");
    const base::FieldDef* accounts_in_file = store::SettingsRecord::FieldById(117);
    store::TheConfig().WriteSettings([&](store::SettingsRecord& s) {
      s.Set(*accounts_in_file, int64_t{1});
      return 0;
    });
    store::SetMailFolderForTest(dir.path() + "/mail");
    store::ClearDomains();
    store::AddDomainEntry("example.com");
    store::DomainRecord d{};
    base::StoreShortText(d, 0, 56, "example.com");
    Require(store::WriteDomainRecord(d, 0), "the domain record");
    for (int i = 0; i < kUsers; ++i) {
      const std::string alias = "user" + std::to_string(i);
      store::UserRecord r;
      r.SetByte(uo::kAccountType, store::kUserAccount);
      r.SetText(uo::kAliases, store::kAliasesCapacity, alias);
      r.SetText(uo::kMailboxFolder, store::kMailboxFolderCapacity, "example.com\\" + alias);
      Require(store::WriteUserRecord(0, r, -1, false), "an account");
      base::ForceDirectories(dir.path() + "/mail/example.com/" + alias);
    }
    delivery::InstallLocalDelivery();
    delivery::InstallDownloadDelivery();

    fetchmail = dns_peer::FindProgram("fetchmail");
    const bool have = dovecot_peer::DovecotPeer::Installed() && !fetchmail.empty() && ::access(kLda, X_OK) == 0;
    const char* ci = std::getenv("CI");
    if (!have) {
      Require(ci == nullptr || std::string(ci) != "true", "dovecot, fetchmail and dovecot-lda (dovecot-core)");
      std::fprintf(stderr, "download_delivery_bench: needs dovecot-pop3d, fetchmail and dovecot-core\n");
      return;
    }
    std::string why;
    Require(peer.Start({{"ours", "pw1"}, {"anchor", "pw2"}}, &why), why.c_str());
    anchor = dir.path() + "/anchor";
    base::ForceDirectories(anchor + "/Maildir");
    if (geteuid() == 0) {
      const passwd* pw = getpwnam("nobody");
      Require(pw != nullptr, "the user nobody");
      uid = pw->pw_uid;
      gid = pw->pw_gid;
      ::chmod(dir.path().c_str(), 0755);
    }
    base::WriteFileForTest(anchor + "/lda.conf",
                           "base_dir = " + anchor + "/run\nstate_dir = " + anchor + "/state\nlog_path = " + anchor +
                               "/lda.log\nprotocols =\nssl = no\nmail_location = maildir:" + anchor + "/Maildir\n");
    base::WriteFileForTest(anchor + "/fetchmailrc",
                           "set no bouncemail\n"
                           "poll 127.0.0.1 with proto POP3 port " +
                               std::to_string(peer.pop3_port()) +
                               " auth password\n"
                               "  user \"anchor\" there with password \"pw2\" is \"nobody\" here\n"
                               "  mda \"" +
                               std::string(kLda) + " -c " + anchor +
                               "/lda.conf -f %F\"\n"
                               "  sslproto '' no sslcertck fetchall nokeep\n");
    ::chmod((anchor + "/fetchmailrc").c_str(), 0600);
    if (geteuid() == 0) Require(std::system(("chown -R nobody \"" + anchor + "\"").c_str()) == 0, "the anchor folder");
    ready = true;
  }

  // Puts `n` messages into both remote mailboxes.
  void Fill(int n) {
    for (int i = 0; i < n; ++i, ++made) {
      peer.MakeMessage("ours", "INBOX", Text(made));
      peer.MakeMessage("anchor", "INBOX", Text(made));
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

  bool RunAnchor() {
    const std::string home = "HOME=" + anchor;
    const std::string rc = anchor + "/fetchmailrc";
    const pid_t pid = fork();
    if (pid == 0) {
      if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) _exit(112);
      char* const argv[] = {
          const_cast<char*>(fetchmail.c_str()), const_cast<char*>("-f"), const_cast<char*>(rc.c_str()),
          const_cast<char*>("--nosyslog"),      const_cast<char*>("-s"), nullptr};
      char* const envp[] = {const_cast<char*>(home.c_str()), const_cast<char*>("USER=nobody"),
                            const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
      execve(fetchmail.c_str(), argv, envp);
      _exit(113);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  size_t Ours() { return CountFiles(dir.path() + "/mail/example.com"); }
  size_t Anchors() { return CountFiles(anchor + "/Maildir/new") + CountFiles(anchor + "/Maildir/cur"); }
};

void BM_Pop3DownloadDeliveryVsFetchmailLda(benchmark::State& state) {
  static Installation inst;
  if (!inst.ready) {
    state.SkipWithError("dovecot, fetchmail or dovecot-lda is missing");
    return;
  }
  const char* count_text = std::getenv("MAILSUITE_BENCH_MESSAGES");
  const int total = count_text != nullptr ? std::max(kBatch, std::atoi(count_text)) : 2000;
  // Both sides deliver correctly before anything is timed.
  inst.Fill(2);
  Require(inst.RunOurs() == 2 && inst.Ours() == 2, "our fetch and delivery");
  Require(inst.RunAnchor() && inst.Anchors() == 2, "fetchmail into dovecot-lda");
  using Clock = std::chrono::steady_clock;
  double ours_s = 0, anchor_s = 0;
  int64_t messages = 0;
  for (auto _ : state) {
    for (int done = 0; done < total; done += kBatch) {
      state.PauseTiming();
      inst.Fill(kBatch);
      state.ResumeTiming();
      const auto t0 = Clock::now();
      Require(inst.RunOurs() == kBatch, "our batch");
      const auto t1 = Clock::now();
      Require(inst.RunAnchor(), "the anchor's batch");
      const auto t2 = Clock::now();
      ours_s += std::chrono::duration<double>(t1 - t0).count();
      anchor_s += std::chrono::duration<double>(t2 - t1).count();
      messages += kBatch;
    }
  }
  Require(inst.Ours() == static_cast<size_t>(messages) + 2, "every message in our mailboxes");
  Require(inst.Anchors() == static_cast<size_t>(messages) + 2, "every message in the anchor's Maildir");
  state.counters["ours/s"] = static_cast<double>(messages) / ours_s;
  state.counters["anchor/s"] = static_cast<double>(messages) / anchor_s;
  state.counters["ratio"] = anchor_s / ours_s;
  state.SetItemsProcessed(messages);
}
BENCHMARK(BM_Pop3DownloadDeliveryVsFetchmailLda)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
