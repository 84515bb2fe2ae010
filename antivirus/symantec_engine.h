// symantec_engine.h - the Symantec engine: the scan-engine client library
// <installation>/symcsapi/symcsapi.so, which talks to a Symantec scan
// server, switched on by setting 310.
//
//   antivirus::SymantecEngine symantec;
//   if (symantec.Start()) verdict = symantec.Scan(file, settings, deadline, name, flags);
//
// Policies for the whole file:
// - The server text comes from "symcsapi/symcsapi.dat" beside the host
//   program, read once at Start ("server:127.0.0.1:1344" without it).
// - Each scan starts its own client and shuts it down, and frees its
//   result; the problem text is read within its 512-byte buffer.
// - Scan cannot be bounded by a deadline: a library call runs to its end.
#pragma once

#include <cstdint>
#include <string>

#include "antivirus/engine.h"
#include "antivirus/engine_library.h"

namespace antivirus {

class SymantecEngine final : public Engine {
 public:
  std::string_view name() const override { return "Symantec"; }
  int32_t switch_setting() const override { return 310; }
  bool Start() override;
  void Stop() override { lib_.Close(); }
  bool running() const override { return static_cast<bool>(lib_); }
  Verdict Scan(const std::string& file, const EngineSettings& settings, base::Deadline deadline,
               std::string& virus_name, uint32_t& flags) override;

 private:
  EngineLibrary lib_;
  int32_t (*start_)(void**, const char*) = nullptr;
  int32_t (*scan_)(void*, const char*, const char*, int32_t, const char*, void**) = nullptr;
  int32_t (*count_)(void*, int32_t*) = nullptr;
  int32_t (*problem_)(void*, int32_t, int32_t, char*, int32_t*) = nullptr;
  int32_t (*free_result_)(void*) = nullptr;
  int32_t (*shut_down_)(void*) = nullptr;
  std::string server_;
};

}  // namespace antivirus
