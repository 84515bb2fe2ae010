/*
 * Finds the odd tail of a file of fixed-size records and moves it into a side file.
 * CutRecordDamage only does arithmetic on a size the caller supplies, while SetCutRecordAside
 * measures the file through its own descriptor. That one descriptor serves the size, the tail and
 * the copied prefix, so all three come from the same open file. The tail is stored under a free
 * name before the prefix replaces the file.
 */
#include "base/files/record_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>

#include "base/failure_note.h"
#include "base/files/fd_io.h"
#include "base/files/paths.h"

namespace base {

namespace {

// Names tried for the cut bytes beside the file before giving up.
constexpr int kAsideNames = 1000;

Error IoError(std::string_view what, const std::string& path, int err) {
  return MakeError(ErrorCode::kIo, std::string(what) + " " + path + ": " + ErrnoText(err));
}

}  // namespace

std::string CutRecordDamage(std::string_view path, int64_t size, size_t record_size) {
  assert(record_size > 0 && "a record has bytes");
  const int64_t cut = size % static_cast<int64_t>(record_size);
  if (cut == 0) return {};
  return NativePath(path) + " holds " + std::to_string(size) + " bytes: " + std::to_string(cut) +
         " bytes past the last whole " + std::to_string(record_size) + "-byte record (a damaged file)";
}

Result<CutRecordAside> SetCutRecordAside(std::string_view path, size_t record_size, FileMode mode) {
  const std::string native = NativePath(path);
  // O_NONBLOCK keeps the open from hanging on a FIFO, which the regular-file check then turns
  // away; O_NOFOLLOW makes a symbolic link at the last component fail here as kIo.
  UniqueFd fd(::open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT || errno == ENOTDIR) return MakeError(ErrorCode::kNotFound, native + " does not exist");
    return IoError("cannot read", native, errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return IoError("cannot read", native, errno);
  if (!S_ISREG(st.st_mode)) return MakeError(ErrorCode::kCorrupt, native + " is not a regular file");
  CutRecordAside done;
  // With 12 bytes and 5-byte records, 12 % 5 = 2, so whole is 10 and records is 2. record_size
  // must not be 0, since it divides.
  const off_t whole = st.st_size - st.st_size % static_cast<off_t>(record_size);
  done.records = whole / static_cast<off_t>(record_size);
  if (whole == st.st_size) return done;

  std::string cut(static_cast<size_t>(st.st_size - whole), '\0');
  const ssize_t got = ReadAt(fd.get(), std::as_writable_bytes(std::span(cut)), whole);
  if (got < 0) return IoError("cannot read", native, errno);
  // A short read sets no errno, so EIO is given in its place.
  if (static_cast<size_t>(got) != cut.size()) return IoError("cannot read", native, EIO);  // shrank meanwhile

  std::string aside;
  for (int n = 1; n <= kAsideNames && aside.empty(); ++n) {
    std::string name = native + ".cut" + (n == 1 ? std::string() : "." + std::to_string(n));
    struct stat there {};
    // lstat counts a dangling symbolic link as a taken name; an error other than ENOENT also
    // passes the name over.
    if (::lstat(name.c_str(), &there) != 0 && errno == ENOENT) aside = std::move(name);
  }
  if (aside.empty()) {
    return MakeError(ErrorCode::kIo, "no free name beside " + native + " for its cut bytes (" + native + ".cut...)");
  }
  // The cut bytes are safe on disk before the file loses them.
  if (Status s = ReplaceFile(aside, cut, mode); !s.ok()) return s.error();
  if (Status s = ReplaceFileWith(
          native, [&](int target) { return CopyFileRange(fd.get(), 0, whole, target); }, mode);
      !s.ok()) {
    return s.error();
  }
  done.cut_bytes = static_cast<int64_t>(cut.size());
  done.aside = std::move(aside);
  return done;
}

}  // namespace base
