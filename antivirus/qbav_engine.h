// qbav_engine.h - the QBAV engine: the library <installation>/QBAV.so,
// switched on by setting 312.
//
//   antivirus::QbavEngine qbav;
//   if (qbav.Start()) verdict = qbav.Scan(file, settings, deadline, name, flags);
//
// Policies for the whole file:
// - Start loads the library and asks QBAV_Init once: its answer says
//   whether the engine is ready, until Stop.
// - The file name goes in a zero-filled 1 025-byte buffer (cut to 1 024
//   bytes); the virus name is read within its 1 025-byte buffer.
// - Scan cannot be bounded by a deadline: a library call runs to its end.
#pragma once

#include <cstdint>
#include <string>

#include "antivirus/engine.h"
#include "antivirus/engine_library.h"

namespace antivirus {

class QbavEngine final : public Engine {
 public:
  std::string_view name() const override { return "QBAV"; }
  int32_t switch_setting() const override { return 312; }
  bool Start() override;
  void Stop() override;
  bool running() const override { return ready_; }
  Verdict Scan(const std::string& file, const EngineSettings& settings, base::Deadline deadline,
               std::string& virus_name, uint32_t& flags) override;

 private:
  EngineLibrary lib_;
  uint8_t (*scan_)(char*, int32_t*, char*) = nullptr;
  bool ready_ = false;
};

}  // namespace antivirus
