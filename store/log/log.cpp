/*
 * Routes each log line to the installed sink or, when there is none, to the log writer. An atomic
 * flag lets lines skip the mutex guarding the sink while none is set. Failed system calls are
 * first turned into one line of text, then take the same route.
 */
#include "store/log/log.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/ascii.h"
#include "store/log/log_writer.h"
#include "store/network.h"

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

// Set while a sink is installed, so that the writer's road takes no lock.
std::atomic<bool> g_sink_installed{false};

// Hands the line to the installed sink; false when none is installed.
bool ToSink(uint32_t id, uint8_t kind, std::string_view source, std::string_view text, uint8_t message_class) {
  if (!g_sink_installed.load(std::memory_order_acquire)) return false;
  std::lock_guard lock(SinkMutex());
  // Checked again under the lock, as SetLogSink may have removed the sink since the flag was read;
  // the line then goes to the writer.
  if (!Sink()) return false;
  // A throwing sink loses the line, yet true is still returned, so the writer does not get it
  // instead.
  try {
    Sink()(LogLine{id, kind, std::string(source), std::string(text), message_class});
  } catch (...) {
  }
  return true;
}

}  // namespace

void WriteLog(uint32_t id, uint8_t kind, std::string_view source, std::string_view text, uint8_t message_class) {
  if (source.empty()) return;
  if (ToSink(id, kind, source, text, message_class)) return;
  WriteLogLine(id, kind, source, text, message_class);
}

std::string Win32ErrorText(std::string_view function_name, std::string_view args, bool no_quotes, int32_t error_code) {
  char message[256];
  // The GNU strerror_r: thread-safe, returns the text (maybe not `message`).
  const char* system_text = strerror_r(error_code, message, sizeof message);
  std::string text = Network().ComponentName(Component::kHost, 1);
  text += " function ";
  text += function_name;
  text += '(';
  if (!no_quotes) text += '\'';
  text += args;
  if (!no_quotes) text += '\'';
  text += ") error ";
  text += std::to_string(error_code);
  text += " : ";
  text += system_text;
  text.resize(base::Utf8Cut(text, 255).size());
  return text;
}

void LogWin32Error(std::string_view function_name, std::string_view args, bool no_quotes, int32_t error_code) {
  // Taken before Win32ErrorText runs, since the calls made there could change errno.
  if (error_code == 0) error_code = errno;
  try {
    WriteLog(0, kLogKindErrors, "SYSTEM", Win32ErrorText(function_name, args, no_quotes, error_code), 1);
  } catch (...) {
  }
}

LogSink SetLogSink(LogSink sink) {
  std::lock_guard lock(SinkMutex());
  LogSink previous = std::move(Sink());
  Sink() = std::move(sink);
  // Stored with the lock still held, so that concurrent swaps cannot leave the flag at odds with
  // the sink.
  g_sink_installed.store(static_cast<bool>(Sink()), std::memory_order_release);
  return previous;
}

}  // namespace store
