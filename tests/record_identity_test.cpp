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
// A random mixed workload of four hosts (adds, look-ups, listings, loads,
// changes, saves, renames and deletes of accounts, domains and remote
// accounts), one call at a time in an order the seed decides, is replayed
// against a model of what each call must do: every answer and the final
// state must agree. MAILSUITE_IDENTITY_RUNS sets the number of seeds (1 by
// default) and MAILSUITE_IDENTITY_CALLS the calls per run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/test_support.h"
#include "tests/account_db_peer.h"
#include "tests/piped_child.h"
#include "tests/run_capture.h"

namespace {

using account_db_peer::Store;

// An installation with example.com on `store`.
class Installation {
 public:
  explicit Installation(Store store) : db_(store) {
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
  // lines ("AF domain alias id", "DF name id", "RF name id") to the value.
  std::map<std::string, std::string> Dump() const {
    std::string out;
    EXPECT_EQ(RunCapturing({MAILSUITE_IDENTITY_HOST, install_, "dump"}, &out), 0) << out;
    std::map<std::string, std::string> state;
    size_t at = 0;
    while (at < out.size()) {
      size_t end = out.find('\n', at);
      if (end == std::string::npos) end = out.size();
      const std::string line = out.substr(at, end - at);
      at = end + 1;
      const int fields = line.rfind("AF ", 0) == 0 ? 4 : line.rfind("DF ", 0) == 0 || line.rfind("RF ", 0) == 0 ? 3 : 0;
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

// A host running the commands of tests/record_identity_host.
class Host {
 public:
  explicit Host(const Installation& inst) {
    EXPECT_TRUE(child_.Start({MAILSUITE_IDENTITY_HOST, inst.path(), "script"}));
    std::string line;
    EXPECT_TRUE(child_.ReadLine(line, 120000) && line == "READY") << line;
  }
  ~Host() {
    (void)child_.Write("quit\n");
    EXPECT_EQ(child_.Wait(), 0);
  }
  // The answer to `command` without its "= ".
  std::string Do(const std::string& command) {
    Send(command);
    return Answer();
  }
  // Its number.
  int N(const std::string& command) { return std::atoi(Do(command).c_str()); }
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
};

std::string StoreLabel(const ::testing::TestParamInfo<Store>& info) {
  return account_db_peer::StoreName(info.param);
}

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
    for (const char* alias : {"alice", "bob", "carol", "dave"}) EXPECT_EQ(h.Do(std::string("uadd example.com ") + alias), "0");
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
};

// A host loads carol for a page, then loads her again, sets her forward
// address to y and saves, loads again and sets it back to x: x is stored
// (the base of the second save is the copy its own load gave). The
// control sets a third value.
TEST_P(RecordIdentityTest, APageLoadDoesNotHideASetBack) {
  for (const char* last : {"z@example.com", "x@example.com"}) {
    auto inst = People();
    Host h(*inst);
    ASSERT_EQ(h.N("uindex example.com carol"), 2);
    ASSERT_EQ(h.Do("uload c example.com 2"), "2848 carol");
    ASSERT_EQ(h.Do("uset c 45 x@example.com"), "0");
    ASSERT_EQ(h.Do("usave c example.com 2"), "0");
    ASSERT_EQ(h.Do("uload page example.com 2"), "2848 carol");
    ASSERT_EQ(h.Do("uload e example.com 2"), "2848 carol");
    ASSERT_EQ(h.Do("uset e 45 y@example.com"), "0");
    ASSERT_EQ(h.Do("usave e example.com 2"), "0");
    ASSERT_EQ(h.Do("uload e example.com 2"), "2848 carol");
    ASSERT_EQ(h.Do(std::string("uset e 45 ") + last), "0");
    ASSERT_EQ(h.Do("usave e example.com 2"), "0");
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
      EXPECT_EQ(h.N("get r " + std::to_string(theirs)), last[theirs]) << what << ", turn " << turn << ": the other's bit";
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
    ASSERT_EQ(h.N("uindex example.com carol"), 2);
    ASSERT_EQ(h.Do("on 2 uload b example.com 2"), "2848 carol");
    ASSERT_EQ(h.Do("on 1 uload a example.com 2"), "2848 carol");
    ASSERT_EQ(h.Do("on 1 uset a 45 new@example.com"), "0");
    ASSERT_EQ(h.Do("on 1 usetn a 27 500"), "0");
    ASSERT_EQ(h.Do("on 1 usave a example.com 2"), "0");
    ASSERT_EQ(h.Do("on 2 uset b 2 Carol"), "0");
    if (same_forward) {
      ASSERT_EQ(h.Do("on 2 uset b 45 new@example.com"), "0");
    }
    ASSERT_EQ(h.Do("on 2 usave b example.com 2"), "0");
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
    ASSERT_EQ(h.N("uindex example.com carol"), 2);
    ASSERT_EQ(h.Do("uload a example.com 2"), "2848 carol");
    ASSERT_EQ(h.Do("uset a 45 y@example.com"), "0");
    ASSERT_EQ(h.Do("usave a example.com 2"), "0");
    ASSERT_EQ(h.Do("uload b example.com 2"), "2848 carol");
    if (second) {
      ASSERT_EQ(h.Do("uset a 45 z@example.com"), "0");
      ASSERT_EQ(h.Do("usave a example.com 2"), "0");
    }
    ASSERT_EQ(h.Do("uset b 2 Carol"), "0");
    ASSERT_EQ(h.Do("usave b example.com 2"), "0");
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
    const int index = h.N("uindex example.com carol");
    ASSERT_EQ(index, 2);
    ASSERT_EQ(other.N("uindex example.com alice"), 0);
    ASSERT_EQ(other.Do("udel example.com 0"), "0");
    const std::string at = std::to_string(fresh ? h.N("uindex example.com carol") : index);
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
    const int index = h.N("uindex example.com carol");
    ASSERT_EQ(h.Do("uloads example.com 4 " + std::to_string(3 + kOthers)), "0");
    ASSERT_EQ(other.Do("udel example.com 0"), "0");
    const std::string at = std::to_string(fresh ? h.N("uindex example.com carol") : index);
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
    const int index = h.N("dindex c.test");
    ASSERT_EQ(index, 3);
    ASSERT_EQ(other.Do("ddel " + std::to_string(other.N("dindex a.test"))), "0");
    const std::string at = std::to_string(fresh ? h.N("dindex c.test") : index);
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
    const int index = h.N("dindex c.test");
    ASSERT_EQ(h.Do("dload x " + std::to_string(index)), "913 c.test");
    ASSERT_EQ(other.Do("ddel " + std::to_string(other.N("dindex a.test"))), "0");
    const std::string at = std::to_string(fresh ? h.N("dindex c.test") : index);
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

INSTANTIATE_TEST_SUITE_P(Stores, RecordIdentityTest,
                         ::testing::Values(Store::kFile, Store::kSqlite, Store::kPostgres), StoreLabel);

}  // namespace
