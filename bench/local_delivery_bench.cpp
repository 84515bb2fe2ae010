// local_delivery_bench - messages per second through DeliverMessage into
// local users' mailboxes (folder form, a mailbox quota checked, statistics
// on), beside Dovecot's LDA (dovecot-lda, one process per message, as an
// MTA runs it) delivering the same messages into Maildirs. The two are
// measured in alternating batches in the same run; the counter "ratio" is
// the LDA's time over ours for the same number of messages.
//
// The LDA runs with its own configuration in the benchmark's folder (no
// running Dovecot needed); as root each LDA process drops to "nobody".
// Without dovecot-lda (package dovecot-core) only our side is measured,
// unless CI=true, which makes that a failure.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/bench_support.h"
#include "base/paths.h"
#include "base/record.h"
#include "base/system_unit.h"
#include "base/test_support.h"
#include "delivery/connection.h"
#include "delivery/local_delivery.h"
#include "store/account_file.h"
#include "store/config.h"
#include "store/config_for_test.h"
#include "store/domains.h"
#include "store/locks.h"
#include "store/settings_record.h"

namespace {

using base::Require;
namespace uo = store::user_offset;

constexpr int kUsers = 50;
constexpr char kLda[] = "/usr/lib/dovecot/dovecot-lda";

void SetSetting(int32_t id, int64_t value) {
  const base::FieldDef* f = store::SettingsRecord::FieldById(id);
  store::TheConfig().WriteSettings([&](store::SettingsRecord& s) {
    s.Set(*f, value);
    return 0;
  });
}

std::string MessageText() {
  std::string text =
      "From: Bob <bob@remote.org>\r\nTo: user@example.com\r\nSubject: Quarterly figures\r\n"
      "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\nMessage-Id: <bench@remote.org>\r\n\r\n";
  while (text.size() < 4000) text += "The figures for the quarter are attached below, line by line.\r\n";
  return text;
}

struct Installation {
  base::TempDirForTest dir;
  std::string message;      // flat form, for us
  std::string lda_message;  // plain, for the LDA
  std::string lda_conf;
  uid_t lda_uid = 0;
  gid_t lda_gid = 0;
  bool lda = false;

  Installation() {
    store::CreateLocks(true);
    store::FreshConfigForTest(dir.path());
    store::TheConfig().WriteSettings([&](store::SettingsRecord& s) {
      s.SetText(store::settings_offset::kServerName, 127, "mail.example.com");
      s.SetText(store::settings_offset::kTempFolder, 255, base::StoredPath(dir.path() + "/temp") + "\\");
      s.SetByte(store::settings_offset::kSingleProcessor, 0);
      return 0;
    });
    base::ForceDirectories(dir.path() + "/temp");
    SetSetting(117, 1);
    SetSetting(116, 1);  // statistics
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
      r.SetByte(uo::kMailboxType, 1);
      r.SetByte(uo::kLimitMailboxSize, 1);
      base::StoreLE<int32_t>(r.span(), uo::kLimitMailboxSizeValue, 1 << 30);
      Require(store::WriteUserRecord(0, r, -1, false), "an account");
      base::ForceDirectories(dir.path() + "/mail/example.com/" + alias);
    }
    delivery::InstallLocalDelivery();
    const std::string text = MessageText();
    message = dir.path() + "/message.eml";
    base::WriteFileForTest(message, text + ".\r\n");
    lda_message = dir.path() + "/lda.eml";
    base::WriteFileForTest(lda_message, text);

    lda = ::access(kLda, X_OK) == 0;
    const char* ci = std::getenv("CI");
    if (!lda && ci != nullptr && std::string(ci) == "true") Require(false, "dovecot-lda (dovecot-core)");
    if (!lda) return;
    const std::string l = dir.path() + "/lda";
    base::ForceDirectories(l + "/home");
    lda_conf = l + "/lda.conf";
    base::WriteFileForTest(lda_conf, "base_dir = " + l + "/run\nstate_dir = " + l + "/state\nlog_path = " + l +
                                         "/lda.log\nprotocols =\nssl = no\nmail_location = maildir:~/Maildir\n");
    if (geteuid() == 0) {
      const passwd* pw = getpwnam("nobody");
      Require(pw != nullptr, "the user nobody");
      lda_uid = pw->pw_uid;
      lda_gid = pw->pw_gid;
      ::chmod(dir.path().c_str(), 0755);
      Require(std::system(("chown -R nobody \"" + l + "\"").c_str()) == 0, "the LDA's folder for nobody");
    }
    for (int i = 0; i < kUsers; ++i) {
      const std::string home = l + "/home/user" + std::to_string(i);
      base::ForceDirectories(home);
      if (geteuid() == 0) Require(::chown(home.c_str(), lda_uid, lda_gid) == 0, "a home for nobody");
    }
  }

  bool DeliverOurs(int user) {
    delivery::Connection c;
    c.sender = "<bob@remote.org>";
    c.message_file = message;
    c.message_size = static_cast<int32_t>(MessageText().size() + 3);
    delivery::SetRecipients(c, "<user" + std::to_string(user) + "@example.com>");
    return delivery::DeliverMessage(c, false);
  }

  bool DeliverLda(int user) {
    const std::string home = dir.path() + "/lda/home/user" + std::to_string(user);
    const std::string home_env = "HOME=" + home;
    pid_t pid = fork();
    if (pid == 0) {
      int in = ::open(lda_message.c_str(), O_RDONLY);
      if (in < 0 || dup2(in, 0) < 0) _exit(111);
      if (geteuid() == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(lda_gid) != 0 || setuid(lda_uid) != 0) _exit(112);
      }
      char* const argv[] = {const_cast<char*>(kLda), const_cast<char*>("-c"), const_cast<char*>(lda_conf.c_str()),
                            const_cast<char*>("-f"), const_cast<char*>("bob@remote.org"), nullptr};
      char* const envp[] = {const_cast<char*>(home_env.c_str()), const_cast<char*>("USER=nobody"),
                            const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
      execve(kLda, argv, envp);
      _exit(113);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  size_t Stored(const std::string& folder) {
    return base::FileTreeForTest(folder).size();
  }
};

void BM_DeliverMessageVsDovecotLda(benchmark::State& state) {
  static Installation inst;
  const int batch = static_cast<int>(state.range(0));
  // Both sides deliver correctly before anything is timed.
  Require(inst.DeliverOurs(0), "DeliverMessage into a folder-form mailbox");
  Require(base::FileTreeForTest(inst.dir.path() + "/mail/example.com/user0/inbox").size() >= 1, "the stored copy");
  if (inst.lda) Require(inst.DeliverLda(0), "dovecot-lda into a Maildir");
  using Clock = std::chrono::steady_clock;
  double ours_s = 0, lda_s = 0;
  int64_t messages = 0;
  int next = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < batch; ++i) Require(inst.DeliverOurs((next + i) % kUsers), "a delivery");
    const auto t1 = Clock::now();
    if (inst.lda) {
      for (int i = 0; i < batch; ++i) Require(inst.DeliverLda((next + i) % kUsers), "an LDA delivery");
    }
    const auto t2 = Clock::now();
    ours_s += std::chrono::duration<double>(t1 - t0).count();
    lda_s += std::chrono::duration<double>(t2 - t1).count();
    messages += batch;
    next += batch;
  }
  state.counters["ours/s"] = static_cast<double>(messages) / ours_s;
  if (inst.lda) {
    state.counters["lda/s"] = static_cast<double>(messages) / lda_s;
    state.counters["ratio"] = lda_s / ours_s;
  }
  state.SetItemsProcessed(messages);
}
// 10 000 messages on each side (MAILSUITE_DELIVERY_BENCH_MESSAGES sets
// another count): alternating batches of 100.
int64_t Batches() {
  const char* n = std::getenv("MAILSUITE_DELIVERY_BENCH_MESSAGES");
  const int64_t messages = n != nullptr && std::atoll(n) > 0 ? std::atoll(n) : 10000;
  return std::max<int64_t>(1, messages / 100);
}
BENCHMARK(BM_DeliverMessageVsDovecotLda)->Arg(100)->Iterations(Batches())->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
