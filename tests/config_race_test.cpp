// config_race_test.cpp - several processes change one installation at the
// same moment through the flat exports (tests/config_race_driver, libapi.so
// through include/api.h); afterwards every change each of them was told
// succeeded must be stored: every domain, every setting's last value,
// every remote account, every account, each field's last value, also in
// storage mode 2 on SQLite and PostgreSQL; deletes by index delete the
// accounts asked for and no other; the fields and schedule items of one
// remote account and the items of the settings' schedule stay.
//
// Each case runs its hosts together (they load the installation, then wait
// for one byte on their standard input, which the test writes to all of
// them once every one is ready) on a new installation, kRuns times, and
// once as one process doing all the changes in turn (the control). A second
// process's change is stored by the time the exports return; the last save
// of each process is after the other's last change began or ended, so the
// final state must hold the last value each process wrote.
//
// MAILSUITE_RACE_RUNS sets the number of runs of each case (default 10).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "base/files/fd_io.h"
#include "base/files/system_unit.h"
#include "base/test_support.h"
#include "tests/account_db_peer.h"
#include "tests/piped_child.h"
#include "tests/run_capture.h"

namespace {

using account_db_peer::Store;

struct Case {
  const char* what;
  int workers;
  int count;  // changes per worker
  Store store = Store::kFile;
};

// How the case shows in the test's name.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.workers << " processes x " << c.count << " " << c.what << " (" << account_db_peer::StoreName(c.store) << ")";
}

int Runs() {
  const char* v = std::getenv("MAILSUITE_RACE_RUNS");
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : 10;
}

std::string Tag(int w, int n) { return "w" + std::to_string(w) + "-" + std::to_string(n); }

// What `show` prints, by key.
std::multimap<std::string, std::string> Show(const std::string& install) {
  std::string out;
  EXPECT_EQ(RunCapturing({MAILSUITE_RACE_DRIVER, install, "show"}, &out), 0) << out;
  std::multimap<std::string, std::string> lines;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(at, end - at);
    const size_t space = line.find(' ');
    if (space != std::string::npos) lines.emplace(line.substr(0, space), line.substr(space + 1));
    at = end + 1;
  }
  return lines;
}

std::set<std::string> All(const std::multimap<std::string, std::string>& lines, const std::string& key) {
  std::set<std::string> values;
  auto [from, to] = lines.equal_range(key);
  for (auto it = from; it != to; ++it) values.insert(it->second);
  return values;
}

// A new installation (an empty "settings.cfg": the built-in settings) with
// example.com, its account "shared" and the remote account "box"; the
// accounts on `store` (PostgreSQL: the database `connection` names).
std::string MakeInstallation(const base::TempDirForTest& dir, Store store, const std::string& connection = "") {
  const std::string install = dir.path() + "/install";
  base::PutFileForTest(install + "/config/settings.cfg", "");
  std::string out;
  const bool database = store != Store::kFile;
  if (database) base::WriteFileForTest(install + "/db.so", base::ReadFileForTest(MAILSUITE_DB_SO));
  std::vector<std::string> setup = {MAILSUITE_RACE_DRIVER, install, "setup"};
  if (database) setup.push_back("database");
  if (store == Store::kPostgres) setup.push_back(connection);
  EXPECT_EQ(RunCapturing(setup, &out), 0) << out;
  return install;
}

// Runs `hosts` drivers of the case at once (each the workers first..last
// of its entry); the failures the hosts counted.
int RunTogether(const std::string& install, const Case& c, const std::vector<std::pair<int, int>>& hosts) {
  std::vector<PipedChild> children(hosts.size());
  for (size_t i = 0; i < hosts.size(); ++i) {
    EXPECT_TRUE(children[i].Start({MAILSUITE_RACE_DRIVER, install, c.what, std::to_string(c.count),
                                   std::to_string(hosts[i].first), std::to_string(hosts[i].second)}));
  }
  for (PipedChild& child : children) {
    std::string line;
    EXPECT_TRUE(child.ReadLine(line) && line == "READY") << line;
  }
  // The start signal: every host is loaded and waits for this byte.
  for (PipedChild& child : children) EXPECT_TRUE(child.Write("g"));
  int failed = 0;
  for (PipedChild& child : children) {
    std::string line;
    EXPECT_TRUE(child.ReadLine(line) && line.rfind("DONE ", 0) == 0) << line;
    if (line.rfind("DONE ", 0) == 0) failed += std::atoi(line.c_str() + 5);
    EXPECT_EQ(child.Wait(), 0);
  }
  return failed;
}

// What the installation must hold after every change of `c` was made: the
// problems found, one line each.
std::vector<std::string> Check(const std::string& install, const Case& c) {
  const auto lines = Show(install);
  std::vector<std::string> problems;
  const std::string what = c.what;
  auto want_all = [&](const std::string& key, auto name_of) {
    const std::set<std::string> have = All(lines, key);
    int missing = 0;
    for (int w = 0; w < c.workers; ++w) {
      for (int n = 0; n < c.count; ++n) missing += have.count(name_of(w, n)) == 0 ? 1 : 0;
    }
    if (missing > 0) {
      problems.push_back(std::to_string(missing) + " of " + std::to_string(c.workers * c.count) + " " + key +
                         " lost (" + std::to_string(have.size()) + " listed)");
    }
  };
  auto want_last = [&](const std::string& key, const std::vector<std::string>& ids) {
    const std::set<std::string> have = All(lines, key);
    for (int w = 0; w < c.workers && w < static_cast<int>(ids.size()); ++w) {
      const std::string expected = ids[static_cast<size_t>(w)] + " " + Tag(w, c.count - 1);
      if (have.count(expected) == 0)
        problems.push_back(key + " " + ids[static_cast<size_t>(w)] + " lost its last value");
    }
  };
  if (what == "domains") want_all("domain", [](int w, int n) { return Tag(w, n) + ".test"; });
  if (what == "remote") want_all("remote", Tag);
  if (what == "accounts") {
    want_all("account", [](int w, int n) { return "w" + std::to_string(w) + "u" + std::to_string(n); });
  }
  if (what == "settings") want_last("setting", {"354", "367"});
  if (what == "fields") want_last("field", {"45", "49"});
  if (what == "deletes") {
    const std::set<std::string> have = All(lines, "account");
    int kept = 0, lost = 0;
    for (int w = 0; w < c.workers; ++w) {
      for (int n = 0; n < c.count; ++n) {
        const std::string tag = std::to_string(w) + "-" + std::to_string(n);
        kept += have.count("d" + tag);
        lost += have.count("k" + tag) == 0 ? 1 : 0;
      }
    }
    if (lost > 0) problems.push_back(std::to_string(lost) + " accounts lost that nobody deleted");
    if (kept > 0) problems.push_back(std::to_string(kept) + " accounts asked for still there");
  }
  if (what == "remote-fields") {
    want_last("rafield", {"225", "227", "229", "235"});
    const std::set<std::string> items = All(lines, "raitem");
    for (int w = 4; w < c.workers; ++w) {
      if (items.count(std::to_string(w * 1000) + " " + std::to_string(c.count - 1)) == 0)
        problems.push_back("the schedule item of worker " + std::to_string(w) + " lost or not at its last value");
    }
    if (items.size() != static_cast<size_t>(c.workers - 4))
      problems.push_back(std::to_string(items.size()) + " schedule items");
  }
  if (what == "schedule") {
    want_all("setitem", [](int w, int n) { return std::to_string(w * 1000 + n); });
  }
  return problems;
}

class ConfigRaceTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    // The hosts must find neither this machine's registry file nor running
    // components.
    setenv("MAILSUITE_REGISTRY", "/nonexistent/registry.ini", 1);
    setenv("MAILSUITE_RUN_DIR", "/nonexistent/run", 1);
    // The installations lie in memory where the machine has a tmpfs: the
    // races are between the processes' reads and writes, not the disk's
    // flushes, and the runs stay short.
    if (access("/dev/shm", W_OK) == 0) setenv("TMPDIR", "/dev/shm", 1);
  }
};

TEST_P(ConfigRaceTest, EveryChangeOfEveryProcessIsKept) {
  const Case& c = GetParam();
  if (c.store == Store::kPostgres) {
    std::string server;
    ACCOUNT_DB_NEED_PG(server);
  }
  {
    // The control: one process makes every change in turn.
    base::TempDirForTest dir;
    const account_db_peer::StoreDatabase db(c.store);
    const std::string install = MakeInstallation(dir, c.store, db.connection());
    EXPECT_EQ(RunTogether(install, c, {{0, c.workers - 1}}), 0);
    const std::vector<std::string> problems = Check(install, c);
    EXPECT_TRUE(problems.empty()) << "one process: " << problems.front();
  }
  std::vector<std::pair<int, int>> hosts;
  for (int w = 0; w < c.workers; ++w) hosts.push_back({w, w});
  int bad_runs = 0;
  // Each PostgreSQL run makes and drops a database of its own and its
  // workers talk to the server: four runs unless MAILSUITE_RACE_RUNS asks
  // for more, so the case stays within its time on a two-core machine.
  const int runs = c.store == Store::kPostgres && std::getenv("MAILSUITE_RACE_RUNS") == nullptr ? 4 : Runs();
  for (int run = 0; run < runs; ++run) {
    base::TempDirForTest dir;
    const account_db_peer::StoreDatabase db(c.store);
    const std::string install = MakeInstallation(dir, c.store, db.connection());
    EXPECT_EQ(RunTogether(install, c, hosts), 0) << "run " << run << ": an export failed";
    const std::vector<std::string> problems = Check(install, c);
    if (!problems.empty()) {
      ++bad_runs;
      ADD_FAILURE() << "run " << run << " with " << c.workers << " processes: " << problems.front();
    }
  }
  std::printf("%s (%s): %d processes x %d changes, %d of %d runs lost changes\n", c.what,
              account_db_peer::StoreName(c.store), c.workers, c.count, bad_runs, runs);
}

// One process sets a text, a number and a bit of one account to x, to y
// and to x again, saving after each: x is stored (the third save's base is
// the copy it saved second). The control: the stored values before.
class XyxTest : public ::testing::TestWithParam<Store> {};

TEST_P(XyxTest, AValueSetBackToAnEarlierOneIsStored) {
  setenv("MAILSUITE_REGISTRY", "/nonexistent/registry.ini", 1);
  setenv("MAILSUITE_RUN_DIR", "/nonexistent/run", 1);
  if (GetParam() == Store::kPostgres) {
    std::string server;
    ACCOUNT_DB_NEED_PG(server);
  }
  base::TempDirForTest dir;
  const account_db_peer::StoreDatabase db(GetParam());
  const std::string install = MakeInstallation(dir, GetParam(), db.connection());
  const std::set<std::string> before = All(Show(install), "field");
  EXPECT_EQ(before.count("27 0"), 1u) << "the control: a new account's number";
  EXPECT_EQ(before.count("69 1"), 1u) << "the control: a new account's bit";
  std::string out;
  ASSERT_EQ(RunCapturing({MAILSUITE_RACE_DRIVER, install, "xyx"}, &out), 0) << out;
  EXPECT_NE(out.find("DONE 0"), std::string::npos) << out;
  const std::set<std::string> after = All(Show(install), "field");
  for (const char* want : {"45 x@example.com", "27 5", "69 0"}) EXPECT_EQ(after.count(want), 1u) << want;
}

INSTANTIATE_TEST_SUITE_P(Stores, XyxTest, ::testing::Values(Store::kFile, Store::kSqlite, Store::kPostgres),
                         [](const ::testing::TestParamInfo<Store>& info) {
                           return std::string(account_db_peer::StoreName(info.param));
                         });

// A read takes no lock across processes: every read export returns while
// another process holds the configuration's flock (a child does the reads;
// the test waits for it with a generous limit). Once the other process has
// added a domain, the reader's next change finds it.
TEST_F(ConfigRaceTest, ReadsGoOnWhileAnotherProcessHoldsTheLock) {
  base::TempDirForTest dir;
  const std::string install = MakeInstallation(dir, Store::kFile);
  PipedChild reader;
  ASSERT_TRUE(reader.Start({MAILSUITE_RACE_DRIVER, install, "reads"}));
  std::string line;
  ASSERT_TRUE(reader.ReadLine(line) && line == "READY") << line;
  {
    base::UniqueFd held(open((install + "/config/config.lock").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(held);
    ASSERT_EQ(flock(held.get(), LOCK_EX), 0);
    ASSERT_TRUE(reader.Write("g"));
    std::string failed;  // the reads that failed, "X READ n" each
    bool answered = false;
    while ((answered = reader.ReadLine(line, 120000)) && line.rfind("X ", 0) == 0) failed += line + "; ";
    EXPECT_TRUE(answered) << "the reads waited for the lock";
    if (!answered) return;  // the reader is killed with the lock released
    EXPECT_EQ(line, "READ 0") << "every read answered: " << failed;
  }
  std::string out;
  ASSERT_EQ(RunCapturing({MAILSUITE_RACE_DRIVER, install, "add-domain", "later.test"}, &out), 0) << out;
  EXPECT_NE(out.find("DONE 0"), std::string::npos) << out;
  ASSERT_TRUE(reader.Write("g"));
  ASSERT_TRUE(reader.ReadLine(line, 120000));
  EXPECT_EQ(line, "CHANGED 0") << "the change sees the domain the other process added";
  EXPECT_EQ(reader.Wait(), 0);
}

// The first line of `child`, which must start with `prefix`; the number
// after it, or INT32_MIN when the line is another.
int NumberAfter(PipedChild& child, const std::string& prefix) {
  std::string line;
  if (!child.ReadLine(line, 120000) || line.rfind(prefix, 0) != 0) {
    ADD_FAILURE() << "want \"" << prefix << "...\", got \"" << line << "\"";
    return INT32_MIN;
  }
  return std::atoi(line.c_str() + prefix.size());
}

// Hosts whose first Init falls inside another process's AddDomain (all
// started together: the adder and kInitReaders hosts that load the
// installation when the start signal comes, each a little later than the
// one before, so the loads spread over the adder's change) each see the
// new domain at their next read once the adder has returned. The control:
// a host that loads after the adder returned. The installation lies on the
// disk: its flushes are what a change costs there.
TEST_F(ConfigRaceTest, AnInitDuringAnotherProcesssSaveSeesTheSavedDomain) {
  constexpr int kInitReaders = 15;
  constexpr int kSpreadMicroseconds = 2000;
  unsetenv("TMPDIR");
  int missed = 0, readers = 0;
  for (int run = 0; run < Runs(); ++run) {
    base::TempDirForTest dir;
    const std::string install = MakeInstallation(dir, Store::kFile);
    PipedChild adder;
    std::vector<PipedChild> hosts(kInitReaders);
    ASSERT_TRUE(adder.Start({MAILSUITE_RACE_DRIVER, install, "add-domain-go", "new.test"}));
    for (size_t i = 0; i < hosts.size(); ++i) {
      ASSERT_TRUE(hosts[i].Start({MAILSUITE_RACE_DRIVER, install, "init-read", "new.test",
                                  std::to_string(static_cast<int>(i) * kSpreadMicroseconds)}));
    }
    std::string line;
    ASSERT_TRUE(adder.ReadLine(line) && line == "READY") << line;
    for (PipedChild& h : hosts) ASSERT_TRUE(h.ReadLine(line) && line == "READY") << line;
    ASSERT_TRUE(adder.Write("g"));
    for (PipedChild& h : hosts) ASSERT_TRUE(h.Write("g"));
    ASSERT_EQ(NumberAfter(adder, "DONE "), 0) << "run " << run << ": AddDomain";
    for (PipedChild& h : hosts) ASSERT_EQ(NumberAfter(h, "INIT "), 0) << "run " << run;
    // The adder has returned: every host's next read must find the domain.
    int missed_now = 0;
    for (PipedChild& h : hosts) {
      ASSERT_TRUE(h.Write("g"));
      missed_now += NumberAfter(h, "INDEX ") < 0 ? 1 : 0;
      EXPECT_EQ(h.Wait(), 0);
    }
    EXPECT_EQ(adder.Wait(), 0);
    EXPECT_EQ(missed_now, 0) << "run " << run << ": hosts that loaded during the save missed the domain";
    missed += missed_now;
    readers += kInitReaders;

    PipedChild control;
    ASSERT_TRUE(control.Start({MAILSUITE_RACE_DRIVER, install, "init-read", "new.test"}));
    ASSERT_TRUE(control.ReadLine(line) && line == "READY") << line;
    ASSERT_TRUE(control.Write("g"));
    ASSERT_EQ(NumberAfter(control, "INIT "), 0);
    ASSERT_TRUE(control.Write("g"));
    EXPECT_GE(NumberAfter(control, "INDEX "), 0) << "run " << run << ": a host that loaded afterwards";
    EXPECT_EQ(control.Wait(), 0);
  }
  std::printf("init during a save: %d of %d hosts missed the domain\n", missed, readers);
}

// Packages that BackupConfig makes while another process renames a domain
// with its accounts back and forth and adds domains each restore to a
// whole configuration: every domain of the table with its record, the
// moving domain once, with all its accounts. The control: a package made
// while nothing else runs.
TEST_F(ConfigRaceTest, BackupsDuringRenamesAndAddsRestoreWhole) {
  // The packages of one `backups` host run; its count of packages.
  auto backups = [](const std::string& install, const std::string& folder, PipedChild* renamer) {
    PipedChild backup;
    EXPECT_TRUE(backup.Start({MAILSUITE_RACE_DRIVER, install, "backups", folder}));
    std::string line;
    EXPECT_TRUE(backup.ReadLine(line) && line == "READY") << line;
    if (renamer != nullptr) {
      EXPECT_TRUE(renamer->ReadLine(line) && line == "READY") << line;
      EXPECT_TRUE(renamer->Write("g"));
    }
    EXPECT_TRUE(backup.Write("g"));
    if (renamer != nullptr) {
      EXPECT_EQ(NumberAfter(*renamer, "DONE "), 0) << "a rename or add failed";
    }
    EXPECT_TRUE(backup.Write("s"));
    EXPECT_TRUE(backup.ReadLine(line, 120000)) << "the backups did not end";
    int made = 0, failed = -1;
    EXPECT_EQ(std::sscanf(line.c_str(), "DONE %d %d", &made, &failed), 2) << line;
    EXPECT_EQ(failed, 0) << "BackupConfig failed";
    EXPECT_EQ(backup.Wait(), 0);
    return made;
  };
  // The packages that do not restore whole, one line each.
  auto broken = [](const std::string& base, const std::string& folder, int made) {
    base::ForceDirectories(base);
    std::vector<std::string> argv = {MAILSUITE_RACE_DRIVER, base, "restore-check"};
    for (int i = 0; i < made; ++i) argv.push_back(folder + "/p-" + std::to_string(i) + ".pkg");
    std::string out;
    EXPECT_EQ(RunCapturing(argv, &out), 0) << out;
    std::vector<std::string> lines;
    int whole = 0;
    size_t at = 0;
    while (at < out.size()) {
      size_t end = out.find('\n', at);
      if (end == std::string::npos) end = out.size();
      const std::string line = out.substr(at, end - at);
      if (line.rfind("WHOLE ", 0) == 0) ++whole;
      if (line.rfind("BROKEN ", 0) == 0) lines.push_back(line);
      at = end + 1;
    }
    EXPECT_EQ(whole + static_cast<int>(lines.size()), made) << out;
    return lines;
  };
  auto prepare = [](const base::TempDirForTest& dir) {
    const std::string install = MakeInstallation(dir, Store::kFile);
    std::string out;
    EXPECT_EQ(RunCapturing({MAILSUITE_RACE_DRIVER, install, "setup-moving"}, &out), 0) << out;
    base::ForceDirectories(dir.path() + "/packages");
    return install;
  };
  {
    base::TempDirForTest dir;
    const std::string install = prepare(dir);
    const int made = backups(install, dir.path() + "/packages", nullptr);
    const std::vector<std::string> problems = broken(dir.path() + "/restored", dir.path() + "/packages", made);
    EXPECT_TRUE(problems.empty()) << "alone: " << problems.front();
  }
  int packages = 0, broken_packages = 0;
  for (int run = 0; run < Runs(); ++run) {
    base::TempDirForTest dir;
    const std::string install = prepare(dir);
    PipedChild renamer;
    ASSERT_TRUE(renamer.Start({MAILSUITE_RACE_DRIVER, install, "renames", "20"}));
    const int made = backups(install, dir.path() + "/packages", &renamer);
    EXPECT_EQ(renamer.Wait(), 0);
    const std::vector<std::string> problems = broken(dir.path() + "/restored", dir.path() + "/packages", made);
    EXPECT_TRUE(problems.empty()) << "run " << run << ": " << problems.size() << " of " << made
                                  << " packages broken, e.g. " << problems.front();
    packages += made;
    broken_packages += static_cast<int>(problems.size());
  }
  std::printf("backups during renames: %d of %d packages broken\n", broken_packages, packages);
}

INSTANTIATE_TEST_SUITE_P(Cases, ConfigRaceTest,
                         ::testing::Values(Case{"domains", 4, 25}, Case{"settings", 2, 100}, Case{"remote", 2, 50},
                                           Case{"accounts", 4, 200}, Case{"fields", 2, 100},
                                           Case{"fields", 2, 100, Store::kSqlite}, Case{"deletes", 4, 25},
                                           Case{"deletes", 4, 25, Store::kSqlite},
                                           Case{"deletes", 4, 25, Store::kPostgres}, Case{"remote-fields", 7, 5},
                                           Case{"schedule", 7, 1}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string name = info.param.what;
                           for (char& ch : name) {
                             if (ch == '-') ch = '_';
                           }
                           if (info.param.store == Store::kSqlite) name += "_database";
                           if (info.param.store == Store::kPostgres) name += "_postgres";
                           return name;
                         });

}  // namespace
