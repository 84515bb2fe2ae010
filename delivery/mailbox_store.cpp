// mailbox_store.cpp - the two message file forms and the mailbox store.
#include "delivery/mailbox_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "base/ascii.h"
#include "base/date_time.h"
#include "base/files/atomic_file.h"
#include "base/files/fd_io.h"
#include "base/files/file_unit.h"
#include "base/files/paths.h"
#include "base/files/system_unit.h"
#include "base/string_unit.h"
#include "base/text/message_header.h"
#include "delivery/delivery_work.h"
#include "delivery/neighbours.h"
#include "delivery/settings.h"
#include "delivery/store_services.h"
#include "delivery/templates.h"
#include "store/accounts/account_file.h"
#include "store/accounts/mailbox_names.h"
#include "store/accounts/mailbox_size.h"
#include "store/accounts/quotas.h"
#include "store/accounts/shared_folders.h"
#include "store/config/config.h"
#include "store/config/config_text.h"
#include "store/log/log.h"
#include "store/neighbours.h"

namespace delivery {

namespace {

constexpr int32_t kIdArchive = 153;
constexpr int32_t kIdArchiveFolder = 154;
constexpr int32_t kIdWholeReports = 265;
constexpr std::string_view kFlatEnd = "\r\n.\r\n";
constexpr std::string_view kImapExtension = ".imap";
constexpr std::string_view kFlatExtension = ".tmp";
// Subfolders deeper than this are not converted (each level holds one open
// folder during the walk).
constexpr int kMaxConvertDepth = 64;
// A name clash takes "_1" up to this before the conversion of a file gives up.
constexpr int kMaxFreeNameTries = 10000;

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

void Log(std::string_view text) { store::WriteLog(static_cast<uint32_t>(::gettid()), 0, "SYSTEM", text, 1); }

std::string WithSeparator(std::string_view folder) {
  std::string f(folder);
  if (!f.empty() && !IsSeparator(f.back())) f += f.find('\\') != std::string::npos ? '\\' : '/';
  return f;
}

std::string FileNamePart(std::string_view path) {
  size_t slash = path.find_last_of("\\/");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool ReadRetry(int fd, char* buf, size_t size, ssize_t& got) {
  for (;;) {
    got = ::read(fd, buf, size);
    if (got >= 0) return true;
    if (errno != EINTR) return false;
  }
}

// Copies the `limit` bytes of a flat message from the current offset of
// `in` (its start) to `out` after the bytes `head` (written with the first
// block), dropping the "." that begins a line: the first byte and every
// byte after a line feed. A first line that the flat form stuffed ("..x")
// is unstuffed like every other line, so CopyStuffed gives the flat form
// back byte for byte. The bytes written; nullopt on a failure.
std::optional<uint64_t> CopyUnstuffed(int in, int out, uint64_t limit, std::string_view head = {}) {
  bool after_lf = true;
  std::string block(static_cast<size_t>(std::min<uint64_t>(limit, kMessageBlockSize)), '\0');
  std::string kept(head);
  kept.reserve(head.size() + block.size());
  uint64_t written = 0;
  do {
    ssize_t got = 0;
    if (limit > 0) {
      if (!ReadRetry(in, block.data(), std::min<uint64_t>(limit, block.size()), got)) return std::nullopt;
      if (got == 0) return std::nullopt;  // the file shrank under us
    }
    limit -= static_cast<uint64_t>(got);
    // Line by line: a "." that starts a line is dropped, the rest of the
    // line up to and with its LF is kept as it is.
    const char* at = block.data();
    const char* const end = at + got;
    while (at < end) {
      if (after_lf && *at == '.') {
        after_lf = false;
        ++at;
        continue;
      }
      const char* lf = static_cast<const char*>(std::memchr(at, '\n', static_cast<size_t>(end - at)));
      const char* next = lf != nullptr ? lf + 1 : end;
      kept.append(at, static_cast<size_t>(next - at));
      after_lf = lf != nullptr;
      at = next;
    }
    if (!base::WriteAll(out, kept)) return std::nullopt;
    written += kept.size();
    kept.clear();
  } while (limit > 0);
  return written;
}

// Copies `in` (from its current offset to its end) to `out`, putting a
// second "." in front of every line that begins with "."; the first byte
// starts a line. Then writes the flat form's end.
bool CopyStuffed(int in, int out) {
  std::string block(kMessageBlockSize, '\0');
  std::string kept;
  kept.reserve(kMessageBlockSize + kMessageBlockSize / 2);
  bool line_start = true;
  for (;;) {
    ssize_t got = 0;
    if (!ReadRetry(in, block.data(), block.size(), got)) return false;
    if (got == 0) break;
    kept.clear();
    for (ssize_t i = 0; i < got; ++i) {
      const char c = block[static_cast<size_t>(i)];
      if (c == '.' && line_start) kept.push_back('.');
      kept.push_back(c);
      line_start = c == '\n';
    }
    if (!base::WriteAll(out, kept)) return false;
  }
  return base::WriteAll(out, kFlatEnd);
}

// The number of bytes of the flat file `fd` (size `size`) that carry the
// message: all but a final "\r\n.\r\n", which is left out only when the
// file ends with it.
bool FlatBodyLength(int fd, uint64_t size, uint64_t& length) {
  length = size;
  if (size < kFlatEnd.size()) return true;
  char tail[5];
  ssize_t got = base::ReadAt(fd, std::as_writable_bytes(std::span<char>(tail, 5)),
                             static_cast<off_t>(size - kFlatEnd.size()));
  if (got < 0) return false;
  if (got == 5 && std::string_view(tail, 5) == kFlatEnd) length = size - kFlatEnd.size();
  return true;
}

// A file written whole before it gets its name: the content goes to an
// unnamed file of the target folder (or, where the file system has none, a
// hidden temporary name removed again at once), is flushed, and is then
// linked in under a name that must not exist yet. A kill at any moment
// leaves either no file under that name or the complete one.
class NewFile {
 public:
  // Opens the file in native `folder`; valid() tells whether it worked.
  explicit NewFile(const std::string& folder) : NewFile(AT_FDCWD, folder) {}
  // Opens the file in the open folder `dir` (not owned: it stays open while
  // the file lives); the name is given relative to it, so no path is
  // looked up again.
  explicit NewFile(int dir) : NewFile(dir, ".") {}
  ~NewFile() {
    if (!temp_.empty()) ::unlinkat(dir_, temp_.c_str(), 0);
  }
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  bool valid() const { return static_cast<bool>(fd_); }
  int fd() const { return fd_.get(); }
  // Flushes what was written; false on failure.
  bool Finish() { return ::fsync(fd_.get()) == 0; }
  // Links the finished file in as `path` (any form; in an open folder, its
  // last component). 1: done; 0: `path` exists (nothing changed, another
  // name may be tried); -1: failure. The caller flushes the folder
  // (Publish) once it holds no lock.
  int Link(const std::string& path) const {
    std::string target = base::NativePath(path);
    if (dir_ != AT_FDCWD) target = target.substr(target.rfind('/') + 1);
    int rc;
    if (temp_.empty()) {
      rc = LinkUnnamed(target);
    } else {
      rc = ::linkat(dir_, temp_.c_str(), dir_, target.c_str(), 0);
    }
    if (rc == 0) return 1;
    return errno == EEXIST ? 0 : -1;
  }

 private:
  // Gives the unnamed file the name `target` in dir_ (linkat's result).
  // The descriptor itself (an empty path) spares the walk of a /proc path,
  // but the kernel allows it only to a process that may read any folder
  // (CAP_DAC_READ_SEARCH) and refuses it to others as ENOENT; the /proc
  // form needs no such right. A refusal that the /proc form does not share
  // sends every later link of the process that way.
  int LinkUnnamed(const std::string& target) const {
    static std::atomic<bool> by_descriptor{true};
    if (by_descriptor.load(std::memory_order_relaxed)) {
      if (::linkat(fd_.get(), "", dir_, target.c_str(), AT_EMPTY_PATH) == 0) return 0;
      if (errno != ENOENT) return -1;
    }
    const std::string proc = "/proc/self/fd/" + std::to_string(fd_.get());
    const int rc = ::linkat(AT_FDCWD, proc.c_str(), dir_, target.c_str(), AT_SYMLINK_FOLLOW);
    if (rc == 0 || errno == EEXIST) by_descriptor.store(false, std::memory_order_relaxed);
    return rc;
  }

  NewFile(int dir, const std::string& folder) : dir_(dir) {
    fd_.reset(::openat(dir, folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (fd_) return;
    // Named as base::ReplaceFile names its temporaries (".NAME.PID.XXXXXX"),
    // so the sweep after a kill knows it by its gone writer; 0600, the
    // mode of every message file.
    const std::string prefix = (dir == AT_FDCWD ? folder + "/" : std::string()) + ".new." + std::to_string(::getpid());
    static std::atomic<uint32_t> serial{0};
    for (int attempt = 0; attempt < 16 && !fd_; ++attempt) {
      char suffix[16];
      std::snprintf(suffix, sizeof suffix, ".%06X", (serial.fetch_add(1) * 2654435761u + attempt) & 0xFFFFFF);
      std::string name = prefix + suffix;
      fd_.reset(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (fd_ && ::fchmod(fd_.get(), 0600) == 0) {
        temp_ = std::move(name);
      } else if (fd_) {
        ::unlinkat(dir, name.c_str(), 0);
        fd_.reset();
      } else if (errno != EEXIST) {
        break;
      }
    }
  }

  int dir_;
  base::UniqueFd fd_;
  std::string temp_;  // relative to dir_
};

std::string NativeFolderOf(const std::string& path) {
  const std::string native = base::NativePath(path);
  size_t slash = native.rfind('/');
  return slash == std::string::npos ? "." : native.substr(0, slash == 0 ? 1 : slash);
}

// Flushes the folder of the file just linked in as `path`, so that its
// name, too, survives a crash before success is answered. True when
// flushed; otherwise the name is taken away again (the message was not
// stored) and false.
bool Publish(const std::string& path) {
  if (base::FlushFolder(NativeFolderOf(path))) return true;
  ::unlink(base::NativePath(path).c_str());
  return false;
}

// Whether a file of this name counts as a message for the mailbox quota.
bool IsQuotaMessageName(std::string_view path) {
  const size_t slash = path.find_last_of("\\/");
  return store::IsMessageFileName(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Where a store goes: the folder open as `dir` (or AT_FDCWD: by its path),
// `below` the mailbox folder open as `mailbox` (or -1: not known).
struct OpenPlace {
  int dir = AT_FDCWD;
  int mailbox = -1;
  std::string_view below;
};

// Writes a new file with `write` and links it in under a unique name of
// `folder` (store::UniqueFileNameFor) ending with `extension`; with
// `place.dir` (the folder, open) every step goes through that descriptor
// and no path below it is looked up again, and with `place.mailbox` the
// mailbox's figure is looked for beneath it only. The name; "" on failure
// (nothing is then left).
std::string WriteUniqueFile(const std::string& folder, const std::string& extension,
                            const std::function<std::optional<uint64_t>(int)>& write, const OpenPlace& place = {}) {
  const int dir = place.dir;
  const std::string native =
      base::NativePath(IsSeparator(folder.back()) ? folder.substr(0, folder.size() - 1) : folder);
  NewFile file = dir == AT_FDCWD ? NewFile(native) : NewFile(dir);
  if (!file.valid()) return {};
  // The new file holds exactly what was written.
  const std::optional<uint64_t> size = write(file.fd());
  if (!size || !file.Finish()) return {};
  // The mailbox's running figure follows the store (mailbox_size.h).
  std::optional<store::MailboxChange> change;
  if (place.mailbox >= 0) {
    change.emplace(place.mailbox, place.below, dir);
  } else {
    change.emplace(folder, dir == AT_FDCWD ? -1 : dir);
  }
  auto name = store::UniqueFileNameFor(
      folder, extension, [&](const std::string& n) { return file.Link(n); }, dir == AT_FDCWD);
  if (!name) return std::string();
  if (*size <= static_cast<uint64_t>(INT64_MAX) && IsQuotaMessageName(*name)) {
    change->Stored(static_cast<int64_t>(*size));
  } else {
    change->Changed();
  }
  // Flushed after the figure's hold is let go: other deliveries into the
  // mailbox do not wait for this one's disk.
  if (dir == AT_FDCWD) return Publish(*name) ? *name : std::string();
  if (::fsync(dir) == 0) return *name;
  const std::string leaf = base::NativePath(*name);
  ::unlinkat(dir, leaf.substr(leaf.rfind('/') + 1).c_str(), 0);
  return std::string();
}

// Writes a new file `name` in the open folder `dir` with `write` (NewFile),
// never replacing an existing entry, and flushes the folder. 1: written;
// 0: `name` exists (nothing written); -1: failure.
int WriteNewFileAt(int dir, const std::string& name, const std::function<bool(int)>& write) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return 0;
  NewFile file(dir);
  if (!file.valid() || !write(file.fd()) || !file.Finish()) return -1;
  const int linked = file.Link(name);
  if (linked == 1 && ::fsync(dir) != 0) {
    ::unlinkat(dir, name.c_str(), 0);
    return -1;
  }
  return linked;
}

// WriteNewFileAt `stem` + `suffix`, or the next free name `stem` + "_N" +
// `suffix`. The name written; "" on failure.
std::string WriteFreeFileAt(int dir, const std::string& stem, const std::string& suffix,
                            const std::function<bool(int)>& write) {
  for (int n = 0; n < kMaxFreeNameTries; ++n) {
    std::string candidate = stem + (n == 0 ? "" : "_" + std::to_string(n)) + suffix;
    const int r = WriteNewFileAt(dir, candidate, write);
    if (r == 1) return candidate;
    if (r < 0) return {};
  }
  return {};
}

// Moves the file `name` of the open folder `from` into the open folder
// `to` under its name, or the next free name there; never replaces an
// entry.
bool MoveToFreeAt(int from, const std::string& name, int to) {
  size_t dot = name.rfind('.');
  std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  for (int n = 0; n < kMaxFreeNameTries; ++n) {
    std::string candidate = stem + (n == 0 ? "" : "_" + std::to_string(n)) + ext;
    if (::renameat2(from, name.c_str(), to, candidate.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
      // A file system without RENAME_NOREPLACE: a hard link never replaces
      // either.
      if (::linkat(from, name.c_str(), to, candidate.c_str(), 0) == 0) return ::unlinkat(from, name.c_str(), 0) == 0;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

// The names of the regular files (or, with `folders`, the folders) of the
// open folder `dir`; symbolic links are neither.
std::vector<std::string> EntriesAt(int dir, bool folders) {
  std::vector<std::string> out;
  const int dup = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return out;
  DIR* stream = ::fdopendir(dup);
  if (stream == nullptr) {
    ::close(dup);
    return out;
  }
  ::rewinddir(stream);  // the copy shares the folder's offset with `dir`: from the start
  while (dirent* e = ::readdir(stream)) {
    std::string_view n(e->d_name);
    if (n == "." || n == "..") continue;
    struct stat st {};
    if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (folders ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) out.emplace_back(n);
  }
  ::closedir(stream);
  return out;
}

// The regular files of the open folder `dir` whose names end with `extension`.
std::vector<std::string> FilesWithExtensionAt(int dir, std::string_view extension) {
  std::vector<std::string> out;
  for (std::string& n : EntriesAt(dir, false)) {
    if (n.size() > extension.size() && std::string_view(n).substr(n.size() - extension.size()) == extension) {
      out.push_back(std::move(n));
    }
  }
  return out;
}

// Converts the file `name` of the open folder `dir`; true when its
// replacement was written (the old file is then deleted).
bool ConvertFileAt(int dir, const std::string& name, bool to_flat) {
  std::string stem = name.substr(0, name.rfind('.'));
  size_t dash = stem.rfind('-');
  if (dash != std::string::npos) stem.erase(dash);
  base::UniqueFd in(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) return false;
  struct stat st {};
  if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::string written;
  if (to_flat) {
    if (st.st_size < static_cast<off_t>(kFlagsLineSize)) return false;
    written = WriteFreeFileAt(dir, stem, std::string(kFlatExtension), [&](int out) {
      return ::lseek(in.get(), static_cast<off_t>(kFlagsLineSize), SEEK_SET) >= 0 && CopyStuffed(in.get(), out);
    });
  } else {
    const std::string flags = FlagsText(base::DateTimeToDos(base::DateTimeFromUnixLocal(st.st_mtim.tv_sec)));
    uint64_t length = 0;
    if (!FlatBodyLength(in.get(), static_cast<uint64_t>(st.st_size), length)) return false;
    written = WriteFreeFileAt(dir, stem, "-" + flags + std::string(kImapExtension), [&](int out) {
      return ::lseek(in.get(), 0, SEEK_SET) == 0 && CopyUnstuffed(in.get(), out, length, flags + "\r\n");
    });
  }
  if (written.empty()) return false;
  return ::unlinkat(dir, name.c_str(), 0) == 0;
}

// Converts the old-form files of the open folder `dir` (and, with
// `all_folders`, of its subfolders, opened without following a link; not
// those whose name begins with "." or "~", except the spam folder). Returns
// true when an old-form file was found; stops at the first with
// `check_only`.
bool ConvertFolderTreeAt(int dir, bool to_flat, bool check_only, bool all_folders, int depth) {
  bool found = false;
  for (const std::string& file : FilesWithExtensionAt(dir, to_flat ? kImapExtension : kFlatExtension)) {
    found = true;
    if (check_only) return true;
    (void)ConvertFileAt(dir, file, to_flat);
  }
  if (!all_folders || depth >= kMaxConvertDepth) return found;
  for (const std::string& n : EntriesAt(dir, true)) {
    if ((n.front() == '.' || n.front() == '~') && n != kSpamFolderName) continue;
    base::UniqueFd sub(::openat(dir, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub && ConvertFolderTreeAt(sub.get(), to_flat, check_only, all_folders, depth + 1)) {
      found = true;
      if (check_only) return true;
    }
  }
  return found;
}

// The mailbox folder of `account` (stored form, trailing "\"), "" when it
// cannot be named.
std::string MailboxRoot(const store::UserRecord& account) {
  auto root = store::MailboxPath(account.MailboxFolder(), false, "");
  return root ? *root : std::string();
}

// The native folder `folder` of the mail folder split into the mailbox
// folder that holds it - the first two levels below the mail folder (the
// domain's folder and the mailbox's, the administrator's) - and the part
// below that, which its user may change. nullopt outside the mail folder.
std::optional<std::pair<std::string, std::string>> SplitAtMailbox(const std::string& folder) {
  base::Result<std::string> mail = store::MailRoot();
  std::string native = base::NativePath(folder);
  while (native.size() > 1 && native.back() == '/') native.pop_back();
  if (!mail || !base::IsStrictlyInside(*mail, native)) return std::nullopt;
  size_t cut = mail->size() + 1;
  for (int level = 0; level < 2 && cut <= native.size(); ++level) {
    const size_t slash = native.find('/', cut);
    cut = slash == std::string::npos ? native.size() + 1 : slash + 1;
  }
  if (cut > native.size()) return std::make_pair(native, std::string());
  return std::make_pair(native.substr(0, cut - 1), native.substr(cut));
}

// Copies `message_file` after `head` under a new unique name ending with
// `extension` into `folder` (open at `place`). True when the copy is
// complete.
bool CopyMessageInto(std::string_view message_file, const std::string& folder, const OpenPlace& place,
                     std::string_view extension, std::string_view head) {
  base::UniqueFd in(::open(base::NativePath(message_file).c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return false;
  return !WriteUniqueFile(
              folder, std::string(extension),
              [&](int out) -> std::optional<uint64_t> {
                if (!head.empty() && !base::WriteAll(out, head)) return std::nullopt;
                uint64_t written = head.size();
                std::string block(kMessageBlockSize, '\0');
                for (;;) {
                  ssize_t got = 0;
                  if (!ReadRetry(in.get(), block.data(), block.size(), got)) return std::nullopt;
                  if (got == 0) return written;
                  if (!base::WriteAll(out, std::string_view(block.data(), static_cast<size_t>(got)))) {
                    return std::nullopt;
                  }
                  written += static_cast<uint64_t>(got);
                }
              },
              place)
              .empty();
}

}  // namespace

std::string FlagsText(uint32_t dos_time) { return "0000000000000000" + store::IntToHex8(dos_time); }

base::Result<base::UniqueFd> OpenMailboxFolder(std::string_view mailbox, std::string_view below, bool create) {
  base::Result<base::UniqueFd> dir = base::OpenFolderBeneath(mailbox, below, create);
  if (!dir && create && dir.error().code == base::ErrorCode::kNotFound && !base::FolderExists(mailbox) &&
      base::ForceDirectories(mailbox)) {
    dir = base::OpenFolderBeneath(mailbox, below, create);  // a new mailbox
  }
  return dir;
}

const struct stat* MailboxFolder::Status() {
  if (!status && fd) {
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0) status = st;
  }
  return status ? &*status : nullptr;
}

MailboxFolder OpenAccountMailbox(const store::UserRecord& account, bool create) {
  MailboxFolder box;
  box.root = MailboxRoot(account);
  if (box.root.empty()) return box;
  if (base::Result<base::UniqueFd> dir = OpenMailboxFolder(box.root, "", create)) box.fd = std::move(*dir);
  return box;
}

namespace {

// Creates or empties the marker `name` relative to `dir`; a link in its
// place is not followed. A marker that is already an empty file only gets
// the change time the truncating open would give it, which costs the file
// system less than a truncation; where that is not allowed (a marker of
// another owner), it is opened as before.
void TouchMarker(int dir, const char* name) {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
    const timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    if (::utimensat(dir, name, times, AT_SYMLINK_NOFOLLOW) == 0) return;
  }
  const int fd = ::openat(dir, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::close(fd);
}

}  // namespace

void TouchFlagsFile(std::string_view folder) {
  const std::string path = base::NativePath(WithSeparator(folder) + std::string(kFlagsFileName));
  TouchMarker(AT_FDCWD, path.c_str());
}

void TouchFlagsFileAt(int dir) { TouchMarker(dir, std::string(kFlagsFileName).c_str()); }

bool AppendMessageBody(std::string_view dest, std::string_view source) {
  base::UniqueFd out(::open(base::NativePath(dest).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (!out) return false;
  base::UniqueFd in(::open(base::NativePath(source).c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return false;
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return false;
  uint64_t length = 0;
  if (!FlatBodyLength(in.get(), static_cast<uint64_t>(st.st_size), length)) return false;
  return CopyUnstuffed(in.get(), out.get(), length).has_value();
}

bool ImapToTmpFile(std::string_view source, std::string_view dest) {
  base::UniqueFd in(::open(base::NativePath(source).c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return false;
  struct stat st {};
  if (::fstat(in.get(), &st) != 0 || st.st_size < static_cast<off_t>(kFlagsLineSize)) return false;
  return base::ReplaceFileWith(dest, [&](int out) {
           return ::lseek(in.get(), static_cast<off_t>(kFlagsLineSize), SEEK_SET) >= 0 && CopyStuffed(in.get(), out);
         })
      .ok();
}

bool CopyIntoFolder(std::string_view message_file, std::string_view folder, std::string_view extension,
                    std::string_view head) {
  if (!base::ForceDirectories(folder)) return false;
  return CopyMessageInto(message_file, std::string(folder), {}, extension, head);
}

bool CopyIntoMailbox(std::string_view message_file, std::string_view mailbox, std::string_view below,
                     std::string_view extension, std::string_view head, int mailbox_dir) {
  base::Result<base::UniqueFd> root = base::MakeError(base::ErrorCode::kNotFound, "");
  if (mailbox_dir < 0) {
    root = OpenMailboxFolder(mailbox, "", true);
    if (!root) {
      Log("Message for mailbox " + std::string(mailbox) + " not stored: " + root.error().message);
      return false;
    }
    mailbox_dir = root->get();
  }
  base::Result<base::UniqueFd> dir = base::OpenFolderBeneath(mailbox_dir, below, true);
  if (!dir) {
    Log("Message for mailbox " + std::string(mailbox) + " not stored: " + dir.error().message);
    return false;
  }
  std::string folder = WithSeparator(mailbox);
  if (!below.empty()) folder = WithSeparator(folder + std::string(below));
  return CopyMessageInto(message_file, folder, {dir->get(), mailbox_dir, below}, extension, head);
}

bool ArchiveCopy(std::string_view message_file, std::string_view folder) {
  std::string archive = base::Trim(store::SettingText(kIdArchiveFolder));
  if (archive.empty()) return false;
  archive = base::ExpandQuotedDateFormat(archive);
  std::string archive_native = base::NativePath(archive);
  if (!base::IsFullPath(archive)) {
    archive_native = base::NativePath(store::TheConfig().GetFolders().install) + "/" + archive_native;
  }
  while (archive_native.size() > 1 && archive_native.back() == '/') archive_native.pop_back();

  std::string path = base::NativePath(folder);
  std::string relative;
  auto mail_root = store::MailRoot();
  if (mail_root && path.size() > mail_root->size() &&
      base::EqualsNoCase(std::string_view(path).substr(0, mail_root->size()), *mail_root) &&
      path[mail_root->size()] == '/') {
    relative = path.substr(mail_root->size() + 1);
  } else {
    size_t colon = path.find(':');
    if (colon != std::string::npos) path.erase(colon, 1);
    size_t first = path.find_first_not_of('/');
    relative = "special/" + (first == std::string::npos ? std::string() : path.substr(first));
  }
  while (!relative.empty() && relative.back() == '/') relative.pop_back();
  auto target_folder = base::ConfinedPath(archive_native, relative);
  if (!target_folder || !base::ForceDirectories(*target_folder)) return false;
  const std::string name = FileNamePart(message_file);
  size_t dot = name.rfind('.');
  const std::string copy_name = (dot == std::string::npos ? name : name.substr(0, dot)) + std::string(kFlatExtension);
  return base::CopyFileTo(message_file, *target_folder + "/" + copy_name);
}

bool StoreInImapFolder(Connection& conn, std::string_view sender_address, const store::UserRecord& account,
                       bool to_spam, int mailbox_dir, const struct stat* mailbox_status) {
  // Every folder is opened beneath the root of the mailbox it lies in (the
  // account's, or a shared folder's owner's) without following a link
  // below it: the mailbox may be handed to a user, who must not lead a
  // delivery to write elsewhere by planting one.
  const std::string own_root = MailboxRoot(account);
  if (own_root.empty()) return false;
  struct Place {
    std::string root;  // a mailbox folder, stored form, trailing "\"
    std::string path;  // the folder, below `root`
  };
  auto below = [](const Place& p) -> std::optional<std::string> {
    if (p.path.size() < p.root.size() || p.path.compare(0, p.root.size(), p.root) != 0) return std::nullopt;
    return p.path.substr(p.root.size());
  };
  // The folder opened: kNotFound when it is missing, kUnsafePath when a
  // link or a file stands on the way. Its mailbox folder is `target_root`
  // (the account's open one, or one opened here), the folder `target_below`
  // it.
  base::UniqueFd owned_root;
  int target_root = -1;
  std::string target_below;
  auto open = [&](const Place& p, bool create) -> base::Result<base::UniqueFd> {
    const std::optional<std::string> rel = below(p);
    if (!rel) return base::MakeError(base::ErrorCode::kUnsafePath, "not below its mailbox: " + p.path);
    owned_root.reset();
    target_root = mailbox_dir;
    if (p.root != own_root || mailbox_dir < 0) {
      base::Result<base::UniqueFd> root = OpenMailboxFolder(p.root, "", create);
      if (!root) return root.error();
      owned_root = std::move(*root);
      target_root = owned_root.get();
    }
    target_below = *rel;
    return base::OpenFolderBeneath(target_root, *rel, create);
  };

  const std::string folder_text = account.DefaultFolder();
  Place target;
  bool use_default = true;
  if (base::StrIndex(folder_text, 1, ';').find('!') == std::string::npos) {
    ConnectionRuleMessage message(conn, own_root);
    use_default = !store::SelectRuleFolder(account, message, sender_address, target.path, &target.root, mailbox_dir,
                                           mailbox_status);
  }
  if (to_spam) {
    use_default = false;
    target = {};
  }
  std::optional<base::Result<base::UniqueFd>> opened;
  if (use_default) {
    auto path = store::MailboxPath(account.MailboxFolder(), true, folder_text);
    target = {own_root, path ? *path : std::string()};
    const std::string item = base::Trim(store::FirstItem(folder_text));
    if (!target.path.empty()) opened = open(target, item.empty() || base::EqualsNoCase(item, "inbox"));
    if (opened && !*opened && opened->error().code == base::ErrorCode::kNotFound && store::IsSharedFolder(item)) {
      store::UserRecord owner;
      target.path = store::SharedFolderPath(item, owner);
      auto owner_root = store::MailboxPath(owner.MailboxFolder(), false, "");
      target.root = owner_root ? *owner_root : std::string();
      std::string rights;
      // A sender the folder's "acl.dat" does not name may not post.
      if (!store::CheckSharedFolderRights(item, sender_address, rights) || rights.find('p') == std::string::npos) {
        target = {};
      }
      opened.reset();
      if (!target.path.empty() && !target.root.empty()) opened = open(target, false);
    }
  } else if (!target.path.empty()) {
    opened = open(target, false);
  }
  if (!opened || (!*opened && opened->error().code == base::ErrorCode::kNotFound)) {
    auto path = store::MailboxPath(account.MailboxFolder(), true, to_spam ? kSpamFolderName : std::string_view());
    if (!path) return false;
    target = {own_root, *path};
    opened = open(target, true);
  }
  if (!*opened) {
    Log("Message for mailbox " + own_root + " not stored: " + opened->error().message);
    return false;
  }
  const int dir = (*opened)->get();
  const std::string flags = FlagsText(base::DateTimeToDos(base::LocalNow()));
  base::UniqueFd in(::open(base::NativePath(conn.message_file).c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  uint64_t length = 0;
  if (!in || ::fstat(in.get(), &st) != 0 || !FlatBodyLength(in.get(), static_cast<uint64_t>(st.st_size), length)) {
    return false;
  }
  const std::string name = WriteUniqueFile(
      target.path, "-" + flags + std::string(kImapExtension),
      [&](int out) { return CopyUnstuffed(in.get(), out, length, flags + "\r\n"); }, {dir, target_root, target_below});
  if (name.empty()) return false;
  TouchFlagsFileAt(dir);
  if (store::SettingOn(kIdArchive)) (void)ArchiveCopy(name, target.path);
  return true;
}

bool CreateMailboxWithWelcome(std::string_view welcome_list, std::string_view domain,
                              const store::UserRecord& account) {
  auto list = base::LineReader::Open(welcome_list);
  if (!list) return false;
  const std::string wanted = base::LowerAscii(base::Trim(domain));
  std::string file_name;
  bool matched = false;
  base::MessageLine line;
  while (!matched && list->Next(line)) {
    std::string text = store::StripComment(line.text);
    if (text.empty()) continue;
    size_t cut = text.find('=');
    if (cut == std::string::npos) cut = text.find_first_of(" \t");
    std::string key = base::LowerAscii(base::Trim(text.substr(0, cut)));
    if (key != wanted && key != "*") continue;
    file_name = cut == std::string::npos ? std::string() : base::Trim(text.substr(cut + 1));
    matched = true;
  }
  if (!matched) return false;

  const std::string root = MailboxRoot(account);
  if (root.empty()) return false;
  const bool folder_form = account.GetByte(store::user_offset::kMailboxType) != 0;
  const std::string name = "welcome" + std::string(folder_form ? kImapExtension : kFlatExtension);

  std::string content;
  if (!file_name.empty()) {
    auto resolved = store::ResolveRelativePath(ConfigFolder(), file_name);
    if (resolved) content = base::LoadFileToString(*resolved, false);
  }
  std::string bytes = folder_form ? FlagsText(base::DateTimeToDos(base::LocalNow())) + "\r\n" : std::string();
  bytes += content;
  if (content.find("%%") != std::string::npos || content.find("$$") != std::string::npos) {
    // Expanded in a file of the temporary folder: the mailbox gets the
    // finished message in one write.
    const std::string temp_folder = TempFolder();
    if (temp_folder.empty()) return false;
    base::Result<std::string> temp = store::UniqueFileName(temp_folder, kFlatExtension);
    if (!temp) return false;
    bool expanded = base::ReplaceFile(*temp, bytes).ok();
    if (expanded) {
      Connection conn;
      std::string primary = base::Trim(store::FirstItem(account.Aliases()));
      conn.sender = std::string(base::Utf8Cut("<" + primary + "@" + std::string(base::Trim(domain)) + ">", 127));
      conn.recipients = conn.sender;
      conn.recipient_count = 0;
      conn.message_file = *temp;
      (void)ExpandMessageFile(conn, false, {}, folder_form ? MessageForm::kFolder : MessageForm::kFlat);
      base::Result<std::string> text = base::ReadWholeFile(base::NativePath(conn.message_file));
      expanded = text.ok();
      if (expanded) bytes = std::move(*text);
      if (conn.message_file != *temp) ::unlink(base::NativePath(conn.message_file).c_str());
      ResetConnection(conn, true);
    }
    ::unlink(base::NativePath(*temp).c_str());
    if (!expanded) return false;
  }
  // The folder below the mailbox folder is opened without following a link.
  base::Result<base::UniqueFd> dir = OpenMailboxFolder(root, folder_form ? "inbox" : "", true);
  if (!dir) {
    Log("Welcome message for mailbox " + root + " not written: " + dir.error().message);
    return false;
  }
  return base::ReplaceFileAt(dir->get(), name, bytes).ok();
}

bool ConvertMailbox(std::string_view mailbox, bool to_flat, bool check_only, bool all_folders) {
  auto root_path = store::MailboxPath(mailbox, false, "");
  if (!root_path) return false;
  // Every folder below the mailbox folder is opened beneath it without
  // following a link: the user may have planted one.
  base::Result<base::UniqueFd> root = OpenMailboxFolder(*root_path, "", false);
  if (!root) return false;
  base::Result<base::UniqueFd> inbox = base::OpenFolderBeneath(root->get(), "inbox", false);
  bool found = false;
  if (to_flat && !all_folders) {
    found = inbox && ConvertFolderTreeAt(inbox->get(), to_flat, check_only, all_folders, 0);
  } else {
    found = ConvertFolderTreeAt(root->get(), to_flat, check_only, all_folders, 0);
  }
  if (!check_only) {
    if (to_flat) {
      if (inbox) {
        for (const std::string& file : FilesWithExtensionAt(inbox->get(), kFlatExtension)) {
          (void)MoveToFreeAt(inbox->get(), file, root->get());
        }
      }
    } else {
      std::vector<std::string> files = FilesWithExtensionAt(root->get(), kImapExtension);
      if (!files.empty() && !inbox) inbox = base::OpenFolderBeneath(root->get(), "inbox", true);
      if (!files.empty() && inbox) {
        for (const std::string& file : files) (void)MoveToFreeAt(root->get(), file, inbox->get());
      }
    }
  }
  return found;
}

void CopyToAddresses(std::string_view message_file, std::string_view list, uint16_t depth) {
  if (base::Trim(list).empty()) return;
  const bool archive = store::SettingOn(kIdArchive);
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find(';', start);
    std::string item = base::Trim(list.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    start = end == std::string_view::npos ? list.size() : end + 1;
    if (item.empty()) continue;
    if (item.find('\\') != std::string::npos) {
      auto folder = store::MailboxPath(item, false, "");
      if (!folder) continue;
      if (!DeliveryWork::Take()) continue;
      // Below the mailbox that holds it the folder is its user's: opened
      // without following a link.
      const auto place = SplitAtMailbox(*folder);
      if (place && CopyIntoMailbox(message_file, place->first, place->second)) OutcomeScope::NoteStored();
      if (archive) (void)ArchiveCopy(message_file, *folder);
    } else {
      // The copy is a delivery caused by the message: it carries its depth.
      Connection conn;
      conn.sender = "<>";
      conn.depth = depth;
      conn.message_file = std::string(message_file);
      (void)DeliverTo(conn, item, false);
      ResetConnection(conn, true);
    }
  }
}

bool AppendOriginalToReport(std::string_view dest, std::string_view source, std::string_view boundary, bool whole,
                            bool skip_envelope) {
  if (!store::SettingOn(kIdWholeReports)) whole = false;
  base::UniqueFd out(::open(base::NativePath(dest).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (!out) return false;
  std::string text;
  auto in = base::LineReader::Open(source);
  if (in) {
    base::MessageLine line;
    bool have = in->Next(line);
    if (skip_envelope) {
      while (have && line.text.find("To: ") == std::string_view::npos) have = in->Next(line);
      while (have && line.text.substr(0, 4) == "To: ") have = in->Next(line);
    }
    size_t copied = 0;
    for (; have; have = in->Next(line)) {
      if (line.text == ".") break;
      text.append(line.text).append("\r\n");
      copied += line.text.size();
      if (!whole && copied >= kReportOriginalLimit) break;
      if (text.size() >= kMessageBlockSize) {
        if (!base::WriteAll(out.get(), text)) return false;
        text.clear();
      }
    }
  }
  if (!whole) text += "\r\n\r\n";
  text.append(boundary).append("--\r\n.\r\n");
  return base::WriteAll(out.get(), text);
}

namespace {

// The real folders (no links) directly inside the native `folder`.
std::vector<std::string> SubfoldersOf(const std::string& folder) {
  std::vector<std::string> out;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return out;
  while (dirent* e = ::readdir(dir)) {
    const std::string_view n(e->d_name);
    if (n == "." || n == "..") continue;
    struct stat st {};
    const std::string path = folder + "/" + std::string(n);
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) out.push_back(path);
  }
  ::closedir(dir);
  return out;
}

}  // namespace

int RemoveMailTemporaries() {
  base::Result<std::string> root = store::MailRoot();
  if (!root) return 0;
  int removed = base::RemoveStaleTemporaries(*root);
  for (const std::string& domain : SubfoldersOf(*root)) {
    removed += base::RemoveStaleTemporaries(domain);
    for (const std::string& mailbox : SubfoldersOf(domain)) {
      removed += base::RemoveStaleTemporaries(mailbox);
      for (const std::string& folder : SubfoldersOf(mailbox)) removed += base::RemoveStaleTemporaries(folder);
    }
  }
  return removed;
}

}  // namespace delivery
