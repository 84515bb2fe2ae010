// A kill at any moment of db.so's writes loses nothing committed: a writer
// process appends and deletes accounts in a SQLite database through the
// entry points, reporting each append after it was committed and each
// delete before it starts; it is killed with SIGKILL at a random moment,
// again and again on the same file. After each kill the independent reader
// (tests/account_db_check.py, Python's sqlite3) must find the database
// whole, the numbers 0..n-1 dense, the alias rows matching the records, and
// every account reported committed (and not being deleted) in place.
// MAILSUITE_DB_KILLS sets the number of kills (30 by default).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>

#include "base/test_support.h"
#include "include/db_entry.h"
#include "tests/run_capture.h"

namespace {

constexpr size_t kRecordSize = 2848;
constexpr size_t kAliasesAt = 260;

DbShortString S(std::string_view text) {
  DbShortString s{};
  s.len = static_cast<uint8_t>(text.size());
  std::memcpy(s.text, text.data(), text.size());
  return s;
}

void WriteLine(int fd, const std::string& line) {
  const std::string text = line + "\n";
  (void)!write(fd, text.data(), text.size());
}

// The writer: never returns.
[[noreturn]] void Writer(const std::string& file, int out, int first) {
  void* h = dlopen(MAILSUITE_DB_SO, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) _exit(3);
  auto set_connection = reinterpret_cast<DBSetConnectionFn>(dlsym(h, "DBSetConnection"));
  auto add_domain = reinterpret_cast<DBDomainNameFn>(dlsym(h, "DBAddDomain"));
  auto save = reinterpret_cast<DBSaveUsersFn>(dlsym(h, "DBSaveUsers"));
  auto get = reinterpret_cast<DBGetUsersFn>(dlsym(h, "DBGetUsers"));
  auto del = reinterpret_cast<DBDeleteUsersFn>(dlsym(h, "DBDeleteUsers"));
  const DbShortString c = S(file), d = S("example.com");
  set_connection(&c);
  (void)add_domain(&d);
  WriteLine(out, "ready");
  for (int n = first;; ++n) {
    if (n % 4 == 3) {
      uint8_t rec[kRecordSize];
      if (get(&d, rec, 0) > 0) {
        WriteLine(out, "-" + std::string(reinterpret_cast<char*>(rec) + kAliasesAt + 1, rec[kAliasesAt]));
        (void)del(0);
      }
      continue;
    }
    std::string rec(kRecordSize, '\0');
    const std::string alias = "k" + std::to_string(n);
    rec[kAliasesAt] = static_cast<char>(alias.size());
    std::memcpy(&rec[kAliasesAt + 1], alias.data(), alias.size());
    if (save(&d, reinterpret_cast<const uint8_t*>(rec.data()), -1)) WriteLine(out, "+" + alias);
  }
}

TEST(AccountDbKillTest, AKillDuringAWriteLosesNothingCommitted) {
  base::TempDirForTest dir;
  const std::string file = dir.path() + "/accounts.db", expected_path = dir.path() + "/expected";
  const char* env = std::getenv("MAILSUITE_DB_KILLS");
  const int kills = env != nullptr ? std::max(1, std::atoi(env)) : 30;
  const unsigned seed = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
  std::mt19937 rng(seed);
  std::set<std::string> expected;
  int next = 0, committed = 0;
  for (int round = 0; round < kills; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      Writer(file, fds[1], next);
    }
    close(fds[1]);
    // The kill falls at a random moment after the writer is ready (its
    // tables made), while it writes without a pause.
    const auto delay = std::chrono::microseconds(rng() % 150000);
    std::string got;
    char buf[4096];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool ready = false;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!ready && got.find("ready\n") != std::string::npos) {
        ready = true;
        deadline = std::chrono::steady_clock::now() + delay;
      }
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 5) > 0) {
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
    }
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself, status " << status;
    // Whole lines only: a line cut by the kill reported nothing.
    size_t at = 0;
    for (size_t nl; (nl = got.find('\n', at)) != std::string::npos; at = nl + 1) {
      const std::string line = got.substr(at, nl - at);
      if (line.size() < 2 || line == "ready") continue;
      if (line[0] == '+') {
        expected.insert(line.substr(1));
        ++committed;
        next = std::max(next, std::atoi(line.c_str() + 2) + 1);
      } else {
        expected.erase(line.substr(1));
      }
    }
    next += 10;  // past anything the writer may have committed unreported
    std::string list;
    for (const std::string& a : expected) list += a + "\n";
    base::WriteFileForTest(expected_path, list);
    std::string out;
    const int rc = RunCapturing({MAILSUITE_PYTHON, MAILSUITE_DB_CHECK, "check", file, "example.com", expected_path}, &out);
    ASSERT_EQ(rc, 0) << "after kill " << round + 1 << " (seed " << seed << "):\n" << out;
  }
  EXPECT_GT(committed, 0) << "the writer never committed anything before its kill";
  std::printf("%d kills, %d appends reported committed, %zu accounts expected at the end (seed %u)\n", kills,
              committed, expected.size(), seed);
}

}  // namespace
