// list_file_conditions.cpp - list files of content conditions: a sorted
// index per file, read once per message (a user's) or once per change (the
// administrator's), bounded, confined for rule files their users edit.
#include "delivery/filters/list_file_conditions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <unordered_map>

#include "base/ascii.h"
#include "base/files/fd_io.h"
#include "base/files/paths.h"
#include "base/string_unit.h"
#include "base/unload.h"
#include "delivery/connection.h"
#include "delivery/settings.h"
#include "store/config/config_text.h"
#include "store/log/log.h"

namespace delivery {

static_assert(kMaxAdminListFileBytes < (size_t{1} << 32), "index offsets are 32-bit");

// The entries of one letter-case mode, sorted, without duplicates and
// without any entry that begins with another entry. One-byte entries live
// in a set of bytes; the others back to back in `bytes`.
//
// Why one search per position suffices: let e be an entry that begins the
// rest r of the value at some position, and e* the greatest entry <= r.
// Every text between e and r in byte order begins with e (e begins r), so
// e* does; an entry beginning with another was dropped, so e* is e. Hence
// r begins with an entry exactly when it begins with e*.
struct ListFileMatcher::Index {
  std::bitset<256> single;
  std::string bytes;
  std::vector<uint32_t> starts{0};  // entry i is bytes[starts[i], starts[i + 1])
  // With many entries: the entries whose first two bytes read p (big-endian)
  // are [by_first_two[p], by_first_two[p + 1]). Empty otherwise.
  std::vector<uint32_t> by_first_two;
  // With many entries: the first eight bytes (Key) of every kFenceStep-th
  // entry, side by side, so that the search crosses the whole list in a
  // small array and ends among a few neighbouring entries.
  std::vector<uint64_t> fences;

  static constexpr size_t kNarrowedFrom = 1024;  // entries at which the two narrowings pay for themselves
  static constexpr size_t kFenceStep = 32;

  size_t count() const { return starts.size() - 1; }
  std::string_view Entry(size_t i) const {
    return std::string_view(bytes).substr(starts[i], starts[i + 1] - starts[i]);
  }
  static size_t FirstTwo(std::string_view s) {
    return static_cast<size_t>(static_cast<unsigned char>(s[0])) << 8 | static_cast<unsigned char>(s[1]);
  }
  // The first eight bytes of `s`, big-endian, zero bytes after a shorter
  // text: s <= t gives Key(s) <= Key(t), so a smaller key is a smaller
  // text and only equal keys need the texts compared.
  static uint64_t Key(std::string_view s) {
    uint64_t k = 0;
    for (size_t i = 0; i < 8; ++i) k = k << 8 | (i < s.size() ? static_cast<unsigned char>(s[i]) : 0u);
    return k;
  }
  // Whether entry f * kFenceStep is <= `rest` (whose Key is `key`).
  bool FenceAtMost(size_t f, std::string_view rest, uint64_t key) const {
    if (fences[f] != key) return fences[f] < key;
    return Entry(f * kFenceStep) <= rest;
  }

  explicit Index(std::vector<std::string_view> entries) {
    std::sort(entries.begin(), entries.end());
    std::string_view kept;  // the last entry kept (or one-byte entry)
    bool any = false;
    for (const std::string_view e : entries) {
      if (any && e.starts_with(kept)) continue;  // a duplicate, or found wherever `kept` is
      kept = e;
      any = true;
      if (e.size() == 1) {
        single.set(static_cast<unsigned char>(e[0]));
        continue;
      }
      bytes.append(e);
      starts.push_back(static_cast<uint32_t>(bytes.size()));
    }
    bytes.shrink_to_fit();
    starts.shrink_to_fit();
    if (count() < kNarrowedFrom) return;
    // The entries are in byte order, so their first two bytes ascend.
    by_first_two.assign(65537, 0);
    size_t i = 0;
    for (size_t p = 0; p < 65536; ++p) {
      by_first_two[p] = static_cast<uint32_t>(i);
      while (i < count() && FirstTwo(Entry(i)) == p) ++i;
    }
    by_first_two[65536] = static_cast<uint32_t>(i);
    for (size_t e = 0; e < count(); e += kFenceStep) fences.push_back(Key(Entry(e)));
  }

  bool Finds(std::string_view value) const {
    const size_t n = count();
    for (size_t at = 0; at < value.size(); ++at) {
      if (single.test(static_cast<unsigned char>(value[at]))) return true;
      if (n == 0 || at + 1 == value.size()) continue;
      const std::string_view rest = value.substr(at);
      size_t lo = 0, hi = n;
      if (!by_first_two.empty()) {
        const size_t p = FirstTwo(rest);
        lo = by_first_two[p];
        hi = by_first_two[p + 1];
      }
      // The first entry above `rest`; the one before it is e*.
      const size_t first = lo;
      if (!fences.empty() && lo < hi) {
        // The fences inside [lo, hi) narrow it to one step of entries.
        const uint64_t key = Key(rest);
        size_t f_lo = (lo + kFenceStep - 1) / kFenceStep, f_hi = (hi + kFenceStep - 1) / kFenceStep;
        const size_t f_first = f_lo, f_end = f_hi;
        while (f_lo < f_hi) {
          const size_t mid = f_lo + (f_hi - f_lo) / 2;
          if (FenceAtMost(mid, rest, key)) {
            f_lo = mid + 1;
          } else {
            f_hi = mid;
          }
        }
        if (f_lo != f_first) lo = (f_lo - 1) * kFenceStep + 1;  // that fence's entry is <= rest
        if (f_lo != f_end) hi = f_lo * kFenceStep;               // this one's is above it
      }
      while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (Entry(mid) <= rest) {
          lo = mid + 1;
        } else {
          hi = mid;
        }
      }
      if (lo != first && rest.starts_with(Entry(lo - 1))) return true;
    }
    return false;
  }
};

struct ListFileMatcher::Lazy {
  std::once_flag exact_once, lower_once;
  std::unique_ptr<Index> exact, lower;
};

ListFileMatcher::ListFileMatcher() : lazy_(std::make_unique<Lazy>()) {}
ListFileMatcher::~ListFileMatcher() = default;
ListFileMatcher::ListFileMatcher(ListFileMatcher&&) noexcept = default;
ListFileMatcher& ListFileMatcher::operator=(ListFileMatcher&&) noexcept = default;

ListFileMatcher ListFileMatcher::FromText(std::string_view text) {
  ListFileMatcher m;
  // The lines as base::SplitTextLines cuts them, without a copy of each.
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string entry = base::Trim(store::StripComment(line));
    if (!entry.empty()) {
      m.bytes_ += entry;
      m.ends_.push_back(m.bytes_.size());
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  m.bytes_.shrink_to_fit();
  m.ends_.shrink_to_fit();
  return m;
}

std::string_view ListFileMatcher::entry(size_t i) const {
  const size_t begin = i == 0 ? 0 : ends_[i - 1];
  return std::string_view(bytes_).substr(begin, ends_[i] - begin);
}

const ListFileMatcher::Index& ListFileMatcher::IndexFor(bool case_sensitive) const {
  if (case_sensitive) {
    std::call_once(lazy_->exact_once, [this] {
      std::vector<std::string_view> entries;
      entries.reserve(size());
      for (size_t i = 0; i < size(); ++i) entries.push_back(entry(i));
      lazy_->exact = std::make_unique<Index>(std::move(entries));
    });
    return *lazy_->exact;
  }
  std::call_once(lazy_->lower_once, [this] {
    const std::string lowered = base::LowerAscii(bytes_);  // one byte for one: the ends stay
    std::vector<std::string_view> entries;
    entries.reserve(size());
    for (size_t i = 0, begin = 0; i < size(); begin = ends_[i++]) {
      entries.push_back(std::string_view(lowered).substr(begin, ends_[i] - begin));
    }
    lazy_->lower = std::make_unique<Index>(std::move(entries));
  });
  return *lazy_->lower;
}

bool ListFileMatcher::Occurs(std::string_view value, bool case_sensitive) const {
  if (ends_.empty() || value.empty()) return false;
  return IndexFor(case_sensitive).Finds(value);
}

namespace {

struct ListFilesState {
  std::string label;
  // By whose bound the file was looked up ('u' a user's, 'a' the
  // administrator's) + the path.
  std::unordered_map<std::string, ListFileLookup> files;
};
thread_local ListFilesState* open_files = nullptr;
thread_local std::string* own_folder = nullptr;  // native, without a trailing "/"

std::string WithoutTrailingSlash(std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

bool StrictlyInside(const std::string& path, const std::string& folder) {
  return !folder.empty() && path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 &&
         path[folder.size()] == '/';
}

bool HasDotDot(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// What tells one version of a file from another.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};

  static FileIdentity Of(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim}; }
  bool operator==(const FileIdentity& o) const {
    return device == o.device && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
           modified.tv_nsec == o.modified.tv_nsec;
  }
};

void LogUnusable(const std::string& native_path, size_t bound) {
  store::WriteLog(static_cast<uint32_t>(::gettid()), 0, "SYSTEM",
                  "List file " + HeaderSafe(native_path) + " is over " + std::to_string(bound) +
                      " bytes or no regular file; its conditions do not hold" +
                      (open_files != nullptr ? " for message " + HeaderSafe(open_files->label) : std::string()),
                  1);
}

// A list file read within `bound`: its state, its matcher for kRead, and
// the identity of what was read (`stable` when the file showed the same
// identity before and after the read). kTooLarge also for anything that is
// not a regular file or a folder (a FIFO would block, a device never end).
struct ReadResult {
  ListFileLookup lookup;
  FileIdentity identity;
  bool stable = false;
};

ReadResult ReadBounded(const std::string& native_path, size_t bound) {
  ReadResult out;
  out.lookup.matcher = std::make_shared<const ListFileMatcher>();
  base::UniqueFd fd(::open(native_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return out;  // missing or unreadable: no entries
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || S_ISDIR(st.st_mode)) return out;
  if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(bound)) {
    out.lookup = {ListFileState::kTooLarge, nullptr};
    return out;
  }
  std::string text(static_cast<size_t>(st.st_size) + 1, '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
    if (got == text.size() && got <= bound) text.resize(std::min(bound + 1, text.size() * 2));  // it grows
  }
  if (got > bound) {  // it grew past the bound while read
    out.lookup = {ListFileState::kTooLarge, nullptr};
    return out;
  }
  text.resize(got);
  struct stat after {};
  out.identity = FileIdentity::Of(st);
  out.stable = ::fstat(fd.get(), &after) == 0 && FileIdentity::Of(after) == out.identity &&
               got == static_cast<size_t>(st.st_size);
  out.lookup.matcher = std::make_shared<const ListFileMatcher>(ListFileMatcher::FromText(text));
  return out;
}

// One administrator's list file as last read. `mutex` is held while the
// file is read and indexed, so threads that find it changed wait for one
// read instead of each making their own.
struct CachedListFile {
  std::mutex mutex;
  bool trusted = false;  // `identity` is what `lookup` was read from, and it lay still
  FileIdentity identity;
  ListFileLookup lookup;
};

// Whether a file of this identity, read at `read_at`, may still change
// without showing a new identity: its time lies within the last
// kRacyListFileSeconds (the file system's clock may not have moved on).
bool Racy(const FileIdentity& identity, const timespec& read_at) {
  return identity.modified.tv_sec + kRacyListFileSeconds >= read_at.tv_sec;
}

class AdminListFiles {
 public:
  ListFileLookup LookUp(const std::string& native_path) {
    struct stat st {};
    if (::stat(native_path.c_str(), &st) != 0) {
      Forget(native_path);  // gone: its index is freed
      return {ListFileState::kRead, std::make_shared<const ListFileMatcher>()};
    }
    if (!S_ISREG(st.st_mode)) return ReadBounded(native_path, kMaxAdminListFileBytes).lookup;
    const std::shared_ptr<CachedListFile> slot = Slot(native_path);
    if (!slot) return ReadBounded(native_path, kMaxAdminListFileBytes).lookup;
    std::lock_guard<std::mutex> hold(slot->mutex);
    if (slot->trusted && slot->identity == FileIdentity::Of(st)) return slot->lookup;
    // The file system's times are of the real-time clock, so this is
    // compared with it rather than with the injectable clock.
    timespec read_at{};
    (void)::clock_gettime(CLOCK_REALTIME, &read_at);
    ReadResult read = ReadBounded(native_path, kMaxAdminListFileBytes);
    slot->lookup = read.lookup;
    slot->identity = read.identity;
    slot->trusted = read.stable && !Racy(read.identity, read_at);
    return read.lookup;
  }

 private:
  // The slot of `native_path`, made when missing; null when the cache is
  // full.
  std::shared_ptr<CachedListFile> Slot(const std::string& native_path) {
    std::lock_guard<std::mutex> hold(mutex_);
    auto found = files_.find(native_path);
    if (found != files_.end()) return found->second;
    if (files_.size() >= kMaxCachedListFiles) return nullptr;
    return files_.emplace(native_path, std::make_shared<CachedListFile>()).first->second;
  }
  void Forget(const std::string& native_path) {
    std::lock_guard<std::mutex> hold(mutex_);
    files_.erase(native_path);
  }

  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<CachedListFile>> files_;
};

AdminListFiles& TheAdminListFiles() {
  // Never destroyed while the process runs: a delivery thread may still
  // look a file up while the library's static objects are torn down. Freed
  // when dlclose unloads the library.
  static AdminListFiles* files = base::FreedAtUnload(new AdminListFiles);
  return *files;
}

// The look-up itself, by the bound of whose file it is.
ListFileLookup ReadLookup(const std::string& native_path, bool own) {
  ListFileLookup out =
      own ? ReadBounded(native_path, kMaxListFileBytes).lookup : TheAdminListFiles().LookUp(native_path);
  if (out.state == ListFileState::kTooLarge) LogUnusable(native_path, own ? kMaxListFileBytes : kMaxAdminListFileBytes);
  return out;
}

}  // namespace

bool ListFileAllowedHere(const std::string& native_path) {
  if (own_folder == nullptr) return true;
  if (HasDotDot(native_path)) return false;
  return StrictlyInside(native_path, WithoutTrailingSlash(base::NativePath(ConfigFolder()))) ||
         StrictlyInside(native_path, *own_folder);
}

ListFileLookup LookUpListFile(const std::string& native_path) {
  if (!ListFileAllowedHere(native_path)) return {ListFileState::kRefused, nullptr};
  const bool own = own_folder != nullptr;
  if (open_files == nullptr) return ReadLookup(native_path, own);
  const std::string key = (own ? "u" : "a") + native_path;
  const auto found = open_files->files.find(key);
  if (found != open_files->files.end()) return found->second;
  return open_files->files.emplace(key, ReadLookup(native_path, own)).first->second;
}

int ListFileOccurs(const std::string& native_path, std::string_view value, bool case_sensitive) {
  const ListFileLookup lookup = LookUpListFile(native_path);
  switch (lookup.state) {
    case ListFileState::kRefused: return 0;
    case ListFileState::kTooLarge: return -1;
    case ListFileState::kRead: return lookup.matcher->Occurs(value, case_sensitive) ? 1 : 0;
  }
  return 0;
}

MessageListFiles::MessageListFiles(std::string_view label) {
  if (open_files != nullptr) return;
  open_files = new ListFilesState{std::string(label), {}};
  outer_ = true;
}

MessageListFiles::~MessageListFiles() {
  if (!outer_) return;
  delete open_files;
  open_files = nullptr;
}

OwnRuleFileScope::OwnRuleFileScope(std::string_view folder)
    : previous_(own_folder),
      folder_(folder.empty() ? std::string() : WithoutTrailingSlash(base::NativePath(folder))) {
  own_folder = &folder_;
}

OwnRuleFileScope::~OwnRuleFileScope() { own_folder = previous_; }

}  // namespace delivery
