// bench_support.h - helpers shared by the benchmarks: a precondition check
// before timing, reproducible input bytes, and one scratch folder per
// program for every temporary file, removed however the program ends.
//
//   const std::string data = SeededBytesForBench(1 << 20);
//   Require(Digest(data) == want, "digest of the input");   // before timing
//
// Require ends the benchmark program (abort) when a precondition fails, so
// that a wrong result is never timed. Header-only; for benchmarks only.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <string_view>

namespace base {

// Prints "benchmark precondition failed: <what>" and aborts unless `ok`.
inline void Require(bool ok, const char* what) {
  if (!ok) {
    std::cerr << "benchmark precondition failed: " << what << "\n";
    std::abort();
  }
}

// The same for a reason a call fills in the same statement, as in
// Require(peer.Start(&why), why): the text is read only after the call.
inline void Require(bool ok, const std::string& what) { Require(ok, what.c_str()); }

// `n` pseudo-random bytes from a generator seeded with `n`: the same size
// gives the same bytes in every run.
inline std::string SeededBytesForBench(size_t n) {
  std::mt19937 rng(static_cast<uint32_t>(n));
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// One folder per benchmark program, made at its start under $TMPDIR (or
// /tmp), where every temporary file of the program goes: TMPDIR is set to
// it, so TempDirForTest, TempRoot() and the anchors' own temporaries land
// inside. It is removed with everything in it when the program ends in any
// way: at a normal exit by the object's destructor, and after an abort (a
// failed Require), a signal or SIGKILL by a watcher process started with
// it, a shell that waits for the end of a pipe only this program holds
// (close-on-exec, so no anchor inherits it) and then removes the folder
// (`rm -rf` follows no link), again while an anchor still ending writes
// into it. The watcher ignores the terminal's signals,
// so Ctrl-C ends the benchmark and not the clean-up. The folder is 0755:
// anchors that run as nobody reach their own folders below it.
// The anchors' Unix sockets need short paths (a socket's path holds 107
// bytes): when the folder's path is longer than kSocketRootMax, a second
// folder is made in /tmp for them, removed with the first in the same ways;
// MAILSUITE_BENCH_SOCKETS names the one the anchors use
// (bench::SocketFolder), unless the environment names a short one already.
class ProgramScratch {
 public:
  // The longest folder below which an anchor's sockets still fit.
  static constexpr size_t kSocketRootMax = 44;

  ProgramScratch() {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/mailsuite-bench-XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) return;  // TMPDIR stays; the benchmarks fail on their own folders
    path_ = templ;
    chmod(path_.c_str(), 0755);
    const char* given = std::getenv("MAILSUITE_BENCH_SOCKETS");
    const bool given_fits = given != nullptr && *given != '\0' && std::string_view(given).size() <= kSocketRootMax;
    if (!given_fits && path_.size() > kSocketRootMax) {
      std::string sockets = "/tmp/msk-XXXXXX";
      if (mkdtemp(sockets.data()) != nullptr) {
        sockets_ = sockets;
        chmod(sockets_.c_str(), 0755);
      }
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    if (fork() == 0) {
      // Only async-signal-safe calls between fork and exec.
      if (dup2(fds[0], 0) < 0) _exit(111);
      execl("/bin/sh", "sh", "-c", kWatcherScript, path_.c_str(), sockets_.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[0]);
    pipe_ = fds[1];
    setenv("TMPDIR", path_.c_str(), 1);
    if (!given_fits) setenv("MAILSUITE_BENCH_SOCKETS", sockets_.empty() ? path_.c_str() : sockets_.c_str(), 1);
  }
  // The watcher is not waited for: it ends on its own once the folders
  // have stayed away for a while.
  ~ProgramScratch() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    if (!sockets_.empty()) std::filesystem::remove_all(sockets_, ec);
    if (pipe_ >= 0) close(pipe_);
  }
  ProgramScratch(const ProgramScratch&) = delete;
  ProgramScratch& operator=(const ProgramScratch&) = delete;
  const std::string& path() const { return path_; }

 private:
  // The watcher ($0 the folder, $1 the sockets' folder or ""): after the
  // end of the pipe it removes both, then again whatever reappears until
  // they have stayed away for 3 s (60 s at most): an anchor that outlived
  // the program by a moment (one ended by PR_SET_PDEATHSIG) may still
  // write into them while it shuts down, as Dovecot's master writes its
  // state/instances. Its output goes nowhere, so no reader of the
  // program's output waits for it.
  static constexpr const char* kWatcherScript =
      "exec >/dev/null 2>&1; trap '' INT TERM HUP QUIT; cat; quiet=0; tries=0; "
      "while [ $quiet -lt 12 ] && [ $tries -lt 240 ]; do "
      "if [ -e \"$0\" ] || { [ -n \"$1\" ] && [ -e \"$1\" ]; }; then rm -rf -- \"$0\" ${1:+\"$1\"}; quiet=0; "
      "else quiet=$((quiet + 1)); fi; tries=$((tries + 1)); sleep 0.25; done";

  std::string path_;
  std::string sockets_;  // the folder for sockets in /tmp, when one was made
  int pipe_ = -1;
};

// Made before any other static object of a file that includes this header.
inline const ProgramScratch kProgramScratch;

}  // namespace base
