// engine.h - the one interface of the anti-virus engines: each engine (the
// Avast, Symantec and QBAV libraries, the AVG daemon) is a module that
// implements it, and the dispatcher (engines.h) asks them in order.
//
//   class Mine final : public antivirus::Engine { ... };
//   antivirus::EngineSettings s = antivirus::ReadEngineSettings();   // once per scan
//   std::string name; uint32_t flags = 0;
//   antivirus::Verdict v = engine.Scan("/srv/tmp/part.bin", s, deadline, name, flags);
//
// Policies for the whole file:
// - The dispatcher alone starts and stops an engine, one at a time; Scan,
//   Repair and Info may run on many threads at once while it runs.
// - An engine that could not examine a file (not started, a failed call, a
//   lost connection, a reply that is no verdict) answers kNoAnswer, never
//   kClean (verdict.h). The dispatcher also catches what an engine throws.
// - What a scan reads of the settings comes in EngineSettings, taken once
//   when the scan begins: an engine reads no setting while it scans.
// - The readers of engine buffers below are bounded by their spans.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "antivirus/verdict.h"
#include "base/time_out.h"
#include "store/neighbours.h"

namespace antivirus {

// Scan flags.
inline constexpr uint32_t kScanVirus = 1;
inline constexpr uint32_t kScanPasswordProtected = 2;

inline constexpr std::string_view kUnknownVirusName = "Unknown Virus";
inline constexpr std::string_view kPasswordProtectedName = "Password Protected";

// The settings an engine's scan depends on.
struct EngineSettings {
  bool password_is_virus = false;  // byte 148 (setting 172): a password-protected file counts as infected
};
// The settings in force, read in one hold of the settings record.
EngineSettings ReadEngineSettings();

class Engine {
 public:
  virtual ~Engine() = default;

  // The engine's name ("Avast").
  virtual std::string_view name() const = 0;
  // The setting id of the byte that switches it on (used only at exactly 1).
  virtual int32_t switch_setting() const = 0;
  // Starts the engine; true when it can scan. A failed start leaves it
  // stopped and may be tried again.
  virtual bool Start() = 0;
  // Stops the engine (unloads its library, gives back what it keeps).
  virtual void Stop() = 0;
  // True between a successful Start and Stop.
  virtual bool running() const = 0;

  // Scans `file` (a native path) until `deadline` where the engine can be
  // bounded: kInfected with kScanVirus in `flags` and `virus_name` the
  // engine's name for the virus (kUnknownVirusName when it gives none);
  // kClean; kNoAnswer. A password-protected file adds
  // kScanPasswordProtected and is kInfected ("Password Protected") only
  // with settings.password_is_virus, else kClean. `virus_name` is not
  // touched unless the answer is kInfected.
  virtual Verdict Scan(const std::string& file, const EngineSettings& settings, base::Deadline deadline,
                       std::string& virus_name, uint32_t& flags) = 0;
  // Repairs `file` in place: true when it was repaired and a second scan
  // finds it clean. Default: false (the engine does not repair).
  virtual bool Repair(const std::string& file) {
    (void)file;
    return false;
  }
  // True for an engine that tells its definitions (Info).
  virtual bool informs() const { return false; }
  // Fills `info` (given empty) with the definitions date, version and
  // number; false when the engine could not be asked. Default: false.
  virtual bool Info(store::AntivirusInfo& info) {
    (void)info;
    return false;
  }
};

// A password-protected file: kScanPasswordProtected is added; kInfected
// with kPasswordProtectedName when the settings count such a file as
// infected, kClean otherwise.
Verdict PasswordProtected(const EngineSettings& settings, std::string& virus_name, uint32_t& flags);

// A zero-terminated text in a buffer; the whole buffer when no zero ends it.
std::string BufferText(std::span<const uint8_t> buffer);
// The local short date form of a valid date; "" when it is not one.
std::string LocalShortDate(int year, int month, int day);

}  // namespace antivirus
