// atomic_file.h - replacing a stored file whole, and sweeping up what a
// killed writer left.
//
// Every rewrite of a stored file goes through ReplaceFile(): the new content
// is written to an unnamed file in the same folder (O_TMPFILE), flushed to
// disk, given a temporary name and renamed over the old file, so a crash or
// a full disk leaves the old content in place. Success is reported only
// when every byte was written.
//
//   base::Status s = ReplaceFile(config + "settings.cfg", bytes);
//   base::Status t = ReplaceFile(path, secret, FileMode::kSecret);  // 0600
//   int removed = RemoveStaleTemporaries(config_folder);           // at start
//
// Temporary names are ".NAME.PID.XXXXXX" (PID the writer's process id), so
// a leftover can be told from a live writer's file: only a process that is
// gone leaves one, and only in the instant between naming the written file
// and renaming it (a kill before that leaves nothing, the unnamed file dies
// with its descriptor). Where the file system has no unnamed files the
// temporary is named from the start, and a kill leaves it for the sweep.
// Temporaries are created 0600 and take their final mode before their
// content is written.
//
// Paths may be in the stored ("\") or native form. Thread-safe; concurrent
// writers of one file each leave a whole file (the last rename wins).
#pragma once

#include <sys/stat.h>

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/files/fd_io.h"
#include "base/result.h"

namespace base {

enum class FileMode {
  kKeep,    // an existing file keeps its mode; a new one gets 0600
  kSecret,  // always 0600 (passwords, keys, connection texts)
};

// Writes `data` as the whole new content of `path`. The folder must exist.
// On failure the old file (if any) is unchanged and no temporary file is left.
Status ReplaceFile(std::string_view path, std::string_view data, FileMode mode = FileMode::kKeep);

// The same for content that is produced piece by piece: `write` receives
// the descriptor of the temporary file (already given its mode) and
// writes the whole content; it returns
// false on any failure, with errno set. Only when it returns true is the
// file flushed and renamed over `path`; on failure the old file is
// unchanged and no temporary file is left.
Status ReplaceFileWith(std::string_view path, const std::function<bool(int fd)>& write,
                       FileMode mode = FileMode::kKeep);

// The same for the file `name` (a plain name) of the open folder `dir`:
// the temporary is made, renamed and flushed through that descriptor, so
// no path to the folder is looked up again and a link planted at `name`
// is replaced, never followed.
Status ReplaceFileAt(int dir, std::string_view name, std::string_view data, FileMode mode = FileMode::kKeep);

// A replacement written ahead of its rename, for callers that prepare the
// new content before they take a lock and rename only under it:
//
//   base::PendingReplace next;
//   if (next.Write(path, write_content, FileMode::kSecret).ok()) {
//     ... take the lock, check that the old file is still as it was ...
//     base::Status s = next.Commit();
//   }
//
// Write makes the content as ReplaceFileWith does (flushed, with its final
// mode, under a temporary name in the same folder) but does not rename it
// over `path`; Commit does. A pending replacement dropped uncommitted (or
// whose Commit failed) removes its temporary; a crash meanwhile leaves it
// to RemoveStaleTemporaries. Not thread-safe itself; move-only.
class PendingReplace {
 public:
  PendingReplace() = default;
  ~PendingReplace();
  PendingReplace(PendingReplace&& other) noexcept
      : target_(std::move(other.target_)), folder_(std::move(other.folder_)), temp_(std::move(other.temp_)) {
    other.temp_.clear();
  }
  PendingReplace& operator=(PendingReplace&&) = delete;
  PendingReplace(const PendingReplace&) = delete;
  PendingReplace& operator=(const PendingReplace&) = delete;

  // Writes the new content of `path` (the folder must exist). On failure
  // nothing is left and the object is empty. Errors as ReplaceFileWith.
  Status Write(std::string_view path, const std::function<bool(int fd)>& write, FileMode mode = FileMode::kKeep);
  // Renames the written content over the path given to Write. The object is
  // empty afterwards, whatever the outcome; on failure the old file is
  // unchanged and the temporary removed. kInvalidArgument when nothing was
  // written.
  Status Commit();
  // True between a successful Write and Commit.
  bool ready() const { return !temp_.empty(); }

 private:
  void Discard();

  std::string target_;
  std::string folder_;
  std::string temp_;
};

// True when `name` (a file name without folder) is a temporary name that
// ReplaceFile gives: ".NAME.PID.XXXXXX", or, for a NAME among
// `older_names`, the ".NAME.XXXXXX" of earlier versions. `pid` receives
// PID, or 0 for the older form.
bool IsReplaceTemporaryName(std::string_view name, std::span<const std::string_view> older_names = {},
                            long* pid = nullptr);

// Removes, in the native folder `folder` (not below it), every regular file
// with a temporary name of ReplaceFile whose writer is gone: its process no
// longer exists, or the name is of the older form of one of `older_names`.
// Files of live processes (this one included) stay. Never follows symbolic
// links. Returns how many files were removed; a folder that cannot be read
// gives 0.
int RemoveStaleTemporaries(std::string_view folder, std::span<const std::string_view> older_names = {});

// An exclusive flock held for the scope of the object: between the threads
// of this process (each lock is its own open file description) and between
// processes. For read-change-rename files, whose own inode changes with
// every rewrite, the lock is taken on something that stays: their folder
// or a lock file beside them. Blocks until the lock is taken; held() is
// false when the folder or file could not be made or opened (the caller
// then goes on without it, as before any other process could interfere).
class HeldFlock {
 public:
  // Locks the native or stored `folder` itself (created when missing).
  static HeldFlock OnFolder(std::string_view folder);
  // Locks the file `path` (created 0600 when missing, never removed).
  static HeldFlock OnFile(std::string_view path);
  HeldFlock() = default;
  bool held() const { return static_cast<bool>(fd_); }

 private:
  explicit HeldFlock(UniqueFd fd);
  UniqueFd fd_;  // closing it lets the lock go
};

// Opens the file at native `path` with `flags` (O_NOFOLLOW is always added;
// with O_CREAT a missing file is made 0600) and takes the flock `operation`
// on it. The lock counts only while the file is still the one named `path`:
// when a writer renamed another file over it, or removed it, meanwhile, the
// file is opened again, up to `rounds` times. An empty descriptor when the
// file is missing (without O_CREAT), is no regular file, or cannot be
// opened or locked.
UniqueFd OpenLockedFile(const std::string& path, int flags, int operation, int rounds = 16);
// The same for `name` of the open folder `dir` (a plain name): no path to
// the folder is looked up again. `locked`, when given, gets the file's
// status as found under the lock (its size then is the file's).
UniqueFd OpenLockedFileAt(int dir, const std::string& name, int flags, int operation, int rounds = 16,
                          struct stat* locked = nullptr);

}  // namespace base
