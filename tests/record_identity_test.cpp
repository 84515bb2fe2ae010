// record_identity_test.cpp - long-running hosts of libapi.so
// (tests/record_identity_host, include/api.h) started together on one
// installation, taking turns as administration services do: a save reaches
// the record its caller loaded and writes what that caller changed since
// the copy it holds; an index a look-up gave names that record after
// another process's delete (load, save, delete), for accounts and domains;
// two processes changing different fields of one domain keep both. In the
// files and in storage mode 2 on SQLite and PostgreSQL. Each case has a
// control beside it: the same hosts with fresh indexes, or without the
// call that made the old answer wrong.
//
// A random mixed workload of hosts and threads (adds, look-ups, listings,
// loads, changes, saves, renames and deletes of accounts, domains and
// remote accounts), one call at a time in an order the seed decides, is
// replayed against a model of what each call must do, while hosts are
// killed in the middle of calls and a PostgreSQL server restarts: every
// answer and the final state must agree (the environment variables that
// make it longer are at the test).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/string_unit.h"
#include "base/test_support.h"
#include "tests/account_db_peer.h"
#include "tests/pg_own_server.h"
#include "tests/piped_child.h"
#include "tests/run_capture.h"

namespace {

using account_db_peer::Store;

// An installation with example.com on `store`.
class Installation {
 public:
  // `server`: the PostgreSQL server of a kPostgres installation's database
  // (the run's server when empty).
  explicit Installation(Store store, const std::string& server = "") : db_(store, server) {
    install_ = dir_.path() + "/install";
    base::PutFileForTest(install_ + "/config/settings.cfg", "");
    const bool database = store != Store::kFile;
    if (database) base::WriteFileForTest(install_ + "/db.so", base::ReadFileForTest(MAILSUITE_DB_SO));
    std::vector<std::string> setup = {MAILSUITE_IDENTITY_HOST, install_, "setup"};
    if (database) setup.push_back("database");
    if (store == Store::kPostgres) setup.push_back(db_.connection());
    std::string out;
    EXPECT_EQ(RunCapturing(setup, &out), 0) << out;
  }
  const std::string& path() const { return install_; }

  // What is stored: "A domain alias" and "D name" lines map to "", field
  // lines ("AF domain alias id", "DF name id", "RF name id") to the value;
  // `order` adds each table's order ("O domains", "O accounts domain", "O
  // remotes": the names).
  std::map<std::string, std::string> Dump(bool order = false) const {
    std::string out;
    EXPECT_EQ(RunCapturing({MAILSUITE_IDENTITY_HOST, install_, "dump"}, &out), 0) << out;
    std::map<std::string, std::string> state;
    std::vector<std::string> lines;
    (void)base::SplitString(out, '\n', lines, /*trim_items=*/false);
    for (const std::string& line : lines) {
      if (line.empty() || (!order && line.rfind("O ", 0) == 0)) continue;
      const int fields = line.rfind("AF ", 0) == 0 ? 4
                         : line.rfind("DF ", 0) == 0 || line.rfind("RF ", 0) == 0 || line.rfind("O accounts ", 0) == 0
                             ? 3
                         : line.rfind("O ", 0) == 0 ? 2
                                                    : 0;
      size_t cut = 0;
      for (int i = 0; i < fields && cut != std::string::npos; ++i) cut = line.find(' ', cut + 1);
      if (fields == 0 || cut == std::string::npos) {
        state[line] = "";
      } else {
        state[line.substr(0, cut)] = line.substr(cut + 1);
      }
    }
    return state;
  }
  // What the store's files show that no whole store holds: a temporary
  // file (a name beginning with ".", which every writer's temporary has)
  // or a file of records that is not a whole number of them. Run after a
  // process's Init, which sweeps what killed writers left.
  std::vector<std::string> Leftovers() const {
    static const std::map<std::string, uintmax_t> kRecordSizes = {
        {"users.cfg", 2848}, {"remote.cfg", 1828}, {"domains.cfg", 96}, {"domain.cfg", 913}, {"settings.cfg", 24758}};
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::recursive_directory_iterator(install_)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(".")) found.push_back("a temporary file left: " + e.path().string());
      auto it = kRecordSizes.find(name);
      if (it == kRecordSizes.end() || !e.is_regular_file()) continue;
      const uintmax_t size = e.file_size();
      const bool whole = name == "domain.cfg" || name == "settings.cfg" ? size == it->second : size % it->second == 0;
      if (!whole) found.push_back("a cut record: " + e.path().string() + " of " + std::to_string(size) + " bytes");
    }
    return found;
  }
  // One value of Dump(); "(none)" when the key is not there.
  std::string Value(const std::string& key) const {
    const auto state = Dump();
    auto it = state.find(key);
    return it == state.end() ? "(none)" : it->second;
  }

 private:
  base::TempDirForTest dir_;
  account_db_peer::StoreDatabase db_;
  std::string install_;
};

// A host running the commands of tests/record_identity_host. Its
// connections to a PostgreSQL server carry its name() (application_name),
// so a test can tell when the server has let a killed host's go.
class Host {
 public:
  explicit Host(const Installation& inst) {
    static int hosts = 0;
    name_ = "identity-host-" + std::to_string(getpid()) + "-" + std::to_string(++hosts);
    setenv("PGAPPNAME", name_.c_str(), 1);
    EXPECT_TRUE(child_.Start({MAILSUITE_IDENTITY_HOST, inst.path(), "script"}));
    unsetenv("PGAPPNAME");
    std::string line;
    EXPECT_TRUE(child_.ReadLine(line, 120000) && line == "READY") << line;
  }
  ~Host() {
    if (killed_) return;
    (void)child_.Write("quit\n");
    EXPECT_EQ(child_.Wait(), 0);
  }
  // SIGKILL at this instant, whatever the host is doing; the answer it
  // wrote before (without its "= "), if it wrote one.
  std::optional<std::string> Kill() {
    child_.Kill();
    killed_ = true;
    for (const std::string& line : child_.RestOfLines()) {
      if (line.rfind("= ", 0) == 0) return line.substr(2);
    }
    return std::nullopt;
  }
  const std::string& name() const { return name_; }
  // The answer to `command` without its "= ".
  std::string Do(const std::string& command) {
    Send(command);
    return Answer();
  }
  // Its number.
  int N(const std::string& command) { return std::atoi(Do(command).c_str()); }
  // Runs each command, which must answer as given; false at the first that
  // does not.
  bool Steps(const std::vector<std::pair<std::string, std::string>>& steps) {
    for (const auto& [command, want] : steps) {
      const std::string got = Do(command);
      if (got == want) continue;
      ADD_FAILURE() << command << ": got \"" << got << "\", want \"" << want << "\"";
      return false;
    }
    return true;
  }
  // Sends without waiting for the answer (hosts that run together).
  void Send(const std::string& command) { EXPECT_TRUE(child_.Write(command + "\n")); }
  std::string Answer() {
    std::string line;
    EXPECT_TRUE(child_.ReadLine(line, 120000)) << "no answer";
    EXPECT_EQ(line.rfind("= ", 0), 0u) << line;
    return line.size() > 2 ? line.substr(2) : "";
  }

 private:
  PipedChild child_;
  std::string name_;
  bool killed_ = false;
};

std::string StoreLabel(const ::testing::TestParamInfo<Store>& info) { return account_db_peer::StoreName(info.param); }

class RecordIdentityTest : public ::testing::TestWithParam<Store> {
 protected:
  void SetUp() override {
    // The hosts must find neither this machine's registry file nor running
    // components.
    setenv("MAILSUITE_REGISTRY", "/nonexistent/registry.ini", 1);
    setenv("MAILSUITE_RUN_DIR", "/nonexistent/run", 1);
    if (access("/dev/shm", W_OK) == 0) setenv("TMPDIR", "/dev/shm", 1);
    if (GetParam() == Store::kPostgres) {
      std::string server;
      ACCOUNT_DB_NEED_PG(server);
    }
  }
  // A new installation whose example.com holds alice, bob, carol and dave
  // (indexes 0 to 3).
  std::unique_ptr<Installation> People() {
    auto inst = std::make_unique<Installation>(GetParam());
    Host h(*inst);
    for (const char* alias : {"alice", "bob", "carol", "dave"})
      EXPECT_EQ(h.Do(std::string("uadd example.com ") + alias), "0");
    return inst;
  }
  // The same with the domains a.test, b.test, c.test and d.test (indexes 1
  // to 4) after example.com, and the account dan in d.test.
  std::unique_ptr<Installation> Domains() {
    auto inst = std::make_unique<Installation>(GetParam());
    Host h(*inst);
    for (const char* name : {"a.test", "b.test", "c.test", "d.test"}) EXPECT_EQ(h.Do(std::string("dadd ") + name), "0");
    EXPECT_EQ(h.Do("uadd d.test dan"), "0");
    return inst;
  }
  // `h` looks a record up (`lookup`, which must answer `want`) and runs
  // `before` with the index; `other` then deletes (its `deletes` look-up
  // answers the index it deletes). The index `h` uses afterwards: the one it
  // looked up, or for the control (`fresh`) a new look-up's.
  static std::string IndexAcrossAnothersDelete(Host& h, Host& other, const std::string& lookup, int want,
                                               const std::string& deletes, bool fresh,
                                               const std::function<void(const std::string&)>& before = {}) {
    const int index = h.N(lookup);
    EXPECT_EQ(index, want) << lookup;
    if (before) before(std::to_string(index));
    const std::string del = deletes[0] == 'u' ? "udel example.com " : "ddel ";
    EXPECT_EQ(other.Do(del + std::to_string(other.N(deletes))), "0") << deletes;
    return std::to_string(fresh ? h.N(lookup) : index);
  }
};

// A host loads carol for a page, then loads her again, sets her forward
// address to y and saves, loads again and sets it back to x: x is stored
// (the base of the second save is the copy its own load gave). The
// control sets a third value.
TEST_P(RecordIdentityTest, APageLoadDoesNotHideASetBack) {
  for (const std::string last : {"z@example.com", "x@example.com"}) {
    auto inst = People();
    Host h(*inst);
    ASSERT_TRUE(h.Steps({{"uindex example.com carol", "2"},
                         {"uload c example.com 2", "2848 carol"},
                         {"uset c 45 x@example.com", "0"},
                         {"usave c example.com 2", "0"},
                         {"uload page example.com 2", "2848 carol"},
                         {"uload e example.com 2", "2848 carol"},
                         {"uset e 45 y@example.com", "0"},
                         {"usave e example.com 2", "0"},
                         {"uload e example.com 2", "2848 carol"},
                         {"uset e 45 " + last, "0"},
                         {"usave e example.com 2", "0"}}));
    EXPECT_EQ(inst->Value("AF example.com carol 45"), last);
  }
}

// Two long-running hosts take turns on carol (look up, load, set the
// host's own service bit, save): each load shows the other's last bit, and
// both bits hold their last values at the end. The control: one host
// takes every turn.
TEST_P(RecordIdentityTest, TwoHostsTakingTurnsKeepEachOthersBit) {
  constexpr int kTurns = 6;
  auto turns = [&](Host& a, Host& b, const char* what) {
    std::map<int, int> last = {{69, 1}, {70, 1}};  // a new account's services are on
    for (int turn = 0; turn < 2 * kTurns; ++turn) {
      Host& h = turn % 2 == 0 ? a : b;
      const int mine = turn % 2 == 0 ? 69 : 70, theirs = turn % 2 == 0 ? 70 : 69;
      const int value = (turn / 2) % 2;
      const int index = h.N("uindex example.com carol");
      EXPECT_EQ(h.Do("uload r example.com " + std::to_string(index)), "2848 carol");
      EXPECT_EQ(h.N("get r " + std::to_string(theirs)), last[theirs])
          << what << ", turn " << turn << ": the other's bit";
      EXPECT_EQ(h.Do("usetn r " + std::to_string(mine) + " " + std::to_string(value)), "0");
      EXPECT_EQ(h.Do("usave r example.com " + std::to_string(index)), "0");
      last[mine] = value;
    }
    return last;
  };
  {
    auto inst = People();
    Host one(*inst);
    const auto last = turns(one, one, "one host");
    EXPECT_EQ(inst->Value("AF example.com carol 69"), std::to_string(last.at(69))) << "one host";
    EXPECT_EQ(inst->Value("AF example.com carol 70"), std::to_string(last.at(70))) << "one host";
  }
  auto inst = People();
  Host a(*inst), b(*inst);
  const auto last = turns(a, b, "two hosts");
  EXPECT_EQ(inst->Value("AF example.com carol 69"), std::to_string(last.at(69)));
  EXPECT_EQ(inst->Value("AF example.com carol 70"), std::to_string(last.at(70)));
}

// Two callers of one host on two threads: B loaded carol; A loads her,
// sets her forward address and her size limit to 500, saves; B sets her
// full name and the same forward address, saves. The size limit stays 500.
// The control: B changes only the name.
TEST_P(RecordIdentityTest, TwoCallersOnTwoThreadsKeepEachOthersFields) {
  for (const bool same_forward : {false, true}) {
    auto inst = People();
    Host h(*inst);
    ASSERT_TRUE(h.Steps({{"uindex example.com carol", "2"},
                         {"on 2 uload b example.com 2", "2848 carol"},
                         {"on 1 uload a example.com 2", "2848 carol"},
                         {"on 1 uset a 45 new@example.com", "0"},
                         {"on 1 usetn a 27 500", "0"},
                         {"on 1 usave a example.com 2", "0"},
                         {"on 2 uset b 2 Carol", "0"},
                         {same_forward ? "on 2 uset b 45 new@example.com" : "on 2 uset b 2 Carol", "0"},
                         {"on 2 usave b example.com 2", "0"}}));
    const auto state = inst->Dump();
    EXPECT_EQ(state.at("AF example.com carol 27"), "500") << (same_forward ? "" : "the control");
    EXPECT_EQ(state.at("AF example.com carol 2"), "Carol");
    EXPECT_EQ(state.at("AF example.com carol 45"), "new@example.com");
  }
}

// One thread serving two administrators in turn: A loads and saves y; B
// loads; A saves z; B saves a full name. z and the name are stored. The
// control: A does not save again.
TEST_P(RecordIdentityTest, TwoCallersOnOneThreadKeepEachOthersChanges) {
  for (const bool second : {false, true}) {
    auto inst = People();
    Host h(*inst);
    ASSERT_TRUE(h.Steps({{"uindex example.com carol", "2"},
                         {"uload a example.com 2", "2848 carol"},
                         {"uset a 45 y@example.com", "0"},
                         {"usave a example.com 2", "0"},
                         {"uload b example.com 2", "2848 carol"}}));
    if (second) {
      ASSERT_TRUE(h.Steps({{"uset a 45 z@example.com", "0"}, {"usave a example.com 2", "0"}}));
    }
    ASSERT_TRUE(h.Steps({{"uset b 2 Carol", "0"}, {"usave b example.com 2", "0"}}));
    const auto state = inst->Dump();
    EXPECT_EQ(state.at("AF example.com carol 45"), second ? "z@example.com" : "y@example.com");
    EXPECT_EQ(state.at("AF example.com carol 2"), "Carol");
  }
}

// A host looks carol up; another process deletes alice; the host's load by
// carol's index gives carol, and its save by it changes carol, not dave
// (who moved into the index). The control looks carol up again.
TEST_P(RecordIdentityTest, LoadAndSaveByALookedUpIndexAfterAnothersDelete) {
  for (const bool fresh : {true, false}) {
    auto inst = People();
    Host h(*inst), other(*inst);
    const std::string at =
        IndexAcrossAnothersDelete(h, other, "uindex example.com carol", 2, "uindex example.com alice", fresh);
    EXPECT_EQ(h.Do("uload x example.com " + at), "2848 carol") << (fresh ? "the control" : "");
    ASSERT_EQ(h.Do("uset x 45 c@example.com"), "0");
    EXPECT_EQ(h.Do("usave x example.com " + at), "0");
    const auto state = inst->Dump();
    EXPECT_EQ(state.at("AF example.com carol 45"), "c@example.com");
    EXPECT_EQ(state.at("AF example.com dave 45"), "-") << "dave untouched";
  }
}

// A host looks carol up, then loads 1 100 other records (a listing page);
// another process deletes alice; DeleteUser by carol's index deletes carol,
// not dave. The control looks carol up again after the delete. What the
// process keeps of the indexes it handed out is the same for every store:
// the files alone (1 100 adds in a database take seconds).
TEST_P(RecordIdentityTest, DeleteByALookedUpIndexAfterAListingPage) {
  if (GetParam() != Store::kFile) GTEST_SKIP() << "the same in every store; run on the files";
  constexpr int kOthers = 1100;
  for (const bool fresh : {true, false}) {
    auto inst = People();
    Host h(*inst), other(*inst);
    ASSERT_EQ(h.Do("ufill example.com p " + std::to_string(kOthers)), "0");
    const std::string at = IndexAcrossAnothersDelete(
        h, other, "uindex example.com carol", 2, "uindex example.com alice", fresh,
        [&](const std::string&) { EXPECT_EQ(h.Do("uloads example.com 4 " + std::to_string(3 + kOthers)), "0"); });
    EXPECT_EQ(h.Do("udel example.com " + at), "0");
    const auto state = inst->Dump();
    EXPECT_EQ(state.count("A example.com carol"), 0u) << (fresh ? "the control" : "") << ": carol deleted";
    EXPECT_EQ(state.count("A example.com dave"), 1u) << "dave kept";
    EXPECT_EQ(state.count("A example.com bob"), 1u) << "bob kept";
  }
}

// A host looks c.test up; another process deletes a.test; DeleteDomain by
// c.test's index deletes c.test, and d.test stays with its account. The
// control looks c.test up again.
TEST_P(RecordIdentityTest, DeleteDomainByALookedUpIndexAfterAnothersDelete) {
  for (const bool fresh : {true, false}) {
    auto inst = Domains();
    Host h(*inst), other(*inst);
    const std::string at = IndexAcrossAnothersDelete(h, other, "dindex c.test", 3, "dindex a.test", fresh);
    EXPECT_EQ(h.Do("ddel " + at), "0");
    const auto state = inst->Dump();
    EXPECT_EQ(state.count("D c.test"), 0u) << (fresh ? "the control" : "") << ": c.test deleted";
    EXPECT_EQ(state.count("D d.test"), 1u) << "d.test kept";
    EXPECT_EQ(state.count("A d.test dan"), 1u) << "with its account";
  }
}

// A host looks c.test up and loads its record; another process deletes
// a.test; the host sets a field and saves by c.test's index: c.test's
// record changes, d.test's does not. The control looks c.test up again.
TEST_P(RecordIdentityTest, SaveDomainByALookedUpIndexAfterAnothersDelete) {
  for (const bool fresh : {true, false}) {
    auto inst = Domains();
    Host h(*inst), other(*inst);
    const std::string at =
        IndexAcrossAnothersDelete(h, other, "dindex c.test", 3, "dindex a.test", fresh,
                                  [&](const std::string& index) { EXPECT_EQ(h.Do("dload x " + index), "913 c.test"); });
    ASSERT_EQ(h.Do("dset x 7 fwd@c.test"), "0");
    EXPECT_EQ(h.Do("dsave x " + at), "0");
    const auto state = inst->Dump();
    EXPECT_EQ(state.at("DF c.test 7"), "fwd@c.test") << (fresh ? "the control" : "");
    EXPECT_EQ(state.at("DF d.test 7"), "-") << "d.test untouched";
    EXPECT_EQ(state.at("DF d.test 4"), "d.test");
  }
}

// Two hosts started together change different fields of example.com's
// record (look up, load, set, save), kRounds times each: both last values
// are stored. The control: one host does both hosts' changes in turn.
TEST_P(RecordIdentityTest, TwoProcessesSavingDifferentFieldsOfOneDomainKeepBoth) {
  constexpr int kRounds = 25;
  auto round = [](int field, int n) {
    const std::string value = field == 7 ? "f" + std::to_string(n) + "@example.com" : std::to_string(n + 1);
    return std::vector<std::string>{"dload r" + std::to_string(field) + " 0",
                                    "dset r" + std::to_string(field) + " " + std::to_string(field) + " " + value,
                                    "dsave r" + std::to_string(field) + " 0"};
  };
  auto check = [](const Installation& inst, const char* what) {
    const auto state = inst.Dump();
    EXPECT_EQ(state.at("DF example.com 7"), "f" + std::to_string(kRounds - 1) + "@example.com") << what;
    EXPECT_EQ(state.at("DF example.com 11"), std::to_string(kRounds)) << what;
  };
  {
    auto inst = std::make_unique<Installation>(GetParam());
    Host one(*inst);
    ASSERT_EQ(one.N("dindex example.com"), 0);
    for (int n = 0; n < kRounds; ++n) {
      for (const int field : {7, 11}) {
        for (const std::string& c : round(field, n)) EXPECT_NE(one.Do(c).rfind('-', 0), 0u) << c;
      }
    }
    check(*inst, "one host");
  }
  auto inst = std::make_unique<Installation>(GetParam());
  Host a(*inst), b(*inst);
  ASSERT_EQ(a.N("dindex example.com"), 0);
  ASSERT_EQ(b.N("dindex example.com"), 0);
  // Every call of both at once: each host runs its own in order.
  for (int n = 0; n < kRounds; ++n) {
    for (const std::string& c : round(7, n)) a.Send(c);
    for (const std::string& c : round(11, n)) b.Send(c);
  }
  for (Host* h : {&a, &b}) {
    for (int n = 0; n < 3 * kRounds; ++n) EXPECT_NE(h->Answer().rfind('-', 0), 0u) << "a call failed";
  }
  check(*inst, "two hosts");
}

// ---------------------------------------------------------------------------
// Indexes are positions: what a caller was told, moved by its own changes

// A single caller lists by count and index after its own delete and add:
// every account shows at its position, the deleted one gone, the added one
// last. The control lists the same store in a new process.
TEST_P(RecordIdentityTest, AListingAfterTheCallersOwnDeleteAndAdd) {
  auto inst = People();
  {
    Host h(*inst);
    ASSERT_TRUE(h.Steps({{"ulisting example.com", "4 alice,bob,carol,dave"},
                         {"udel example.com 1", "0"},
                         {"ulisting example.com", "3 alice,carol,dave"},
                         {"uadd example.com erin", "0"},
                         {"ulisting example.com", "4 alice,carol,dave,erin"},
                         {"uload x example.com 3", "2848 erin"}}));
  }
  Host control(*inst);
  EXPECT_EQ(control.Do("ulisting example.com"), "4 alice,carol,dave,erin");
}

// "while GetUserCount > 0: LoadUser(0), DeleteUser(0)" empties the domain;
// the same for domains ("while GetDomainCount > 0: DeleteDomain(0)") and
// remote accounts. The control: each delete in a new process.
TEST_P(RecordIdentityTest, TheDeleteLoopByIndexZeroEmptiesTheTable) {
  for (const bool control : {true, false}) {
    auto inst = Domains();
    {
      Host setup(*inst);
      for (const char* name : {"ra", "rb", "rc"}) ASSERT_EQ(setup.Do(std::string("radd ") + name), "0");
      for (const char* alias : {"a1", "a2", "a3"}) ASSERT_EQ(setup.Do(std::string("uadd c.test ") + alias), "0");
    }
    std::unique_ptr<Host> h = std::make_unique<Host>(*inst);
    auto step = [&](const std::string& command) {
      if (control) h = std::make_unique<Host>(*inst);
      return h->Do(command);
    };
    const char* what = control ? "the control" : "one host";
    for (const char* alias : {"a1", "a2", "a3"}) {
      EXPECT_NE(step("ucount c.test"), "0") << what;
      EXPECT_EQ(h->Do("uload x c.test 0"), std::string("2848 ") + alias) << what;
      EXPECT_EQ(h->Do("udel c.test 0"), "0") << what;
    }
    EXPECT_EQ(step("ucount c.test"), "0") << what;
    for (const char* name : {"ra", "rb", "rc"}) {
      EXPECT_NE(step("rcount"), "0") << what;
      EXPECT_EQ(h->Do("rload y 0"), std::string("1828 ") + name) << what;
      EXPECT_EQ(h->Do("rdel 0"), "0") << what;
    }
    EXPECT_EQ(step("rcount"), "0") << what;
    for (const char* name : {"example.com", "a.test", "b.test", "c.test", "d.test"}) {
      EXPECT_NE(step("dcount"), "0") << what;
      EXPECT_EQ(h->Do("dload z 0"), std::string("913 ") + name) << what;
      EXPECT_EQ(h->Do("ddel 0"), "0") << what;
    }
    EXPECT_EQ(step("dcount"), "0") << what;
    h.reset();
    EXPECT_EQ(inst->Dump().size(), 0u) << what << ": nothing stays";
  }
}

// A caller's own add comes at the end of the positions it was told: e1,
// e2, e3 listed, DeleteUser(1), GetUserCount = 2, AddUser(e4): index 2 is
// e4, and DeleteUser(2) deletes e4, not e3. The same for remote accounts,
// also without the count in between. The control lists anew after the add.
TEST_P(RecordIdentityTest, AnAddedRecordIsAtTheEndOfTheTold) {
  for (const bool control : {false, true}) {
    auto inst = std::make_unique<Installation>(GetParam());
    Host h(*inst);
    for (const char* alias : {"e1", "e2", "e3"}) ASSERT_EQ(h.Do(std::string("uadd example.com ") + alias), "0");
    for (const char* name : {"a", "b", "c"}) ASSERT_EQ(h.Do(std::string("radd ") + name), "0");
    ASSERT_TRUE(h.Steps({{"ulisting example.com", "3 e1,e2,e3"},
                         {"udel example.com 1", "0"},
                         {"ucount example.com", "2"},
                         {"uadd example.com e4", "0"},
                         {"rlisting", "3 a,b,c"},
                         {"rdel 1", "0"},
                         {"radd d", "0"}}));
    if (control) {
      ASSERT_TRUE(h.Steps({{"ucount example.com", "3"}, {"rcount", "3"}}));
    }
    ASSERT_TRUE(h.Steps({{"uload x example.com 2", "2848 e4"},
                         {"udel example.com 2", "0"},
                         {"ulisting example.com", "2 e1,e3"},
                         {"rload y 2", "1828 d"},
                         {"rdel 1", "0"},
                         {"rlisting", "2 a,d"}}))
        << (control ? "the control" : "");
  }
}

// Domains listed by count and name after the caller's delete through a
// look-up: the names are those of the table, none "" and none missing.
// The control lists in a new process.
TEST_P(RecordIdentityTest, DomainNamesAfterTheCallersDelete) {
  auto inst = std::make_unique<Installation>(GetParam());
  {
    Host h(*inst);
    for (const char* name : {"alpha.test", "beta.test", "gamma.test"}) ASSERT_EQ(h.Do(std::string("dadd ") + name), "0");
    ASSERT_TRUE(h.Steps({{"dlisting", "4 example.com,alpha.test,beta.test,gamma.test"}, {"dindex alpha.test", "1"}}));
    ASSERT_EQ(h.Do("ddel 1"), "0");
    EXPECT_EQ(h.Do("dlisting"), "3 example.com,beta.test,gamma.test");
    EXPECT_EQ(h.Do("dload z 2"), "913 gamma.test");
  }
  Host control(*inst);
  EXPECT_EQ(control.Do("dlisting"), "3 example.com,beta.test,gamma.test");
}

// Two callers of one host on two threads: A looks carol up (2); another
// process deletes alice; B looks dave up (now 2) and lists. A's load and
// save by 2 reach carol, and A's delete by 2 deletes carol; dave is
// untouched. The control: B makes no call.
TEST_P(RecordIdentityTest, AnotherThreadsLookUpReBindsNothing) {
  for (const bool b_calls : {false, true}) {
    auto inst = People();
    Host h(*inst), other(*inst);
    const char* what = b_calls ? "B looked up" : "the control";
    ASSERT_EQ(h.Do("on 1 uindex example.com carol"), "2");
    ASSERT_EQ(other.Do("udel example.com " + std::to_string(other.N("uindex example.com alice"))), "0");
    if (b_calls) {
      ASSERT_EQ(h.Do("on 2 uindex example.com dave"), "2");
      ASSERT_EQ(h.Do("on 2 ulist example.com"), "3");
    }
    EXPECT_EQ(h.Do("on 1 uload x example.com 2"), "2848 carol") << what;
    ASSERT_EQ(h.Do("on 1 uset x 45 c@example.com"), "0");
    EXPECT_EQ(h.Do("on 1 usave x example.com 2"), "0") << what;
    EXPECT_EQ(inst->Value("AF example.com carol 45"), "c@example.com") << what;
    EXPECT_EQ(inst->Value("AF example.com dave 45"), "-") << what << ": dave untouched";
    EXPECT_EQ(h.Do("on 1 udel example.com 2"), "0") << what;
    const auto state = inst->Dump();
    EXPECT_EQ(state.count("A example.com carol"), 0u) << what << ": carol deleted";
    EXPECT_EQ(state.count("A example.com dave"), 1u) << what << ": dave kept";
  }
}

// A host loads carol; another process deletes carol and adds a new carol:
// the host's save fails (-1) and the new carol is untouched. The control:
// no delete, the save changes carol.
TEST_P(RecordIdentityTest, ASaveNeverReachesANewRecordOfTheSameName) {
  for (const bool reused : {false, true}) {
    auto inst = People();
    Host h(*inst), other(*inst);
    ASSERT_EQ(h.Do("uload x example.com " + std::to_string(h.N("uindex example.com carol"))), "2848 carol");
    if (reused) {
      ASSERT_EQ(other.Do("udel example.com " + std::to_string(other.N("uindex example.com carol"))), "0");
      ASSERT_EQ(other.Do("uadd example.com carol"), "0");
    }
    ASSERT_EQ(h.Do("uset x 45 old@example.com"), "0");
    EXPECT_EQ(h.Do("usave x example.com 2"), reused ? "-1" : "0");
    EXPECT_EQ(inst->Value("AF example.com carol 45"), reused ? "-" : "old@example.com")
        << (reused ? "the new carol untouched" : "the control");
  }
}

// A host loads carol; another process renames carol to carolold and dave
// to carol: the host's save lands on carolold, never on dave (now carol).
// The control: no renames.
TEST_P(RecordIdentityTest, ASaveFollowsItsRecordThroughRenames) {
  for (const bool swapped : {false, true}) {
    auto inst = People();
    Host h(*inst), other(*inst);
    ASSERT_EQ(h.Do("uload x example.com " + std::to_string(h.N("uindex example.com carol"))), "2848 carol");
    if (swapped) {
      ASSERT_TRUE(other.Steps({{"uindex example.com carol", "2"},
                               {"uload c example.com 2", "2848 carol"},
                               {"uset c 3 carolold", "0"},
                               {"usave c example.com 2", "0"},
                               {"uindex example.com dave", "3"},
                               {"uload d example.com 3", "2848 dave"},
                               {"uset d 3 carol", "0"},
                               {"usave d example.com 3", "0"}}));
    }
    ASSERT_EQ(h.Do("uset x 45 mine@example.com"), "0");
    EXPECT_EQ(h.Do("usave x example.com 2"), "0");
    const auto state = inst->Dump();
    if (swapped) {
      EXPECT_EQ(state.at("AF example.com carolold 45"), "mine@example.com") << "the record loaded, renamed";
      EXPECT_EQ(state.at("AF example.com carol 45"), "-") << "dave, now carol, untouched";
    } else {
      EXPECT_EQ(state.at("AF example.com carol 45"), "mine@example.com") << "the control";
    }
  }
}

// Records handed out by APINextUser (a bulk-edit walk) and AuthenticateUser
// (a webmail login) carry the mark: another process's change made in
// between is kept beside the caller's. The control: LoadUser's record.
TEST_P(RecordIdentityTest, WalksAndLoginsHandOutMarkedRecords) {
  for (const std::string fetch : {"uload x example.com 2", "uenum x example.com 2", "uauth x carol Pw-carol-12!"}) {
    auto inst = People();
    Host h(*inst), other(*inst);
    const std::string got = h.Do(fetch);
    ASSERT_TRUE(got == "2848 carol" || got == "0 carol") << fetch << ": " << got;
    ASSERT_TRUE(other.Steps({{"uindex example.com carol", "2"},
                             {"uload o example.com 2", "2848 carol"},
                             {"uset o 2 Carol", "0"},
                             {"usave o example.com 2", "0"}}));
    ASSERT_EQ(h.Do("uset x 45 fwd@example.com"), "0");
    EXPECT_EQ(h.Do("usave x example.com 2"), "0") << fetch;
    const auto state = inst->Dump();
    EXPECT_EQ(state.at("AF example.com carol 2"), "Carol") << fetch << ": the other's change kept";
    EXPECT_EQ(state.at("AF example.com carol 45"), "fwd@example.com") << fetch;
  }
}

// ---------------------------------------------------------------------------
// The random mixed workload

using Fields = std::map<int, std::string>;
using List = std::shared_ptr<std::vector<int>>;

// What must be stored. Every record has a model id (its identity, which
// renames keep and a new record of an old name does not get). An
// account's fields hold its alias (3), full name (2), forward address (45)
// and size limit (27), and it keeps the mailbox name it was added with; a
// domain's its record's name text (4, the name it was added with), 7 and
// 11; a remote account's its name (224), 225 and 227. Names are reused:
// an account's alias after it was renamed away or deleted, a domain's and
// a remote account's after the record went.
struct Model {
  struct Rec {
    int id = 0;
    Fields f;
    std::string mailbox;  // accounts
  };
  struct Domain {
    int id = 0;
    std::string name;
    Fields f;
    std::vector<Rec> accounts;
  };
  std::vector<Domain> domains;
  std::vector<Rec> remotes;

  int DomainAt(const std::string& name) const {
    for (size_t i = 0; i < domains.size(); ++i) {
      if (domains[i].name == name) return static_cast<int>(i);
    }
    return -1;
  }
  int DomainById(int id) const {
    for (size_t i = 0; i < domains.size(); ++i) {
      if (domains[i].id == id) return static_cast<int>(i);
    }
    return -1;
  }
  static int ById(const std::vector<Rec>& list, int id) {
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i].id == id) return static_cast<int>(i);
    }
    return -1;
  }
  static int ByField(const std::vector<Rec>& list, int field, const std::string& value) {
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i].f.at(field) == value) return static_cast<int>(i);
    }
    return -1;
  }
  // The ids of a table by position: what a count or listing tells.
  static List Ids(const std::vector<Rec>& list) {
    auto out = std::make_shared<std::vector<int>>();
    for (const Rec& r : list) out->push_back(r.id);
    return out;
  }
  List DomainIds() const {
    auto out = std::make_shared<std::vector<int>>();
    for (const Domain& d : domains) out->push_back(d.id);
    return out;
  }
  // What `dump` must print, field lines by key, with each table's order.
  std::map<std::string, std::string> Expected() const {
    std::map<std::string, std::string> out;
    auto order = [](std::string& to, const std::string& name) { to = to == "-" ? name : to + "," + name; };
    std::string& names = out["O domains"] = "-";
    for (const Domain& d : domains) {
      order(names, d.name);
      out["D " + d.name] = "";
      for (const auto& [id, v] : d.f) out["DF " + d.name + " " + std::to_string(id)] = v;
      std::string& aliases = out["O accounts " + d.name] = "-";
      for (const Rec& a : d.accounts) {
        order(aliases, a.f.at(3));
        out["A " + d.name + " " + a.f.at(3)] = "";
        for (const int id : {2, 45, 27}) out["AF " + d.name + " " + a.f.at(3) + " " + std::to_string(id)] = a.f.at(id);
      }
    }
    std::string& remote_names = out["O remotes"] = "-";
    for (const Rec& r : remotes) {
      order(remote_names, r.f.at(224));
      out["R " + r.f.at(224)] = "";
      for (const int id : {225, 227}) out["RF " + r.f.at(224) + " " + std::to_string(id)] = r.f.at(id);
    }
    return out;
  }
};

// What one host process knows, as the library keeps it: the positions
// each of its threads was told last, by scope ("u:DOMAIN", "d", "r"), the
// process's last told list of each scope, the domains it saw go, and its
// record buffers.
struct HostModel {
  struct Buffer {
    bool loaded = false;
    std::string domain;  // accounts: the domain it was loaded from
    int id = 0;          // the record it is a copy of
    Fields base, cur;    // the copy (or what it saved last) and the caller's record
  };
  std::map<std::string, List> process;
  std::map<int, std::map<std::string, List>> threads;
  std::set<int> domains_seen_gone;
  std::map<std::string, Buffer> buffers;

  void Tell(int t, const std::string& scope, List list) {
    threads[t][scope] = list;
    process[scope] = list;
  }
  List Current(int t, const std::string& scope) {
    auto& mine = threads[t];
    if (auto it = mine.find(scope); it != mine.end()) return it->second;
    auto it = process.find(scope);
    return it == process.end() ? nullptr : it->second;
  }
  // The thread's own change moves the list it resolves against: its own,
  // else the process's.
  template <typename Move>
  void MoveCurrent(int t, const std::string& scope, Move&& move) {
    List* slot = nullptr;
    if (auto it = threads[t].find(scope); it != threads[t].end()) {
      slot = &it->second;
    } else if (auto p = process.find(scope); p != process.end()) {
      slot = &p->second;
    }
    if (slot == nullptr || !*slot) return;
    auto after = std::make_shared<std::vector<int>>(**slot);
    move(*after);
    *slot = after;
  }
  void Deleted(int t, const std::string& scope, int id) {
    MoveCurrent(t, scope, [&](std::vector<int>& v) {
      if (auto it = std::find(v.begin(), v.end(), id); it != v.end()) v.erase(it);
    });
  }
  void Appended(int t, const std::string& scope, int id) {
    MoveCurrent(t, scope, [&](std::vector<int>& v) { v.push_back(id); });
  }
  void DropScope(const std::string& scope) {
    process.erase(scope);
    for (auto& [t, m] : threads) m.erase(scope);
  }
  void MoveScope(const std::string& from, const std::string& to) {
    auto move = [&](std::map<std::string, List>& m) {
      m.erase(to);
      if (auto it = m.find(from); it != m.end()) {
        List l = it->second;
        m.erase(it);
        m[to] = l;
      }
    };
    move(process);
    for (auto& [t, m] : threads) move(m);
  }
};

// Where an index of a caller reaches: the place (no list), a record id, or
// nothing (-1: past the told positions, negative).
struct Reach {
  enum Kind { kPlace, kId, kNothing } kind = kPlace;
  int value = 0;  // the place or the id
};
Reach Resolve(const List& list, int index) {
  if (index < 0) return {Reach::kNothing, 0};
  if (!list) return {Reach::kPlace, index};
  if (static_cast<size_t>(index) < list->size()) return {Reach::kId, (*list)[static_cast<size_t>(index)]};
  return {Reach::kNothing, 0};
}

class Workload {
 public:
  Workload(uint32_t seed, int hosts, int threads) : rng_(seed), hosts_(hosts), threads_(threads) {
    model_.domains.push_back({NextId(), "example.com", {{4, "example.com"}, {7, "-"}, {11, "0"}}, {}});
  }
  const Model& model() const { return model_; }
  const std::map<std::string, int>& calls() const { return calls_; }

  // The last call was not made after all (its process was killed, or its
  // server went, before it changed anything): the store and what each
  // host knows are as in `before`, a copy taken before that call. The
  // seed's sequence and the names handed out go on.
  void Revert(const Workload& before) {
    model_ = before.model_;
    hosts_model_ = before.hosts_model_;
    gone_domains_ = before.gone_domains_;
  }
  // Host `h` is a new process: it was told no positions and holds no
  // record.
  void Restarted(int h) { hosts_model_[h] = HostModel{}; }

  // The next call: the host and thread that make it, the command and the
  // answer it must give; the model is then as after the call.
  struct Call {
    int host;
    std::string command, answer;
  };
  Call Next() {
    for (;;) {
      const int h = Pick(hosts_);
      const int t = Pick(threads_);
      std::optional<std::pair<std::string, std::string>> c;
      switch (Pick(30)) {
        case 0:
        case 1: c = AddAccount(h, t); break;
        case 2: c = LookUpAccount(h, t); break;
        case 3: c = Pick(2) == 0 ? CountAccounts(h, t, false) : CountAccounts(h, t, true); break;
        case 4: c = ListingOfAccounts(h, t); break;
        case 5:
        case 6: c = LoadAccount(h, t); break;
        case 7:
        case 8:
        case 9: c = Set(h, 'u'); break;
        case 10:
        case 11:
        case 12: c = SaveAccount(h, t); break;
        case 13:
        case 14: c = DeleteAccount(h, t); break;
        case 15: c = Pick(2) == 0 ? AddDomain(h, t) : RenameDomain(h, t); break;
        case 16: c = Pick(2) == 0 ? LookUpDomain(h, t) : DeleteDomain(h, t); break;
        case 17: c = Pick(2) == 0 ? CountDomains(h, t) : ListingOfDomains(h, t); break;
        case 18: c = LoadDomain(h, t); break;
        case 19: c = Set(h, 'd'); break;
        case 20: c = SaveDomain(h, t); break;
        case 21: c = Pick(2) == 0 ? AddRemote(h, t) : CountRemotes(h, t); break;
        case 22: c = ListingOfRemotes(h, t); break;
        case 23: c = LoadRemote(h, t); break;
        case 24: c = Set(h, 'r'); break;
        case 25: c = SaveRemote(h, t); break;
        case 26: c = DeleteRemote(h, t); break;
        case 27: c = Pick(2) == 0 ? LoadDomain(h, t) : LoadRemote(h, t); break;
        case 28: c = DeleteAccountZero(h, t); break;
        case 29: c = Pick(2) == 0 ? SaveAccount(h, t) : ListingOfAccounts(h, t); break;
      }
      if (!c) continue;
      ++calls_[c->first.substr(0, c->first.find(' '))];
      const std::string command = t == 0 ? c->first : "on " + N(t) + " " + c->first;
      return {h, command, c->second};
    }
  }

 private:
  using Step = std::optional<std::pair<std::string, std::string>>;

  int Pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }
  int NextId() { return ++ids_; }
  std::string Fresh(const std::string& prefix) { return prefix + std::to_string(++serial_); }
  static std::string N(int n) { return std::to_string(n); }
  std::string Buf(char kind) { return std::string(1, kind) + "b" + N(Pick(3)); }
  static std::string Scope(const std::string& domain) { return "u:" + domain; }

  // A name used before and free now, now and then; else a fresh one.
  std::string Reused(std::vector<std::string>& used, const std::function<bool(const std::string&)>& free,
                     const std::string& prefix) {
    if (!used.empty() && Pick(3) == 0) {
      const std::string& name = used[static_cast<size_t>(Pick(static_cast<int>(used.size())))];
      if (free(name)) return name;
    }
    const std::string name = Fresh(prefix);
    used.push_back(name);
    return name;
  }

  // A domain of the store, now and then one that is gone.
  std::string SomeDomain() {
    if (!gone_domains_.empty() && Pick(10) == 0)
      return gone_domains_[static_cast<size_t>(Pick(static_cast<int>(gone_domains_.size())))];
    return model_.domains[static_cast<size_t>(Pick(static_cast<int>(model_.domains.size())))].name;
  }
  std::vector<Model::Rec>* AccountsOf(const std::string& domain) {
    const int d = model_.DomainAt(domain);
    return d < 0 ? nullptr : &model_.domains[static_cast<size_t>(d)].accounts;
  }
  // An index: mostly within what the caller was told (or the table now),
  // now and then 0 or one past the end.
  int SomeIndex(int h, int t, const std::string& scope, size_t count) {
    const List told = hosts_model_[h].Current(t, scope);
    const size_t n = told ? told->size() : count;
    if (Pick(8) == 0) return 0;
    return Pick(static_cast<int>(n) + 1);
  }
  // The position in `list` an index of host `h`'s thread `t` reaches; -1
  // when none.
  int Target(int h, int t, const std::string& scope, int index, const std::vector<Model::Rec>& list) {
    const Reach r = Resolve(hosts_model_[h].Current(t, scope), index);
    if (r.kind == Reach::kNothing) return -1;
    if (r.kind == Reach::kPlace) return r.value < static_cast<int>(list.size()) ? r.value : -1;
    return Model::ById(list, r.value);
  }
  int DomainTarget(int h, int t, int index) {
    const Reach r = Resolve(hosts_model_[h].Current(t, "d"), index);
    if (r.kind == Reach::kNothing) return -1;
    if (r.kind == Reach::kPlace) return r.value < static_cast<int>(model_.domains.size()) ? r.value : -1;
    return model_.DomainById(r.value);
  }
  // Whether `mailbox` is some account's mailbox name in any domain (a new
  // account with it would clash with that account's login and folder).
  bool MailboxTaken(const std::string& mailbox) const {
    for (const Model::Domain& d : model_.domains) {
      for (const Model::Rec& a : d.accounts) {
        if (a.mailbox == mailbox || a.f.at(3) == mailbox) return true;
      }
    }
    return false;
  }

  // A save of `buf`: the fields it changed since its base onto `rec`; the
  // buffer's base is then what it saved.
  static void Merge(HostModel::Buffer& buf, Fields& rec) {
    for (const auto& [f, v] : buf.cur) {
      if (buf.base.at(f) != v) rec[f] = v;
    }
    buf.base = buf.cur;
  }

  Step AddAccount(int h, int t) {
    const std::string d = SomeDomain();
    std::vector<Model::Rec>* list = AccountsOf(d);
    const std::string alias =
        Reused(aliases_, [&](const std::string& a) { return !MailboxTaken(a); }, "a");
    const std::string command = "uadd " + d + " " + alias;
    if (list == nullptr) return std::make_pair(command, "-1");
    const int id = NextId();
    list->push_back({id, {{3, alias}, {2, "-"}, {45, "-"}, {27, "0"}}, alias});
    hosts_model_[h].Appended(t, Scope(d), id);
    return std::make_pair(command, "0");
  }
  Step LookUpAccount(int h, int t) {
    const std::string d = SomeDomain();
    std::vector<Model::Rec>* list = AccountsOf(d);
    std::string alias = Fresh("nobody");
    if (list != nullptr && !list->empty() && Pick(5) > 0)
      alias = (*list)[static_cast<size_t>(Pick(static_cast<int>(list->size())))].f.at(3);
    const int at = list == nullptr ? -1 : Model::ByField(*list, 3, alias);
    if (at >= 0) hosts_model_[h].Tell(t, Scope(d), Model::Ids(*list));
    return std::make_pair("uindex " + d + " " + alias, N(at));
  }
  Step CountAccounts(int h, int t, bool listing) {
    const std::string d = SomeDomain();
    std::vector<Model::Rec>* list = AccountsOf(d);
    const std::string command = (listing ? "ulist " : "ucount ") + d;
    if (list == nullptr) return std::make_pair(command, listing ? "0" : "-1");
    hosts_model_[h].Tell(t, Scope(d), Model::Ids(*list));
    return std::make_pair(command, N(static_cast<int>(list->size())));
  }
  Step ListingOfAccounts(int h, int t) {
    const std::string d = SomeDomain();
    std::vector<Model::Rec>* list = AccountsOf(d);
    const std::string command = "ulisting " + d;
    if (list == nullptr) return std::make_pair(command, "-1");
    hosts_model_[h].Tell(t, Scope(d), Model::Ids(*list));
    std::string names;
    for (size_t i = 0; i < list->size(); ++i) names += (i == 0 ? "" : ",") + (*list)[i].f.at(3);
    return std::make_pair(command, N(static_cast<int>(list->size())) + (names.empty() ? "" : " " + names));
  }
  Step LoadAccount(int h, int t) {
    const std::string d = SomeDomain(), b = Buf('u');
    std::vector<Model::Rec>* list = AccountsOf(d);
    const int index = SomeIndex(h, t, Scope(d), list == nullptr ? 0 : list->size());
    const std::string command = "uload " + b + " " + d + " " + N(index);
    if (list == nullptr) return std::make_pair(command, "-1");
    const int at = Target(h, t, Scope(d), index, *list);
    if (at < 0) return std::make_pair(command, "-1");
    const Model::Rec& rec = (*list)[static_cast<size_t>(at)];
    hosts_model_[h].buffers[b] = {true, d, rec.id, rec.f, rec.f};
    return std::make_pair(command, "2848 " + rec.f.at(3));
  }
  Step Set(int h, char kind) {
    const std::string b = Buf(kind);
    HostModel::Buffer& buf = hosts_model_[h].buffers[b];
    if (!buf.loaded) return std::nullopt;
    const std::vector<int> ids = kind == 'u'   ? std::vector<int>{2, 45, 27, 3}
                                 : kind == 'd' ? std::vector<int>{7, 11}
                                               : std::vector<int>{225, 227, 224};
    // Renames (the last id) now and then.
    int id = ids[static_cast<size_t>(Pick(static_cast<int>(ids.size()) - (kind == 'd' ? 0 : 1)))];
    if (kind != 'd' && Pick(6) == 0) id = ids.back();
    const bool number = id == 27 || id == 11;
    std::string value = number ? N(1 + Pick(1000)) : Fresh("v");
    if (id == 3) value = Reused(aliases_, [](const std::string&) { return true; }, "a");
    if (id == 224) {
      // Remote names stay apart (the dump knows them by name): a rename
      // takes a fresh one, which adds may reuse once it is free.
      value = Fresh("r");
      remote_names_.push_back(value);
    }
    buf.cur[id] = value;
    return std::make_pair(std::string(1, kind) + "set " + b + " " + N(id) + " " + value, "0");
  }
  Step SaveAccount(int h, int t) {
    const std::string b = Buf('u');
    HostModel::Buffer& buf = hosts_model_[h].buffers[b];
    if (!buf.loaded) return std::nullopt;
    std::vector<Model::Rec>* list = AccountsOf(buf.domain);
    const int index = SomeIndex(h, t, Scope(buf.domain), list == nullptr ? 0 : list->size());
    const std::string command = "usave " + b + " " + buf.domain + " " + N(index);
    const int at = list == nullptr ? -1 : Model::ById(*list, buf.id);
    if (at < 0) return std::make_pair(command, "-1");
    Model::Rec& rec = (*list)[static_cast<size_t>(at)];
    // A new alias must be free in the domain: else the whole save is refused.
    if (buf.cur.at(3) != buf.base.at(3) && buf.cur.at(3) != rec.f.at(3) &&
        Model::ByField(*list, 3, buf.cur.at(3)) >= 0) {
      return std::make_pair(command, "-1");
    }
    Merge(buf, rec.f);
    return std::make_pair(command, "0");
  }
  Step DeleteAt(int h, int t, const std::string& d, int index) {
    std::vector<Model::Rec>* list = AccountsOf(d);
    const std::string command = "udel " + d + " " + N(index);
    const int at = list == nullptr ? -1 : Target(h, t, Scope(d), index, *list);
    if (at < 0) return std::make_pair(command, "-1");
    const int id = (*list)[static_cast<size_t>(at)].id;
    list->erase(list->begin() + at);
    hosts_model_[h].Deleted(t, Scope(d), id);
    return std::make_pair(command, "0");
  }
  Step DeleteAccount(int h, int t) {
    const std::string d = SomeDomain();
    std::vector<Model::Rec>* list = AccountsOf(d);
    return DeleteAt(h, t, d, SomeIndex(h, t, Scope(d), list == nullptr ? 0 : list->size()));
  }
  // "while the count is above 0: delete index 0", one step of it.
  Step DeleteAccountZero(int h, int t) { return DeleteAt(h, t, SomeDomain(), 0); }

  Step AddDomain(int h, int t) {
    const std::string name =
        Reused(domain_names_, [&](const std::string& n) { return model_.DomainAt(n + ".test") < 0; }, "d") + ".test";
    const int id = NextId();
    model_.domains.push_back({id, name, {{4, name}, {7, "-"}, {11, "0"}}, {}});
    std::erase(gone_domains_, name);
    hosts_model_[h].Appended(t, "d", id);
    return std::make_pair("dadd " + name, "0");
  }
  Step LookUpDomain(int h, int t) {
    const std::string name = SomeDomain();
    const int at = model_.DomainAt(name);
    if (at >= 0) hosts_model_[h].Tell(t, "d", model_.DomainIds());
    return std::make_pair("dindex " + name, N(at));
  }
  Step CountDomains(int h, int t) {
    hosts_model_[h].Tell(t, "d", model_.DomainIds());
    return std::make_pair(Pick(2) == 0 ? "dcount" : "dlist", N(static_cast<int>(model_.domains.size())));
  }
  Step ListingOfDomains(int h, int t) {
    hosts_model_[h].Tell(t, "d", model_.DomainIds());
    std::string names;
    for (size_t i = 0; i < model_.domains.size(); ++i) names += (i == 0 ? "" : ",") + model_.domains[i].name;
    return std::make_pair("dlisting", N(static_cast<int>(model_.domains.size())) + " " + names);
  }
  Step LoadDomain(int h, int t) {
    const std::string b = Buf('d');
    const int index = SomeIndex(h, t, "d", model_.domains.size());
    const std::string command = "dload " + b + " " + N(index);
    const Reach r = Resolve(hosts_model_[h].Current(t, "d"), index);
    const int at = DomainTarget(h, t, index);
    if (at < 0) {
      if (r.kind == Reach::kId) hosts_model_[h].domains_seen_gone.insert(r.value);
      return std::make_pair(command, "-3");
    }
    const Model::Domain& d = model_.domains[static_cast<size_t>(at)];
    hosts_model_[h].buffers[b] = {true, "", d.id, d.f, d.f};
    return std::make_pair(command, "913 " + d.f.at(4));
  }
  Step SaveDomain(int h, int t) {
    const std::string b = Buf('d');
    HostModel::Buffer& buf = hosts_model_[h].buffers[b];
    if (!buf.loaded) return std::nullopt;
    const std::string command = "dsave " + b + " " + N(SomeIndex(h, t, "d", 0));
    const int at = model_.DomainById(buf.id);
    if (at < 0) {
      // A domain this host saw go kept no copy: the save's base is not
      // known (-1); else the store finds it gone (-3).
      const bool seen = !hosts_model_[h].domains_seen_gone.insert(buf.id).second;
      return std::make_pair(command, seen ? "-1" : "-3");
    }
    Fields& rec = model_.domains[static_cast<size_t>(at)].f;
    Merge(buf, rec);
    return std::make_pair(command, "0");
  }
  Step DeleteDomain(int h, int t) {
    const int index = SomeIndex(h, t, "d", model_.domains.size());
    const Reach r = Resolve(hosts_model_[h].Current(t, "d"), index);
    const int at = DomainTarget(h, t, index);
    if (at == 0) return std::nullopt;  // the primary domain stays
    const std::string command = "ddel " + N(index);
    if (at < 0) {
      if (r.kind == Reach::kId) hosts_model_[h].domains_seen_gone.insert(r.value);
      return std::make_pair(command, "-3");
    }
    const std::string name = model_.domains[static_cast<size_t>(at)].name;
    const int id = model_.domains[static_cast<size_t>(at)].id;
    gone_domains_.push_back(name);
    model_.domains.erase(model_.domains.begin() + at);
    HostModel& host = hosts_model_[h];
    host.domains_seen_gone.insert(id);
    host.Deleted(t, "d", id);
    host.DropScope(Scope(name));  // what the host knew of its accounts goes
    return std::make_pair(command, "0");
  }
  Step RenameDomain(int h, int) {
    if (model_.domains.size() < 2) return std::nullopt;
    const size_t at = 1 + static_cast<size_t>(Pick(static_cast<int>(model_.domains.size()) - 1));
    const std::string from = model_.domains[at].name;
    const std::string to =
        Reused(domain_names_, [&](const std::string& n) { return model_.DomainAt(n + ".test") < 0; }, "d") + ".test";
    model_.domains[at].name = to;
    gone_domains_.push_back(from);
    std::erase(gone_domains_, to);
    hosts_model_[h].MoveScope(Scope(from), Scope(to));
    return std::make_pair("dren " + from + " " + to, "0");
  }

  Step AddRemote(int h, int t) {
    const std::string name =
        Reused(remote_names_, [&](const std::string& n) { return Model::ByField(model_.remotes, 224, n) < 0; }, "r");
    const int id = NextId();
    model_.remotes.push_back({id, {{224, name}, {225, "-"}, {227, "-"}}, ""});
    hosts_model_[h].Appended(t, "r", id);
    return std::make_pair("radd " + name, "0");
  }
  Step CountRemotes(int h, int t) {
    hosts_model_[h].Tell(t, "r", Model::Ids(model_.remotes));
    return std::make_pair("rcount", N(static_cast<int>(model_.remotes.size())));
  }
  Step ListingOfRemotes(int h, int t) {
    hosts_model_[h].Tell(t, "r", Model::Ids(model_.remotes));
    std::string names;
    for (size_t i = 0; i < model_.remotes.size(); ++i) names += (i == 0 ? "" : ",") + model_.remotes[i].f.at(224);
    return std::make_pair("rlisting", N(static_cast<int>(model_.remotes.size())) + (names.empty() ? "" : " " + names));
  }
  Step LoadRemote(int h, int t) {
    const std::string b = Buf('r');
    const int index = SomeIndex(h, t, "r", model_.remotes.size());
    const std::string command = "rload " + b + " " + N(index);
    const int at = Target(h, t, "r", index, model_.remotes);
    if (at < 0) return std::make_pair(command, "-1");
    const Model::Rec& rec = model_.remotes[static_cast<size_t>(at)];
    hosts_model_[h].buffers[b] = {true, "", rec.id, rec.f, rec.f};
    return std::make_pair(command, "1828 " + rec.f.at(224));
  }
  Step SaveRemote(int h, int t) {
    const std::string b = Buf('r');
    HostModel::Buffer& buf = hosts_model_[h].buffers[b];
    if (!buf.loaded) return std::nullopt;
    const std::string command = "rsave " + b + " " + N(SomeIndex(h, t, "r", 0));
    const int at = Model::ById(model_.remotes, buf.id);
    if (at < 0) return std::make_pair(command, "-1");
    Fields& rec = model_.remotes[static_cast<size_t>(at)].f;
    Merge(buf, rec);
    return std::make_pair(command, "0");
  }
  Step DeleteRemote(int h, int t) {
    const int index = SomeIndex(h, t, "r", model_.remotes.size());
    const std::string command = "rdel " + N(index);
    const int at = Target(h, t, "r", index, model_.remotes);
    if (at < 0) return std::make_pair(command, "-1");
    const int id = model_.remotes[static_cast<size_t>(at)].id;
    model_.remotes.erase(model_.remotes.begin() + at);
    hosts_model_[h].Deleted(t, "r", id);
    return std::make_pair(command, "0");
  }

  std::mt19937 rng_;
  int hosts_, threads_;
  Model model_;
  std::map<int, HostModel> hosts_model_;
  std::vector<std::string> gone_domains_;
  std::vector<std::string> aliases_, domain_names_, remote_names_;
  std::map<std::string, int> calls_;
  int serial_ = 0;
  int ids_ = 0;
};

int EnvCount(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

// What a dump shows against what the model holds (`want`, Model::Expected):
// a line for each difference. The fields the workload never changes are
// not compared.
std::vector<std::string> Differences(const std::map<std::string, std::string>& want,
                                     const std::map<std::string, std::string>& dump) {
  std::map<std::string, std::string> have;
  for (const auto& [key, value] : dump) {
    const bool skipped = key.rfind("AF ", 0) == 0 && (key.ends_with(" 69") || key.ends_with(" 70"));
    if (!skipped) have[key] = value;
  }
  std::vector<std::string> out;
  for (const auto& [key, value] : want) {
    auto it = have.find(key);
    if (it == have.end() || it->second != value) {
      out.push_back(key + ": got \"" + (it == have.end() ? "(none)" : it->second) + "\", want \"" + value + "\"");
    }
  }
  for (const auto& [key, value] : have) {
    if (want.count(key) == 0) out.push_back(key + " stored, not in the model");
  }
  return out;
}

// What the faults of the workload met.
struct FaultCounts {
  int kills = 0;           // hosts killed in the middle of a call
  int answered = 0;        //   the answer came before the kill
  int made = 0;            //   no answer, and the store shows the call made
  int not_made = 0;        //   no answer, the call not made
  int unchanged = 0;       //   no answer, a call that changes nothing
  int restarts = 0;        // PostgreSQL shut down or killed between calls
  int in_call = 0;         // PostgreSQL shut down or killed in the middle of a call
  int in_call_failed = 0;  //   the call did not answer as the model (it failed)
  void Add(const FaultCounts& o) {
    kills += o.kills, answered += o.answered, made += o.made, not_made += o.not_made, unchanged += o.unchanged;
    restarts += o.restarts, in_call += o.in_call, in_call_failed += o.in_call_failed;
  }
};

// One run of the workload on a new installation: `count` calls made by
// `hosts` processes of `threads` threads each, one at a time. One call in
// `kill_every` (on average) is cut by SIGKILL to its host at a random
// moment of it; given a server, one in `restart_every` meets a restart of
// the server: between calls (a fast shutdown or a crash, then a start),
// or at a random moment of the call. A cut call may have been made or
// not: the model takes the branch the store shows, and the store must
// show one of the two, read whole and hold no temporary file; every other
// call must answer as the model.
class FaultyRun {
 public:
  struct Options {
    int hosts = 1, threads = 1, count = 0, kill_every = 0, restart_every = 0;
    bool trace = false, kill_domain_changes = false;
  };
  FaultyRun(Store store, OwnServer* server, uint32_t seed, const Options& o)
      : inst_(store, server != nullptr ? server->connection() : ""),
        server_(server),
        w_(seed, o.hosts, o.threads),
        faults_(seed * 7919u + static_cast<uint32_t>(o.hosts)),
        o_(o),
        seed_(seed) {
    for (int h = 0; h < o.hosts; ++h) hosts_.push_back(std::make_unique<Host>(inst_));
  }

  // Runs the calls, then compares what is stored; false at the first call
  // the model cannot explain (reported).
  bool Run() {
    bool ok = true;
    for (n_ = 0; ok && n_ < o_.count; ++n_) {
      if (Roll(o_.kill_every)) {
        ok = KilledCall();
      } else if (server_ != nullptr && Roll(o_.restart_every)) {
        if (Roll(2)) {
          ok = RestartInCall();
        } else {
          ok = RestartBetweenCalls() && PlainCall();
        }
      } else {
        ok = PlainCall();
      }
    }
    hosts_.clear();
    for (const std::string& d : Differences(w_.model().Expected(), inst_.Dump(true))) Fails(d);
    for (const std::string& l : inst_.Leftovers()) Fails(l);
    return ok && wrong_fields_ == 0;
  }
  const Workload& workload() const { return w_; }
  const FaultCounts& faults() const { return counts_; }
  int agreed() const { return agreed_; }
  int wrong_answers() const { return wrong_answers_; }
  int wrong_fields() const { return wrong_fields_; }

 private:
  using Clock = std::chrono::steady_clock;

  bool Roll(int every) { return every > 0 && faults_() % static_cast<uint32_t>(every) == 0; }
  std::string Where(const Workload::Call& c) const {
    return "seed " + std::to_string(seed_) + " (" + std::to_string(o_.hosts) + "x" + std::to_string(o_.threads) +
           "), call " + std::to_string(n_) + ", host " + std::to_string(c.host) + ": " + c.command;
  }
  void Trace(const Workload::Call& c, const std::string& got, const char* what = "") const {
    if (o_.trace) std::printf("%d h%d %s = %s%s\n", n_, c.host, c.command.c_str(), got.c_str(), what);
  }
  bool Wrong(const Workload::Call& c, const std::string& got) {
    ++wrong_answers_;
    // What a new process finds stored then, to tell a wrong store from a
    // wrong view of it.
    std::string stored;
    for (const auto& [key, value] : inst_.Dump(true)) {
      if (key.rfind("O ", 0) == 0) stored += "\n  " + key + ": " + value;
    }
    ADD_FAILURE() << Where(c) << ": got \"" << got << "\", want \"" << c.answer << "\"; stored now:" << stored;
    return false;  // the model no longer holds
  }
  void Fails(const std::string& what) {
    ++wrong_fields_;
    ADD_FAILURE() << "seed " << seed_ << " (" << o_.hosts << "x" << o_.threads << "), after call " << n_ << ": "
                  << what;
  }

  // The command's kind ("uadd", "ddel"...), without the thread.
  static std::string Kind(const std::string& command) {
    size_t at = 0;
    if (command.rfind("on ", 0) == 0) at = command.find(' ', 3) + 1;
    return command.substr(at, command.find(' ', at) - at);
  }
  // A random moment within what a call of this kind took lately, from its
  // writing to its answer.
  Clock::duration SomeMoment(const std::string& command) {
    auto it = took_us_.find(Kind(command));
    const double us = it == took_us_.end() ? 500.0 : it->second;
    const double at = std::uniform_real_distribution<double>(0.0, 1.5 * us)(faults_);
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::micro>(at));
  }
  static void Pause(Clock::duration d) {
    // Sleeps shorter than the timer's slack are spun.
    const Clock::time_point end = Clock::now() + d;
    if (d > std::chrono::milliseconds(1)) std::this_thread::sleep_for(d - std::chrono::microseconds(200));
    while (Clock::now() < end) {
    }
  }

  bool PlainCall() { return Call(w_.Next()); }
  bool Call(const Workload::Call& c) {
    const Clock::time_point start = Clock::now();
    const std::string got = hosts_[static_cast<size_t>(c.host)]->Do(c.command);
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    double& avg = took_us_.try_emplace(Kind(c.command), us).first->second;
    avg = 0.8 * avg + 0.2 * us;
    Trace(c, got);
    if (got != c.answer) return Wrong(c, got);
    ++agreed_;
    return true;
  }

  // A new process in place of host `h` (the old one was killed or has
  // ended), once the server let the old one's connection go.
  void Replace(int h) {
    std::unique_ptr<Host>& host = hosts_[static_cast<size_t>(h)];
    if (server_ != nullptr) {
      const std::string sql = "SELECT count(*) FROM pg_stat_activity WHERE application_name = '" + host->name() + "'";
      host.reset();
      int wait = 0;
      for (; wait < 1000 && server_->Sql(sql) != "0\n"; ++wait) usleep(10000);
      if (wait == 1000) ADD_FAILURE() << "the server kept a connection of a host that is gone";
    }
    host = std::make_unique<Host>(inst_);
  }

  // The store after call `c`, which was made or, when `either`, may not
  // have been (`before`: the workload before it): the model takes the
  // branch the store shows; the store reads whole and holds no leftover
  // of a killed writer (the dump's Init has swept what they may leave).
  bool Settle(const Workload& before, const Workload::Call& c, bool either) {
    const auto dump = inst_.Dump(true);
    const std::vector<std::string> made = Differences(w_.model().Expected(), dump);
    const std::vector<std::string> not_made = Differences(before.model().Expected(), dump);
    if (o_.trace) {
      std::printf("  settled: %s; domains %s\n",
                  made.empty() ? (not_made.empty() ? "either" : "made") : (not_made.empty() ? "not made" : "neither"),
                  dump.count("O domains") != 0 ? dump.at("O domains").c_str() : "?");
    }
    bool ok = true;
    if (made.empty() && not_made.empty()) {
      counts_.unchanged += either ? 1 : 0;
    } else if (made.empty()) {
      counts_.made += either ? 1 : 0;
    } else if (either && not_made.empty()) {
      w_.Revert(before);
      ++counts_.not_made;
    } else {
      const std::vector<std::string>& nearest = either && not_made.size() < made.size() ? not_made : made;
      for (const std::string& d : nearest) Fails(c.command + (either ? " (made or not)" : " (made)") + ": " + d);
      ok = false;
    }
    for (const std::string& l : inst_.Leftovers()) {
      Fails(c.command + ": " + l);
      ok = false;
    }
    return ok;
  }

  // Whether a call of this kind changes what is stored.
  static bool Changes(const Workload::Call& c) {
    static const std::set<std::string> kChanging = {"uadd", "usave", "udel", "dadd", "dsave",
                                                    "ddel", "dren",  "radd", "rsave", "rdel"};
    return kChanging.count(Kind(c.command)) != 0;
  }

  // Adding, deleting and renaming a domain take several steps (the
  // configuration folder, the database in storage mode 2, the stored
  // table), and a process killed between two of them leaves them
  // disagreeing (a renamed folder that the table still names by its old
  // name); so does a server that went after it took the change and before
  // it answered. Nothing finishes or undoes such a change yet, so these
  // calls are not cut by a kill or a restart unless o_.kill_domain_changes.
  bool Spared(const Workload::Call& c) const {
    static const std::set<std::string> kDomainChanges = {"dadd", "ddel", "dren"};
    return !o_.kill_domain_changes && kDomainChanges.count(Kind(c.command)) != 0;
  }

  // The host of the next call is killed at a random moment of it (of a
  // call that changes nothing only one time in four: a kill there tells
  // less).
  bool KilledCall() {
    const Workload before = w_;
    const Workload::Call c = w_.Next();
    if (!Changes(c) && !Roll(4)) return Call(c);
    if (Spared(c)) return Call(c);
    Host& host = *hosts_[static_cast<size_t>(c.host)];
    host.Send(c.command);
    Pause(SomeMoment(c.command));
    const std::optional<std::string> got = host.Kill();
    ++counts_.kills;
    Trace(c, got.value_or("(killed)"), " [kill]");
    Replace(c.host);
    bool ok = true;
    if (got) {
      ++counts_.answered;
      if (*got != c.answer) return Wrong(c, *got);
      ++agreed_;
      ok = Settle(before, c, false);
    } else {
      ok = Settle(before, c, true);
    }
    w_.Restarted(c.host);  // after Settle, which may take the host's view back
    return ok;
  }

  // The server goes (a fast shutdown or a crash) while no call runs, and
  // starts again: every host's next call finds its connection gone, and
  // must answer as the model.
  bool RestartBetweenCalls() {
    ++counts_.restarts;
    if (o_.trace) std::printf("%d [restart between calls]\n", n_);
    const bool stopped = Roll(2) ? server_->Kill() : server_->Halt();
    return stopped && server_->Resume();
  }

  // The server goes at a random moment of the next call and starts again.
  // A call that answers as the model was made whole; one that fails may
  // have been made or not, and its caller's view (positions told, records
  // held) is no longer the model's: a new process takes its place.
  bool RestartInCall() {
    const Workload before = w_;
    const Workload::Call c = w_.Next();
    if (Spared(c)) return Call(c);
    Host& host = *hosts_[static_cast<size_t>(c.host)];
    host.Send(c.command);
    Pause(SomeMoment(c.command));
    if (!server_->Signal(Roll(2) ? SIGKILL : SIGINT) || !server_->Resume()) return false;
    const std::string got = host.Answer();
    ++counts_.in_call;
    Trace(c, got, " [restart in the call]");
    const bool as_model = got == c.answer;
    // A failure that is also the model's answer (a look-up of a name that is
    // gone) may have told its caller less than the model's: that caller
    // goes too.
    const bool replace = !as_model || got.starts_with("-");
    if (!as_model) ++counts_.in_call_failed;
    if (as_model) ++agreed_;
    if (replace) Replace(c.host);
    const bool ok = Settle(before, c, !as_model);
    if (replace) w_.Restarted(c.host);
    return ok;
  }

  Installation inst_;
  OwnServer* server_;
  Workload w_;
  std::mt19937 faults_;
  Options o_;
  uint32_t seed_;
  std::vector<std::unique_ptr<Host>> hosts_;
  std::map<std::string, double> took_us_;  // what each kind of call took lately, in microseconds
  FaultCounts counts_;
  int n_ = 0, agreed_ = 0, wrong_answers_ = 0, wrong_fields_ = 0;
};

// Hosts started together (several processes, each calling from several
// threads) make random calls, one at a time in the order the seed decides:
// counts and listings by index, look-ups, loads, changes, saves, renames
// (names reused), deletes by index (index 0 among them) and adds of
// accounts, domains and remote accounts. Each answer and the final state
// must be the model's, which applies each call to the positions its
// caller (host and thread) was told. A misdirected or lost change shows as
// a wrong answer or a wrong field, a wrong listing as a wrong answer.
// Hosts are killed in the middle of calls, and in PostgreSQL the server
// (one of this test's own) restarts between calls and in the middle of
// them (FaultyRun).
//
// The default run is short (a few seconds of faults per store).
// MAILSUITE_IDENTITY_LONG=1 makes a long one (10 seeds of 5000 calls, a
// kill every 25 calls, a restart every 100: minutes in the files and
// SQLite, over an hour in PostgreSQL), longer than ctest lets a test run:
// run the test program itself, for PostgreSQL after
// "tests/pg_peer.sh start build/pg_peer.state". Each setting on its own:
// MAILSUITE_IDENTITY_RUNS the number of seeds (1), MAILSUITE_IDENTITY_CALLS
// the calls of each (500, PostgreSQL 300), MAILSUITE_IDENTITY_KILL_EVERY
// and MAILSUITE_IDENTITY_RESTART_EVERY one call in how many is cut by a
// kill (40, PostgreSQL 60) or meets a restart (300);
// MAILSUITE_IDENTITY_KILL_DOMAIN_CHANGES=1 cuts domain adds, deletes and
// renames too (see FaultyRun::Spared); MAILSUITE_IDENTITY_TRACE prints
// every call.
TEST_P(RecordIdentityTest, ARandomWorkloadOfHostsAndThreadsAgreesWithTheModel) {
  const bool pg = GetParam() == Store::kPostgres;
  const bool long_run = std::getenv("MAILSUITE_IDENTITY_LONG") != nullptr;
  const int runs = EnvCount("MAILSUITE_IDENTITY_RUNS", long_run ? 10 : 1);
  FaultyRun::Options o;
  o.count = EnvCount("MAILSUITE_IDENTITY_CALLS", long_run ? 5000 : pg ? 300 : 500);
  o.kill_every = EnvCount("MAILSUITE_IDENTITY_KILL_EVERY", long_run ? 25 : pg ? 60 : 40);
  o.restart_every = pg ? EnvCount("MAILSUITE_IDENTITY_RESTART_EVERY", long_run ? 100 : 300) : 0;
  o.kill_domain_changes = std::getenv("MAILSUITE_IDENTITY_KILL_DOMAIN_CHANGES") != nullptr;
  o.trace = std::getenv("MAILSUITE_IDENTITY_TRACE") != nullptr;
  std::unique_ptr<OwnServer> server;
  if (pg) {
    server = std::make_unique<OwnServer>();
    std::string why;
    bool missing = false;
    if (!server->Start(&why, &missing)) {
      if (missing && !account_db_peer::InCi()) GTEST_SKIP() << why;
      FAIL() << why;
    }
  }
  FaultCounts faults;
  int agreed = 0, wrong_answers = 0, wrong_fields = 0;
  for (int run = 0; run < runs; ++run) {
    // Four processes of two threads, then one process of four threads.
    for (const auto& [hosts, threads] : {std::pair{4, 2}, std::pair{1, 4}}) {
      const uint32_t seed = 99 + static_cast<uint32_t>(run);
      o.hosts = hosts;
      o.threads = threads;
      FaultyRun r(GetParam(), server.get(), seed, o);
      (void)r.Run();
      agreed += r.agreed();
      wrong_answers += r.wrong_answers();
      wrong_fields += r.wrong_fields();
      faults.Add(r.faults());
      std::string kinds;
      for (const auto& [name, n] : r.workload().calls()) kinds += " " + name + "=" + std::to_string(n);
      std::printf("workload (%s, %dx%d) seed %u:%s\n", account_db_peer::StoreName(GetParam()), hosts, threads, seed,
                  kinds.c_str());
    }
  }
  std::printf(
      "workload (%s): %d calls agreed; %d kills in a call (%d answered first; of the others %d made, %d not made, "
      "%d changed nothing); %d server restarts between calls, %d in a call (%d of those calls failed); %d answers "
      "and %d stored fields or files differed\n",
      account_db_peer::StoreName(GetParam()), agreed, faults.kills, faults.answered, faults.made, faults.not_made,
      faults.unchanged, faults.restarts, faults.in_call, faults.in_call_failed, wrong_answers, wrong_fields);
}

INSTANTIATE_TEST_SUITE_P(Stores, RecordIdentityTest, ::testing::Values(Store::kFile, Store::kSqlite, Store::kPostgres),
                         StoreLabel);

}  // namespace
