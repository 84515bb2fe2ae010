// piped_child.h - a child program of a test driven through pipes: its
// standard input and output, line by line, and SIGKILL at any moment.
//
//   PipedChild host;
//   if (!host.Start({driver, install, "go"})) ...
//   std::string line;
//   host.ReadLine(line);                 // "READY"
//   host.Write("g");                     // a start signal
//   host.Kill();                         // SIGKILL, waited for
//   for (const std::string& l : host.RestOfLines()) ...
//
// argv[0] is an absolute path started with posix_spawn; standard errors
// stay the test's. For tests only; one thread at a time.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

extern char** environ;

// A child with its standard input and output on pipes.
class PipedChild {
 public:
  bool Start(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    if (rc != 0) pid_ = -1;
    return rc == 0;
  }
  ~PipedChild() { Kill(); }

  // The next line (without its end); false at end of output, or when
  // `limit_ms` (>= 0) passes first without output (a generous limit for a
  // child that may hang, never a measure of speed).
  bool ReadLine(std::string& line, int limit_ms = -1) {
    for (;;) {
      const size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return true;
      }
      if (limit_ms >= 0) {
        pollfd p{from_, POLLIN, 0};
        const int ready = poll(&p, 1, limit_ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
      }
      char chunk[4096];
      const ssize_t n = read(from_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  bool Write(const std::string& text) {
    return write(to_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  void Kill() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (to_ >= 0) close(to_);
    to_ = -1;
  }
  // Waits for the child to end by itself; its exit status, or -1 when it
  // was ended by a signal.
  int Wait() {
    int status = -1;
    if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return -1;
  }
  // Reads what is left after the child is gone.
  std::vector<std::string> RestOfLines() {
    std::vector<std::string> lines;
    std::string line;
    while (ReadLine(line)) lines.push_back(line);
    if (from_ >= 0) close(from_);
    from_ = -1;
    return lines;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buffer_;
};
