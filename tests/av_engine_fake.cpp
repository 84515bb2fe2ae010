// av_engine_fake.cpp - an anti-virus engine library for the tests, built in
// three forms: FAKE_AVAST (the Avast entry points), FAKE_SYMANTEC (the
// Symantec client entry points) and FAKE_QBAV (the QBAV entry points).
//
// The verdict comes from the scanned file's content: a file holding
// "VIRUS:<engine>:<name>;" is infected for that engine ("avast",
// "symantec", "qbav") with <name> (an empty name gives none); a file holding
// "LOCKED:<engine>;" is password-protected for it. Every scan appends
// "<engine> <file>\n" to the file "calls" in the folder named by the
// environment variable MAILSUITE_AV_FAKE_DIR; a file "slow" there makes each
// scan take 200 ms and append the number of scans inside at its start to
// "peak".
// Avast: "REPAIRABLE" in the file lets avscanRepair remove the marker;
// avscanGetVpsInformation fills the record from the file "vps.bin".
// QBAV: a file "noinit" there makes QBAV_Init answer false, a file
// "noverdict" makes QBAV_ScanFile answer false (no verdict); a long name
// (QBAV_LONGNAME) fills the whole 1025-byte name buffer without a zero.
// For tests only.
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::string Dir() {
  const char* d = std::getenv("MAILSUITE_AV_FAKE_DIR");
  return d != nullptr ? d : "/nonexistent";
}

std::string Read(const std::string& path) {
  std::string out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

void Append(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "ab");
  if (f == nullptr) return;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::atomic<int> inside{0};

struct Verdict {
  bool infected = false;
  bool locked = false;
  std::string name;
};

Verdict Judge(const char* engine, const char* file) {
  if (Exists(Dir() + "/slow")) {
    const int now = ++inside;
    Append(Dir() + "/peak", std::to_string(now) + "\n");
    usleep(200000);
    --inside;
  }
  Append(Dir() + "/calls", std::string(engine) + " " + file + "\n");
  const std::string content = Read(file);
  Verdict v;
  const std::string mark = std::string("VIRUS:") + engine + ":";
  const size_t at = content.find(mark);
  if (at != std::string::npos) {
    v.infected = true;
    const size_t end = content.find(';', at);
    v.name = content.substr(at + mark.size(), end == std::string::npos ? std::string::npos : end - at - mark.size());
  }
  v.locked = content.find(std::string("LOCKED:") + engine + ";") != std::string::npos;
  return v;
}

}  // namespace

#if defined(FAKE_AVAST)
using ScanCallback = int32_t (*)(void*, int32_t, int32_t, uint8_t, void*, uint8_t*);
using FilterCallback = int32_t (*)(uint8_t, uint32_t);

namespace {
struct Work {
  ScanCallback scan;
  FilterCallback filter;
};
std::string last_name;  // virus id 7 names it
}  // namespace

EXPORT int32_t avworkInitialize(int32_t, int32_t, int32_t, int32_t, int32_t, ScanCallback scan, FilterCallback filter,
                                void*, void** ctx) {
  Append(Dir() + "/avast-work", "open\n");
  *ctx = new Work{scan, filter};
  return 0;
}
EXPORT int32_t avworkClose(void* ctx) {
  Append(Dir() + "/avast-work", "close\n");
  delete static_cast<Work*>(ctx);
  return 0;
}
EXPORT void avworkCleanup() { Append(Dir() + "/avast-work", "cleanup\n"); }
EXPORT int32_t avfilesScanReal(void* ctx, const char* file, void* result, int32_t) {
  auto* w = static_cast<Work*>(ctx);
  const Verdict v = Judge("avast", file);
  uint8_t stop = 0;
  if (v.locked) w->scan(nullptr, 0, 42056, 0, result, &stop);
  if (v.infected) {
    last_name = v.name;
    w->scan(nullptr, 7, 0, 0, result, &stop);
  }
  return 0;
}
EXPORT int32_t avscanGetVirusDetails(void*, int32_t id, char* buffer) {
  if (id == 7) std::memcpy(buffer, last_name.data(), std::min<size_t>(last_name.size(), 36));
  return 0;
}
EXPORT int32_t avscanRepair(void*, const char* file, int32_t, int32_t, int32_t* out) {
  std::string content = Read(file);
  if (content.find("REPAIRABLE") == std::string::npos) return 1;
  FILE* f = std::fopen(file, "wb");
  if (f == nullptr) return 1;
  std::fputs("repaired", f);
  std::fclose(f);
  *out = 0;
  return 0;
}
EXPORT int32_t avscanGetVpsInformation(void* record) {
  const std::string vps = Read(Dir() + "/vps.bin");
  std::memcpy(record, vps.data(), std::min<size_t>(vps.size(), 23));
  return 0;
}
EXPORT int32_t avscanGetVirusID() { return 0; }
EXPORT int32_t avscanGetVirusCount() { return 0; }
EXPORT int32_t fsSetAvastDataPath() { return 0; }
EXPORT int32_t fsGetAvastDataPath() { return 0; }
#endif

#if defined(FAKE_SYMANTEC)
namespace {
struct Result {
  int32_t rc;
  std::string name;
};
}  // namespace
EXPORT int32_t ScanClientStartUp(void** client, const char* server) {
  Append(Dir() + "/symantec-server", std::string(server) + "\n");
  *client = new int(1);
  return 0;
}
EXPORT int32_t ScanClientScanFile(void*, const char* file, const char*, int32_t, const char*, void** result) {
  const Verdict v = Judge("symantec", file);
  *result = new Result{v.infected ? -1 : 0, v.name};
  return v.infected ? -1 : 0;
}
EXPORT int32_t ScanResultGetNumProblems(void*, int32_t* count) {
  *count = 1;
  return 0;
}
EXPORT int32_t ScanResultGetProblem(void* result, int32_t, int32_t, char* buffer, int32_t* length) {
  const std::string& name = static_cast<Result*>(result)->name;
  if (name.empty()) return 1;
  std::memcpy(buffer, name.data(), std::min<size_t>(name.size(), 512));
  *length = static_cast<int32_t>(name.size());
  return 0;
}
EXPORT int32_t ScanResultsFree(void* result) {
  delete static_cast<Result*>(result);
  return 0;
}
EXPORT int32_t ScanClientShutDown(void* client) {
  delete static_cast<int*>(client);
  return 0;
}
#endif

#if defined(FAKE_QBAV)
EXPORT uint8_t QBAV_Init() { return Exists(Dir() + "/noinit") ? 0 : 1; }
EXPORT uint8_t QBAV_ScanFile(char* file, int32_t* status, char* name) {
  const Verdict v = Judge("qbav", file);
  if (Exists(Dir() + "/noverdict")) return 0;
  *status = v.infected ? 3 : (v.locked ? 4 : 0);
  if (v.name == "QBAV_LONGNAME") {
    std::memset(name, 'Q', 1025);
  } else {
    std::memcpy(name, v.name.data(), std::min<size_t>(v.name.size(), 1024));
  }
  return 1;
}
#endif
