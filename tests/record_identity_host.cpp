// record_identity_host.cpp - a host of libapi.so (through include/api.h)
// that runs the calls another program writes to its standard input, one a
// line, for tests/record_identity_test.cpp: several such hosts, started
// together on one installation, take turns as long-running hosts do.
//
//   record_identity_host INSTALL setup [database [CONNECTION]]
//       storage mode 2 with "database" (on SQLite "accounts.db", or on the
//       database CONNECTION names; db.so must lie in INSTALL), and the
//       domain example.com
//   record_identity_host INSTALL script
//       loads INSTALL, writes "READY", then runs one command a line and
//       answers each with one line "= R [TEXT]" until "quit" or the end
//   record_identity_host INSTALL dump
//       writes what is stored, a line each, as the test compares it:
//       "D NAME", "DF NAME ID VALUE" (domain fields 4, 7, 11), "A DOMAIN
//       ALIAS", "AF DOMAIN ALIAS ID VALUE" (account fields 2, 45, 27, 69,
//       70), "R NAME", "RF NAME ID VALUE" (remote fields 225, 227), the
//       order of each table ("O domains NAMES", "O accounts DOMAIN ALIASES",
//       "O remotes NAMES", comma-separated, "-" for none); a
//       record that does not read whole, or a count that fails, is a line
//       "X ..." that names it (a store must read whole after any kill)
//
// Commands (BUF names a record buffer of the host; TEXT has no blank, "-"
// stands for the empty text):
//   uadd DOMAIN ALIAS | ufill DOMAIN PREFIX N | uindex DOMAIN ALIAS |
//   ulist DOMAIN | ucount DOMAIN | ulisting DOMAIN (GetUserCount, then
//   LoadUser of every index: answers the count and the aliases, "-" for a
//   load that failed, comma-separated) |
//   uload BUF DOMAIN INDEX (answers the primary alias) |
//   uenum BUF DOMAIN K (APIInitUsers, then APINextUser K + 1 times: the
//   K-th record of the walk; answers its primary alias) |
//   uauth BUF LOGIN PASSWORD (AuthenticateUser; answers the alias) |
//   uloads DOMAIN FROM TO (a listing page: LoadUser of each index, answers
//   the loads that failed) | uset BUF ID TEXT | usetn BUF ID N |
//   usave BUF DOMAIN INDEX | udel DOMAIN INDEX |
//   dadd NAME | dindex NAME | dlist | dcount | dlisting (GetDomainCount,
//   then GetDomainName of every index) | dload BUF INDEX (answers the
//   domain's name, by its field 4) | dset BUF ID TEXT | dsetn BUF ID N |
//   dsave BUF INDEX | ddel INDEX | dren OLD NEW |
//   radd NAME | rcount | rlisting (GetRACount, then LoadRA of every index)
//   | rload BUF INDEX (answers the name) |
//   rset BUF ID TEXT | rsave BUF INDEX | rdel INDEX |
//   get BUF ID (the text or number a record buffer holds, by its kind) |
//   on THREAD COMMAND (runs COMMAND on the host's thread THREAD, 1-4)
// Account fields 27, 69 and 70 and domain field 11 are numbers; the others
// texts. A domain's field 4 holds its name (the setup of the tests).
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api.h"
#include "driver_output.h"
#include "driver_setup.h"

namespace {

constexpr int32_t kAccountNumbers[] = {27, 69, 70};
constexpr int32_t kDomainNumbers[] = {11};
constexpr int32_t kDumpAccountFields[] = {2, 45, 27, 69, 70};
constexpr int32_t kDumpDomainFields[] = {4, 7, 11};
constexpr int32_t kDumpRemoteFields[] = {225, 227};

bool IsNumber(char kind, int32_t id) {
  const int32_t* from = kind == 'u' ? std::begin(kAccountNumbers) : std::begin(kDomainNumbers);
  const int32_t* to = kind == 'u' ? std::end(kAccountNumbers) : std::end(kDomainNumbers);
  return kind != 'r' && std::find(from, to, id) != to;
}

int32_t RecordSize(char kind) {
  return kind == 'u' ? API_ACCOUNT_SIZE : kind == 'd' ? API_DOMAIN_SIZE : API_REMOTE_ACCOUNT_SIZE;
}

int32_t GetSetting(char kind, const void* rec, int32_t id, void* buf, int32_t length) {
  if (kind == 'u') return GetUserSetting(rec, API_ACCOUNT_SIZE, id, buf, length);
  if (kind == 'd') return GetDomainSetting(rec, API_DOMAIN_SIZE, id, buf, length);
  return GetRASetting(rec, API_REMOTE_ACCOUNT_SIZE, id, buf, length);
}
int32_t SetSetting(char kind, void* rec, int32_t id, const void* value, int32_t length) {
  if (kind == 'u') return SetUserSetting(rec, API_ACCOUNT_SIZE, id, value, length);
  if (kind == 'd') return SetDomainSetting(rec, API_DOMAIN_SIZE, id, value, length);
  return SetRASetting(rec, API_REMOTE_ACCOUNT_SIZE, id, value, length);
}

// A field of a record as text: a number in decimal, a text as it is ("-"
// when empty).
std::string Field(char kind, const void* rec, int32_t id) {
  if (IsNumber(kind, id)) {
    uint32_t n = 0;
    (void)GetSetting(kind, rec, id, &n, 4);
    return std::to_string(n);
  }
  char text[300];
  const int32_t r = GetSetting(kind, rec, id, text, sizeof text);
  return r <= 0 ? "-" : std::string(text, static_cast<size_t>(r));
}

int32_t SetField(char kind, void* rec, int32_t id, const std::string& value) {
  if (IsNumber(kind, id)) {
    const uint32_t n = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
    return SetSetting(kind, rec, id, &n, 4);
  }
  const std::string text = value == "-" ? "" : value;
  return SetSetting(kind, rec, id, text.data(), static_cast<int32_t>(text.size()));
}

// The primary alias of an account record.
std::string AliasOf(const void* rec) {
  const std::string aliases = Field('u', rec, 3);
  return aliases.substr(0, aliases.find(';'));
}

int32_t AddAccount(const std::string& domain, const std::string& alias) {
  unsigned char rec[API_ACCOUNT_SIZE] = {};
  (void)SetField('u', rec, 3, alias);
  (void)SetField('u', rec, 33, "Pw-" + alias + "-12!");
  return AddUser(domain.c_str(), rec, API_ACCOUNT_SIZE);
}

int32_t AddNamedDomain(const std::string& name) {
  unsigned char rec[API_DOMAIN_SIZE] = {};
  (void)SetField('d', rec, 4, name);
  return AddDomain(name.c_str(), rec, API_DOMAIN_SIZE);
}

int32_t AddRemote(const std::string& name) {
  unsigned char rec[API_REMOTE_ACCOUNT_SIZE] = {};
  (void)SetField('r', rec, 224, name);
  return AddRA(rec, API_REMOTE_ACCOUNT_SIZE);
}

std::vector<std::string> Domains() {
  std::vector<char> buffer(1 << 20);
  return ZeroSeparatedNames(buffer, GetDomainList(buffer.data(), static_cast<int32_t>(buffer.size())));
}

// One thread of the host that runs what it is given, one call at a time.
class Worker {
 public:
  Worker() : thread_([this] { Loop(); }) {}
  ~Worker() {
    {
      const std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  std::string Run(std::function<std::string()> task) {
    std::unique_lock lock(mu_);
    task_ = std::move(task);
    done_ = false;
    cv_.notify_all();
    cv_.wait(lock, [&] { return done_; });
    return result_;
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    while (true) {
      cv_.wait(lock, [&] { return stop_ || task_; });
      if (stop_) return;
      std::function<std::string()> task = std::move(task_);
      task_ = nullptr;
      lock.unlock();
      std::string result = task();
      lock.lock();
      result_ = std::move(result);
      done_ = true;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::function<std::string()> task_;
  std::string result_;
  bool done_ = false, stop_ = false;
  std::thread thread_;
};

class Host {
 public:
  // The answer to one command line.
  std::string Run(const std::string& line) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "on") {
      int t = 0;
      in >> t;
      std::string rest;
      std::getline(in, rest);
      if (t < 1 || t > 4) return "= bad";
      std::unique_ptr<Worker>& w = workers_[t];
      if (!w) w = std::make_unique<Worker>();
      return w->Run([this, rest] { return Run(rest); });
    }
    std::vector<std::string> a;
    for (std::string word; in >> word;) a.push_back(word);
    auto arg = [&](size_t i) { return i < a.size() ? a[i] : std::string(); };
    auto num = [&](size_t i) { return static_cast<int32_t>(std::atoi(arg(i).c_str())); };
    auto say = [](int32_t r, const std::string& text = "") {
      return "= " + std::to_string(r) + (text.empty() ? "" : " " + text);
    };
    const char kind = cmd.empty() ? '?' : cmd[0];
    const std::string op = cmd.empty() ? "" : cmd.substr(1);
    if (cmd == "get") {
      const char k = KindOf(arg(0));
      return "= " + Field(k, Buffer(arg(0), k), num(1));
    }
    if (op == "set" || op == "setn") return say(SetField(kind, Buffer(arg(0), kind), num(1), arg(2)));
    if (kind == 'u') {
      const char* d = a.empty() ? "" : a[op == "load" || op == "save" || op == "enum" ? 1 : 0].c_str();
      if (op == "add") return say(AddAccount(arg(0), arg(1)));
      if (op == "fill") {
        int32_t failed = 0;
        for (int i = 0; i < num(2); ++i) failed += AddAccount(arg(0), arg(1) + std::to_string(i)) == API_OK ? 0 : 1;
        return say(failed);
      }
      if (op == "index") return say(GetUserIndex(d, arg(1).c_str()));
      if (op == "list") {
        std::vector<char> buffer(1 << 22);
        return say(static_cast<int32_t>(
            ZeroSeparatedNames(buffer, GetUserList(d, buffer.data(), static_cast<int32_t>(buffer.size()))).size()));
      }
      if (op == "count") return say(GetUserCount(d));
      if (op == "listing") {
        const int32_t n = GetUserCount(d);
        std::string names;
        unsigned char rec[API_ACCOUNT_SIZE];
        for (int32_t i = 0; i < n; ++i) {
          names += i == 0 ? "" : ",";
          names += LoadUser(d, i, rec, API_ACCOUNT_SIZE) == API_ACCOUNT_SIZE ? AliasOf(rec) : "-";
        }
        return say(n, names);
      }
      if (op == "loads") {
        int32_t failed = 0;
        unsigned char rec[API_ACCOUNT_SIZE];
        for (int32_t i = num(1); i <= num(2); ++i)
          failed += LoadUser(d, i, rec, API_ACCOUNT_SIZE) == API_ACCOUNT_SIZE ? 0 : 1;
        return say(failed);
      }
      if (op == "load") {
        void* rec = Buffer(arg(0), 'u');
        const int32_t r = LoadUser(d, num(2), rec, API_ACCOUNT_SIZE);
        return say(r, r == API_ACCOUNT_SIZE ? AliasOf(rec) : "");
      }
      if (op == "enum") {
        void* walk = nullptr;
        if (APIInitUsers(&walk, d) == 0) return say(-1);
        void* rec = Buffer(arg(0), 'u');
        bool got = true;
        for (int32_t k = 0; got && k <= num(2); ++k) got = APINextUser(walk, rec, API_ACCOUNT_SIZE) != 0;
        APIDoneUsers(walk);
        return got ? say(0, AliasOf(rec)) : say(-1);
      }
      if (op == "auth") {
        int32_t domain_index = -1;
        void* rec = Buffer(arg(0), 'u');
        const int32_t r = AuthenticateUser(arg(1).c_str(), arg(2).c_str(), "", &domain_index, rec, API_ACCOUNT_SIZE);
        return say(r, r == API_ACCOUNT_SIZE ? AliasOf(rec) : "");
      }
      if (op == "save") return say(SaveUser(d, num(2), Buffer(arg(0), 'u'), API_ACCOUNT_SIZE));
      if (op == "del") return say(DeleteUser(d, num(1)));
    }
    if (kind == 'd' || kind == 'r') {
      const bool d = kind == 'd';
      if (op == "add") return say(d ? AddNamedDomain(arg(0)) : AddRemote(arg(0)));
      if (op == "load") {
        void* rec = Buffer(arg(0), kind);
        const int32_t r = d ? LoadDomain(num(1), rec, API_DOMAIN_SIZE) : LoadRA(num(1), rec, API_REMOTE_ACCOUNT_SIZE);
        return say(r, r == RecordSize(kind) ? Field(kind, rec, d ? 4 : 224) : "");
      }
      if (op == "save") {
        void* rec = Buffer(arg(0), kind);
        return say(d ? SaveDomain(num(1), rec, API_DOMAIN_SIZE) : SaveRA(num(1), rec, API_REMOTE_ACCOUNT_SIZE));
      }
      if (op == "del") return say(d ? DeleteDomain(num(0)) : DeleteRA(num(0)));
      if (d && op == "index") return say(GetDomainIndex(arg(0).c_str()));
      if (d && op == "list") return say(static_cast<int32_t>(Domains().size()));
      if (d && op == "count") return say(GetDomainCount());
      if (op == "listing") {
        const int32_t n = d ? GetDomainCount() : GetRACount();
        std::string names;
        for (int32_t i = 0; i < n; ++i) {
          names += i == 0 ? "" : ",";
          if (d) {
            char name[300];
            const int32_t r = GetDomainName(i, name, sizeof name);
            names += r > 0 ? std::string(name, static_cast<size_t>(r)) : "-";
          } else {
            unsigned char rec[API_REMOTE_ACCOUNT_SIZE];
            names += LoadRA(i, rec, API_REMOTE_ACCOUNT_SIZE) == API_REMOTE_ACCOUNT_SIZE ? Field('r', rec, 224) : "-";
          }
        }
        return say(n, names);
      }
      if (d && op == "ren") return say(RenameDomain(arg(0).c_str(), arg(1).c_str()));
      if (!d && op == "count") return say(GetRACount());
    }
    return "= bad";
  }

 private:
  // The buffer `name`, made (zeroed) for records of `kind` on first use.
  void* Buffer(const std::string& name, char kind) {
    const std::lock_guard lock(mu_);
    std::vector<unsigned char>& b = buffers_[name];
    if (b.empty()) {
      b.assign(static_cast<size_t>(RecordSize(kind)), 0);
      kinds_[name] = kind;
    }
    return b.data();
  }

  char KindOf(const std::string& name) {
    const std::lock_guard lock(mu_);
    auto it = kinds_.find(name);
    return it == kinds_.end() ? 'u' : it->second;
  }

  std::mutex mu_;
  std::map<std::string, std::vector<unsigned char>> buffers_;
  std::map<std::string, char> kinds_;
  std::map<int, std::unique_ptr<Worker>> workers_;
};

bool Setup(const char* install, bool database, const std::string& connection) {
  if (database && !UseDatabaseStorage(install, connection)) return false;
  return AddNamedDomain("example.com") == API_OK;
}

// The names of a table in order, comma-separated ("-" for none).
std::string Order(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ",") + n;
  return out.empty() ? "-" : out;
}

void Dump() {
  const std::vector<std::string> domains = Domains();
  Say("O domains " + Order(domains));
  for (const std::string& d : domains) {
    Say("D " + d);
    const int32_t index = GetDomainIndex(d.c_str());
    unsigned char rec[API_DOMAIN_SIZE];
    if (LoadDomain(index, rec, API_DOMAIN_SIZE) == API_DOMAIN_SIZE) {
      for (const int32_t id : kDumpDomainFields) Say("DF " + d + " " + std::to_string(id) + " " + Field('d', rec, id));
    } else {
      Say("X domain record " + d);
    }
    const int32_t count = GetUserCount(d.c_str());
    if (count < 0) Say("X account count " + d);
    std::vector<std::string> aliases;
    for (int32_t i = 0; i < count; ++i) {
      unsigned char acc[API_ACCOUNT_SIZE];
      if (LoadUser(d.c_str(), i, acc, API_ACCOUNT_SIZE) != API_ACCOUNT_SIZE) {
        Say("X account " + d + " " + std::to_string(i));
        continue;
      }
      const std::string alias = AliasOf(acc);
      aliases.push_back(alias);
      Say("A " + d + " " + alias);
      for (const int32_t id : kDumpAccountFields)
        Say("AF " + d + " " + alias + " " + std::to_string(id) + " " + Field('u', acc, id));
    }
    Say("O accounts " + d + " " + Order(aliases));
  }
  const int32_t remotes = GetRACount();
  if (remotes < 0) Say("X remote count");
  std::vector<std::string> names;
  for (int32_t i = 0; i < remotes; ++i) {
    unsigned char rec[API_REMOTE_ACCOUNT_SIZE];
    if (LoadRA(i, rec, API_REMOTE_ACCOUNT_SIZE) != API_REMOTE_ACCOUNT_SIZE) {
      Say("X remote " + std::to_string(i));
      continue;
    }
    const std::string name = Field('r', rec, 224);
    names.push_back(name);
    Say("R " + name);
    for (const int32_t id : kDumpRemoteFields) Say("RF " + name + " " + std::to_string(id) + " " + Field('r', rec, id));
  }
  Say("O remotes " + Order(names));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: record_identity_host INSTALL setup|script|dump ...\n");
    return 2;
  }
  if (Init(argv[1]) != API_OK) {
    Say("X Init failed");
    return 1;
  }
  const std::string mode = argv[2];
  if (mode == "setup") {
    const bool ok = Setup(argv[1], argc > 3 && std::string(argv[3]) == "database", argc > 4 ? argv[4] : "");
    Say(ok ? "DONE 0" : "X setup failed");
    return ok ? 0 : 1;
  }
  if (mode == "dump") {
    Dump();
    return 0;
  }
  if (mode != "script") return 2;
  Host host;
  Say("READY");
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "quit") break;
    Say(host.Run(line));
  }
  return 0;
}
