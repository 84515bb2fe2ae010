// unload_host.cpp - a host that loads a shipped library by path with dlopen,
// calls it from its threads and unloads it with dlclose, as a long-running
// multi-threaded host does (unload_host_test.cpp runs it).
//
//   unload_host KIND SCENARIO CYCLES LIBRARY INSTALL_A INSTALL_B [SERVERS...]
//
// KIND names the calls: "api" (libapi.so: Init, GetDomainCount, a setting,
// a failed download that logs, Done), "tarnollcom" (libtarnollcom.so: its
// IMMessage and TDP objects through DllGetClassObject), "comrt"
// (libcomrt.so creating objects of the server libraries SERVERS, which it
// registers first), "db" (db.so: a SQLite connection in INSTALL_A, its
// tables, a domain). The registry file (MAILSUITE_REGISTRY) and the run
// folder (MAILSUITE_RUN_DIR) come from the environment.
// SCENARIO:
//   idle        load, unload from the main thread, return from main
//   worker      a worker thread calls and ends; main unloads and returns
//   pool        a worker thread calls; a pool thread unloads and ends while
//               main still runs
//   keep-*      the same without the unload (the controls)
//   cycles      CYCLES (at least 2) times: load, calls on a worker thread that lives
//               through all cycles, unload (from main and from a pool
//               thread in turn); after each unload the library has left
//               /proc/self/maps, and heap, descriptors and threads stay flat
// For "api", each load alternates between the two installations and reads
// back the host name (setting 11) the previous visit of that installation
// saved, so a reload that did not start afresh (a library kept loaded
// keeps its first installation) is seen.
//
// Prints "unmapped" after an unload that removed the library from the
// process, "cycles N heap-growth B fds F threads T" at the end of the
// cycles, and "FAILED: ..." for a failed check (exit status 1). Exit status
// 2 for a wrong command line.
#include <dirent.h>
#include <dlfcn.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "include/api.h"
#include "include/comrt.h"
#include "include/db_entry.h"
#include "include/mshost.h"
#include "platform/dispatch_abi.h"

namespace {

int g_failures = 0;
std::mutex g_out_mu;

void Fail(const std::string& what) {
  std::lock_guard lock(g_out_mu);
  ++g_failures;
  std::printf("FAILED: %s\n", what.c_str());
  std::fflush(stdout);
}

void Expect(bool ok, const std::string& what) {
  if (!ok) Fail(what);
}

template <class Fn>
Fn Bind(void* handle, const char* name) {
  void* p = dlsym(handle, name);
  if (p == nullptr) Fail(std::string("no export ") + name);
  return reinterpret_cast<Fn>(p);
}

// --- what the process holds ----------------------------------------------

size_t CountEntries(const char* folder) {
  size_t n = 0;
  if (DIR* d = opendir(folder)) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
  }
  return n;
}

size_t OpenDescriptors() { return CountEntries("/proc/self/fd") - 1; }  // less opendir's own
size_t Threads() { return CountEntries("/proc/self/task"); }

size_t HeapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// Whether a mapping of `real_path` is in /proc/self/maps.
bool Mapped(const std::string& real_path) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    const size_t slash = line.find('/');
    if (slash != std::string::npos && line.compare(slash, std::string::npos, real_path) == 0) return true;
  }
  return false;
}

std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) != nullptr ? std::string(buf) : path;
}

// A loopback port nothing listens on: a connection there is refused at once.
int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

// --- a thread that lives through the cycles -------------------------------

class Worker {
 public:
  Worker() : thread_([this] { Loop(); }) {}
  ~Worker() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // Runs `job` on the worker and waits for it.
  void Run(std::function<void()> job) {
    std::unique_lock lock(mu_);
    job_ = std::move(job);
    cv_.notify_all();
    cv_.wait(lock, [this] { return !job_; });
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return stop_ || job_; });
      if (stop_) return;
      job_();
      job_ = nullptr;
      cv_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> job_;
  bool stop_ = false;
  std::thread thread_;
};

// --- the calls of each kind -------------------------------------------------

struct Options {
  std::string kind;
  std::string library;
  std::vector<std::string> servers;  // comrt: the server libraries
  std::string install[2];
};

constexpr int32_t kHostNameSetting = 11;
// Settings that make every load of the configuration log a line: database
// logging on and allowed, with no account-database library installed.
constexpr int32_t kDatabaseAllowedSetting = 21;
constexpr int32_t kDatabaseLoggingSetting = 108;

// The exports of libapi.so this host calls, bound once per load.
struct ApiExports {
  explicit ApiExports(void* h)
      : init(Bind<decltype(&Init)>(h, "Init")),
        done(Bind<decltype(&Done)>(h, "Done")),
        domain_count(Bind<decltype(&GetDomainCount)>(h, "GetDomainCount")),
        get(Bind<decltype(&GetConfigSetting)>(h, "GetConfigSetting")),
        set(Bind<decltype(&SetConfigSetting)>(h, "SetConfigSetting")),
        ra_count(Bind<decltype(&GetRACount)>(h, "GetRACount")),
        add_ra(Bind<decltype(&AddRA)>(h, "AddRA")),
        download(Bind<decltype(&MsHostDownloadRemoteAccount)>(h, "MsHostDownloadRemoteAccount")) {}
  bool ok() const { return init && done && domain_count && get && set && ra_count && add_ra && download; }

  bool SetText(int32_t id, const std::string& value) const {
    return set(id, value.data(), static_cast<int32_t>(value.size())) == 0;
  }
  std::string Text(int32_t id) const {
    char buf[256];
    const int32_t n = get(id, buf, sizeof buf);
    return n < 0 ? "<" + std::to_string(n) + ">" : std::string(buf, static_cast<size_t>(n));
  }

  decltype(&Init) init;
  decltype(&Done) done;
  decltype(&GetDomainCount) domain_count;
  decltype(&GetConfigSetting) get;
  decltype(&SetConfigSetting) set;
  decltype(&GetRACount) ra_count;
  decltype(&AddRA) add_ra;
  decltype(&MsHostDownloadRemoteAccount) download;
};

// The api calls of one load: Init with `install` (which logs that the
// account-database library the installation asks for is missing), reads,
// with `download_too` a download that fails (and logs it), `name` saved as
// the host name by Done.
void ApiCalls(void* h, const std::string& install, const std::string& expected, const std::string& name,
              bool download_too, int port) {
  const ApiExports api(h);
  if (!api.ok()) return;
  Expect(api.init(install.c_str()) == 0, "Init " + install);
  Expect(api.domain_count() >= 0, "GetDomainCount");
  const std::string got = api.Text(kHostNameSetting);
  Expect(got == expected, "host name of " + install + ": got " + got + ", want " + expected);
  if (download_too) {
    // The library's own client thread, TLS context and error log.
    const std::string server = "127.0.0.1:" + std::to_string(port);
    int32_t downloaded = -1;
    Expect(api.download(0, server.c_str(), MSHOST_POP3, &downloaded) == MSHOST_FAILED, "download from a closed port");
  }
  Expect(api.SetText(kHostNameSetting, name), "SetConfigSetting");
  api.done();
}

// Makes `install` hold remote account 0, database logging and the host
// name `name`.
void ApiSetUp(void* h, const std::string& install, const std::string& name) {
  const ApiExports api(h);
  if (!api.ok()) return;
  Expect(api.init(install.c_str()) == 0, "Init " + install);
  std::vector<uint8_t> record(1828, 0);
  if (api.ra_count() == 0) Expect(api.add_ra(record.data(), static_cast<int32_t>(record.size())) >= 0, "AddRA");
  Expect(api.SetText(kHostNameSetting, name), "SetConfigSetting");
  const uint8_t on = 1;
  Expect(api.set(kDatabaseAllowedSetting, &on, 1) == 0 && api.set(kDatabaseLoggingSetting, &on, 1) == 0,
         "database logging");
  api.done();
}

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

bool ParseGuid(const char* text, uint8_t out[16]) {
  static constexpr int kPos[16] = {7, 5, 3, 1, 12, 10, 17, 15, 20, 22, 25, 27, 29, 31, 33, 35};
  for (int i = 0; i < 16; ++i) {
    unsigned v = 0;
    if (std::sscanf(text + kPos[i], "%2x", &v) != 1) return false;
    out[i] = static_cast<uint8_t>(v);
  }
  return true;
}

// Calls `method` of a new object of class `clsid` with text arguments.
void CallObject(void* h, const char* clsid, const char* method, const std::vector<std::string>& args) {
  auto get_class = Bind<MsDllGetClassObjectFn>(h, "DllGetClassObject");
  if (!get_class) return;
  static constexpr uint8_t kIidClassFactory[16] = {0x01, 0, 0, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46};
  uint8_t id[16];
  if (!ParseGuid(clsid, id)) return Fail(std::string("bad class id ") + clsid);
  void* f = nullptr;
  if (get_class(id, kIidClassFactory, &f) != 0 || f == nullptr) return Fail(std::string("no class ") + clsid);
  auto* factory = static_cast<MsFactory*>(f);
  MsObject* obj = nullptr;
  MsExcepInfo ex{nullptr, nullptr};
  const int32_t hr = factory->vtbl->create_instance(factory, &obj, &ex);
  factory->vtbl->release(factory);
  std::free(ex.description);
  std::free(ex.source);
  if (hr != 0 || obj == nullptr) return Fail(std::string("cannot create ") + clsid);
  int32_t member = 0;
  if (obj->vtbl->get_id(obj, method, static_cast<int32_t>(std::strlen(method)), &member) == 0) {
    std::vector<std::u16string> texts;
    for (const std::string& a : args) texts.push_back(Wide(a));
    std::vector<MsValue> in;
    for (const std::u16string& t : texts) {
      in.push_back(
          MsValue{8, 0, 0, reinterpret_cast<const uint16_t*>(t.data()), static_cast<int32_t>(t.size()), nullptr});
    }
    MsValue out{};
    MsExcepInfo err{nullptr, nullptr};
    (void)obj->vtbl->invoke(obj, member, MS_INVOKE_METHOD, in.data(), static_cast<int32_t>(in.size()), &out, &err);
    obj->vtbl->clear_value(&out);
    std::free(err.description);
    std::free(err.source);
  } else {
    Fail(std::string("no member ") + method);
  }
  obj->vtbl->release(obj);
}

constexpr const char* kIMMessageClass = "{9A3C5E71-0B2D-4F86-A1E4-7D9B3C6F2A58}";
constexpr const char* kTDPClass = "{D4F1A6B3-27C8-4A5E-9B0D-6E3F8C1A2B75}";

void TarnollcomCalls(void* h, const Options& o) {
  CallObject(h, kIMMessageClass, "IsOnline", {"ann@example.com"});
  CallObject(h, kTDPClass, "ListFiles", {o.install[0] + "/missing.tdp"});
}

void ComrtCalls(void* h, const Options& o) {
  auto create = Bind<decltype(&ComCreateObject)>(h, "ComCreateObject");
  auto call = Bind<decltype(&ComCall)>(h, "ComCall");
  auto clear = Bind<decltype(&ComValueClear)>(h, "ComValueClear");
  auto release = Bind<decltype(&ComRelease)>(h, "ComRelease");
  if (!create || !call || !clear || !release) return;
  struct Use {
    const char* progid;
    const char* method;
    std::string arg;
  };
  const Use uses[] = {{"TarnollCOM.TDP", "ListFiles", o.install[0] + "/missing.tdp"},
                      {"ZorlaCOM.APIObject", "GetDomainCount", ""}};
  for (const Use& u : uses) {
    ComObject* obj = nullptr;
    if (create(u.progid, &obj) != 0 || obj == nullptr) {
      Fail(std::string("ComCreateObject ") + u.progid);
      continue;
    }
    ComValue arg{8, 0, 0, u.arg.data(), static_cast<int32_t>(u.arg.size()), nullptr};
    ComValue result{};
    (void)call(obj, u.method, 1, &arg, u.arg.empty() ? 0 : 1, &result);
    clear(&result);
    release(obj);
  }
}

DbShortString Short(const std::string& s) {
  DbShortString d{};
  d.len = static_cast<uint8_t>(std::min<size_t>(s.size(), 255));
  std::memcpy(d.text, s.data(), d.len);
  return d;
}

void DbCalls(void* h, const Options& o) {
  auto set = Bind<decltype(&DBSetConnection)>(h, "DBSetConnection");
  auto create = Bind<decltype(&DBCreateTables)>(h, "DBCreateTables");
  auto add = Bind<decltype(&DBAddDomain)>(h, "DBAddDomain");
  auto count = Bind<decltype(&DBGetDomainCount)>(h, "DBGetDomainCount");
  auto done = Bind<decltype(&DBDoneConnection)>(h, "DBDoneConnection");
  if (!set || !create || !add || !count || !done) return;
  const DbShortString conn = Short(o.install[0] + "/accounts.db");
  set(&conn);
  Expect(create() != 0, "DBCreateTables");
  const DbShortString domain = Short("example.com");
  (void)add(&domain);
  Expect(count() >= 1, "DBGetDomainCount");
  done();
}

// --- scenarios --------------------------------------------------------------

struct Host {
  Options o;
  std::string real_path;
  int port = ClosedPort();
  std::string saved[2];  // the host name each installation holds

  void* Load() {
    void* h = dlopen(o.library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) Fail(std::string("dlopen: ") + dlerror());
    return h;
  }

  // The calls of one load; `cycle` numbers the load.
  void Calls(void* h, int cycle) {
    if (o.kind == "api") {
      const int which = cycle % 2;
      const std::string name = "cycle-" + std::to_string(cycle) + ".example";
      // The download (whose TLS context reads the system's trusted roots)
      // in some loads only, so that many cycles stay quick.
      ApiCalls(h, o.install[which], saved[which], name, cycle < 2 || cycle % 50 == 0, port);
      saved[which] = name;
    } else if (o.kind == "tarnollcom") {
      TarnollcomCalls(h, o);
    } else if (o.kind == "comrt") {
      ComrtCalls(h, o);
    } else if (o.kind == "db") {
      DbCalls(h, o);
    }
  }

  void Unload(void* h) {
    if (dlclose(h) != 0) Fail(std::string("dlclose: ") + dlerror());
  }

  // Every library of this run has left the process.
  void ExpectUnmapped(const std::string& when) {
    std::vector<std::string> all = {real_path};
    for (const std::string& s : o.servers) all.push_back(RealPath(s));
    bool any = false;
    for (const std::string& p : all) {
      if (Mapped(p)) {
        any = true;
        Fail(when + ": " + p + " is still mapped after dlclose");
      }
    }
    if (!any) {
      std::lock_guard lock(g_out_mu);
      std::printf("unmapped\n");
    }
  }

  // Runs `step` in a child process of its own (which never unloads what it
  // loads), so that this process has loaded nothing before its scenario.
  void InChild(const std::function<void()>& step) {
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
      step();
      std::fflush(stdout);
      _exit(g_failures == 0 ? 0 : 1);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      Fail("set-up step");
    }
  }

  // The servers of comrt registered, the installations of api prepared.
  void SetUp() {
    for (const std::string& s : o.servers) {
      InChild([&] {
        void* h = dlopen(s.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (h == nullptr) return Fail(std::string("dlopen: ") + dlerror());
        auto reg = Bind<int32_t (*)()>(h, "DllRegisterServer");
        if (reg) Expect(reg() == 0, "DllRegisterServer " + s);
      });
    }
    if (o.kind != "api") return;
    for (int i = 0; i < 2; ++i) {
      saved[i] = "install-" + std::to_string(i) + ".example";
      InChild([&] {
        if (void* h = Load()) ApiSetUp(h, o.install[i], saved[i]);
      });
    }
  }

  int Scenario(const std::string& scenario, int cycles) {
    const bool keep = scenario.rfind("keep-", 0) == 0;
    const std::string base = keep ? scenario.substr(5) : scenario;
    if (base == "cycles") return Cycles(cycles);
    void* h = Load();
    if (h == nullptr) return 1;
    if (base == "worker" || base == "pool") std::thread([&] { Calls(h, 0); }).join();
    if (!keep) {
      if (base == "pool") {
        std::thread([&] { Unload(h); }).join();
        // Main still runs after the pool thread's end.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      } else {
        Unload(h);
      }
      ExpectUnmapped(scenario);
    }
    return g_failures == 0 ? 0 : 1;
  }

  int Cycles(int cycles) {
    Worker worker;  // logs in every cycle and lives through them all
    const int warm = std::max(2, cycles / 10);
    size_t heap0 = 0, fds0 = 0, threads0 = 0;
    for (int i = 0; i < cycles && g_failures == 0; ++i) {
      void* h = Load();
      if (h == nullptr) break;
      worker.Run([&] { Calls(h, i); });
      if (i % 2 == 0) {
        Unload(h);
      } else {
        std::thread([&] { Unload(h); }).join();
      }
      if (Mapped(real_path)) Fail("cycle " + std::to_string(i) + ": still mapped after dlclose");
      for (const std::string& s : o.servers) {
        if (Mapped(RealPath(s))) Fail("cycle " + std::to_string(i) + ": " + s + " still mapped after dlclose");
      }
      if (i + 1 == warm) {
        malloc_trim(0);
        heap0 = HeapInUse();
        fds0 = OpenDescriptors();
        threads0 = Threads();
      }
    }
    const long long growth = static_cast<long long>(HeapInUse()) - static_cast<long long>(heap0);
    const long long fds = static_cast<long long>(OpenDescriptors()) - static_cast<long long>(fds0);
    const long long threads = static_cast<long long>(Threads()) - static_cast<long long>(threads0);
    std::printf("cycles %d heap-growth %lld fds %lld threads %lld\n", cycles, growth, fds, threads);
    return g_failures == 0 ? 0 : 1;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: unload_host KIND SCENARIO CYCLES LIBRARY INSTALL_A INSTALL_B [SERVERS...]\n");
    return 2;
  }
  Host host;
  host.o.kind = argv[1];
  const std::string scenario = argv[2];
  const int cycles = std::atoi(argv[3]);
  host.o.library = argv[4];
  host.real_path = RealPath(argv[4]);
  host.o.install[0] = argv[5];
  host.o.install[1] = argv[6];
  host.o.servers.assign(argv + 7, argv + argc);
  host.SetUp();
  if (g_failures != 0) return 1;
  return host.Scenario(scenario, cycles);
}
