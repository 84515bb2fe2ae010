// flush_count.h - the flush calls (and all system calls) that processes
// make, counted with strace: what the delivery benchmarks print beside
// their ratios and what the test of their set-up checks (each side flushes
// every message and the folder it is named in).
//
//   std::optional<flush_count::FlushCount> ours = flush_count::CountFlushes({}, [&] { ... 20 deliveries ... });
//   auto lmtp = flush_count::CountFlushes({server_pid}, [&] { ... the same 20 ... });
//   if (ours) printf("%lld of files, %lld of folders\n", ours->files, ours->folders);
//   auto calls = flush_count::CountCalls({}, [&] { ... 20 deliveries ... });  // every call, by name
//
// strace (Debian's, /usr/bin/strace) follows this process and the ones
// given, with every thread and every process they start meanwhile; a call
// is counted by what it flushed (a folder when its path, as strace shows
// it, is a folder now). Header-only; for tests and benchmarks, one thread
// at a time (the work itself may use any).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/string_unit.h"
#include "base/test_support.h"

namespace flush_count {

// The flush calls (fsync, fdatasync, and syncfs, sync, sync_file_range or
// msync as "other") that processes made while some work ran, by what they
// flushed: a file, or a folder (a name linked, renamed or removed in it).
struct FlushCount {
  int64_t files = 0;
  int64_t folders = 0;
  int64_t other = 0;
  int64_t total() const { return files + folders + other; }
};

// `root` and every process below it (by their parents in /proc).
inline std::vector<pid_t> ProcessTree(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> parents;  // (pid, parent)
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = base::ReadFileForTest(e.path().string() + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int parent = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) == 2) {
      parents.emplace_back(static_cast<pid_t>(std::stol(name)), static_cast<pid_t>(parent));
    }
  }
  std::vector<pid_t> tree = {root};
  for (size_t i = 0; i < tree.size(); ++i) {
    for (const auto& [pid, parent] : parents) {
      if (parent == tree[i]) tree.push_back(pid);
    }
  }
  return tree;
}

// Runs `work` with strace following this process and, for each of
// `roots`, the process with every process below it now (a server's
// master and its workers), each with every thread and every process it
// starts meanwhile (a program run per item, a server's new workers), and
// returns strace's lines ("PID  call(args) = result") of the calls that
// `filter` (strace's -e trace= text; "" for every call) names. Without
// `self` this process is left out (only `roots` are followed). nullopt
// when strace is missing or could not attach (then `work` has not run).
inline std::optional<std::vector<std::string>> TraceCalls(const std::vector<pid_t>& roots, const std::string& filter,
                                                          const std::function<void()>& work, bool self = true) {
  constexpr char kStrace[] = "/usr/bin/strace";
  if (access(kStrace, X_OK) != 0) return std::nullopt;
  const char* tmp = std::getenv("TMPDIR");
  std::string out = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/calls-XXXXXX";
  const int out_fd = mkstemp(out.data());
  if (out_fd < 0) return std::nullopt;
  close(out_fd);
  std::vector<pid_t> pids;
  if (self) pids.push_back(getpid());
  for (const pid_t root : roots) {
    for (const pid_t p : ProcessTree(root)) {
      if (p != getpid()) pids.push_back(p);
    }
  }
  if (pids.empty()) return std::nullopt;
  (void)prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);  // a child may follow its parent
  std::vector<std::string> argv = {kStrace, "-f", "-qq", "-y", "-o", out};
  if (!filter.empty()) {
    argv.push_back("-e");
    argv.push_back("trace=" + filter);
  }
  for (const pid_t p : pids) {
    argv.push_back("-p");
    argv.push_back(std::to_string(p));
  }
  const pid_t tracer = fork();
  if (tracer == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) _exit(111);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(kStrace, args.data());
    _exit(127);
  }
  if (tracer < 0) return std::nullopt;
  // Every thread of every process named is followed before the work runs.
  const auto attached = [&] {
    for (const pid_t p : pids) {
      std::error_code ec;
      for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(p) + "/task", ec)) {
        const std::string status = base::ReadFileForTest(task.path().string() + "/status");
        const size_t at = status.find("TracerPid:");
        if (at == std::string::npos || std::atol(status.c_str() + at + 10) != tracer) return false;
      }
    }
    return true;
  };
  bool ready = false;
  for (int i = 0; i < 1000 && !(ready = attached()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (ready) work();
  kill(tracer, SIGINT);  // strace lets them go and ends
  waitpid(tracer, nullptr, 0);
  std::vector<std::string> lines = base::SplitTextLines(base::ReadFileForTest(out));
  unlink(out.c_str());
  if (!ready) return std::nullopt;
  return lines;
}

// The name of the call on a line of TraceCalls; "" for the line of a call
// resumed after another process interrupted it ("<... fsync resumed>"),
// whose start ("... <unfinished ...>") was counted, and for lines that are
// no call (a signal, an exit).
inline std::string CallName(const std::string& line) {
  const size_t call = line.find_first_not_of(" ", line.find(' '));
  if (call == std::string::npos || line.compare(call, 4, "<...") == 0 || line.compare(call, 3, "---") == 0 ||
      line.compare(call, 3, "+++") == 0) {
    return {};
  }
  const size_t open = line.find('(', call);
  return open == std::string::npos ? std::string() : line.substr(call, open - call);
}

// Counts the flush calls of TraceCalls' processes while `work` runs, by
// what they flushed. nullopt when strace is missing or could not attach.
inline std::optional<FlushCount> CountFlushes(const std::vector<pid_t>& roots, const std::function<void()>& work) {
  const std::optional<std::vector<std::string>> lines =
      TraceCalls(roots, "fsync,fdatasync,syncfs,sync,sync_file_range,msync", work);
  if (!lines) return std::nullopt;
  FlushCount count;
  for (const std::string& line : *lines) {
    // "PID  fdatasync(7</srv/mail/inbox>) = 0"
    const std::string name = CallName(line);
    if (name.empty()) continue;
    if (name != "fsync" && name != "fdatasync") {
      ++count.other;
      continue;
    }
    const size_t open = line.find('<', line.find('(')), close = line.find('>', open);
    struct stat st {};
    const bool folder = open != std::string::npos && close != std::string::npos &&
                        ::stat(line.substr(open + 1, close - open - 1).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    ++(folder ? count.folders : count.files);
  }
  return count;
}

// Every system call of TraceCalls' processes while `work` runs (without
// `self`, of `roots` alone), by name, and the lines themselves (to show
// where the calls go).
struct CallCount {
  int64_t total = 0;
  std::map<std::string, int64_t> by_name;
  std::vector<std::string> lines;
};

inline std::optional<CallCount> CountCalls(const std::vector<pid_t>& roots, const std::function<void()>& work,
                                           bool self = true) {
  std::optional<std::vector<std::string>> lines = TraceCalls(roots, "", work, self);
  if (!lines) return std::nullopt;
  CallCount count;
  for (const std::string& line : *lines) {
    const std::string name = CallName(line);
    if (name.empty()) continue;
    ++count.total;
    ++count.by_name[name];
  }
  count.lines = std::move(*lines);
  return count;
}

}  // namespace flush_count
