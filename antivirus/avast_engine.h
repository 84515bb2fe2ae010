// avast_engine.h - the Avast engine: the library
// <installation>/avast/aswengin.so, switched on by setting 309.
//
//   antivirus::AvastEngine avast;
//   if (avast.Start()) verdict = avast.Scan(file, settings, deadline, name, flags);
//   avast.Stop();   // closes the kept work context, unloads the library
//
// Policies for the whole file:
// - Entry points and callbacks use the C convention. The first scan's work
//   context is kept until Stop; every other scan opens and closes its own,
//   so concurrent scans never share one.
// - The buffers the engine fills are read within their sizes: a virus name
//   of the details buffer's first 30 bytes, the 23-byte definitions record.
// - Scan cannot be bounded by a deadline: a library call runs to its end.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>

#include "antivirus/engine.h"
#include "antivirus/engine_library.h"

namespace antivirus {

class AvastEngine final : public Engine {
 public:
  std::string_view name() const override { return "Avast"; }
  int32_t switch_setting() const override { return 309; }
  bool Start() override;
  void Stop() override;
  bool running() const override { return static_cast<bool>(lib_); }
  Verdict Scan(const std::string& file, const EngineSettings& settings, base::Deadline deadline,
               std::string& virus_name, uint32_t& flags) override;
  bool Repair(const std::string& file) override;
  bool informs() const override { return true; }
  bool Info(store::AntivirusInfo& info) override;

 private:
  EngineLibrary lib_;
  // The entry points (void* for the library's handles).
  using Callback = int32_t (*)(void*, int32_t, int32_t, uint8_t, void*, uint8_t*);
  using Filter = int32_t (*)(uint8_t, uint32_t);
  int32_t (*initialize_)(int32_t, int32_t, int32_t, int32_t, int32_t, Callback, Filter, void*, void**) = nullptr;
  int32_t (*scan_)(void*, const char*, void*, int32_t) = nullptr;
  int32_t (*details_)(void*, int32_t, char*) = nullptr;
  int32_t (*repair_)(void*, const char*, int32_t, int32_t, int32_t*) = nullptr;
  int32_t (*vps_)(void*) = nullptr;
  int32_t (*close_)(void*) = nullptr;
  void (*cleanup_)() = nullptr;  // optional
  // A new work context; nullptr when the engine refuses one.
  void* OpenContext() const;
  // The kept work context: the first scan's, closed at Stop.
  std::mutex slot_;
  void* kept_ = nullptr;
  bool reserved_ = false;
};

// The virus name in an Avast details buffer: its first 30 bytes up to a
// zero byte, trimmed.
std::string AvastVirusName(std::span<const uint8_t> details);
// The information of an Avast definitions record (23 bytes; a shorter span
// reads as zero-filled): the date of bytes 12-22 ("day.month.year") in the
// local short date form (raw, cut to 31, when not a date), the version
// from the 32-bit number at bytes 4-7 ("AB.CD.EF": the last six digits of
// its upper-case hexadecimal form), the number at bytes 8-11.
store::AntivirusInfo AvastInfoFromRecord(std::span<const uint8_t> record);

}  // namespace antivirus
