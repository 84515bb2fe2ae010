// log.h - the log entry points that every subsystem calls.
//
// Lines are handed to the sink in force. Until the log writer with its daily
// files and channels stands, the default sink drops every line; tests install
// a recording sink to see what was logged.
//
//   store::WriteLog(0, 2, "SYSTEM", "settings reloaded", 1);
//   store::LogWin32Error("LoadLibrary", path, false, 0);
//
// Thread-safe: the sink is called under the sink's own lock. Passwords,
// connection texts and keys are never passed to these functions.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace store {

struct LogLine {
  uint32_t id;           // the writing thread's id, 0 for the system
  uint8_t kind;          // log kind 0..13
  std::string source;    // the peer address or "SYSTEM"
  std::string text;
  uint8_t message_class;
};

// Logs one line. Nothing is logged when `source` is empty.
void WriteLog(uint32_t id, uint8_t kind, std::string_view source, std::string_view text, uint8_t message_class);

// Logs a failed system call: the function's name, its arguments and the
// error code (0 = take errno).
void LogWin32Error(std::string_view function_name, std::string_view args, bool no_quotes, int32_t error_code);

using LogSink = std::function<void(const LogLine&)>;
// Installs `sink` (an empty function restores the default) and returns the
// previous one.
LogSink SetLogSink(LogSink sink);

}  // namespace store
