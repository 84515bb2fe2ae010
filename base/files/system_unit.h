// system_unit.h - whole files as texts, path texts, folders, special
// folders, the logon check, processor affinity and command-line switches.
//
// Configuration files, lists and message files of the whole system are read
// and written whole through LoadFileToString/SaveStringToFile; folders are
// created, copied and deleted through the folder helpers.
//
//   std::string text = LoadFileToString(config + "domains.cfg", false);  // "" if missing
//   if (!SaveStringToFile(text, config + "domains.cfg")) ...            // creates the folder
//   std::string dir = FormatPath(setting, true, true);                  // ends with "\"
//   if (!ForceDirectories(mail + "example.com\\john")) ...
//   std::string value;
//   if (GetCmdLineSwitch("systray", value)) ...
//
// Policies for the whole file:
// - Paths may be in the stored form ("\" separators, as path texts are held
//   in memory and in stored data) or native; every file-system call goes
//   through NativePath(). Results that are folders are in the stored form
//   with a trailing "\". Paths are used whole, whatever their length.
// - File contents are bytes: no conversion, no line handling.
// - Writers report failure; nothing throws. Folder deletes never follow
//   symbolic links; folder copies skip them.
// - Thread-safe: no state is kept. Linux counts as the NT family, so
//   IsWinNT() is constant.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/files/atomic_file.h"
#include "base/result.h"

namespace base {

// --- Whole files -----------------------------------------------------------

// The whole content of the file `path`. Fails with kInvalidArgument for an
// empty path, kNotFound when the file does not exist, kIo when it cannot be
// opened, is a folder, or a read fails.
Result<std::string> ReadWholeFile(std::string_view path);

// The whole file `name` as one text of bytes. Returns "" when `name` is
// empty, the file cannot be opened (or is a folder), or a read fails. With
// `delete_after` the file is deleted afterwards, also when it could not be
// opened; a file whose read failed after it was opened is kept (its content
// was not delivered).
std::string LoadFileToString(std::string_view name, bool delete_after);

// Writes `s` as the whole content of the file `name`, creating its folder
// with ForceDirectories. The file is replaced atomically (ReplaceFile):
// after a failure the old content is unchanged. `mode` kSecret gives 0600.
// Fails with kInvalidArgument for an empty name (nothing is written), kIo
// when the folder cannot be created or the file cannot be written.
Status SaveStringToFile(std::string_view s, std::string_view name, FileMode mode = FileMode::kKeep);

// --- Paths and folders -----------------------------------------------------

// Normalises the end of a folder text. "" stays "". With
// `slash_to_backslash` every "/" becomes "\". A "\" is appended unless `s`
// ends with "\" or "/"; then, without `trailing_backslash`, the last
// character is removed. ("C:/mail", true, true) -> "C:\mail\";
// ("C:\mail\", false, false) -> "C:\mail".
std::string FormatPath(std::string_view s, bool trailing_backslash, bool slash_to_backslash);

// True when `s` names an existing folder (a link to a folder counts).
bool FolderExists(std::string_view s);

// True when `s` names an existing regular file (a link to one counts).
bool FileExists(std::string_view s);

// True when `s` is a full path: it contains ":" or "\\" anywhere (a drive or
// a network name) or starts with "\" or "/" (an absolute Linux path).
bool IsFullPath(std::string_view s);

// Creates the folder `path` and every missing parent. The walk up ends at
// an existing folder, at the root ("\" or "/"), at a drive ("C:") and at
// the start of a relative path. A trailing "\" makes no difference.
// Folders made here get `mode` (less the umask): by default 0700, since
// the folders of the installation (mail, domains, mailboxes, queue) hold
// private mail; an existing folder keeps its mode. Returns true when the
// folder exists afterwards.
inline constexpr unsigned kPrivateFolderMode = 0700;
bool ForceDirectories(std::string_view path, unsigned mode = kPrivateFolderMode);

// Deletes the folder `dir` with everything in it and returns whether `dir`
// is gone. The delete stays inside `dir` and never follows symbolic links
// (a link inside is removed as a link; a `dir` that is itself a link to a
// folder loses only the link). Entries that cannot be deleted are skipped,
// and `dir` then stays (false). Returns false for an empty `dir`, a `dir`
// that is not a folder, a root, and a path with a ".." component.
bool DeleteDirectory(std::string_view dir);

// Copies every regular file of the folder `src` into the folder `dst`
// (created when missing), replacing existing files, and every subfolder
// recursively, creating the folders under `dst` (mode 0700 less the umask,
// as ForceDirectories makes them), also empty ones. Symbolic
// links and special files are skipped, never followed; a `dst` inside `src`
// is not copied into itself. Trailing separators are optional.
// Returns true only when `src` is a folder and every file copy and folder
// creation succeeded; a failure does not stop the copying of the rest.
bool CopyDirectory(std::string_view src, std::string_view dst);

// The folder for temporary files: $TMPDIR (trimmed), else "/tmp", in the
// stored form with a trailing "\" ("\tmp\").
std::string GetTempDir();

// The system's configuration folder, "\etc\".
std::string GetSystemDir();

// --- Accounts, privileges and the process ----------------------------------

// True when the logon check (PAM, see CheckLogon in base/files/process.h)
// accepts `password` for `user`. `domain` is ignored.
bool CheckWindowsLogon(std::string_view user, std::string_view domain, std::string_view password);

// Connecting a network share with a user and password has no counterpart
// here (shares are mounted by the system): always false.
bool ConnectNetworkShare(std::string_view remote, std::string_view user, std::string_view password);

// Nothing needs enabling: the process has what its user has. Always true.
bool EnablePrivilege(std::string_view name);

// Processor affinity. The operator places the host's processes (taskset, a
// cgroup's cpuset, a service's CPUAffinity); the library keeps that set and
// changes a thread's set only while the administrator wants the process on
// one processor.
//
//   base::NoteHostCPUSet();            // at library load, before anything else
//   base::SetSingleProcessor(true);    // every thread on the set's first processor
//   base::SetSingleProcessor(false);   // each thread's own set back
//
// Remembers the calling thread's CPU set as the host's, the first time it
// is called; later calls change nothing. The library's start-up calls it
// first, so the set is the one the process had when the library loaded.
void NoteHostCPUSet();
// With `on`: binds every thread of the process to the first (lowest)
// processor of the host's set (NoteHostCPUSet; noted now when it was not),
// remembering each thread's own set before the first such call. Without:
// when an earlier call bound the threads, gives each its remembered set
// back (a thread begun since gets the host's set) and forgets the binding;
// otherwise changes nothing and makes no system call. Returns true when
// every thread was set (threads that end meanwhile are no failure); false
// when the host's set could not be read or a thread could not be set.
// Thread-safe.
bool SetSingleProcessor(bool on);

// True: Linux counts as the NT family.
bool IsWinNT();

// No effect: the allocator is always thread-safe.
void SetMultiThread(bool flag);

// Looks for the switch `name` (ASCII case ignored) among the host
// program's parameters (from /proc/self/cmdline, without the program name).
// A parameter of at least two characters that starts with "-" or "/" is a
// switch; one more "-" or "/" after the first is dropped too; "name=value"
// gives a value, otherwise the value is "". Returns true at the first
// matching switch with `value` set to its value; false with `value` "" when
// none matches.
bool GetCmdLineSwitch(std::string_view name, std::string& value);
// As above, over the given parameters (the program name not included).
bool GetCmdLineSwitch(std::string_view name, std::string& value, std::span<const std::string> params);

}  // namespace base
