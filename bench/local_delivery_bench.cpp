// local_delivery_bench - messages per second through DeliverMessage into
// local users' mailboxes (folder form, a mailbox quota of 1 TiB checked,
// statistics on), beside Dovecot delivering the same messages into
// Maildirs: its LMTP server (one process for all messages, one connection,
// a transaction per message, the same quota checked and kept by its quota
// plugin: equal work, but for our statistics files) and its LDA
// (dovecot-lda, one process per message, as an MTA runs it; the same
// quota). Every message is flushed on every side, the file and
// its folder; the flush calls of each side (strace) are counted on 20
// messages before the turns and printed in the ratio line, and so are
// all their system calls (on the third message into each mailbox; ours in
// this process, Dovecot's in its server's processes;
// MAILSUITE_BENCH_CALLS_LOG=FILE keeps the lines of ours). The
// sides take turns in batches of 100 in the same run; each ratio is the
// anchor's time over ours for the same messages.
//
// The file system's state weighs on both sides. On ext4 without a journal
// the kernel passes over every inode freed in the last minute (or longer,
// while its inode table block waits to be written) when it makes a file in
// that block group, so a run after another that removed thousands of files
// nearby (an earlier run's clean-up, other work in $TMPDIR) pays for each
// new message file a scan that can cost more than the rest of our delivery
// (on one machine the ratio fell from 3.8 to 2.7 so). For figures of the
// code rather than of the disk's history, give the run a folder of its own
// at the top of the file system, which ext4 places in block groups of
// their own (a short name: the anchors make sockets below it), and after
// removing an earlier run's folder flush and wait a few seconds (the
// kernel passes over an inode freed in the last 5 seconds, or in the last
// 5 minutes while its inode table block is not written yet; a new folder
// often lands in the block group the removed one freed):
//   sync; sleep 6; mkdir -m 1777 /b1 && TMPDIR=/b1 scripts/bench.sh build local_delivery_bench
//
// BM_OneMailboxVsDovecotLmtp is the same comparison with every message
// into one mailbox, on both sides.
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
//
// BM_QuotaParallelIntoOneMailbox has 4 and 12 processes deliver 20 000
// messages into one mailbox with a quota (MAILSUITE_QUOTA_PARALLEL_MESSAGES
// sets another count), and as many processes the same messages into one
// mailbox without a quota, taking turns in batches of 400: equal work, the
// mailboxes growing alike. It prints, for each side, the time a message of
// the last 2 000 over that of the first 2 000 (about 1: flat; the goal is
// under 1.3), and the quota side's time over the other's (the goal is
// within 1.5). Each process delivers through DeliverMessage as the others
// do; the mailbox's figure is checked against a walk at the end.
//
// BM_EightProcessesOnANewInstallation has 8 processes kept up deliver with
// the processor setting of a new installation (SingleProcessor as the
// built-in settings have it, applied as a load applies it) beside 8 with
// SingleProcessor switched on, in batches of 100; it prints how many
// processors each side ran on (a new installation leaves the processes on
// every processor they were given) and the load average.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/files/system_unit.h"
#include "bench/bench_support.h"
#include "delivery/connection.h"
#include "store/accounts/mailbox_size.h"
#include "store/accounts/quotas.h"
#include "store/config/settings_record.h"
#include "tests/flush_count.h"

namespace {

using base::Require;

constexpr int kUsers = 50;
// The mailbox quota of the accounts (1 TiB), and the same as Dovecot's
// quota rule ("K": kibibytes), so both sides check one limit.
constexpr int32_t kQuotaKilobytes = 1 << 30;
const std::string kDovecotQuotaRule = "storage=" + std::to_string(kQuotaKilobytes) + "K";
constexpr int kBatch = 100;
// Messages whose flush calls are counted before the turns, on each side.
constexpr int kFlushSample = 20;

struct Installation {
  bench::DeliveryInstallation inst{{.users = kUsers, .statistics = true, .mailbox_limit = kQuotaKilobytes}};
  std::string plain = bench::PlainMessage("user@example.com");
  std::string message = inst.FlatFile("message.eml", plain);
  std::string lda_message = inst.PlainFile("lda.eml", plain);

  bool DeliverOurs(int user) { return DeliverTo("user" + std::to_string(user)); }
  bool DeliverTo(const std::string& alias) {
    delivery::Connection c;
    c.sender = "<bob@remote.org>";
    c.message_file = message;
    c.message_size = static_cast<int32_t>(plain.size() + 3);
    delivery::SetRecipients(c, "<" + alias + "@example.com>");
    return delivery::DeliverMessage(c, false);
  }
  // Adds the account `alias` (folder form), with a mailbox quota of
  // `limit_kb` (0: none), and makes its mailbox folder.
  void AddAccount(const std::string& alias, int32_t limit_kb) {
    store::UserRecord r;
    r.SetByte(store::user_offset::kAccountType, store::kUserAccount);
    r.SetText(store::user_offset::kAliases, store::kAliasesCapacity, alias);
    r.SetText(store::user_offset::kMailboxFolder, store::kMailboxFolderCapacity, "example.com\\" + alias);
    r.SetByte(store::user_offset::kMailboxType, 1);
    if (limit_kb > 0) {
      r.SetByte(store::user_offset::kLimitMailboxSize, 1);
      base::StoreLE<int32_t>(r.span(), store::user_offset::kLimitMailboxSizeValue, limit_kb);
    }
    Require(store::WriteUserRecord(0, r, -1, false), "an account");
    Require(base::ForceDirectories(inst.Mailbox(alias)), "a mailbox folder");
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

// Prints the system calls per message of each side (strace), counted on
// kFlushSample messages of `ours` and `theirs` (the server's processes
// only: the client's side of the connection is no work of the server's).
void PrintCalls(const std::string& title, pid_t server, const std::function<void()>& ours,
                const std::function<void()>& theirs) {
  const std::optional<flush_count::CallCount> our_calls = flush_count::CountCalls({}, ours);
  const std::optional<flush_count::CallCount> their_calls = flush_count::CountCalls({server}, theirs, false);
  if (!our_calls || !their_calls) {
    std::printf("%s: system calls not counted (no strace)\n", title.c_str());
    return;
  }
  const auto per = [](int64_t n) { return static_cast<double>(n) / kFlushSample; };
  std::printf("%s: system calls per message (strace): ours %.1f, dovecot-lmtp %.1f (its processes)\n  ours:",
              title.c_str(), per(our_calls->total), per(their_calls->total));
  std::vector<std::pair<int64_t, std::string>> by;
  for (const auto& [name, n] : our_calls->by_name) by.emplace_back(n, name);
  std::sort(by.rbegin(), by.rend());
  for (const auto& [n, name] : by) std::printf(" %s %.1f", name.c_str(), per(n));
  std::printf("\n");
  if (const char* log = std::getenv("MAILSUITE_BENCH_CALLS_LOG"); log != nullptr && *log != '\0') {
    std::string text;
    for (const std::string& line : our_calls->lines) text += line + "\n";
    base::WriteFileForTest(log, text);
  }
  std::fflush(stdout);
}

// Ours against Dovecot's LMTP server, message i going to the mailbox
// `user(i)` on both sides.
// `folder` names the server's folder below the installation.
void DeliverVsLmtp(benchmark::State& state, const std::string& title, const std::string& folder,
                   const std::function<int(int)>& user) {
  Installation& inst = Inst();
  bench::DovecotLmtp lmtp;
  std::string why;
  if (!bench::Have(state, bench::DovecotLmtp::Installed(), "Dovecot's LMTP server (dovecot-lmtpd)")) return;
  Require(lmtp.Start(inst.inst.path() + "/" + folder, &why, kDovecotQuotaRule), why);
  const std::string flat = base::ReadFileForTest(inst.message);
  const auto to = [&](int i) { return "user" + std::to_string(user(i)) + "@example.com"; };
  // Both sides deliver correctly before anything is timed.
  Require(inst.DeliverOurs(user(0)) && inst.inst.Stored("user" + std::to_string(user(0))) >= 1, "DeliverMessage");
  Require(lmtp.Send(flat, {to(0)}) && lmtp.Stored("user" + std::to_string(user(0))) == 1,
          "Dovecot's LMTP server delivers");
  // Into mailboxes that hold mail already, on both sides.
  const auto our_sample = [&] {
    for (int i = 1; i <= kFlushSample; ++i) Require(inst.DeliverOurs(user(i)), "a delivery");
  };
  const auto lmtp_sample = [&] {
    for (int i = 1; i <= kFlushSample; ++i) Require(lmtp.Send(flat, {to(i)}), "an LMTP delivery");
  };
  const auto our_flushes = bench::CountFlushes({}, our_sample);
  const auto lmtp_flushes = bench::CountFlushes({lmtp.pid()}, lmtp_sample);
  // The calls are counted on a third message into each mailbox: what a
  // server that delivers all day pays (the first stores make the folders,
  // and the process sets up what it keeps between deliveries).
  our_sample();
  lmtp_sample();
  PrintCalls(title, lmtp.pid(), our_sample, lmtp_sample);
  int ours = 0, theirs = 0;
  bench::Sides(title, "messages", kBatch)
      .Flushes(0, our_flushes, kFlushSample)
      .Flushes(1, lmtp_flushes, kFlushSample)
      .Ours(kOurs,
            [&] {
              for (int i = 0; i < kBatch; ++i) Require(inst.DeliverOurs(user(ours++)), "a delivery");
            })
      .Anchor({"dovecot-lmtp", "Dovecot's LMTP server into a Maildir, a transaction per message", bench::kOneProcess,
               bench::kFlushed},
              [&] {
                for (int i = 0; i < kBatch; ++i) Require(lmtp.Send(flat, {to(theirs++)}), "an LMTP delivery");
              })
      .Run(state);
  double load[3] = {0, 0, 0};
  (void)getloadavg(load, 3);
  std::printf("  load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  std::fflush(stdout);
}

void BM_DeliverMessageVsDovecotLmtp(benchmark::State& state) {
  DeliverVsLmtp(state, "local delivery", "lmtp", [](int i) { return i % kUsers; });
}
BENCHMARK(BM_DeliverMessageVsDovecotLmtp)->Iterations(Turns())->UseManualTime()->Unit(benchmark::kMillisecond);

// Every message into one mailbox (one the other comparisons share out
// with the rest), on both sides.
void BM_OneMailboxVsDovecotLmtp(benchmark::State& state) {
  DeliverVsLmtp(state, "local delivery into one mailbox, each message and its folder flushed (ours: 2 flushes a message)",
                "lmtp-one", [](int) { return 1; });
}
BENCHMARK(BM_OneMailboxVsDovecotLmtp)->Iterations(Turns())->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_DeliverMessageVsDovecotLda(benchmark::State& state) {
  Installation& inst = Inst();
  if (!bench::Have(state, bench::DovecotLda::Installed(), "dovecot-lda (dovecot-core)")) return;
  bench::DovecotLda lda(inst.inst.path() + "/lda", kDovecotQuotaRule);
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

// Processes kept up for a benchmark, each delivering as many messages as it
// is told (through a pipe) and answering when done, with the processors it
// ran on. `start`, when given, runs first in each process. They end with
// _exit: the parent's objects (the scratch folder) are the parent's to
// clean up.
class DeliveryProcesses {
 public:
  DeliveryProcesses(int n, const std::function<bool()>& deliver_one, const std::function<void()>& start = {}) {
    for (int i = 0; i < n; ++i) {
      int command[2], answer[2];
      Require(pipe(command) == 0 && pipe(answer) == 0, "pipes");
      const pid_t pid = fork();
      Require(pid >= 0, "fork");
      if (pid == 0) {
        close(command[1]);
        close(answer[0]);
        if (start) start();
        for (;;) {
          int32_t count = 0;
          if (read(command[0], &count, sizeof count) != sizeof count || count <= 0) _exit(0);
          Answer a{1, 0};
          for (int32_t k = 0; k < count; ++k) {
            a.ok = static_cast<char>(a.ok && deliver_one());
            const int cpu = sched_getcpu();
            if (cpu >= 0 && cpu < 64) a.cpus |= uint64_t{1} << cpu;
          }
          if (write(answer[1], &a, sizeof a) != sizeof a) _exit(1);
        }
      }
      close(command[0]);
      close(answer[1]);
      children_.push_back({pid, command[1], answer[0]});
    }
  }
  ~DeliveryProcesses() {
    // A count of 0 ends a process (other processes hold copies of its
    // pipe, so closing it would not).
    for (const Child& c : children_) {
      const int32_t stop = 0;
      (void)!write(c.command, &stop, sizeof stop);
    }
    for (const Child& c : children_) {
      close(c.command);
      close(c.answer);
      waitpid(c.pid, nullptr, 0);
    }
  }
  DeliveryProcesses(const DeliveryProcesses&) = delete;
  DeliveryProcesses& operator=(const DeliveryProcesses&) = delete;

  // `messages` delivered, shared out among the processes; their seconds.
  double Deliver(int64_t messages) {
    const auto t0 = bench::Clock::now();
    const int64_t n = static_cast<int64_t>(children_.size());
    for (int64_t i = 0; i < n; ++i) {
      const int32_t count = static_cast<int32_t>(messages / n + (i < messages % n ? 1 : 0));
      Require(count > 0 && write(children_[static_cast<size_t>(i)].command, &count, sizeof count) == sizeof count,
              "a command");
    }
    for (const Child& c : children_) {
      Answer a{0, 0};
      Require(read(c.answer, &a, sizeof a) == sizeof a && a.ok == 1, "every delivery of a process");
      cpus_ |= a.cpus;
    }
    return bench::SecondsSince(t0);
  }
  // The processors (0 to 63) the processes ran on, as a mask.
  uint64_t cpus() const { return cpus_; }

 private:
  struct Answer {
    char ok;
    uint64_t cpus;
  };
  uint64_t cpus_ = 0;
  struct Child {
    pid_t pid;
    int command, answer;
  };
  std::vector<Child> children_;
};

int64_t ParallelQuotaMessages() {
  const char* n = std::getenv("MAILSUITE_QUOTA_PARALLEL_MESSAGES");
  return n != nullptr && std::atoll(n) > 0 ? std::atoll(n) : 20000;
}
constexpr int64_t kParallelBatch = 400;
constexpr int64_t kParallelWindow = 2000;

void BM_QuotaParallelIntoOneMailbox(benchmark::State& state) {
  Installation& inst = Inst();
  const int processes = static_cast<int>(state.range(0));
  const std::string quota = "quota" + std::to_string(processes), free = "free" + std::to_string(processes);
  inst.AddAccount(quota, kQuotaKilobytes);
  inst.AddAccount(free, 0);
  Require(inst.DeliverTo(quota) && inst.DeliverTo(free), "a delivery to each mailbox");
  const size_t first_quota = inst.inst.Stored(quota), first_free = inst.inst.Stored(free);
  std::vector<double> quota_turns, free_turns;
  {
    DeliveryProcesses quota_side(processes, [&] { return inst.DeliverTo(quota); });
    DeliveryProcesses free_side(processes, [&] { return inst.DeliverTo(free); });
    bench::Sides("delivery by " + std::to_string(processes) + " processes into one mailbox", "messages",
                 kParallelBatch)
        .Ours({"quota", "DeliverMessage, a mailbox quota checked", bench::kOneProcess, bench::kFlushed},
              [&] { quota_turns.push_back(quota_side.Deliver(kParallelBatch)); })
        .Anchor({"no-quota", "DeliverMessage, the same without a quota", bench::kOneProcess, bench::kFlushed},
                [&] { free_turns.push_back(free_side.Deliver(kParallelBatch)); })
        .Run(state);
  }
  const int64_t total = static_cast<int64_t>(quota_turns.size()) * kParallelBatch;
  Require(inst.inst.Stored(quota) == first_quota + static_cast<size_t>(total) &&
              inst.inst.Stored(free) == first_free + static_cast<size_t>(total),
          "every message stored in its mailbox");
  int64_t walked = 0, count = 0, oldest = std::numeric_limits<int64_t>::max();
  store::FolderSize(inst.inst.Mailbox(quota), walked, count, false, oldest);
  Require(store::MailboxUsedBytes(inst.inst.Mailbox(quota)) == walked, "the mailbox's figure agrees with a walk");

  // Per message in the first and the last window of each side.
  const size_t window =
      static_cast<size_t>(std::max<int64_t>(1, std::min(kParallelWindow, total / 4) / kParallelBatch));
  auto per_message = [&](const std::vector<double>& turns, bool last) {
    double seconds = 0;
    for (size_t i = 0; i < window; ++i) seconds += turns[last ? turns.size() - 1 - i : i];
    return seconds * 1000 / static_cast<double>(window * kParallelBatch);
  };
  double quota_all = 0, free_all = 0;
  for (const double t : quota_turns) quota_all += t;
  for (const double t : free_turns) free_all += t;
  const double q_first = per_message(quota_turns, false), q_last = per_message(quota_turns, true);
  const double f_first = per_message(free_turns, false), f_last = per_message(free_turns, true);
  state.counters["quota_last_over_first"] = q_last / q_first;
  state.counters["no_quota_last_over_first"] = f_last / f_first;
  state.counters["quota_over_no_quota"] = quota_all / free_all;
  std::printf("  %d processes, %lld messages a side: ms a message, first %lld / last %lld:\n"
              "    quota     %.3f / %.3f  ratio last over first %.3g (goal: under 1.3)\n"
              "    no-quota  %.3f / %.3f  ratio last over first %.3g\n"
              "    ratio quota over no-quota %.3g (goal: within 1.5)\n",
              processes, static_cast<long long>(total), static_cast<long long>(window * kParallelBatch),
              static_cast<long long>(window * kParallelBatch), q_first, q_last, q_last / q_first, f_first, f_last,
              f_last / f_first, quota_all / free_all);
  std::fflush(stdout);
}
BENCHMARK(BM_QuotaParallelIntoOneMailbox)
    ->Arg(4)
    ->Arg(12)
    ->Iterations(std::max<int64_t>(1, ParallelQuotaMessages() / kParallelBatch))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Eight processes kept up deliver into the mailboxes with the processor
// setting of a new installation applied as each settings load applies it
// (SingleProcessor off: the processors the processes were given stay
// theirs), beside eight with SingleProcessor switched on (every process on
// the first of them). Prints the processors each side ran on and the load
// average; the ratio is the switched-on side's time over the other's.
void BM_EightProcessesOnANewInstallation(benchmark::State& state) {
  Installation& inst = Inst();
  constexpr int kProcesses = 8;
  const bool new_installation_single = store::InitialSettings().GetByte(store::settings_offset::kSingleProcessor) != 0;
  int next = 0;  // each process counts its own
  auto deliver = [&] { return inst.DeliverOurs(next++ % kUsers); };
  DeliveryProcesses fresh(kProcesses, deliver, [&] { (void)base::SetSingleProcessor(new_installation_single); });
  DeliveryProcesses single(kProcesses, deliver, [] { (void)base::SetSingleProcessor(true); });
  bench::Sides("delivery by 8 processes, a new installation's processor setting", "messages", kBatch)
      .Ours({"new-installation", "DeliverMessage by 8 processes kept up, SingleProcessor as a new installation has it",
             bench::kOneProcess, bench::kFlushed},
            [&] { (void)fresh.Deliver(kBatch); })
      .Anchor({"single-processor", "the same with SingleProcessor switched on", bench::kOneProcess, bench::kFlushed},
              [&] { (void)single.Deliver(kBatch); })
      .Run(state);
  auto count = [](uint64_t mask) { return __builtin_popcountll(mask); };
  state.counters["cores_new_installation"] = count(fresh.cpus());
  state.counters["cores_single_processor"] = count(single.cpus());
  double load[3] = {0, 0, 0};
  (void)getloadavg(load, 3);
  std::printf(
      "  8 processes: a new installation's settings (SingleProcessor %d) ran on %d processors, "
      "SingleProcessor on ran on %d; load average %.2f %.2f %.2f\n",
      new_installation_single ? 1 : 0, count(fresh.cpus()), count(single.cpus()), load[0], load[1], load[2]);
  std::fflush(stdout);
}
BENCHMARK(BM_EightProcessesOnANewInstallation)->Iterations(Turns())->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
