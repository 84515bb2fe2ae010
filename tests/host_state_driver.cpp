// host_state_driver.cpp - a host that loads libapi.so with dlopen, for
// tests/host_state_test.cpp: what the library leaves of the host's
// process-wide state, and where it places the host's threads.
//
//   host_state_driver LIBRARY INSTALL state [disturb]
//       sets its own umask, signal handlers, locale, working folder and C
//       random sequence, notes them with its CPU set, mask of blocked
//       signals and environment, then loads LIBRARY and uses it (Init,
//       AddDomain, AddUser, AuthenticateUser, SaveConfig, BackupConfig,
//       Done); writes "CHANGED WHAT" for each that differs afterwards and
//       "END N". With "disturb" the host changes each itself after the
//       load (the control: every kind must show).
//   host_state_driver LIBRARY INSTALL threads
//       starts a second thread, loads LIBRARY, Init(INSTALL), then writes
//       the CPU set of every thread ("THREAD 2,3" each, then "END"); again
//       after each byte on its standard input, once an export
//       (GetDomainCount) has run; ends at end of input
//   host_state_driver LIBRARY INSTALL set ID VALUE
//       loads LIBRARY, sets the one-byte setting ID to VALUE, saves and
//       writes "DONE R" (R: what SaveConfig answered)
#include <dirent.h>
#include <dlfcn.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "api.h"
#include "driver_output.h"

extern char** environ;

namespace {

// The exports this host calls, found with dlsym.
struct Exports {
  decltype(&::Init) init;
  decltype(&::Done) done;
  decltype(&::SaveConfig) save_config;
  decltype(&::SetConfigSetting) set_config_setting;
  decltype(&::BackupConfig) backup_config;
  decltype(&::AddDomain) add_domain;
  decltype(&::AddUser) add_user;
  decltype(&::SetUserSetting) set_user_setting;
  decltype(&::AuthenticateUser) authenticate_user;
  decltype(&::GetDomainCount) get_domain_count;
};

template <typename F>
bool Bind(void* library, const char* name, F& f) {
  f = reinterpret_cast<F>(dlsym(library, name));
  return f != nullptr;
}

bool Load(const char* path, Exports& e) {
  void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return false;
  return Bind(library, "Init", e.init) && Bind(library, "Done", e.done) && Bind(library, "SaveConfig", e.save_config) &&
         Bind(library, "SetConfigSetting", e.set_config_setting) && Bind(library, "BackupConfig", e.backup_config) &&
         Bind(library, "AddDomain", e.add_domain) && Bind(library, "AddUser", e.add_user) &&
         Bind(library, "SetUserSetting", e.set_user_setting) &&
         Bind(library, "AuthenticateUser", e.authenticate_user) && Bind(library, "GetDomainCount", e.get_domain_count);
}

// The CPU set of thread `tid` (0: the caller) as "a,b".
std::string CpusOf(pid_t tid) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(tid, sizeof set, &set) != 0) return "(unreadable)";
  std::string out;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) out += (out.empty() ? "" : ",") + std::to_string(cpu);
  }
  return out;
}

void SayThreads() {
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (dirent* e = readdir(tasks)) {
      if (e->d_name[0] == '.') continue;
      Say("THREAD " + CpusOf(static_cast<pid_t>(std::atoi(e->d_name))));
    }
    closedir(tasks);
  }
  Say("END");
}

void OnUsr1(int) {}

// The process-wide state a library could change, as texts by kind.
struct HostState {
  std::string umask_text, handlers, blocked, locale, folder, cpus, environment;
};

HostState Note() {
  HostState s;
  const mode_t mask = umask(0);
  umask(mask);
  s.umask_text = std::to_string(mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction now {};
    if (sigaction(sig, nullptr, &now) != 0) continue;
    char line[64];
    std::snprintf(line, sizeof line, "%d:%p:%x;", sig, reinterpret_cast<void*>(now.sa_handler),
                  static_cast<unsigned>(now.sa_flags));
    s.handlers += line;
  }
  sigset_t blocked;
  sigprocmask(SIG_BLOCK, nullptr, &blocked);
  for (int sig = 1; sig < NSIG; ++sig) s.blocked += sigismember(&blocked, sig) == 1 ? '1' : '0';
  const char* locale = std::setlocale(LC_ALL, nullptr);
  s.locale = locale != nullptr ? locale : "";
  char folder[4096];
  s.folder = getcwd(folder, sizeof folder) != nullptr ? folder : "";
  s.cpus = CpusOf(0);
  for (char** e = environ; *e != nullptr; ++e) s.environment += std::string(*e) + "\n";
  return s;
}

// Changes every kind of state (the control's host does it itself).
void Disturb() {
  umask(077);
  signal(SIGUSR2, OnUsr1);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, SIGWINCH);
  sigprocmask(SIG_BLOCK, &one, nullptr);
  std::setlocale(LC_NUMERIC, "POSIX");
  if (chdir("/tmp") != 0) Say("X chdir");
  cpu_set_t only;
  CPU_ZERO(&only);
  CPU_SET(sched_getcpu(), &only);
  (void)sched_setaffinity(0, sizeof only, &only);
  setenv("MAILSUITE_DISTURBED", "1", 1);
  std::srand(1);
}

int State(const char* library, const std::string& install, bool disturb) {
  // The host's own choices, made before the library is loaded.
  umask(027);
  signal(SIGUSR1, OnUsr1);
  signal(SIGPIPE, SIG_IGN);
  if (std::setlocale(LC_ALL, "C.UTF-8") == nullptr) (void)std::setlocale(LC_ALL, "C");
  if (chdir("/") != 0) return 1;
  std::srand(4242);
  const int expected_rand = std::rand();
  std::srand(4242);
  const HostState before = Note();

  Exports api{};
  if (!Load(library, api)) {
    Say(std::string("X dlopen: ") + dlerror());
    return 1;
  }
  if (api.init(install.c_str()) != API_OK) {
    Say("X Init failed");
    return 1;
  }
  unsigned char domain[API_DOMAIN_SIZE] = {};
  if (api.add_domain("state.test", domain, API_DOMAIN_SIZE) != API_OK) Say("X AddDomain");
  unsigned char rec[API_ACCOUNT_SIZE] = {};
  (void)api.set_user_setting(rec, API_ACCOUNT_SIZE, 3, "ann", 3);
  (void)api.set_user_setting(rec, API_ACCOUNT_SIZE, 33, "Ann-Pw-123!", 11);
  if (api.add_user("state.test", rec, API_ACCOUNT_SIZE) != API_OK) Say("X AddUser");
  int32_t index = -1;
  unsigned char found[API_ACCOUNT_SIZE];
  if (api.authenticate_user("ann", "Ann-Pw-123!", "", &index, found, API_ACCOUNT_SIZE) != API_ACCOUNT_SIZE) {
    Say("X AuthenticateUser");
  }
  (void)api.save_config();
  if (api.backup_config((install + "/state-backup.pkg").c_str()) != API_OK) Say("X BackupConfig");
  api.done();
  if (disturb) Disturb();

  const HostState after = Note();
  int changed = 0;
  auto compare = [&](const char* what, const std::string& a, const std::string& b) {
    if (a == b) return;
    Say(std::string("CHANGED ") + what);
    ++changed;
  };
  compare("umask", before.umask_text, after.umask_text);
  compare("signal handlers", before.handlers, after.handlers);
  compare("blocked signals", before.blocked, after.blocked);
  compare("locale", before.locale, after.locale);
  compare("working folder", before.folder, after.folder);
  compare("processors", before.cpus, after.cpus);
  compare("environment", before.environment, after.environment);
  compare("random sequence", std::to_string(expected_rand), std::to_string(std::rand()));
  Say("END " + std::to_string(changed));
  return 0;
}

int Threads(const char* library, const std::string& install) {
  int park[2];
  if (pipe(park) != 0) return 1;
  // A thread of the host's own, begun before the library: it is placed too.
  std::thread other([fd = park[0]] {
    char byte;
    (void)!read(fd, &byte, 1);
  });
  Exports api{};
  int result = 0;
  if (!Load(library, api) || api.init(install.c_str()) != API_OK) {
    Say("X load");
    result = 1;
  } else {
    SayThreads();
    char byte;
    while (read(0, &byte, 1) == 1) {
      (void)api.get_domain_count();  // another process's save is loaded first
      SayThreads();
    }
  }
  close(park[1]);
  other.join();
  return result;
}

int Set(const char* library, const std::string& install, int32_t id, uint8_t value) {
  Exports api{};
  if (!Load(library, api) || api.init(install.c_str()) != API_OK) {
    Say("X load");
    return 1;
  }
  if (api.set_config_setting(id, &value, 1) != API_OK) {
    Say("X SetConfigSetting");
    return 1;
  }
  Say("DONE " + std::to_string(api.save_config()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: host_state_driver LIBRARY INSTALL state|threads|set ...\n");
    return 2;
  }
  const std::string what = argv[3];
  if (what == "state") return State(argv[1], argv[2], argc > 4 && std::string(argv[4]) == "disturb");
  if (what == "threads") return Threads(argv[1], argv[2]);
  if (what == "set" && argc > 5) {
    return Set(argv[1], argv[2], std::atoi(argv[4]), static_cast<uint8_t>(std::atoi(argv[5])));
  }
  return 2;
}
