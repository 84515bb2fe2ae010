// The life of the anchor servers the benchmarks start (bench/bench_support.h,
// bench/dovecot_auth.h), on Dovecot's auth server as account_store_bench
// starts it (tests/bench_anchor_helper.cpp plays the benchmark): the server
// and every process it started (the helper's whole session) end with the
// benchmark however the benchmark ends (a normal exit that never freed the server, an abort,
// SIGKILL), and it serves whatever the length of TMPDIR (its sockets in a
// short folder of their own, which goes with the program). Under CI=true a
// missing Dovecot fails instead of skipping.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <thread>

#include "base/test_support.h"

namespace {

bool DovecotInstalled() { return ::access("/usr/sbin/dovecot", X_OK) == 0; }

// The process whose command line holds `text`; 0 when there is none.
pid_t ProcessWith(const std::string& text) {
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return 0;
  pid_t found = 0;
  while (dirent* e = ::readdir(d)) {
    const pid_t p = static_cast<pid_t>(std::atoi(e->d_name));
    if (p > 0 && base::ReadFileForTest("/proc/" + std::to_string(p) + "/cmdline").find(text) != std::string::npos) {
      found = p;
    }
  }
  ::closedir(d);
  return found;
}

// The processes of the session `sid`.
std::set<pid_t> SessionOf(pid_t sid) {
  std::set<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    const pid_t p = static_cast<pid_t>(std::atoi(e->d_name));
    if (p <= 0) continue;
    const std::string stat = base::ReadFileForTest("/proc/" + std::to_string(p) + "/stat");
    const size_t close = stat.rfind(") ");
    char state = 0;
    int session = 0;
    // "pid (name) state ppid pgrp session ...": a zombie has ended.
    if (close != std::string::npos && std::sscanf(stat.c_str() + close + 2, "%c %*d %*d %d", &state, &session) == 2 &&
        session == sid && state != 'Z') {
      out.insert(p);
    }
  }
  ::closedir(d);
  return out;
}

// The processes of the session `sid` still there after up to `seconds`.
std::set<pid_t> LeftAfter(pid_t sid, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    std::set<pid_t> left = SessionOf(sid);
    if (left.empty() || std::chrono::steady_clock::now() > deadline) return left;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

struct Case {
  const char* name;
  const char* way;  // the helper's way out; "wait" is ended by SIGKILL
  bool deep;        // a TMPDIR some 150 bytes deep (a socket's path holds 107)
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class BenchAnchorLifeTest : public ::testing::TestWithParam<Case> {};

// The helper's server serves, then ends with the helper, and the helper's
// folders go.
TEST_P(BenchAnchorLifeTest, TheServerEndsWithTheBenchmark) {
  if (!DovecotInstalled()) {
    const char* ci = std::getenv("CI");
    ASSERT_FALSE(ci != nullptr && std::string(ci) == "true") << "Dovecot is missing under CI (scripts/deps.sh)";
    GTEST_SKIP() << "Dovecot (dovecot-core) is not installed";
  }
  const Case& c = GetParam();
  base::TempDirForTest dir;
  std::string deep = dir.path() + "/t";
  ASSERT_TRUE(std::filesystem::create_directories(deep));
  for (const char part : {'d', 'e'}) {
    if (!c.deep) break;
    deep += "/" + std::string(60, part);
    ASSERT_TRUE(std::filesystem::create_directories(deep));
  }
  for (std::string at = deep; at.size() >= dir.path().size(); at = at.substr(0, at.rfind('/'))) {
    ASSERT_EQ(::chmod(at.c_str(), 0755), 0);  // Dovecot's auth processes read the passwd-file as its own users
  }
  const std::string passwd = dir.path() + "/passwd";
  base::WriteFileForTest(passwd, "ann:{PLAIN}secret\n");
  ASSERT_EQ(::chmod(passwd.c_str(), 0644), 0);
  int out[2], in[2];
  ASSERT_EQ(::pipe(out), 0);
  ASSERT_EQ(::pipe(in), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A session of its own: whatever it starts is found by the session.
    ::setsid();
    ::close(out[0]);
    ::close(in[1]);
    ::dup2(in[0], 0);
    ::close(in[0]);
    ::dup2(out[1], 1);
    ::close(out[1]);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::setenv("TMPDIR", deep.c_str(), 1);
    ::unsetenv("MAILSUITE_BENCH_SOCKETS");
    ::execl(MAILSUITE_BENCH_ANCHOR_HELPER, MAILSUITE_BENCH_ANCHOR_HELPER, c.way, passwd.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(in[0]);
  std::string line;
  char buf[4096];
  for (ssize_t n; line.find('\n') == std::string::npos && (n = ::read(out[0], buf, sizeof buf)) > 0;) {
    line.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  const std::string config = line.substr(0, line.find(' '));
  const pid_t master = config == "-" ? 0 : ProcessWith(config);
  if (master <= 0) {
    ::close(in[1]);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    FAIL() << "the server did not serve with a TMPDIR " << deep.size() << " bytes deep: " << line;
  }
  const std::string socket = line.substr(line.find(' ') + 1, line.find('\n') - line.find(' ') - 1);
  EXPECT_LE(socket.size(), 107u) << socket;
  EXPECT_GE(SessionOf(child).size(), 3u) << "the helper, Dovecot's master and the processes it started";
  // The helper waits for the end of its input before it ends its way.
  ::close(in[1]);
  if (std::string(c.way) == "wait") ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  const std::set<pid_t> left = LeftAfter(child, 30);
  EXPECT_TRUE(left.empty()) << c.name << ": " << left.size() << " processes still run, the first "
                            << (left.empty()
                                    ? ""
                                    : base::ReadFileForTest("/proc/" + std::to_string(*left.begin()) + "/cmdline"));
  for (const pid_t p : left) ::kill(p, SIGKILL);  // this test's own leftovers
  // The helper's scratch folder and its sockets' folder go with it (its
  // watcher removes them however it ended).
  const std::string sockets = socket.substr(0, socket.rfind('/'));
  const std::string sockets_root = sockets.substr(0, sockets.rfind('/'));
  const auto gone = [](const std::string& path) {
    for (int i = 0; i < 400 && base::ExistsForTest(path); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return !base::ExistsForTest(path);
  };
  EXPECT_TRUE(gone(sockets_root)) << sockets_root;
  // The watcher removes the scratch folder in its own time after the end.
  const auto emptied = [&deep] {
    std::error_code ec;
    for (int i = 0; i < 400 && !std::filesystem::is_empty(deep, ec); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return std::filesystem::is_empty(deep, ec);
  };
  std::string left_behind;
  if (!emptied()) {
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(deep, ec)) left_behind += " " + e.path().string();
  }
  EXPECT_EQ(left_behind, "") << "the scratch folder goes";
}

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  static const char* const kNames[] = {"ExitWithoutFreeing", "ExitWithoutFreeingDeepTmpdir", "Abort", "Killed",
                                       "KilledDeepTmpdir"};
  return kNames[info.index];
}

INSTANTIATE_TEST_SUITE_P(WaysOut, BenchAnchorLifeTest,
                         ::testing::Values(Case{"a normal exit that never freed the server", "exit", false},
                                           Case{"the same, a deep TMPDIR", "exit", true},
                                           Case{"an abort", "abort", false}, Case{"SIGKILL", "wait", false},
                                           Case{"SIGKILL, a deep TMPDIR", "wait", true}),
                         CaseName);

}  // namespace
