/*
 * Keeps one process-wide set of calendar settings behind a mutex and moves it between memory and a
 * "Key=value" text file. Loading lays the file's lines over the values already in memory, so a
 * setting the file leaves out keeps its current value. Saving takes a copy, turns it into text and
 * replaces the file. Parsing and formatting touch no shared state, so they can be used on their
 * own.
 */
#include "store/config/calendar_settings.h"

#include <sys/stat.h>

#include <mutex>

#include "base/ascii.h"
#include "base/files/paths.h"
#include "base/files/system_unit.h"
#include "base/numbers.h"
#include "base/string_unit.h"
#include "store/config/config.h"

namespace store {

namespace {

constexpr size_t kTextCapacity = 255;
constexpr int32_t kMaxCache = 1024;
constexpr int32_t kMagicQuotesSetting = 362;

std::mutex g_mu;
CalendarSettings g_settings;

// The first `capacity` bytes of `s`, not splitting a UTF-8 character.
std::string CutBytes(std::string_view s, size_t capacity) {
  // Needs s longer than capacity, since s[capacity] is read. With capacity 255 and a three-byte
  // character starting at byte 254, s[255] is a continuation byte, so n steps back to 254 and the
  // whole character is dropped.
  size_t n = capacity;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  // Bytes that are no UTF-8 at all are cut at the capacity.
  return std::string(s.substr(0, n > 0 ? n : capacity));
}

// A text cut to `capacity` bytes without splitting a UTF-8 character; a cut
// that leaves blanks at the end drops them, as a read of the written value
// would.
std::string Cut(std::string_view s, size_t capacity) {
  // This early return also guarantees CutBytes its longer input.
  if (s.size() <= capacity) return std::string(s);
  return base::TrimRight(CutBytes(s, capacity));
}

std::string FilePath(std::string_view file_name) {
  return base::NativePath(file_name.empty() ? ResolveCalendarFolder() + "calendar.dat" : std::string(file_name));
}

}  // namespace

CalendarSettings GetCalendarSettings() {
  std::lock_guard lock(g_mu);
  return g_settings;
}

// Replaces the whole set, so when two threads each get, change and set, the later call wins.
void SetCalendarSettings(const CalendarSettings& settings) {
  std::lock_guard lock(g_mu);
  g_settings = settings;
}

std::string ResolveCalendarFolder() {
  const Folders f = TheConfig().GetFolders();
  return f.calendar.empty() ? f.install + "calendar\\" : f.calendar;
}

CalendarSettings ParseCalendarText(std::string_view text, CalendarSettings c, bool force_magic_quotes) {
  for (const std::string& line : base::SplitTextLines(text)) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    // The key keeps its "=" and is not trimmed, so "Cache =5" matches nothing. "Cache=5000" gives
    // "cache=" and "5000", stored as 1024. When a key repeats, the last non-empty value wins.
    const std::string key = base::LowerAscii(std::string_view(line).substr(0, eq + 1));
    const std::string value = base::Trim(std::string_view(line).substr(eq + 1));
    if (value.empty()) continue;
    const bool on = base::StrToNum(value) == 1;
    if (key == "magicquotes=")
      c.magic_quotes = on;
    else if (key == "odbccursors=")
      c.odbc_cursors = on;
    else if (key == "autocreate=")
      c.auto_create = on;
    else if (key == "connectionstring=")
      c.connection_string = Cut(value, kTextCapacity);
    else if (key == "calendarsender=")
      c.sender = Cut(value, kTextCapacity);
    else if (key == "calendarfrom=")
      c.from = Cut(value, kTextCapacity);
    else if (key == "calendaranonymous=")
      c.anonymous = on;
    else if (key == "cache=")
      c.cache = std::min(base::StrToNum(value), kMaxCache);
    else if (key == "calendarsourcedsn=")
      c.source_dsn = Cut(value, kTextCapacity);
    else if (key == "calendardestdsn=")
      c.dest_dsn = Cut(value, kTextCapacity);
  }
  // Done after the loop so that no line of the text can switch it off again.
  if (force_magic_quotes) c.magic_quotes = true;
  return c;
}

// Key names must match those in ParseCalendarText apart from case, and flags are written as 1
// because only that number reads as on.
std::string CalendarText(const CalendarSettings& c) {
  auto flag = [](bool on) { return on ? "1" : "0"; };
  std::string t;
  t += std::string("MagicQuotes=") + flag(c.magic_quotes) + "\r\n";
  t += std::string("ODBCCursors=") + flag(c.odbc_cursors) + "\r\n";
  t += std::string("AutoCreate=") + flag(c.auto_create) + "\r\n";
  t += "ConnectionString=" + c.connection_string + "\r\n";
  t += "CalendarSender=" + c.sender + "\r\n";
  t += "CalendarFrom=" + c.from + "\r\n";
  t += std::string("CalendarAnonymous=") + flag(c.anonymous) + "\r\n";
  t += "Cache=" + std::to_string(c.cache) + "\r\n";
  t += "CalendarSourceDSN=" + c.source_dsn + "\r\n";
  t += "CalendarDestDSN=" + c.dest_dsn + "\r\n";
  return t;
}

base::Status LoadCalendarSettings(std::string_view file_name, const CalendarLimits& limits) {
  const std::string path = FilePath(file_name);
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return {};
  // Checked before reading, so an oversized file is not pulled into memory.
  if (static_cast<uint64_t>(st.st_size) > limits.max_file_bytes) {
    return base::MakeError(base::ErrorCode::kInvalidArgument, "calendar.dat is over the size limit");
  }
  auto text = base::ReadWholeFile(path);
  if (!text) return text.error();
  const bool force = SettingNumber(kMagicQuotesSetting) == 3;
  // Locked only after the file is read, so slow disk access does not block other callers; merging
  // and storing under one lock loses no concurrent SetCalendarSettings.
  std::lock_guard lock(g_mu);
  g_settings = ParseCalendarText(*text, g_settings, force);
  return {};
}

base::Status SaveCalendarSettings(std::string_view file_name) {
  // The mutex is held only while the copy is made, not during the write.
  return base::SaveStringToFile(CalendarText(GetCalendarSettings()), FilePath(file_name), base::FileMode::kSecret);
}

}  // namespace store
