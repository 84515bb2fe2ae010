/*
 * Packs files into one package file and restores them from it. A package is an optional header
 * followed by entries, each a name length, a name, a 4-byte size and the data, raw or as a zlib
 * stream. PackageWriter builds the package in a temporary file beside the target and puts it in
 * place by the rename in Commit; without Commit, its destructor deletes the temporary file.
 * Reading goes through Reader, ReadHeader and then ReadFrame per entry, and the caller must
 * consume or skip an entry's data before asking for the next. PackageRestore maps names to paths
 * with Place, stages the chosen files through Restorer and renames them once the whole package has
 * been read.
 */
#include "base/files/package.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <random>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/files/fd_io.h"
#include "base/files/paths.h"
#include "base/files/system_unit.h"
#include "base/string_unit.h"

namespace base {

namespace {

// Also the size of the zlib input and output buffers, so memory use does not grow with the size of
// a file.
constexpr size_t kCopyBlock = 65536;
// What a restore gives the folders it makes and the files it writes new,
// whatever the umask: nothing for other users (the configuration holds
// passwords; the spam folder holds "challenge.txt", whose template lines
// run programs).
constexpr mode_t kRestoredFolderMode = 0700;
constexpr mode_t kRestoredFileMode = 0600;
// The zlib level of the writer: level index 2, zlib's default.
constexpr int kZlibLevel = Z_DEFAULT_COMPRESSION;

// Reads errno, so it has to be called right after the failing call, before a cleanup step can
// change the value.
std::string Errno(std::string_view what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

// The items are lower-cased because callers compare them with names passed through LowerAscii:
// "*.TMP;Log" gives "*.tmp" and "log".
std::vector<std::string> LowerItems(std::string_view list) {
  std::vector<std::string> items;
  (void)SplitString(LowerAscii(list), ';', items, true);
  return items;
}

// Writes the lowest byte first on any machine, so 5 becomes 05 00 00 00. The value goes through an
// unsigned type so that shifting a negative number is not an issue.
void PutLE32(unsigned char* p, int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  p[0] = static_cast<unsigned char>(u);
  p[1] = static_cast<unsigned char>(u >> 8);
  p[2] = static_cast<unsigned char>(u >> 16);
  p[3] = static_cast<unsigned char>(u >> 24);
}

// Each byte is widened to 32 unsigned bits before the shift, as shifting a promoted int by 24
// could overflow. A set top bit gives a negative result, which the readers of the header length
// and entry size reject.
int32_t GetLE32(const unsigned char* p) {
  return static_cast<int32_t>(uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24));
}

bool WriteAt(int fd, const void* data, size_t n, off_t offset) {
  return WriteAllAt(fd, std::span<const std::byte>(static_cast<const std::byte*>(data), n), offset);
}

// A random name for a temporary file, short enough beside any name.
std::string TempName() {
  // One generator per thread, so no lock is needed. Names may still collide, which is why callers
  // create the file with O_EXCL and try again.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = ".pkg";
  uint64_t v = rng();
  // Uses the low 48 bits of the number, four per digit. The whole name is 4 + 12 + 4 = 20 bytes.
  for (int i = 0; i < 12; ++i, v >>= 4) name += kHex[v & 15];
  return name + ".tmp";
}

// Sequential reading of a package with every read bounded by the file's end.
class Reader {
 public:
  // The descriptor is borrowed: the caller must keep it open as long as the reader is used.
  // Offsets count from the start of the file, not from `start`.
  Reader(int fd, int64_t start, int64_t end) : fd_(fd), pos_(start), end_(end) {}
  int64_t pos() const { return pos_; }
  int64_t remaining() const { return end_ > pos_ ? end_ - pos_ : 0; }
  bool at_end() const { return pos_ >= end_; }
  // Reads exactly `n` bytes; kCorrupt when the file ends first.
  Status Read(void* out, size_t n, const char* what) {
    // Checked before reading, so a length taken from a damaged package cannot lead past the end.
    // The second check below catches a file that became shorter after its size was taken.
    if (static_cast<int64_t>(n) > remaining())
      return MakeError(ErrorCode::kCorrupt, std::string("package ends inside ") + what);
    const ssize_t got = ReadAt(fd_, std::span<std::byte>(static_cast<std::byte*>(out), n), pos_);
    if (got < 0) return MakeError(ErrorCode::kIo, std::string("cannot read the package: ") + std::strerror(errno));
    if (static_cast<size_t>(got) != n)
      return MakeError(ErrorCode::kCorrupt, std::string("package ends inside ") + what);
    pos_ += static_cast<int64_t>(n);
    return {};
  }
  // Moves without a check of its own. ReadHeader and ReadFrame compare the length with remaining()
  // first, so callers skip no more than what was verified there.
  void Skip(int64_t n) { pos_ += n; }
  int fd() const { return fd_; }

 private:
  int fd_;
  int64_t pos_, end_;
};

// The default values describe a package without a header: not compressed, and version 0, which
// makes ReadFrame expect name fields of fixed width.
struct Header {
  bool has_header = false;
  uint8_t flag = 0;
  int32_t version = 0;
};

// A missing header is not an error. Fewer than 4 bytes, or other bytes than the magic, mean that
// entries begin right at `start`; a header that begins but is cut short or has a negative length
// is kCorrupt.
Result<Header> ReadHeader(Reader& r, int64_t start) {
  Header h;
  if (r.remaining() < 4) return h;
  char magic[4];
  if (Status s = r.Read(magic, 4, "the magic"); !s) return s.error();
  if (std::memcmp(magic, kPackageMagic, 4) != 0) {
    // Puts the reader back to `start` with its old end. With start 0 and end 100, 96 bytes remain
    // after the magic, and adding the 4 bytes read gives 100 again.
    r = Reader(r.fd(), start, start + r.remaining() + 4);
    return h;
  }
  unsigned char len_bytes[4];
  if (Status s = r.Read(len_bytes, 4, "the header"); !s) return s.error();
  const int32_t len = GetLE32(len_bytes);
  if (len < 0) return MakeError(ErrorCode::kCorrupt, "negative header length");
  if (len > r.remaining()) return MakeError(ErrorCode::kCorrupt, "package ends inside the header");
  // Zero-filled because a header may be shorter than 5 bytes: length 1 gives a flag and version 0.
  // A longer one is accepted too, and the bytes beyond the fifth are skipped.
  unsigned char block[5] = {};
  const size_t take = std::min<size_t>(5, static_cast<size_t>(len));
  if (Status s = r.Read(block, take, "the header"); !s) return s.error();
  r.Skip(len - static_cast<int64_t>(take));
  h.has_header = true;
  h.flag = block[0];
  h.version = GetLE32(block + 1);
  return h;
}

struct EntryFrame {
  std::string name;  // "/" turned into "\"
  int64_t size = 0;
  bool end = false;  // an empty name: the package ends here
};

// Reads the next entry's name and size; the reader then stands at its data.
Result<EntryFrame> ReadFrame(Reader& r, const Header& h) {
  EntryFrame e;
  unsigned char n = 0;
  if (Status s = r.Read(&n, 1, "an entry name"); !s) return s.error();
  // Before version 2 the name stands in a field of 255 bytes, which must be read whole whatever
  // the length byte says. The length byte is at most 255, so taking `n` bytes stays inside the
  // field.
  if (h.version < 2) {
    char field[255];
    if (Status s = r.Read(field, sizeof field, "an entry name"); !s) return s.error();
    e.name.assign(field, n);
  } else {
    e.name.resize(n);
    if (Status s = r.Read(e.name.data(), n, "an entry name"); !s) return s.error();
  }
  // Both separators become one form here, so Place has to split at "\" only and cannot overlook a
  // "/".
  std::replace(e.name.begin(), e.name.end(), '/', '\\');
  // A blank name ends the package and has no size behind it. Callers stop here, so bytes after it
  // are not looked at.
  if (Trim(e.name).empty()) {
    e.end = true;
    return e;
  }
  unsigned char size_bytes[4];
  if (Status s = r.Read(size_bytes, 4, "an entry size"); !s) return s.error();
  e.size = GetLE32(size_bytes);
  if (e.size < 0) return MakeError(ErrorCode::kCorrupt, "negative size of entry " + e.name);
  // This bound is what lets callers pass the size to Skip, Copy or Inflate without checking it
  // against the file again.
  if (e.size > r.remaining()) return MakeError(ErrorCode::kCorrupt, "package ends inside entry " + e.name);
  return e;
}

Result<std::pair<UniqueFd, int64_t>> OpenPackage(std::string_view package_file) {
  const std::string path = NativePath(package_file);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return MakeError(ErrorCode::kNotFound, Errno("cannot open", path));
  struct stat st {};
  // The check and the size use the open descriptor, so they describe the file that will be read
  // even if the path is replaced meanwhile. The size becomes the end of the Reader.
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return MakeError(ErrorCode::kInvalidArgument, "not a package file: " + path);
  }
  return std::make_pair(std::move(fd), static_cast<int64_t>(st.st_size));
}

// Lexical components of an absolute native path ("." and empty ones dropped,
// ".." applied).
std::vector<std::string> AbsoluteComponents(std::string_view native) {
  // Works on the text alone and does not look at links: "/a/./b//../c" gives "a", "c". A relative
  // path is first put behind the current folder.
  std::string path(native);
  if (path.empty() || path[0] != '/') {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) != nullptr) path = std::string(cwd) + "/" + path;
  }
  std::vector<std::string> out;
  size_t i = 0;
  // `<=` gives the last component its turn when no "/" follows it. For "/a" the loop sees an empty
  // part, then "a", and stops at i = 3.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string c = path.substr(i, j - i);
    if (c == "..") {
      // ".." at the top stays at the top, as in a native path. Place is stricter and refuses a
      // name that climbs that far.
      if (!out.empty()) out.pop_back();
    } else if (!c.empty() && c != ".") {
      out.push_back(std::move(c));
    }
    i = j + 1;
  }
  return out;
}

// Joins the half-open range from..to. An empty range is the root folder "/".
std::string JoinNative(const std::vector<std::string>& parts, size_t from, size_t to) {
  std::string s;
  for (size_t i = from; i < to; ++i) s += "/" + parts[i];
  return s.empty() ? "/" : s;
}

// `parts` holds at least the file name, since Place accepts only paths longer than their root. The
// code below relies on that when it calls parts.back().
struct Placement {
  size_t root = 0;                 // index into the roots
  std::vector<std::string> parts;  // below the root; the last is the file
};

// Where entry `name` lands: the deepest allowed root that holds it.
Result<Placement> Place(const std::vector<std::string>& base, const std::vector<std::vector<std::string>>& roots,
                        const std::string& name) {
  // ReadFrame has already ended the package at a blank name, so name[0] and back() exist. A NUL
  // would cut the native path short, and a leading "\" or a drive such as "C:" would not be
  // relative to the restore folder.
  if (name.find('\0') != std::string::npos || name[0] == '\\' || (name.size() >= 2 && name[1] == ':')) {
    return MakeError(ErrorCode::kUnsafePath, "entry name is not relative: " + name);
  }
  if (name.back() == '\\') return MakeError(ErrorCode::kUnsafePath, "entry name names a folder: " + name);
  // The name is applied to the restore folder first and compared with the roots afterwards, so
  // ".." may lead into another allowed root. With base /srv/cfg and extra root /srv/spam,
  // "..\spam\x" becomes /srv/spam/x: the extra root with the part "x".
  std::vector<std::string> full = base;
  size_t i = 0;
  while (i <= name.size()) {
    size_t j = name.find('\\', i);
    if (j == std::string::npos) j = name.size();
    std::string c = name.substr(i, j - i);
    if (c == "..") {
      if (full.empty()) return MakeError(ErrorCode::kUnsafePath, "entry name climbs out: " + name);
      full.pop_back();
    } else if (!c.empty() && c != ".") {
      full.push_back(std::move(c));
    }
    i = j + 1;
  }
  std::optional<size_t> best;
  for (size_t r = 0; r < roots.size(); ++r) {
    const auto& root = roots[r];
    // Compares whole components, so /srv/cfg2 is not taken as lying in /srv/cfg. The path must be
    // longer than the root, because a root itself cannot be the file. Among roots that contain
    // each other the deepest wins.
    if (full.size() > root.size() && std::equal(root.begin(), root.end(), full.begin()) &&
        (!best || root.size() > roots[*best].size())) {
      best = r;
    }
  }
  if (!best) return MakeError(ErrorCode::kUnsafePath, "entry name leaves the restore folders: " + name);
  Placement p;
  p.root = *best;
  p.parts.assign(full.begin() + static_cast<ptrdiff_t>(roots[*best].size()), full.end());
  for (const std::string& c : p.parts) {
    // 255 bytes is the limit for one file name on Linux; a longer one is refused here instead of
    // failing while files are being created.
    if (!IsPlainName(c) || c.size() > 255) return MakeError(ErrorCode::kUnsafePath, "bad entry name: " + name);
  }
  return p;
}

// The restore's work: staged temporary files and the folders it made, undone
// on failure.
class Restorer {
 public:
  // The options are kept by reference, so they must outlive this object.
  Restorer(std::vector<std::vector<std::string>> roots, const RestoreOptions& options)
      : roots_(std::move(roots)), options_(options) {}
  // Every early return in PackageRestore ends here and removes what was staged. After a successful
  // Commit the lists are empty and nothing happens.
  ~Restorer() { Undo(); }

  // Returns the folder that will hold the file, entered one level at a time from the root. Working
  // from descriptors means that a folder swapped for a link between two steps is not followed
  // below the root. With `create` false nothing is made, and an absent folder is an error.
  Result<UniqueFd> OpenFolder(const Placement& p, bool create) {
    std::string root = JoinNative(roots_[p.root], 0, roots_[p.root].size());
    bool made_root = false;
    if (create && !FolderExists(root)) {
      if (!ForceDirectories(root)) return MakeError(ErrorCode::kIo, Errno("cannot create", root));
      made_.push_back(root);
      made_root = true;
    }
    // The root is opened by its path and may contain links, as it was chosen by the caller.
    // O_NOFOLLOW applies to the levels below it, whose names come from the package.
    UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return MakeError(ErrorCode::kIo, Errno("cannot open", root));
    if (made_root) (void)fchmod(dir.get(), kRestoredFolderMode);
    std::string path = root;
    // Stops before the last part, which is the file: for "a", "b", "f" it enters a and b.
    for (size_t i = 0; i + 1 < p.parts.size(); ++i) {
      path += "/" + p.parts[i];
      int next = ::openat(dir.get(), p.parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0 && errno == ENOENT && create) {
        // EEXIST is accepted because another process may have made the folder since the failed
        // open. The open that follows decides whether it can be entered.
        if (mkdirat(dir.get(), p.parts[i].c_str(), kRestoredFolderMode) != 0 && errno != EEXIST) {
          return MakeError(ErrorCode::kIo, Errno("cannot create", path));
        }
        // Outer folders are recorded before inner ones; Undo depends on this order.
        made_.push_back(path);
        next = ::openat(dir.get(), p.parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // Whatever the umask left of it.
        if (next >= 0) (void)fchmod(next, kRestoredFolderMode);
      }
      if (next < 0) {
        // With O_NOFOLLOW and O_DIRECTORY a link or a plain file in the way gives ELOOP or
        // ENOTDIR. Both are reported as an unsafe path, not as an input/output error.
        return MakeError(errno == ELOOP || errno == ENOTDIR ? ErrorCode::kUnsafePath : ErrorCode::kIo,
                         Errno("cannot enter", path));
      }
      // Closes the parent only now, after the child was opened relative to it.
      dir.reset(next);
    }
    return dir;
  }

  // True when the target exists (a link counts as existing).
  bool TargetExists(const Placement& p) {
    // A folder that cannot be entered counts as "no target" and is not made, so asking about an
    // entry that is then skipped leaves no empty folders.
    auto dir = OpenFolder(p, false);
    if (!dir) return false;
    struct stat st {};
    return fstatat(dir->get(), p.parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  }

  // Writes the entry's data (raw or inflated) to a new temporary file beside
  // its target.
  Status Stage(const Placement& p, Reader& r, int64_t size, bool inflate) {
    // A name that is a file in one entry and a folder in another could only
    // fail while renaming, after other files were replaced: refused here.
    std::string key = std::to_string(p.root);
    // Entry "a\b" in the first root records "0/a" as a folder and "0/a/b" as a file. A later entry
    // "a" has the key "0/a" and is refused, and so is the opposite order. The root index keeps
    // equal names in different roots apart.
    for (size_t i = 0; i + 1 < p.parts.size(); ++i) {
      key += "/" + p.parts[i];
      if (staged_files_.count(key) != 0)
        return MakeError(ErrorCode::kCorrupt, "a file and a folder share the name " + key);
      folders_.insert(key);
    }
    key += "/" + p.parts.back();
    if (folders_.count(key) != 0) return MakeError(ErrorCode::kCorrupt, "a file and a folder share the name " + key);
    staged_files_.insert(key);
    auto dir = OpenFolder(p, true);
    if (!dir) return dir.error();
    const std::string& file = p.parts.back();
    // A new file is private (restored configuration holds account records
    // and their passwords); a replaced one keeps its owner's and group's
    // bits but never keeps any for others.
    mode_t mode = kRestoredFileMode;
    struct stat st {};
    // Looks at the name itself, not through a link. When a link stands there the new file keeps
    // mode 0600, and the later rename replaces the link instead of writing to its target.
    if (fstatat(dir->get(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISDIR(st.st_mode)) return MakeError(ErrorCode::kIo, "a folder stands where a file goes: " + file);
      // Drops the bits for other users: 0644 becomes 0640.
      if (S_ISREG(st.st_mode)) mode = st.st_mode & 0770;
    }
    std::string temp;
    UniqueFd out;
    for (int attempt = 0; attempt < 8 && !out; ++attempt) {
      temp = TempName();
      out.reset(::openat(dir->get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
      // Only a name collision is worth another try. Other errors leave the loop with errno intact
      // for the message below.
      if (!out && errno != EEXIST) break;
    }
    if (!out) return MakeError(ErrorCode::kIo, Errno("cannot create a file beside", file));
    // Recorded before any data is written, so Undo finds the temporary file when Copy or Inflate
    // fails.
    staged_.push_back({p, temp});
    // emplace() keeps the first entry seen on a device, and one is enough to flush it. The index
    // stays valid because staged_ only grows until Commit ends.
    if (struct stat fs{}; fstat(out.get(), &fs) == 0) file_systems_.emplace(fs.st_dev, staged_.size() - 1);
    Status s = inflate ? Inflate(r, size, out.get()) : Copy(r, size, out.get());
    if (!s) return s;
    // Set on the open file, so the umask has no part in it. Until this point the file has the
    // private mode it was created with.
    if (fchmod(out.get(), mode) != 0) {
      return MakeError(ErrorCode::kIo, Errno("cannot write", file));
    }
    // The result of close() counts because some file systems report a failed write only there.
    // release() comes first so that the owner does not close the number a second time.
    if (::close(out.release()) != 0) return MakeError(ErrorCode::kIo, Errno("cannot write", file));
    return {};
  }

  // Renames every staged file over its target, in package order; each
  // folder is flushed once after its renames.
  Status Commit() {
    // Every staged file reaches the disk before the first rename: one flush
    // of each file system that holds staged files (much cheaper than a
    // flush per file, and as safe: no rename happens before it).
    if (options_.sync) {
      // A folder on the device is enough for syncfs(), which flushes the whole file system behind
      // a descriptor.
      for (const auto& [dev, index] : file_systems_) {
        auto dir = OpenFolder(staged_[index].place, false);
        if (!dir) return dir.error();
        if (syncfs(dir->get()) != 0) return MakeError(ErrorCode::kIo, Errno("cannot flush", "the restored files"));
      }
    }
    for (size_t i = 0; i < staged_.size(); ++i) {
      const Placement& p = staged_[i].place;
      auto dir = OpenFolder(p, false);
      if (!dir) return dir.error();
      if (renameat(dir->get(), staged_[i].temp.c_str(), dir->get(), p.parts.back().c_str()) != 0) {
        return MakeError(ErrorCode::kIo, Errno("cannot rename into", p.parts.back()));
      }
      // An empty name tells Undo that this file is in place. When a later rename fails, the files
      // already renamed stay, and only the remaining temporary files are removed.
      staged_[i].temp.clear();
      // Neighbours in the same folder share one flush. For a\1, a\2, b\1, a\3 the flushes come
      // after the second, third and fourth rename.
      const bool last_here = i + 1 == staged_.size() || !SameFolder(p, staged_[i + 1].place);
      if (last_here && options_.sync) (void)fsync(dir->get());
    }
    // Clearing both lists is what makes the result permanent: the destructor then has no files or
    // folders to remove.
    staged_.clear();
    made_.clear();
    return {};
  }

 private:
  static bool SameFolder(const Placement& a, const Placement& b) {
    // The sizes are compared first so that the second list is long enough for std::equal. The last
    // part, the file name, is left out of the comparison.
    return a.root == b.root && a.parts.size() == b.parts.size() &&
           std::equal(a.parts.begin(), a.parts.end() - 1, b.parts.begin());
  }

  struct Staged {
    Placement place;
    std::string temp;  // empty once renamed
  };

  Status Copy(Reader& r, int64_t size, int out) {
    std::vector<char> buf(kCopyBlock);
    // A size of 0 skips the loop and leaves an empty file. 150000 bytes are copied as 65536, 65536
    // and 18928.
    while (size > 0) {
      const size_t n = static_cast<size_t>(std::min<int64_t>(size, kCopyBlock));
      if (Status s = r.Read(buf.data(), n, "entry data"); !s) return s;
      if (!WriteAll(out, std::string_view(buf.data(), n)))
        return MakeError(ErrorCode::kIo, Errno("cannot write", "a restored file"));
      size -= static_cast<int64_t>(n);
    }
    return {};
  }

  // Inflates one entry and leaves the reader at the start of the next, whatever the zlib stream
  // does. `left` counts the stored bytes not yet read, `total` the bytes produced.
  Status Inflate(Reader& r, int64_t size, int out) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return MakeError(ErrorCode::kUnavailable, "zlib cannot start");
    std::vector<unsigned char> in(kCopyBlock), buf(kCopyBlock);
    int64_t left = size, total = 0;
    int rc = Z_OK;
    Status result;
    while (rc != Z_STREAM_END && result) {
      if (z.avail_in == 0) {
        // zlib wants more input but the entry has none left, so the stream has no proper end.
        if (left == 0) {
          result = MakeError(ErrorCode::kCorrupt, "compressed entry is cut short");
          break;
        }
        const size_t n = static_cast<size_t>(std::min<int64_t>(left, kCopyBlock));
        result = r.Read(in.data(), n, "entry data");
        if (!result) break;
        left -= static_cast<int64_t>(n);
        z.next_in = in.data();
        z.avail_in = static_cast<uInt>(n);
      }
      z.next_out = buf.data();
      z.avail_out = static_cast<uInt>(buf.size());
      rc = inflate(&z, Z_NO_FLUSH);
      // Z_BUF_ERROR only means that no progress was possible in this call. The next round then
      // supplies more input or finds the entry cut short.
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        result = MakeError(ErrorCode::kCorrupt, std::string("compressed entry does not inflate: ") +
                                                    (z.msg != nullptr ? z.msg : "need dictionary"));
        break;
      }
      const size_t produced = buf.size() - z.avail_out;
      total += static_cast<int64_t>(produced);
      // The size in the package bounds the compressed bytes only, and a small entry can inflate to
      // a huge file. The check stands before the write, so no more than the limit reaches the
      // disk.
      if (total > options_.limits.max_entry_bytes) {
        result = MakeError(ErrorCode::kCorrupt, "compressed entry inflates past the limit");
        break;
      }
      if (produced > 0 && !WriteAll(out, std::string_view(reinterpret_cast<char*>(buf.data()), produced))) {
        result = MakeError(ErrorCode::kIo, Errno("cannot write", "a restored file"));
      }
    }
    // The loop is left by `break` and not by `return`, so zlib's memory is released on the error
    // paths too.
    inflateEnd(&z);
    if (result) r.Skip(left);  // bytes behind the end of the stream
    return result;
  }

  // Files go first and then the folders from the innermost out, since rmdir() removes only empty
  // folders. A folder that holds something else stays.
  void Undo() {
    for (const Staged& s : staged_) {
      if (s.temp.empty()) continue;
      auto dir = OpenFolder(s.place, false);
      if (dir) (void)unlinkat(dir->get(), s.temp.c_str(), 0);
    }
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) (void)rmdir(it->c_str());
  }

  std::vector<std::vector<std::string>> roots_;
  const RestoreOptions& options_;
  std::vector<Staged> staged_;
  std::vector<std::string> made_;
  std::unordered_set<std::string> staged_files_, folders_;  // root index + "/" + parts
  std::unordered_map<dev_t, size_t> file_systems_;          // device -> a staged entry on it
};

// Copies all of `in` (from its start) to the start of `out`: the byte
// count, or -1 on an error (errno set). Blocks of kCopyBlock at most pass
// through memory when the kernel cannot copy between the two files.
int64_t CopyWhole(int in, int out) {
  // `done` is both the count and the offset in the two files. Explicit offsets leave the file
  // positions alone, so the change from the kernel copy to the buffer can happen midway and
  // continues at the same byte.
  int64_t done = 0;
  std::vector<char> buffer;
  bool kernel = true;
  while (true) {
    ssize_t got;
    if (kernel) {
      off_t from = static_cast<off_t>(done), to = static_cast<off_t>(done);
      // Asks for up to 1 GiB per call, but the kernel may copy less, so the loop goes on until a
      // call returns 0, the end of the input.
      got = copy_file_range(in, &from, out, &to, size_t{1} << 30, 0);
      // These errors say that the kernel cannot copy between this pair of files. The same offset
      // is then tried again with pread and a buffer, which is allocated only in this case.
      if (got < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
        kernel = false;
        continue;
      }
    } else {
      if (buffer.empty()) buffer.resize(kCopyBlock);
      got = pread(in, buffer.data(), buffer.size(), static_cast<off_t>(done));
      if (got > 0 && !WriteAt(out, buffer.data(), static_cast<size_t>(got), done)) return -1;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) return done;
    done += got;
  }
}

}  // namespace

// --- writing ---------------------------------------------------------------

Result<PackageWriter> PackageWriter::Open(std::string_view path, uint8_t zlib, bool keep_existing) {
  if (path.empty()) return MakeError(ErrorCode::kInvalidArgument, "no package path");
  PackageWriter w;
  w.target_ = NativePath(path);
  w.zlib_ = zlib != 0;
  struct stat st {};
  // Remembers which file the old package is, so AddFile can leave it out when the package lies
  // inside the folder being packed.
  if (stat(w.target_.c_str(), &st) == 0) {
    w.have_target_ = true;
    w.target_dev_ = st.st_dev;
    w.target_ino_ = st.st_ino;
  }
  UniqueFd old;
  if (keep_existing) {
    // Listing walks all entries, so a damaged package is refused before anything is appended. The
    // form must match as well: one header describes the whole package, and new entries are written
    // with names of variable length.
    auto listing = PackageList(path);
    if (!listing) return listing.error();
    if (!listing->has_header || listing->version < 2 || (listing->flag != 0) != w.zlib_) {
      return MakeError(ErrorCode::kInvalidArgument, "cannot append: package has another form: " + w.target_);
    }
    old.reset(::open(w.target_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!old) return MakeError(ErrorCode::kNotFound, Errno("cannot open", w.target_));
  }
  const size_t slash = w.target_.rfind('/');
  // The temporary file goes into the target's own folder, so the final rename stays on one file
  // system and replaces the target in one step.
  const std::string folder = slash == std::string::npos ? std::string() : w.target_.substr(0, slash + 1);
  for (int attempt = 0; attempt < 8 && w.fd_ < 0; ++attempt) {
    w.temp_ = folder + TempName();
    w.fd_ = ::open(w.temp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (w.fd_ < 0 && errno != EEXIST) break;
  }
  if (w.fd_ < 0) return MakeError(ErrorCode::kIo, Errno("cannot create a package in", folder.empty() ? "." : folder));
  (void)fchmod(w.fd_, 0600);
  if (fstat(w.fd_, &st) == 0) {
    w.own_dev_ = st.st_dev;
    w.own_ino_ = st.st_ino;
  }
  if (keep_existing) {
    // The old package is copied in pieces (in the kernel where it can), so
    // an append needs the same memory whatever the package's size.
    const int64_t copied = CopyWhole(old.get(), w.fd_);
    if (copied < 0) {
      w.Discard();
      return MakeError(ErrorCode::kIo, Errno("cannot copy", w.target_));
    }
    w.end_ = copied;
  } else {
    // The header is the magic at 0, the length 5 at 4, the compression flag at 8 and the version
    // at 9. The length counts the flag and the four version bytes.
    unsigned char header[kPackageHeaderSize];
    std::memcpy(header, kPackageMagic, 4);
    PutLE32(header + 4, 5);
    header[8] = zlib;
    PutLE32(header + 9, kPackageVersion);
    if (!WriteAt(w.fd_, header, sizeof header, 0)) {
      w.Discard();
      return MakeError(ErrorCode::kIo, Errno("cannot write", w.temp_));
    }
    w.end_ = kPackageHeaderSize;
  }
  return w;
}

// Taking the descriptor and leaving -1 behind makes the moved-from object's Discard do nothing, so
// the temporary file is deleted or committed by one owner only.
PackageWriter::PackageWriter(PackageWriter&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      zlib_(o.zlib_),
      target_(std::move(o.target_)),
      temp_(std::move(o.temp_)),
      own_dev_(o.own_dev_),
      own_ino_(o.own_ino_),
      target_dev_(o.target_dev_),
      target_ino_(o.target_ino_),
      have_target_(o.have_target_),
      end_(o.end_),
      entries_(o.entries_) {}

PackageWriter::~PackageWriter() { Discard(); }

void PackageWriter::Discard() {
  // A negative descriptor marks a finished or moved-from writer. The destructor can therefore call
  // this after Commit as well.
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  ::unlink(temp_.c_str());
}

Status PackageWriter::Commit() {
  if (fd_ < 0) return MakeError(ErrorCode::kInvalidArgument, "package already finished");
  // Cuts the file back to the end of the last complete entry and flushes it before the rename, so
  // the target's name does not come to stand for data that is not on disk yet.
  const bool synced = ftruncate(fd_, end_) == 0 && fsync(fd_) == 0;
  const int err = errno;
  const bool closed = ::close(fd_) == 0;
  fd_ = -1;
  if (!synced || !closed || rename(temp_.c_str(), target_.c_str()) != 0) {
    if (synced && closed) errno = err;
    Status s = MakeError(ErrorCode::kIo, Errno("cannot write", target_));
    ::unlink(temp_.c_str());
    return s;
  }
  return {};
}

// Appends one entry at end_. A file that cannot be opened or read is left out and counts as
// success; kInvalidArgument reports a file the format cannot hold; other errors mean that the
// package could not be written.
Status PackageWriter::AddFile(const std::string& native_file, const std::string& name) {
  UniqueFd in(::open(native_file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!in) return {};  // a file that cannot be opened is left out
  struct stat st {};
  if (fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  // Device and inode identify a file under any path or link. Without this test the package would
  // try to contain itself or its older state.
  if ((st.st_dev == own_dev_ && st.st_ino == own_ino_) ||
      (have_target_ && st.st_dev == target_dev_ && st.st_ino == target_ino_)) {
    return {};
  }
  // The length is stored in one byte, so a longer name could not be written.
  if (name.size() > kMaxPackageName) {
    return MakeError(ErrorCode::kInvalidArgument, "entry name over 255 bytes: " + name);
  }
  if (st.st_size > kMaxPackageEntryBytes) {
    return MakeError(ErrorCode::kInvalidArgument, "file over 2 GiB: " + native_file);
  }
  const int64_t start = end_;
  std::string head(1, static_cast<char>(name.size()));
  head += name;
  // Holds the place of the size, which for compressed data is known only at the end. For a 5-byte
  // name at offset 100 the size stands at 106 and the data starts at 110.
  head.append(4, '\0');
  const int64_t size_at = start + 1 + static_cast<int64_t>(name.size());
  int64_t pos = start + static_cast<int64_t>(head.size());
  std::vector<unsigned char> buf(kCopyBlock);
  // Abandons the entry: the package is cut back to where it began.
  auto abandon = [&](std::optional<Error> report) -> Status {
    // end_ has not moved yet, so cutting at `start` restores the state before the entry. Without
    // an error to report, the file is just left out.
    if (ftruncate(fd_, start) != 0) return MakeError(ErrorCode::kIo, Errno("cannot write", temp_));
    if (report) return *report;
    return {};
  };
  if (!WriteAt(fd_, head.data(), head.size(), start))
    return abandon(MakeError(ErrorCode::kIo, Errno("cannot write", temp_)));
  int64_t stored = 0;
  if (!zlib_) {
    int64_t left = st.st_size;
    while (left > 0) {
      // Reads no more than the size seen at the start, so a file that grows meanwhile gives a
      // consistent entry. One that shrinks returns 0 too early and is left out.
      const ssize_t n = ::read(in.get(), buf.data(), static_cast<size_t>(std::min<int64_t>(left, kCopyBlock)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return abandon(std::nullopt);  // the file shrank or failed: left out
      if (!WriteAt(fd_, buf.data(), static_cast<size_t>(n), pos)) {
        return abandon(MakeError(ErrorCode::kIo, Errno("cannot write", temp_)));
      }
      pos += n;
      left -= n;
    }
    stored = st.st_size;
  } else {
    z_stream z{};
    if (deflateInit(&z, kZlibLevel) != Z_OK) return abandon(std::nullopt);
    std::vector<unsigned char> out(kCopyBlock);
    int64_t left = st.st_size;
    bool failed = false;
    std::optional<Error> report;
    int flush = Z_NO_FLUSH;
    int rc = Z_OK;
    while (rc != Z_STREAM_END && !failed) {
      // Loads input only when zlib has used up the last block. Once the file is read, the flush
      // mode changes to Z_FINISH and stays there, and the loop repeats until zlib has handed out
      // all its output. An empty file goes straight to Z_FINISH and still yields a short stream,
      // so its stored size is not 0.
      if (z.avail_in == 0 && flush == Z_NO_FLUSH) {
        if (left == 0) {
          flush = Z_FINISH;
        } else {
          const ssize_t n = ::read(in.get(), buf.data(), static_cast<size_t>(std::min<int64_t>(left, kCopyBlock)));
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) {
            failed = true;
            break;
          }
          left -= n;
          z.next_in = buf.data();
          z.avail_in = static_cast<uInt>(n);
        }
      }
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) {
        failed = true;
        break;
      }
      const size_t produced = out.size() - z.avail_out;
      if (produced > 0) {
        if (!WriteAt(fd_, out.data(), produced, pos)) {
          failed = true;
          report = MakeError(ErrorCode::kIo, Errno("cannot write", temp_));
          break;
        }
        pos += static_cast<int64_t>(produced);
      }
    }
    stored = static_cast<int64_t>(z.total_out);
    deflateEnd(&z);
    if (failed) return abandon(report);
    // Checked again because data that does not compress can come out slightly larger than the
    // file.
    if (stored > kMaxPackageEntryBytes) {
      return abandon(MakeError(ErrorCode::kInvalidArgument, "compressed file over 2 GiB: " + native_file));
    }
  }
  unsigned char size_bytes[4];
  PutLE32(size_bytes, static_cast<int32_t>(stored));
  // The real size replaces the four zero bytes once the data is complete. Moving end_ afterwards
  // is what makes the entry part of the package.
  if (!WriteAt(fd_, size_bytes, 4, size_at)) return abandon(MakeError(ErrorCode::kIo, Errno("cannot write", temp_)));
  end_ = pos;
  ++entries_;
  return {};
}

Status PackageWriter::WalkFolder(const std::string& native_folder, const std::string& sub, const std::string& prefix,
                                 const std::vector<std::string>& masks, bool recursive,
                                 std::optional<Error>& reported) {
  // `sub` is empty or ends in "\", as it also serves as the middle of entry names. The last
  // character is removed before conversion: "a\b\" below /src gives /src/a/b.
  const std::string here = native_folder + (sub.empty() ? "" : "/" + NativePath(sub.substr(0, sub.size() - 1)));
  DIR* d = opendir(here.c_str());
  if (d == nullptr) return {};  // a folder that cannot be read adds nothing
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  // Belongs to `d` and is closed by closedir(), so the folder has to stay open until the loop is
  // done.
  const int dfd = dirfd(d);
  // readdir() gives no particular order. Sorting by bytes makes the order of entries repeatable.
  std::sort(names.begin(), names.end());
  Status result;
  for (const std::string& n : names) {
    struct stat st {};
    if (fstatat(dfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // The first status describes the link, the second its target. A link to a regular file passes
    // and is packed as that file's content; a dangling one is skipped.
    if (S_ISLNK(st.st_mode) && (fstatat(dfd, n.c_str(), &st, 0) != 0 || S_ISDIR(st.st_mode))) {
      continue;  // links to folders are not entered (they may loop)
    }
    if (S_ISDIR(st.st_mode)) {
      if (!recursive) continue;
      // Folders are entered without a look at the masks, which apply to file names only.
      result = WalkFolder(native_folder, sub + n + "\\", prefix, masks, recursive, reported);
      if (!result) break;
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    const std::string lower = LowerAscii(n);
    // The masks were lower-cased by LowerItems and are matched against the bare name, not the path
    // below the source.
    if (std::any_of(masks.begin(), masks.end(), [&](const std::string& m) { return MatchWildcard(lower, m); })) {
      continue;
    }
    Status s = AddFile(here + "/" + n, prefix + sub + n);
    if (!s) {
      // A name that is too long or a file that is too big does not stop the walk. The first such
      // error is kept in `reported` and returned by Add after the other files were packed.
      if (s.error().code != ErrorCode::kInvalidArgument) {
        result = s;
        break;
      }
      if (!reported) reported = s.error();
    }
  }
  closedir(d);
  return result;
}

Status PackageWriter::Add(std::string_view source, std::string_view prefix, std::string_view skip_list,
                          bool recursive) {
  if (fd_ < 0) return MakeError(ErrorCode::kInvalidArgument, "package already finished");
  std::string native = NativePath(source);
  while (native.size() > 1 && native.back() == '/') native.pop_back();
  struct stat st {};
  // A source that does not exist adds nothing and is not an error.
  if (native.empty() || stat(native.c_str(), &st) != 0) return {};
  const std::string pre(prefix);
  if (S_ISDIR(st.st_mode)) {
    std::optional<Error> reported;
    Status s = WalkFolder(native, "", pre, LowerItems(skip_list), recursive, reported);
    if (!s) return s;
    if (reported) return *reported;
    return {};
  }
  const size_t slash = native.rfind('/');
  // A single file is stored under the prefix and its last path component. The skip list is not
  // consulted for it.
  return AddFile(native, pre + (slash == std::string::npos ? native : native.substr(slash + 1)));
}

Status PackageAdd(std::string_view package_file, std::string_view source, bool append, std::string_view prefix,
                  uint8_t zlib, std::string_view skip_list, bool recursive) {
  if (package_file.empty() || source.empty()) return MakeError(ErrorCode::kInvalidArgument, "empty path");
  uint8_t flag = zlib;
  if (append) {
    auto listing = PackageList(package_file);
    if (!listing) return listing.error();
    // The flag already stored in the package is used. Only zero or non-zero has to agree with the
    // argument, so 1 and 2 count as the same form.
    flag = listing->flag;
    if ((flag != 0) != (zlib != 0)) {
      return MakeError(ErrorCode::kInvalidArgument, "cannot append: the package's compression flag differs");
    }
  }
  auto writer = PackageWriter::Open(package_file, flag, append);
  if (!writer) return writer.error();
  Status added = writer->Add(source, prefix, skip_list, recursive);
  // kInvalidArgument still leads to Commit, so the package holds the files that could be stored
  // and the caller gets the error afterwards. With other errors the writer is destroyed
  // uncommitted and the old package stays.
  if (!added && added.error().code != ErrorCode::kInvalidArgument) return added;
  if (Status s = writer->Commit(); !s) return s;
  return added;
}

// --- reading ---------------------------------------------------------------

Result<PackageListing> PackageList(std::string_view package_file, int64_t file_seek) {
  auto opened = OpenPackage(package_file);
  if (!opened) return opened.error();
  auto& [fd, size] = *opened;
  // An offset outside the file is moved to the nearest end: -1 reads from the start, and one past
  // the end gives an empty listing.
  const int64_t start = std::clamp<int64_t>(file_seek, 0, size);
  Reader r(fd.get(), start, size);
  auto header = ReadHeader(r, start);
  if (!header) return header.error();
  PackageListing listing;
  listing.has_header = header->has_header;
  listing.flag = header->flag;
  listing.version = header->version;
  while (!r.at_end()) {
    auto frame = ReadFrame(r, *header);
    if (!frame) return frame.error();
    if (frame->end) break;
    // The recorded offset is where the entry's data begins, counted from the start of the file
    // even when file_seek is not 0.
    listing.entries.push_back({frame->name, r.pos(), frame->size});
    r.Skip(frame->size);
  }
  return listing;
}

Result<RestoreReport> PackageRestore(std::string_view package_file, std::string_view directory,
                                     const RestoreOptions& options) {
  if (package_file.empty() || directory.empty()) return MakeError(ErrorCode::kInvalidArgument, "empty path");
  auto opened = OpenPackage(package_file);
  if (!opened) return opened.error();
  auto& [fd, size] = *opened;

  const std::vector<std::string> base = AbsoluteComponents(NativePath(directory));
  // The restore folder is root 0, and the extra roots follow in the order given.
  std::vector<std::vector<std::string>> roots{base};
  for (const std::string& extra : options.extra_roots) roots.push_back(AbsoluteComponents(NativePath(extra)));
  const std::vector<std::string> files = LowerItems(options.files_list);
  // Kept as one string because names are searched with a ";" on both sides. ";a.cfg;b.cfg;" names
  // both files, while "a.cfg;b.cfg" names neither.
  const std::string keep = LowerAscii(options.keep_list);

  const int64_t start = std::clamp<int64_t>(options.file_seek, 0, size);
  Reader r(fd.get(), start, size);
  auto header = ReadHeader(r, start);
  if (!header) return header.error();

  // From here on, a return before the end of Commit removes the staged files through the
  // destructor.
  Restorer work(roots, options);
  // The restore folder exists afterwards even for an empty package.
  const std::string folder = JoinNative(base, 0, base.size());
  if (!FolderExists(folder)) {
    if (!ForceDirectories(folder)) return MakeError(ErrorCode::kIo, Errno("cannot create", folder));
    (void)chmod(folder.c_str(), kRestoredFolderMode);
  }

  RestoreReport report;
  while (!r.at_end()) {
    auto frame = ReadFrame(r, *header);
    if (!frame) return frame.error();
    if (frame->end) break;
    // Done before the filters, so one bad name fails the whole restore even if that entry would
    // have been skipped.
    auto place = Place(base, roots, frame->name);
    if (!place) return place.error();
    const std::string lower = LowerAscii(frame->name);
    bool write = true;
    // Without overwriting, an existing file stays: always with an empty
    // keep list, else when the list names it between two ";".
    if (!options.overwrite && work.TargetExists(*place)) {
      write = !keep.empty() && keep.find(";" + lower + ";") == std::string::npos;
    }
    // An empty file list means no restriction. Otherwise the full entry name must be in the list,
    // compared in lower case.
    if (write && !files.empty()) write = std::find(files.begin(), files.end(), lower) != files.end();
    if (write && std::any_of(options.skip_names.begin(), options.skip_names.end(),
                             [&](const std::string& n) { return LowerAscii(n) == lower; })) {
      write = false;
    }
    // A compressed entry of size 0 is a file the writer could not compress:
    // it never replaces an existing file.
    if (write && header->flag != 0 && frame->size == 0 && work.TargetExists(*place)) write = false;
    if (!write) {
      // The data of a skipped entry must be passed over, or the next frame would be read from the
      // middle of it.
      r.Skip(frame->size);
      ++report.skipped;
      continue;
    }
    // Limits the stored size. For compressed entries Inflate applies the same limit again to the
    // bytes produced.
    if (frame->size > options.limits.max_entry_bytes) {
      return MakeError(ErrorCode::kCorrupt, "entry over the size limit: " + frame->name);
    }
    // An entry of size 0 holds no zlib stream even in a compressed package, so it goes through
    // Copy and gives an empty file.
    const bool inflate = header->flag != 0 && frame->size > 0;
    if (Status s = work.Stage(*place, r, frame->size, inflate); !s) return s.error();
    ++report.written;
  }
  // Targets are replaced only now, after the last entry was read and staged, so a damaged package
  // changes no existing file.
  if (Status s = work.Commit(); !s) return s.error();
  return report;
}

}  // namespace base
