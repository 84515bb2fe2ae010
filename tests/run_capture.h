// run_capture.h - runs a program for a test and gathers what it prints.
//
//   std::string out;
//   EXPECT_EQ(RunCapturing({MAILSUITE_PYTHON, script, "check", file}, &out), 0) << out;
//
// argv[0] is an absolute path, started with posix_spawn: no shell stands
// between, so arguments need no quoting and a sanitizer runtime preloaded for
// the program need not suit /bin/sh. Output and errors go to one pipe, in
// the order written. For tests only.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

extern char** environ;

// The program's exit status (0-255), or -1 when it could not be started or
// was ended by a signal. Its output and errors in `*output` when not null.
inline int RunCapturing(const std::vector<std::string>& argv, std::string* output) {
  int fds[2];
  if (argv.empty() || pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string out;
  if (rc == 0) {
    char buf[4096];
    for (;;) {
      const ssize_t n = read(fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  close(fds[0]);
  if (output != nullptr) *output = out;
  int status = 0;
  if (rc != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}
