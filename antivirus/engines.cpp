// engines.cpp - the engine dispatcher and the library engines.
#include "antivirus/engines.h"

#include <dlfcn.h>

#include <array>
#include <atomic>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <type_traits>

#include "antivirus/avg_client.h"
#include "base/ascii.h"
#include "base/date_time.h"
#include "base/numbers.h"
#include "base/paths.h"
#include "base/string_unit.h"
#include "platform/host.h"
#include "store/config.h"
#include "store/locks.h"
#include "store/log.h"

namespace antivirus {

namespace {

// Settings ids of the engine switches and of the password rule.
constexpr int32_t kUseAvast = 309;
constexpr int32_t kUseSymantec = 310;
constexpr int32_t kUseAvg = 311;
constexpr int32_t kUseQbav = 312;
constexpr int32_t kPasswordIsVirus = 172;

constexpr size_t kAvastNameBytes = 36;
constexpr size_t kAvastNameChars = 30;
constexpr size_t kAvastRecordSize = 23;
constexpr int32_t kAvastPasswordError = 42056;
constexpr uint32_t kAvastBigFile = 16777216;
constexpr size_t kSymantecProblemSize = 512;
constexpr size_t kQbavBufferSize = 1025;
constexpr size_t kDateCapacity = 31;
constexpr size_t kVersionCapacity = 63;

// The 8-byte result an Avast scan fills through the scan callback. A C ABI
// structure handed to the engine, not a stored record.
struct AvastResult {
  int32_t virus_id;
  uint32_t flags;
};
static_assert(sizeof(AvastResult) == 8);

extern "C" {
using AvastScanCallbackFn = int32_t (*)(void*, int32_t, int32_t, uint8_t, void*, uint8_t*);
using AvastFilterCallbackFn = int32_t (*)(uint8_t, uint32_t);
using AvworkInitialize = int32_t (*)(int32_t, int32_t, int32_t, int32_t, int32_t, AvastScanCallbackFn,
                                     AvastFilterCallbackFn, void*, void**);
using AvfilesScanReal = int32_t (*)(void*, const char*, void*, int32_t);
using AvscanGetVirusDetails = int32_t (*)(void*, int32_t, char*);
using AvscanRepair = int32_t (*)(void*, const char*, int32_t, int32_t, int32_t*);
using AvscanGetVpsInformation = int32_t (*)(void*);
using AvworkClose = int32_t (*)(void*);
using AvworkCleanup = void (*)();

using ScanClientStartUp = int32_t (*)(void**, const char*);
using ScanClientScanFile = int32_t (*)(void*, const char*, const char*, int32_t, const char*, void**);
using ScanResultGetNumProblems = int32_t (*)(void*, int32_t*);
using ScanResultGetProblem = int32_t (*)(void*, int32_t, int32_t, char*, int32_t*);
using ScanResultsFree = int32_t (*)(void*);
using ScanClientShutDown = int32_t (*)(void*);

using QbavInit = uint8_t (*)();
using QbavScanFile = uint8_t (*)(char*, int32_t*, char*);

// The callbacks handed to the Avast engine.
int32_t AvastScanCallback(void* /*unused*/, int32_t virus_id, int32_t error_code, uint8_t flag, void* result,
                          uint8_t* stop) {
  auto* r = static_cast<AvastResult*>(result);
  if (r == nullptr) return 0;
  if (error_code == kAvastPasswordError) r->flags |= kScanPasswordProtected;
  if (flag == 0 && virus_id != 0) {
    if (stop != nullptr) *stop = 1;
    r->flags |= kScanVirus;
    r->virus_id = virus_id;
  }
  return 0;
}

int32_t AvastFilterCallback(uint8_t flag, uint32_t size) { return (flag != 0 && size > kAvastBigFile) ? 0 : 1; }
}

// A loaded library; unloaded with the object.
class Library {
 public:
  Library() = default;
  explicit Library(void* handle) : handle_(handle) {}
  Library(Library&& o) noexcept : handle_(std::exchange(o.handle_, nullptr)) {}
  Library& operator=(Library&& o) noexcept {
    Close();
    handle_ = std::exchange(o.handle_, nullptr);
    return *this;
  }
  ~Library() { Close(); }
  explicit operator bool() const { return handle_ != nullptr; }
  template <typename F>
  F Bind(const char* name) const {
    return handle_ != nullptr ? reinterpret_cast<F>(::dlsym(handle_, name)) : nullptr;
  }
  void Close() {
    if (handle_ != nullptr) ::dlclose(handle_);
    handle_ = nullptr;
  }

 private:
  void* handle_ = nullptr;
};

struct AvastEngine {
  Library lib;
  AvworkInitialize initialize = nullptr;
  AvfilesScanReal scan = nullptr;
  AvscanGetVirusDetails details = nullptr;
  AvscanRepair repair = nullptr;
  AvscanGetVpsInformation vps = nullptr;
  AvworkClose close = nullptr;
  AvworkCleanup cleanup = nullptr;  // optional
  // The kept work context: the first scan's, closed at shut-down.
  std::mutex slot;
  void* kept = nullptr;
  bool reserved = false;
};

struct SymantecEngine {
  Library lib;
  ScanClientStartUp start = nullptr;
  ScanClientScanFile scan = nullptr;
  ScanResultGetNumProblems count = nullptr;
  ScanResultGetProblem problem = nullptr;
  ScanResultsFree free_result = nullptr;
  ScanClientShutDown shut_down = nullptr;
  std::string server;
};

struct QbavEngine {
  Library lib;
  QbavScanFile scan = nullptr;
  bool ready = false;
};

struct Engines {
  // Start and shut-down take `section`, then `rw` alone; scans share `rw`.
  // A caller that finds the engines started never waits for `rw` alone,
  // so callers that queued up behind the first start do not serialise the
  // scans that follow it.
  std::mutex section;
  std::shared_mutex rw;
  std::atomic<bool> initialized{false};
  AvastEngine avast;
  SymantecEngine symantec;
  QbavEngine qbav;
  bool avg_ready = false;
  std::set<std::string> logged;  // paths and entry points already logged as failing
};

Engines& E() {
  static Engines engines;
  return engines;
}

std::string InstallFolder() {
  std::string folder = base::NativePath(store::TheConfig().GetFolders().install);
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

void LogOnce(std::string_view function, const std::string& what) {
  if (!E().logged.insert(std::string(function) + '\n' + what).second) return;
  store::LogWin32Error(function, what, false, 0);
}

// Loads `path`; a failure is logged once.
Library LoadLibrary(const std::string& path) {
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) LogOnce("LoadLibrary", path);
  return Library(h);
}

// Binds every entry point of `names` into `slots`; false (logged once)
// when one is missing.
template <typename... F>
bool BindAll(const Library& lib, const std::string& path, std::pair<const char*, F*>... entries) {
  bool ok = true;
  auto bind = [&](const char* name, auto* slot) {
    *slot = lib.Bind<std::remove_reference_t<decltype(*slot)>>(name);
    if (*slot == nullptr) {
      LogOnce("GetProcAddress", path + ": " + name);
      ok = false;
    }
  };
  (bind(entries.first, entries.second), ...);
  return ok;
}

bool InitAvast() {
  AvastEngine& a = E().avast;
  if (a.lib) return true;
  const std::string path = InstallFolder() + "avast/aswengin.so";
  Library lib = LoadLibrary(path);
  if (!lib) return false;
  if (!BindAll(lib, path, std::pair{"avworkInitialize", &a.initialize}, std::pair{"avfilesScanReal", &a.scan},
               std::pair{"avscanGetVirusDetails", &a.details}, std::pair{"avscanRepair", &a.repair},
               std::pair{"avscanGetVpsInformation", &a.vps}, std::pair{"avworkClose", &a.close})) {
    return false;
  }
  a.cleanup = lib.Bind<AvworkCleanup>("avworkCleanup");
  a.lib = std::move(lib);
  return true;
}

void DoneAvast() {
  AvastEngine& a = E().avast;
  if (!a.lib) return;
  {
    std::lock_guard<std::mutex> lock(a.slot);
    if (a.kept != nullptr) {
      a.close(a.kept);
      if (a.cleanup != nullptr) a.cleanup();
    }
    a.kept = nullptr;
    a.reserved = false;
  }
  a.lib.Close();
}

std::string SymantecServer() {
  const std::string dat = base::NativePath(platform::HostExecutableFolder()) + "symcsapi/symcsapi.dat";
  std::string text;
  if (FILE* f = std::fopen(dat.c_str(), "rb")) {
    char buf[256];
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    text = base::Trim(std::string_view(buf, n));
  }
  return text.empty() ? "server:127.0.0.1:1344" : text;
}

bool InitSymantec() {
  SymantecEngine& s = E().symantec;
  if (s.lib) return true;
  const std::string path = InstallFolder() + "symcsapi/symcsapi.so";
  Library lib = LoadLibrary(path);
  if (!lib) return false;
  if (!BindAll(lib, path, std::pair{"ScanClientStartUp", &s.start}, std::pair{"ScanClientScanFile", &s.scan},
               std::pair{"ScanResultGetNumProblems", &s.count}, std::pair{"ScanResultGetProblem", &s.problem},
               std::pair{"ScanResultsFree", &s.free_result}, std::pair{"ScanClientShutDown", &s.shut_down})) {
    return false;
  }
  s.server = SymantecServer();
  s.lib = std::move(lib);
  return true;
}

bool InitQbav() {
  QbavEngine& q = E().qbav;
  if (q.lib) return q.ready;
  const std::string path = InstallFolder() + "QBAV.so";
  Library lib = LoadLibrary(path);
  if (!lib) return false;
  QbavInit init = nullptr;
  if (!BindAll(lib, path, std::pair{"QBAV_ScanFile", &q.scan}, std::pair{"QBAV_Init", &init})) return false;
  q.lib = std::move(lib);
  q.ready = init() != 0;
  return q.ready;
}

bool PasswordIsVirus() { return store::SettingOn(kPasswordIsVirus); }

// A password-protected file: flagged, and infected when the setting says so.
Verdict PasswordProtected(std::string& virus_name, uint32_t& flags) {
  flags |= kScanPasswordProtected;
  if (!PasswordIsVirus()) return Verdict::kClean;
  virus_name = kPasswordProtectedName;
  return Verdict::kInfected;
}

Verdict AvastScan(const std::string& file, std::string& virus_name, uint32_t& flags) {
  AvastEngine& a = E().avast;
  bool keeper = false;
  {
    std::lock_guard<std::mutex> lock(a.slot);
    if (a.kept == nullptr && !a.reserved) keeper = a.reserved = true;
  }
  void* ctx = nullptr;
  if (a.initialize(0, -1, 253, 0x820000, 32, AvastScanCallback, AvastFilterCallback, nullptr, &ctx) != 0 ||
      ctx == nullptr) {
    if (keeper) {
      std::lock_guard<std::mutex> lock(a.slot);
      a.reserved = false;
    }
    return Verdict::kNoAnswer;
  }
  if (keeper) {
    std::lock_guard<std::mutex> lock(a.slot);
    a.kept = ctx;
  }
  struct CloseOwn {
    void* ctx;
    AvworkClose close;
    ~CloseOwn() {
      if (ctx != nullptr) close(ctx);
    }
  } own{keeper ? nullptr : ctx, a.close};

  AvastResult result{};
  a.scan(ctx, file.c_str(), &result, 0);
  if (result.flags & kScanVirus) {
    flags |= kScanVirus;
    std::array<uint8_t, kAvastNameBytes> details{};
    a.details(ctx, result.virus_id, reinterpret_cast<char*>(details.data()));
    virus_name = AvastVirusName(details);
    if (virus_name.empty()) virus_name = kUnknownVirusName;
    return Verdict::kInfected;
  }
  if (result.flags & kScanPasswordProtected) return PasswordProtected(virus_name, flags);
  return Verdict::kClean;
}

Verdict SymantecScan(const std::string& file, std::string& virus_name, uint32_t& flags) {
  SymantecEngine& s = E().symantec;
  void* client = nullptr;
  if (s.start(&client, s.server.c_str()) != 0 || client == nullptr) return Verdict::kNoAnswer;
  struct ShutDown {
    void* client;
    ScanClientShutDown shut_down;
    ~ShutDown() { shut_down(client); }
  } guard{client, s.shut_down};
  void* result = nullptr;
  const int32_t rc = s.scan(client, file.c_str(), file.c_str(), 0, "ScanOnly:1", &result);
  if (result == nullptr) return Verdict::kNoAnswer;
  struct Free {
    void* result;
    ScanResultsFree free_result;
    ~Free() { free_result(result); }
  } free_guard{result, s.free_result};
  if (rc != -1 && rc != -3) return Verdict::kClean;
  flags |= kScanVirus;
  int32_t count = 0;
  s.count(result, &count);
  std::array<uint8_t, kSymantecProblemSize> text{};
  int32_t length = static_cast<int32_t>(text.size());
  virus_name.clear();
  if (s.problem(result, 0, 1, reinterpret_cast<char*>(text.data()), &length) == 0) {
    const size_t n = static_cast<size_t>(std::clamp<int32_t>(length, 0, static_cast<int32_t>(text.size())));
    virus_name = base::Trim(BufferText(std::span(text).first(n)));
  }
  if (virus_name.empty()) virus_name = kUnknownVirusName;
  return Verdict::kInfected;
}

Verdict QbavScan(const std::string& file, std::string& virus_name, uint32_t& flags) {
  QbavEngine& q = E().qbav;
  std::array<char, kQbavBufferSize> name_in{};
  std::array<uint8_t, kQbavBufferSize> name_out{};
  std::memcpy(name_in.data(), file.data(), std::min(file.size(), kQbavBufferSize - 1));
  int32_t status = 0;
  if (q.scan(name_in.data(), &status, reinterpret_cast<char*>(name_out.data())) == 0) return Verdict::kNoAnswer;
  if (status == 1 || status == 3) {
    flags |= kScanVirus;
    virus_name = BufferText(name_out);
    if (virus_name.empty()) virus_name = kUnknownVirusName;
    return Verdict::kInfected;
  }
  if (status == 4) return PasswordProtected(virus_name, flags);
  return Verdict::kClean;
}

// Runs one engine's step; an exception gives `failed` (no answer, false).
template <typename F, typename R = std::invoke_result_t<F&>>
R Guarded(F&& f, R failed = R{}) {
  try {
    return f();
  } catch (...) {
    return failed;
  }
}

}  // namespace

bool InitAntivirus() {
  Engines& e = E();
  if (e.initialized) return true;
  std::lock_guard<std::mutex> section(e.section);
  if (e.initialized) return true;
  std::unique_lock lock(e.rw);
  bool any = false;
  try {
    if (store::SettingByte(kUseAvast) == 1) any = InitAvast() || any;
    if (store::SettingByte(kUseSymantec) == 1) any = InitSymantec() || any;
    if (store::SettingByte(kUseAvg) == 1) any = e.avg_ready = true;
    if (store::SettingByte(kUseQbav) == 1) any = InitQbav() || any;
  } catch (...) {
    // A failing start ends the sequence; what started stays started.
  }
  e.initialized = any;
  return any;
}

bool DoneAntivirus() {
  Engines& e = E();
  std::lock_guard<std::mutex> section(e.section);
  std::unique_lock lock(e.rw);
  try {
    DoneAvast();
    e.symantec.lib.Close();
    e.avg_ready = false;
    e.qbav.lib.Close();
    e.qbav.ready = false;
  } catch (...) {
    return true;  // the flag stays set: a later shut-down tries again
  }
  e.initialized = false;
  return true;
}

bool AntivirusInitialized() { return E().initialized; }

Verdict ScanFile(std::string_view file, std::string& virus_name, uint32_t& flags, EngineRun* run) {
  virus_name.clear();
  flags = 0;
  if (file.empty() || !InitAntivirus()) return Verdict::kNoAnswer;
  const std::string name(file);
  const base::Deadline deadline = run != nullptr ? run->deadline : EngineRun{}.deadline;
  store::GateGuard gate(store::kGateAntiVirus);
  Engines& e = E();
  std::shared_lock lock(e.rw);
  // The engines in the order they are asked, each with its bit in
  // EngineRun::dropped.
  const struct {
    bool active;
    std::function<Verdict()> scan;
  } engines[] = {
      {static_cast<bool>(e.avast.lib), [&] { return AvastScan(name, virus_name, flags); }},
      {static_cast<bool>(e.symantec.lib), [&] { return SymantecScan(name, virus_name, flags); }},
      {e.avg_ready, [&] { return AvgScan(name, virus_name, flags, deadline); }},
      {e.qbav.ready, [&] { return QbavScan(name, virus_name, flags); }},
  };
  Verdict verdict = Verdict::kNoAnswer;
  for (size_t i = 0; i < std::size(engines); ++i) {
    const uint8_t bit = static_cast<uint8_t>(1u << i);
    if (!engines[i].active || (run != nullptr && (run->dropped & bit) != 0)) continue;
    if (base::TimedOut(deadline)) break;
    const Verdict v = Guarded(engines[i].scan, Verdict::kNoAnswer);
    if (v == Verdict::kInfected) return v;
    if (v == Verdict::kNoAnswer && run != nullptr) run->dropped |= bit;
    verdict = Combine(verdict, v);
  }
  virus_name.clear();
  return verdict;
}

bool ScanFileForViruses(std::string_view file, std::string& virus_name, uint32_t& flags) {
  return ScanFile(file, virus_name, flags) == Verdict::kInfected;
}

bool RepairInfectedFile(std::string_view file) {
  if (file.empty() || !InitAntivirus()) return false;
  Engines& e = E();
  std::shared_lock lock(e.rw);
  AvastEngine& a = e.avast;
  if (!a.lib) return false;
  const std::string name(file);
  return Guarded([&] {
    void* ctx = nullptr;
    if (a.initialize(0, -1, 253, 0x820000, 32, AvastScanCallback, AvastFilterCallback, nullptr, &ctx) != 0 ||
        ctx == nullptr) {
      return false;
    }
    bool repaired = false;
    AvastResult first{};
    a.scan(ctx, name.c_str(), &first, 0);
    int32_t out = 0;
    if (first.flags != 0 && a.repair(ctx, name.c_str(), first.virus_id, 1, &out) == 0) {
      AvastResult again{};
      a.scan(ctx, name.c_str(), &again, 0);
      repaired = again.flags == 0;
    }
    a.close(ctx);
    return repaired;
  });
}

bool GetAntivirusInfo(store::AntivirusInfo& info) {
  info = {};
  if (!InitAntivirus()) return false;
  store::GateGuard gate(store::kGateAntiVirus);
  Engines& e = E();
  std::shared_lock lock(e.rw);
  bool result = false;
  if (e.avast.lib) {
    const bool ok = Guarded([&] {
      std::array<uint8_t, kAvastRecordSize> record{};
      e.avast.vps(record.data());
      info = AvastInfoFromRecord(record);
      return true;
    });
    if (!ok) {
      info = {};
      return false;
    }
    result = true;
  }
  if (e.avg_ready) {
    info = {};
    result = Guarded([&] { return GetAvgInfo(info); });
    if (!result) info = {};
  }
  return result;
}

std::string AvastVirusName(std::span<const uint8_t> details) {
  return base::Trim(BufferText(details.first(std::min(details.size(), kAvastNameChars))));
}

std::string BufferText(std::span<const uint8_t> buffer) {
  size_t n = 0;
  while (n < buffer.size() && buffer[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(buffer.data()), n);
}

std::string LocalShortDate(int year, int month, int day) {
  if (!base::EncodeDate(year, month, day)) return {};
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  char buf[64];
  const size_t n = std::strftime(buf, sizeof buf, "%x", &tm);
  return std::string(buf, n);
}

store::AntivirusInfo AvastInfoFromRecord(std::span<const uint8_t> record) {
  std::array<uint8_t, kAvastRecordSize> r{};
  std::memcpy(r.data(), record.data(), std::min(record.size(), r.size()));
  auto load32 = [&](size_t at) {
    return static_cast<uint32_t>(r[at]) | static_cast<uint32_t>(r[at + 1]) << 8 |
           static_cast<uint32_t>(r[at + 2]) << 16 | static_cast<uint32_t>(r[at + 3]) << 24;
  };
  store::AntivirusInfo info;
  const std::string date = base::Trim(BufferText(std::span(r).subspan(12, 11)));
  const int day = base::StrToNum(base::StrIndex(date, 0, '.'));
  const int month = base::StrToNum(base::StrIndex(date, 1, '.'));
  const int year = base::StrToNum(base::StrIndex(date, 2, '.'));
  info.definitions_date = LocalShortDate(year, month, day);
  if (info.definitions_date.empty()) info.definitions_date = std::string(base::Utf8Cut(date, kDateCapacity));

  char hex[16];
  std::snprintf(hex, sizeof hex, "%X", load32(4));
  std::string digits = hex;
  if (digits.size() % 2 == 1) digits.insert(digits.begin(), '0');
  if (digits.size() > 6) digits = digits.substr(digits.size() - 6);
  std::string version = digits.substr(0, 2);
  if (digits.size() > 2) version += "." + digits.substr(2, 2);
  if (digits.size() > 4) version += "." + digits.substr(4);
  info.version = version.substr(0, kVersionCapacity);
  info.number = static_cast<int32_t>(load32(8));
  return info;
}

}  // namespace antivirus
