#include "base/files/fd_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace base {

namespace {

// The least free room offered to one read.
constexpr size_t kMinReadRoom = 4096;

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int UniqueFd::release() noexcept {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) {
    int saved = errno;
    // The descriptor is gone whatever close() says (Linux never retries).
    (void)::close(fd_);
    errno = saved;
  }
  fd_ = fd < 0 ? -1 : fd;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool ReadAll(int fd, std::string& out) {
  size_t used = out.size();
  // Reads straight into the string: its size is the room offered, `used`
  // the bytes that count, and it is cut back to `used` on the way out.
  out.resize(std::max(out.capacity(), used + kMinReadRoom));
  bool ok = true;
  for (;;) {
    if (used == out.size()) out.resize(out.size() * 2);
    ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  out.resize(used);  // shrinking neither allocates nor touches errno
  return ok;
}

ssize_t ReadAt(int fd, std::span<std::byte> buf, off_t offset) {
  size_t done = 0;
  while (done < buf.size()) {
    const ssize_t n = ::pread(fd, buf.data() + done, buf.size() - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

bool WriteAllAt(int fd, std::span<const std::byte> data, off_t offset) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool CopyFileRange(int in, off_t offset, off_t length, int out) {
  bool kernel = true;
  std::vector<std::byte> buffer;
  while (length > 0) {
    const size_t want = static_cast<size_t>(std::min<off_t>(length, off_t{1} << 30));
    ssize_t got;
    if (kernel) {
      off_t from = offset;
      got = ::copy_file_range(in, &from, out, nullptr, want, 0);
      if (got < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
        kernel = false;  // not between these files: copy through a buffer
        continue;
      }
    } else {
      if (buffer.empty()) buffer.resize(1 << 20);
      got = ::pread(in, buffer.data(), std::min(want, buffer.size()), offset);
      if (got > 0 &&
          !WriteAll(out, std::string_view(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(got)))) {
        return false;
      }
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) {
      errno = EIO;  // the file ended early
      return false;
    }
    offset += got;
    length -= got;
  }
  return true;
}

UniqueFd OpenRegularFileForReading(const std::string& native_path, struct stat& st) {
  UniqueFd fd(::open(native_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return fd;
  // The caller reads errno: the close must not change it.
  const auto fail = [&fd](int err) {
    fd.reset();
    errno = err;
    return UniqueFd();
  };
  if (fstat(fd.get(), &st) != 0) return fail(errno);
  if (!S_ISREG(st.st_mode)) return fail(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  return fd;
}

bool FlushFolder(const std::string& native_folder) {
  UniqueFd dir(::open(native_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return dir && ::fdatasync(dir.get()) == 0;
}

bool ReadFolderEntries(int dir, const std::function<void(const char* name, unsigned char type)>& each) {
  // Room for a few hundred entries a call: a mailbox folder of 100 000
  // messages costs some hundreds of calls, as readdir's stream would. On
  // the heap, as a stream's: callers read folders within folders, and a
  // host's thread may have a small stack.
  constexpr size_t kRoom = 32768;
  const std::unique_ptr<char, decltype(&std::free)> room(static_cast<char*>(std::malloc(kRoom)), &std::free);
  if (!room) return false;  // errno: ENOMEM
  char* const buf = room.get();
  for (;;) {
    const ssize_t n = ::getdents64(dir, buf, kRoom);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const dirent64*>(buf + at);
      at += e->d_reclen;
      const char* name = e->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      each(name, e->d_type);
    }
  }
}

void DrainInotify(int fd, const std::function<void(const inotify_event& event, std::string_view name)>& each) {
  alignas(inotify_event) char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // Events lie back to back, each a header and `len` name bytes; the
    // kernel writes whole events only.
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      inotify_event e;
      std::memcpy(&e, buf + at, sizeof e);
      const char* name = buf + at + sizeof e;
      at += static_cast<ssize_t>(sizeof e) + e.len;
      if (at > n) break;
      each(e, std::string_view(name, ::strnlen(name, e.len)));
    }
    // The kernel stops a read only at an empty queue or at an event that
    // does not fit what is left: with room left for the largest event, the
    // queue was empty when read.
    if (sizeof buf - static_cast<size_t>(n) >= sizeof(inotify_event) + NAME_MAX + 1) return;
  }
}

}  // namespace base
