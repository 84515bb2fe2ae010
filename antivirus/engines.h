// engines.h - the anti-virus engines: plug-in libraries and the AVG daemon,
// started on first use and asked in a fixed order; the first engine that
// reports a virus wins.
//
//   std::string name; uint32_t flags = 0;
//   if (antivirus::ScanFileForViruses("/srv/tmp/part.bin", name, flags)) ... infected (name)
//   store::AntivirusInfo info;
//   if (antivirus::GetAntivirusInfo(info)) ... info.definitions_date
//   antivirus::DoneAntivirus();   // unloads the libraries
//
// Engines, each used only when its settings byte is exactly 1, in the
// order they are started and asked:
//   Avast     (setting 309)  <installation>/avast/aswengin.so
//   Symantec  (setting 310)  <installation>/symcsapi/symcsapi.so, server text
//                            from "symcsapi/symcsapi.dat" beside the host
//                            program ("server:127.0.0.1:1344" without it)
//   AVG       (setting 311)  the AVG daemon (avg_client.h)
//   QBAV      (setting 312)  <installation>/QBAV.so
//
// Policies for the whole file:
// - Libraries are loaded with dlopen by absolute path only and bound by
//   entry-point name (C convention); the process's current folder is never
//   changed. A library that does not load, or lacks an entry point that is
//   called, leaves its engine off and is logged once per path in the
//   process's life ("LoadLibrary"/"GetProcAddress" as a failed system call),
//   however often the start is tried again.
// - A failing engine (a C++ exception, a failed start, a lost connection,
//   a reply that is no verdict) gives no answer (verdict.h): it finds
//   nothing, and the next engine is asked. A plug-in that crashes the
//   process cannot be caught.
// - Buffers the engines fill are read within their size: a name without a
//   closing zero ends at the buffer's end.
// - Thread-safe. Each scan and information query passes the anti-virus gate
//   (store::kGateAntiVirus, limit setting 273). Scans share the loaded
//   engines; DoneAntivirus waits for scans under way before it unloads.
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

// The engines as one message's scan asks them: until its deadline, and
// without the engines that gave no answer for an earlier part of it (an
// engine that did not answer once is not asked again for that message).
struct EngineRun {
  base::Deadline deadline{std::chrono::steady_clock::time_point::max()};
  uint8_t dropped = 0;  // engines (by their bit, in the order they are asked) left out
};

// ScanFileForViruses with the verdict of the engines asked: kInfected as
// it answers true; kClean when at least one engine examined the file and
// none found a virus (a password-protected file that does not count as
// infected is examined); kNoAnswer when no engine runs or none answered.
// With `run`, engines it has dropped are not asked, an engine that gives
// no answer is dropped, nothing is asked once its deadline has passed, and
// the AVG exchange ends by it.
Verdict ScanFile(std::string_view file, std::string& virus_name, uint32_t& flags, EngineRun* run = nullptr);

// True when the Avast engine repaired `file` in place and a second scan
// finds it clean. False otherwise (no Avast, not infected, not repaired).
bool RepairInfectedFile(std::string_view file);

// Fills `info` (emptied first) from the engines that inform: Avast, then
// AVG, whose answer replaces Avast's whole record. False, with `info`
// empty, when no engine runs, none informs, or the last one asked failed.
bool GetAntivirusInfo(store::AntivirusInfo& info);

// Readers of the engines' buffers (outside bytes; bounded by the span).
// The virus name in an Avast details buffer: its first 30 bytes up to a
// zero byte, trimmed.
std::string AvastVirusName(std::span<const uint8_t> details);
// A zero-terminated text in a buffer; the whole buffer when no zero ends it.
std::string BufferText(std::span<const uint8_t> buffer);
// The information of an Avast definitions record (23 bytes; a shorter span
// reads as zero-filled): the date of bytes 12-22 ("day.month.year") in the
// local short date form (raw, cut to 31, when not a date), the version
// from the 32-bit number at bytes 4-7 ("AB.CD.EF": the last six digits of
// its upper-case hexadecimal form), the number at bytes 8-11.
store::AntivirusInfo AvastInfoFromRecord(std::span<const uint8_t> record);
// The local short date form of a valid date; "" when it is not one.
std::string LocalShortDate(int year, int month, int day);

}  // namespace antivirus
