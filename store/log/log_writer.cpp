#include "store/log/log_writer.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/clock.h"
#include "base/files/fd_io.h"
#include "base/files/paths.h"
#include "base/files/system_unit.h"
#include "base/reuse_pool.h"
#include "base/string_unit.h"
#include "base/text/mime.h"
#include "store/config/config.h"
#include "store/config/db_library.h"
#include "store/config/locks.h"
#include "store/config/settings_record.h"
#include "store/network.h"

namespace store {

namespace {

// Settings the writer reads that have no name in settings_offset; each is
// checked against the field table below.
constexpr uint32_t kSessionTableOffset = 197;  // on/off, id 206
constexpr uint32_t kLogDatabaseOffset = 3255;  // text 125, id 107
constexpr uint32_t kLogDatabaseCapacity = 125;
constexpr uint32_t kLogToDebuggerOffset = 3640;  // on/off, id 123
constexpr uint32_t kLogSizeLimitOffset = 22132;  // 32-bit kilobytes, id 301

// A kind's mode: the offset of its mode byte, or one of these.
constexpr int32_t kNeverWritten = -1;
constexpr int32_t kAlwaysWritten = -2;

struct KindRow {
  std::string_view prefix;
  int32_t mode_offset;
  int32_t mode_id;  // the setting id of the mode byte, 0 for none
};

constexpr std::array<KindRow, kLogKindCount> kKinds = {{
    {"s", 2869, 100},
    {"p", 3126, 105},
    {"m", 21390, 271},
    {"c", 3383, 110},
    {"antivirus\\", 3635, 151},
    {"i", 227, 224},
    {"im\\", kNeverWritten, 0},
    {"g", 153, 177},
    {"f", 21389, 270},
    {"antispam\\", 22839, 351},
    {"e", kAlwaysWritten, 0},
    {"", kAlwaysWritten, 0},
    {"d", kAlwaysWritten, 0},
    {"", kAlwaysWritten, 0},
}};

// True when the settings table has a row at `offset` with setting `id` of
// `kind` (and, when not 0, of `capacity`). Compares rows by value: the
// sanitizer builds do not accept pointers into the table in constant
// expressions.
constexpr bool FieldIs(uint32_t offset, int32_t id, base::FieldKind kind, uint32_t capacity = 0) {
  for (const base::FieldDef& f : kSettingsFields) {
    if (f.offset == offset) return f.id == id && f.kind == kind && (capacity == 0 || f.capacity == capacity);
  }
  return false;
}

constexpr bool KindRowsMatchSettings() {
  for (const KindRow& row : kKinds) {
    if (row.mode_offset >= 0 && !FieldIs(static_cast<uint32_t>(row.mode_offset), row.mode_id, base::FieldKind::kByte)) {
      return false;
    }
  }
  return true;
}

static_assert(KindRowsMatchSettings(), "a log mode offset does not match its setting");
static_assert(FieldIs(kSessionTableOffset, 206, base::FieldKind::kBool));
static_assert(FieldIs(kLogDatabaseOffset, 107, base::FieldKind::kShortText, kLogDatabaseCapacity));
static_assert(FieldIs(kLogToDebuggerOffset, 123, base::FieldKind::kBool));
static_assert(FieldIs(kLogSizeLimitOffset, 301, base::FieldKind::kInt32));
static_assert(FieldIs(settings_offset::kLogBufferSize, 103, base::FieldKind::kInt32));
static_assert(FieldIs(settings_offset::kDatabaseLogging, 108, base::FieldKind::kBool));
static_assert(FieldIs(settings_offset::kDatabaseAllowed, 21, base::FieldKind::kByte));
static_assert(FieldIs(settings_offset::kLogFolder, 24, base::FieldKind::kShortText));

// The settings one line needs, read in one go. The log folder text is
// copied only when it differs from the one the cache saw last.
struct LineSettings {
  uint8_t mode = 0;  // the mode byte of the line's kind (0 when it has none)
  bool session_table = false;
  bool to_debugger = false;
  bool database_logging = false;  // ids 108 and 21 together
  int32_t hold_bytes = 0;         // 0: no holding
  int32_t size_limit_kb = 0;      // 0: no rotation
  const std::string* log_folder = nullptr;  // the cache's copy, valid while the cache is held
  std::string log_database;                 // read only with database logging on
};

// What was derived from the settings and folders for earlier lines: the
// log folder text, and per kind the file base made from it while the
// folders kept their generation. Taken from a pool for one line (a
// thread-local cache with a destructor would keep the library loaded);
// a thread mostly gets back the one it used last.
struct LogCache {
  std::string log_folder;
  uint64_t folders_generation = 0;
  std::array<std::string, kLogKindCount> file_base;
  std::array<bool, kLogKindCount> have_base{};
  std::string node;  // the trimmed node text of that generation
  // The date text of the last second a line was stamped in.
  int64_t date_key = -1;
  std::string date_tz;
  std::string date_text;
};

constinit base::ReusePool<LogCache> g_log_caches;

LineSettings ReadLineSettings(uint8_t kind, LogCache& cache) {
  return TheConfig().ReadSettings([kind, &cache](const SettingsRecord& s) {
    LineSettings out;
    const int32_t mode_offset = kind < kLogKindCount ? kKinds[kind].mode_offset : kNeverWritten;
    if (mode_offset >= 0) out.mode = s.GetByte(static_cast<uint32_t>(mode_offset));
    out.session_table = s.GetBool(kSessionTableOffset);
    out.to_debugger = s.GetBool(kLogToDebuggerOffset);
    out.database_logging =
        s.GetBool(settings_offset::kDatabaseLogging) && s.GetByte(settings_offset::kDatabaseAllowed) == 1;
    const int32_t hold = s.GetI32(settings_offset::kLogBufferSize);
    // The load switches sizes above the maximum off; a size set later is
    // held to the same rule.
    out.hold_bytes = hold > 0 && hold <= kLogBufferMax ? hold : 0;
    out.size_limit_kb = std::max<int32_t>(s.GetI32(kLogSizeLimitOffset), 0);
    const std::span<const std::byte> raw = s.span();
    const size_t length = std::min<size_t>(std::to_integer<uint8_t>(raw[settings_offset::kLogFolder]), 255);
    const char* text = reinterpret_cast<const char*>(raw.data()) + settings_offset::kLogFolder + 1;
    if (std::string_view(text, length) != cache.log_folder) {
      cache.log_folder.assign(text, length);
      cache.have_base.fill(false);
    }
    out.log_folder = &cache.log_folder;
    if (out.database_logging) out.log_database = s.GetText(kLogDatabaseOffset, kLogDatabaseCapacity);
    return out;
  });
}

bool KindWrites(uint8_t kind, uint8_t mode, uint8_t message_class) {
  if (kind >= kLogKindCount) return false;
  const int32_t mode_offset = kKinds[kind].mode_offset;
  if (mode_offset == kNeverWritten) return false;
  if (mode_offset == kAlwaysWritten) return true;
  return LogModeAllows(mode, message_class);
}

std::string FileBaseFor(uint8_t kind, std::string_view log_folder, const Folders& folders) {
  std::string folder = base::FormatPath(log_folder, true, false);
  if (!base::IsFullPath(folder)) folder = folders.install + folder;
  std::string out = folder;
  out += LogKindPrefix(kind);
  out += folders.node_text_trimmed;
  return std::string(base::Utf8Cut(out, 255));
}

// The file base of `kind` for the cache's current log folder, made anew
// only when the folder text or the folders changed.
const std::string& CachedFileBase(uint8_t kind, const LineSettings& s, LogCache& cache) {
  const uint64_t generation = TheConfig().FoldersGeneration();
  if (generation != cache.folders_generation) {
    cache.folders_generation = generation;
    cache.have_base.fill(false);
  }
  if (!cache.have_base[kind]) {
    const Folders folders = TheConfig().GetFolders();
    cache.node = folders.node_text_trimmed;
    cache.file_base[kind] = FileBaseFor(kind, *s.log_folder, folders);
    cache.have_base[kind] = true;
  }
  return cache.file_base[kind];
}

// The RFC 822 text of `now`, worked out (with the zone, which asks the
// time-zone rules) once per second per cache.
const std::string& DateText(base::DateTime now, LogCache& cache) {
  const base::DateParts p = base::DecodeDateTime(now);
  const int64_t key = ((((static_cast<int64_t>(p.year) * 13 + p.month) * 32 + p.day) * 24 + p.hour) * 60 + p.minute) *
                          60 +
                      p.second;
  // The zone follows TZ: a changed TZ makes the text anew at once.
  const char* tz = std::getenv("TZ");
  const std::string_view tz_text = tz != nullptr ? tz : "";
  if (key != cache.date_key || tz_text != cache.date_tz) {
    std::string date = base::RFC822DateFromDateTime(now);
    date.resize(base::Utf8Cut(date, kLogDateMax).size());
    cache.date_text = std::move(date);
    cache.date_key = key;
    cache.date_tz.assign(tz_text);
  }
  return cache.date_text;
}

// One log channel. The line bookkeeping (`mu`) and the file writes (`io`)
// have locks of their own: a thread that only adds a line to held text
// never waits for another thread's file write.
struct Channel {
  std::mutex mu;
  base::DateTime last_write = 0;  // the time of the channel's last line
  bool buffering = false;         // holding was on at the last line
  std::string held;               // complete lines, each ending with CR LF

  std::mutex io;
  int32_t rotation = 0;  // the size-rotated file last used (under io)
};

struct Writer {
  std::array<Channel, kLogKindCount> channels;
};

// Never destroyed while the process runs: lines logged during process exit
// still find it. Freed when dlclose unloads the library.
Writer& TheWriter() {
  static Writer* const writer = base::FreedAtUnload(new Writer);
  return *writer;
}

int64_t DayOf(base::DateTime t) { return static_cast<int64_t>(std::floor(t)); }

// The file for `name` (stored form) under the size limit: from the
// channel's rotation number up, the first numbered file that is missing or
// not above the limit. The channel keeps the number. Under ch.io.
std::string SelectLogRotation(Channel& ch, const std::string& name, int32_t limit_kb) {
  int32_t n = std::max(ch.rotation, 0);
  std::string candidate;
  for (;;) {
    candidate = LogRotationName(name, n);
    struct stat st {};
    if (::stat(base::NativePath(candidate).c_str(), &st) != 0) break;
    // Something that is not a file under that name cannot take lines.
    const bool full = !S_ISREG(st.st_mode) || st.st_size / 1024 > limit_kb;
    if (!full || n == std::numeric_limits<int32_t>::max()) break;
    ++n;
  }
  ch.rotation = n;
  return candidate;
}

// Appends `bytes` (complete lines) to the channel's file of the day of
// `time`. Lost when the file cannot be opened or the folder is not absolute.
// The folder is made only when the file cannot be opened for want of it.
// Under ch.io.
void WriteLogFile(Channel& ch, const std::string& file_base, std::string_view bytes, base::DateTime time,
                  int32_t limit_kb) {
  std::string name = LogFileName(file_base, time);
  std::string native = base::NativePath(name);
  // A relative folder would land in the working directory.
  if (native.empty() || native[0] != '/') return;
  // A NUL byte (the folder setting is a byte text) would end the name early
  // at the system call: the lines would go to a file named by the part
  // before it, and the rotation scan would find that one path for every
  // number up to the largest. Such a name takes no lines.
  if (native.find('\0') != std::string::npos) return;
  if (limit_kb > 0) native = base::NativePath(SelectLogRotation(ch, name, limit_kb));
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
  base::UniqueFd fd(::open(native.c_str(), kFlags, 0640));
  if (!fd && errno == ENOENT) {
    const size_t cut = name.find_last_of("\\/");
    if (cut == std::string::npos || !base::ForceDirectories(name.substr(0, cut + 1))) return;
    // With a size limit the numbered files of a new folder start again.
    if (limit_kb > 0) native = base::NativePath(SelectLogRotation(ch, name, limit_kb));
    fd = base::UniqueFd(::open(native.c_str(), kFlags, 0640));
  }
  if (!fd) return;
  (void)base::WriteAll(fd.get(), bytes);
}

// A file write decided under the channel's bookkeeping lock and done after
// it, under the channel's io lock, in the order decided.
struct LogWrite {
  std::string bytes;  // empty: restart the rotation numbers (a new day)
  base::DateTime time = 0;
};

void RunWrites(Channel& ch, const std::string& file_base, std::vector<LogWrite>& writes, int32_t limit_kb) {
  for (LogWrite& w : writes) {
    if (w.bytes.empty()) {
      ch.rotation = 0;
    } else {
      WriteLogFile(ch, file_base, w.bytes, w.time, limit_kb);
    }
  }
}

void WriteStandardError(std::string line) {
  line += '\n';
  (void)base::WriteAll(2, line);
}

}  // namespace

bool LogModeAllows(uint8_t mode, uint8_t message_class) {
  switch (mode) {
    case 1: return (message_class & 1) != 0;
    case 2: return (message_class & 2) != 0;
    case 3: return (message_class & 3) != 0;
    default: return false;
  }
}

std::string_view LogKindPrefix(uint8_t kind) { return kind < kLogKindCount ? kKinds[kind].prefix : ""; }

bool LogFileBase(uint8_t kind, std::string& file_base, uint8_t message_class, bool stop_when_off) {
  auto cache = g_log_caches.Take();
  const LineSettings s = ReadLineSettings(kind, *cache);
  const bool writes = KindWrites(kind, s.mode, message_class);
  if (!writes && stop_when_off) return false;
  file_base = FileBaseFor(kind, *s.log_folder, TheConfig().GetFolders());
  return writes;
}

std::string LogRotationName(std::string_view name, int32_t number) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "-%02d", number);
  const size_t dot = name.rfind('.');
  std::string out(name.substr(0, dot));
  out += digits;
  if (dot != std::string_view::npos) out += name.substr(dot);
  return out;
}

std::string LogFileName(std::string_view file_base, base::DateTime time) {
  const base::DateParts p = base::DecodeDateTime(time);
  char date[32];
  std::snprintf(date, sizeof date, "%04d%02d%02d.log", p.year, p.month, p.day);
  return std::string(file_base) + date;
}

std::string LogLineText(std::string_view text) {
  const size_t brk = text.find_first_of("\r\n");
  if (brk == std::string_view::npos) return base::ShowControlBytes(text);
  return base::ShowControlBytes(base::Trim(text.substr(0, brk)));
}

std::string FormatLogLine(std::string_view source, uint32_t id, std::string_view date_text, std::string_view text) {
  std::string line(base::Utf8Cut(base::ShowControlBytes(source), kLogSourceWidth));
  line.resize(kLogSourceWidth, ' ');
  char id_text[16];
  std::snprintf(id_text, sizeof id_text, "[%08X] ", id);
  line += id_text;
  line += date_text;
  line += ' ';
  line += text;
  line.resize(base::Utf8Cut(line, kLogLineMax).size());
  return line;
}

void WriteLogLine(uint32_t id, uint8_t kind, std::string_view source, std::string_view text, uint8_t message_class) {
  if (source.empty() || kind >= kLogKindCount) return;
  // Logging never raises into its caller: an allocation failure loses the
  // line, nothing else.
  try {
    auto cache = g_log_caches.Take();
    const LineSettings s = ReadLineSettings(kind, *cache);
    if (s.session_table && id == 0 && kind <= 2) Network().AddSystemSessionEntry(kind, 1, text);
    if (!KindWrites(kind, s.mode, message_class)) return;
    const std::string& file_base = CachedFileBase(kind, s, *cache);

    const base::DateTime now = base::LocalNow();
    const std::string& date = DateText(now, *cache);
    const std::string line_text = LogLineText(text);
    const std::string line = FormatLogLine(source, id, date, line_text);

    Channel& ch = TheWriter().channels[kind];
    std::vector<LogWrite> writes;
    std::unique_lock<std::mutex> io;
    {
      LockGuard log_lock(lkLog);
      if (s.to_debugger) WriteStandardError(line);

      if (s.database_logging && IsDBLibraryLoaded()) {
        char id_text[16];
        std::snprintf(id_text, sizeof id_text, "%08X", id);
        DbLogLine db_line;
        db_line.log_database = s.log_database;
        db_line.kind = kind;
        db_line.message_class = message_class;
        db_line.node = cache->node;
        db_line.source = source;
        db_line.id_text = id_text;
        db_line.date_text = date;
        db_line.text = line_text;
        if (DBDoLogLine(db_line)) return;
      }

      std::lock_guard lock(ch.mu);
      const base::DateTime previous = ch.last_write;
      ch.last_write = now;
      const bool new_day = DayOf(now) != DayOf(previous);
      // The error file is never held.
      const int32_t hold = kind == kLogKindErrors ? 0 : s.hold_bytes;
      // Held text goes into the file of the day it was logged on, with that
      // day's rotation number, before a new day starts numbering at 00.
      if (!ch.held.empty() && (hold == 0 || new_day)) writes.push_back({std::exchange(ch.held, {}), previous});
      if (new_day) writes.push_back({});
      if (hold == 0) {
        writes.push_back({line + "\r\n", now});
      } else {
        ch.held += line;
        ch.held += "\r\n";
        if (ch.held.size() >= static_cast<size_t>(hold) || id == 0) writes.push_back({std::exchange(ch.held, {}), now});
      }
      ch.buffering = hold > 0;
      // The io lock is taken before the bookkeeping lock is left, so files
      // receive text in the order of the lines.
      if (!writes.empty()) io = std::unique_lock(ch.io);
    }
    RunWrites(ch, file_base, writes, s.size_limit_kb);
  } catch (...) {
  }
}

void FlushLogs() {
  try {
    auto cache = g_log_caches.Take();
    const LineSettings s = ReadLineSettings(kLogKindErrors, *cache);
    const Folders folders = TheConfig().GetFolders();
    LockGuard log_lock(lkLog);
    for (uint8_t kind = 0; kind < kLogKindCount; ++kind) {
      Channel& ch = TheWriter().channels[kind];
      std::vector<LogWrite> writes;
      std::unique_lock<std::mutex> io;
      {
        std::lock_guard lock(ch.mu);
        if (ch.held.empty()) continue;
        writes.push_back({std::exchange(ch.held, {}), ch.last_write});
        io = std::unique_lock(ch.io);
      }
      RunWrites(ch, FileBaseFor(kind, *s.log_folder, folders), writes, s.size_limit_kb);
    }
  } catch (...) {
  }
}

size_t HeldLogBytes(uint8_t kind) {
  if (kind >= kLogKindCount) return 0;
  Channel& ch = TheWriter().channels[kind];
  std::lock_guard lock(ch.mu);
  return ch.held.size();
}

void ResetLogChannels() {
  for (Channel& ch : TheWriter().channels) {
    std::lock_guard lock(ch.mu);
    std::lock_guard io(ch.io);
    ch.last_write = 0;
    ch.buffering = false;
    ch.held.clear();
    ch.rotation = 0;
  }
}

}  // namespace store
