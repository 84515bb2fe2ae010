// package.h - package files: many files with their relative paths in one
// file, written back into a folder tree.
//
// A package is an optional 13-byte header ("TLDS", block length 5, the
// compression flag, format version 2) followed by entries up to the end of
// the file: a name (one length byte and the characters; a fixed 256-byte
// field in versions 0 and 1), an Int32 data size and the data (the file's
// bytes, or one zlib stream of the whole file when the flag is set). There
// is no index and no checksum. Integers are little-endian.
//
//   base::Status s = base::PackageAdd("/srv/x.pkg", "/srv/config", false, "", 1, "*.tmp", true);
//   auto list = base::PackageList("/srv/x.pkg");          // names and sizes
//   base::RestoreOptions o;                               // overwrite, no lists
//   auto r = base::PackageRestore("/srv/x.pkg", "/srv/new", o);
//
// Policies for the whole file:
// - Entry names are stored with "\" separators ("/" is read as "\"); paths
//   of the caller may be in the stored or the native form.
// - Reading is bounded by the file: every size is checked against the bytes
//   that remain before anything is read or allocated; a negative size, a
//   size past the end, an entry whose zlib stream is corrupt, cut short or
//   inflates past PackageLimits is a kCorrupt error. Memory use is a few
//   64 KiB buffers whatever the package holds.
// - A restore is all or nothing: every entry is first written to a
//   temporary file beside its target; only when the whole package has been
//   read are the temporary files flushed to disk (one flush per file
//   system) and renamed over their targets, each folder flushed after its
//   renames. A failure removes the temporary files and the folders the
//   restore made, so existing files are never touched by a bad package.
// - Entry names are confined: a name must stay inside the restore folder or
//   one of the extra roots the caller allows (the configuration restore
//   allows the folders beside the configuration folder that a backup
//   writes); folders below a root are entered without following symbolic
//   links.
// - Modes, whatever the umask and whatever file the package held: folders
//   a restore makes get 0700 and files it writes new 0600; a file it
//   replaces keeps its owner's and group's bits and loses any for others.
// - Writers create packages with mode 0600 through a temporary file renamed
//   into place; a package never contains itself. A name over 255 bytes or a
//   file over 2 GiB - 1 bytes is reported as an error, never cut.
// - No shared state; thread-safe. Callers serialise operations on one
//   package or folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace base {

inline constexpr char kPackageMagic[] = "TLDS";
inline constexpr int32_t kPackageVersion = 2;
inline constexpr int64_t kPackageHeaderSize = 13;
inline constexpr size_t kMaxPackageName = 255;
inline constexpr int64_t kMaxPackageEntryBytes = 0x7FFFFFFF;

struct PackageLimits {
  // The largest file an entry may restore to (stored or inflated).
  int64_t max_entry_bytes = kMaxPackageEntryBytes;
};

// Writes one package. Create() opens a temporary file beside `path`;
// Add() appends entries; Commit() flushes the file and renames it over
// `path`. Destroying a writer that was not committed removes the temporary
// file and leaves `path` as it was. Not copyable; one thread at a time.
class PackageWriter {
 public:
  // A new package (header written with `zlib` as its flag). With
  // `keep_existing`, the entries of the package now at `path` are copied
  // first (appending: kNotFound when there is none, kInvalidArgument when it
  // has no version-2 header or its flag differs in being set from `zlib`).
  static Result<PackageWriter> Open(std::string_view path, uint8_t zlib, bool keep_existing);

  PackageWriter(PackageWriter&& other) noexcept;
  PackageWriter& operator=(PackageWriter&&) = delete;
  PackageWriter(const PackageWriter&) = delete;
  PackageWriter& operator=(const PackageWriter&) = delete;
  ~PackageWriter();

  // Adds `source`: a folder (walked in name order; sub-folders too when
  // `recursive`; symbolic links to folders are not entered) or one file.
  // Entry names are `prefix` + the path below the folder ("\"-separated),
  // or `prefix` + the file name. Files whose lower-cased name matches a
  // mask of `skip_list` (";"-separated, "*" and "?") are left out, and so
  // are the package itself, the file at the package's path and anything
  // that is not a regular file. A source that does not exist adds nothing
  // and succeeds. A file that cannot be opened is left out. A name over 255
  // bytes or a file over 2 GiB - 1 bytes is left out and reported: the walk
  // goes on and the result is a kInvalidArgument error naming the first
  // such file. An error writing the package is kIo; the package then holds
  // the entries completed before it.
  Status Add(std::string_view source, std::string_view prefix, std::string_view skip_list, bool recursive);

  // Flushes the package and renames it into place (mode 0600). kIo when
  // that fails; the old file at the path is then unchanged. The writer is
  // finished either way.
  Status Commit();

  // Entries written so far by this writer.
  size_t entries() const { return entries_; }

 private:
  PackageWriter() = default;
  Status AddFile(const std::string& native_file, const std::string& name);
  Status WalkFolder(const std::string& native_folder, const std::string& sub, const std::string& prefix,
                    const std::vector<std::string>& masks, bool recursive, std::optional<Error>& reported);
  void Discard();

  int fd_ = -1;
  bool zlib_ = false;
  std::string target_;                        // native
  std::string temp_;                          // native
  uint64_t own_dev_ = 0, own_ino_ = 0;        // the temporary file
  uint64_t target_dev_ = 0, target_ino_ = 0;  // the file at the path before
  bool have_target_ = false;
  int64_t end_ = 0;
  size_t entries_ = 0;
};

// Adds `source` to `package_file` in one step: a new package (header with
// `zlib` as its flag) unless `append`, else the entries at the end of the
// existing package (see PackageWriter::Open). Errors: kInvalidArgument for
// an empty path, the errors of Open, Add and Commit. Except after an error
// of Add that only reports left-out files, a failure leaves the package
// file as it was.
Status PackageAdd(std::string_view package_file, std::string_view source, bool append, std::string_view prefix,
                  uint8_t zlib, std::string_view skip_list, bool recursive);

struct PackageEntryInfo {
  std::string name;    // as stored, "/" turned into "\"
  int64_t offset = 0;  // of the data in the file
  int64_t stored_size = 0;
};

struct PackageListing {
  bool has_header = false;
  uint8_t flag = 0;
  int32_t version = 0;
  std::vector<PackageEntryInfo> entries;  // up to the end or an empty name
};

// The entries of the package that starts at `file_seek` in `package_file`,
// checked for their frame (sizes and names) but not inflated. kNotFound
// when the file cannot be opened, kCorrupt when the frame is broken.
Result<PackageListing> PackageList(std::string_view package_file, int64_t file_seek = 0);

struct RestoreOptions {
  bool overwrite = true;
  // With overwrite off, an existing file is replaced only when this text,
  // lower-cased, contains ";" + the lower-cased entry name + ";".
  std::string keep_list;
  int64_t file_seek = 0;
  // ";"-separated entry names; when not empty only those are restored
  // (compared lower-cased, whole names).
  std::string files_list;
  // Entry names (compared lower-cased, whole) never restored, whatever the
  // other options say; they count as skipped.
  std::vector<std::string> skip_names;
  // Folders besides the restore folder (any form) that names may reach
  // with "..\" components.
  std::vector<std::string> extra_roots;
  PackageLimits limits;
  // Flush every file and folder to disk before and after the renames. Off
  // only where durability does not matter (scratch restores, fuzzing).
  bool sync = true;
};

struct RestoreReport {
  size_t written = 0;  // files replaced or created
  size_t skipped = 0;  // entries left out by the options
};

// Restores the package into `directory` (created with its parents when
// missing). Errors: kInvalidArgument for empty paths, kNotFound when the
// package cannot be opened, kIo when a folder or file cannot be made,
// kCorrupt for a broken package, kUnsafePath for a name that leaves the
// allowed folders. On any error no existing file has been changed and no
// temporary file is left.
Result<RestoreReport> PackageRestore(std::string_view package_file, std::string_view directory,
                                     const RestoreOptions& options);

}  // namespace base
