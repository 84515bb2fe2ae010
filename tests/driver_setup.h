// driver_setup.h - what the test hosts built on include/api.h (and linked
// with libapi.so) share to set an installation up.
//
//   if (!UseDatabaseStorage(install, "")) ...;   // storage mode 2 on SQLite "accounts.db"
//
// For test programs only.
#pragma once

#include <cstdint>
#include <string>

#include "api.h"

// Switches the loaded installation `install` to storage mode 2 on the
// database `connection` names ("accounts.db", a SQLite file beside the
// configuration, when empty; db.so must lie in `install`), saves the
// settings and loads them again, which binds the library. False when a
// step failed.
inline bool UseDatabaseStorage(const char* install, const std::string& connection) {
  const std::string text = connection.empty() ? "accounts.db" : connection;
  if (SetConfigSetting(97, text.data(), static_cast<int32_t>(text.size())) != API_OK) return false;
  // Database storage allowed (21), account storage mode 2 (117).
  const uint8_t allowed = 1, mode = 2;
  if (SetConfigSetting(21, &allowed, 1) != API_OK || SetConfigSetting(117, &mode, 1) != API_OK) return false;
  SaveConfig();
  Done();
  return Init(install) == API_OK;
}
