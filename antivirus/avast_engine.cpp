// avast_engine.cpp - the Avast engine library.
#include "antivirus/avast_engine.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "base/ascii.h"
#include "base/numbers.h"
#include "base/string_unit.h"

namespace antivirus {

namespace {

constexpr size_t kAvastNameBytes = 36;
constexpr size_t kAvastNameChars = 30;
constexpr size_t kAvastRecordSize = 23;
constexpr int32_t kAvastPasswordError = 42056;
constexpr uint32_t kAvastBigFile = 16777216;
constexpr size_t kDateCapacity = 31;
constexpr size_t kVersionCapacity = 63;

// The 8-byte result a scan fills through the scan callback. A C ABI
// structure handed to the engine, not a stored record.
struct AvastResult {
  int32_t virus_id;
  uint32_t flags;
};
static_assert(sizeof(AvastResult) == 8);

extern "C" {
// The callbacks handed to the engine.
int32_t AvastScanCallback(void* /*unused*/, int32_t virus_id, int32_t error_code, uint8_t flag, void* result,
                          uint8_t* stop) {
  auto* r = static_cast<AvastResult*>(result);
  if (r == nullptr) return 0;
  // A password error only sets its bit and leaves the stop byte alone, so a virus hit can still
  // join it. A hit sets the stop byte and keeps its id for the details and repair calls.
  if (error_code == kAvastPasswordError) r->flags |= kScanPasswordProtected;
  if (flag == 0 && virus_id != 0) {
    if (stop != nullptr) *stop = 1;
    r->flags |= kScanVirus;
    r->virus_id = virus_id;
  }
  return 0;
}

// The result is 0 only for a nonzero flag with a size above the limit; a size of exactly 16777216
// still gives 1.
int32_t AvastFilterCallback(uint8_t flag, uint32_t size) { return (flag != 0 && size > kAvastBigFile) ? 0 : 1; }
}

}  // namespace

bool AvastEngine::Start() {
  if (lib_) return true;
  const std::string path = EngineFolder() + "avast/aswengin.so";
  EngineLibrary lib = EngineLibrary::Load(path);
  // The entry points are bound through a local library, which becomes lib_ only when all six are
  // found. A set lib_ therefore means the required pointers are usable, and Scan, Repair and Info
  // test just that.
  if (!lib || !lib.BindAll(std::pair{"avworkInitialize", &initialize_}, std::pair{"avfilesScanReal", &scan_},
                           std::pair{"avscanGetVirusDetails", &details_}, std::pair{"avscanRepair", &repair_},
                           std::pair{"avscanGetVpsInformation", &vps_}, std::pair{"avworkClose", &close_})) {
    return false;
  }
  cleanup_ = lib.Bind<void (*)()>("avworkCleanup");
  lib_ = std::move(lib);
  return true;
}

// The kept context is closed before the library is unloaded, since close_ points into it. Clearing
// reserved_ lets the first scan after another Start keep a context again. The lock guards only the
// two fields, not a running scan, so scans must be over before Stop.
void AvastEngine::Stop() {
  if (!lib_) return;
  {
    std::lock_guard<std::mutex> lock(slot_);
    if (kept_ != nullptr) {
      close_(kept_);
      if (cleanup_ != nullptr) cleanup_();
    }
    kept_ = nullptr;
    reserved_ = false;
  }
  lib_.Close();
}

void* AvastEngine::OpenContext() const {
  void* ctx = nullptr;
  if (initialize_(0, -1, 253, 0x820000, 32, AvastScanCallback, AvastFilterCallback, nullptr, &ctx) != 0) return nullptr;
  return ctx;
}

Verdict AvastEngine::Scan(const std::string& file, const EngineSettings& settings, base::Deadline /*deadline*/,
                          std::string& virus_name, uint32_t& flags) {
  if (!lib_) return Verdict::kNoAnswer;
  // The slot is claimed before the context is opened, so opening runs outside the lock and two
  // first scans cannot both become keeper. If A and B start together and A sets reserved_, B sees
  // it and closes its own context.
  bool keeper = false;
  {
    std::lock_guard<std::mutex> lock(slot_);
    if (kept_ == nullptr && !reserved_) keeper = reserved_ = true;
  }
  void* ctx = OpenContext();
  if (ctx == nullptr) {
    // Giving the claim back lets a later scan become the keeper.
    if (keeper) {
      std::lock_guard<std::mutex> lock(slot_);
      reserved_ = false;
    }
    return Verdict::kNoAnswer;
  }
  if (keeper) {
    std::lock_guard<std::mutex> lock(slot_);
    kept_ = ctx;
  }
  // Closes the context on each return below, after details_ has used it. The keeper passes nullptr
  // here, because Stop closes that one.
  struct CloseOwn {
    void* ctx;
    int32_t (*close)(void*);
    ~CloseOwn() {
      if (ctx != nullptr) close(ctx);
    }
  } own{keeper ? nullptr : ctx, close_};

  AvastResult result{};
  scan_(ctx, file.c_str(), &result, 0);
  // The virus bit is tested before the password bit, so a file that raised both counts as
  // infected.
  if (result.flags & kScanVirus) {
    flags |= kScanVirus;
    std::array<uint8_t, kAvastNameBytes> details{};
    details_(ctx, result.virus_id, reinterpret_cast<char*>(details.data()));
    virus_name = AvastVirusName(details);
    if (virus_name.empty()) virus_name = kUnknownVirusName;
    return Verdict::kInfected;
  }
  if (result.flags & kScanPasswordProtected) return PasswordProtected(settings, virus_name, flags);
  return Verdict::kClean;
}

// Scans first, because repair_ needs the virus id, and reports success only when a second scan
// raises no flag. A file without a finding gives false, as nothing was repaired.
bool AvastEngine::Repair(const std::string& file) {
  if (!lib_) return false;
  void* ctx = OpenContext();
  if (ctx == nullptr) return false;
  bool repaired = false;
  AvastResult first{};
  scan_(ctx, file.c_str(), &first, 0);
  int32_t out = 0;
  if (first.flags != 0 && repair_(ctx, file.c_str(), first.virus_id, 1, &out) == 0) {
    AvastResult again{};
    scan_(ctx, file.c_str(), &again, 0);
    repaired = again.flags == 0;
  }
  close_(ctx);
  return repaired;
}

bool AvastEngine::Info(store::AntivirusInfo& info) {
  if (!lib_) return false;
  std::array<uint8_t, kAvastRecordSize> record{};
  vps_(record.data());
  info = AvastInfoFromRecord(record);
  return true;
}

std::string AvastVirusName(std::span<const uint8_t> details) {
  return base::Trim(BufferText(details.first(std::min(details.size(), kAvastNameChars))));
}

store::AntivirusInfo AvastInfoFromRecord(std::span<const uint8_t> record) {
  std::array<uint8_t, kAvastRecordSize> r{};
  std::memcpy(r.data(), record.data(), std::min(record.size(), r.size()));
  // Puts the bytes together lowest first, whatever the byte order of the host.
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
  // %X drops leading zeros, so an odd count is padded to keep the pairs aligned: 0x1234567 becomes
  // 01234567, keeps 234567 and reads 23.45.67. Small values give fewer groups: 0xABC reads 0A.BC.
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
