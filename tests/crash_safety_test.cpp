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
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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

extern char** environ;

namespace {

// A child with its standard input and output on pipes.
class Child {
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
  ~Child() { Kill(); }

  // The next line (without its end); false at end of output.
  bool ReadLine(std::string& line) {
    for (;;) {
      const size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return true;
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

struct Domain {
  std::string name, marker;
  std::vector<std::string> accounts;
};
struct Model {
  std::string server_name;
  std::vector<Domain> domains;
};

std::string Json(const Model& m) {
  std::ostringstream o;
  o << "{\"server_name\": \"" << m.server_name << "\", \"domains\": [";
  for (size_t i = 0; i < m.domains.size(); ++i) {
    const Domain& d = m.domains[i];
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
    Child seeder;
    ASSERT_TRUE(seeder.Start({MAILSUITE_PYTHON, MAILSUITE_CRASH_CHECK, "seed", install}));
    (void)seeder.RestOfLines();
  }

  Child judge;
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
    Child host;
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

    std::string pending, why;
    for (const std::string& l : host.RestOfLines()) {
      if (l.rfind("B ", 0) == 0) {
        pending = l;
      } else if (l.rfind("E ", 0) == 0) {
        ASSERT_FALSE(pending.empty()) << "a result without a change: " << l;
        ASSERT_EQ(l, "E 0") << "the change failed: " << pending;
        ASSERT_TRUE(Apply(model, pending, why)) << why;
        ++changes;
        pending.clear();
      }
    }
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

}  // namespace
