// crash_safety_test.cpp - a host that changes an installation is killed
// with SIGKILL at random moments; after every kill the independent readers
// (tests/crash_check.py on settings_reader.py, domain_reader.py and
// account_layout.py) must find every stored file in its state before or
// after the change under way, every listed domain with its record, the
// secret files 0600, and, once the next host has loaded the installation,
// no temporary file.
//
// The host is tests/crash_driver (libapi.so through include/api.h). It
// announces each change before it starts and its result after it ends;
// this test keeps the model of what is stored (setting 11, the domains in
// order with their record markers and accounts) from those lines.
//
// MAILSUITE_CRASH_KILLS sets the number of kills (default 200).
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/test_support.h"
#include "tests/piped_child.h"

namespace {

struct Domain {
  std::string name, marker;
  std::vector<std::string> accounts;
};
struct Model {
  std::string server_name;
  std::vector<Domain> domains;
};

// The state the judge expects. With `other` (the second host's model of
// the two-host test) setting 354 is `other`'s setting, the domains are both
// models' and their order is not compared.
std::string Json(const Model& m, const Model* other = nullptr) {
  std::vector<Domain> domains = m.domains;
  if (other != nullptr) domains.insert(domains.end(), other->domains.begin(), other->domains.end());
  std::ostringstream o;
  o << "{\"server_name\": \"" << m.server_name << "\", ";
  if (other != nullptr) o << "\"other_setting\": \"" << other->server_name << "\", \"unordered\": true, ";
  o << "\"domains\": [";
  for (size_t i = 0; i < domains.size(); ++i) {
    const Domain& d = domains[i];
    o << (i ? ", " : "") << "{\"name\": \"" << d.name << "\", \"marker\": \"" << d.marker << "\", \"accounts\": [";
    for (size_t k = 0; k < d.accounts.size(); ++k) o << (k ? ", " : "") << '"' << d.accounts[k] << '"';
    o << "]}";
  }
  o << "]}";
  return o.str();
}

Domain* Find(Model& m, const std::string& name) {
  for (Domain& d : m.domains) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

// Applies the change a "B ..." line announces; false (with `why`) when the
// line does not fit the model.
bool Apply(Model& m, const std::string& begin, std::string& why) {
  std::istringstream in(begin);
  std::string b, op;
  in >> b >> op;
  if (op == "save") {
    in >> m.server_name;
    return true;
  }
  if (op == "adddomain") {
    Domain d;
    in >> d.name >> d.marker;
    m.domains.push_back(d);
    return true;
  }
  if (op == "deldomain") {
    size_t k = 0;
    std::string name;
    in >> k >> name;
    if (k >= m.domains.size() || m.domains[k].name != name) {
      why = "deldomain of an index the model does not hold: " + begin;
      return false;
    }
    m.domains.erase(m.domains.begin() + static_cast<std::ptrdiff_t>(k));
    return true;
  }
  std::string domain;
  in >> domain;
  Domain* d = Find(m, domain);
  if (d == nullptr) {
    why = "a change in a domain the model does not hold: " + begin;
    return false;
  }
  if (op == "adduser") {
    std::string alias;
    in >> alias;
    d->accounts.push_back(alias);
    return true;
  }
  if (op == "deluser") {
    size_t i = 0;
    std::string alias;
    in >> i >> alias;
    if (i >= d->accounts.size() || d->accounts[i] != alias) {
      why = "deluser of an account the model does not hold: " + begin;
      return false;
    }
    d->accounts.erase(d->accounts.begin() + static_cast<std::ptrdiff_t>(i));
    return true;
  }
  why = "unknown change: " + begin;
  return false;
}

void WriteText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

bool Has(const std::string& answer, const std::string& text) { return answer.find(text) != std::string::npos; }

// Reads what a killed host announced: the changes it finished are applied
// to `model` (and counted into `finished` when given), the one under way
// (if any) is returned. With `failures_allowed` a change that answered
// failure is not applied (its files must be as before it); otherwise a
// failure is one of the test's.
std::string FinishedChanges(PipedChild& host, Model& model, int* finished = nullptr, bool failures_allowed = false) {
  std::string pending, why;
  for (const std::string& l : host.RestOfLines()) {
    if (l.rfind("B ", 0) == 0) {
      pending = l;
    } else if (l.rfind("E ", 0) == 0) {
      EXPECT_FALSE(pending.empty()) << "a result without a change: " << l;
      if (l != "E 0" && failures_allowed) {
        pending.clear();
        continue;
      }
      EXPECT_EQ(l, "E 0") << "the change failed: " << pending;
      EXPECT_TRUE(Apply(model, pending, why)) << why;
      if (finished != nullptr) ++*finished;
      pending.clear();
    }
  }
  return pending;
}

TEST(CrashSafetyTest, EveryKillLeavesTheOldOrTheNewState) {
  const int kills = base::CrashKillsForTest(200);
  // The driver must find neither this machine's registry file nor running
  // components.
  setenv("MAILSUITE_REGISTRY", "/nonexistent/registry.ini", 1);
  setenv("MAILSUITE_RUN_DIR", "/nonexistent/run", 1);
  base::TempDirForTest dir;
  const std::string install = dir.path() + "/install";
  const std::string old_json = dir.path() + "/old.json", new_json = dir.path() + "/new.json";
  {
    // A new installation written by the independent writer; the output
    // closes when the writer ends.
    PipedChild seeder;
    ASSERT_TRUE(seeder.Start({MAILSUITE_PYTHON, MAILSUITE_CRASH_CHECK, "seed", install}));
    (void)seeder.RestOfLines();
  }

  PipedChild judge;
  ASSERT_TRUE(judge.Start({MAILSUITE_PYTHON, MAILSUITE_CRASH_CHECK, "serve"}));
  auto ask = [&](bool with_new) {
    std::string answer;
    judge.Write("judge " + install + " " + old_json + (with_new ? " " + new_json : "") + "\n");
    if (!judge.ReadLine(answer)) answer = "(the judge ended)";
    return answer;
  };

  Model model{"host-0", {}};
  std::mt19937 rng(std::random_device{}());
  int in_flight = 0, left_temporaries = 0, torn = 0, changes = 0;
  const auto started = std::chrono::steady_clock::now();
  for (int kill_no = 0; kill_no < kills; ++kill_no) {
    PipedChild host;
    ASSERT_TRUE(host.Start({MAILSUITE_CRASH_DRIVER, install, std::to_string(rng()),
                            std::to_string(static_cast<uint64_t>(kill_no + 1) * 1000000)}));
    std::string line;
    ASSERT_TRUE(host.ReadLine(line) && line == "READY") << "kill " << kill_no << ": " << line;
    // Loaded: the state is the model's, and the load swept every leftover.
    WriteText(old_json, Json(model));
    std::string answer = ask(false);
    ASSERT_TRUE(Has(answer, "\"match\": \"old\"") && Has(answer, "\"problems\": []"))
        << "kill " << kill_no << " after the load: " << answer;
    ASSERT_TRUE(Has(answer, "\"temporaries\": []")) << "kill " << kill_no << ": the load left " << answer;

    ASSERT_TRUE(host.Write("g"));
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 40000));
    host.Kill();

    std::string why;
    const std::string pending = FinishedChanges(host, model, &changes);
    ASSERT_FALSE(::testing::Test::HasFailure()) << "kill " << kill_no;
    Model after = model;
    if (!pending.empty()) {
      ASSERT_TRUE(Apply(after, pending, why)) << why;
      ++in_flight;
    }
    WriteText(old_json, Json(model));
    WriteText(new_json, Json(after));
    answer = ask(true);
    ASSERT_TRUE(Has(answer, "\"problems\": []")) << "kill " << kill_no << " in " << pending << ": " << answer;
    if (Has(answer, "\"match\": \"new\"")) {
      model = after;
    } else {
      ASSERT_TRUE(Has(answer, "\"match\": \"old\""))
          << "kill " << kill_no << " in '" << pending << "': neither old nor new\nold: " << Json(model)
          << "\nnew: " << Json(after) << "\nfound: " << answer;
    }
    if (!Has(answer, "\"temporaries\": []")) ++left_temporaries;
    if (!Has(answer, "\"torn\": []")) ++torn;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("%d kills in %.1f s: %d changes completed, %d kills inside a change, %d left a named temporary "
              "(swept by the next load), %d left a torn account-file tail\n",
              kills, seconds, changes, in_flight, left_temporaries, torn);
  EXPECT_GT(in_flight, kills / 4) << "the kills should mostly land inside changes";
}

// Two hosts change the installation at the same moment (each its own
// domains and accounts, its own setting; they share the domain table,
// "settings.cfg" and "domains.cfg") and are killed: every stored file must
// be in a state each host's changes explain, its change under way done or
// not, with no change of the other lost. With `b_survives` host b goes on
// for a while after host a was killed anywhere in its change (a table
// renamed with no count yet, say) before it is killed too: each of its
// changes meanwhile is stored, or answered failure and changed nothing.
void TwoWriters(int kills, bool b_survives) {
  setenv("MAILSUITE_REGISTRY", "/nonexistent/registry.ini", 1);
  setenv("MAILSUITE_RUN_DIR", "/nonexistent/run", 1);
  base::TempDirForTest dir;
  const std::string install = dir.path() + "/install";
  {
    PipedChild seeder;
    ASSERT_TRUE(seeder.Start({MAILSUITE_PYTHON, MAILSUITE_CRASH_CHECK, "seed", install}));
    (void)seeder.RestOfLines();
  }
  PipedChild judge;
  ASSERT_TRUE(judge.Start({MAILSUITE_PYTHON, MAILSUITE_CRASH_CHECK, "serve"}));
  // Asks whether the installation is in one of `states`; the answer line.
  auto ask = [&](const std::vector<std::string>& states) {
    std::string request = "judge " + install;
    for (size_t i = 0; i < states.size(); ++i) {
      const std::string path = dir.path() + "/state" + std::to_string(i) + ".json";
      WriteText(path, states[i]);
      request += " " + path;
    }
    std::string answer;
    judge.Write(request + "\n");
    if (!judge.ReadLine(answer)) answer = "(the judge ended)";
    return answer;
  };

  Model a{"host-0", {}}, b{"", {}};
  std::mt19937 rng(std::random_device{}());
  int in_flight = 0;
  const auto started = std::chrono::steady_clock::now();
  for (int kill_no = 0; kill_no < kills; ++kill_no) {
    PipedChild host_a, host_b;
    // Names (and the passwords made from them) never repeat between hosts:
    // two accounts with one mailbox name and password cannot both be stored.
    const uint64_t first = static_cast<uint64_t>(kill_no + 1) * 1000000;
    ASSERT_TRUE(host_a.Start({MAILSUITE_CRASH_DRIVER, install, std::to_string(rng()), std::to_string(first), "a"}));
    ASSERT_TRUE(
        host_b.Start({MAILSUITE_CRASH_DRIVER, install, std::to_string(rng()), std::to_string(first + 500000), "b"}));
    std::string line;
    ASSERT_TRUE(host_a.ReadLine(line) && line == "READY") << "kill " << kill_no << ": " << line;
    ASSERT_TRUE(host_b.ReadLine(line) && line == "READY") << "kill " << kill_no << ": " << line;
    std::string answer = ask({Json(a, &b)});
    ASSERT_TRUE(Has(answer, "\"match\": \"old\"") && Has(answer, "\"problems\": []"))
        << "kill " << kill_no << " after the load: " << answer;

    ASSERT_TRUE(host_a.Write("g") && host_b.Write("g"));
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 40000));
    host_a.Kill();
    if (b_survives) std::this_thread::sleep_for(std::chrono::microseconds(5000 + rng() % 20000));
    host_b.Kill();

    const std::string pending_a = FinishedChanges(host_a, a);
    const std::string pending_b = FinishedChanges(host_b, b, nullptr, b_survives);
    ASSERT_FALSE(::testing::Test::HasFailure()) << "kill " << kill_no;
    Model a_new = a, b_new = b;
    std::string why;
    if (!pending_a.empty()) {
      ASSERT_TRUE(Apply(a_new, pending_a, why)) << why;
    }
    if (!pending_b.empty()) {
      ASSERT_TRUE(Apply(b_new, pending_b, why)) << why;
    }
    in_flight += (pending_a.empty() ? 0 : 1) + (pending_b.empty() ? 0 : 1);
    // Either host's change under way done or not: old-old, new-old, old-new, new-new.
    answer = ask({Json(a, &b), Json(a_new, &b), Json(a, &b_new), Json(a_new, &b_new)});
    ASSERT_TRUE(Has(answer, "\"problems\": []")) << "kill " << kill_no << ": " << answer;
    if (Has(answer, "\"match\": \"new\"")) {
      a = a_new;
    } else if (Has(answer, "\"match\": \"2\"")) {
      b = b_new;
    } else if (Has(answer, "\"match\": \"3\"")) {
      a = a_new;
      b = b_new;
    } else {
      ASSERT_TRUE(Has(answer, "\"match\": \"old\""))
          << "kill " << kill_no << " in '" << pending_a << "' and '" << pending_b
          << "': no state the two hosts' changes explain\nexpected: " << Json(a_new, &b_new) << "\nfound: " << answer;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("%d kills of two writers%s in %.1f s: %d changes under way at a kill, %zu domains at the end\n", kills,
              b_survives ? " (b going on after a's kill)" : "", seconds, in_flight,
              a.domains.size() + b.domains.size());
  EXPECT_GT(in_flight, kills / 4) << "the kills should mostly land inside changes";
}

TEST(CrashSafetyTest, TwoWritersKilledTogetherLeaveEachOldOrNewState) { TwoWriters(base::CrashKillsForTest(40), false); }

TEST(CrashSafetyTest, AWriterThatOutlivesTheOthersKillKeepsOrFailsEachChange) {
  TwoWriters(base::CrashKillsForTest(20), true);
}

}  // namespace
