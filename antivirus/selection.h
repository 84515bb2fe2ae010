// selection.h - whether a message is scanned for viruses at all: settings
// byte 239 (setting 231) may limit scanning to selected domains and
// accounts.
//
//   if (!antivirus::AntivirusEnabledFor(&conn)) return false;   // not scanned
//
// Byte 239: bit 0 scan only for selected recipients; bit 1 recipients
// outside the local domains select nothing; bits 2-3 the mode that pairs an
// account's switch (account byte 259) with its domain's (domain byte 61):
// 0 selected when both are equal, 1 when the domain's is on, 2 when the
// account's is on, 3 never.
//
// Thread-safe; reads the settings, the domain table and the accounts.
#pragma once

#include <cstdint>

#include "delivery/connection.h"

namespace antivirus {

// True without a context, or when bit 0 of byte 239 is clear. Otherwise true
// as soon as one recipient of `conn` (in list order) is selected: a local
// recipient without an account, a local account by the mode, a recipient
// outside the local domains unless bit 1 is set.
bool AntivirusEnabledFor(const delivery::Connection* conn);
// The same with `options` as byte 239 (a scan's settings, scan_settings.h).
bool AntivirusEnabledFor(const delivery::Connection* conn, uint8_t options);

}  // namespace antivirus
