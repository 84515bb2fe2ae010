// peer_process.h - a peer program (dnsmasq, slapd, ...) run as a child of a
// test: started with posix_spawn, its input /dev/null and its output and
// errors appended to a log file; ended with SIGTERM, then SIGKILL after a
// grace period, and always waited for, so no zombie is left. A benchmark's
// anchor is started tied to its thread (SpawnTiedToThisThread), so it ends
// with the program however the program ends.
//
//   PeerProcess p;
//   if (!p.Spawn({"/usr/sbin/slapd", "-d", "0", ...}, dir + "/slapd.log")) ...
//   if (p.Ended()) ...        // it stopped by itself (a taken port, a bad option)
//   p.Stop(std::chrono::seconds(5));
//
// For tests and benchmarks only; one thread at a time.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

// True when something accepts TCP connections on 127.0.0.1:`port`: a
// started peer is ready.
inline bool CanConnectLoopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
  ::close(fd);
  return ok;
}

class PeerProcess {
 public:
  PeerProcess() = default;
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  ~PeerProcess() { Stop(std::chrono::seconds(2)); }

  // Set by the benchmarks (bench/bench_support.h): every Spawn of the
  // program starts its peer as SpawnTiedToThisThread does, so the peers of
  // the test fixtures a benchmark uses (dnsmasq, clamd, Dovecot) end with
  // it too. Tests leave it off.
  static inline std::atomic<bool> tie_to_spawning_thread{false};

  // Starts argv[0] (an absolute path) with the arguments; false when it could
  // not be started (a process still running is stopped first).
  bool Spawn(const std::vector<std::string>& argv, const std::string& log_path) {
    if (tie_to_spawning_thread.load()) return SpawnTiedToThisThread(argv, log_path);
    Stop(std::chrono::seconds(2));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    pid_ = pid;
    return true;
  }

  // The same as Spawn, and the process gets SIGTERM when the thread that
  // called this ends (PR_SET_PDEATHSIG: at the program's exit, an abort or
  // a kill), so a program that dies leaves no peer running: for the anchor
  // servers of the benchmarks. Call it from the thread the peer should not
  // outlive (the main thread).
  bool SpawnTiedToThisThread(const std::vector<std::string>& argv, const std::string& log_path) {
    Stop(std::chrono::seconds(2));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      // Only calls that are safe after a fork of a threaded program.
      if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) _exit(126);
      const int in = ::open("/dev/null", O_RDONLY);
      const int out = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(125);
      execv(args[0], args.data());
      _exit(127);
    }
    pid_ = pid;
    return true;
  }

  // True when the process has ended by itself (it is then forgotten) or was
  // never started.
  bool Ended() {
    if (pid_ <= 0) return true;
    if (waitpid(pid_, nullptr, WNOHANG) != pid_) return false;
    pid_ = -1;
    return true;
  }

  // Ends the process and waits for it; nothing when it is not running.
  void Stop(std::chrono::milliseconds grace) {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Ended()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  bool running() const { return pid_ > 0; }
  // The process's id; -1 when none runs.
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};
