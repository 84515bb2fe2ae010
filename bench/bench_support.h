// bench_support.h - what the benchmarks of this folder share: the
// side-by-side runner with its ratio line, the anchors several benchmarks
// measure against (Dovecot's LDA and LMTP server, a plain crash-safe queue
// writer, a program run once per item or kept up and spoken to in lines),
// and the installations they set up (delivery into local mailboxes of one
// local domain, the management library with a large domain of accounts).
//
// Every anchor server a benchmark starts runs as an AnchorProcess, which
// ends with the benchmark however it ends, and keeps its sockets in a
// SocketFolder, which fits whatever TMPDIR is.
//
// A benchmark states its two sides and what each does for one item; the
// runner takes turns between them and prints the ratio line:
//
//   bench::Sides("local delivery", "messages", 100)
//       .Ours({"ours", "DeliverMessage", bench::kOneProcess, bench::kFlushed}, [&] { ... 100 deliveries ... })
//       .Anchor({"dovecot-lmtp", "Dovecot's LMTP server", bench::kOneProcess, bench::kFlushed},
//               [&] { ... the same 100 ... })
//       .Run(state);
//
// prints
//
//   local delivery: 100 messages a turn, 20 turns, the anchors first every second turn
//     ours                  287.3 messages/s  DeliverMessage; one process for all, each flushed
//     dovecot-lmtp           75.6 messages/s  Dovecot's LMTP server; one process for all, each flushed
//     ratio dovecot-lmtp 3.8 (its time over that of ours for the same items; above 1: ours is faster)
//
// and sets the counters "ours/s", "<anchor>/s" and "ratio" (with more than
// one anchor "ratio_<anchor>"), the items processed, and our time as the
// iteration time (register with UseManualTime and a fixed Iterations, so
// that the line is printed once). A side that differs from ours in
// processes (one per item against one for all) or flushing is named in the
// line as unequal work. Failures end the program (base::Require): a wrong
// answer is never timed. Header-only; for benchmarks only, one thread at a
// time.
//
// A delivery benchmark also gives each side's flush calls per item, which
// CountFlushes (strace following the processes of the side) counted before
// the turns: Sides::Flushes puts them in the ratio line
// ("flush calls per item (strace): ours 2.00 (1.00 of files, 1.00 of
// folders), dovecot-lmtp 3.00 (...)").
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/account_exports.h"
#include "api/domain_exports.h"
#include "api/library.h"
#include "base/bench_support.h"
#include "base/files/paths.h"
#include "base/files/system_unit.h"
#include "base/record.h"
#include "base/string_unit.h"
#include "base/test_support.h"
#include "delivery/connection.h"
#include "delivery/local_delivery.h"
#include "store/accounts/account_file.h"
#include "store/accounts/account_record.h"
#include "store/config/config.h"
#include "store/config/config_for_test.h"
#include "store/config/locks.h"
#include "store/config/scramble.h"
#include "store/config/settings_record.h"
#include "store/domains/domains.h"
#include "tests/flush_count.h"
#include "tests/peer_process.h"

namespace bench {

using base::Require;
using Clock = std::chrono::steady_clock;
using flush_count::CountFlushes;
using flush_count::FlushCount;

inline double SecondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// How a side runs its items: in one process (this one, or a server or
// helper kept up for the whole run), in one process per turn (a program
// run over the whole batch), or in one process per item.
enum Processes { kOneProcess, kProcessPerTurn, kProcessPerItem };
// Whether each item reaches the disk (fsync) before the side goes on.
enum Flushing { kNotFlushed, kFlushed };

// One side of a comparison, as the ratio line and the README's table say it.
struct Side {
  std::string name;  // "ours", "dovecot-lda"
  std::string what;  // what it runs for one item
  Processes processes = kOneProcess;
  Flushing flushing = kNotFlushed;
};

inline const char* ProcessesText(Processes p) {
  return p == kOneProcess ? "one process for all" : p == kProcessPerTurn ? "a process per turn" : "a process per item";
}

// Seconds a side measured itself (an anchor process that times its own
// pass, so its start and the pipe are not counted).
struct OwnSeconds {
  double seconds = 0;
};

// The side-by-side runner: the first side given (Ours) is the reference;
// every turn runs each side once over the same `items` (the anchors in the
// opposite order every second turn, so that none always runs first on a
// cache another warmed), each timed on its own.
class Sides {
 public:
  // `title` heads the ratio line; each side handles `items_per_turn` items
  // of `unit` ("messages") a turn.
  Sides(std::string title, std::string unit, int64_t items_per_turn)
      : title_(std::move(title)), unit_(std::move(unit)), items_(items_per_turn) {}

  Sides& Ours(Side side, std::function<void()> turn) { return Add(std::move(side), Timed(std::move(turn))); }
  Sides& Anchor(Side side, std::function<void()> turn) { return Add(std::move(side), Timed(std::move(turn))); }
  // An anchor that times its own turn.
  Sides& AnchorTimingItself(Side side, std::function<OwnSeconds()> turn) {
    return Add(std::move(side), [t = std::move(turn)] { return t().seconds; });
  }
  // Untimed work before each side's turn (clearing what the last one
  // wrote); BeforeSide is told the side's number (0: ours, then the anchors
  // in the order given).
  Sides& Before(std::function<void()> f) {
    before_ = [f = std::move(f)](size_t) { f(); };
    return *this;
  }
  Sides& BeforeSide(std::function<void(size_t)> f) {
    before_ = std::move(f);
    return *this;
  }
  // Untimed work once at the start of each turn (the input of both sides).
  Sides& BeforeTurn(std::function<void()> f) {
    before_turn_ = std::move(f);
    return *this;
  }
  // Every turn in the order given (for sides whose order is part of the set-up).
  Sides& SameOrder() {
    alternate_ = false;
    return *this;
  }
  // Also measures processor time: ours of this process, each anchor of the
  // child processes it waited for; the counter "cpu_ratio".
  Sides& ProcessorTime() {
    cpu_ = true;
    return *this;
  }
  // The flush calls side `side` (0: ours, then the anchors in the order
  // given) made for `items` items, as CountFlushes counted them before the
  // turns (nullopt: not counted); printed per item in the ratio line, and
  // set as the counter "<side> flushes/item".
  Sides& Flushes(size_t side, const std::optional<FlushCount>& count, int64_t items) {
    if (flushes_.size() <= side) flushes_.resize(side + 1);
    SideFlushes& f = flushes_[side];
    f.set = true;
    f.counted = count.has_value();
    if (count) {
      const double n = static_cast<double>(std::max<int64_t>(items, 1));
      f.per_item = static_cast<double>(count->total()) / n;
      f.files = static_cast<double>(count->files) / n;
      f.folders = static_cast<double>(count->folders) / n;
      f.other = static_cast<double>(count->other) / n;
    }
    return *this;
  }

  void Run(benchmark::State& state) {
    Require(sides_.size() >= 2, "a side and an anchor");
    std::vector<double> seconds(sides_.size(), 0), cpu(sides_.size(), 0);
    int64_t turns = 0;
    for (auto _ : state) {
      const bool reverse = alternate_ && turns % 2 == 1;
      if (before_turn_) before_turn_();
      for (size_t k = 0; k < sides_.size(); ++k) {
        const size_t s = reverse ? sides_.size() - 1 - k : k;
        if (before_) before_(s);
        const double c0 = cpu_ ? CpuSeconds(s == 0 ? RUSAGE_SELF : RUSAGE_CHILDREN) : 0;
        const double t = turns_[s]();
        if (cpu_) cpu[s] += CpuSeconds(s == 0 ? RUSAGE_SELF : RUSAGE_CHILDREN) - c0;
        seconds[s] += t;
        if (s == 0) state.SetIterationTime(t);
      }
      ++turns;
    }
    const double items = static_cast<double>(items_ * turns);
    state.SetItemsProcessed(items_ * turns);
    std::cout << title_ << ": " << items_ << " " << unit_ << " a turn, " << turns << " turns"
              << (alternate_ ? ", the anchors first every second turn" : "") << "\n";
    for (size_t s = 0; s < sides_.size(); ++s) {
      const Side& side = sides_[s];
      state.counters[side.name + "/s"] = items / seconds[s];
      std::printf("  %-14s %12.1f %s/s  %s; %s, %s\n", side.name.c_str(), items / seconds[s], unit_.c_str(),
                  side.what.c_str(), ProcessesText(side.processes),
                  side.flushing == kFlushed ? "each flushed" : "not flushed");
      if (s < flushes_.size() && flushes_[s].counted)
        state.counters[side.name + " flushes/item"] = flushes_[s].per_item;
    }
    for (size_t s = 1; s < sides_.size(); ++s) {
      const Side& side = sides_[s];
      const double ratio = seconds[s] / seconds[0];
      state.counters[sides_.size() == 2 ? "ratio" : "ratio_" + side.name] = ratio;
      const std::string flushes =
          s < flushes_.size() && flushes_[s].set && flushes_[0].set
              ? "; flush calls per item (strace): " + sides_[0].name + FlushText(0) + ", " + side.name + FlushText(s)
              : "";
      std::printf("  ratio %s %.3g (its time over that of %s for the same items; above 1: %s is faster)%s%s\n",
                  side.name.c_str(), ratio, sides_[0].name.c_str(), sides_[0].name.c_str(),
                  Unequal(sides_[0], side).c_str(), flushes.c_str());
      if (cpu_) state.counters[sides_.size() == 2 ? "cpu_ratio" : "cpu_ratio_" + side.name] = cpu[s] / cpu[0];
    }
    std::fflush(stdout);
  }

 private:
  Sides& Add(Side side, std::function<double()> turn) {
    sides_.push_back(std::move(side));
    turns_.push_back(std::move(turn));
    return *this;
  }
  static std::function<double()> Timed(std::function<void()> turn) {
    return [t = std::move(turn)] {
      const auto t0 = Clock::now();
      t();
      return SecondsSince(t0);
    };
  }
  static double CpuSeconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  }
  // " 2.00 (1.00 of files, 1.00 of folders)", " 3.00 (..., 1.00 other)";
  // " not counted (no strace)".
  std::string FlushText(size_t side) const {
    const SideFlushes& f = flushes_[side];
    if (!f.counted) return " not counted (no strace)";
    char buf[160];
    std::snprintf(buf, sizeof buf, " %.2f (%.2f of files, %.2f of folders", f.per_item, f.files, f.folders);
    std::string text = buf;
    if (f.other > 0) {
      std::snprintf(buf, sizeof buf, ", %.2f other", f.other);
      text += buf;
    }
    return text + ")";
  }
  static std::string Unequal(const Side& a, const Side& b) {
    std::string why;
    // A process per turn starts once for a whole batch: near enough one process.
    if ((a.processes == kProcessPerItem) != (b.processes == kProcessPerItem)) why += " processes";
    if (a.flushing != b.flushing) why += " flushing";
    return why.empty() ? "" : "; unequal work, the sides differ in" + why;
  }

  std::string title_, unit_;
  int64_t items_;
  std::vector<Side> sides_;
  std::vector<std::function<double()>> turns_;
  std::function<void(size_t)> before_;
  std::function<void()> before_turn_;
  bool alternate_ = true;
  bool cpu_ = false;
  struct SideFlushes {
    bool set = false, counted = false;
    double per_item = 0, files = 0, folders = 0, other = 0;
  };
  std::vector<SideFlushes> flushes_;
};

// --- The program's temporary folder ------------------------------------------

// The folder for a benchmark's own temporary folders (mkdtemp(TempRoot() +
// "/x-XXXXXX")): the program's scratch folder.
inline std::string TempRoot() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

// --- Peers and anchor programs ---------------------------------------------

// True when CI=true: a missing anchor is then a failure, not a skip.
inline bool InCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

// Skips the benchmark with `why` (a failure under CI); false, for
// `if (!Have(...)) return;`.
inline bool Have(benchmark::State& state, bool ok, const std::string& why) {
  if (ok) return true;
  Require(!InCi(), why.c_str());
  state.SkipWithError(why.c_str());
  return false;
}

// An anchor server a benchmark starts (Dovecot, spamd): its input
// /dev/null, its output and errors appended to a log file. It ends with
// the benchmark however the benchmark ends: the object stops it (SIGTERM,
// SIGKILL after a grace period, always waited for), and it gets SIGTERM
// when the thread that started it ends (PeerProcess::SpawnTiedToThisThread:
// an abort, a failed Require, a kill of the benchmark); servers that start
// processes of their own end them when they end. Start it from the
// benchmark's main thread.
class AnchorProcess {
 public:
  // Starts argv[0] (an absolute path) with the arguments; false when it
  // could not be started (one still running is stopped first).
  bool Start(const std::vector<std::string>& argv, const std::string& log_path) {
    return process_.SpawnTiedToThisThread(argv, log_path);
  }
  // True when the process has ended by itself or was never started.
  bool Ended() { return process_.Ended(); }
  // Ends the process and waits for it; nothing when it is not running.
  void Stop(std::chrono::milliseconds grace = std::chrono::seconds(5)) { process_.Stop(grace); }
  pid_t pid() const { return process_.pid(); }

 private:
  PeerProcess process_;
};

// The peers the test fixtures start for a benchmark (dnsmasq, clamd,
// Dovecot's POP3 server) end with it in the same ways.
inline const bool kFixturePeersTiedToTheBenchmark = (PeerProcess::tie_to_spawning_thread = true);

// The room a SocketFolder leaves below it for an anchor's sockets: the
// deepest of Dovecot's (base_dir/token-login/tokenlogin and the like) take
// some 30 bytes; a socket's path holds at most 107.
constexpr size_t kSocketNameRoom = 48;
constexpr size_t kSocketPathMax = 107;

// A folder of its own for the Unix sockets of an anchor (Dovecot's
// base_dir and listeners, spamd's socket), with kSocketNameRoom bytes of
// room below it whatever TMPDIR is: below MAILSUITE_BENCH_SOCKETS (the
// program's scratch folder, or a folder of its own in /tmp when that lies
// too deep: base::ProgramScratch, which removes it however the program
// ends), else below TMPDIR when that leaves the room, else below /tmp.
// Made 0755 (anchors that run as nobody connect); removed with the object.
class SocketFolder {
 public:
  SocketFolder() {
    const char* given = std::getenv("MAILSUITE_BENCH_SOCKETS");
    for (const std::string& root : {std::string(given != nullptr ? given : ""), TempRoot(), std::string("/tmp")}) {
      std::string templ = root + "/sk-XXXXXX";
      if (root.empty() || templ.size() + 1 + kSocketNameRoom > kSocketPathMax) continue;
      if (mkdtemp(templ.data()) != nullptr) {
        parent_ = root;
        path_ = templ;
        break;
      }
    }
    Require(!path_.empty(), "a folder for an anchor's sockets");
    chmod(path_.c_str(), 0755);
  }
  ~SocketFolder() {
    if (!path_.empty()) (void)base::DeleteTreeConfined(parent_, path_);
  }
  SocketFolder(const SocketFolder&) = delete;
  SocketFolder& operator=(const SocketFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string parent_, path_;
};

// "nobody", whom anchors that refuse root (Dovecot's mail processes) run as
// when the benchmark runs as root.
struct Nobody {
  uid_t uid = 65534;
  gid_t gid = 65534;
  Nobody() {
    if (const passwd* pw = getpwnam("nobody")) {
      uid = pw->pw_uid;
      gid = pw->pw_gid;
    }
  }
  // Hands `root` and everything below it to nobody (as root only).
  void Own(const std::string& root) const {
    if (geteuid() != 0) return;
    (void)chown(root.c_str(), uid, gid);
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root, ec)) {
      (void)chown(e.path().c_str(), uid, gid);
    }
  }
};

// Runs `argv` (argv[0] an absolute path or found on the PATH) with `env`
// (the inherited environment when empty), its input from `input` when
// given, its output to /dev/null; as nobody when `as_nobody` and root. Its
// exit status, -1 when it did not run to an exit.
inline int RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                      const std::string& input = "", bool as_nobody = false) {
  static const Nobody nobody;
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = ::open(input.empty() ? "/dev/null" : input.c_str(), O_RDONLY);
    const int out = ::open("/dev/null", O_WRONLY);
    if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0) _exit(111);
    if (as_nobody && geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(nobody.gid) != 0 || setuid(nobody.uid) != 0)) {
      _exit(112);
    }
    std::vector<char*> args, envp;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    if (env.empty()) {
      execvp(args[0], args.data());
    } else {
      execvpe(args[0], args.data(), envp.data());
    }
    _exit(113);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// `count` distinct lower-case words of 5 to 12 letters drawn from `rng`, in
// the order drawn (the word databases of the anti-spam benchmarks).
inline std::vector<std::string> DistinctWords(std::mt19937& rng, size_t count) {
  std::set<std::string> used;
  std::vector<std::string> words;
  while (words.size() < count) {
    std::string w;
    const int n = 5 + static_cast<int>(rng() % 8);
    for (int i = 0; i < n; ++i) w += static_cast<char>('a' + rng() % 26);
    if (used.insert(w).second) words.push_back(w);
  }
  return words;
}

// What `command` (run by /bin/sh) writes to its output.
inline std::string ShellOutput(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  Require(p != nullptr, "popen");
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// An anchor program kept up for the whole benchmark (so its start is not
// counted), spoken to in lines: Ask writes one line to its input and reads
// the one line it answers (anchors time their own passes and say so).
// Its input is closed and it is waited for with the object.
class KeptUpProgram {
 public:
  explicit KeptUpProgram(const std::vector<std::string>& argv) {
    int to_child[2], from_child[2];
    Require(pipe(to_child) == 0 && pipe(from_child) == 0, "pipes");
    pid_ = fork();
    Require(pid_ >= 0, "fork");
    if (pid_ == 0) {
      dup2(to_child[0], 0);
      dup2(from_child[1], 1);
      close(to_child[1]);
      close(from_child[0]);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    in_ = fdopen(to_child[1], "w");
    out_ = fdopen(from_child[0], "r");
  }
  ~KeptUpProgram() {
    fclose(in_);
    fclose(out_);
    waitpid(pid_, nullptr, 0);
  }
  KeptUpProgram(const KeptUpProgram&) = delete;
  KeptUpProgram& operator=(const KeptUpProgram&) = delete;

  std::string Ask(const std::string& line) {
    std::fprintf(in_, "%s\n", line.c_str());
    std::fflush(in_);
    char answer[512];
    Require(std::fgets(answer, sizeof answer, out_) != nullptr, "the anchor program answers");
    return answer;
  }

 private:
  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
};

// Drops the file's pages from the page cache (they are clean once flushed),
// so that its next read comes from the disk.
inline void DropFromPageCache(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)fdatasync(fd);
  (void)posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  close(fd);
}

// The least a crash-safe writer of one queue file does: a new file in
// `folder`, the bytes written, flushed, renamed to its final name.
inline void PlainQueueFile(const std::string& folder, const std::string& name, const std::string& bytes) {
  const std::string temp = folder + "/" + name + ".tm$";
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  Require(fd >= 0, "a plain queue file");
  Require(write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()), "a plain write");
  Require(fsync(fd) == 0, "a plain fsync");
  close(fd);
  Require(rename(temp.c_str(), (folder + "/" + name + ".tmp").c_str()) == 0, "a plain rename");
}

// Files below `folder` whose names end in `suffix` (0 when it is missing).
inline size_t CountFiles(const std::string& folder, const std::string& suffix = "") {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    n += it->is_regular_file() && it->path().native().ends_with(suffix) ? 1 : 0;
  }
  return n;
}

// A message of about `size` bytes to `to` (CR LF lines, none beginning with
// "."): the plain form an LDA reads.
inline std::string PlainMessage(const std::string& to, size_t size = 4000, const std::string& id = "bench") {
  std::string text = "From: Bob <bob@remote.org>\r\nTo: " + to +
                     "\r\nSubject: Quarterly figures\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\nMessage-Id: <" + id +
                     "@remote.org>\r\n\r\n";
  while (text.size() < size) text += "The figures for the quarter are attached below, line by line.\r\n";
  return text;
}

constexpr char kDovecotLda[] = "/usr/lib/dovecot/dovecot-lda";

// The lines of a Dovecot configuration that make each delivery check and
// keep a mailbox quota of `rule` ("storage=1T"): the quota plugin's
// Maildir++ backend, a running figure in the Maildir's "maildirsize", as
// ours keeps one in "mailsize.dat". Of Dovecot's backends it is the quicker
// here: the count backend, which takes the figure from the mailbox's index,
// gave Dovecot half the messages a second into one mailbox of a few
// thousand messages. "" for an empty rule (no quota).
inline std::string DovecotQuota(const std::string& rule) {
  if (rule.empty()) return {};
  return "mail_plugins = $mail_plugins quota\nplugin {\n  quota = maildir:User quota\n"
         "  quota_rule = *:" + rule + "\n}\n";
}

// Dovecot's LDA with a configuration of its own in `folder` (no running
// Dovecot needed): one process per message into the Maildir of a home
// below folder/home, every message flushed (mail_fsync = optimized), a
// quota checked with a rule (DovecotQuota); as root each process runs as
// nobody.
class DovecotLda {
 public:
  static bool Installed() { return access(kDovecotLda, X_OK) == 0; }

  // `quota_rule`: as DovecotLmtp's.
  explicit DovecotLda(const std::string& folder, const std::string& quota_rule = "") : folder_(folder) {
    std::filesystem::create_directories(folder_ + "/home");
    base::WriteFileForTest(conf(), "base_dir = " + folder_ + "/run\nstate_dir = " + folder_ + "/state\nlog_path = " +
                                       folder_ + "/lda.log\nprotocols =\nssl = no\nmail_fsync = optimized\n"
                                       "mail_location = maildir:~/Maildir\n" +
                                       DovecotQuota(quota_rule));
    chmod(conf().c_str(), 0644);
    Nobody().Own(folder_);
  }
  const std::string& folder() const { return folder_; }
  std::string conf() const { return folder_ + "/lda.conf"; }
  std::string Home(const std::string& user) const { return folder_ + "/home/" + user; }
  // Messages in the Maildir of `user`.
  size_t Stored(const std::string& user) const { return CountFiles(Home(user) + "/Maildir/new"); }
  // Makes the homes of `users` (user0, user1, ...).
  void MakeHomes(int users) const {
    for (int i = 0; i < users; ++i) std::filesystem::create_directories(Home("user" + std::to_string(i)));
    Nobody().Own(folder_ + "/home");
  }

  // One dovecot-lda process delivering `message` (plain form) to `user`.
  bool Deliver(const std::string& user, const std::string& message) const {
    return RunProgram({kDovecotLda, "-c", conf(), "-f", "bob@remote.org"},
                      {"HOME=" + Home(user), "USER=nobody", "PATH=/usr/bin:/bin"}, message, true) == 0;
  }

 private:
  std::string folder_;
};

constexpr char kDovecotLmtp[] = "/usr/lib/dovecot/lmtp";

// Dovecot's LMTP server with a configuration of its own in `folder`, on a
// Unix socket of a SocketFolder: one server for all messages, each delivered into the
// Maildir of its recipient's home below folder/home and flushed
// (mail_fsync = optimized); the mail processes run as nobody when root.
// With a quota rule each delivery checks and keeps the mailbox's quota
// (DovecotQuota). Send() is its client: one connection, one transaction per
// message.
class DovecotLmtp {
 public:
  static bool Installed() { return access("/usr/sbin/dovecot", X_OK) == 0 && access(kDovecotLmtp, X_OK) == 0; }

  // False with `why` when it did not come up.
  bool Start(const std::string& folder, std::string* why, const std::string& quota_rule = "") {
    folder_ = folder;
    const Nobody nobody;
    const bool root = geteuid() == 0;
    const uid_t uid = root ? nobody.uid : getuid();
    const gid_t gid = root ? nobody.gid : getgid();
    std::filesystem::create_directories(folder_ + "/home");
    std::string user = "dovecot", login = "dovenull";
    if (!root) {
      const passwd* pw = getpwuid(getuid());
      user = login = pw != nullptr ? pw->pw_name : "nobody";
    }
    const std::string conf = folder_ + "/dovecot.conf";
    base::WriteFileForTest(
        conf, "base_dir = " + sockets_.path() + "/run\nstate_dir = " + folder_ + "/state\nlog_path = " + folder_ +
                  "/dovecot.log\nprotocols = lmtp\nssl = no\nmail_fsync = optimized\n"
                  "default_internal_user = " + user + "\ndefault_login_user = " + login +
                  "\nfirst_valid_uid = " + std::to_string(uid) + "\nmail_location = maildir:~/Maildir\n"
                  "passdb {\n  driver = static\n  args = nopassword=y\n}\n"
                  "userdb {\n  driver = static\n  args = uid=" + std::to_string(uid) + " gid=" + std::to_string(gid) +
                  " home=" + folder_ + "/home/%n allow_all_users=yes\n}\n"
                  "service lmtp {\n  unix_listener " + socket_path() + " {\n    mode = 0666\n  }\n}\n" +
                  DovecotQuota(quota_rule));
    nobody.Own(folder_ + "/home");
    if (!process_.Start({"/usr/sbin/dovecot", "-F", "-c", conf}, folder_ + "/out.log")) {
      *why = "dovecot could not be started";
      return false;
    }
    for (int i = 0; i < 200 && fd_ < 0 && !process_.Ended(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      Connect();
    }
    std::string line;
    if (fd_ < 0 || !Reply(&line) || !Command("LHLO bench.example\r\n")) {
      *why = "Dovecot's LMTP server did not start: " + base::ReadFileForTest(folder_ + "/dovecot.log");
      return false;
    }
    return true;
  }
  ~DovecotLmtp() {
    if (fd_ >= 0) close(fd_);
  }
  std::string Home(const std::string& user) const { return folder_ + "/home/" + user; }
  size_t Stored(const std::string& user) const { return CountFiles(Home(user) + "/Maildir/new"); }
  // The server's master process (its children do the deliveries).
  pid_t pid() const { return process_.pid(); }
  // Its LMTP socket (in a SocketFolder: not below the folder given to Start).
  std::string socket_path() const { return sockets_.path() + "/lmtp"; }

  // One transaction: `flat` (dot-stuffed, ending in ".\r\n") to every
  // address of `to`; true when each recipient's delivery was accepted.
  bool Send(const std::string& flat, const std::vector<std::string>& to) {
    if (!Command("MAIL FROM:<bob@remote.org>\r\n")) return false;
    for (const std::string& r : to) {
      if (!Command("RCPT TO:<" + r + ">\r\n")) return false;
    }
    if (!Command("DATA\r\n", '3') || !Write(flat)) return false;
    std::string line;
    for (size_t i = 0; i < to.size(); ++i) {
      if (!Reply(&line) || line[0] != '2') return false;
    }
    return true;
  }

 private:
  void Connect() {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socket_path().c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      fd_ = fd;
    } else {
      close(fd);
    }
  }
  bool Write(const std::string& s) {
    for (size_t at = 0; at < s.size();) {
      const ssize_t n = write(fd_, s.data() + at, s.size() - at);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }
  // The last line of one (multi-line) reply.
  bool Reply(std::string* line) {
    while (true) {
      const size_t nl = buf_.find("\r\n");
      if (nl != std::string::npos) {
        *line = buf_.substr(0, nl);
        buf_.erase(0, nl + 2);
        if (line->size() >= 4 && (*line)[3] == '-') continue;
        return line->size() >= 3;
      }
      char tmp[4096];
      const ssize_t got = read(fd_, tmp, sizeof tmp);
      if (got <= 0) return false;
      buf_.append(tmp, static_cast<size_t>(got));
    }
  }
  bool Command(const std::string& c, char want = '2') {
    std::string line;
    return Write(c) && Reply(&line) && line[0] == want;
  }

  std::string folder_;
  SocketFolder sockets_;  // its base_dir and listener, whatever the length of `folder_`
  AnchorProcess process_;  // after sockets_: stopped before its folder goes
  std::string buf_;
  int fd_ = -1;
};

// --- Installations ------------------------------------------------------------

// An installation for delivery into local mailboxes in a temporary folder:
// the server "mail.example.com", its temporary folder, accounts in
// "users.cfg", the mail folder "mail", the queue folders "queue" and
// "queue/retry", the one local domain "example.com" with `users` user
// accounts user0, user1, ... (their mailbox folders made), and local
// delivery installed. The run folder is one of its own, where no component
// listens.
struct DeliveryOptions {
  int users = 0;
  uint8_t mailbox_type = 1;  // 1: folder form (".imap" files in "inbox"), 0: flat
  bool statistics = false;
  int32_t mailbox_limit = 0;  // kilobytes; 0: none
  uint16_t network_timeout = 0;
};

class DeliveryInstallation {
 public:
  explicit DeliveryInstallation(const DeliveryOptions& o = {}) {
    setenv("MAILSUITE_RUN_DIR", (path() + "/run").c_str(), 1);
    chmod(path().c_str(), 0755);  // the anchors' processes may run as nobody
    store::FreshConfigForTest(path());
    base::ForceDirectories(path() + "/temp");
    store::TheConfig().WriteSettings([&](store::SettingsRecord& s) {
      s.SetText(store::settings_offset::kServerName, 127, "mail.example.com");
      s.SetText(store::settings_offset::kTempFolder, 255, base::StoredPath(path() + "/temp") + "\\");
      s.SetByte(store::settings_offset::kSingleProcessor, 0);
      if (o.network_timeout != 0) base::StoreLE<uint16_t>(s.span(), store::settings_offset::kNetworkTimeout, o.network_timeout);
      return 0;
    });
    Setting(117, 1);  // accounts in "users.cfg"
    if (o.statistics) Setting(116, 1);
    store::SetMailFolderForTest(path() + "/mail");
    store::TheConfig().UpdateFolders([&](store::Folders& f) {
      f.queue = base::StoredPath(path() + "/queue") + "\\";
      f.queue_retry = base::StoredPath(path() + "/queue/retry") + "\\";
    });
    base::ForceDirectories(path() + "/queue/retry");
    store::OnlyLocalDomainForTest("example.com");
    for (int i = 0; i < o.users; ++i) {
      const std::string alias = "user" + std::to_string(i);
      store::UserRecord r;
      r.SetByte(store::user_offset::kAccountType, store::kUserAccount);
      r.SetText(store::user_offset::kAliases, store::kAliasesCapacity, alias);
      r.SetText(store::user_offset::kMailboxFolder, store::kMailboxFolderCapacity, "example.com\\" + alias);
      r.SetByte(store::user_offset::kMailboxType, o.mailbox_type);
      if (o.mailbox_limit > 0) {
        r.SetByte(store::user_offset::kLimitMailboxSize, 1);
        base::StoreLE<int32_t>(r.span(), store::user_offset::kLimitMailboxSizeValue, o.mailbox_limit);
      }
      Require(store::WriteUserRecord(0, r, -1, false), "an account");
      base::ForceDirectories(Mailbox(alias));
    }
    delivery::InstallLocalDelivery();
  }
  const std::string& path() const { return dir_.path(); }
  std::string Mailbox(const std::string& user) const { return path() + "/mail/example.com/" + user; }
  // Messages in the mailbox of `user` (either form).
  size_t Stored(const std::string& user) const {
    return CountFiles(Mailbox(user), ".imap") + CountFiles(Mailbox(user), ".tmp");
  }
  std::string queue() const { return path() + "/queue"; }

  // Writes `plain` as a message file of ours (the flat form, ending in
  // ".\r\n") at path()/name; its path.
  std::string FlatFile(const std::string& name, const std::string& plain) const {
    const std::string file = path() + "/" + name;
    base::WriteFileForTest(file, delivery::DotStuffLines(plain) + ".\r\n");
    return file;
  }
  // Writes `plain` as it is at path()/name (0644); its path.
  std::string PlainFile(const std::string& name, const std::string& plain) const {
    const std::string file = path() + "/" + name;
    base::WriteFileForTest(file, plain);
    chmod(file.c_str(), 0644);
    return file;
  }

  // Sets the settings field `id` to `value`.
  static void Setting(int32_t id, int64_t value) {
    const base::FieldDef* f = store::SettingsRecord::FieldById(id);
    store::TheConfig().WriteSettings([&](store::SettingsRecord& s) {
      s.Set(*f, value);
      return 0;
    });
  }

 private:
  base::TempDirForTest dir_;
};

// The accounts of the account benchmarks: user000000, ... with the
// aliases "user000000;alt0", ... and the password pw<i*7919 mod 1000003>
// (the users scripts/bench.sh gives Dovecot's auth server).
inline std::string AliasOf(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "user%06d", i);
  return buf;
}
// In 64 bits: i * 7919 passes INT32_MAX at some 271 000 accounts.
inline std::string PasswordOf(int i) { return "pw" + std::to_string(int64_t{i} * 7919 % 1000003); }
inline store::UserRecord AccountOf(int i, const std::string& domain) {
  store::UserRecord rec;
  rec.SetByte(store::user_offset::kAccountType, store::kUserAccount);
  rec.SetText(store::user_offset::kAliases, store::kAliasesCapacity, AliasOf(i) + ";alt" + std::to_string(i));
  rec.SetText(store::user_offset::kMailbox, store::kMailboxCapacity, AliasOf(i));
  rec.SetPassword(PasswordOf(i));
  rec.SetText(store::user_offset::kMailboxFolder, store::kMailboxFolderCapacity, domain + "\\" + AliasOf(i) + "\\");
  return rec;
}

// An installation of the management library in a temporary folder (an
// empty "settings.cfg"); `before_init` runs after the folder is made and
// before InitLibrary.
class AccountInstallation {
 public:
  explicit AccountInstallation(const std::function<void(const std::string&)>& before_init = {}) {
    store::CreateLocks(true);
    api::ResetLibraryForTest();
    mkdir((path() + "/config").c_str(), 0755);
    base::WriteFileForTest(path() + "/config/settings.cfg", "");
    if (before_init) before_init(path());
    Require(api::InitLibrary(path()) == 0, "InitLibrary");
  }
  const std::string& path() const { return dir_.path(); }
  std::string Users(const std::string& domain) const { return path() + "/config/" + domain + "/users.cfg"; }

  // Adds `domain` with `accounts` accounts, record(i) each, its
  // "users.cfg" written in one go (adding them one by one checks every
  // alias against the file and would take hours), in blocks (a million
  // accounts are 2.8 GB); the file's path.
  std::string AddDomain(const std::string& domain, int accounts,
                        const std::function<store::UserRecord(int)>& record = {}) {
    std::vector<std::byte> d(913);
    Require(api::AddDomainImpl(domain.c_str(), d.data(), 913) == 0, "AddDomain");
    if (accounts == 0) return Users(domain);
    FILE* out = std::fopen(Users(domain).c_str(), "wb");
    Require(out != nullptr, "users.cfg is made");
    constexpr int kBlock = 4096;
    std::string block;
    block.reserve(kBlock * store::kUserRecordSize);
    for (int i = 0; i < accounts; ++i) {
      store::UserRecord rec = record ? record(i) : AccountOf(i, domain);
      store::ScrambleBuffer(rec.span(), 0);
      block.append(reinterpret_cast<const char*>(rec.data()), store::kUserRecordSize);
      if (block.size() == kBlock * store::kUserRecordSize || i + 1 == accounts) {
        Require(std::fwrite(block.data(), 1, block.size(), out) == block.size(), "users.cfg is written");
        block.clear();
      }
    }
    Require(std::fclose(out) == 0, "users.cfg is written");
    Require(api::GetUserCountImpl(domain.c_str()) == accounts, "GetUserCount");
    return Users(domain);
  }

 private:
  base::TempDirForTest dir_;
};

}  // namespace bench
