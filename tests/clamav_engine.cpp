// clamav_engine.cpp - ClamAV's libclamav behind the QBAV engine entry
// points, so that the engine dispatcher (antivirus/engines.h) loads a real
// scanner as it loads "QBAV.so" from an installation. For the tests and
// benchmarks only; never installed.
//
//   MAILSUITE_CLAMAV_DB=/tmp/t/db   (a signature file or a folder of them,
//                                    made by the test with sigtool)
//   ln -s .../clamav_qbav_engine.so <installation>/QBAV.so
//   setting 312 = 1  ->  ScanFileForViruses asks libclamav
//
// Entry points (C convention, as the dispatcher calls them):
//   QBAV_Init(): true when the database loaded and compiled; read once per
//     load of this library, freed when it is unloaded.
//   QBAV_ScanFile(file, status, name): false when libclamav gave no verdict
//     (a file it cannot open, no database); otherwise status 3 with the
//     signature's name in `name` (at most 1024 bytes, zero-terminated) for a
//     virus, 4 for an encrypted archive or document (libclamav's
//     "Heuristics.Encrypted." alerts: it could not look inside), 0 clean.
//
// Archives and mail files are unpacked by libclamav as clamscan does by
// default. Thread-safe: scans share one compiled engine, which libclamav
// allows.
#include <clamav.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr size_t kNameBufferSize = 1025;
constexpr std::string_view kEncryptedPrefix = "Heuristics.Encrypted.";

std::mutex start_mu;
cl_engine* engine = nullptr;

__attribute__((destructor)) void FreeEngine() {
  if (engine != nullptr) cl_engine_free(engine);
  engine = nullptr;
}

bool LoadEngine() {
  const char* db = std::getenv("MAILSUITE_CLAMAV_DB");
  if (db == nullptr || *db == '\0') return false;
  if (cl_init(CL_INIT_DEFAULT) != CL_SUCCESS) return false;
  cl_engine* e = cl_engine_new();
  if (e == nullptr) return false;
  unsigned int signatures = 0;
  if (cl_load(db, e, &signatures, CL_DB_STDOPT) != CL_SUCCESS || signatures == 0 ||
      cl_engine_compile(e) != CL_SUCCESS) {
    cl_engine_free(e);
    return false;
  }
  engine = e;
  return true;
}

}  // namespace

EXPORT uint8_t QBAV_Init() {
  std::lock_guard<std::mutex> lock(start_mu);
  return engine != nullptr || LoadEngine() ? 1 : 0;
}

EXPORT uint8_t QBAV_ScanFile(char* file, int32_t* status, char* name) {
  if (engine == nullptr || file == nullptr || status == nullptr || name == nullptr) return 0;
  cl_scan_options options{};
  options.parse = ~0u;  // every parser, as clamscan by default
  options.general = CL_SCAN_GENERAL_HEURISTICS;
  options.heuristic = CL_SCAN_HEURISTIC_ENCRYPTED_ARCHIVE | CL_SCAN_HEURISTIC_ENCRYPTED_DOC;
  const char* virus = nullptr;
  unsigned long scanned = 0;
  const cl_error_t rc = cl_scanfile(file, &virus, &scanned, engine, &options);
  if (rc == CL_CLEAN) {
    *status = 0;
    return 1;
  }
  if (rc != CL_VIRUS) return 0;
  const std::string_view found = virus != nullptr ? virus : "";
  if (found.substr(0, kEncryptedPrefix.size()) == kEncryptedPrefix) {
    *status = 4;
    return 1;
  }
  *status = 3;
  const size_t n = std::min(found.size(), kNameBufferSize - 1);
  std::memcpy(name, found.data(), n);
  name[n] = '\0';
  return 1;
}
