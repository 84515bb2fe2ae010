// The typical road of an automation client, driven from outside the library:
// tests/automation_road.py registers libapi.so, creates its objects through
// libcomrt.so and checks the account file with the independent reader
// account_layout.py. This test runs the script and reads its verdict.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

extern char** environ;

namespace {

// Runs argv (argv[0] an absolute path, no shell between: a sanitizer runtime
// preloaded for Python need not suit /bin/sh) and gathers its output and
// errors; false when it could not be started.
bool RunCapturing(const std::vector<std::string>& argv, std::string& output, int& status) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return false;
  }
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  return waitpid(pid, &status, 0) == pid;
}

TEST(AutomationRoadTest, AScriptAddsAnAccountLateBoundByName) {
  std::string output;
  int status = 0;
  ASSERT_TRUE(RunCapturing({MAILSUITE_PYTHON, MAILSUITE_AUTOMATION_ROAD_SCRIPT, MAILSUITE_API_LIBRARY,
                            MAILSUITE_COMRT_LIBRARY, MAILSUITE_APICONST_FILE},
                           output, status));
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;
  EXPECT_NE(output.find(" passed, 0 failed"), std::string::npos) << output;
}

}  // namespace
