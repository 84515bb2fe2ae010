// mailbox_mirror.cpp - the process's mirror of small mailboxes.
#include "store/accounts/mailbox_mirror.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/files/fd_io.h"
#include "base/files/paths.h"
#include "base/unload.h"
#include "store/accounts/mailbox_size.h"
#include "store/accounts/quotas.h"

namespace store {

namespace {

// Entries made, removed or renamed, writes and truncations through a name,
// and the folder itself moved or gone.
constexpr uint32_t kEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// Which folder: its device and inode.
struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const Identity&) const = default;
};

struct IdentityHash {
  size_t operator()(const Identity& id) const {
    return std::hash<uint64_t>()(static_cast<uint64_t>(id.inode) * 0x9E3779B97F4A7C15ULL ^
                                 static_cast<uint64_t>(id.device));
  }
};

Identity IdentityOf(const struct stat& st) { return Identity{st.st_dev, st.st_ino}; }

int64_t NowUnix() { return std::chrono::system_clock::to_time_t(base::CurrentClock().WallNow()); }

using FileSizes = std::unordered_map<std::string, int64_t>;

// One watched folder of a mirrored mailbox.
struct Folder {
  std::string path;  // below the mailbox folder: "" for the folder itself, "inbox", "a/b"
  Identity id;
  int wd = -1;
  FileSizes files;                          // message file name -> size, as last stat'ed
  std::unordered_set<std::string> changed;  // names the kernel reported since
};

struct Box {
  uint64_t serial = 0;   // the walk that set it up
  bool walking = true;   // that walk has not ended yet
  bool sound = true;     // false: the next look walks the mailbox again
  int64_t walked_unix = 0;
  std::vector<Folder> folders;  // each folder before those below it
  std::list<Identity>::iterator used;
};

// What a walk read of one folder, in the order the folders were watched.
struct WalkedFolder {
  FileSizes files;
};

class Mirror {
 public:
  static Mirror& Process() {
    // Never destroyed while the process runs (looks may run in threads
    // until it ends); freed when dlclose unloads the library.
    static Mirror* const mirror = [] {
      auto* m = base::FreedAtUnload(new Mirror);
      (void)::pthread_atfork([] { Process().mu_.lock(); }, [] { Process().mu_.unlock(); },
                             [] {
                               Process().forked_ = true;
                               Process().mu_.unlock();
                             });
      return m;
    }();
    return *mirror;
  }

  // The walk's answer from the mirror of the mailbox `root` (open as
  // `root_fd`); nullopt when there is none that holds.
  std::optional<WalkedSize> Look(int root_fd, const Identity& root) {
    std::lock_guard lock(mu_);
    if (!ReadyLocked()) return std::nullopt;
    DrainLocked();
    const auto it = boxes_.find(root);
    if (it == boxes_.end() || it->second.walking) return std::nullopt;
    Box& box = it->second;
    const int64_t now = NowUnix();
    const int64_t recheck = std::chrono::duration_cast<std::chrono::seconds>(kMailboxSizeRecheck).count();
    if (!box.sound || now < box.walked_unix || now - box.walked_unix >= recheck) {
      DropLocked(it);
      return std::nullopt;
    }
    WalkedSize total;
    size_t files = 0;
    for (size_t i = 0; i < box.folders.size(); ++i) {
      Folder& f = box.folders[i];
      if (!Refresh(root_fd, f)) {
        DropLocked(it);
        return std::nullopt;
      }
      files += f.files.size();
      for (const auto& [name, size] : f.files) {
        total.bytes = AddSizes(total.bytes, size);
        total.count = AddSizes(total.count, 1);
      }
    }
    if (files > static_cast<size_t>(kMirrorFiles)) {
      DropLocked(it);
      return total;
    }
    used_.splice(used_.begin(), used_, box.used);
    return total;
  }

  // Starts the mirror of a walk of the mailbox `root`; its serial, 0 when
  // the walk keeps none (no instance; another walk of it under way).
  uint64_t BeginWalk(const Identity& root) {
    std::lock_guard lock(mu_);
    if (!ReadyLocked()) return 0;
    if (const auto it = boxes_.find(root); it != boxes_.end()) {
      if (it->second.walking) return 0;
      DropLocked(it);
    }
    while (boxes_.size() >= kMirroredMailboxes) {
      // The longest unused that no walk is setting up.
      auto victim = boxes_.end();
      for (auto u = used_.rbegin(); u != used_.rend(); ++u) {
        const auto b = boxes_.find(*u);
        if (b != boxes_.end() && !b->second.walking) {
          victim = b;
          break;
        }
      }
      if (victim == boxes_.end()) return 0;
      DropLocked(victim);
    }
    Box& box = boxes_[root];
    box.serial = ++serial_;
    used_.push_front(root);
    box.used = used_.begin();
    return box.serial;
  }

  // Watches the folder open as `fd`, `path` below the mailbox, for the
  // walk `serial`, before the walk reads it; false when it cannot (the
  // walk then keeps no mirror).
  bool WatchFolder(const Identity& root, uint64_t serial, int fd, const std::string& path, const Identity& id) {
    std::lock_guard lock(mu_);
    const auto it = boxes_.find(root);
    if (forked_ || it == boxes_.end() || it->second.serial != serial || !it->second.walking) return false;
    Box& box = it->second;
    if (box.folders.size() >= kMirrorFolders) return false;
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    const int wd = ::inotify_add_watch(fd_.get(), proc.c_str(), kEvents);
    // A folder another mirror watches (one mailbox inside another) stays
    // that mirror's.
    if (wd < 0 || owners_.count(wd) != 0) return false;
    owners_[wd] = Owner{root, box.folders.size()};
    box.folders.push_back(Folder{path, id, wd, {}, {}});
    return true;
  }

  // Ends the walk `serial`: its folders (in the order watched) become the
  // mirror when `whole`, else the mirror goes.
  void EndWalk(const Identity& root, uint64_t serial, std::vector<WalkedFolder>&& walked, bool whole) {
    std::lock_guard lock(mu_);
    const auto it = boxes_.find(root);
    if (forked_ || it == boxes_.end() || it->second.serial != serial || !it->second.walking) return;
    Box& box = it->second;
    if (!whole || walked.size() != box.folders.size()) {
      DropLocked(it);
      return;
    }
    // Names reported while the walk ran are stat'ed again by the next look.
    for (size_t i = 0; i < walked.size(); ++i) box.folders[i].files = std::move(walked[i].files);
    box.walking = false;
    box.walked_unix = NowUnix();
  }

  void Forget(const Identity& root) {
    std::lock_guard lock(mu_);
    if (forked_) return;
    const auto it = boxes_.find(root);
    if (it == boxes_.end()) return;
    if (it->second.walking) {
      Unsound(it->second);
      return;
    }
    DropLocked(it);
  }

 private:
  struct Owner {
    Identity box;
    size_t folder;
  };
  using Boxes = std::unordered_map<Identity, Box, IdentityHash>;

  // An instance of this process's own: a child forked since drops what
  // it inherited (without removing a watch: they are the parent's).
  bool ReadyLocked() {
    if (forked_ || !made_) {
      boxes_.clear();
      owners_.clear();
      used_.clear();
      fd_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
      forked_ = false;
      made_ = true;
    }
    return static_cast<bool>(fd_);
  }

  void DropLocked(Boxes::iterator it) {
    for (const Folder& f : it->second.folders) {
      if (f.wd < 0) continue;
      owners_.erase(f.wd);
      (void)::inotify_rm_watch(fd_.get(), f.wd);
    }
    used_.erase(it->second.used);
    boxes_.erase(it);
  }

  // Brings the folder `f` up to date: it is still the folder watched under
  // its name, and each name reported since is stat'ed. False when it is not.
  static bool Refresh(int root_fd, Folder& f) {
    int dir = root_fd;
    base::UniqueFd opened;
    if (!f.path.empty()) {
      struct stat st {};
      if (f.changed.empty()) {
        // Nothing to stat in it: only that it is still the same folder.
        return ::fstatat(root_fd, f.path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
               IdentityOf(st) == f.id;
      }
      base::Result<base::UniqueFd> beneath = base::OpenFolderBeneath(root_fd, f.path, false);
      if (!beneath) return false;
      opened = std::move(*beneath);
      if (::fstat(opened.get(), &st) != 0 || !(IdentityOf(st) == f.id)) return false;
      dir = opened.get();
    }
    for (const std::string& name : f.changed) {
      struct stat st {};
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
        // Gone, or no regular file, which a walk does not count either (a
        // folder made under the name was reported as one).
        if (S_ISDIR(st.st_mode)) return false;
        f.files.erase(name);
      } else {
        f.files[name] = static_cast<int64_t>(st.st_size);
      }
    }
    f.changed.clear();
    return true;
  }

  void DrainLocked() {
    base::DrainInotify(fd_.get(), [this](const inotify_event& e, std::string_view name) { Apply(e, name); });
  }

  void Apply(const inotify_event& e, std::string_view name) {
    if ((e.mask & IN_Q_OVERFLOW) != 0) {
      for (auto& [id, box] : boxes_) Unsound(box);
      return;
    }
    const auto owner = owners_.find(e.wd);
    if (owner == owners_.end()) return;  // a watch removed since
    const auto it = boxes_.find(owner->second.box);
    if (it == boxes_.end()) return;
    Box& box = it->second;
    Folder& folder = box.folders[owner->second.folder];
    if ((e.mask & IN_IGNORED) != 0) {
      // The watch ended (its folder went away): nothing to remove later.
      owners_.erase(owner);
      folder.wd = -1;
      Unsound(box);
      return;
    }
    // A folder made, removed or moved inside, or this one moved or gone:
    // more than one file's change.
    if ((e.mask & (IN_ISDIR | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0) {
      Unsound(box);
      return;
    }
    if (!box.sound || name.empty() || !IsMessageFileName(name)) return;
    folder.changed.emplace(name);
    if (folder.changed.size() > static_cast<size_t>(kMirrorFiles)) Unsound(box);
  }

  // The mailbox is walked again at its next look; what it kept goes now.
  static void Unsound(Box& box) {
    box.sound = false;
    for (Folder& f : box.folders) {
      FileSizes().swap(f.files);
      std::unordered_set<std::string>().swap(f.changed);
    }
  }

  std::mutex mu_;  // a leaf: nothing else is taken under it
  base::UniqueFd fd_;
  bool made_ = false;
  bool forked_ = false;
  uint64_t serial_ = 0;
  Boxes boxes_;
  std::unordered_map<int, Owner> owners_;  // watch id -> its folder
  std::list<Identity> used_;               // the latest used first
};

// A walk that sets up the mirror as it goes (`serial` 0: none).
struct MirroringWalk {
  Mirror& mirror;
  Identity root;
  uint64_t serial;
  bool whole;  // every folder watched and read whole, within the bounds
  WalkedSize total;
  int64_t files = 0;
  std::vector<WalkedFolder> folders;
};

// Walks the folder open as `fd` (`path` below the mailbox, whose status is
// `status`) and those below it, as FolderSizeAt does: each folder watched
// before it is read.
void WalkFolder(MirroringWalk& w, int fd, const std::string& path, int depth, const struct stat& status) {
  if (w.whole && !w.mirror.WatchFolder(w.root, w.serial, fd, path, IdentityOf(status))) w.whole = false;
  // A descriptor of its own: the caller's stays where it is.
  const base::UniqueFd own(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!own) {
    w.whole = false;
    return;
  }
  WalkedFolder walked;
  std::vector<std::string> subfolders;
  const bool read = base::ReadFolderEntries(own.get(), [&](const char* name, unsigned char type) {
    struct stat st {};
    switch (ClassifySizeEntry(fd, name, type, false, st)) {
      case SizeEntry::kFolder:
        if (depth + 1 <= kMaxFolderDepth) subfolders.emplace_back(name);
        break;
      case SizeEntry::kFile:
        w.total.bytes = AddSizes(w.total.bytes, static_cast<int64_t>(st.st_size));
        w.total.count = AddSizes(w.total.count, 1);
        if (w.whole && ++w.files <= kMirrorFiles) {
          walked.files.emplace(name, static_cast<int64_t>(st.st_size));
        } else {
          w.whole = false;
        }
        break;
      case SizeEntry::kNone:
        break;
    }
  });
  if (!read) w.whole = false;
  if (w.whole) w.folders.push_back(std::move(walked));
  for (const std::string& name : subfolders) {
    const base::UniqueFd sub(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!sub || ::fstat(sub.get(), &st) != 0) {
      w.whole = false;  // not counted now; it might be later
      continue;
    }
    WalkFolder(w, sub.get(), path.empty() ? name : path + "/" + name, depth + 1, st);
  }
}

}  // namespace

WalkedSize MirroredWalk(int root_fd, const struct stat& root) {
  Mirror& mirror = Mirror::Process();
  const Identity id = IdentityOf(root);
  if (const std::optional<WalkedSize> seen = mirror.Look(root_fd, id)) return *seen;
  const uint64_t serial = mirror.BeginWalk(id);
  MirroringWalk w{mirror, id, serial, serial != 0, {}, 0, {}};
  WalkFolder(w, root_fd, "", 0, root);
  if (serial != 0) mirror.EndWalk(id, serial, std::move(w.folders), w.whole);
  return w.total;
}

void ForgetMirror(const struct stat& root) { Mirror::Process().Forget(IdentityOf(root)); }

}  // namespace store
