// store/log/ - the log channels and the log writer. Uses base/, platform/,
// the store's seams (store/network.h) and the settings of store/config/.
//
// log.h - the log entry points that every subsystem calls.
//
// WriteLog hands each line to the log writer (store/log/log_writer.h): daily
// files per log kind, lines held in memory, the database log. A test may
// install a sink instead, which then receives every line in place of the
// writer.
//
//   store::WriteLog(0, 2, "SYSTEM", "settings reloaded", 1);
//   store::LogWin32Error("LoadLibrary", path, false, 0);   // 0: errno
//   store::FlushLogs();                                    // at Done / unload
//
// Thread-safe: any thread may log at any time; an installed sink is called
// under the sink's own lock. Nothing here throws. Passwords, connection
// texts and keys are never passed to these functions.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace store {

struct LogLine {
  uint32_t id;         // the writing thread's id, 0 for the system
  uint8_t kind;        // log kind 0..13
  std::string source;  // the peer address or "SYSTEM"
  std::string text;
  uint8_t message_class;
};

// Logs one line of log kind `kind` (0..13) and message class
// `message_class`: `id` is the writing thread's id as the caller numbers it
// (0 for lines of the system itself), `source` the peer address or
// "SYSTEM". Nothing is logged when `source` is empty. Failures (a file that
// cannot be written) lose the line silently.
void WriteLog(uint32_t id, uint8_t kind, std::string_view source, std::string_view text, uint8_t message_class);

// Logs a failed system call into the error file (kind 10, id 0, source
// "SYSTEM", class 1): "<program> function <name>('<args>') error <code> :
// <system message>", without the quotes when `no_quotes`, cut to 255
// bytes. An `error_code` of 0 takes errno as it was on entry.
void LogWin32Error(std::string_view function_name, std::string_view args, bool no_quotes, int32_t error_code);

// The text LogWin32Error logs (exposed for tests).
std::string Win32ErrorText(std::string_view function_name, std::string_view args, bool no_quotes, int32_t error_code);

// Writes every log channel's held lines into their files (see
// store/log/log_writer.h); Done and the library's unload call it.
void FlushLogs();

using LogSink = std::function<void(const LogLine&)>;
// Installs `sink` in place of the log writer (an empty function restores
// the writer) and returns the previous sink (empty when the writer was in
// force).
LogSink SetLogSink(LogSink sink);

}  // namespace store
