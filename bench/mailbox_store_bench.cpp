// Storing messages into a folder-form mailbox (StoreInImapFolder: unstuffed,
// flushed, linked in under a unique name), side by side with Dovecot's LDA
// (dovecot-lda of dovecot-core, one process per message, as a mail server
// runs it) delivering the same messages into a Maildir; and queue files
// written per second (QueueOutgoing, one recipient) beside the least a
// crash-safe queue writer does (write, fsync, rename of the same bytes).
//
// Each iteration is one batch of ours followed by one batch of the anchor,
// so both see the same machine load; the counters give both times and the
// ratio. Messages of 4 KB and 100 KB; MAILSUITE_BENCH_MESSAGES sets the
// number per size and side (default 10 000, in batches of 1 000).
//
//   cmake -DMAILSUITE_BENCH=ON ... && build/bench/mailbox_store_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "base/bench_support.h"
#include "base/paths.h"
#include "base/system_unit.h"
#include "base/test_support.h"
#include "delivery/connection.h"
#include "delivery/mailbox_store.h"
#include "delivery/outgoing_queue.h"
#include "store/config.h"
#include "store/config_for_test.h"
#include "store/domains.h"
#include "store/settings_record.h"

extern char** environ;

namespace {

using base::Require;
namespace fs = std::filesystem;

constexpr const char* kLda = "/usr/lib/dovecot/dovecot-lda";
constexpr int kBatch = 1000;

int MessagesPerSide() {
  const char* n = std::getenv("MAILSUITE_BENCH_MESSAGES");
  int v = n != nullptr ? std::atoi(n) : 10000;
  return v > 0 ? v : 10000;
}

// A received message of about `size` bytes: a header, then text lines,
// every tenth beginning with "." (doubled in the flat form).
std::string FlatMessage(size_t size) {
  std::string m = "Received: from client.example.net ([192.0.2.7])\r\n\tby mail.example.com; Tue, 15 Dec 2026 05:00:00 +0000\r\n"
                  "From: Ann <ann@example.net>\r\nTo: joe@example.com\r\nSubject: benchmark\r\n"
                  "Message-ID: <bench@example.net>\r\n\r\n";
  for (int i = 0; m.size() < size - 5; ++i) {
    m += (i % 10 == 0 ? ".." : "") + std::string("line ") + std::to_string(i) + " of the text of this message\r\n";
  }
  return m + ".\r\n";
}

// What an SMTP server hands to an LDA: the same message unstuffed.
std::string Unstuffed(const std::string& flat) {
  std::string out;
  bool after_lf = false;
  for (size_t i = 0; i + 3 < flat.size(); ++i) {
    if (flat[i] == '.' && after_lf) {
      after_lf = false;
      continue;
    }
    out += flat[i];
    after_lf = flat[i] == '\n';
  }
  return out;
}

struct Installation {
  base::TempDirForTest dir;
  std::string lda_home;
  Installation() {
    // No component listens: the wake-ups of the queue find no window.
    setenv("MAILSUITE_RUN_DIR", (dir.path() + "/run").c_str(), 1);
    store::FreshConfigForTest(dir.path());
    store::SetMailFolderForTest(dir.path() + "/mail");
    store::AddDomainEntry("example.com");
    store::TheConfig().UpdateFolders([&](store::Folders& f) {
      f.queue = base::StoredPath(dir.path() + "/mail/forward") + "\\";
      f.queue_retry = base::StoredPath(dir.path() + "/mail/forward/retry") + "\\";
    });
    Require(base::ForceDirectories(dir.path() + "/mail/forward/retry"), "the queue folder");
    lda_home = dir.path() + "/lda";
    Require(base::ForceDirectories(lda_home), "the LDA home");
    const std::string conf = "base_dir = " + lda_home + "/run\nstate_dir = " + lda_home + "/state\nlog_path = " +
                             lda_home + "/lda.log\nprotocols =\nssl = no\nmail_location = maildir:" + lda_home +
                             "/Maildir\n";
    base::WriteFileForTest(lda_home + "/dovecot.conf", conf);
    // As root the LDA must run as a user; nobody owns its home then.
    if (geteuid() == 0) {
      chmod(dir.path().c_str(), 0755);
      for (auto& e : fs::recursive_directory_iterator(lda_home)) (void)chown(e.path().c_str(), 65534, 65534);
      (void)chown(lda_home.c_str(), 65534, 65534);
    }
  }
  store::UserRecord Joe() const {
    store::UserRecord r;
    r.SetText(store::user_offset::kAliases, store::kAliasesCapacity, "joe");
    r.SetText(store::user_offset::kMailboxFolder, store::kMailboxFolderCapacity, "example.com\\joe\\");
    r.SetByte(store::user_offset::kMailboxType, 1);
    r.SetText(store::user_offset::kDefaultFolder, store::kDefaultFolderCapacity, "inbox;!");
    return r;
  }
};

Installation& TheInstallation() {
  static Installation inst;
  return inst;
}

// One dovecot-lda run delivering `file`; its exit status.
int RunLda(const Installation& inst, const std::string& file) {
  std::vector<std::string> argv;
  if (geteuid() == 0) argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  for (const std::string& a : {std::string(kLda), std::string("-c"), inst.lda_home + "/dovecot.conf",
                               std::string("-f"), std::string("ann@example.net"), std::string("-p"), file}) {
    argv.push_back(a);
  }
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::string home = "HOME=" + inst.lda_home, user = "USER=nobody";
  char* env[] = {home.data(), user.data(), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), env) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void RemoveAll(const std::string& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
}

void BM_StoreBesideDovecotLda(benchmark::State& state) {
  Installation& inst = TheInstallation();
  if (access(kLda, X_OK) != 0) {
    state.SkipWithError("dovecot-lda is not installed (Debian: dovecot-core)");
    return;
  }
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string flat = FlatMessage(size), plain = Unstuffed(flat);
  const std::string flat_file = inst.dir.path() + "/in.tmp", plain_file = inst.dir.path() + "/in.eml";
  base::WriteFileForTest(flat_file, flat);
  base::WriteFileForTest(plain_file, plain);
  chmod(plain_file.c_str(), 0644);
  const store::UserRecord joe = inst.Joe();
  const std::string inbox = inst.dir.path() + "/mail/example.com/joe/inbox";
  const std::string maildir = inst.lda_home + "/Maildir/new";
  delivery::Connection conn;
  conn.message_file = flat_file;

  // Both sides store the same bytes before anything is timed.
  Require(delivery::StoreInImapFolder(conn, "ann@example.net", joe, false), "a first store");
  Require(RunLda(inst, plain_file) == 0, "dovecot-lda delivers (see its lda.log)");
  for (auto& e : fs::directory_iterator(inbox)) {
    if (e.path().extension() == ".imap") {
      Require(base::ReadFileForTest(e.path()).substr(delivery::kFlagsLineSize) + "\r\n" == plain,
              "the stored body is the unstuffed message");
    }
  }
  RemoveAll(inbox);

  double ours_total = 0, lda_total = 0;
  int done = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) {
      if (!delivery::StoreInImapFolder(conn, "ann@example.net", joe, false)) state.SkipWithError("a store failed");
    }
    const double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(ours);
    ours_total += ours;
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) {
      if (RunLda(inst, plain_file) != 0) state.SkipWithError("dovecot-lda failed");
    }
    lda_total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++done;
    state.PauseTiming();
    RemoveAll(inbox);
    // Dovecot keeps its folders and indexes; only the delivered files go.
    for (auto& e : fs::directory_iterator(maildir)) fs::remove(e.path());
    state.ResumeTiming();
  }
  const double n = static_cast<double>(done) * kBatch;
  state.counters["ours_us_per_message"] = 1e6 * ours_total / n;
  state.counters["lda_us_per_message"] = 1e6 * lda_total / n;
  state.counters["lda_over_ours"] = lda_total / ours_total;
  state.SetItemsProcessed(static_cast<int64_t>(n));
  std::cout << "store " << n << " messages of " << size << " bytes: ours " << n / ours_total
            << " messages/s, dovecot-lda " << n / lda_total << " messages/s; dovecot-lda/ours = "
            << lda_total / ours_total << "\n";
}

void Batches(benchmark::internal::Benchmark* b) {
  b->UseManualTime()->Iterations(std::max(1, MessagesPerSide() / kBatch))->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_StoreBesideDovecotLda)->Arg(4096)->Arg(102400)->Apply(Batches);

// The least a crash-safe writer of one queue file does: a new file in the
// queue folder, the envelope and the message written, flushed, renamed.
void PlainQueueFile(const std::string& folder, int n, const std::string& bytes) {
  const std::string temp = folder + "/plain" + std::to_string(n) + ".tm$";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  Require(fd >= 0, "a plain queue file");
  Require(write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()), "a plain write");
  Require(fsync(fd) == 0, "a plain fsync");
  close(fd);
  Require(rename(temp.c_str(), (folder + "/plain" + std::to_string(n) + ".tmp").c_str()) == 0, "a plain rename");
}

void BM_QueueFilesBesidePlainWrites(benchmark::State& state) {
  Installation& inst = TheInstallation();
  const std::string flat = FlatMessage(4096);
  const std::string flat_file = inst.dir.path() + "/q.tmp";
  base::WriteFileForTest(flat_file, flat);
  const std::string queue = inst.dir.path() + "/mail/forward";
  delivery::Connection conn;
  conn.sender = "<ann@example.com>";
  conn.message_file = flat_file;
  conn.message_size = static_cast<int32_t>(flat.size());
  const std::string envelope = "From: <ann@example.com>\r\nTo: <a@x.net>\r\n";
  Require(delivery::QueueOutgoing(conn, "<a@x.net>;"), "a first queue file");
  double ours_total = 0, plain_total = 0;
  int done = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) {
      if (!delivery::QueueOutgoing(conn, "<a@x.net>;")) state.SkipWithError("a queue file failed");
    }
    const double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(ours);
    ours_total += ours;
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) PlainQueueFile(queue, i, envelope + flat);
    plain_total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++done;
    state.PauseTiming();
    for (auto& e : fs::directory_iterator(queue)) {
      if (e.is_regular_file()) fs::remove(e.path());
    }
    state.ResumeTiming();
  }
  const double n = static_cast<double>(done) * kBatch;
  state.counters["ours_files_per_s"] = n / ours_total;
  state.counters["plain_files_per_s"] = n / plain_total;
  state.counters["ours_over_plain_time"] = ours_total / plain_total;
  state.SetItemsProcessed(static_cast<int64_t>(n));
  std::cout << "queue files of 4 KB: ours " << n / ours_total << " files/s, plain write+fsync+rename "
            << n / plain_total << " files/s; ours/plain time = " << ours_total / plain_total << "\n";
}
BENCHMARK(BM_QueueFilesBesidePlainWrites)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
