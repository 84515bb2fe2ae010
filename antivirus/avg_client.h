// avg_client.h - the AVG engine: the client side of the AVG daemon's text
// protocol, one TCP connection per scan or information query, closed by
// the client; switched on by setting 311.
//
//   std::string name; uint32_t flags = 0;
//   if (antivirus::AvgScanFile("/srv/tmp/part.bin", name, flags)) ... infected
//   store::AntivirusInfo info;
//   if (antivirus::GetAvgInfo(info)) ... info.version, info.definitions_date
//   antivirus::AvgEngine avg;   // the same behind the engine interface (engine.h)
//
// A reply is read in chunks of at most 255 bytes. Continuation lines (a
// "-" as their fourth character) are dropped while a later line follows;
// the reply is complete when one line is left, ended by a line feed, and
// its code is its first three characters. Reading ends at a complete reply,
// a closed connection, a wait past the endpoint's time-out, the size bound
// or the overall deadline; an incomplete reply has code 0.
//
// Policies for the whole file:
// - Replies are bounded in size (kAvgReplyLimit) and time (the per-wait
//   time-out, and four times it for the whole exchange).
// - A file name holding a line feed, carriage return, NUL or '"' is never
//   sent (it could end the SCAN line early): such a scan finds nothing.
// - A failed connection, a non-2xx greeting or any other reply than 403
//   counts as no virus found; only a 2xx reply to SCAN is an answer that
//   the file is clean (AvgScan), the others give no answer.
// - Thread-safe; the endpoint is read once per exchange.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "antivirus/engine.h"
#include "antivirus/verdict.h"
#include "base/time_out.h"
#include "store/neighbours.h"

namespace antivirus {

inline constexpr size_t kAvgReplyLimit = 65536;

struct AvgEndpoint {
  std::string host = "127.0.0.1";  // the local machine
  uint16_t port = 55555;
  std::string parm;                // sent as "PARM <text>" after the greeting when not empty
  uint32_t wait_ms = 30000;        // each wait for data
};
// Replaces the endpoint (the daemon's host, port, PARM text, wait).
void SetAvgEndpoint(const AvgEndpoint& endpoint);
AvgEndpoint GetAvgEndpoint();

// Collects one reply from the chunks received.
class AvgReply {
 public:
  // Takes one chunk; true once the reply is complete (more chunks are then
  // ignored). Also true, incomplete, once the size bound is passed.
  bool Feed(std::string_view chunk);
  bool complete() const { return complete_; }
  // The reply's code: the number of its first three characters; 0 while
  // incomplete or when they are not digits.
  int code() const;
  // The remaining (last) line, and every byte received.
  const std::string& text() const { return text_; }
  const std::string& whole() const { return whole_; }

 private:
  std::string text_;
  std::string whole_;
  bool complete_ = false;
  bool full_ = false;
};

// The virus name of a SCAN reply with code 403: the text after its first
// ":", trimmed, or "Unknown Virus" when there is none.
std::string AvgVirusName(std::string_view reply);
// Reads the definitions from a 2xx greeting's whole text: its third line,
// TABs as blanks, words split at runs of blanks; word 3 is the version (cut
// to 63), word 4 the date "year-month-day", written in the local short
// date form (raw, cut to 31, when it is not a date).
store::AntivirusInfo AvgInfoFromGreeting(std::string_view greeting);

// Scans `file` through the daemon: kInfected when it answers 403 (flags
// then gets bit 1, `virus_name` the name), kClean for a 2xx answer,
// kNoAnswer for anything else (no connection, a refused greeting or PARM,
// a reply of another code, none before the time-out or `deadline`).
Verdict AvgScan(std::string_view file, std::string& virus_name, uint32_t& flags, base::Deadline deadline);
// AvgScan without a deadline of its own; true for kInfected.
bool AvgScanFile(std::string_view file, std::string& virus_name, uint32_t& flags);
// Fills `info` (emptied first) from the daemon's greeting. False when the
// daemon cannot be reached; true otherwise (info empty unless the greeting
// was 2xx).
bool GetAvgInfo(store::AntivirusInfo& info);

// The daemon as an engine. Start only marks it in use (no connection is
// tried); a scan is AvgScan, bounded by the scan's deadline; Info is
// GetAvgInfo.
class AvgEngine final : public Engine {
 public:
  std::string_view name() const override { return "AVG"; }
  int32_t switch_setting() const override { return 311; }
  bool Start() override { return ready_ = true; }
  void Stop() override { ready_ = false; }
  bool running() const override { return ready_; }
  Verdict Scan(const std::string& file, const EngineSettings& settings, base::Deadline deadline,
               std::string& virus_name, uint32_t& flags) override;
  bool informs() const override { return true; }
  bool Info(store::AntivirusInfo& info) override { return GetAvgInfo(info); }

 private:
  bool ready_ = false;
};

}  // namespace antivirus
