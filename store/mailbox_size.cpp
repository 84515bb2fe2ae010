// mailbox_size.cpp - the running figure of a mailbox's message bytes.
#include "store/mailbox_size.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/md5.h"
#include "base/paths.h"
#include "base/string_unit.h"
#include "store/config.h"
#include "store/quotas.h"

namespace store {

namespace {

constexpr std::string_view kHeader = "mailsize 1";
constexpr std::string_view kDigestKey = "md5 ";

bool IsMessageFile(std::string_view name) {
  return name.find(".imap") != std::string_view::npos || name.find(".tmp") != std::string_view::npos;
}

int64_t TimeNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + static_cast<int64_t>(st.st_mtim.tv_nsec);
}

int64_t NowUnix() { return std::chrono::system_clock::to_time_t(base::CurrentClock().WallNow()); }

// Folder names as written: bytes up to the blank, DEL and "%" as "%XX".
std::string Escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F || c == '%') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (s.size() - i < 3) return std::nullopt;
    const int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// "." or a relative native path of plain components.
bool IsFolderKey(std::string_view key) {
  if (key == ".") return true;
  if (key.empty()) return false;
  size_t start = 0;
  while (start <= key.size()) {
    size_t end = key.find('/', start);
    if (end == std::string_view::npos) end = key.size();
    const std::string_view part = key.substr(start, end - start);
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos) return false;
    start = end + 1;
  }
  return true;
}

std::optional<int64_t> Number(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  int64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (v > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// The figure file at native `path`, open and under an exclusive flock (of
// the file still named so). Created empty with `create`. Invalid when it
// is missing (without `create`), no regular file, or cannot be locked.
base::UniqueFd LockFigure(const std::string& path, bool create) {
  return base::OpenLockedFile(path, O_RDWR | O_CLOEXEC | O_NONBLOCK | (create ? O_CREAT : 0), LOCK_EX);
}

// The figure in the locked file; an empty figure when it holds none.
MailboxFigure ReadFigure(int fd) {
  std::string text(kMaxMailboxSizeFileBytes + 1, '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kMaxMailboxSizeFileBytes) return {};
  text.resize(got);
  return ParseMailboxFigure(text).value_or(MailboxFigure{});
}

// Writes the figure over the locked file in place; a failure leaves a file
// whose digest fails, which reads as no figure.
void WriteFigure(int fd, const MailboxFigure& figure) {
  const std::string text = FormatMailboxFigure(figure);
  if (base::WriteAllAt(fd, std::as_bytes(std::span(text)), 0)) (void)::ftruncate(fd, static_cast<off_t>(text.size()));
}

std::string Child(const std::string& parent, std::string_view name) {
  return parent == "." ? std::string(name) : parent + "/" + std::string(name);
}

// One pass over a mailbox: the folders whose figures still hold are taken
// as they are, the others are read.
class Count {
 public:
  Count(const MailboxFigure& old, int64_t now) : old_(old), now_(now) {
    for (const auto& [key, figure] : old_) {
      if (key == ".") continue;
      const size_t slash = key.rfind('/');
      children_[slash == std::string::npos ? std::string(".") : key.substr(0, slash)].push_back(
          slash == std::string::npos ? key : key.substr(slash + 1));
    }
  }

  void Folder(base::UniqueFd fd, const std::string& key, int depth) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return;
    const int64_t mtime = TimeNs(st);
    const auto it = old_.find(key);
    if (it != old_.end() && Holds(it->second, mtime)) {
      // Unchanged: its subfolders are the ones the figure lists (adding or
      // removing one would have changed the folder's time).
      std::vector<std::pair<std::string, base::UniqueFd>> subs;
      bool whole = true;
      for (const std::string& name : children_[key]) {
        base::UniqueFd sub(::openat(fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) {
          whole = false;
          break;
        }
        subs.emplace_back(Child(key, name), std::move(sub));
      }
      if (whole) {
        fresh_[key] = it->second;
        total_ += it->second.bytes;
        for (auto& [child, sub] : subs) Folder(std::move(sub), child, depth + 1);
        return;
      }
    }
    Read(std::move(fd), key, depth, mtime, it == old_.end() ? 0 : it->second.epoch + 1);
  }

  int64_t total() const { return total_; }
  const MailboxFigure& fresh() const { return fresh_; }

 private:
  // Whether a folder's figure may be taken as it is: read within the
  // recheck period, and either unchanged since, or with stores in flight
  // that marked it a short while ago (they bring it along themselves).
  bool Holds(const FolderFigure& f, int64_t mtime) const {
    const int64_t recheck = std::chrono::duration_cast<std::chrono::seconds>(kMailboxSizeRecheck).count();
    if (now_ < f.counted_unix || now_ - f.counted_unix >= recheck) return false;
    if (f.in_flight == 0) return f.mtime_ns == mtime;
    return now_ >= f.in_flight_unix && now_ - f.in_flight_unix < kStoreInFlight.count();
  }

  // Counts the folder's own message files and walks its subfolders.
  void Read(base::UniqueFd fd, const std::string& key, int depth, int64_t mtime, int64_t epoch) {
    DIR* stream = ::fdopendir(fd.get());
    if (stream == nullptr) return;
    (void)fd.release();  // the stream owns it now
    const int dfd = ::dirfd(stream);
    FolderFigure figure{mtime, 0, 0, now_, 0, 0, epoch};
    std::vector<std::string> subfolders;
    while (dirent* e = ::readdir(stream)) {
      const char* name = e->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      struct stat st {};
      if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        if (depth + 1 <= kMaxFolderDepth) subfolders.emplace_back(name);
      } else if (S_ISREG(st.st_mode) && IsMessageFile(name)) {
        figure.bytes += static_cast<int64_t>(st.st_size);
        figure.count += 1;
      }
    }
    fresh_[key] = figure;
    total_ += figure.bytes;
    for (const std::string& name : subfolders) {
      base::UniqueFd sub(::openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub) Folder(std::move(sub), Child(key, name), depth + 1);
    }
    ::closedir(stream);
  }

  const MailboxFigure& old_;
  const int64_t now_;
  std::map<std::string, std::vector<std::string>> children_;
  MailboxFigure fresh_;
  int64_t total_ = 0;
};

std::string WithoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

std::string FormatMailboxFigure(const MailboxFigure& figure) {
  std::string text = std::string(kHeader) + "\r\n";
  for (const auto& [key, f] : figure) {
    text += Escape(key);
    for (const int64_t v : {f.mtime_ns, f.bytes, f.count, f.counted_unix, f.in_flight, f.in_flight_unix, f.epoch}) {
      text += " " + std::to_string(v);
    }
    text += "\r\n";
  }
  return text + std::string(kDigestKey) + base::MD5Str(text, true) + "\r\n";
}

std::optional<MailboxFigure> ParseMailboxFigure(std::string_view text) {
  const size_t digest_at = text.rfind(kDigestKey);
  if (digest_at == std::string_view::npos || (digest_at != 0 && text[digest_at - 1] != '\n')) return std::nullopt;
  const std::string_view body = text.substr(0, digest_at);
  if (text.substr(digest_at) != std::string(kDigestKey) + base::MD5Str(body, true) + "\r\n") return std::nullopt;
  MailboxFigure figure;
  bool header = true;
  size_t at = 0;
  while (at < body.size()) {
    const size_t end = body.find("\r\n", at);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view line = body.substr(at, end - at);
    at = end + 2;
    if (header) {
      if (line != kHeader) return std::nullopt;
      header = false;
      continue;
    }
    std::vector<std::string> fields;
    (void)base::SplitString(line, ' ', fields, false);
    if (fields.size() != 8) return std::nullopt;
    const std::optional<std::string> key = Unescape(fields[0]);
    if (!key || !IsFolderKey(*key)) return std::nullopt;
    int64_t v[7];
    for (size_t i = 0; i < 7; ++i) {
      const std::optional<int64_t> n = Number(fields[i + 1]);
      if (!n) return std::nullopt;
      v[i] = *n;
    }
    if (!figure.emplace(*key, FolderFigure{v[0], v[1], v[2], v[3], v[4], v[5], v[6]}).second) return std::nullopt;
  }
  if (header) return std::nullopt;
  return figure;
}

int64_t MailboxUsedBytes(std::string_view folder) {
  if (folder.empty()) return 0;
  const std::string root = WithoutTrailingSlash(base::NativePath(folder));
  base::UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) return 0;
  // The figure file is made before the folder's time is taken, so its
  // making is not a change the next check would see.
  const base::UniqueFd lock = LockFigure(root + "/" + std::string(kMailboxSizeFileName), true);
  const MailboxFigure old = lock ? ReadFigure(lock.get()) : MailboxFigure{};
  Count count(old, NowUnix());
  count.Folder(std::move(root_fd), ".", 0);
  if (lock && count.fresh() != old) WriteFigure(lock.get(), count.fresh());
  return count.total();
}

MailboxChange::MailboxChange(std::string_view folder) {
  const base::Result<std::string> mail = MailRoot();
  if (!mail || folder.empty()) return;
  const std::string native = WithoutTrailingSlash(base::NativePath(folder));
  std::string dir = native;
  for (int level = 0; level <= kMaxFolderDepth && base::IsStrictlyInside(*mail, dir); ++level) {
    const std::string candidate = dir + "/" + std::string(kMailboxSizeFileName);
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      figure_ = candidate;
      relative_ = dir == native ? std::string(".") : native.substr(dir.size() + 1);
      break;
    }
    const size_t slash = dir.rfind('/');
    if (slash == std::string::npos || slash == 0) return;
    dir.resize(slash);
  }
  if (figure_.empty()) return;
  base::UniqueFd fd(::open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) return;
  const base::UniqueFd lock = LockFigure(figure_, false);
  if (!lock) return;
  MailboxFigure figure = ReadFigure(lock.get());
  const auto it = figure.find(relative_);
  if (it == figure.end()) return;
  FolderFigure& f = it->second;
  const int64_t now = NowUnix();
  if (f.in_flight == 0) {
    // Only a figure that saw the folder as it is now may take this store.
    if (f.mtime_ns != TimeNs(st)) return;
    f.in_flight_unix = now;
  } else if (now < f.in_flight_unix || now - f.in_flight_unix >= kStoreInFlight.count()) {
    return;  // a killed store's mark: the next check counts the folder
  }
  ++f.in_flight;
  epoch_ = f.epoch;
  WriteFigure(lock.get(), figure);
  folder_ = std::move(fd);
}

void MailboxChange::Note(int64_t bytes, int64_t count) {
  if (!folder_) return;
  const base::UniqueFd lock = LockFigure(figure_, false);
  base::UniqueFd folder = std::move(folder_);  // one change, one report
  if (!lock) return;
  MailboxFigure figure = ReadFigure(lock.get());
  const auto it = figure.find(relative_);
  // A figure read again since the mark already counted what it found.
  if (it == figure.end() || it->second.epoch != epoch_ || it->second.in_flight <= 0) return;
  FolderFigure& f = it->second;
  f.bytes += bytes;
  f.count += count;
  if (--f.in_flight == 0) {
    // The last store in flight takes the folder's time: every change made
    // meanwhile was one of these stores.
    struct stat st {};
    if (::fstat(folder.get(), &st) != 0) return;
    f.mtime_ns = TimeNs(st);
    f.in_flight_unix = 0;
  }
  WriteFigure(lock.get(), figure);
}

}  // namespace store
