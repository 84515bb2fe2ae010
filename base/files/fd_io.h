// fd_io.h - owning a file descriptor, and reading or writing all of a
// descriptor's bytes.
//
//   base::UniqueFd out(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
//   if (!out || !base::WriteAll(out.get(), bytes)) return false;  // errno says why
//
//   base::UniqueFd in(::open(other.c_str(), O_RDONLY | O_CLOEXEC));
//   std::string text;
//   if (!in || !base::ReadAll(in.get(), text)) return false;   // closed either way
//
//   std::array<std::byte, 2848> record;                        // a fixed-size record
//   if (base::ReadAt(fd, record, index * 2848) != 2848) ...    // short: end of file
//   if (!base::WriteAllAt(fd, record, index * 2848)) ...
//
// Binary-safe: bytes pass unchanged. Both loops retry a call interrupted by
// a signal (EINTR) and carry on after a partial read or write; they block
// as the descriptor does. A UniqueFd is owned by one thread at a time; the
// functions keep no state and may be called from any thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

struct inotify_event;

namespace base {

// Owns a descriptor and closes it on destruction. Closing leaves errno as
// it was, so an error code read just before a UniqueFd goes out of scope
// stays valid. Move-only; a moved-from UniqueFd holds nothing (-1).
class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes ownership of `fd`; a negative value (a failed open) holds nothing.
  explicit UniqueFd(int fd) noexcept : fd_(fd < 0 ? -1 : fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  // The descriptor, or -1 when none is held. Stays owned by this object.
  int get() const noexcept { return fd_; }
  // Gives up ownership without closing: returns the descriptor (or -1),
  // which the caller must close; this object then holds nothing.
  int release() noexcept;
  // Closes the held descriptor (if any) and takes `fd` instead.
  void reset(int fd = -1) noexcept;
  // True when a descriptor is held.
  explicit operator bool() const noexcept { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Writes every byte of `data` to `fd`, looping over partial writes.
// Returns true when all were written (at once for empty data); false on the
// first failing write, with errno from it and an unknown prefix of `data`
// written.
[[nodiscard]] bool WriteAll(int fd, std::string_view data);

// Reads `fd` up to its end and appends the bytes to `out`. Spare capacity
// that the caller reserved in `out` (say, a file's size plus one) is filled
// before the string grows. Returns true at end of file; false on a failing
// read, with errno from it and `out` holding its old content plus every byte
// read before the failure.
[[nodiscard]] bool ReadAll(int fd, std::string& out);

// Reads the bytes of `fd` from `offset` on into `buf` (pread: the file
// position stays), looping over short reads until `buf` is full or the file
// ends. Returns the bytes read, fewer than buf.size() only at end of file;
// -1 on a failing read, with errno from it.
[[nodiscard]] ssize_t ReadAt(int fd, std::span<std::byte> buf, off_t offset);

// Writes every byte of `data` to `fd` at `offset` on (pwrite), looping over
// partial writes. False on a failing write, with errno from it, or on one
// that wrote nothing; an unknown prefix of `data` may then be written.
[[nodiscard]] bool WriteAllAt(int fd, std::span<const std::byte> data, off_t offset);

// Appends `length` bytes of `in` from `offset` on to `out` at its file
// position (copy_file_range, through a buffer where the kernel cannot copy
// between the two files). False on an error, with errno from it, or when
// `in` ends before `length` bytes; an unknown prefix may then be written.
[[nodiscard]] bool CopyFileRange(int in, off_t offset, off_t length, int out);

// Opens the regular file `native_path` for reading, without blocking (a
// FIFO in place of a message cannot stall the caller), and fills `st`.
// An invalid descriptor on failure, with errno from the call that failed:
// EISDIR for a folder and EINVAL for anything else that is no regular file.
[[nodiscard]] UniqueFd OpenRegularFileForReading(const std::string& native_path, struct stat& st);

// Flushes the folder `native_folder` (fdatasync of the folder itself), so
// that a name linked, renamed or removed in it survives a crash of the
// machine; the files' own bytes need their own flush. True when flushed;
// false, with errno, when the folder cannot be opened or flushed.
[[nodiscard]] bool FlushFolder(const std::string& native_folder);

// Reads the entries of the folder open as `dir` from the descriptor's
// position to the end (a descriptor just opened: every entry), straight
// from the kernel (getdents64: no stream, no stat), "." and ".." left out.
// `each` gets each name with its type as the folder tells it (DT_REG,
// DT_DIR, DT_LNK, ...; DT_UNKNOWN where the file system keeps none, and
// then only a stat tells). The type is the one of the moment of the read:
// a caller that opens or trusts the entry afterwards checks it then
// (O_NOFOLLOW, O_DIRECTORY). True at the end of the folder; false, with
// errno, when a read failed (the entries before it were given).
[[nodiscard]] bool ReadFolderEntries(int dir, const std::function<void(const char* name, unsigned char type)>& each);

// Reads every event queued on the inotify descriptor `fd` (made with
// IN_NONBLOCK) until the queue is empty, giving `each` each event and its
// name ("" for an event of a watched folder itself). Events queued after
// the read that found the queue empty are a later call's.
void DrainInotify(int fd, const std::function<void(const inotify_event& event, std::string_view name)>& each);

}  // namespace base
