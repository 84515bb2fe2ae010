// list_delivery_bench - one posting to a mailing list of 10 000 local
// members (DeliverToMailingList, the list thread's 100 batches into
// folder-form mailboxes), beside Dovecot's LDA (dovecot-lda, one process
// per recipient, as an MTA runs it) delivering the same message into the
// members' 10 000 Maildirs. The two sides alternate in the same run. One
// LDA process takes a large fraction of a second on a loaded machine, so
// the LDA serves a sample of the Maildirs in each round (500 by default,
// MAILSUITE_LIST_BENCH_LDA_SAMPLE; a different part of the 10 000 each
// round); the counter "ratio" is the LDA's time per copy over ours.
//
// The LDA runs with its own configuration in the benchmark's folder; as
// root each process drops to "nobody". Without dovecot-lda (package
// dovecot-core) only our side is measured, unless CI=true, which makes that
// a failure. MAILSUITE_LIST_BENCH_MEMBERS sets another member count.
//
// The second benchmark posts to a list of as many remote members (100 per
// domain): their copies become queue files for the SMTP component, beside
// the same LDA sample.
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

#include "base/bench_support.h"
#include "base/paths.h"
#include "base/record.h"
#include "base/system_unit.h"
#include "base/test_support.h"
#include "delivery/connection.h"
#include "delivery/lists/list_members.h"
#include "delivery/lists/list_thread.h"
#include "delivery/lists/mailing_list.h"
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
namespace lo = delivery::list_field;

constexpr char kLda[] = "/usr/lib/dovecot/dovecot-lda";

int LdaSample() {
  const char* n = std::getenv("MAILSUITE_LIST_BENCH_LDA_SAMPLE");
  return n != nullptr && std::atoi(n) > 0 ? std::atoi(n) : 500;
}

int Members() {
  const char* n = std::getenv("MAILSUITE_LIST_BENCH_MEMBERS");
  return n != nullptr && std::atoi(n) > 0 ? std::atoi(n) : 10000;
}

void SetSetting(int32_t id, int64_t value) {
  const base::FieldDef* f = store::SettingsRecord::FieldById(id);
  store::TheConfig().WriteSettings([&](store::SettingsRecord& s) {
    s.Set(*f, value);
    return 0;
  });
}

std::string MessageText() {
  std::string text =
      "From: Bob <bob@remote.org>\r\nTo: news@example.com\r\nSubject: Quarterly figures\r\n"
      "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\nMessage-Id: <bench@remote.org>\r\n\r\n";
  while (text.size() < 4000) text += "The figures for the quarter are attached below, line by line.\r\n";
  return text;
}

struct Installation {
  base::TempDirForTest dir;
  int members = Members();
  std::string message;      // flat form, for us
  std::string lda_message;  // plain, for the LDA
  std::string lda_conf;
  store::UserRecord list;
  store::UserRecord remote_list;
  static store::UserRecord list_template() {
    store::UserRecord l;
    l.SetByte(uo::kAccountType, store::kMailingList);
    l.SetText(lo::kAliases, 255, "news");
    l.SetText(lo::kMembers, 255, "members.txt");
    return l;
  }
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
    store::SetMailFolderForTest(dir.path() + "/mail");
    store::ClearDomains();
    store::AddDomainEntry("example.com");
    store::DomainRecord d{};
    base::StoreShortText(d, 0, 56, "example.com");
    Require(store::WriteDomainRecord(d, 0), "the domain record");
    std::string lines;
    for (int i = 0; i < members; ++i) {
      const std::string alias = "user" + std::to_string(i);
      store::UserRecord r;
      r.SetByte(uo::kAccountType, store::kUserAccount);
      r.SetText(uo::kAliases, store::kAliasesCapacity, alias);
      r.SetText(uo::kMailboxFolder, store::kMailboxFolderCapacity, "example.com\\" + alias);
      r.SetByte(uo::kMailboxType, 1);
      Require(store::WriteUserRecord(0, r, -1, false), "an account");
      base::ForceDirectories(dir.path() + "/mail/example.com/" + alias);
      lines += alias + "@example.com\r\n";
    }
    base::WriteFileForTest(dir.path() + "/config/members.txt", lines);
    std::string remote;
    for (int i = 0; i < members; ++i) remote += "r" + std::to_string(i) + "@d" + std::to_string(i / 100) + ".example.net\r\n";
    base::WriteFileForTest(dir.path() + "/config/remote.txt", remote);
    store::TheConfig().UpdateFolders([&](store::Folders& f) {
      f.queue = base::StoredPath(dir.path() + "/queue") + "\\";
      f.queue_retry = base::StoredPath(dir.path() + "/retry") + "\\";
    });
    base::ForceDirectories(dir.path() + "/queue");
    remote_list = list_template();
    remote_list.SetText(lo::kMembers, 255, "remote.txt");
    list = list_template();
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
    for (int i = 0; i < members; ++i) {
      const std::string home = l + "/home/user" + std::to_string(i);
      base::ForceDirectories(home);
      if (geteuid() == 0) Require(::chown(home.c_str(), lda_uid, lda_gid) == 0, "a home for nobody");
    }
  }

  // One posting to the list; returns when its thread has delivered.
  void PostOurs() { Post(list); }
  void Post(const store::UserRecord& to) {
    delivery::Connection c;
    c.sender = "<bob@remote.org>";
    c.message_file = message;
    c.message_size = static_cast<int32_t>(MessageText().size() + 3);
    delivery::SetRecipients(c, "<news@example.com>");
    Require(delivery::DeliverToMailingList(c, to), "the posting");
    delivery::WaitForListThreads();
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

  size_t Stored(int user) const {
    return base::FileTreeForTest(dir.path() + "/mail/example.com/user" + std::to_string(user)).size();
  }
};

// One installation for both benchmarks (10 000 accounts take a while).
Installation& Inst() {
  static Installation inst;
  return inst;
}

void BM_PostingToListVsDovecotLda(benchmark::State& state) {
  Installation& inst = Inst();
  using Clock = std::chrono::steady_clock;
  const int sample = std::min(LdaSample(), inst.members);
  double ours_s = 0, lda_s = 0;
  int64_t copies = 0, lda_copies = 0;
  int round = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    inst.PostOurs();
    const auto t1 = Clock::now();
    // Every member has its copy before the time counts.
    ++round;
    Require(inst.Stored(0) >= static_cast<size_t>(round) && inst.Stored(inst.members - 1) >= static_cast<size_t>(round),
            "every member's copy");
    const auto t2 = Clock::now();
    if (inst.lda) {
      for (int i = 0; i < sample; ++i) Require(inst.DeliverLda((round * sample + i) % inst.members), "an LDA delivery");
    }
    const auto t3 = Clock::now();
    ours_s += std::chrono::duration<double>(t1 - t0).count();
    lda_s += std::chrono::duration<double>(t3 - t2).count();
    copies += inst.members;
    lda_copies += sample;
  }
  state.counters["members"] = inst.members;
  state.counters["ours copies/s"] = static_cast<double>(copies) / ours_s;
  if (inst.lda) {
    state.counters["lda copies/s"] = static_cast<double>(lda_copies) / lda_s;
    state.counters["ratio"] = (lda_s / static_cast<double>(lda_copies)) / (ours_s / static_cast<double>(copies));
  }
  state.SetItemsProcessed(copies);
}
void BM_PostingToRemoteListVsDovecotLda(benchmark::State& state) {
  Installation& inst = Inst();
  using Clock = std::chrono::steady_clock;
  const int sample = std::min(LdaSample(), inst.members);
  const std::string queue = inst.dir.path() + "/queue";
  double ours_s = 0, lda_s = 0;
  int64_t copies = 0, lda_copies = 0;
  int round = 0;
  for (auto _ : state) {
    (void)base::DeleteDirectory(queue);
    base::ForceDirectories(queue);
    const auto t0 = Clock::now();
    inst.Post(inst.remote_list);
    const auto t1 = Clock::now();
    // One queue file per batch of 100 members of one domain.
    Require(base::FileTreeForTest(queue).size() == static_cast<size_t>((inst.members + 99) / 100), "the queue files");
    const auto t2 = Clock::now();
    ++round;
    if (inst.lda) {
      for (int i = 0; i < sample; ++i) Require(inst.DeliverLda((round * sample + i) % inst.members), "an LDA delivery");
    }
    const auto t3 = Clock::now();
    ours_s += std::chrono::duration<double>(t1 - t0).count();
    lda_s += std::chrono::duration<double>(t3 - t2).count();
    copies += inst.members;
    lda_copies += sample;
  }
  state.counters["members"] = inst.members;
  state.counters["ours copies/s"] = static_cast<double>(copies) / ours_s;
  if (inst.lda) {
    state.counters["lda copies/s"] = static_cast<double>(lda_copies) / lda_s;
    state.counters["ratio"] = (lda_s / static_cast<double>(lda_copies)) / (ours_s / static_cast<double>(copies));
  }
  state.SetItemsProcessed(copies);
}
BENCHMARK(BM_PostingToRemoteListVsDovecotLda)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK(BM_PostingToListVsDovecotLda)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
