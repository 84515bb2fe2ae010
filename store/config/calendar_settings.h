// calendar_settings.h - the groupware component's database settings,
// "calendar.dat" in the calendar folder.
//
// The management interface reads and rewrites the file when it creates or
// drops the groupware tables; the configuration backup packs the calendar
// folder. The settings live in memory for the life of the library.
//
//   store::LoadCalendarSettings("");                 // the calendar folder's file
//   store::CalendarSettings c = store::GetCalendarSettings();
//   c.connection_string = "DSN=cal;UID=x";
//   store::SetCalendarSettings(c);
//   base::Status s = store::SaveCalendarSettings("");
//
// Policies:
// - "calendar.dat": one "Key=value" line per setting, CR LF, in a fixed
//   order; readers take LF too. Keys compare without ASCII case; a value is
//   everything after the first "=" (trimmed), so texts may hold "=".
// - Texts are cut to 255 bytes (between UTF-8 characters); "Cache=" is at
//   most 1024. A file over CalendarLimits::max_file_bytes is not read.
// - The file may hold a database connection text with a password: it is
//   written with mode 0600, through a temporary file renamed into place.
// - Thread-safe: the settings are guarded by a mutex; readers get copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace store {

struct CalendarSettings {
  bool magic_quotes = false;                          // "MagicQuotes="
  bool odbc_cursors = true;                           // "ODBCCursors="
  bool auto_create = true;                            // "AutoCreate="
  std::string connection_string = "TarnollCalendar";  // "ConnectionString="
  std::string sender;                                 // "CalendarSender="
  std::string from;                                   // "CalendarFrom="
  bool anonymous = true;                              // "CalendarAnonymous="
  int32_t cache = 64;                                 // "Cache="
  std::string source_dsn;                             // "CalendarSourceDSN="
  std::string dest_dsn;                               // "CalendarDestDSN="

  friend bool operator==(const CalendarSettings&, const CalendarSettings&) = default;
};

struct CalendarLimits {
  size_t max_file_bytes = size_t{1} << 20;
};

CalendarSettings GetCalendarSettings();
void SetCalendarSettings(const CalendarSettings& settings);

// The calendar folder, stored form with a trailing "\": "path.dat" line 6
// when it was set, else the installation folder + "calendar\".
std::string ResolveCalendarFolder();

// `current` with the lines of a "calendar.dat" text applied: unknown keys,
// lines without "=" and empty values change nothing. With
// `force_magic_quotes` MagicQuotes is on whatever the text says.
CalendarSettings ParseCalendarText(std::string_view text, CalendarSettings current, bool force_magic_quotes);
// The file's text of `settings`.
std::string CalendarText(const CalendarSettings& settings);

// Reads `file_name` ("" = "calendar.dat" in the calendar folder) over the
// settings in memory; when setting 362 is 3, MagicQuotes is then on.
// A missing file changes nothing and succeeds; kInvalidArgument for a file
// over the limit, kIo when it cannot be read (nothing changes then).
base::Status LoadCalendarSettings(std::string_view file_name, const CalendarLimits& limits = {});

// Writes the settings in memory to `file_name` (same default), creating its
// folder. kIo when the file cannot be written; the old file is then kept.
base::Status SaveCalendarSettings(std::string_view file_name);

}  // namespace store
