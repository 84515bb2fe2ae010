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
// default) and MAILSUITE_IDENTITY_CALLS the calls per run;
// MAILSUITE_IDENTITY_TRACE prints every call.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/string_unit.h"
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
    std::vector<std::string> lines;
    (void)base::SplitString(out, '\n', lines, /*trim_items=*/false);
    for (const std::string& line : lines) {
      if (line.empty()) continue;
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
// The random mixed workload

using Fields = std::map<int, std::string>;

// What must be stored. An account's fields hold its alias (3), full name
// (2), forward address (45) and size limit (27); a domain's its record's
// name text (4, the name it was added with), 7 and 11; a remote account's
// its name (224), 225 and 227. Names are never used twice in a run, so a
// name is one record.
struct Model {
  struct Domain {
    std::string name;
    Fields f;
    std::vector<Fields> accounts;
  };
  std::vector<Domain> domains;
  std::vector<Fields> remotes;

  int DomainAt(const std::string& name) const {
    for (size_t i = 0; i < domains.size(); ++i) {
      if (domains[i].name == name) return static_cast<int>(i);
    }
    return -1;
  }
  static int At(const std::vector<Fields>& list, int id, const std::string& value) {
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i].at(id) == value) return static_cast<int>(i);
    }
    return -1;
  }
  // What `dump` must print, field lines by key.
  std::map<std::string, std::string> Expected() const {
    std::map<std::string, std::string> out;
    for (const Domain& d : domains) {
      out["D " + d.name] = "";
      for (const auto& [id, v] : d.f) out["DF " + d.name + " " + std::to_string(id)] = v;
      for (const Fields& a : d.accounts) {
        out["A " + d.name + " " + a.at(3)] = "";
        for (const int id : {2, 45, 27}) out["AF " + d.name + " " + a.at(3) + " " + std::to_string(id)] = a.at(id);
      }
    }
    for (const Fields& r : remotes) {
      out["R " + r.at(224)] = "";
      for (const int id : {225, 227}) out["RF " + r.at(224) + " " + std::to_string(id)] = r.at(id);
    }
    return out;
  }
};

// What one host knows: the record each index it handed out names (by
// scope: "u:DOMAIN", "d", "r") and its record buffers.
struct HostModel {
  struct Buffer {
    bool loaded = false;
    std::string domain;    // accounts: the domain it was loaded from
    std::string identity;  // the record it is a copy of
    Fields base, cur;      // the copy (or what it saved last) and the caller's record
  };
  std::map<std::string, std::map<int, std::string>> names;
  std::map<std::string, Buffer> buffers;

  // The host saved a new name of `from` (a change it made itself).
  void Renamed(char kind, const std::string& from, const std::string& to) {
    for (auto& [scope, at] : names) {
      if (scope[0] != kind) continue;
      for (auto& [index, identity] : at) {
        if (identity == from) identity = to;
      }
    }
    for (auto& [name, b] : buffers) {
      if (name[0] == kind && b.identity == from) b.identity = to;
    }
  }
};

class Workload {
 public:
  Workload(uint32_t seed, int hosts) : rng_(seed), hosts_(hosts) {
    model_.domains.push_back({"example.com", {{4, "example.com"}, {7, "-"}, {11, "0"}}, {}});
  }
  const Model& model() const { return model_; }
  const std::map<std::string, int>& calls() const { return calls_; }

  // The next call: the host that makes it, the command and the answer it
  // must give; the model is then as after the call.
  struct Call {
    int host;
    std::string command, answer;
  };
  Call Next() {
    for (;;) {
      const int h = Pick(hosts_);
      std::optional<std::pair<std::string, std::string>> c;
      switch (Pick(24)) {
        case 0:
        case 1: c = AddAccount(); break;
        case 2: c = LookUpAccount(h); break;
        case 3: c = ListAccounts(h); break;
        case 4:
        case 5: c = LoadAccount(h); break;
        case 6:
        case 7:
        case 8: c = Set(h, 'u'); break;
        case 9:
        case 10:
        case 11: c = SaveAccount(h); break;
        case 12: c = DeleteAccount(h); break;
        case 13: c = Pick(2) == 0 ? AddDomain() : RenameDomain(h); break;
        case 14: c = Pick(2) == 0 ? LookUpDomain(h) : DeleteDomain(h); break;
        case 15: c = LoadDomain(h); break;
        case 16: c = Set(h, 'd'); break;
        case 17: c = SaveDomain(h); break;
        case 18: c = Pick(2) == 0 ? AddRemote() : ListRemotes(h); break;
        case 19: c = LoadRemote(h); break;
        case 20: c = Set(h, 'r'); break;
        case 21: c = SaveRemote(h); break;
        case 22: c = DeleteRemote(h); break;
        case 23: c = Pick(2) == 0 ? LoadDomain(h) : LoadRemote(h); break;
      }
      if (!c) continue;
      ++calls_[c->first.substr(0, c->first.find(' '))];
      return {h, c->first, c->second};
    }
  }

 private:
  using Step = std::optional<std::pair<std::string, std::string>>;

  int Pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }
  std::string Fresh(const std::string& prefix) { return prefix + std::to_string(++serial_); }
  static std::string N(int n) { return std::to_string(n); }
  std::string Buf(char kind) { return std::string(1, kind) + "b" + N(Pick(3)); }

  // A domain of the store, now and then one that is gone.
  std::string SomeDomain() {
    if (!gone_domains_.empty() && Pick(10) == 0)
      return gone_domains_[static_cast<size_t>(Pick(static_cast<int>(gone_domains_.size())))];
    return model_.domains[static_cast<size_t>(Pick(static_cast<int>(model_.domains.size())))].name;
  }
  // An index of `scope`: mostly one the host handed out, else a place
  // (one past the end included).
  int SomeIndex(int h, const std::string& scope, size_t count) {
    const auto& named = hosts_model_[h].names[scope];
    if (!named.empty() && Pick(10) < 6) {
      auto it = named.begin();
      std::advance(it, Pick(static_cast<int>(named.size())));
      return it->first;
    }
    return Pick(static_cast<int>(count) + 1);
  }
  std::vector<Fields>* AccountsOf(const std::string& domain) {
    const int d = model_.DomainAt(domain);
    return d < 0 ? nullptr : &model_.domains[static_cast<size_t>(d)].accounts;
  }
  // The record an index names for host `h` (-1: gone), or the place when it
  // names none; -2 when neither is a record.
  int Target(int h, const std::string& scope, int index, const std::vector<Fields>& list, int id) {
    auto& named = hosts_model_[h].names[scope];
    if (auto it = named.find(index); it != named.end()) return Model::At(list, id, it->second);
    return index < static_cast<int>(list.size()) ? index : -2;
  }

  Step AddAccount() {
    const std::string d = SomeDomain(), alias = Fresh("a");
    std::vector<Fields>* list = AccountsOf(d);
    if (list != nullptr) list->push_back({{3, alias}, {2, "-"}, {45, "-"}, {27, "0"}});
    return std::make_pair("uadd " + d + " " + alias, list != nullptr ? "0" : "-1");
  }
  Step LookUpAccount(int h) {
    const std::string d = SomeDomain();
    std::vector<Fields>* list = AccountsOf(d);
    std::string alias = Fresh("nobody");
    if (list != nullptr && !list->empty() && Pick(5) > 0)
      alias = (*list)[static_cast<size_t>(Pick(static_cast<int>(list->size())))].at(3);
    const int at = list == nullptr ? -1 : Model::At(*list, 3, alias);
    if (at >= 0) hosts_model_[h].names["u:" + d][at] = alias;
    return std::make_pair("uindex " + d + " " + alias, N(at));
  }
  Step ListAccounts(int h) {
    const std::string d = SomeDomain();
    std::vector<Fields>* list = AccountsOf(d);
    if (list == nullptr) return std::make_pair("ulist " + d, "0");
    for (size_t i = 0; i < list->size(); ++i) hosts_model_[h].names["u:" + d][static_cast<int>(i)] = (*list)[i].at(3);
    return std::make_pair("ulist " + d, N(static_cast<int>(list->size())));
  }
  Step LoadAccount(int h) {
    const std::string d = SomeDomain(), b = Buf('u');
    std::vector<Fields>* list = AccountsOf(d);
    const int index = SomeIndex(h, "u:" + d, list == nullptr ? 0 : list->size());
    const std::string command = "uload " + b + " " + d + " " + N(index);
    if (list == nullptr) return std::make_pair(command, "-1");
    const int at = Target(h, "u:" + d, index, *list, 3);
    if (at < 0) return std::make_pair(command, "-1");
    const Fields& rec = (*list)[static_cast<size_t>(at)];
    hosts_model_[h].names["u:" + d].emplace(index, rec.at(3));
    hosts_model_[h].buffers[b] = {true, d, rec.at(3), rec, rec};
    return std::make_pair(command, "2848 " + rec.at(3));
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
    if (kind != 'd' && Pick(10) == 0) id = ids.back();
    const bool number = id == 27 || id == 11;
    const std::string value = number ? N(1 + Pick(1000)) : id == 3 ? Fresh("a") : id == 224 ? Fresh("r") : Fresh("v");
    buf.cur[id] = value;
    return std::make_pair(std::string(1, kind) + "set " + b + " " + N(id) + " " + value, "0");
  }
  // A save of a loaded buffer: the record it is a copy of, with the
  // fields changed since its base; `fail` answers when it is gone.
  std::string Merge(int h, HostModel::Buffer& buf, std::vector<Fields>* list, int id, char kind, const char* fail) {
    const int at = list == nullptr ? -1 : Model::At(*list, id, buf.identity);
    if (at < 0) return fail;
    Fields& rec = (*list)[static_cast<size_t>(at)];
    for (const auto& [f, v] : buf.cur) {
      if (buf.base.at(f) != v) rec[f] = v;
    }
    const std::string from = buf.identity;
    const bool renamed = kind != 'd' && buf.cur.at(id) != buf.base.at(id);
    buf.base = buf.cur;
    if (renamed) hosts_model_[h].Renamed(kind, from, rec.at(id));
    return "0";
  }
  Step SaveAccount(int h) {
    const std::string b = Buf('u');
    HostModel::Buffer& buf = hosts_model_[h].buffers[b];
    if (!buf.loaded) return std::nullopt;
    const int index = SomeIndex(h, "u:" + buf.domain, 0);
    const std::string command = "usave " + b + " " + buf.domain + " " + N(index);
    return std::make_pair(command, Merge(h, buf, AccountsOf(buf.domain), 3, 'u', "-1"));
  }
  Step DeleteAccount(int h) {
    const std::string d = SomeDomain();
    std::vector<Fields>* list = AccountsOf(d);
    const int index = SomeIndex(h, "u:" + d, list == nullptr ? 0 : list->size());
    const std::string command = "udel " + d + " " + N(index);
    const int at = list == nullptr ? -1 : Target(h, "u:" + d, index, *list, 3);
    if (at < 0) return std::make_pair(command, "-1");
    list->erase(list->begin() + at);
    return std::make_pair(command, "0");
  }

  Step AddDomain() {
    const std::string name = Fresh("d") + ".test";
    model_.domains.push_back({name, {{4, name}, {7, "-"}, {11, "0"}}, {}});
    return std::make_pair("dadd " + name, "0");
  }
  // The domains as a list of records by name (field 0 here).
  std::vector<Fields> DomainNames() const {
    std::vector<Fields> out;
    for (const Model::Domain& d : model_.domains) out.push_back({{0, d.name}});
    return out;
  }
  Step LookUpDomain(int h) {
    const std::string name = SomeDomain();
    const int at = model_.DomainAt(name);
    if (at >= 0) hosts_model_[h].names["d"][at] = name;
    return std::make_pair("dindex " + name, N(at));
  }
  Step LoadDomain(int h) {
    const std::string b = Buf('d');
    const int index = SomeIndex(h, "d", model_.domains.size());
    const std::string command = "dload " + b + " " + N(index);
    const int at = Target(h, "d", index, DomainNames(), 0);
    if (at < 0) return std::make_pair(command, "-3");
    const Model::Domain& d = model_.domains[static_cast<size_t>(at)];
    hosts_model_[h].names["d"].emplace(index, d.name);
    hosts_model_[h].buffers[b] = {true, "", d.name, d.f, d.f};
    return std::make_pair(command, "913 " + d.f.at(4));
  }
  Step SaveDomain(int h) {
    const std::string b = Buf('d');
    HostModel::Buffer& buf = hosts_model_[h].buffers[b];
    if (!buf.loaded) return std::nullopt;
    const std::string command = "dsave " + b + " " + N(SomeIndex(h, "d", 0));
    const int at = model_.DomainAt(buf.identity);
    if (at < 0) return std::make_pair(command, "-3");
    Fields& rec = model_.domains[static_cast<size_t>(at)].f;
    for (const auto& [f, v] : buf.cur) {
      if (buf.base.at(f) != v) rec[f] = v;
    }
    buf.base = buf.cur;
    return std::make_pair(command, "0");
  }
  // The domain an index of host `h` reaches (-1 none), never the primary.
  int DomainTarget(int h, int index) {
    const int at = Target(h, "d", index, DomainNames(), 0);
    return at == 0 ? -2 : at;
  }
  Step DeleteDomain(int h) {
    const int index = SomeIndex(h, "d", model_.domains.size());
    const int at = DomainTarget(h, index);
    if (at == -2) return std::nullopt;  // the primary domain stays
    const std::string command = "ddel " + N(index);
    if (at < 0) return std::make_pair(command, "-3");
    gone_domains_.push_back(model_.domains[static_cast<size_t>(at)].name);
    const std::string name = model_.domains[static_cast<size_t>(at)].name;
    model_.domains.erase(model_.domains.begin() + at);
    hosts_model_[h].names.erase("u:" + name);  // the host drops what it knew of its accounts
    return std::make_pair(command, "0");
  }
  Step RenameDomain(int h) {
    if (model_.domains.size() < 2) return std::nullopt;
    const size_t at = 1 + static_cast<size_t>(Pick(static_cast<int>(model_.domains.size()) - 1));
    const std::string from = model_.domains[at].name, to = Fresh("d") + ".test";
    model_.domains[at].name = to;
    gone_domains_.push_back(from);
    HostModel& host = hosts_model_[h];
    host.Renamed('d', from, to);
    if (auto it = host.names.find("u:" + from); it != host.names.end()) {
      host.names["u:" + to] = it->second;
      host.names.erase("u:" + from);
    }
    return std::make_pair("dren " + from + " " + to, "0");
  }

  Step AddRemote() {
    const std::string name = Fresh("r");
    model_.remotes.push_back({{224, name}, {225, "-"}, {227, "-"}});
    return std::make_pair("radd " + name, "0");
  }
  Step ListRemotes(int h) {
    for (size_t i = 0; i < model_.remotes.size(); ++i)
      hosts_model_[h].names["r"][static_cast<int>(i)] = model_.remotes[i].at(224);
    return std::make_pair("rcount", N(static_cast<int>(model_.remotes.size())));
  }
  Step LoadRemote(int h) {
    const std::string b = Buf('r');
    const int index = SomeIndex(h, "r", model_.remotes.size());
    const std::string command = "rload " + b + " " + N(index);
    const int at = Target(h, "r", index, model_.remotes, 224);
    if (at < 0) return std::make_pair(command, "-1");
    const Fields& rec = model_.remotes[static_cast<size_t>(at)];
    hosts_model_[h].names["r"].emplace(index, rec.at(224));
    hosts_model_[h].buffers[b] = {true, "", rec.at(224), rec, rec};
    return std::make_pair(command, "1828 " + rec.at(224));
  }
  Step SaveRemote(int h) {
    const std::string b = Buf('r');
    HostModel::Buffer& buf = hosts_model_[h].buffers[b];
    if (!buf.loaded) return std::nullopt;
    const std::string command = "rsave " + b + " " + N(SomeIndex(h, "r", 0));
    return std::make_pair(command, Merge(h, buf, &model_.remotes, 224, 'r', "-1"));
  }
  Step DeleteRemote(int h) {
    const int index = SomeIndex(h, "r", model_.remotes.size());
    const std::string command = "rdel " + N(index);
    const int at = Target(h, "r", index, model_.remotes, 224);
    if (at < 0) return std::make_pair(command, "-1");
    model_.remotes.erase(model_.remotes.begin() + at);
    return std::make_pair(command, "0");
  }

  std::mt19937 rng_;
  int hosts_;
  Model model_;
  std::map<int, HostModel> hosts_model_;
  std::vector<std::string> gone_domains_;
  std::map<std::string, int> calls_;
  int serial_ = 0;
};

int EnvCount(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

// Four hosts started together make random calls, one at a time in the
// order the seed decides; each answer and the final state must be the
// model's. A misdirected or lost change shows as a wrong answer or a wrong
// field.
TEST_P(RecordIdentityTest, ARandomWorkloadOfFourHostsAgreesWithTheModel) {
  constexpr int kHosts = 4;
  const int runs = EnvCount("MAILSUITE_IDENTITY_RUNS", 1);
  const int count = EnvCount("MAILSUITE_IDENTITY_CALLS", GetParam() == Store::kPostgres ? 300 : 500);
  const bool trace = std::getenv("MAILSUITE_IDENTITY_TRACE") != nullptr;  // every call printed
  int wrong_answers = 0, wrong_fields = 0, total = 0;
  for (int run = 0; run < runs; ++run) {
    const uint32_t seed = 86 + static_cast<uint32_t>(run);
    Installation inst(GetParam());
    std::vector<std::unique_ptr<Host>> hosts;
    for (int h = 0; h < kHosts; ++h) hosts.push_back(std::make_unique<Host>(inst));
    Workload w(seed, kHosts);
    for (int n = 0; n < count; ++n) {
      const Workload::Call c = w.Next();
      const std::string got = hosts[static_cast<size_t>(c.host)]->Do(c.command);
      if (trace) std::printf("%d h%d %s = %s\n", n, c.host, c.command.c_str(), got.c_str());
      if (got != c.answer) {
        ++wrong_answers;
        ADD_FAILURE() << "seed " << seed << ", call " << n << ", host " << c.host << ": " << c.command << ": got \""
                      << got << "\", want \"" << c.answer << "\"";
        break;  // the model no longer holds
      }
      ++total;
    }
    hosts.clear();
    const auto want = w.model().Expected();
    std::map<std::string, std::string> have;
    for (const auto& [key, value] : inst.Dump()) {
      // Fields the workload does not change are not compared.
      const bool skipped = key.rfind("AF ", 0) == 0 && (key.ends_with(" 69") || key.ends_with(" 70"));
      if (!skipped) have[key] = value;
    }
    for (const auto& [key, value] : want) {
      auto it = have.find(key);
      if (it == have.end() || it->second != value) {
        ++wrong_fields;
        ADD_FAILURE() << "seed " << seed << ": " << key << ": got \"" << (it == have.end() ? "(none)" : it->second)
                      << "\", want \"" << value << "\"";
      }
    }
    for (const auto& [key, value] : have) {
      if (want.count(key) == 0) {
        ++wrong_fields;
        ADD_FAILURE() << "seed " << seed << ": " << key << " stored, not in the model";
      }
    }
    std::string kinds;
    for (const auto& [name, n] : w.calls()) kinds += " " + name + "=" + std::to_string(n);
    std::printf("workload (%s) seed %u:%s\n", account_db_peer::StoreName(GetParam()), seed, kinds.c_str());
  }
  std::printf("workload (%s): %d calls agreed, %d answers and %d stored fields differed\n",
              account_db_peer::StoreName(GetParam()), total, wrong_answers, wrong_fields);
}

INSTANTIATE_TEST_SUITE_P(Stores, RecordIdentityTest, ::testing::Values(Store::kFile, Store::kSqlite, Store::kPostgres),
                         StoreLabel);

}  // namespace
