// config_race_driver.cpp - a host that changes an installation through the
// flat exports of libapi.so at the same moment as other hosts, for
// tests/config_race_test.cpp.
//
//   config_race_driver INSTALL setup [database [CONNECTION]]
//       makes example.com with the account "shared" and the remote account
//       "box" (in storage mode 2 with "database": on SQLite "accounts.db",
//       or on the database CONNECTION names; db.so must lie in INSTALL)
//   config_race_driver INSTALL xyx
//       loads "shared" once and sets each of its settings 45 (a text), 27
//       (a number) and 69 (a bit) to x, to y and to x again, saving after
//       each; writes "DONE FAILED"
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
//       (the fields of "shared"; numbers in decimal), "rafield ID TEXT" (the
//       fields of "box"), "raitem SECONDS N" (each item of the schedule of
//       "box": its time of day and its number 11), "setitem SECONDS" (each
//       item of the settings' schedule 149)
//
// CASE: domains (AddDomain "wW-N.test"), settings (worker W sets its own
// text setting to "wW-N" and saves), remote (AddRA named "wW-N"), accounts
// (AddUser "wWuN" into example.com), fields (LoadUser "shared", worker W
// sets its own field to "wW-N", SaveUser), deletes (before READY each
// worker adds the accounts "dW-N" and "kW-N"; a change finds "dW-N" with
// GetUserIndex and deletes that index), remote-fields (LoadRA "box";
// workers 0-3 set their own field to "wW-N", workers 4-6 add an item at
// W*1000 seconds, then set its number 11 to N; SaveRA), schedule (worker W
// adds an item at W*1000 seconds to the settings' schedule 149 and saves).
// Workers 0-3; 0-1 for settings and fields; 0-6 for remote-fields and
// schedule.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api.h"
#include "driver_output.h"
#include "driver_setup.h"

namespace {

// The text setting and the account field each worker of the settings and
// fields cases changes (stored-only texts; ForwardTo, ValidityWarningFile).
constexpr int32_t kSettingOf[] = {354, 367};
constexpr int32_t kFieldOf[] = {45, 49};
constexpr int kMaxWorkers = 4;
constexpr int kFieldWorkers = 2;
constexpr int kSevenWorkers = 7;
// The fields of "box" workers 0-3 of remote-fields change.
constexpr int32_t kRemoteFieldOf[] = {225, 227, 229, 235};
constexpr int kRemoteFieldWorkers = 4;
// The settings of "shared" xyx changes: a text, a number and a bit.
struct XyxCase {
  int32_t id;
  const char* x;
  const char* y;
  bool text;
};
constexpr XyxCase kXyx[] = {{45, "x@example.com", "y@example.com", true}, {27, "5", "6", false}, {69, "0", "1", false}};

constexpr int32_t kScheduleSize = 284;
constexpr int32_t kRemoteSchedule = 246;
constexpr int32_t kSettingsSchedule = 149;

int32_t ItemCount(const unsigned char* sched) { return sched[0] | (sched[1] << 8); }

// The time of day of item `item` in seconds; -1 when it cannot be read.
int32_t ItemSeconds(unsigned char* sched, int32_t item) {
  int32_t seconds = -1;
  return GetScheduleSetting(sched, kScheduleSize, item, 10, &seconds, 4) == 4 ? seconds : -1;
}

// Adds an item at `seconds` with number 11 := `n`.
bool AddItem(unsigned char* sched, int32_t seconds, int32_t n) {
  const int32_t count = ItemCount(sched);
  if (count >= 7) return false;
  if (SetScheduleSetting(sched, kScheduleSize, count, 10, &seconds, 4) != API_OK ||
      SetScheduleSetting(sched, kScheduleSize, count, 11, &n, 4) != API_OK) {
    return false;
  }
  sched[0] = static_cast<unsigned char>(count + 1);
  sched[1] = 0;
  return true;
}

std::string Text(int32_t r, const char* buffer) {
  return r < 0 ? "(" + std::to_string(r) + ")" : std::string(buffer, r);
}

int32_t SetText(int32_t id, const std::string& value) {
  return SetConfigSetting(id, value.data(), static_cast<int32_t>(value.size()));
}

bool Setup(const char* install, bool database, const std::string& connection) {
  if (database && !UseDatabaseStorage(install, connection)) return false;
  unsigned char domain[API_DOMAIN_SIZE] = {};
  if (AddDomain("example.com", domain, API_DOMAIN_SIZE) != API_OK) return false;
  unsigned char rec[API_ACCOUNT_SIZE] = {};
  (void)SetUserSetting(rec, API_ACCOUNT_SIZE, 3, "shared", 6);
  (void)SetUserSetting(rec, API_ACCOUNT_SIZE, 33, "Shared-Pw-1!", 12);
  if (AddUser("example.com", rec, API_ACCOUNT_SIZE) != API_OK) return false;
  unsigned char box[API_REMOTE_ACCOUNT_SIZE] = {};
  (void)SetRASetting(box, API_REMOTE_ACCOUNT_SIZE, 224, "box", 3);
  return AddRA(box, API_REMOTE_ACCOUNT_SIZE) == API_OK;
}

bool AddAccount(const std::string& alias) {
  unsigned char rec[API_ACCOUNT_SIZE] = {};
  (void)SetUserSetting(rec, API_ACCOUNT_SIZE, 3, alias.data(), static_cast<int32_t>(alias.size()));
  const std::string password = "Pw-" + alias + "!";
  (void)SetUserSetting(rec, API_ACCOUNT_SIZE, 33, password.data(), static_cast<int32_t>(password.size()));
  return AddUser("example.com", rec, API_ACCOUNT_SIZE) == API_OK;
}

// What a worker of `what` does before READY; the changes that failed.
int Prepare(const std::string& what, int w, int count) {
  int failed = 0;
  if (what == "deletes") {
    for (int n = 0; n < count; ++n) {
      const std::string tag = std::to_string(w) + "-" + std::to_string(n);
      failed += AddAccount("d" + tag) ? 0 : 1;
      failed += AddAccount("k" + tag) ? 0 : 1;
    }
  }
  return failed;
}

// The index of the remote account "box"; -1 when there is none.
int32_t BoxIndex() {
  const int32_t count = GetRACount();
  for (int32_t i = 0; i < count; ++i) {
    unsigned char rec[API_REMOTE_ACCOUNT_SIZE];
    char name[64];
    if (LoadRA(i, rec, API_REMOTE_ACCOUNT_SIZE) != API_REMOTE_ACCOUNT_SIZE) continue;
    const int32_t r = GetRASetting(rec, API_REMOTE_ACCOUNT_SIZE, 224, name, sizeof name);
    if (r == 3 && std::string(name, 3) == "box") return i;
  }
  return -1;
}

// One caller sets each xyx setting of "shared" to x, y and x, saving each.
int Xyx() {
  const int32_t index = GetUserIndex("example.com", "shared");
  unsigned char rec[API_ACCOUNT_SIZE] = {};
  if (index < 0 || LoadUser("example.com", index, rec, API_ACCOUNT_SIZE) != API_ACCOUNT_SIZE) return 1;
  int failed = 0;
  for (const XyxCase& c : kXyx) {
    for (const char* v : {c.x, c.y, c.x}) {
      const std::string text = v;
      const uint32_t number = static_cast<uint32_t>(std::strtoul(v, nullptr, 10));
      const int32_t set =
          c.text ? SetUserSetting(rec, API_ACCOUNT_SIZE, c.id, text.data(), static_cast<int32_t>(text.size()))
                 : SetUserSetting(rec, API_ACCOUNT_SIZE, c.id, &number, 4);
      if (set != API_OK || SaveUser("example.com", index, rec, API_ACCOUNT_SIZE) != API_OK) ++failed;
    }
  }
  return failed;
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
  if (what == "deletes") {
    const int32_t index = GetUserIndex("example.com", ("d" + std::to_string(w) + "-" + std::to_string(n)).c_str());
    return index >= 0 && DeleteUser("example.com", index) == API_OK;
  }
  if (what == "remote-fields") {
    const int32_t index = BoxIndex();
    unsigned char rec[API_REMOTE_ACCOUNT_SIZE];
    if (index < 0 || LoadRA(index, rec, API_REMOTE_ACCOUNT_SIZE) != API_REMOTE_ACCOUNT_SIZE) return false;
    if (w < kRemoteFieldWorkers) {
      if (SetRASetting(rec, API_REMOTE_ACCOUNT_SIZE, kRemoteFieldOf[w], tag.data(), static_cast<int32_t>(tag.size())) !=
          API_OK) {
        return false;
      }
    } else {
      unsigned char sched[kScheduleSize];
      if (GetRASetting(rec, API_REMOTE_ACCOUNT_SIZE, kRemoteSchedule, sched, kScheduleSize) != kScheduleSize)
        return false;
      const int32_t seconds = w * 1000;
      if (n == 0) {
        if (!AddItem(sched, seconds, n)) return false;
      } else {
        int32_t item = -1;
        for (int32_t i = 0; i < ItemCount(sched) && i < 7; ++i) {
          if (ItemSeconds(sched, i) == seconds) item = i;
        }
        const int32_t number = n;
        if (item < 0 || SetScheduleSetting(sched, kScheduleSize, item, 11, &number, 4) != API_OK) return false;
      }
      if (SetRASetting(rec, API_REMOTE_ACCOUNT_SIZE, kRemoteSchedule, sched, kScheduleSize) != API_OK) return false;
    }
    return SaveRA(index, rec, API_REMOTE_ACCOUNT_SIZE) == API_OK;
  }
  if (what == "schedule") {
    unsigned char sched[kScheduleSize];
    if (GetConfigSetting(kSettingsSchedule, sched, kScheduleSize) != kScheduleSize) return false;
    if (!AddItem(sched, w * 1000 + n, n)) return false;
    if (SetConfigSetting(kSettingsSchedule, sched, kScheduleSize) != API_OK) return false;
    const int32_t saved = SaveConfig();
    return saved == 0 || saved == 1;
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
    for (const XyxCase& c : kXyx) {
      if (c.text) continue;  // 45 is listed above
      uint32_t number = 0;
      (void)GetUserSetting(rec, API_ACCOUNT_SIZE, c.id, &number, 4);
      Say("field " + std::to_string(c.id) + " " + std::to_string(number));
    }
  }
  const int32_t box = BoxIndex();
  unsigned char ra[API_REMOTE_ACCOUNT_SIZE];
  if (box >= 0 && LoadRA(box, ra, API_REMOTE_ACCOUNT_SIZE) == API_REMOTE_ACCOUNT_SIZE) {
    for (const int32_t id : kRemoteFieldOf) {
      char text[256];
      const int32_t r = GetRASetting(ra, API_REMOTE_ACCOUNT_SIZE, id, text, sizeof text);
      Say("rafield " + std::to_string(id) + " " + Text(r, text));
    }
    unsigned char sched[kScheduleSize];
    if (GetRASetting(ra, API_REMOTE_ACCOUNT_SIZE, kRemoteSchedule, sched, kScheduleSize) == kScheduleSize) {
      for (int32_t i = 0; i < ItemCount(sched) && i < 7; ++i) {
        int32_t number = -1;
        (void)GetScheduleSetting(sched, kScheduleSize, i, 11, &number, 4);
        Say("raitem " + std::to_string(ItemSeconds(sched, i)) + " " + std::to_string(number));
      }
    }
  }
  unsigned char sched[kScheduleSize];
  if (GetConfigSetting(kSettingsSchedule, sched, kScheduleSize) == kScheduleSize) {
    for (int32_t i = 0; i < ItemCount(sched) && i < 7; ++i) Say("setitem " + std::to_string(ItemSeconds(sched, i)));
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
    const bool ok = Setup(argv[1], argc > 3 && std::string(argv[3]) == "database", argc > 4 ? argv[4] : "");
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
  if (what == "xyx") {
    Say("DONE " + std::to_string(Xyx()));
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
  const int workers = what == "settings" || what == "fields"          ? kFieldWorkers
                      : what == "remote-fields" || what == "schedule" ? kSevenWorkers
                                                                      : kMaxWorkers;
  if (first < 0 || last >= workers || first > last) return 2;
  int failed = 0;
  for (int w = first; w <= last; ++w) failed += Prepare(what, w, count);
  Say("READY");
  char go = 0;
  if (read(0, &go, 1) != 1) return 1;
  for (int n = 0; n < count; ++n) {
    for (int w = first; w <= last; ++w) failed += Change(what, w, n) ? 0 : 1;
  }
  Say("DONE " + std::to_string(failed));
  return 0;
}
