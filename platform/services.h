// services.h - the suite's components as services, and processes found by
// the full path of their executable.
//
// A service NAME is installed when the registry key
// HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\NAME has an
// "ImagePath" value (its command line). It runs when the pid file
// RUN/NAME.pid (platform/run_dir.h) names a live process; the service
// writes that file itself. It is started by running its command line and
// stopped with SIGTERM.
//
//   if (!platform::ServiceRunning("BrakmontSMTP")) {
//     base::Status s = platform::StartService("BrakmontSMTP");
//   }
//   base::Status stopped = platform::StopService("BrakmontSMTP");          // SIGTERM
//   bool killed = platform::KillProcessByExePath("/opt/brakmont/smtp.exe"); // SIGKILL
//
// Policies for the whole file:
// - A process is identified by the full path of its executable
//   (/proc/PID/exe), never by a short name, so programs that merely share a
//   file name are never touched. The calling process itself is never
//   signalled, nor is pid 1.
// - A pid file is believed only inside a safe run folder (CheckRunDirSafe),
//   and only when it holds a decimal pid above 1 (blanks and a line end
//   around it allowed, at most 32 bytes, not a symbolic link). A process
//   that has ended but is not yet reaped (a zombie) counts as gone.
// - A command line is never handed to a shell: it is split by the rules of
//   base::SplitCommandLine and its program must be an absolute path.
// - Service names must be plain names (see run_dir.h).
// - Thread-safe: no state of its own. Reading /proc of other users'
//   processes may be refused; such processes are not found.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace platform {

// The registry key of the services; a service's key is this + its name.
inline constexpr std::string_view kServicesKey = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\";

// The "ImagePath" value of service `name`; nullopt when the key or value is
// missing or empty, or `name` is not a plain name.
std::optional<std::string> ServiceImagePath(std::string_view name);

// True when service `name` is known: it has an ImagePath or a pid file in
// a safe run folder.
bool ServiceExists(std::string_view name);

// The pid named by the pid file of service `name` when that process lives;
// nullopt when the file is missing, unsafe or malformed, or the process has
// ended (a stale file).
std::optional<pid_t> ServicePid(std::string_view name);

// ServicePid(name).has_value().
bool ServiceRunning(std::string_view name);

// True when process `pid` exists and is not a zombie.
bool ProcessAlive(pid_t pid);

// Runs the ImagePath command line of service `name` detached (new session,
// standard streams on /dev/null, the program's folder as working folder)
// and returns without waiting for it. Fails with kInvalidArgument for a bad
// name or a command line whose program is not an absolute path, kNotFound
// when the service has no ImagePath, kUnavailable when it runs already
// (nothing is started then), kIo when the program cannot be executed.
base::Status StartService(std::string_view name);

// Sends SIGTERM to the process of service `name`. Success when the signal
// was delivered (the process may take its time to end); kNotFound when the
// service does not run; kIo when the signal was refused.
base::Status StopService(std::string_view name);

// Pids of the processes (other than the caller) whose executable is the
// native absolute `path` (compared with /proc/PID/exe after resolving
// symbolic links in `path`). Empty for a relative or empty path, when none
// matches or /proc cannot be read.
std::vector<pid_t> FindProcessesByExePath(std::string_view path);

// Sends SIGKILL to every process FindProcessesByExePath(path) finds. True
// when the last attempt succeeded; false when none matched or /proc could
// not be read.
bool KillProcessByExePath(std::string_view path);

}  // namespace platform
