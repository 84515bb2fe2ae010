/*
 * Formats failed system calls and passes log lines to one replaceable process-wide sink, with a
 * single mutex covering both the call and the swap; lines are dropped while no sink is set.
 */
#include "store/log.h"

#include <cerrno>
#include <cstring>
#include <mutex>

namespace store {

namespace {

std::mutex& SinkMutex() {
  static std::mutex mu;
  return mu;
}

LogSink& Sink() {
  static LogSink sink;
  return sink;
}

}  // namespace

void WriteLog(uint32_t id, uint8_t kind, std::string_view source, std::string_view text, uint8_t message_class) {
  if (source.empty()) return;
  std::lock_guard lock(SinkMutex());
  // The sink runs with the mutex held, so it must not log or swap sinks itself: the mutex is not
  // recursive.
  if (Sink()) Sink()(LogLine{id, kind, std::string(source), std::string(text), message_class});
}

void LogWin32Error(std::string_view function_name, std::string_view args, bool no_quotes, int32_t error_code) {
  if (error_code == 0) error_code = errno;
  std::string text = std::string(function_name) + "(" + (no_quotes ? "" : "'") + std::string(args) +
                     (no_quotes ? "" : "'") + ") failed: " + std::strerror(error_code) + " (" +
                     std::to_string(error_code) + ")";
  WriteLog(0, 10, "SYSTEM", text, 1);
}

LogSink SetLogSink(LogSink sink) {
  std::lock_guard lock(SinkMutex());
  LogSink previous = std::move(Sink());
  Sink() = std::move(sink);
  return previous;
}

}  // namespace store
