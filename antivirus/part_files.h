// part_files.h - the files of one extraction: created inside the work
// folder only, never over an existing file unless asked, and written
// through a buffer.
//
//   antivirus::PartFiles files(work_folder);
//   std::optional<antivirus::NewPartFile> f = files.Create("report.pdf", false);
//   antivirus::BufferedFile out;
//   if (f) out.Open(std::move(f->fd)), out.Write(bytes), out.Close();
//
// Names given to Create are sanitised names (SanitizeFileName); the path is
// built with base::ConfinedPath and opened with O_NOFOLLOW, so nothing is
// written outside the folder or through a link. A name that cannot be used
// (taken, too long, refused) gets a unique name instead, so the content is
// still written. Files are made with mode 0600. One object per extraction,
// used by one thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/files/fd_io.h"

namespace antivirus {

struct NewPartFile {
  base::UniqueFd fd;
  std::string path;  // native
  std::string name;  // the name as given, or the generated one
};

class PartFiles {
 public:
  // `folder`: stored or native form; made with its parents at the first file.
  explicit PartFiles(std::string_view folder);
  // A new file named `name`. With `overwrite` an existing regular file of
  // that name is truncated; otherwise an existing name gives the file the
  // name unique + "." + name (or, when that cannot be made, the unique name
  // alone). nullopt when no file at all can be created.
  std::optional<NewPartFile> Create(std::string_view name, bool overwrite);
  // A new file under a unique generated name with `extension` (".html").
  std::optional<NewPartFile> CreateGenerated(std::string_view extension);
  // Files created so far.
  size_t count() const { return count_; }

 private:
  bool EnsureFolder();

  std::string folder_;  // native, without a trailing "/"
  bool made_ = false;
  size_t count_ = 0;
};

// Copies every byte `from` gives into `to`, from their current offsets;
// false when a read or write fails (then `to` holds a prefix).
bool CopyBytes(int from, int to);

// Puts the content of the file `source` (stored or native form) under the
// path of `file`, a file just made by PartFiles (its descriptor is closed
// here): as a second name of the same file where the file system allows
// (no byte is copied, so a message scanned whole costs no space; nothing
// here writes to such a file), else as a copy. False when neither worked
// (nothing is left under the path then).
bool LinkOrCopy(std::string_view source, NewPartFile& file);

// A file written through a 64 KiB buffer. Write failures are remembered and
// make later writes no-ops (the file then holds a prefix of its content).
class BufferedFile {
 public:
  ~BufferedFile() { Close(); }
  void Open(base::UniqueFd fd);
  void Write(std::string_view data);
  // Flushes and closes; false when any write failed.
  bool Close();
  bool is_open() const { return static_cast<bool>(fd_); }

 private:
  bool Flush();

  base::UniqueFd fd_;
  std::string buffer_;
  bool failed_ = false;
};

}  // namespace antivirus
