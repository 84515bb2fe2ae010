// component_control.h - finding, starting, stopping and telling the suite's
// server components.
//
// A component runs as a service (platform/services.h: a pid file in the run
// folder names its process) or as a program with a main window; the window of
// class CLASS is the Unix-domain socket RUN/window/CLASS and "exists" when
// that socket accepts a connection. A window message travels as the 20-byte
// request of net/component_requests.h: sent (PIPE_SEND, a 4-byte reply is
// read) or posted (PIPE_POST, nothing is read).
//
// The process-wide requests NotifyService, SendComponentMessage and
// PostComponentMessage go through the channel in force. The default channel
// is the real one (NotifyRunningService, SendWindowMessage,
// PostWindowMessage); tests may install a recording channel with
// SetComponentChannel().
//
//   bool reached = net::NotifyService(net::kComponentControl, net::WM_RELOADSERVICES, 0, 0);
//   int32_t r = net::SendComponentMessage(net::kComponentSmtp, net::WM_SERVERCOMMAND, 0, 0);
//   if (!net::IsComponentRunning(net::kComponentPop3, 4)) net::SetComponentRunning(net::kComponentPop3, true, true);
//
// Policies for the whole file:
// - Nothing here reports errors beyond the documented results; every wait
//   is bounded: window I/O by the component I/O time-out
//   (net/pipe_client.h), start and stop by the component wait (10 s on the
//   injectable clock of base/clock.h, lowered by tests with
//   SetComponentWaitMs).
// - Sockets and pid files are used only through a safe run folder
//   (platform::CheckRunDirSafe).
// - Processes are terminated only by the full path of their executable in
//   the installation folder, never by a short name.
// - Thread-safe: the channel pointer and the wait are atomics; a channel
//   must outlive every call that may still use it. Start and stop block the
//   calling thread for their waits.
#pragma once

#include <cstdint>
#include <string_view>

namespace net {

// Service states asked for: stopped, running.
inline constexpr int kServiceStopped = 1;
inline constexpr int kServiceRunning = 4;

// The window message that asks a windowed component to end.
inline constexpr uint32_t WM_CLOSE = 16;

// The wait of a start or stop with waiting.
inline constexpr uint32_t kComponentWaitMs = 10000;

class ComponentChannel {
 public:
  virtual ~ComponentChannel() = default;
  // A fire-and-forget command: true when it reached the component.
  virtual bool NotifyService(uint8_t component, uint32_t msg, uint32_t wparam, uint32_t lparam) = 0;
  // A message sent to the component's window: its reply, 0 without a window.
  virtual int32_t SendComponentMessage(uint8_t component, uint32_t msg, uint32_t wparam, uint32_t lparam) = 0;
  // A message posted to the component's window: true when a window took it.
  virtual bool PostComponentMessage(uint8_t component, uint32_t msg, uint32_t wparam, uint32_t lparam) = 0;
};

// Installs `channel` (nullptr restores the default) and returns the previous
// one (nullptr when the default was in force).
ComponentChannel* SetComponentChannel(ComponentChannel* channel);

// The default channel: the real requests below.
ComponentChannel& DefaultComponentChannel();

// The requests through the channel in force.
bool NotifyService(uint8_t component, uint32_t msg, uint32_t wparam, uint32_t lparam);
int32_t SendComponentMessage(uint8_t component, uint32_t msg, uint32_t wparam, uint32_t lparam);
bool PostComponentMessage(uint8_t component, uint32_t msg, uint32_t wparam, uint32_t lparam);

// True when the window of component `id` exists (its socket accepts a
// connection, which is closed at once without sending anything); false for
// ids without an entry.
bool FindComponentWindow(uint8_t id);

// True when the service of `id` is in `state` (4: running; 1: installed and
// not running), otherwise whether its window exists. Other states only test
// the window.
bool IsComponentRunning(uint8_t id, int state);

// Sends a message to the window of `id` and returns the first 4 bytes of
// its reply as a signed number; 0 when there is no window, the request
// could not be written or fewer than 4 bytes came back in time.
int32_t SendWindowMessage(uint8_t id, uint32_t msg, uint32_t wparam, uint32_t lparam);

// Posts a message to the window of `id`: true when the window was found and
// all 20 bytes were written; false, sending nothing, without a window.
bool PostWindowMessage(uint8_t id, uint32_t msg, uint32_t wparam, uint32_t lparam);

// Action 0 starts component `id`, 1 stops it; other actions do nothing.
// When the service of `id` exists (platform::ServiceExists) the service is
// started or stopped (SIGTERM); with `wait`, a start waits until it runs, a
// stop until it no longer runs and, when it still runs at the end of the
// wait, kills the component's executable by its full path. Otherwise the
// windowed road: a stop sends WM_CLOSE to the window (with `wait`, until the
// window is gone); a start runs the executable of the installation folder
// detached with "/systray" (with `wait`, until its window exists). A start
// of a component without an executable, or whose file is missing, starts
// nothing. No result: the caller tests IsComponentRunning.
void StartStopComponent(uint8_t id, int action, bool wait);

// StartStopComponent(id, run ? 0 : 1, wait).
void SetComponentRunning(uint8_t id, bool run, bool wait);

// Kills (SIGKILL) every process whose executable is the file `exe_name` of
// the installation folder (store::TheConfig().GetFolders().install). The
// name is taken in lower case, with ".exe" appended when it has no
// extension. True when the last kill attempted succeeded; false when the
// name is empty or not a plain name, the installation folder is not an
// absolute path, nothing matched or the process list could not be read.
bool KillProcessByName(std::string_view exe_name);

// Sets the wait of StartStopComponent (milliseconds on the current clock)
// and returns the previous value. For tests.
uint32_t SetComponentWaitMs(uint32_t ms);

}  // namespace net
