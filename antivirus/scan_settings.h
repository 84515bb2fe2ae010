// scan_settings.h - what the virus scan of a message reads of the settings
// record and of the host's configuration, as one value taken when the scan
// begins: every step of that scan (selection, extraction, engines,
// external scanners, blocked types, cleaning, quarantine, the log) reads
// this value, never the settings again, so a change made while it runs
// cannot give it half of each.
//
//   const antivirus::VirusScanSettings s = antivirus::ReadVirusScanSettings();
//   if (s.blocked_types && antivirus::IsBlockedExtension(name, *s.lists)) ...
//
// The bytes of the settings record are read in one hold of it. The value
// is plain data; each scan has its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "antivirus/engine.h"
#include "antivirus/external_scanners.h"

namespace antivirus {

struct VirusScanSettings {
  uint8_t selection = 0;          // byte 239 (setting 231): which messages are scanned (selection.h)
  bool whole_message = false;     // byte 246 (15): the nameless parts and a copy of the whole message too
  bool use_engines = false;       // byte 247: the engines are asked
  bool run_external = false;      // byte 237 (159) at 0: the external scanners are asked
  bool blocked_types = false;     // byte 21383 (267): blocked file types are checked
  bool remove_infected = false;   // byte 245 (14) at 2: a named infected part is replaced by a notice
  bool repair = false;            // byte 6997 (158): the engine may repair an infected part
  bool quarantine = false;        // byte 1445 (51): infected messages are quarantined
  std::string quarantine_list;    // text at 3769 (125)
  bool quarantine_parts = false;  // byte 210 (217): the extracted files are quarantined instead
  bool detail_log = false;        // byte 3635 (151): the anti-virus log's detail lines
  std::string temp_folder;        // byte 256 (22), as delivery::TempFolder resolves it
  EngineSettings engines;         // what the engines read (byte 148, setting 172)
  std::shared_ptr<const ScanLists> lists;  // the host's external scanners and blocked extensions
};

// The settings and lists in force, read now.
VirusScanSettings ReadVirusScanSettings();

}  // namespace antivirus
