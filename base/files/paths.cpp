/*
 * Converts path texts between "\" and "/", checks names before they join a path, and deletes or
 * opens folders below a root. ConfinedPath and IsStrictlyInside judge the text alone, while
 * DeleteTreeConfined and OpenFolderBeneath go on to the file system and work from open
 * descriptors, so that a folder swapped for a link below the root is refused, not followed.
 * Components splits for most of this and drops empty pieces; ConfinedPath splits by itself because
 * it must refuse them. No state is kept between calls.
 */
#include "base/files/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/files/system_unit.h"

namespace base {

std::string NativePath(std::string_view stored) {
  std::string out(stored);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

// realpath needs the file to exist, so the path of a missing file comes back as its own text with
// "." and ".." left in. A relative path is resolved against the process's current folder.
std::string FileIdentity(std::string_view path) {
  const std::string native = NativePath(path);
  char resolved[PATH_MAX];
  if (::realpath(native.c_str(), resolved) != nullptr) return resolved;
  return native;
}

std::string StoredPath(std::string_view native) {
  std::string out(native);
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

bool IsPlainName(std::string_view component) {
  if (component.empty() || component == "." || component == "..") return false;
  // The length 3 is spelled out because the set holds a NUL; built from the literal alone, the
  // view would end before it and NUL would pass.
  return component.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

namespace {

// Splits at "/" and "\", dropping empty pieces (doubled separators).
std::vector<std::string_view> Components(std::string_view path) {
  // The pieces are views into the caller's text, which must outlive them.
  std::vector<std::string_view> parts;
  size_t start = 0;
  // The extra round at i == path.size() closes the last piece: for a\b, "a" is cut at i = 1 and
  // "b" at i = 3.
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (i > start) parts.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// A lone "/" is kept, since trimming it would turn the root folder into an empty text.
std::string TrimTrailingSlashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

Result<std::string> ConfinedPath(std::string_view root, std::string_view relative) {
  std::string_view rel = relative;
  // Just one separator is dropped: "john\" passes, but a second one at the end leaves an empty
  // part that IsPlainName refuses below.
  if (!rel.empty() && (rel.back() == '\\' || rel.back() == '/')) rel.remove_suffix(1);
  if (rel.empty()) return MakeError(ErrorCode::kUnsafePath, "empty name");
  if (rel.front() == '\\' || rel.front() == '/' || rel.find(':') != std::string_view::npos) {
    return MakeError(ErrorCode::kUnsafePath, "absolute name: " + std::string(relative));
  }
  std::string out = TrimTrailingSlashes(NativePath(root));
  size_t start = 0;
  for (size_t i = 0; i <= rel.size(); ++i) {
    if (i == rel.size() || rel[i] == '/' || rel[i] == '\\') {
      std::string_view part = rel.substr(start, i - start);
      if (!IsPlainName(part)) return MakeError(ErrorCode::kUnsafePath, "unsafe name: " + std::string(relative));
      // A root of "/" still ends in its separator here, so "x" gives "/x" and not "//x".
      if (out.empty() || out.back() != '/') out += '/';
      out += part;
      start = i + 1;
    }
  }
  return out;
}

bool IsStrictlyInside(std::string_view root, std::string_view path) {
  auto clean = [](std::string_view p, std::vector<std::string_view>& out) {
    for (std::string_view part : Components(p)) {
      // A ".." is refused, not resolved: by text alone nobody can tell where it leads when the
      // component before it is a link.
      if (part == "..") return false;
      if (part != ".") out.push_back(part);
    }
    return true;
  };
  std::vector<std::string_view> r, p;
  if (!clean(root, r) || !clean(path, p)) return false;
  // Components loses the leading separator, so without this check "/srv/mail" would seem to
  // contain "srv/mail/a".
  bool root_abs = !root.empty() && (root[0] == '/' || root[0] == '\\');
  bool path_abs = !path.empty() && (path[0] == '/' || path[0] == '\\');
  if (root_abs != path_abs || p.size() <= r.size()) return false;
  for (size_t i = 0; i < r.size(); ++i) {
    if (r[i] != p[i]) return false;
  }
  return true;
}

namespace {

// Empties the folder open as `dirfd` without following links. The descriptor
// is consumed.
void RemoveContents(int dirfd) {
  // On success the stream owns dirfd, which stays usable for the calls below until closedir.
  DIR* dir = fdopendir(dirfd);
  if (dir == nullptr) {
    close(dirfd);
    return;
  }
  // All names are gathered before anything is removed, so that the removals cannot disturb the
  // readdir walk.
  std::vector<std::string> names;
  while (dirent* e = readdir(dir)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  for (const std::string& name : names) {
    struct stat st {};
    if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // If the entry became a link since fstatat, this open fails, and AT_REMOVEDIR does not
      // remove a link either. Each level of nesting keeps one descriptor open during the
      // recursion.
      int sub = openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) RemoveContents(sub);
      unlinkat(dirfd, name.c_str(), AT_REMOVEDIR);
    } else {
      unlinkat(dirfd, name.c_str(), 0);
    }
  }
  closedir(dir);  // closes dirfd
}

}  // namespace

Status DeleteTreeConfined(std::string_view root, std::string_view target) {
  std::string native_root = NativePath(root);
  std::string native_target = NativePath(target);
  if (!IsStrictlyInside(native_root, native_target)) {
    return MakeError(ErrorCode::kUnsafePath, "not inside " + native_root + ": " + native_target);
  }
  // Walk from the root to the target's parent one component at a time with
  // O_NOFOLLOW, so that a link on the way cannot lead the delete elsewhere.
  std::vector<std::string_view> root_parts, parts;
  // "." is dropped just as IsStrictlyInside does it, so the first root_parts.size() entries of
  // parts are the root's own. The views point into native_root and native_target.
  for (auto part : Components(native_root)) {
    if (part != ".") root_parts.push_back(part);
  }
  for (auto part : Components(native_target)) {
    if (part != ".") parts.push_back(part);
  }
  // Without O_NOFOLLOW: links in the root's own path are followed, and the guard starts below it.
  int fd = open(native_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return MakeError(ErrorCode::kNotFound, "no folder " + native_root);
  // Stops before the last component. For root /srv/mail and target /srv/mail/a/b/c, i runs over 2
  // and 3, opening a and b, and c is the leaf.
  for (size_t i = root_parts.size(); i + 1 < parts.size(); ++i) {
    std::string name(parts[i]);
    int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(fd);
    if (next < 0) return MakeError(ErrorCode::kNotFound, "no folder on the way to " + native_target);
    fd = next;
  }
  std::string leaf(parts.back());
  struct stat st {};
  if (fstatat(fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    close(fd);
    return MakeError(ErrorCode::kNotFound, "nothing at " + native_target);
  }
  int rc;
  if (S_ISDIR(st.st_mode)) {
    int sub = openat(fd, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub >= 0) RemoveContents(sub);
    // Removes an empty folder only, so whatever RemoveContents had to skip shows up here as a
    // failure and becomes kIo.
    rc = unlinkat(fd, leaf.c_str(), AT_REMOVEDIR);
  } else {
    rc = unlinkat(fd, leaf.c_str(), 0);
  }
  close(fd);
  if (rc != 0) return MakeError(ErrorCode::kIo, "could not remove " + native_target);
  return {};
}

namespace {

// openat2 with `how`; -1 with errno ENOSYS where the C library or the
// kernel has none.
int OpenAt2(int dir, const char* path, const open_how& how) {
#ifdef SYS_openat2
  return static_cast<int>(::syscall(SYS_openat2, dir, path, &how, sizeof how));
#else
  (void)dir, (void)path, (void)how;
  // This errno sends OpenFolderBeneath to its walk by single components.
  errno = ENOSYS;
  return -1;
#endif
}

// ELOOP and ENOTDIR stand for a link or a non-folder in the path, EXDEV for a path that
// RESOLVE_BENEATH stopped from leaving the root.
Error BeneathError(int err, std::string_view what) {
  const std::string text = std::string(what) + ": " + std::strerror(err);
  if (err == ELOOP || err == ENOTDIR || err == EXDEV) return MakeError(ErrorCode::kUnsafePath, text);
  if (err == ENOENT) return MakeError(ErrorCode::kNotFound, text);
  return MakeError(ErrorCode::kIo, text);
}

}  // namespace

Result<UniqueFd> OpenFolderBeneath(std::string_view root, std::string_view below, bool create) {
  const std::string native_root = NativePath(root);
  UniqueFd dir(::open(native_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // ENOTDIR is turned into ENOENT so that a root that is no folder counts as missing (kNotFound),
  // not as an unsafe name.
  if (!dir) return BeneathError(errno == ENOTDIR ? ENOENT : errno, native_root);
  if (Components(below).empty()) return dir;
  return OpenFolderBeneath(dir.get(), below, create);
}

Result<UniqueFd> OpenFolderBeneath(int root, std::string_view below, bool create) {
  const std::vector<std::string_view> parts = Components(below);
  std::string relative;
  for (std::string_view part : parts) {
    if (!IsPlainName(part)) return MakeError(ErrorCode::kUnsafePath, "unsafe name: " + std::string(below));
    if (!relative.empty()) relative += '/';
    relative += part;
  }
  // An empty path would fail with ENOENT, so the root itself is asked for as ".".
  if (parts.empty()) relative = ".";
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  UniqueFd folder(OpenAt2(root, relative.c_str(), how));
  if (folder) return folder;
  // Without openat2 (an older kernel, a filter that refuses it), when it
  // asks to be tried again (a rename raced it) or with folders to make: one
  // component at a time, none of them a link.
  if (errno != ENOSYS && errno != EPERM && errno != E2BIG && errno != EAGAIN && !(errno == ENOENT && create)) {
    return BeneathError(errno, relative);
  }
  // The walk starts from a duplicate, so that replacing dir on the way never closes the caller's
  // descriptor.
  UniqueFd dir(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!dir) return BeneathError(errno, relative);
  for (std::string_view part : parts) {
    const std::string name(part);
    int next = ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create) {
      // EEXIST means that something else made the entry in between. The open that follows decides
      // whether it is a real folder; a link put there is still refused.
      if (::mkdirat(dir.get(), name.c_str(), kPrivateFolderMode) != 0 && errno != EEXIST) {
        return BeneathError(errno, relative);
      }
      next = ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) return BeneathError(errno, relative);
    dir.reset(next);
  }
  return dir;
}

}  // namespace base
