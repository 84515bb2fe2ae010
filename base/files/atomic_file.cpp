/*
 * Replaces files so that a reader finds the old content or the new, not a mixture: the data goes
 * into a temporary in the target's folder, is flushed, and takes the target's name by rename.
 * PendingReplace splits this into Write and Commit, ReplaceFileWith runs both in a row, and
 * ReplaceFileAt works the same way relative to an open folder. Temporaries carry their writer's
 * pid, by which RemoveStaleTemporaries recognises leftovers of dead processes. The lock functions
 * at the end cope with such renames by checking that a locked file still bears its name.
 */
#include "base/files/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>

#include "base/failure_note.h"
#include "base/files/fd_io.h"
#include "base/files/paths.h"
#include "base/files/system_unit.h"

namespace base {

namespace {

// Shared by the code that makes names and the code that recognises them; it must also equal the
// number of X's in the mkstemp template in PendingReplace::Write, or the sweep would miss those
// files.
constexpr size_t kSuffixLength = 6;
constexpr char kSuffixChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::string RandomSuffix() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string s(kSuffixLength, 'x');
  // sizeof counts the literal's closing NUL, hence the - 1: 62 characters. A suffix may repeat;
  // callers rely on EEXIST, not on chance, to avoid a taken name.
  for (char& c : s) c = kSuffixChars[rng() % (sizeof kSuffixChars - 1)];
  return s;
}

bool IsSuffixChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Flushes the folder, so that a rename in it survives a power loss.
void SyncFolder(const std::string& folder) { (void)FlushFolder(folder); }

// The temporary is created 0600; it takes `final_mode` before its content
// (a writer may still give it a mode of its own), so a secret file is never
// wider than 0600 at any moment.
bool WriteAndFlush(int fd, const std::function<bool(int fd)>& write, mode_t final_mode) {
  // Cleared so that a `write` that returns false without setting errno leaves 0, which the callers
  // report as EIO instead of some older error. The fsync must come before the rename, or a power
  // loss could leave the target's name on content that never reached the disk.
  errno = 0;
  return fchmod(fd, final_mode) == 0 && write(fd) && fsync(fd) == 0;
}

}  // namespace

Status ReplaceFile(std::string_view path, std::string_view data, FileMode mode) {
  return ReplaceFileWith(path, [data](int fd) { return WriteAll(fd, data); }, mode);
}

Status ReplaceFileWith(std::string_view path, const std::function<bool(int fd)>& write, FileMode mode) {
  // If Commit is not reached or fails, the temporary is removed and the older file stays as it
  // was.
  PendingReplace next;
  Status written = next.Write(path, write, mode);
  if (!written.ok()) return written;
  return next.Commit();
}

namespace {

// Gives the unnamed file `fd` the name `prefix` + a random suffix in the
// folder `dir` (AT_FDCWD: `prefix` holds the folder). The name; "" when it
// cannot be named (no /proc).
std::string NameUnnamed(int fd, int dir, const std::string& prefix) {
  // The /proc entry is a symbolic link to the open file; AT_SYMLINK_FOLLOW makes linkat name the
  // file itself, not the link. linkat does not overwrite, so a taken name gives EEXIST and another
  // suffix is tried, up to 16 times.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string name = prefix + RandomSuffix();
    if (linkat(AT_FDCWD, self.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return name;
    if (errno != EEXIST) break;
  }
  return {};
}

}  // namespace

PendingReplace::~PendingReplace() { Discard(); }

void PendingReplace::Discard() {
  if (!temp_.empty()) (void)unlink(temp_.c_str());
  temp_.clear();
}

// Leaves the target alone until Commit. A pending temporary from an earlier Write is dropped
// first, and the members are set only at the very end, so after a failure there is nothing to
// commit.
Status PendingReplace::Write(std::string_view path, const std::function<bool(int fd)>& write, FileMode mode) {
  Discard();
  std::string target = NativePath(path);
  size_t slash = target.rfind('/');
  // The folder keeps its slash: "/etc/app/x.cfg" splits into "/etc/app/" and "x.cfg". A path that
  // ends in a slash leaves no name and is refused.
  std::string folder = slash == std::string::npos ? std::string(".") : target.substr(0, slash + 1);
  std::string base_name = slash == std::string::npos ? target : target.substr(slash + 1);
  if (base_name.empty()) return MakeError(ErrorCode::kInvalidArgument, "no file name in " + target);

  mode_t final_mode = 0600;  // private unless an older file was not
  struct stat st {};
  // An older file of 0644 passes 0644 on to its replacement, unless the content is secret: then
  // 0600 holds whatever the older mode was.
  if (mode == FileMode::kSecret) {
    final_mode = 0600;
  } else if (stat(target.c_str(), &st) == 0) {
    final_mode = st.st_mode & 07777;
  }
  // For "/etc/app/x.cfg" and pid 4242 this is "/etc/app/.x.cfg.4242.". The temporary shares the
  // target's folder because rename cannot cross file systems.
  const std::string prefix = folder + "." + base_name + "." + std::to_string(getpid()) + ".";
  auto fail = [&](int err) {
    return MakeError(ErrorCode::kIo, NoteSystemFailure(FailureKind::kNotStored, "cannot write", target, err));
  };

  // The unnamed file: nothing is left when the writer dies before it has a
  // name, and no one can open it while it is being written.
  std::string temp;
  UniqueFd fd(open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  // A failed open is not reported yet: where O_TMPFILE is not supported, mkstemp below gets its
  // chance and its errno is the one reported.
  if (fd) {
    if (!WriteAndFlush(fd.get(), write, final_mode)) return fail(errno != 0 ? errno : EIO);
    temp = NameUnnamed(fd.get(), AT_FDCWD, prefix);  // "" without /proc: a named temporary below
  }
  if (temp.empty()) {
    // No unnamed files here (or no way to name one): a named temporary
    // from the start; a kill while it is written leaves it for the sweep.
    temp = prefix + "XXXXXX";
    // mkstemp puts the real name into `temp`. If the unnamed file was written but could not be
    // named, reset drops it and `write` runs a second time, so the callback must be able to
    // produce its whole content again.
    fd.reset(mkstemp(temp.data()));
    if (!fd) return fail(errno);
    if (!WriteAndFlush(fd.get(), write, final_mode)) {
      const int err = errno != 0 ? errno : EIO;
      unlink(temp.c_str());
      return fail(err);
    }
  }
  // Some file systems report a failed write only at close, so the result counts. release() keeps
  // `fd` from closing the same number again.
  if (close(fd.release()) != 0) {
    const int err = errno;
    unlink(temp.c_str());
    return fail(err);
  }
  temp_ = std::move(temp);
  target_ = std::move(target);
  folder_ = std::move(folder);
  return {};
}

Status PendingReplace::Commit() {
  if (temp_.empty()) return MakeError(ErrorCode::kInvalidArgument, "nothing was written to replace " + target_);
  // Readers see the switch in one step. errno is saved before Discard, whose unlink may change it.
  if (rename(temp_.c_str(), target_.c_str()) != 0) {
    const int err = errno;
    Discard();
    return MakeError(ErrorCode::kIo, NoteSystemFailure(FailureKind::kNotStored, "cannot write", target_, err));
  }
  // The temporary's name is gone after the rename, so the destructor must have nothing to unlink.
  // A second Commit then fails on the empty name.
  temp_.clear();
  SyncFolder(folder_);
  return {};
}

Status ReplaceFileAt(int dir, std::string_view name, std::string_view data, FileMode mode) {
  const std::string base_name(name);
  // With a plain name and a folder descriptor, the work stays in that folder even if its path is
  // renamed meanwhile.
  if (!IsPlainName(base_name)) return MakeError(ErrorCode::kInvalidArgument, "no plain file name: " + base_name);
  mode_t final_mode = 0600;
  struct stat st {};
  // Unlike Write, this does not look through a symbolic link: anything but a regular file passes
  // no mode on, and the new file gets 0600.
  if (mode == FileMode::kKeep && fstatat(dir, base_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(st.st_mode)) {
    final_mode = st.st_mode & 07777;
  }
  auto fail = [&](int err) {
    return MakeError(ErrorCode::kIo, NoteSystemFailure(FailureKind::kNotStored, "cannot write", base_name, err));
  };
  const auto write = [data](int fd) { return WriteAll(fd, data); };
  const std::string prefix = "." + base_name + "." + std::to_string(getpid()) + ".";
  std::string temp;
  UniqueFd fd(openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (fd) {
    if (!WriteAndFlush(fd.get(), write, final_mode)) return fail(errno != 0 ? errno : EIO);
    temp = NameUnnamed(fd.get(), dir, prefix);
  }
  if (temp.empty()) {
    // mkstemp takes no folder descriptor, so names are tried by hand. O_EXCL turns a taken name
    // into EEXIST and a new suffix; another error ends the search at once.
    for (int attempt = 0; attempt < 16 && temp.empty(); ++attempt) {
      std::string candidate = prefix + RandomSuffix();
      fd.reset(openat(dir, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (fd) {
        temp = std::move(candidate);
      } else if (errno != EEXIST) {
        return fail(errno);
      }
    }
    if (temp.empty()) return fail(EEXIST);
    if (!WriteAndFlush(fd.get(), write, final_mode)) {
      const int err = errno != 0 ? errno : EIO;
      unlinkat(dir, temp.c_str(), 0);
      return fail(err);
    }
  }
  // When close fails, the rename is not tried, so content that may be incomplete does not replace
  // the target.
  if (close(fd.release()) != 0 || renameat(dir, temp.c_str(), dir, base_name.c_str()) != 0) {
    const int err = errno;
    unlinkat(dir, temp.c_str(), 0);
    return fail(err);
  }
  (void)fsync(dir);
  return {};
}

// Takes names apart from the end: ".x.cfg.4242.aB3dE9" loses the suffix "aB3dE9" and the dots
// around the rest, leaving "x.cfg.4242", whose last part is the pid. `pid` stays 0 for a name
// without one.
bool IsReplaceTemporaryName(std::string_view name, std::span<const std::string_view> older_names, long* pid) {
  if (pid != nullptr) *pid = 0;
  // "." NAME "." [PID "."] SUFFIX, NAME not empty.
  if (name.size() < 1 + 1 + 1 + kSuffixLength || name.front() != '.') return false;
  std::string_view suffix = name.substr(name.size() - kSuffixLength);
  for (char c : suffix) {
    if (!IsSuffixChar(c)) return false;
  }
  std::string_view rest = name.substr(1, name.size() - 1 - kSuffixLength);  // NAME "." [PID "."]
  if (rest.size() < 2 || rest.back() != '.') return false;
  rest.remove_suffix(1);
  const size_t dot = rest.rfind('.');
  if (dot != std::string_view::npos && dot > 0 && dot + 1 < rest.size()) {
    std::string_view digits = rest.substr(dot + 1);
    // Nine digits at most, so stol cannot overflow and the value fits a pid.
    bool numeric = digits.size() <= 9;
    for (char c : digits) numeric = numeric && c >= '0' && c <= '9';
    if (numeric) {
      if (pid != nullptr) *pid = std::stol(std::string(digits));
      return true;
    }
  }
  // Without a pid the shape proves little: a hidden file ".notes.backup" fits it too, with
  // "backup" as suffix. It counts as a temporary only if the caller lists "notes".
  for (std::string_view older : older_names) {
    if (rest == older) return true;
  }
  return false;
}

int RemoveStaleTemporaries(std::string_view folder, std::span<const std::string_view> older_names) {
  const std::string dir_path = NativePath(folder);
  UniqueFd dir_fd(open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir_fd) return 0;
  DIR* dir = fdopendir(dir_fd.get());
  if (dir == nullptr) return 0;
  // closedir closes this descriptor, so `dir_fd` must give it up; `fd` stays usable until then.
  const int fd = dir_fd.release();  // owned by `dir` from here
  int removed = 0;
  const long self = static_cast<long>(getpid());
  while (dirent* e = readdir(dir)) {
    long pid = 0;
    if (!IsReplaceTemporaryName(e->d_name, older_names, &pid)) continue;
    struct stat st {};
    if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    // pid 0 marks an older name, which has no process to ask about and is removed right away.
    // Files of this process are kept, since another thread may be writing one. Signal 0 sends
    // nothing and just tests for the process; EPERM means it exists under another user, so ESRCH
    // alone counts as dead.
    if (pid != 0) {
      if (pid == self) continue;
      if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;  // alive, or not ours to judge
    }
    if (unlinkat(fd, e->d_name, 0) == 0) ++removed;
  }
  closedir(dir);
  return removed;
}

// Waits for the exclusive lock and starts over when a signal interrupts the wait. On any other
// failure the descriptor is dropped, so an object without a descriptor holds no lock.
HeldFlock::HeldFlock(UniqueFd fd) : fd_(std::move(fd)) {
  if (!fd_) return;
  int r;
  do {
    r = flock(fd_.get(), LOCK_EX);
  } while (r != 0 && errno == EINTR);
  if (r != 0) fd_ = UniqueFd();
}

HeldFlock HeldFlock::OnFolder(std::string_view folder) {
  const std::string native = NativePath(folder);
  // open with O_DIRECTORY does not create the folder, so it is made first.
  if (!ForceDirectories(native)) return HeldFlock();
  return HeldFlock(UniqueFd(open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
}

HeldFlock HeldFlock::OnFile(std::string_view path) {
  // Creates a missing file, but does not truncate one that exists.
  return HeldFlock(UniqueFd(open(NativePath(path).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)));
}

UniqueFd OpenLockedFile(const std::string& path, int flags, int operation, int rounds) {
  return OpenLockedFileAt(AT_FDCWD, path, flags, operation, rounds);
}

// Guards against a replace during the wait. Say this opens inode 10 and waits; the holder renames
// inode 11 over the name and unlocks. The lock now won is on a file without that name, so the
// inodes differ and the next round opens 11. After `rounds` such misses the result is empty.
UniqueFd OpenLockedFileAt(int dir, const std::string& name, int flags, int operation, int rounds, struct stat* locked) {
  for (int round = 0; round < rounds; ++round) {
    UniqueFd fd(openat(dir, name.c_str(), flags | O_NOFOLLOW, 0600));
    if (!fd) return {};
    struct stat held {};
    if (fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode)) return {};
    int r;
    do {
      r = flock(fd.get(), operation);
    } while (r != 0 && errno == EINTR);
    // Not retried: with LOCK_NB in `operation`, a lock held elsewhere gives an empty result at
    // once.
    if (r != 0) return {};
    struct stat named {};
    // Inode numbers are unique within one device only, so both must agree. On a mismatch `fd`
    // closes at the end of the round, which gives up the lock on the old file.
    if (fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino) {
      if (locked != nullptr) *locked = named;
      return fd;
    }
  }
  return {};
}

}  // namespace base
