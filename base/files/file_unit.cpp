#include "base/files/file_unit.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <vector>

#include "base/ascii.h"
#include "base/date_time.h"
#include "base/files/fd_io.h"
#include "base/files/paths.h"
#include "base/files/process.h"

namespace base {

namespace {

// Splits a native path into its folder (with a trailing "/", or "" for the
// current folder) and its last component.
void SplitNative(const std::string& native, std::string& folder, std::string& leaf) {
  size_t slash = native.rfind('/');
  if (slash == std::string::npos) {
    folder.clear();
    leaf = native;
  } else {
    folder = native.substr(0, slash + 1);
    leaf = native.substr(slash + 1);
  }
}

// Copies the regular file open as `src_fd` into a new temporary file in the
// folder of native `dst`, with src's permission bits and times, flushed to
// disk. Returns the temporary file's path, or nullopt (nothing left behind).
std::optional<std::string> CopyToTemp(int src_fd, const std::string& dst) {
  struct stat st {};
  if (fstat(src_fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string folder, leaf;
  SplitNative(dst, folder, leaf);
  if (leaf.empty()) return std::nullopt;
  std::string temp = folder + "." + leaf + ".XXXXXX";
  int out = mkostemp(temp.data(), O_CLOEXEC);
  if (out < 0) return std::nullopt;

  bool ok = true;
  std::vector<char> buffer(size_t{128} * 1024);
  for (;;) {
    ssize_t n = read(src_fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    if (!WriteAll(out, std::string_view(buffer.data(), static_cast<size_t>(n)))) {
      ok = false;
      break;
    }
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  // The copy keeps the source's bits for its owner and group, none for
  // other users.
  ok = ok && fchmod(out, st.st_mode & 0770) == 0 && futimens(out, times) == 0 && fsync(out) == 0;
  ok = close(out) == 0 && ok;
  if (!ok) {
    unlink(temp.c_str());
    return std::nullopt;
  }
  return temp;
}

bool Exists(const std::string& native) {
  struct stat st {};
  return lstat(native.c_str(), &st) == 0;
}

// Puts the finished temporary file `temp` at `dst` unless `dst` exists.
bool LinkNoReplace(const std::string& temp, const std::string& dst) {
  bool ok = link(temp.c_str(), dst.c_str()) == 0;
  if (!ok && errno != EEXIST) {
    // A file system without hard links.
    ok = renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0;
    if (!ok && errno == EINVAL && !Exists(dst)) ok = rename(temp.c_str(), dst.c_str()) == 0;
    if (ok) return true;
  }
  unlink(temp.c_str());
  return ok;
}

// A move between two file systems: copy, link into place, delete `src`.
bool MoveAcrossDevices(const std::string& src, const std::string& dst) {
  struct stat st {};
  if (lstat(src.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || Exists(dst)) return false;
  int in = open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (in < 0) return false;
  std::optional<std::string> temp = CopyToTemp(in, dst);
  close(in);
  if (!temp || !LinkNoReplace(*temp, dst)) return false;
  if (unlink(src.c_str()) != 0) {  // a move that cannot finish is undone
    unlink(dst.c_str());
    return false;
  }
  return true;
}

// Glob match of one file name: '*' any run, '?' one byte; "*.*" matches
// every name (also names without a dot), as the stored masks mean it.
bool NameMatches(std::string_view name, std::string_view pattern) {
  if (pattern == "*.*") return true;
  size_t n = 0, p = 0, star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++n;
      ++p;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// The status of the first entry matching `name` (see GetFileSizeByName).
std::optional<struct stat> FindFirst(std::string_view name) {
  std::string native = NativePath(name);
  if (native.empty()) return std::nullopt;
  std::string folder, pattern;
  SplitNative(native, folder, pattern);
  struct stat st {};
  if (pattern.find_first_of("*?") == std::string::npos) {
    if (stat(native.c_str(), &st) != 0) return std::nullopt;
    return st;
  }
  DIR* dir = opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return std::nullopt;
  std::vector<std::string> matches;
  while (dirent* e = readdir(dir)) {
    std::string_view entry = e->d_name;
    if (entry == "." || entry == "..") continue;
    if (NameMatches(entry, pattern)) matches.emplace_back(entry);
  }
  closedir(dir);
  std::sort(matches.begin(), matches.end());
  for (const std::string& m : matches) {
    if (stat((folder + m).c_str(), &st) == 0) return st;  // a dangling link matches nothing
  }
  return std::nullopt;
}

}  // namespace

bool CopyFileFromFd(int src_fd, std::string_view dst) {
  std::string target = NativePath(dst);
  std::optional<std::string> temp = CopyToTemp(src_fd, target);
  if (!temp) return false;
  if (rename(temp->c_str(), target.c_str()) != 0) {
    unlink(temp->c_str());
    return false;
  }
  return true;
}

bool CopyFileTo(std::string_view src, std::string_view dst) {
  std::string source = NativePath(src);
  if (source.empty()) return false;
  int in = open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);  // a FIFO must not block the open
  if (in < 0) return false;
  bool ok = CopyFileFromFd(in, dst);
  close(in);
  return ok;
}

bool MoveFileTo(std::string_view src, std::string_view dst) {
  std::string from = NativePath(src);
  std::string to = NativePath(dst);
  if (from.empty() || to.empty()) return false;
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  int err = errno;
  if (err == EXDEV) return MoveAcrossDevices(from, to);
  if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return false;

  // The file system lacks RENAME_NOREPLACE (or the move is into the source
  // itself, which fails again below).
  struct stat st {};
  if (lstat(from.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    if (link(from.c_str(), to.c_str()) == 0) {
      if (unlink(from.c_str()) == 0) return true;
      unlink(to.c_str());
      return false;
    }
    if (errno == EXDEV) return MoveAcrossDevices(from, to);
    if (errno == EEXIST) return false;
  }
  return !Exists(to) && rename(from.c_str(), to.c_str()) == 0;
}

int64_t GetFileSizeByName(std::string_view name) {
  std::optional<struct stat> st = FindFirst(name);
  if (!st) return -1;
  if (S_ISDIR(st->st_mode)) return 0;
  return static_cast<int64_t>(st->st_size);
}

int64_t GetFileLength(std::string_view name) {
  int64_t size = GetFileSizeByName(name);
  return size < 0 ? 0 : size;
}

uint32_t GetFileAge(std::string_view name) {
  std::optional<struct stat> st = FindFirst(name);
  if (!st) return 0;
  return DateTimeToDos(DateTimeFromUnixLocal(st->st_mtim.tv_sec));
}

bool SetFileDate(std::string_view name, uint32_t dos_date) {
  std::string native = NativePath(name);
  if (native.empty()) return false;
  int fd = open(native.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  std::optional<DateTime> when = DosToDateTime(dos_date);
  bool ok = false;
  if (when) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(DateTimeToUnixLocal(*when)), 0}};
    ok = futimens(fd, times) == 0;
  }
  close(fd);
  return ok;
}

bool ShellExec(std::string_view operation, std::string_view file_name, std::string_view params,
               std::string_view directory, int /*show_cmd*/) {
  constexpr size_t kMaxText = 79;  // the texts travel in 80-byte buffers
  for (std::string_view text : {operation, file_name, params, directory}) {
    if (text.size() > kMaxText) return false;
  }
  if (!operation.empty() && !EqualsNoCase(operation, "open")) return false;
  return StartDetached(file_name, params, directory).ok();
}

}  // namespace base
