/*
 * Carries out component requests on two levels. The process-wide calls go through a replaceable
 * channel whose default leads to the window functions here and to NotifyRunningService; those
 * window functions open a new socket connection for each message. Starting and stopping picks the
 * service or the windowed way, then polls until the change is seen or the wait runs out. These
 * steps call the window functions directly, so an installed channel does not see the close message
 * of a stop. The shared state is the channel pointer and the wait length, both atomic.
 */
#include "net/component_control.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <string>

#include "base/ascii.h"
#include "base/clock.h"
#include "base/files/paths.h"
#include "base/files/process.h"
#include "base/time_out.h"
#include "net/component_requests.h"
#include "net/components.h"
#include "net/pipe_client.h"
#include "platform/run_dir.h"
#include "platform/services.h"
#include "platform/unix_socket.h"
#include "store/config/config.h"

namespace net {

namespace {

// The real requests.
class RealChannel final : public ComponentChannel {
 public:
  // Forwards to the function that does the work. Calling net::NotifyService here would come back
  // through Channel() and recurse without end.
  bool NotifyService(uint8_t component, uint32_t msg, uint32_t wparam, uint32_t lparam) override {
    return NotifyRunningService(component, msg, wparam, lparam);
  }
  int32_t SendComponentMessage(uint8_t component, uint32_t msg, uint32_t wparam, uint32_t lparam) override {
    return SendWindowMessage(component, msg, wparam, lparam);
  }
  bool PostComponentMessage(uint8_t component, uint32_t msg, uint32_t wparam, uint32_t lparam) override {
    return PostWindowMessage(component, msg, wparam, lparam);
  }
};

RealChannel g_real;
// Null stands for g_real, so no set-up is needed before the first request.
std::atomic<ComponentChannel*> g_channel{nullptr};
std::atomic<uint32_t> g_wait_ms{kComponentWaitMs};

ComponentChannel& Channel() {
  // Loaded once into a local, since a second load could return null after the test. The acquire
  // pairs with the exchange in SetComponentChannel, so a channel's construction is visible to the
  // thread that uses it.
  ComponentChannel* c = g_channel.load(std::memory_order_acquire);
  return c != nullptr ? *c : g_real;
}

// A connection to the window of `id`; empty when there is none (or the run
// folder is not safe).
platform::UnixSocket OpenWindow(uint8_t id) {
  std::string window_class = GetComponentWindowClass(id);
  if (window_class.empty()) return {};
  auto path = platform::WindowSocketPath(window_class);
  // Tested before connecting, so that no socket in an unsafe run folder is ever opened.
  if (!path || !platform::CheckRunDirSafe(platform::kRunSubWindow)) return {};
  auto sock = platform::ConnectUnix(*path, GetPipeTimeouts().io);
  if (!sock) return {};
  // The explicit move is needed because *sock is not itself a local variable, so the return would
  // otherwise try to copy.
  return std::move(*sock);
}

bool WriteRequest(const platform::UnixSocket& sock, const PipeRequest& request) {
  return platform::SendAll(sock, std::span<const std::byte>(request), GetPipeTimeouts().io).ok();
}

// Waits until `done` holds or the component wait has passed, testing every
// 10 ms on the current clock. True when `done` held.
bool WaitUntil(const std::function<bool()>& done) {
  // The wait length is read once here, so a later SetComponentWaitMs does not alter a wait in
  // progress.
  base::Deadline deadline;
  base::SetTimeOut(g_wait_ms.load(), deadline);
  for (;;) {
    // Tested before the first sleep, so a condition that already holds costs no delay.
    if (done()) return true;
    base::CurrentClock().SleepFor(std::chrono::milliseconds(10));
    // One last test, because the condition may have come true during the final sleep.
    if (base::TimedOut(deadline)) return done();
  }
}

void ServiceStartStop(uint8_t id, const std::string& service, int action, bool wait) {
  if (action == 1) {
    // Only a stop that was asked for is waited for, and only a wait that ran
    // out falls back to the kill.
    if (!platform::StopService(service) || !wait) return;
    if (!WaitUntil([&] { return !platform::ServiceRunning(service); })) KillProcessByName(GetComponentExeName(id));
    return;
  }
  // A start that failed is not waited for, since the wait could only run out.
  if (!platform::StartService(service) || !wait) return;
  WaitUntil([&] { return platform::ServiceRunning(service); });
}

void WindowedStartStop(uint8_t id, int action, bool wait) {
  if (action == 1) {
    // Without a window there is nothing to close, and no wait is begun.
    if (!FindComponentWindow(id)) return;
    SendWindowMessage(id, WM_CLOSE, 0, 0);
    // Each poll connects to the window's socket again. Unlike the service stop, a wait that runs
    // out here kills nothing.
    if (wait) WaitUntil([&] { return !FindComponentWindow(id); });
    return;
  }
  std::string exe = GetComponentExeName(id);
  if (exe.empty()) return;
  const std::string folder = base::NativePath(store::TheConfig().GetFolders().install);
  // Only an absolute folder is accepted, so the program started does not depend on the current
  // directory.
  if (folder.empty() || folder.front() != '/') return;
  // Adds the slash only when it is missing: "/opt/a" and "/opt/a/" give the same path.
  const std::string program = folder + (folder.back() == '/' ? "" : "/") + exe;
  struct stat st {};
  if (stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  // The full path: the program is never looked for along PATH.
  if (!base::StartDetached(program, "/systray", folder) || !wait) return;
  WaitUntil([&] { return FindComponentWindow(id); });
}

}  // namespace

ComponentChannel* SetComponentChannel(ComponentChannel* channel) {
  return g_channel.exchange(channel, std::memory_order_acq_rel);
}

// Returns the real channel even while another is installed, so a recording channel can pass
// requests on to it.
ComponentChannel& DefaultComponentChannel() { return g_real; }

bool NotifyService(uint8_t component, uint32_t msg, uint32_t wparam, uint32_t lparam) {
  return Channel().NotifyService(component, msg, wparam, lparam);
}

int32_t SendComponentMessage(uint8_t component, uint32_t msg, uint32_t wparam, uint32_t lparam) {
  return Channel().SendComponentMessage(component, msg, wparam, lparam);
}

bool PostComponentMessage(uint8_t component, uint32_t msg, uint32_t wparam, uint32_t lparam) {
  return Channel().PostComponentMessage(component, msg, wparam, lparam);
}

bool FindComponentWindow(uint8_t id) { return OpenWindow(id).valid(); }

bool IsComponentRunning(uint8_t id, int state) {
  const std::string service = GetComponentServiceName(id, 0);
  if (!service.empty()) {
    bool in_state = false;
    if (state == kServiceRunning) {
      in_state = platform::ServiceRunning(service);
    } else if (state == kServiceStopped) {
      // Existence is tested as well, because a service that is not installed is also not running
      // and would otherwise count as stopped.
      in_state = platform::ServiceExists(service) && !platform::ServiceRunning(service);
    }
    if (in_state) return true;
  }
  // Also reached when a service exists but is not in the asked state; the window alone then
  // decides.
  return FindComponentWindow(id);
}

int32_t SendWindowMessage(uint8_t id, uint32_t msg, uint32_t wparam, uint32_t lparam) {
  platform::UnixSocket sock = OpenWindow(id);
  // A 0 from here looks the same as a component that answered 0.
  if (!sock.valid() || !WriteRequest(sock, BuildPipeRequest(PIPE_SEND, msg, wparam, lparam))) return 0;
  // The 4-byte answer may arrive in pieces on a stream, all of them within
  // the answer's deadline (base::AnswerDeadline).
  const PipeTimeouts limits = GetPipeTimeouts();
  base::AnswerDeadline deadline;
  // The time-out is a 64-bit count, so it is capped before narrowing: 5,000,000,000 ms becomes
  // 4,294,967,295 instead of wrapping to a short wait.
  deadline.Start(static_cast<uint32_t>(std::min<int64_t>(limits.io.count(), UINT32_MAX)),
                 limits.floor_bytes_per_second);
  std::byte answer[4];
  size_t have = 0;
  while (have < sizeof answer) {
    const std::chrono::milliseconds left(deadline.LeftMs());
    if (left.count() <= 0) return 0;
    // Asks only for the bytes still missing: after 3 have arrived, the next read takes at most 1,
    // placed behind them.
    auto n = platform::ReadSome(sock, std::span<std::byte>(answer + have, sizeof answer - have),
                                std::min(left, limits.io));
    // A failed read and an end of stream both end the exchange, and a partial answer is discarded.
    if (!n || *n == 0) return 0;
    have += *n;
    deadline.Arrived(*n);
  }
  int32_t result;
  // Copied in the machine's own byte order, which fits because a Unix socket joins processes on
  // one host.
  std::memcpy(&result, answer, sizeof result);
  return result;
}

bool PostWindowMessage(uint8_t id, uint32_t msg, uint32_t wparam, uint32_t lparam) {
  platform::UnixSocket sock = OpenWindow(id);
  // True means only that the request was written, not that the component acted on it.
  return sock.valid() && WriteRequest(sock, BuildPipeRequest(PIPE_POST, msg, wparam, lparam));
}

void StartStopComponent(uint8_t id, int action, bool wait) {
  // The helpers treat anything but 1 as a start, so other values must be stopped here.
  if (action != 0 && action != 1) return;
  const std::string service = GetComponentServiceName(id, 0);
  if (!service.empty() && platform::ServiceExists(service)) {
    ServiceStartStop(id, service, action, wait);
  } else {
    WindowedStartStop(id, action, wait);
  }
}

void SetComponentRunning(uint8_t id, bool run, bool wait) { StartStopComponent(id, run ? 0 : 1, wait); }

bool KillProcessByName(std::string_view exe_name) {
  // Must come before the name is joined to the folder, so that the result stays a file directly
  // inside it.
  if (!base::IsPlainName(exe_name)) return false;
  std::string name = base::LowerAscii(exe_name);
  // "Smtp" becomes "smtp.exe", while a name with a dot anywhere gets nothing appended.
  if (name.find('.') == std::string::npos) name += ".exe";
  const std::string folder = base::NativePath(store::TheConfig().GetFolders().install);
  if (folder.empty() || folder.front() != '/') return false;
  return platform::KillProcessByExePath(folder + (folder.back() == '/' ? "" : "/") + name);
}

// Returning the old value lets a test put it back afterwards.
uint32_t SetComponentWaitMs(uint32_t ms) { return g_wait_ms.exchange(ms); }

}  // namespace net
