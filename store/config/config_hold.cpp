#include "store/config/config_hold.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/files/atomic_file.h"
#include "base/files/paths.h"
#include "base/unload.h"
#include "store/config/config.h"
#include "store/log/log.h"

namespace store {

namespace {

// The shared page of "config.lock": counters that every process of the
// installation maps. The file is made with zeros, so a new file starts at 0.
constexpr size_t kPageSize = 4096;
struct alignas(8) SharedCounters {
  uint64_t settings_changes;
  // Rewrites of account files ("users.cfg": a record overwritten in place,
  // the file replaced), one counter per slot of kUserFileSlots.
  uint64_t user_file_rewrites[kUserFileSlots];
};
static_assert(sizeof(SharedCounters) <= kPageSize);

// The lock file of one configuration folder, open for the life of the
// process: its descriptor, on which the holds of this process take the
// flock in turn (lkGeneral keeps them one at a time), and its page of
// counters. When the path comes to name another file (the lock file was
// removed or replaced), a hold opens that one and maps its page; the old
// page stays mapped (a reader on another thread may still be looking at
// it), so a process maps at most one page per replacement it meets.
struct LockFile {
  std::string path;  // native
  std::atomic<int> fd{-1};
  std::atomic<SharedCounters*> counters{nullptr};
  dev_t device = 0;
  ino_t inode = 0;
  pid_t pid = 0;                          // the process that opened `fd`
  std::vector<SharedCounters*> replaced;  // pages of files the path named before

  // Only when dlclose unloads the library (the map is never destroyed
  // otherwise): the descriptor closed, every page unmapped.
  ~LockFile() {
    if (const int d = fd.load(); d >= 0) close(d);
    if (SharedCounters* page = counters.load()) munmap(page, kPageSize);
    for (SharedCounters* page : replaced) munmap(page, kPageSize);
  }
};

std::mutex g_files_mu;
std::map<std::string, LockFile>& Files() {
  static auto* files = base::FreedAtUnload(new std::map<std::string, LockFile>);
  return *files;
}

// The lock file of the current configuration folder, for the holds and the
// readers: valid while the folders' generation is the one it was found for.
// Opened (made, with its page mapped) once per folder.
std::atomic<uint64_t> g_file_generation{0};
std::atomic<LockFile*> g_file{nullptr};
std::atomic<bool> g_fallback_logged{false};

thread_local int t_depth = 0;
thread_local uint64_t t_hold_span = 0;
thread_local bool t_across = false;
// The outermost hold's locked descriptor and whether its flock is shared,
// for a change hold nested in a read hold.
thread_local int t_fd = -1;
thread_local bool t_shared = false;

std::string LockPath(const std::string& config) {
  if (config.empty()) return {};
  std::string native = base::NativePath(config);
  if (native.back() != '/') native += '/';
  return native + std::string(kConfigLockName);
}

// Opens (makes) the lock file at `path` and maps its page into `f`. Caller
// holds g_files_mu. False when it cannot be made: `f` is unchanged.
bool OpenInto(LockFile& f, const std::string& path) {
  base::UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  struct stat st {};
  if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_size < static_cast<off_t>(kPageSize) && ftruncate(fd.get(), kPageSize) != 0) return false;
  void* at = mmap(nullptr, kPageSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (at == MAP_FAILED) return false;
  f.device = st.st_dev;
  f.inode = st.st_ino;
  f.pid = getpid();
  if (SharedCounters* old = f.counters.exchange(static_cast<SharedCounters*>(at), std::memory_order_acq_rel)) {
    f.replaced.push_back(old);
  }
  f.fd.store(fd.release(), std::memory_order_release);
  return true;
}

// Logs, once per process, that a configuration folder that exists holds no
// lock file this process could make (a read-only folder, say). A folder
// that does not exist (no installation yet) is no such case.
void LogFallbackOnce(const std::string& path) {
  struct stat st {};
  const std::string folder = path.substr(0, path.rfind('/'));
  if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  if (g_fallback_logged.exchange(true)) return;
  WriteLog(0, 10, "SYSTEM",
           "Configuration lock file " + path +
               " cannot be made: changes by other processes at the same time are not kept apart",
           1);
}

LockFile* CurrentLockFile() {
  const uint64_t generation = TheConfig().FoldersGeneration();
  if (g_file_generation.load(std::memory_order_acquire) == generation) return g_file.load(std::memory_order_acquire);
  const std::string path = LockPath(TheConfig().GetFolders().config);
  LockFile* found = nullptr;
  bool failed = false;
  if (!path.empty()) {
    std::lock_guard lock(g_files_mu);
    LockFile& f = Files()[path];
    if (f.path.empty()) f.path = path;  // the map's key: set before anyone else sees `f`
    if (f.fd.load() < 0) failed = !OpenInto(f, path);
    if (f.fd.load() >= 0) found = &f;
  }
  g_file.store(found, std::memory_order_release);
  g_file_generation.store(generation, std::memory_order_release);
  if (failed) LogFallbackOnce(path);
  return found;
}

SharedCounters* CurrentPage() {
  const LockFile* f = CurrentLockFile();
  return f == nullptr ? nullptr : f->counters.load(std::memory_order_acquire);
}

int FlockRetrying(int fd, int operation) {
  int r;
  do {
    r = flock(fd, operation);
  } while (r != 0 && errno == EINTR);
  return r;
}

// Takes the flock `operation` (LOCK_EX or LOCK_SH) on `f` and makes sure it
// is the file its path names now: when it was removed or replaced, the file
// the path names is opened (made) and locked instead, so that every process
// locks one file and shares one page of counters. Caller holds lkGeneral.
// The locked descriptor, or -1 when no flock could be had.
// Opens f's file again into f (the caller closes the descriptor it had);
// false, logged once, when it cannot be opened.
bool OpenAnew(LockFile& f) {
  bool opened = false;
  {
    std::lock_guard lock(g_files_mu);
    opened = OpenInto(f, f.path);
  }
  if (!opened) LogFallbackOnce(f.path);
  return opened;
}

int LockCurrentFile(LockFile& f, int operation) {
  const std::string& path = f.path;
  if (f.pid != getpid()) {
    // A forked child shares the open file description of its parent, and
    // a flock belongs to the description: the child's holds would not keep
    // it apart from its parent and its brothers. It opens its own.
    const int inherited = f.fd.load(std::memory_order_acquire);
    if (!OpenAnew(f)) return -1;
    close(inherited);
  }
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int fd = f.fd.load(std::memory_order_acquire);
    if (FlockRetrying(fd, operation) != 0) return -1;
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && st.st_dev == f.device && st.st_ino == f.inode) return fd;
    (void)flock(fd, LOCK_UN);
    if (!OpenAnew(f)) return -1;
    // Only holds use the descriptor, and they are one at a time (lkGeneral).
    close(fd);
  }
  return -1;
}

}  // namespace

ConfigChangeHold::ConfigChangeHold(HoldMode mode) : general_(lkGeneral) {
  const int operation = mode == HoldMode::kRead ? LOCK_SH : LOCK_EX;
  if (t_depth++ > 0) {
    // A change inside a read hold of this thread: the shared flock becomes
    // exclusive (not atomically) and stays so until the outermost ends.
    if (operation == LOCK_EX && t_shared && t_fd >= 0) {
      if (FlockRetrying(t_fd, LOCK_EX) == 0) {
        t_shared = false;
      } else {
        t_across = false;  // the conversion let the shared lock go and took none
      }
    }
    return;
  }
  ++t_hold_span;
  if (!general_.locked()) {
    // The locks are off (the library is being unloaded): no lkGeneral keeps
    // the threads apart, so this hold locks a description of its own.
    const std::string path = LockPath(TheConfig().GetFolders().config);
    if (path.empty()) return;
    base::UniqueFd fd = base::OpenLockedFile(path, O_RDWR | O_CREAT | O_CLOEXEC, operation);
    if (!fd) return;
    fd_ = fd.release();
    owned_ = true;
  } else {
    LockFile* f = CurrentLockFile();
    if (f == nullptr) return;
    const int fd = LockCurrentFile(*f, operation);
    if (fd < 0) return;
    fd_ = fd;
  }
  t_fd = fd_;
  t_shared = operation == LOCK_SH;
  t_across = true;
}

ConfigChangeHold::~ConfigChangeHold() {
  if (--t_depth > 0) return;
  ++t_hold_span;
  t_across = false;
  t_fd = -1;
  t_shared = false;
  // The flock goes before lkGeneral.
  if (fd_ < 0) return;
  if (owned_) {
    close(fd_);
  } else {
    (void)flock(fd_, LOCK_UN);
  }
}

bool ConfigChangeHold::across_processes() const { return t_across; }

bool InConfigChangeHold() { return t_depth > 0; }

uint64_t ConfigHoldSpan() { return t_hold_span; }

std::optional<uint64_t> SettingsChangeCount() {
  SharedCounters* page = CurrentPage();
  if (page == nullptr) return std::nullopt;
  return std::atomic_ref<uint64_t>(page->settings_changes).load(std::memory_order_acquire);
}

namespace {
// The slot of the account file `path`: by its folder's and its own name (the
// domain's folder and "users.cfg"), the same in every process whatever form
// of the configuration folder's path each uses.
size_t UserFileSlot(std::string_view path) {
  size_t cut = path.rfind('/');
  if (cut != std::string_view::npos && cut > 0) cut = path.rfind('/', cut - 1);
  const std::string_view tail = cut == std::string_view::npos ? path : path.substr(cut + 1);
  // FNV-1a: the same value in every process (std::hash need not be).
  uint64_t h = 1469598103934665603ull;
  for (const char c : tail) h = (h ^ static_cast<uint8_t>(c)) * 1099511628211ull;
  return static_cast<size_t>(h % kUserFileSlots);
}
}  // namespace

uint64_t UserFileRewrites(std::string_view path) {
  SharedCounters* page = CurrentPage();
  if (page == nullptr) return 0;
  return std::atomic_ref<uint64_t>(page->user_file_rewrites[UserFileSlot(path)]).load(std::memory_order_acquire);
}

uint64_t CountUserFileRewrite(std::string_view path) {
  SharedCounters* page = CurrentPage();
  if (page == nullptr) return 0;
  return std::atomic_ref<uint64_t>(page->user_file_rewrites[UserFileSlot(path)])
             .fetch_add(1, std::memory_order_acq_rel) +
         1;
}

std::optional<uint64_t> CountSettingsChange() {
  SharedCounters* page = CurrentPage();
  if (page == nullptr) return std::nullopt;
  return std::atomic_ref<uint64_t>(page->settings_changes).fetch_add(1, std::memory_order_acq_rel) + 1;
}

}  // namespace store
