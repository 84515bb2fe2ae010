#include "base/files/system_unit.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "base/ascii.h"
#include "base/failure_note.h"
#include "base/files/fd_io.h"
#include "base/files/file_unit.h"
#include "base/files/paths.h"
#include "base/files/process.h"
#include "base/string_unit.h"
#include "base/unload.h"

namespace base {

namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Native path without trailing "/" (a lone "/" stays).
std::string NativeNoTrailing(std::string_view path) {
  std::string native = NativePath(path);
  while (native.size() > 1 && native.back() == '/') native.pop_back();
  return native;
}

// Reads the regular file `native`. `opened` tells whether the open
// succeeded, so that a caller can tell "could not open" from "read failed".
Result<std::string> ReadNative(const std::string& native, bool& opened) {
  opened = false;
  UniqueFd fd(open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));  // a FIFO must not block
  if (!fd) {
    int err = errno;
    return MakeError(err == ENOENT ? ErrorCode::kNotFound : ErrorCode::kIo,
                     "cannot open " + native + ": " + ErrnoText(err));
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return MakeError(ErrorCode::kIo, "not a regular file: " + native);
  }
  opened = true;
  std::string data;
  // The size is a hint: files under /proc report 0, and a file may grow.
  data.reserve(static_cast<size_t>(st.st_size) + 1);
  if (!ReadAll(fd.get(), data)) {
    int err = errno;
    return MakeError(ErrorCode::kIo, "cannot read " + native + ": " + ErrnoText(err));
  }
  return data;
}

// The recursive step of ForceDirectories: makes sure the parents of `p`
// exist, then creates `p`.
// Makes the folder `p` and its missing parents; the errno of the first
// mkdir that failed (0 when none did).
int ForceStep(std::string p, mode_t mode) {
  if (!p.empty() && IsSeparator(p.back())) p.pop_back();
  if (p.empty() || p.back() == ':') return 0;  // the root, a drive, or the start of a relative path
  if (FolderExists(p)) return 0;
  size_t cut = p.find_last_of("\\/:");
  std::string parent = cut == std::string::npos ? std::string() : p.substr(0, cut + 1);
  if (parent == p) return 0;
  const int before = ForceStep(parent, mode);
  if (mkdir(NativePath(p).c_str(), mode) == 0 || errno == EEXIST) return before;
  return before != 0 ? before : errno;
}

struct FileId {
  dev_t dev;
  ino_t ino;
};

// Copies the folder open as `dirfd` (consumed) into the existing native
// folder `dst`. Skips the folder `skip` (the copy's own root when it lies
// inside the source).
bool CopyTree(int dirfd, const std::string& dst, const FileId& skip) {
  DIR* dir = fdopendir(dirfd);
  if (dir == nullptr) {
    close(dirfd);
    return false;
  }
  std::vector<std::string> names;
  while (dirent* e = readdir(dir)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  bool ok = true;
  for (const std::string& name : names) {
    struct stat st {};
    if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      ok = false;
      continue;
    }
    std::string target = dst + "/" + name;
    if (S_ISREG(st.st_mode)) {
      int in = openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
      bool copied = in >= 0 && CopyFileFromFd(in, target);
      if (in >= 0) close(in);
      ok = ok && copied;
    } else if (S_ISDIR(st.st_mode)) {
      if (st.st_dev == skip.dev && st.st_ino == skip.ino) continue;
      if (mkdir(target.c_str(), kPrivateFolderMode) != 0 && !(errno == EEXIST && FolderExists(target))) {
        ok = false;
        continue;
      }
      int sub = openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        ok = false;
        continue;
      }
      ok = CopyTree(sub, target, skip) && ok;
    }
    // Symbolic links, devices, FIFOs and sockets are not copied.
  }
  closedir(dir);
  return ok;
}

}  // namespace

// --- Whole files -----------------------------------------------------------

Result<std::string> ReadWholeFile(std::string_view path) {
  if (path.empty()) return MakeError(ErrorCode::kInvalidArgument, "empty file name");
  bool opened = false;
  return ReadNative(NativePath(path), opened);
}

std::string LoadFileToString(std::string_view name, bool delete_after) {
  if (name.empty()) return {};
  std::string native = NativePath(name);
  bool opened = false;
  Result<std::string> data = ReadNative(native, opened);
  if (delete_after && (data.ok() || !opened)) unlink(native.c_str());
  return data.ok() ? std::move(*data) : std::string();
}

Status SaveStringToFile(std::string_view s, std::string_view name, FileMode mode) {
  if (name.empty()) return MakeError(ErrorCode::kInvalidArgument, "empty file name");
  size_t cut = name.find_last_of("\\/");
  if (cut != std::string_view::npos && cut > 0 && !ForceDirectories(name.substr(0, cut + 1))) {
    return MakeError(ErrorCode::kIo, "cannot create the folder of " + NativePath(name));
  }
  return ReplaceFile(name, s, mode);
}

// --- Paths and folders -----------------------------------------------------

std::string FormatPath(std::string_view s, bool trailing_backslash, bool slash_to_backslash) {
  if (s.empty()) return {};
  std::string out(s);
  if (slash_to_backslash) {
    for (char& c : out) {
      if (c == '/') c = '\\';
    }
  }
  if (!IsSeparator(out.back())) out += '\\';
  if (!trailing_backslash) out.pop_back();
  return out;
}

bool FolderExists(std::string_view s) {
  if (s.empty()) return false;
  struct stat st {};
  return stat(NativePath(s).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool FileExists(std::string_view s) {
  if (s.empty()) return false;
  struct stat st {};
  return stat(NativePath(s).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsFullPath(std::string_view s) {
  if (!s.empty() && IsSeparator(s.front())) return true;
  return s.find(':') != std::string_view::npos || s.find("\\\\") != std::string_view::npos;
}

bool ForceDirectories(std::string_view path, unsigned mode) {
  if (path.empty()) return false;
  if (FolderExists(path)) return true;
  mkdir(NativePath(path).c_str(), static_cast<mode_t>(mode));  // enough when the parent exists
  if (FolderExists(path)) return true;
  const int err = ForceStep(std::string(path), static_cast<mode_t>(mode));
  if (FolderExists(path)) return true;
  (void)NoteSystemFailure(FailureKind::kNotStored, "cannot make the folder", NativePath(path),
                          err != 0 ? err : ENOTDIR);
  return false;
}

bool DeleteDirectory(std::string_view dir) {
  if (dir.empty()) return false;
  std::string native = NativeNoTrailing(dir);
  if (native == "/") return false;
  struct stat st {};
  if (lstat(native.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) && !(S_ISLNK(st.st_mode) && FolderExists(native))) return false;
  size_t slash = native.rfind('/');
  std::string parent = slash == std::string::npos ? std::string(".") : native.substr(0, slash == 0 ? 1 : slash);
  return DeleteTreeConfined(parent, native).ok();
}

bool CopyDirectory(std::string_view src, std::string_view dst) {
  std::string from = NativeNoTrailing(src);
  std::string to = NativeNoTrailing(dst);
  if (from.empty() || to.empty()) return false;
  int fd = open(from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (!ForceDirectories(to) || stat(to.c_str(), &st) != 0) {
    close(fd);
    return false;
  }
  return CopyTree(fd, to == "/" ? std::string() : to, FileId{st.st_dev, st.st_ino});
}

std::string GetTempDir() {
  const char* env = std::getenv("TMPDIR");
  std::string dir = env != nullptr ? Trim(env) : std::string();
  if (dir.empty()) dir = "/tmp";
  dir = StoredPath(dir);
  if (dir.back() != '\\') dir += '\\';
  return dir;
}

std::string GetSystemDir() { return "\\etc\\"; }

// --- Accounts, privileges and the process ----------------------------------

bool CheckWindowsLogon(std::string_view user, std::string_view /*domain*/, std::string_view password) {
  return CheckLogon(user, password);
}

bool ConnectNetworkShare(std::string_view /*remote*/, std::string_view /*user*/, std::string_view /*password*/) {
  return false;
}

bool EnablePrivilege(std::string_view /*name*/) { return true; }

namespace {

// A CPU set of any size, for the sched_*affinity calls through the
// CPU_*_S macros (the kernel may know more processors than 1024).
using CpuWords = std::vector<unsigned long>;
constexpr size_t kCpusPerWord = sizeof(unsigned long) * 8;

size_t SetBytes(const CpuWords& set) { return set.size() * sizeof(unsigned long); }
// The words are what CPU_ALLOC hands out: an array of unsigned long.
cpu_set_t* SetOf(CpuWords& set) { return reinterpret_cast<cpu_set_t*>(set.data()); }
const cpu_set_t* SetOf(const CpuWords& set) { return reinterpret_cast<const cpu_set_t*>(set.data()); }

// The CPU set of thread `tid` (0: the caller); false when it cannot be read.
bool ReadCpuSet(pid_t tid, CpuWords& out) {
  const long configured = sysconf(_SC_NPROCESSORS_CONF);
  size_t cpus = std::max<size_t>(configured > 0 ? static_cast<size_t>(configured) : 1, 1024);
  for (int round = 0; round < 8; ++round, cpus *= 2) {
    out.assign((cpus + kCpusPerWord - 1) / kCpusPerWord, 0);
    if (sched_getaffinity(tid, SetBytes(out), SetOf(out)) == 0) return true;
    if (errno != EINVAL) return false;  // EINVAL: the kernel's set is larger
  }
  return false;
}

// Sets thread `tid`'s CPU set; a thread that ended meanwhile is no failure.
bool WriteCpuSet(pid_t tid, const CpuWords& set) {
  return sched_setaffinity(tid, SetBytes(set), SetOf(set)) == 0 || errno == ESRCH;
}

// The lowest processor of `set`; -1 when it is empty.
int FirstCpu(const CpuWords& set) {
  const size_t bytes = SetBytes(set);
  for (size_t cpu = 0; cpu < set.size() * kCpusPerWord; ++cpu) {
    if (CPU_ISSET_S(cpu, bytes, SetOf(set))) return static_cast<int>(cpu);
  }
  return -1;
}

// The ids of the process's threads now.
std::vector<pid_t> ProcessThreads() {
  std::vector<pid_t> ids;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return ids;
  while (dirent* e = readdir(tasks)) {
    char* end = nullptr;
    const long tid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || tid <= 0) continue;
    ids.push_back(static_cast<pid_t>(tid));
  }
  closedir(tasks);
  return ids;
}

struct AffinityState {
  std::mutex mu;
  bool noted = false;
  CpuWords host;  // the set the process had when the library loaded
  bool bound = false;
  std::map<pid_t, CpuWords> before;  // each thread's own set before the binding
};
AffinityState& Affinity() {
  // Never destroyed while the process runs: threads may call during exit.
  // Freed when dlclose unloads the library.
  static auto* state = base::FreedAtUnload(new AffinityState);
  return *state;
}

// Caller holds Affinity().mu.
void NoteLocked(AffinityState& a) {
  if (a.noted) return;
  a.noted = ReadCpuSet(0, a.host);
}

}  // namespace

void NoteHostCPUSet() {
  AffinityState& a = Affinity();
  std::lock_guard lock(a.mu);
  NoteLocked(a);
}

bool SetSingleProcessor(bool on) {
  AffinityState& a = Affinity();
  std::lock_guard lock(a.mu);
  if (!on) {
    if (!a.bound) return true;
    bool ok = true;
    for (const pid_t tid : ProcessThreads()) {
      const auto own = a.before.find(tid);
      if (!WriteCpuSet(tid, own != a.before.end() ? own->second : a.host)) ok = false;
    }
    a.before.clear();
    a.bound = false;
    return ok;
  }
  NoteLocked(a);
  if (!a.noted) return false;
  const int first = FirstCpu(a.host);
  if (first < 0) return false;
  CpuWords only(a.host.size(), 0);
  CPU_SET_S(static_cast<size_t>(first), SetBytes(only), SetOf(only));
  bool ok = true;
  std::map<pid_t, CpuWords> before;
  for (const pid_t tid : ProcessThreads()) {
    // A thread begun while the threads were bound took the binding from
    // the thread that made it: the host's set is its own.
    auto known = a.before.find(tid);
    if (known != a.before.end()) {
      before[tid] = std::move(known->second);
    } else if (CpuWords own; !a.bound && ReadCpuSet(tid, own)) {
      before[tid] = std::move(own);
    } else {
      before[tid] = a.host;
    }
    if (!WriteCpuSet(tid, only)) ok = false;
  }
  a.before = std::move(before);
  a.bound = true;
  return ok;
}

bool IsWinNT() { return true; }

void SetMultiThread(bool /*flag*/) {}

bool GetCmdLineSwitch(std::string_view name, std::string& value, std::span<const std::string> params) {
  for (const std::string& param : params) {
    if (param.size() <= 1 || (param[0] != '-' && param[0] != '/')) continue;
    std::string_view rest(param);
    rest.remove_prefix(1);
    if (!rest.empty() && (rest[0] == '-' || rest[0] == '/')) rest.remove_prefix(1);
    size_t eq = rest.find('=');
    std::string_view key = rest.substr(0, eq);
    if (EqualsNoCase(key, name)) {
      value = eq == std::string_view::npos ? std::string() : std::string(rest.substr(eq + 1));
      return true;
    }
  }
  value.clear();
  return false;
}

bool GetCmdLineSwitch(std::string_view name, std::string& value) {
  std::vector<std::string> params;
  Result<std::string> cmdline = ReadWholeFile("/proc/self/cmdline");
  if (cmdline.ok()) {
    std::string_view rest = *cmdline;
    bool first = true;
    while (!rest.empty()) {
      size_t nul = rest.find('\0');
      std::string_view item = rest.substr(0, nul);
      if (!first) params.emplace_back(item);
      first = false;
      rest.remove_prefix(nul == std::string_view::npos ? rest.size() : nul + 1);
    }
  }
  return GetCmdLineSwitch(name, value, params);
}

}  // namespace base
