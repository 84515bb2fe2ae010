// file_unit.h - copying, moving, sizes and dates of single files, and
// starting a program detached.
//
// Configuration files, lists and message files of the whole system are
// copied, moved and measured through these helpers.
//
//   if (!CopyFileTo(config + "users.cfg", backup + "users.cfg")) ...
//   if (!MoveFileTo(queue + "x.tmp", queue + "x.eml")) ...   // never overwrites
//   int64_t size = GetFileSizeByName(queue + "*.eml");         // -1: none
//   uint32_t dos = GetFileAge(name);                           // 0: none
//   SetFileDate(name, dos);
//
// Policies for the whole file:
// - Paths may be in the stored form ("\" separators) or native; every file
//   system call goes through NativePath(). Relative paths resolve against
//   the current folder. Paths are used whole, whatever their length.
// - Sizes are 64-bit.
// - DOS date-times are local time in the process's time zone (TZ).
// - Nothing throws; failures are the documented return values. Thread-safe:
//   no state is kept.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// Copies the regular file `src` to `dst`, replacing an existing `dst`
// atomically (the copy is written to a temporary file in dst's folder,
// flushed, and renamed over `dst`), so a failed copy leaves the old `dst`
// whole. `dst` gets src's permission bits for its owner and group (none for
// other users) and its last-write time.
// Returns false, with `dst` unchanged, when `src` is not a readable regular
// file, dst's folder does not exist or any write fails.
bool CopyFileTo(std::string_view src, std::string_view dst);

// As CopyFileTo, copying from the open regular file `src_fd` (read from its
// current offset; the descriptor stays open and owned by the caller).
bool CopyFileFromFd(int src_fd, std::string_view dst);

// Moves or renames `src` (a file or a folder) to `dst`. Never replaces an
// existing `dst`: the check and the move are one atomic step on one file
// system. Across file systems a regular file is copied (the copy is linked
// into place only when `dst` still does not exist) and `src` is deleted.
// Returns false when `src` does not exist, `dst` exists, or the move fails;
// `src` then still exists.
bool MoveFileTo(std::string_view src, std::string_view dst);

// The size of the first directory entry matching `name`. The last
// component of `name` may hold the wildcards '*' (any run of characters)
// and '?' (one character), matched case-sensitively against the entries of
// its folder ("." and ".." excepted); the first match in byte order counts.
// A folder has size 0; a symbolic link counts as what it points to.
// Returns -1 when nothing matches.
int64_t GetFileSizeByName(std::string_view name);

// As GetFileSizeByName, but 0 when nothing matches.
int64_t GetFileLength(std::string_view name);

// The last-write time of the first entry matching `name` (wildcards as in
// GetFileSizeByName) as a local DOS date-time. Returns 0 when nothing
// matches or the time lies outside the DOS range (1980..2107).
uint32_t GetFileAge(std::string_view name);

// Sets the last-write time of the existing file `name` to `dos_date` (a DOS
// date-time taken as local time); the last-access time is kept. The file
// must be openable for reading and writing (a folder is not).
// Returns false when the file cannot be opened, `dos_date` is not a valid
// DOS date-time or the time cannot be set.
bool SetFileDate(std::string_view name, uint32_t dos_date);

// Starts the program `file_name` with the arguments `params` in the folder
// `directory`, detached from the host (see StartDetached in
// base/files/process.h); no shell is involved and the host does not wait.
// `operation` "" or "open" (any case) starts the program; other verbs have
// no meaning here and start nothing. `show_cmd` is ignored. Texts longer
// than 79 bytes are refused.
// Returns true when the program was executed, false when nothing was
// started (a refused text, an unknown verb, a program that cannot be run or
// a folder that cannot be entered). Callers may ignore the result.
bool ShellExec(std::string_view operation, std::string_view file_name, std::string_view params,
               std::string_view directory, int show_cmd);

}  // namespace base
