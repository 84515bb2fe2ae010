// engines.h - the anti-virus engine dispatcher: the engines (engine.h, one
// module each) started on first use and asked in a fixed order; the first
// engine that reports a virus wins.
//
//   std::string name; uint32_t flags = 0;
//   if (antivirus::ScanFileForViruses("/srv/tmp/part.bin", name, flags)) ... infected (name)
//   store::AntivirusInfo info;
//   if (antivirus::GetAntivirusInfo(info)) ... info.definitions_date
//   antivirus::DoneAntivirus();   // unloads the libraries
//
// Engines, each used only when its settings byte is exactly 1, in the
// order they are started and asked:
//   Avast     (setting 309)  avast_engine.h     <installation>/avast/aswengin.so
//   Symantec  (setting 310)  symantec_engine.h  <installation>/symcsapi/symcsapi.so
//   AVG       (setting 311)  avg_client.h       the AVG daemon
//   QBAV      (setting 312)  qbav_engine.h      <installation>/QBAV.so
//
// Policies for the whole file:
// - The switches are read in one hold of the settings record when the
//   engines start; a scan's settings (EngineSettings) are read once when
//   it begins, or come with the message's run.
// - A failing engine (a C++ exception, a failed start, a lost connection,
//   a reply that is no verdict) gives no answer (verdict.h): it finds
//   nothing, and the next engine is asked. A plug-in that crashes the
//   process cannot be caught.
// - Thread-safe. Each scan and information query passes the anti-virus gate
//   (store::kGateAntiVirus, limit setting 273). Scans share the started
//   engines; DoneAntivirus waits for scans under way before it stops them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "antivirus/avast_engine.h"
#include "antivirus/engine.h"
#include "antivirus/verdict.h"
#include "base/time_out.h"
#include "store/neighbours.h"

namespace antivirus {

// Starts the switched-on engines once. True when at least one started;
// while none has, every call tries again.
bool InitAntivirus();
// Shuts every started engine down (unloading its library). Always true.
bool DoneAntivirus();
// True between a successful InitAntivirus and DoneAntivirus.
bool AntivirusInitialized();

// Scans `file` (a native path). True when an engine reports it infected,
// or password-protected while setting 172 is on; `virus_name` is then the
// engine's name for the virus, kUnknownVirusName when it gives none, or
// kPasswordProtectedName. `virus_name` and `flags` are emptied on entry;
// `flags` collects kScanVirus and kScanPasswordProtected from the engines
// asked. False for an empty name or when no engine runs.
bool ScanFileForViruses(std::string_view file, std::string& virus_name, uint32_t& flags);

// The engines as one message's scan asks them: with the settings the scan
// took when it began, until its deadline, and without the engines that
// gave no answer for an earlier part of it (an engine that did not answer
// once is not asked again for that message).
struct EngineRun {
  EngineSettings settings;
  base::Deadline deadline{std::chrono::steady_clock::time_point::max()};
  uint8_t dropped = 0;  // engines (by their bit, in the order they are asked) left out
};

// ScanFileForViruses with the verdict of the engines asked: kInfected as
// it answers true; kClean when at least one engine examined the file and
// none found a virus (a password-protected file that does not count as
// infected is examined); kNoAnswer when no engine runs or none answered.
// With `run`, its settings hold, engines it has dropped are not asked, an
// engine that gives no answer is dropped, nothing is asked once its
// deadline has passed, and the AVG exchange ends by it; without, the
// settings are read now.
Verdict ScanFile(std::string_view file, std::string& virus_name, uint32_t& flags, EngineRun* run = nullptr);

// True when an engine that repairs (Avast) repaired `file` in place and a
// second scan finds it clean. False otherwise.
bool RepairInfectedFile(std::string_view file);

// Fills `info` (emptied first) from the engines that inform, in order:
// Avast, then AVG, whose answer replaces Avast's whole record. False, with
// `info` empty, when no engine runs, none informs, or one asked failed.
bool GetAntivirusInfo(store::AntivirusInfo& info);

}  // namespace antivirus
