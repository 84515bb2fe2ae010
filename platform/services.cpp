/*
 * Looks up, starts and stops services from two sources: the registry gives the command line a
 * service is started with, and the pid file in the run folder tells which process it is. A pid
 * counts only after ProcessAlive accepts it, so a file left by a dead process reads as not
 * running. StartService refuses a service found running, and StopService only sends a signal to
 * the pid found. The last two functions use neither source and find processes by the program file
 * they run.
 */
#include "platform/services.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "base/files/paths.h"
#include "base/files/process.h"
#include "platform/registry.h"
#include "platform/run_dir.h"

namespace platform {

namespace {

constexpr size_t kMaxPidFileBytes = 32;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The pid of a pid file's content: decimal digits with blanks around them.
std::optional<pid_t> ParsePid(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  // INT_MAX, 2147483647, has ten digits; the length limit also keeps v from overflowing below.
  if (text.empty() || text.size() > 10) return std::nullopt;
  long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  // Refuses 0, which kill would take as the caller's whole process group, and 1, the init process.
  if (v <= 1 || v > INT_MAX) return std::nullopt;
  return static_cast<pid_t>(v);
}

// The pid file's pid, live or not; nullopt for a missing, unsafe or
// malformed file.
std::optional<pid_t> ReadPidFile(std::string_view name) {
  auto path = PidFilePath(name);
  if (!path || !CheckRunDirSafe()) return std::nullopt;
  // O_NOFOLLOW refuses a link in place of the file, and O_NONBLOCK keeps the open from hanging on
  // a FIFO without a writer.
  int fd = open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  // One byte more than allowed: 33 bytes read means the file is too long, while a full 32 is still
  // accepted.
  char buf[kMaxPidFileBytes + 1];
  size_t got = 0;
  for (;;) {
    ssize_t n = read(fd, buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
    if (got == sizeof buf) break;
  }
  close(fd);
  if (got > kMaxPidFileBytes) return std::nullopt;
  return ParsePid(std::string_view(buf, got));
}

bool PidFileExists(std::string_view name) {
  auto path = PidFilePath(name);
  return path && CheckRunDirSafe() && access(path->c_str(), F_OK) == 0;
}

// The target of /proc/PID/exe, '' when it cannot be read.
std::string ExeOf(const char* pid_text) {
  std::string link = std::string("/proc/") + pid_text + "/exe";
  char buf[PATH_MAX];
  ssize_t n = readlink(link.c_str(), buf, sizeof buf);
  // readlink cuts a long target without an error and adds no zero byte, so a full buffer counts as
  // unreadable.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
  return std::string(buf, static_cast<size_t>(n));
}

// Splits a command line into its program and the rest, by the program rule
// of base::SplitCommandLine.
std::pair<std::string, std::string> SplitProgram(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  // For "/opt/a b/run" -s the program is /opt/a b/run and the rest is -s with its leading blank.
  // Without a closing quote, everything after the first quote is the program.
  if (i < line.size() && line[i] == '"') {
    size_t end = line.find('"', i + 1);
    if (end == std::string_view::npos) return {std::string(line.substr(i + 1)), {}};
    return {std::string(line.substr(i + 1, end - i - 1)), std::string(line.substr(end + 1))};
  }
  size_t end = i;
  while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
  return {std::string(line.substr(i, end - i)), std::string(line.substr(end))};
}

}  // namespace

std::optional<std::string> ServiceImagePath(std::string_view name) {
  // The name becomes part of a registry key, so a separator in it could lead to another key.
  if (!base::IsPlainName(name) || name.size() > kMaxRunName) return std::nullopt;
  auto value = RegistryReadString(std::string(kServicesKey) + std::string(name), "ImagePath");
  if (!value || value->empty()) return std::nullopt;
  return value;
}

bool ServiceExists(std::string_view name) { return ServiceImagePath(name).has_value() || PidFileExists(name); }

bool ProcessAlive(pid_t pid) {
  if (pid <= 0) return false;
  // Signal 0 is only a test and delivers nothing. EPERM means the process exists but may not be
  // signalled by this user.
  if (kill(pid, 0) != 0 && errno != EPERM) return false;
  // The state follows the command name, which is in parentheses and may
  // itself hold blanks and parentheses: take the last ')'.
  std::string stat_path = "/proc/" + std::to_string(pid) + "/stat";
  int fd = open(stat_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;  // no /proc: the signal test alone
  char buf[512];
  ssize_t n = read(fd, buf, sizeof buf);
  close(fd);
  if (n <= 0) return true;
  std::string_view text(buf, static_cast<size_t>(n));
  size_t paren = text.rfind(')');
  if (paren == std::string_view::npos || paren + 2 >= text.size()) return true;
  // In "12 (a) b) S 1" the last ')' is followed by a blank and then the state S. A zombie (Z)
  // still answers signal 0, so the state is what tells it from a live process.
  char state = text[paren + 2];
  return state != 'Z' && state != 'X' && state != 'x';
}

std::optional<pid_t> ServicePid(std::string_view name) {
  std::optional<pid_t> pid = ReadPidFile(name);
  if (!pid || !ProcessAlive(*pid)) return std::nullopt;
  return pid;
}

bool ServiceRunning(std::string_view name) { return ServicePid(name).has_value(); }

base::Status StartService(std::string_view name) {
  if (!base::IsPlainName(name) || name.size() > kMaxRunName) {
    return base::MakeError(base::ErrorCode::kInvalidArgument, "not a service name: '" + std::string(name) + "'");
  }
  std::optional<std::string> image = ServiceImagePath(name);
  if (!image) return base::MakeError(base::ErrorCode::kNotFound, "service " + std::string(name) + " has no ImagePath");
  if (ServiceRunning(name)) {
    return base::MakeError(base::ErrorCode::kUnavailable, "service " + std::string(name) + " runs already");
  }
  auto [program, params] = SplitProgram(*image);
  // Converted first, so the test for a leading slash sees the native form.
  program = base::NativePath(program);
  if (program.empty() || program.front() != '/') {
    return base::MakeError(base::ErrorCode::kInvalidArgument,
                           "the program of service " + std::string(name) + " is not an absolute path");
  }
  std::string folder = program.substr(0, program.rfind('/'));
  if (folder.empty()) folder = "/";
  return base::StartDetached(program, params, folder);
}

base::Status StopService(std::string_view name) {
  std::optional<pid_t> pid = ServicePid(name);
  if (!pid) return base::MakeError(base::ErrorCode::kNotFound, "service " + std::string(name) + " does not run");
  if (*pid == getpid()) return base::MakeError(base::ErrorCode::kIo, "the pid file names this process");
  // Success means that the signal was sent; the process may still be running when this returns.
  if (kill(*pid, SIGTERM) != 0) {
    return base::MakeError(base::ErrorCode::kIo, "cannot signal " + std::to_string(*pid) + ": " + std::strerror(errno));
  }
  return {};
}

std::vector<pid_t> FindProcessesByExePath(std::string_view path) {
  std::vector<pid_t> found;
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) return found;
  std::string wanted(path);
  // The exe links in /proc hold resolved paths, so links in the wanted path are resolved too; if
  // that fails, the path is compared as given.
  if (char* real = realpath(wanted.c_str(), nullptr); real != nullptr) {
    wanted = real;
    free(real);
  }
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  const pid_t self = getpid();
  while (dirent* e = readdir(proc)) {
    // Entries that are not numbers drop out here, and so does process 1.
    std::optional<pid_t> pid = ParsePid(e->d_name);
    if (!pid || *pid == self) continue;
    if (ExeOf(e->d_name) == wanted) found.push_back(*pid);
  }
  closedir(proc);
  return found;
}

// Returns the outcome of the last kill, and false when no process matched.
bool KillProcessByExePath(std::string_view path) {
  bool last = false;
  for (pid_t pid : FindProcessesByExePath(path)) last = kill(pid, SIGKILL) == 0;
  return last;
}

}  // namespace platform
