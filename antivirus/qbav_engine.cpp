// qbav_engine.cpp - the QBAV engine library.
#include "antivirus/qbav_engine.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace antivirus {

namespace {

constexpr size_t kBufferSize = 1025;

}  // namespace

// lib_ is kept even when the init call answers 0, so a further Start returns that same false
// without asking again until Stop. A failed load or bind leaves lib_ empty, and the next Start
// tries afresh.
bool QbavEngine::Start() {
  if (lib_) return ready_;
  const std::string path = EngineFolder() + "QBAV.so";
  EngineLibrary lib = EngineLibrary::Load(path);
  uint8_t (*init)() = nullptr;
  if (!lib || !lib.BindAll(std::pair{"QBAV_ScanFile", &scan_}, std::pair{"QBAV_Init", &init})) return false;
  lib_ = std::move(lib);
  ready_ = init() != 0;
  return ready_;
}

// scan_ keeps its old address after the library is closed; clearing ready_ is what stops Scan from
// calling through it.
void QbavEngine::Stop() {
  lib_.Close();
  ready_ = false;
}

Verdict QbavEngine::Scan(const std::string& file, const EngineSettings& settings, base::Deadline /*deadline*/,
                         std::string& virus_name, uint32_t& flags) {
  if (!ready_) return Verdict::kNoAnswer;
  std::array<char, kBufferSize> name_in{};
  std::array<uint8_t, kBufferSize> name_out{};
  std::memcpy(name_in.data(), file.data(), std::min(file.size(), kBufferSize - 1));
  int32_t status = 0;
  if (scan_(name_in.data(), &status, reinterpret_cast<char*>(name_out.data())) == 0) return Verdict::kNoAnswer;
  // The flag is added to what `flags` already holds, and an infected verdict always carries a
  // name, kUnknownVirusName if the library wrote none.
  if (status == 1 || status == 3) {
    flags |= kScanVirus;
    virus_name = BufferText(name_out);
    if (virus_name.empty()) virus_name = kUnknownVirusName;
    return Verdict::kInfected;
  }
  if (status == 4) return PasswordProtected(settings, virus_name, flags);
  return Verdict::kClean;
}

}  // namespace antivirus
