// mailbox_size.cpp - the running figure of a mailbox's message bytes.
#include "store/accounts/mailbox_size.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <functional>
#include <limits>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "base/crypto/md5.h"
#include "base/files/atomic_file.h"
#include "base/files/paths.h"
#include "base/string_unit.h"
#include "base/unload.h"
#include "store/accounts/mailbox_mirror.h"
#include "store/accounts/quotas.h"
#include "store/config/config.h"

namespace store {

namespace {

constexpr std::string_view kHeader = "mailsize 3";
// The version before, whose folders carry no device and inode.
constexpr std::string_view kHeaderWithoutIdentity = "mailsize 2";
constexpr std::string_view kDigestKey = "md5 ";
constexpr int64_t kNsPerSecond = 1'000'000'000;

int64_t Ns(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * kNsPerSecond + t.tv_nsec; }

// Which folder an open descriptor is, and its time.
struct FolderStamp {
  int64_t mtime_ns = 0;
  uint64_t device = 0, inode = 0;
};

// `status`, when given, gets the whole status read.
std::optional<FolderStamp> StampOf(int fd, struct stat* status = nullptr) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  if (status != nullptr) *status = st;
  return FolderStamp{Ns(st.st_mtim), static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

std::optional<int64_t> FolderTime(int fd) {
  const std::optional<FolderStamp> stamp = StampOf(fd);
  if (!stamp) return std::nullopt;
  return stamp->mtime_ns;
}

// The kernel's coarse real-time clock, which stamps file times.
int64_t CoarseNowNs() {
  timespec t{};
  (void)::clock_gettime(CLOCK_REALTIME_COARSE, &t);
  return Ns(t);
}

// The recheck period runs on the injectable clock.
int64_t NowUnix() { return std::chrono::system_clock::to_time_t(base::CurrentClock().WallNow()); }

bool IsBootText(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (const char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-')) return false;
  }
  return true;
}

// This boot's id; "-" when it cannot be read (figures are then never
// trusted, as "-" names no boot).
const std::string& BootId() {
  static const std::string id = [] {
    std::string text(64, '\0');
    base::UniqueFd fd(::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC));
    const ssize_t n = fd ? ::read(fd.get(), text.data(), text.size()) : -1;
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return IsBootText(text) && text != "-" ? text : std::string("-");
  }();
  return id;
}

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

std::optional<uint64_t> Unsigned(std::string_view s) {
  if (s.empty() || s.size() > 20) return std::nullopt;
  uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (v > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

std::optional<int64_t> Number(std::string_view s) {
  const std::optional<uint64_t> v = Unsigned(s);
  if (!v || *v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return static_cast<int64_t>(*v);
}

std::string WithoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string Child(const std::string& parent, std::string_view name) {
  return parent == "." ? std::string(name) : parent + "/" + std::string(name);
}

std::string FigurePath(const std::string& root) { return root + "/" + std::string(kMailboxSizeFileName); }

bool HasFigureFile(const std::string& root) {
  struct stat st {};
  return ::lstat(FigurePath(root).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The same for the open folder `dir`.
bool HasFigureFileAt(int dir) {
  struct stat st {};
  return ::fstatat(dir, kMailboxSizeFileName.data(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// The figure file of the mailbox folder open as `root_fd`, open and under a
// flock of `operation` (LOCK_EX or LOCK_SH; of the file still named so);
// made empty with `create`. Invalid when it is missing (without `create`),
// no regular file (a link is not followed), or cannot be locked.
base::UniqueFd LockFigure(int root_fd, bool create, int operation) {
  return base::OpenLockedFileAt(root_fd, std::string(kMailboxSizeFileName), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0),
                                operation);
}

// The figure in the locked file; nullopt when it holds none. `size` gets
// the file's size as read.
std::optional<MailboxFigure> ReadFigure(int fd, size_t* size = nullptr) {
  // Most figures fit the first read, which a short count ends; a larger
  // one is read to its end, up to the limit.
  std::string text(16384, '\0');
  size_t got = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    got += static_cast<size_t>(n);
    if (n == 0 || got < text.size()) break;
    if (text.size() > kMaxMailboxSizeFileBytes) return std::nullopt;
    text.resize(text.size() * 4);
  }
  text.resize(got);
  if (size != nullptr) *size = got;
  return ParseMailboxFigure(text);
}

// Writes the figure over the locked file in place (a rename would change
// the mailbox folder's time), as of this boot and clock; `old_size` is the
// file's size before (the file is cut when the text is shorter). A failure,
// or a kill half-way, leaves a file whose digest fails, which reads as none.
void WriteFigure(int fd, MailboxFigure& figure, size_t old_size) {
  figure.boot = BootId();
  timespec now{};
  (void)::clock_gettime(CLOCK_REALTIME, &now);
  figure.written_ns = Ns(now);
  const std::string text = FormatMailboxFigure(figure);
  if (base::WriteAllAt(fd, std::as_bytes(std::span(text)), 0) && text.size() < old_size) {
    (void)::ftruncate(fd, static_cast<off_t>(text.size()));
  }
}

// Whether the figure's folders may be trusted at all: written in this boot,
// and not by a clock that is now set back.
bool OfThisBoot(const MailboxFigure& figure) {
  timespec t{};
  (void)::clock_gettime(CLOCK_REALTIME, &t);
  return figure.boot == BootId() && figure.boot != "-" && figure.written_ns <= Ns(t);
}

// Gives the open folder a time no later change can give it, within the
// second the kernel stamped (rule 1 of the header), and returns that time;
// nullopt when the folder's time cannot be read or given such a time (the
// folder's figure is then doubtful, and counted again).
std::optional<int64_t> Seal(int fd) {
  const std::optional<int64_t> now = FolderTime(fd);
  if (!now) return std::nullopt;
  // The coarse clock is the one that stamps: every later stamp is at least
  // the start of its current second (any granularity of a second or
  // finer). A time before it is kept as it is.
  const int64_t second = CoarseNowNs() / kNsPerSecond * kNsPerSecond;
  if (*now < second) return now;
  // A stamp of this second: every later stamp is at least this one. A
  // stored time is a multiple of the file system's granularity, so one
  // nanosecond below it is stored as the step below, still below every
  // later stamp. That step must stay within the stamp's second: a program
  // that takes a folder time of the current second as unsettled (as
  // Maildir readers do) must find the second the kernel stamped. A stamp
  // on a whole second (every stamp of a file system with whole-second
  // times) has no step below it in its second, and a time ahead of the real
  // clock was set by someone, not stamped: both are left as they are.
  timespec real{};
  (void)::clock_gettime(CLOCK_REALTIME, &real);
  if (*now % kNsPerSecond == 0 || *now > Ns(real)) return std::nullopt;
  const int64_t target = *now - 1;
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(target / kNsPerSecond), target % kNsPerSecond}};
  if (::futimens(fd, times) != 0) return std::nullopt;
  const std::optional<int64_t> sealed = FolderTime(fd);
  if (sealed && *sealed < *now && *sealed / kNsPerSecond == *now / kNsPerSecond) return sealed;
  // Stored coarser than its stamps said: the kernel's stamp goes back.
  const timespec stamped[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(*now / kNsPerSecond), *now % kNsPerSecond}};
  (void)::futimens(fd, stamped);
  return std::nullopt;
}

// Spoils the first line of the locked figure file, so that it reads as
// none until the hold's last write: a holder killed in between leaves no
// figure to trust (rule 3 of the header).
void MarkFigure(int fd) {
  const std::byte spoiled[1] = {std::byte{'!'}};
  (void)base::WriteAllAt(fd, spoiled, 0);
}

// The process's inotify instance, which watches folders for entry changes
// during holds, shared by the holds of all threads: one instance, however
// many threads deliver (the number of instances a user may have is small,
// and other programs of the user need theirs), kept for the life of the
// process (closing an instance that held a watch costs the kernel a grace
// period, milliseconds; adding and removing a watch does not). Each watch
// of a holder has a token of its own, so holds never take each other's
// events. A process forked from this one makes its own instance (the
// inherited one would share the parent's events).
//
// A watch whose last holder is done is kept (up to kKeptWatches folders,
// the longest unused dropped first): the next hold of the same folder -
// the next delivery into the mailbox - finds it in place, and the kernel
// gives it back by its id. What it queued while kept is nobody's: a hold
// empties the queue under its lock before it looks at the folder's time,
// and a count asks for it to be emptied at Add. A kept folder that goes
// away ends its watch (the kernel says so), and so does the table.
class Watch {
 public:
  // What a watched folder showed since the last look.
  struct Seen {
    int created = 0;    // files added or moved in
    int other = 0;      // anything else: removals, renames away, folders
    bool lost = false;  // events dropped, or the watch ended
  };

  static Watch& Process() {
    // Never destroyed while the process runs: holds may run in threads
    // until the process ends. Freed (its instance closed) when dlclose
    // unloads the library; the fork handlers go with the library's code.
    static Watch* const watch = [] {
      auto* w = base::FreedAtUnload(new Watch);
      // The lock is never held across a fork, so the child can use it; the
      // child makes an instance of its own at its first watch.
      (void)::pthread_atfork([] { Process().mu_.lock(); }, [] { Process().mu_.unlock(); },
                             [] {
                               Process().forked_ = true;
                               Process().mu_.unlock();
                             });
      return w;
    }();
    return *watch;
  }

  // Starts watching the open folder for one holder; its token, -1 when it
  // cannot. Every token is given back with Remove. With `fresh`, what a
  // kept watch of the folder queued before this call is not the holder's.
  int Add(int folder_fd, bool fresh) {
    std::lock_guard lock(mu_);
    if (forked_ || !made_) {
      fd_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
      forked_ = false;
      made_ = true;
      holders_.clear();
      tokens_.clear();
      kept_.clear();
    }
    if (!fd_) return -1;
    const std::string path = "/proc/self/fd/" + std::to_string(folder_fd);
    // A folder watched again shares its watch id, not its events.
    const int wd = ::inotify_add_watch(
        fd_.get(), path.c_str(),
        IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
    if (wd < 0) return -1;
    if (const auto k = std::find(kept_.begin(), kept_.end(), wd); k != kept_.end()) {
      kept_.erase(k);
      if (fresh) ReadLocked();
    }
    const int token = next_token_++ & 0x3FFFFFFF;
    holders_[wd].push_back(token);
    tokens_[token] = Holder{wd, Seen{}};
    return token;
  }

  // What the folder of `token` showed since the last look (or since Add).
  Seen Look(int token) {
    std::lock_guard lock(mu_);
    ReadLocked();
    const auto it = tokens_.find(token);
    if (it == tokens_.end()) return Seen{0, 0, true};
    const Seen out = it->second.seen;
    it->second.seen = Seen{};
    return out;
  }

  void Remove(int token) {
    std::lock_guard lock(mu_);
    const auto it = tokens_.find(token);
    if (it == tokens_.end()) return;
    const int wd = it->second.wd;
    tokens_.erase(it);
    std::vector<int>& on = holders_[wd];
    on.erase(std::remove(on.begin(), on.end(), token), on.end());
    if (!on.empty()) return;
    // Kept for the next hold of the folder; the longest unused goes when
    // the table is full.
    kept_.push_back(wd);
    if (kept_.size() <= kKeptWatches) return;
    const int dropped = kept_.front();
    kept_.erase(kept_.begin());
    holders_.erase(dropped);
    (void)::inotify_rm_watch(fd_.get(), dropped);
  }

  // Watches kept without a holder, at most.
  static constexpr size_t kKeptWatches = 64;

 private:
  struct Holder {
    int wd;
    Seen seen;
  };

  void ReadLocked() {
    base::DrainInotify(fd_.get(), [this](const inotify_event& e, std::string_view) {
      if ((e.mask & IN_Q_OVERFLOW) != 0) {
        for (auto& [token, h] : tokens_) h.seen.lost = true;
        return;
      }
      const auto on = holders_.find(e.wd);
      if (on == holders_.end()) return;  // a watch removed since
      if ((e.mask & IN_IGNORED) != 0 && on->second.empty()) {
        // A kept watch ended (its folder went away).
        kept_.erase(std::remove(kept_.begin(), kept_.end(), e.wd), kept_.end());
        holders_.erase(on);
        return;
      }
      for (const int token : on->second) {
        Seen& s = tokens_[token].seen;
        if ((e.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0) {
          s.lost = true;
        } else if ((e.mask & (IN_CREATE | IN_MOVED_TO)) != 0 && (e.mask & IN_ISDIR) == 0) {
          ++s.created;
        } else {
          ++s.other;
        }
      }
    });
  }

  std::mutex mu_;  // a leaf: nothing else is taken under it
  base::UniqueFd fd_;
  bool made_ = false;    // an instance was asked for (fd_ may still be none)
  bool forked_ = false;  // this is a child forked since: fd_ is the parent's
  int next_token_ = 0;
  std::map<int, std::vector<int>> holders_;  // watch id -> tokens (none for a kept watch)
  std::map<int, Holder> tokens_;
  std::vector<int> kept_;  // watch ids without a holder, the longest unused first
};

// A watch of one folder for a scope.
class Watched {
 public:
  explicit Watched(int folder_fd) : token_(Watch::Process().Add(folder_fd, true)) {}
  ~Watched() {
    if (token_ >= 0) Watch::Process().Remove(token_);
  }
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;
  // What the folder showed since the last look; lost when it is not watched.
  Watch::Seen Look() const { return token_ >= 0 ? Watch::Process().Look(token_) : Watch::Seen{0, 0, true}; }

 private:
  int token_;
};

// The bytes and count of the message files directly in a folder, and its
// subfolders.
struct FolderRead {
  int64_t bytes = 0, count = 0;
  std::vector<std::string> subfolders;
};

// Reads the open folder `dfd` whole (from its start); nullopt when it
// cannot be read. Subfolders past `depth` are not listed.
std::optional<FolderRead> ReadFolder(int dfd, int depth) {
  // A descriptor of its own, so the caller's stays where it is and can be
  // read again.
  const base::UniqueFd own(::openat(dfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!own) return std::nullopt;
  FolderRead out;
  const bool read = base::ReadFolderEntries(own.get(), [&](const char* name, unsigned char type) {
    struct stat st {};
    switch (ClassifySizeEntry(dfd, name, type, false, st)) {
      case SizeEntry::kFolder:
        if (depth + 1 <= kMaxFolderDepth) out.subfolders.emplace_back(name);
        break;
      case SizeEntry::kFile:
        out.bytes = AddSizes(out.bytes, static_cast<int64_t>(st.st_size));
        out.count = AddSizes(out.count, 1);
        break;
      case SizeEntry::kNone:
        break;
    }
  });
  if (!read) return std::nullopt;
  return out;
}

// Counts the open folder whole under the hold, watched from before the
// first read until after the seal; a read during which the folder changed
// is made again, up to kFolderReadTries times. The folder's figure (sound,
// or doubtful when it could not be kept) and its subfolders.
std::pair<FolderFigure, std::vector<std::string>> CountFolder(int dfd, int depth, int64_t now,
                                                              const std::function<void()>& before_seal) {
  const Watched watch(dfd);
  std::optional<FolderRead> read;
  for (int tries = 0; tries < kFolderReadTries; ++tries) {
    read = ReadFolder(dfd, depth);
    if (!read) break;
    before_seal();
    const std::optional<int64_t> sealed = Seal(dfd);
    const Watch::Seen seen = watch.Look();
    const std::optional<FolderStamp> which = StampOf(dfd);
    if (sealed && which && !seen.lost && seen.created == 0 && seen.other == 0) {
      return {FolderFigure{*sealed, read->bytes, read->count, now, FolderState::kSound, which->device, which->inode},
              std::move(read->subfolders)};
    }
    if (!sealed || seen.lost) break;  // another read would fare no better
  }
  if (!read) return {FolderFigure{0, 0, 0, now, FolderState::kDoubtful}, {}};
  return {FolderFigure{0, read->bytes, read->count, now, FolderState::kDoubtful}, std::move(read->subfolders)};
}

// Whether a folder's figure may be taken as it is: sound, counted within
// the recheck period, and the folder the same folder (device and inode)
// with the time the figure holds for.
bool Holds(const FolderFigure& f, const FolderStamp& folder, int64_t now) {
  const int64_t recheck = std::chrono::duration_cast<std::chrono::seconds>(kMailboxSizeRecheck).count();
  if (f.state != FolderState::kSound) return false;
  if (now < f.counted_unix || now - f.counted_unix >= recheck) return false;
  return f.device == folder.device && f.inode == folder.inode && f.mtime_ns == folder.mtime_ns;
}

// One look at a whole mailbox under its lock: the folders whose figures
// still hold are taken as they are, the others are read. A look that may
// change nothing (under a shared hold; `lock` < 0) stops at the first folder
// it would have to read; any other spoils the locked figure file `lock`
// before its first seal (rule 3 of the header). `root_status`, when given,
// gets the status of the mailbox folder as the look read it.
class Count {
 public:
  Count(const std::string& root, const MailboxFigure* old, int64_t now, int lock,
        std::optional<struct stat>* root_status = nullptr)
      : root_(root), now_(now), lock_(lock), root_status_(root_status) {
    if (old == nullptr) return;
    old_ = old->folders;
    for (const auto& [key, figure] : old_) {
      if (key == ".") continue;
      const size_t slash = key.rfind('/');
      children_[slash == std::string::npos ? std::string(".") : key.substr(0, slash)].push_back(
          slash == std::string::npos ? key : key.substr(slash + 1));
    }
  }

  // The folder `key` open as `fd` (not taken over).
  void Folder(int fd, const std::string& key, int depth) {
    struct stat status {};
    const std::optional<FolderStamp> stamp = StampOf(fd, &status);
    if (!stamp) return;
    if (key == "." && root_status_ != nullptr) *root_status_ = status;
    const auto it = old_.find(key);
    // A folder whose figure holds had no figure file of its own when it
    // was counted (it would be kOwnFigure), and has had no entry made
    // since (that would have moved its time): it is not looked into for one.
    const bool holds = it != old_.end() && Holds(it->second, *stamp, now_);
    struct stat st {};
    if (!holds && key != "." && ::fstatat(fd, kMailboxSizeFileName.data(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode)) {
      // A mailbox below this one, with a figure of its own: its folders are
      // counted by that figure, under its own lock (the one its stores
      // take), and this figure keeps only its place.
      fresh_[key] = FolderFigure{0, 0, 0, 0, FolderState::kOwnFigure};
      total_ = AddSizes(total_, MailboxUsedBytes(root_ + "/" + key, false, fd));
      return;
    }
    if (holds) {
      // Unchanged: its subfolders are the ones the figure lists (adding or
      // removing one would have changed the folder's time).
      std::vector<std::pair<std::string, base::UniqueFd>> subs;
      bool whole = true;
      for (const std::string& name : children_[key]) {
        base::UniqueFd sub(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) {
          whole = false;
          break;
        }
        subs.emplace_back(Child(key, name), std::move(sub));
      }
      if (whole) {
        fresh_[key] = it->second;
        total_ = AddSizes(total_, it->second.bytes);
        for (auto& [child, sub] : subs) Folder(sub.get(), child, depth + 1);
        return;
      }
    }
    if (lock_ < 0) {
      stopped_ = true;
      return;
    }
    auto [figure, subfolders] = CountFolder(fd, depth, now_, [this] {
      if (marked_) return;
      MarkFigure(lock_);
      marked_ = true;
    });
    fresh_[key] = figure;
    total_ = AddSizes(total_, figure.bytes);
    for (const std::string& name : subfolders) {
      base::UniqueFd sub(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub) Folder(sub.get(), Child(key, name), depth + 1);
    }
  }

  int64_t total() const { return total_; }
  const std::map<std::string, FolderFigure>& fresh() const { return fresh_; }
  // Whether a read-only look met a folder it would have to read.
  bool stopped() const { return stopped_; }
  // Whether the figure file was spoiled (and must be written).
  bool marked() const { return marked_; }

 private:
  const std::string root_;
  const int64_t now_;
  const int lock_;
  std::optional<struct stat>* const root_status_;
  bool stopped_ = false;
  bool marked_ = false;
  std::map<std::string, FolderFigure> old_;
  std::map<std::string, std::vector<std::string>> children_;
  std::map<std::string, FolderFigure> fresh_;
  int64_t total_ = 0;
};

// The walk of a mailbox without a figure: bytes and message files.
std::pair<int64_t, int64_t> Walk(int root_fd) {
  int64_t bytes = 0, count = 0, oldest = std::numeric_limits<int64_t>::max();
  FolderSizeAt(root_fd, bytes, count, false, oldest);
  return {bytes, count};
}

// A look at the mailbox folder `root` (open as `root_fd`) that changes
// nothing, under the shared hold `shared` of its lock: the total when every
// folder's figure holds; nullopt when a folder would have to be read (or
// there is no figure to trust). Looks like this run side by side and wait
// only for stores.
std::optional<int64_t> SharedLook(const std::string& root, int root_fd, int shared, int64_t now,
                                  std::optional<struct stat>* root_status) {
  const std::optional<MailboxFigure> old = ReadFigure(shared);
  if (!old || !OfThisBoot(*old)) return std::nullopt;
  Count count(root, &*old, now, -1, root_status);
  count.Folder(root_fd, ".", 0);
  if (count.stopped() || count.fresh() != old->folders) return std::nullopt;
  return count.total();
}

// The figure path of MailboxUsedBytes after the shared look (or without
// one): one exclusive hold of the lock of the mailbox folder `root` (open
// as `root_fd`); nullopt when the figure file cannot be made or locked.
std::optional<int64_t> FiguredUsedBytes(const std::string& root, int root_fd, bool create,
                                        std::optional<struct stat>* root_status = nullptr) {
  const int64_t now = NowUnix();
  // The figure file is made before the folder is looked at, so its making
  // is not a change the look would see.
  const base::UniqueFd lock = LockFigure(root_fd, create, LOCK_EX);
  if (!lock) return std::nullopt;
  size_t size = std::numeric_limits<size_t>::max();
  const std::optional<MailboxFigure> old = ReadFigure(lock.get(), &size);
  const bool trusted = old && OfThisBoot(*old);
  Count count(root, trusted ? &*old : nullptr, now, lock.get(), root_status);
  count.Folder(root_fd, ".", 0);
  if (!trusted || count.marked() || count.fresh() != old->folders) {
    MailboxFigure fresh;
    fresh.folders = count.fresh();
    WriteFigure(lock.get(), fresh, size);
  }
  return count.total();
}

// The message bytes of the folder `root` that holds a figure, not known to
// be a mailbox: its figure when a shared look finds it holding, else a
// walk; nothing is written.
int64_t ReadOnlyUsedBytes(const std::string& root) {
  base::UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return 0;
  if (const base::UniqueFd shared = LockFigure(fd.get(), false, LOCK_SH)) {
    if (const std::optional<int64_t> used = SharedLook(root, fd.get(), shared.get(), NowUnix(), nullptr)) return *used;
  }
  return Walk(fd.get()).first;
}

// The message bytes of the folder tree at native `path` (open as `dfd`),
// each folder on the way that holds a figure taken from it.
int64_t TreeBytes(const std::string& path, int dfd, int depth) {
  const std::optional<FolderRead> read = ReadFolder(dfd, depth);
  if (!read) return 0;
  int64_t total = read->bytes;
  for (const std::string& name : read->subfolders) {
    const std::string sub_path = path + "/" + name;
    if (HasFigureFile(sub_path)) {
      total = AddSizes(total, ReadOnlyUsedBytes(sub_path));
      continue;
    }
    base::UniqueFd sub(::openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub) total = AddSizes(total, TreeBytes(sub_path, sub.get(), depth + 1));
  }
  return total;
}

}  // namespace

std::string FormatMailboxFigure(const MailboxFigure& figure) {
  std::string text = std::string(kHeader) + " " + (IsBootText(figure.boot) ? figure.boot : std::string("-")) + " " +
                     std::to_string(std::max<int64_t>(figure.written_ns, 0)) + "\r\n";
  for (const auto& [key, f] : figure.folders) {
    text += Escape(key);
    for (const int64_t v : {f.mtime_ns, f.bytes, f.count, f.counted_unix, static_cast<int64_t>(f.state)}) {
      text += " " + std::to_string(v);
    }
    text += " " + std::to_string(f.device) + " " + std::to_string(f.inode) + "\r\n";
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
  bool identified = true;  // the folders carry device and inode
  size_t at = 0;
  while (at < body.size()) {
    const size_t end = body.find("\r\n", at);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view line = body.substr(at, end - at);
    at = end + 2;
    std::vector<std::string> fields;
    (void)base::SplitString(line, ' ', fields, false);
    if (header) {
      if (fields.size() != 4 || !IsBootText(fields[2])) return std::nullopt;
      const std::string version = fields[0] + " " + fields[1];
      if (version != kHeader && version != kHeaderWithoutIdentity) return std::nullopt;
      identified = version == kHeader;
      const std::optional<int64_t> written = Number(fields[3]);
      if (!written) return std::nullopt;
      figure.boot = fields[2];
      figure.written_ns = *written;
      header = false;
      continue;
    }
    if (fields.size() != (identified ? 8u : 6u)) return std::nullopt;
    const std::optional<std::string> key = Unescape(fields[0]);
    if (!key || !IsFolderKey(*key)) return std::nullopt;
    int64_t v[5];
    for (size_t i = 0; i < 5; ++i) {
      const std::optional<int64_t> n = Number(fields[i + 1]);
      if (!n) return std::nullopt;
      v[i] = *n;
    }
    if (v[4] > static_cast<int64_t>(FolderState::kOwnFigure)) return std::nullopt;
    FolderFigure f{v[0], v[1], v[2], v[3], static_cast<FolderState>(v[4])};
    if (identified) {
      const std::optional<uint64_t> device = Unsigned(fields[6]), inode = Unsigned(fields[7]);
      if (!device || !inode) return std::nullopt;
      f.device = *device;
      f.inode = *inode;
    } else if (f.state == FolderState::kSound) {
      // Known by name and time only: not known to be the same folder.
      f.state = FolderState::kDoubtful;
    }
    if (!figure.folders.emplace(*key, f).second) return std::nullopt;
  }
  if (header) return std::nullopt;
  // Sizes a mailbox can have: the folders' bytes and counts adding up to
  // no more than a count holds (each is a number of at most INT64_MAX, a
  // file size this machine can have). Anything else (a figure written by
  // another program, whose sum would wrap below zero) is no figure: the
  // mailbox is counted again.
  static_assert(std::numeric_limits<off_t>::max() == std::numeric_limits<int64_t>::max());
  int64_t bytes = 0, count = 0;
  for (const auto& [key, f] : figure.folders) {
    if (__builtin_add_overflow(bytes, f.bytes, &bytes) || __builtin_add_overflow(count, f.count, &count)) {
      return std::nullopt;
    }
  }
  return figure;
}

int64_t MailboxUsedBytes(std::string_view folder, bool make_figure, int folder_fd,
                         std::optional<struct stat>* folder_status) {
  if (folder.empty()) return 0;
  const std::string root = WithoutTrailingSlash(base::NativePath(folder));
  base::UniqueFd opened;
  if (folder_fd < 0) {
    opened.reset(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!opened) return 0;
    folder_fd = opened.get();
  }
  const int root_fd = folder_fd;
  // The figure file, when there is one, is locked shared at once: a look
  // that finds every figure holding is done.
  if (base::UniqueFd shared = LockFigure(root_fd, false, LOCK_SH)) {
    if (const std::optional<int64_t> used = SharedLook(root, root_fd, shared.get(), NowUnix(), folder_status)) {
      return *used;
    }
    shared.reset();
    if (const std::optional<int64_t> used = FiguredUsedBytes(root, root_fd, false, folder_status)) return *used;
    return Walk(root_fd).first;
  }
  // No figure: a walk, which below kFigureFromFiles messages is cheaper
  // than any hold (and, from the process's mirror of the mailbox, costs
  // what changed since its last look); a mailbox found larger gets its
  // figure.
  struct stat status {};
  if (::fstat(root_fd, &status) != 0) return Walk(root_fd).first;
  if (folder_status != nullptr) *folder_status = status;
  const WalkedSize walked = MirroredWalk(root_fd, status);
  if (!make_figure || walked.count < kFigureFromFiles) return walked.bytes;
  ForgetMirror(status);
  if (const std::optional<int64_t> used = FiguredUsedBytes(root, root_fd, true, folder_status)) return *used;
  return walked.bytes;
}

int64_t FolderTreeUsedBytes(std::string_view folder) {
  if (folder.empty()) return 0;
  const std::string root = WithoutTrailingSlash(base::NativePath(folder));
  if (HasFigureFile(root)) return ReadOnlyUsedBytes(root);
  base::UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd ? TreeBytes(root, fd.get(), 0) : 0;
}

MailboxChange::MailboxChange(std::string_view folder, int folder_fd) {
  const base::Result<std::string> mail = MailRoot();
  if (!mail || folder.empty()) return;
  const std::string native = WithoutTrailingSlash(base::NativePath(folder));
  std::string dir = native;
  for (int level = 0; level <= kMaxFolderDepth && base::IsStrictlyInside(*mail, dir); ++level) {
    if (HasFigureFile(dir)) {
      base::UniqueFd root(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!root) return;
      if (folder_fd < 0) {
        owned_folder_.reset(::open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        folder_fd = owned_folder_.get();
      }
      (void)Begin(root.get(), dir == native ? std::string(".") : native.substr(dir.size() + 1), folder_fd);
      return;
    }
    const size_t slash = dir.rfind('/');
    if (slash == std::string::npos || slash == 0) return;
    dir.resize(slash);
  }
}

MailboxChange::MailboxChange(int mailbox_fd, std::string_view below, int folder_fd) {
  std::vector<std::string> parts;
  for (size_t at = 0; at <= below.size();) {
    const size_t cut = std::min(below.find_first_of("/\\", at), below.size());
    const std::string part(below.substr(at, cut - at));
    if (!part.empty() && part != ".") parts.push_back(part);
    at = cut + 1;
  }
  if (parts.size() > static_cast<size_t>(kMaxFolderDepth)) return;
  if (parts.size() == 1 && folder_fd >= 0) {
    // A folder right below the mailbox folder (the inbox, the spam folder)
    // is kept by the mailbox's own figure unless it holds one of its own.
    // When the mailbox's figure of the folder holds, the folder has none:
    // it had none when it was counted (it would be kOwnFigure), and making
    // one since would have moved its time. Then that hold is the change's,
    // and the folder is not looked into.
    if (Begin(mailbox_fd, parts[0], folder_fd)) return;
    if (HasFigureFileAt(folder_fd)) (void)Begin(folder_fd, ".", folder_fd);
    return;
  }
  // The nearest figure from the folder up to the mailbox folder; the
  // folders between are opened beneath the mailbox folder, never through a
  // link. (Above the mailbox folder no figure counts its folders: the look
  // of a mailbox that holds this one keeps this one's place only.)
  for (size_t level = parts.size() + 1; level-- > 0;) {
    std::string relative;
    for (size_t i = 0; i < level; ++i) relative += (i == 0 ? "" : "/") + parts[i];
    base::UniqueFd opened;
    int dir = level == 0 ? mailbox_fd : level == parts.size() ? folder_fd : -1;
    if (dir < 0) {
      base::Result<base::UniqueFd> beneath = base::OpenFolderBeneath(mailbox_fd, relative, false);
      if (!beneath) return;
      opened = std::move(*beneath);
      dir = opened.get();
    }
    if (!HasFigureFileAt(dir)) continue;
    std::string rest;
    for (size_t i = level; i < parts.size(); ++i) rest += (rest.empty() ? "" : "/") + parts[i];
    if (folder_fd < 0) {
      if (base::Result<base::UniqueFd> beneath = base::OpenFolderBeneath(dir, rest, false)) {
        owned_folder_ = std::move(*beneath);
        folder_fd = owned_folder_.get();
      }
    }
    (void)Begin(dir, rest.empty() ? std::string(".") : rest, folder_fd);
    return;
  }
}

bool MailboxChange::Begin(int root_fd, std::string relative, int folder) {
  relative_ = std::move(relative);
  folder_ = folder;
  if (folder_ < 0) return false;
  // The figure file is the mailbox's lock; none, no hold.
  base::UniqueFd figure(::openat(root_fd, kMailboxSizeFileName.data(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  struct stat held {};
  if (!figure || ::fstat(figure.get(), &held) != 0 || !S_ISREG(held.st_mode)) return false;
  // The watch is set up before the lock is waited for (the hold stays
  // short); what it queues until the look below belongs to earlier holds,
  // or shows in the folder's time.
  Watch& watch = Watch::Process();
  wd_ = watch.Add(folder_, false);
  if (wd_ < 0) return false;
  int locked;
  do {
    locked = ::flock(figure.get(), LOCK_EX);
  } while (locked != 0 && errno == EINTR);
  // The lock counts only on the file still named so (one removed or
  // replaced meanwhile is no one's lock): else no hold, and the store
  // changes the folder as any other program does.
  struct stat named {};
  if (locked != 0 || ::fstatat(root_fd, kMailboxSizeFileName.data(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
    LetGo();
    return false;
  }
  lock_ = std::move(figure);
  const std::optional<MailboxFigure> old = ReadFigure(lock_.get(), &figure_size_);
  if (old && OfThisBoot(*old)) {
    figure_ = *old;
  } else {
    // Nothing of it can be trusted: every folder is counted again by the
    // next look.
    if (old) figure_.folders = old->folders;
    for (auto& [key, f] : figure_.folders) f.state = FolderState::kDoubtful;
  }
  // The queue is emptied before the folder's time is read: a change after
  // this is in the queue at the report, one before it in the time.
  (void)watch.Look(wd_);
  const std::optional<FolderStamp> stamp = StampOf(folder_);
  const auto it = figure_.folders.find(relative_);
  if (!stamp || it == figure_.folders.end() || !Holds(it->second, *stamp, NowUnix())) {
    // The folder's figure does not hold: the store changes nothing the next
    // look would not count again anyway, and needs no hold.
    LetGo();
    return false;
  }
  MarkFigure(lock_.get());
  return true;
}

void MailboxChange::LetGo() {
  lock_.reset();
  if (wd_ >= 0) Watch::Process().Remove(wd_);
  wd_ = -1;
}

void MailboxChange::Finish(int64_t bytes, int64_t count, int entries) {
  if (!lock_) return;
  FolderFigure& f = figure_.folders[relative_];
  std::optional<int64_t> sealed;
  if (entries >= 0) sealed = Seal(folder_);
  const Watch::Seen seen = Watch::Process().Look(wd_);
  // Exactly this store's own entry, and nothing from anyone else.
  int64_t new_bytes = 0, new_count = 0;
  if (sealed && !seen.lost && seen.other == 0 && seen.created == entries &&
      !__builtin_add_overflow(f.bytes, bytes, &new_bytes) && !__builtin_add_overflow(f.count, count, &new_count)) {
    f.mtime_ns = *sealed;
    f.bytes = new_bytes;
    f.count = new_count;
  } else {
    f.state = FolderState::kDoubtful;
  }
  WriteFigure(lock_.get(), figure_, figure_size_);
  LetGo();  // one change, one report
}

}  // namespace store
