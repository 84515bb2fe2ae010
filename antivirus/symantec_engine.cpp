// symantec_engine.cpp - the Symantec scan-engine client library.
#include "antivirus/symantec_engine.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "base/files/paths.h"
#include "base/string_unit.h"
#include "platform/host.h"

namespace antivirus {

namespace {

constexpr size_t kProblemSize = 512;

// At most 255 bytes of the file are used, trimmed of surrounding blanks. A file that is absent,
// empty or blank gives the local default address.
std::string ServerText() {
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

}  // namespace

// The function pointers are bound before lib_ is set, and lib_ is what Scan checks, so a partly
// bound library is never called. The server text is read once per load; later edits of the file
// have no effect while the library stays loaded.
bool SymantecEngine::Start() {
  if (lib_) return true;
  const std::string path = EngineFolder() + "symcsapi/symcsapi.so";
  EngineLibrary lib = EngineLibrary::Load(path);
  if (!lib || !lib.BindAll(std::pair{"ScanClientStartUp", &start_}, std::pair{"ScanClientScanFile", &scan_},
                           std::pair{"ScanResultGetNumProblems", &count_}, std::pair{"ScanResultGetProblem", &problem_},
                           std::pair{"ScanResultsFree", &free_result_}, std::pair{"ScanClientShutDown", &shut_down_})) {
    return false;
  }
  server_ = ServerText();
  lib_ = std::move(lib);
  return true;
}

Verdict SymantecEngine::Scan(const std::string& file, const EngineSettings& /*settings*/, base::Deadline /*deadline*/,
                             std::string& virus_name, uint32_t& flags) {
  if (!lib_) return Verdict::kNoAnswer;
  void* client = nullptr;
  if (start_(&client, server_.c_str()) != 0 || client == nullptr) return Verdict::kNoAnswer;
  // Each scan starts its own client, and this guard shuts it down on every return from here on.
  // Guards run in reverse order of declaration, so the result below is freed while its client
  // still exists.
  struct ShutDown {
    void* client;
    int32_t (*shut_down)(void*);
    ~ShutDown() { shut_down(client); }
  } guard{client, shut_down_};
  void* result = nullptr;
  const int32_t rc = scan_(client, file.c_str(), file.c_str(), 0, "ScanOnly:1", &result);
  if (result == nullptr) return Verdict::kNoAnswer;
  struct Free {
    void* result;
    int32_t (*free_result)(void*);
    ~Free() { free_result(result); }
  } free_guard{result, free_result_};
  if (rc != -1 && rc != -3) return Verdict::kClean;
  flags |= kScanVirus;
  int32_t count = 0;
  count_(result, &count);
  std::array<uint8_t, kProblemSize> text{};
  // Goes in as the buffer's capacity and is read back as the text's length. The clamp keeps the
  // span inside the buffer: 600 becomes 512, and -1 becomes 0.
  int32_t length = static_cast<int32_t>(text.size());
  virus_name.clear();
  // A failed lookup costs just the name: the verdict stays infected, under kUnknownVirusName.
  if (problem_(result, 0, 1, reinterpret_cast<char*>(text.data()), &length) == 0) {
    const size_t n = static_cast<size_t>(std::clamp<int32_t>(length, 0, static_cast<int32_t>(text.size())));
    virus_name = base::Trim(BufferText(std::span(text).first(n)));
  }
  if (virus_name.empty()) virus_name = kUnknownVirusName;
  return Verdict::kInfected;
}

}  // namespace antivirus
