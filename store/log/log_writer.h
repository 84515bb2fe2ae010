// log_writer.h - the log writer: daily log files per log kind, lines held in
// memory, size rotation and the database log.
//
// Every subsystem logs through store::WriteLog (store/log/log.h), which hands
// the line to WriteLogLine below unless a test installed a sink. A line
// belongs to a log kind 0..13; each kind has a file-name prefix, a mode
// setting that decides which message classes it writes, and a channel that
// may hold complete lines in memory before they reach the file.
//
//   store::WriteLogLine(0, 2, "SYSTEM", "settings reloaded", 1);
//   // -> <log folder>m<node>20261213.log (or m...-00.log with a size limit):
//   // "SYSTEM          [00000000] Sun, 13 Dec 2026 08:30:00 +0100 settings reloaded\r\n"
//   store::FlushLogs();   // at Done and at unload: held lines reach their files
//
// Policies:
// - One line: the source padded with blanks or cut to 16 bytes, "[", the id
//   as 8 upper-case hexadecimal digits, "] ", the RFC 822 local date with
//   its zone, " ", the text (cut before its first line break and trimmed),
//   all cut to 255 bytes without splitting a UTF-8 sequence; CR LF ends it
//   in the file. Control bytes of the source and the text are shown as
//   "\xHH" (LogLineText), whatever channel the line goes to. Lines never
//   carry passwords or connection texts: callers do not pass them and the
//   writer adds nothing but the date and the id.
// - Files: <log folder><prefix><node text>yyyymmdd.log, with a size limit
//   (setting 301, kilobytes) "-NN" before ".log" (at least two digits, from
//   00 each day). A relative log folder resolves against the installation
//   folder; when no absolute folder results, nothing is written. Paths go
//   through base::NativePath; folders are created with their parents.
// - Each write opens the file for appending, writes the whole line or the
//   whole held text with one write loop and closes it, so lines never
//   interleave. A file that cannot be opened loses that line or held text;
//   no error reaches the caller.
// - Time: "now" is base::LocalNow() (the injectable clock), read once per
//   line; dates are local, in the process's TZ.
// - Thread safety: every function may be called from any thread. The
//   channels, files and the database call are serialised by lkLog and by a
//   private mutex (so they are race-free also while the store's locks are
//   off). Settings are read once per line from store::TheConfig(). Nothing
//   throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/date_time.h"

namespace store {

inline constexpr uint8_t kLogKindCount = 14;
// Kind 10 (the "e" file) is written at once, never held in memory; kinds 10
// to 13 are written whatever the message class; kind 6 is never written.
inline constexpr uint8_t kLogKindErrors = 10;
inline constexpr uint8_t kLogKindSilent = 6;
inline constexpr size_t kLogSourceWidth = 16;
inline constexpr size_t kLogLineMax = 255;
inline constexpr size_t kLogDateMax = 63;
// Holding sizes above this are switched off when the settings are loaded.
inline constexpr int32_t kLogBufferMax = 5242880;

// True when the mode byte `mode` admits `message_class`: 1 admits classes
// with bit 0 set, 2 those with bit 1 set, 3 those with either; any other
// mode admits none.
bool LogModeAllows(uint8_t mode, uint8_t message_class);

// The file-name prefix of `kind` in the stored form ("s", "antivirus\",
// ...); "" for kinds 11 and 13 and for kinds outside 0..13.
std::string_view LogKindPrefix(uint8_t kind);

// Whether `kind` writes `message_class` under the current settings (false
// for kind 6 and kinds outside 0..13; true for 10 to 13). Unless the answer
// is false and `stop_when_off` is set, `file_base` receives the log folder
// (setting 24, made absolute against the installation folder, with a
// trailing "\") + the kind's prefix + the trimmed node text, cut to 255
// bytes, in the stored form; otherwise `file_base` is left unchanged.
bool LogFileBase(uint8_t kind, std::string& file_base, uint8_t message_class, bool stop_when_off);

// `name` with "-" and `number` (decimal, at least two digits) inserted
// before its last "."; appended at the end when `name` has no ".".
// ("x20261213.log", 7) -> "x20261213-07.log"; 100 -> "-100".
std::string LogRotationName(std::string_view name, int32_t number);

// `file_base` + the date of `time` as "yyyymmdd" + ".log".
std::string LogFileName(std::string_view file_base, base::DateTime time);

// The text part of a line: `text` cut before its first line feed or
// carriage return and then trimmed (bytes 0..32 at both ends), a text with
// neither untrimmed; then every control byte left (ESC, NUL, TAB, DEL, ...)
// shown as "\xHH" (base::ShowControlBytes), the one rule of every log
// channel, so text from outside never acts on a terminal or a log reader.
std::string LogLineText(std::string_view text);

// One complete line without its CR LF: see the policies above. `text` is
// used as given (pass LogLineText's result); control bytes of `source` are
// shown escaped as LogLineText shows them.
std::string FormatLogLine(std::string_view source, uint32_t id, std::string_view date_text, std::string_view text);

// Logs one line (the writer behind store::WriteLog): nothing when `source`
// is empty or the kind does not write the class; otherwise the session
// table entry (setting 206, id 0, kinds 0..2), the debugger copy on
// standard error (setting 123), the database log (settings 108 and 21 with
// db.so bound; a true answer replaces the file line), and the file line,
// written at once or held in the kind's channel (setting 103 bytes). Held
// text is written into the file of its own day at a day change, when it
// reaches the holding size, with a line of id 0, when holding is switched
// off, and by FlushLogs.
void WriteLogLine(uint32_t id, uint8_t kind, std::string_view source, std::string_view text, uint8_t message_class);

// Writes every channel's held text into the file of the day it belongs to
// and empties the channels. Called by Done and at library unload; safe to
// call at any time.
void FlushLogs();

// Bytes held in memory by the channel of `kind` (0 for kinds outside
// 0..13). For diagnostics and tests.
size_t HeldLogBytes(uint8_t kind);

// Clears the 14 channels (held text dropped, times and rotation numbers
// back to 0), as at library load. For tests.
void ResetLogChannels();

}  // namespace store
