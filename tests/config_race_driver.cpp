// config_race_driver.cpp - a host that changes an installation through the
// flat exports of libapi.so at the same moment as other hosts, for
// tests/config_race_test.cpp.
//
//   config_race_driver INSTALL setup [database]
//       makes example.com with the account "shared" (in storage mode 2 on
//       SQLite "accounts.db" with "database"; db.so must lie in INSTALL)
//   config_race_driver INSTALL CASE COUNT FIRST [LAST]
//       loads INSTALL, writes "READY" and waits for one byte on stdin (the
//       start signal every host of a run gets at once), then does COUNT
//       changes of CASE for each worker FIRST..LAST (one worker unless
//       LAST is given; a control run does every worker's changes in turn in
//       one process), and writes "DONE FAILED" (FAILED: changes whose
//       export did not answer 0)
//   config_race_driver INSTALL reads
//       loads INSTALL (adding a remote account when there is none), writes
//       "READY", waits for one byte, then reads through every kind of read
//       export (GetUserIndex, LoadUser, GetUserList, AuthenticateUser,
//       GetConfigSetting, GetDomainCount, GetDomainList, LoadRA) and writes
//       "READ FAILED"; waits for another byte, then adds an account to
//       "later.test" (a domain another process added meanwhile) and writes
//       "CHANGED R" (R: what AddUser answered)
//   config_race_driver INSTALL add-domain NAME
//       adds the domain NAME and writes "DONE R"
//   config_race_driver INSTALL init-read NAME [DELAY]
//       writes "READY" before loading anything, waits for one byte (and
//       DELAY microseconds more: hosts started together spread their loads
//       over another's change), calls Init(INSTALL) and writes "INIT R";
//       waits for another byte and writes "INDEX I" (what
//       GetDomainIndex(NAME) answered)
//   config_race_driver INSTALL add-domain-go NAME
//       loads INSTALL, writes "READY", waits for one byte, adds the domain
//       NAME and writes "DONE R"
//   config_race_driver INSTALL setup-moving
//       adds the domain "moving.test" with kMovingAccounts accounts
//   config_race_driver INSTALL renames COUNT
//       loads INSTALL, writes "READY", waits for one byte, then COUNT times
//       renames "moving.test" to "moved.test" and back and adds the domain
//       "added-N.test"; writes "DONE FAILED"
//   config_race_driver INSTALL backups FOLDER
//       loads INSTALL, writes "READY", waits for one byte, then makes
//       packages FOLDER/p-N.pkg with BackupConfig until another byte
//       arrives (at least one); writes "DONE N FAILED"
//   config_race_driver BASE restore-check PACKAGE...
//       restores each package into a new installation BASE/N and writes
//       "WHOLE N" or "BROKEN N WHY": whole when every domain of the table
//       loads (LoadDomain), and exactly one of "moving.test" and
//       "moved.test" is there, with its kMovingAccounts accounts
//   config_race_driver INSTALL show
//       writes what is stored, one "KEY VALUE" line each: "domain NAME",
//       "setting ID TEXT", "remote NAME", "account ALIAS", "field ID TEXT"
//       (the fields of "shared")
//
// CASE: domains (AddDomain "wW-N.test"), settings (worker W sets its own
// text setting to "wW-N" and saves), remote (AddRA named "wW-N"), accounts
// (AddUser "wWuN" into example.com), fields (LoadUser "shared", worker W
// sets its own field to "wW-N", SaveUser). Workers 0-3; 0-1 for settings
// and fields.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "api.h"
#include "driver_output.h"

namespace {

// The text setting and the account field each worker of the settings and
// fields cases changes (stored-only texts; ForwardTo, ValidityWarningFile).
constexpr int32_t kSettingOf[] = {354, 367};
constexpr int32_t kFieldOf[] = {45, 49};
constexpr int kMaxWorkers = 4;
constexpr int kFieldWorkers = 2;

std::string Text(int32_t r, const char* buffer) {
  return r < 0 ? "(" + std::to_string(r) + ")" : std::string(buffer, r);
}

int32_t SetText(int32_t id, const std::string& value) {
  return SetConfigSetting(id, value.data(), static_cast<int32_t>(value.size()));
}

bool Setup(const char* install, bool database) {
  if (database) {
    if (SetText(97, "accounts.db") != API_OK) return false;
    // Database storage allowed (21), account storage mode 2 (117).
    const uint8_t allowed = 1, mode = 2;
    if (SetConfigSetting(21, &allowed, 1) != API_OK || SetConfigSetting(117, &mode, 1) != API_OK) return false;
    SaveConfig();
    Done();
    if (Init(install) != API_OK) return false;
  }
  unsigned char domain[API_DOMAIN_SIZE] = {};
  if (AddDomain("example.com", domain, API_DOMAIN_SIZE) != API_OK) return false;
  unsigned char rec[API_ACCOUNT_SIZE] = {};
  (void)SetUserSetting(rec, API_ACCOUNT_SIZE, 3, "shared", 6);
  (void)SetUserSetting(rec, API_ACCOUNT_SIZE, 33, "Shared-Pw-1!", 12);
  return AddUser("example.com", rec, API_ACCOUNT_SIZE) == API_OK;
}

// One change of `what` by worker `w`, its `n`-th; true when the export
// answered 0.
bool Change(const std::string& what, int w, int n) {
  const std::string tag = "w" + std::to_string(w) + "-" + std::to_string(n);
  if (what == "domains") {
    unsigned char rec[API_DOMAIN_SIZE] = {};
    return AddDomain((tag + ".test").c_str(), rec, API_DOMAIN_SIZE) == API_OK;
  }
  if (what == "settings") {
    if (SetText(kSettingOf[w], tag) != API_OK) return false;
    // SaveConfig answers what the notification of the components answered
    // (0 here, where none runs; 1 when told), never a failed write, which
    // the final check finds; below 0 the library refused the call.
    const int32_t saved = SaveConfig();
    return saved == 0 || saved == 1;
  }
  if (what == "remote") {
    unsigned char rec[API_REMOTE_ACCOUNT_SIZE] = {};
    (void)SetRASetting(rec, API_REMOTE_ACCOUNT_SIZE, 224, tag.data(), static_cast<int32_t>(tag.size()));
    return AddRA(rec, API_REMOTE_ACCOUNT_SIZE) == API_OK;
  }
  if (what == "accounts") {
    const std::string alias = "w" + std::to_string(w) + "u" + std::to_string(n);
    unsigned char rec[API_ACCOUNT_SIZE] = {};
    (void)SetUserSetting(rec, API_ACCOUNT_SIZE, 3, alias.data(), static_cast<int32_t>(alias.size()));
    const std::string password = "Pw-" + alias + "!";
    (void)SetUserSetting(rec, API_ACCOUNT_SIZE, 33, password.data(), static_cast<int32_t>(password.size()));
    return AddUser("example.com", rec, API_ACCOUNT_SIZE) == API_OK;
  }
  if (what == "fields") {
    const int32_t index = GetUserIndex("example.com", "shared");
    unsigned char rec[API_ACCOUNT_SIZE] = {};
    if (index < 0 || LoadUser("example.com", index, rec, API_ACCOUNT_SIZE) != API_ACCOUNT_SIZE) return false;
    if (SetUserSetting(rec, API_ACCOUNT_SIZE, kFieldOf[w], tag.data(), static_cast<int32_t>(tag.size())) != API_OK) {
      return false;
    }
    return SaveUser("example.com", index, rec, API_ACCOUNT_SIZE) == API_OK;
  }
  return false;
}

// Every kind of read export once; the number that failed, each named on a
// line "X READ n".
constexpr int kMovingAccounts = 20;

bool AddAccount(const char* domain, const std::string& alias) {
  unsigned char rec[API_ACCOUNT_SIZE] = {};
  (void)SetUserSetting(rec, API_ACCOUNT_SIZE, 3, alias.data(), static_cast<int32_t>(alias.size()));
  const std::string password = "Pw-" + alias + "!";
  (void)SetUserSetting(rec, API_ACCOUNT_SIZE, 33, password.data(), static_cast<int32_t>(password.size()));
  return AddUser(domain, rec, API_ACCOUNT_SIZE) == API_OK;
}

bool SetupMoving() {
  unsigned char domain[API_DOMAIN_SIZE] = {};
  if (AddDomain("moving.test", domain, API_DOMAIN_SIZE) != API_OK) return false;
  for (int i = 0; i < kMovingAccounts; ++i) {
    if (!AddAccount("moving.test", "m" + std::to_string(i))) return false;
  }
  return true;
}

// Whether another byte waits on the standard input (the stop signal).
bool StopSignalled() {
  pollfd p{0, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

// What is wrong with the installation loaded now; "" when it is whole.
std::string WhatIsBroken() {
  std::vector<char> buffer(1 << 16);
  const int32_t n = GetDomainList(buffer.data(), static_cast<int32_t>(buffer.size()));
  if (n < 0) return "no domain list";
  int moving = 0;
  for (const std::string& d : ZeroSeparatedNames(buffer, n)) {
    const int32_t index = GetDomainIndex(d.c_str());
    unsigned char rec[API_DOMAIN_SIZE];
    if (index < 0 || LoadDomain(index, rec, API_DOMAIN_SIZE) != API_DOMAIN_SIZE) {
      return "the table names " + d + " without its record";
    }
    if (d == "moving.test" || d == "moved.test") {
      ++moving;
      const int32_t accounts = GetUserCount(d.c_str());
      if (accounts != kMovingAccounts) return d + " holds " + std::to_string(accounts) + " accounts";
    }
  }
  return moving == 1 ? "" : std::to_string(moving) + " of moving.test and moved.test";
}

int RestoreCheck(const std::string& base, int argc, char** argv, int first) {
  for (int i = first; i < argc; ++i) {
    const std::string install = base + "/" + std::to_string(i - first);
    const std::string config = install + "/config";
    if (mkdir(install.c_str(), 0700) != 0 || mkdir(config.c_str(), 0700) != 0) return 1;
    const int fd = open((config + "/settings.cfg").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return 1;
    close(fd);
    // Each package in a process of its own that loads nothing before its
    // new installation (this one never loads one).
    const pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
      std::string why;
      if (Init(install.c_str()) != API_OK) {
        why = "Init failed";
      } else if (RestoreConfig(argv[i]) != API_OK) {
        why = "RestoreConfig failed";
      } else {
        why = WhatIsBroken();
      }
      Say((why.empty() ? "WHOLE " : "BROKEN ") + std::to_string(i - first) + (why.empty() ? "" : " " + why));
      _exit(0);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  }
  return 0;
}

int Reads() {
  int failed = 0;
  auto check = [&](bool ok, int n) {
    if (!ok) {
      Say("X READ " + std::to_string(n));
      ++failed;
    }
  };
  const int32_t index = GetUserIndex("example.com", "shared");
  check(index >= 0, 0);
  unsigned char rec[API_ACCOUNT_SIZE];
  check(LoadUser("example.com", index, rec, API_ACCOUNT_SIZE) == API_ACCOUNT_SIZE, 1);
  std::vector<char> buffer(1 << 16);
  check(GetUserList("example.com", buffer.data(), static_cast<int32_t>(buffer.size())) > 0, 2);
  int32_t domain = -1;
  check(AuthenticateUser("shared", "Shared-Pw-1!", "127.0.0.1", &domain, rec, API_ACCOUNT_SIZE) ==
            API_ACCOUNT_SIZE,
        3);
  char text[256];
  check(GetConfigSetting(kSettingOf[0], text, sizeof text) >= 0, 4);
  check(GetDomainCount() >= 1, 5);
  check(GetDomainList(buffer.data(), static_cast<int32_t>(buffer.size())) > 0, 6);
  unsigned char remote[API_REMOTE_ACCOUNT_SIZE];
  check(LoadRA(0, remote, API_REMOTE_ACCOUNT_SIZE) == API_REMOTE_ACCOUNT_SIZE, 7);
  return failed;
}

void Show() {
  std::vector<char> buffer(1 << 20);
  int32_t n = GetDomainList(buffer.data(), static_cast<int32_t>(buffer.size()));
  for (const std::string& d : ZeroSeparatedNames(buffer, n)) Say("domain " + d);
  for (int w = 0; w < kFieldWorkers; ++w) {
    char text[256];
    const int32_t r = GetConfigSetting(kSettingOf[w], text, sizeof text);
    Say("setting " + std::to_string(kSettingOf[w]) + " " + Text(r, text));
  }
  const int32_t count = GetRACount();
  for (int32_t i = 0; i < count; ++i) {
    unsigned char rec[API_REMOTE_ACCOUNT_SIZE];
    char name[64];
    if (LoadRA(i, rec, API_REMOTE_ACCOUNT_SIZE) != API_REMOTE_ACCOUNT_SIZE) continue;
    Say("remote " + Text(GetRASetting(rec, API_REMOTE_ACCOUNT_SIZE, 224, name, sizeof name), name));
  }
  n = GetUserList("example.com", buffer.data(), static_cast<int32_t>(buffer.size()));
  for (const std::string& a : ZeroSeparatedNames(buffer, n)) Say("account " + a);
  const int32_t index = GetUserIndex("example.com", "shared");
  unsigned char rec[API_ACCOUNT_SIZE];
  if (index >= 0 && LoadUser("example.com", index, rec, API_ACCOUNT_SIZE) == API_ACCOUNT_SIZE) {
    for (int w = 0; w < kFieldWorkers; ++w) {
      char text[256];
      const int32_t r = GetUserSetting(rec, API_ACCOUNT_SIZE, kFieldOf[w], text, sizeof text);
      Say("field " + std::to_string(kFieldOf[w]) + " " + Text(r, text));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: config_race_driver INSTALL setup|show|CASE ...\n");
    return 2;
  }
  const std::string mode = argv[2];
  char byte = 0;
  if (mode == "init-read" && argc > 3) {
    // Nothing is loaded before the start signal: Init is this host's
    // first load of the installation.
    Say("READY");
    if (read(0, &byte, 1) != 1) return 1;
    if (argc > 4) usleep(static_cast<useconds_t>(std::atoi(argv[4])));
    Say("INIT " + std::to_string(Init(argv[1])));
    if (read(0, &byte, 1) != 1) return 1;
    Say("INDEX " + std::to_string(GetDomainIndex(argv[3])));
    return 0;
  }
  if (mode == "restore-check") return RestoreCheck(argv[1], argc, argv, 3);
  if (Init(argv[1]) != API_OK) {
    Say("X Init failed");
    return 1;
  }
  const std::string what = argv[2];
  if (what == "setup") {
    const bool ok = Setup(argv[1], argc > 3 && std::string(argv[3]) == "database");
    Say(ok ? "DONE 0" : "X setup failed");
    return ok ? 0 : 1;
  }
  if (what == "show") {
    Show();
    return 0;
  }
  if (what == "add-domain-go" && argc > 3) {
    Say("READY");
    if (read(0, &byte, 1) != 1) return 1;
    unsigned char rec[API_DOMAIN_SIZE] = {};
    Say("DONE " + std::to_string(AddDomain(argv[3], rec, API_DOMAIN_SIZE)));
    return 0;
  }
  if (what == "setup-moving") {
    const bool ok = SetupMoving();
    Say(ok ? "DONE 0" : "X setup failed");
    return ok ? 0 : 1;
  }
  if (what == "renames" && argc > 3) {
    const int count = std::stoi(argv[3]);
    Say("READY");
    if (read(0, &byte, 1) != 1) return 1;
    int failed = 0;
    for (int n = 0; n < count; ++n) {
      failed += RenameDomain("moving.test", "moved.test") == API_OK ? 0 : 1;
      failed += RenameDomain("moved.test", "moving.test") == API_OK ? 0 : 1;
      unsigned char rec[API_DOMAIN_SIZE] = {};
      failed += AddDomain(("added-" + std::to_string(n) + ".test").c_str(), rec, API_DOMAIN_SIZE) == API_OK ? 0 : 1;
    }
    Say("DONE " + std::to_string(failed));
    return 0;
  }
  if (what == "backups" && argc > 3) {
    Say("READY");
    if (read(0, &byte, 1) != 1) return 1;
    int made = 0, failed = 0;
    do {
      const std::string package = std::string(argv[3]) + "/p-" + std::to_string(made++) + ".pkg";
      failed += BackupConfig(package.c_str()) == API_OK ? 0 : 1;
    } while (!StopSignalled());
    Say("DONE " + std::to_string(made) + " " + std::to_string(failed));
    return 0;
  }
  if (what == "add-domain" && argc > 3) {
    unsigned char rec[API_DOMAIN_SIZE] = {};
    Say("DONE " + std::to_string(AddDomain(argv[3], rec, API_DOMAIN_SIZE)));
    return 0;
  }
  if (what == "reads") {
    if (GetRACount() == 0) {
      unsigned char rec[API_REMOTE_ACCOUNT_SIZE] = {};
      (void)SetRASetting(rec, API_REMOTE_ACCOUNT_SIZE, 224, "remote", 6);
      if (AddRA(rec, API_REMOTE_ACCOUNT_SIZE) != API_OK) return 1;
    }
    Say("READY");
    char go = 0;
    if (read(0, &go, 1) != 1) return 1;
    Say("READ " + std::to_string(Reads()));
    if (read(0, &go, 1) != 1) return 1;
    unsigned char rec[API_ACCOUNT_SIZE] = {};
    (void)SetUserSetting(rec, API_ACCOUNT_SIZE, 3, "late", 4);
    (void)SetUserSetting(rec, API_ACCOUNT_SIZE, 33, "Late-Pw-12!", 11);
    Say("CHANGED " + std::to_string(AddUser("later.test", rec, API_ACCOUNT_SIZE)));
    return 0;
  }
  if (argc < 5) return 2;
  const int count = std::stoi(argv[3]);
  const int first = std::stoi(argv[4]);
  const int last = argc > 5 ? std::stoi(argv[5]) : first;
  const int workers = what == "settings" || what == "fields" ? kFieldWorkers : kMaxWorkers;
  if (first < 0 || last >= workers || first > last) return 2;
  Say("READY");
  char go = 0;
  if (read(0, &go, 1) != 1) return 1;
  int failed = 0;
  for (int n = 0; n < count; ++n) {
    for (int w = first; w <= last; ++w) failed += Change(what, w, n) ? 0 : 1;
  }
  Say("DONE " + std::to_string(failed));
  return 0;
}
