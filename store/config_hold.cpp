#include "store/config_hold.h"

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

#include "base/atomic_file.h"
#include "base/paths.h"
#include "store/config.h"

namespace store {

namespace {

// The shared page of "config.lock": counters that every process of the
// installation maps. The file is made with zeros, so a new file starts at 0.
constexpr size_t kPageSize = 4096;
struct alignas(8) SharedCounters {
  uint64_t settings_changes;
};
static_assert(sizeof(SharedCounters) <= kPageSize);

// The lock file of one configuration folder, open for the life of the
// process (a reader may still be looking at its page): its descriptor, on
// which the holds of this process take the flock in turn (lkGeneral keeps
// them one at a time), and its page of counters.
struct LockFile {
  int fd = -1;
  SharedCounters* counters = nullptr;
};

std::mutex g_files_mu;
std::map<std::string, LockFile>& Files() {
  static auto* files = new std::map<std::string, LockFile>;
  return *files;
}

// The lock file of the current configuration folder, for the holds and the
// readers: valid while the folders' generation is the one it was found for.
// Opened (made, with its page mapped) once per folder.
std::atomic<uint64_t> g_file_generation{0};
std::atomic<const LockFile*> g_file{nullptr};

thread_local int t_depth = 0;
thread_local bool t_across = false;

std::string LockPath(const std::string& config) {
  if (config.empty()) return {};
  std::string native = base::NativePath(config);
  if (native.back() != '/') native += '/';
  return native + std::string(kConfigLockName);
}

const LockFile* CurrentLockFile() {
  const uint64_t generation = TheConfig().FoldersGeneration();
  if (g_file_generation.load(std::memory_order_acquire) == generation) return g_file.load(std::memory_order_acquire);
  const std::string path = LockPath(TheConfig().GetFolders().config);
  const LockFile* found = nullptr;
  if (!path.empty()) {
    std::lock_guard lock(g_files_mu);
    LockFile& f = Files()[path];
    if (f.fd < 0) {
      base::UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
      struct stat st {};
      if (fd && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
          (st.st_size >= static_cast<off_t>(kPageSize) || ftruncate(fd.get(), kPageSize) == 0)) {
        void* at = mmap(nullptr, kPageSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
        if (at != MAP_FAILED) f = {fd.release(), static_cast<SharedCounters*>(at)};
      }
    }
    if (f.fd >= 0) found = &f;
  }
  g_file.store(found, std::memory_order_release);
  g_file_generation.store(generation, std::memory_order_release);
  return found;
}

SharedCounters* CurrentPage() {
  const LockFile* f = CurrentLockFile();
  return f == nullptr ? nullptr : f->counters;
}

}  // namespace

ConfigChangeHold::ConfigChangeHold() : general_(lkGeneral) {
  if (t_depth++ > 0) return;
  if (!general_.locked()) {
    // The locks are off (the library is being unloaded): no lkGeneral keeps
    // the threads apart, so this hold locks a description of its own.
    const std::string path = LockPath(TheConfig().GetFolders().config);
    if (path.empty()) return;
    base::UniqueFd fd = base::OpenLockedFile(path, O_RDWR | O_CREAT | O_CLOEXEC, LOCK_EX);
    if (!fd) return;
    fd_ = fd.release();
    owned_ = true;
    t_across = true;
    return;
  }
  const LockFile* f = CurrentLockFile();
  if (f == nullptr) return;
  int r;
  do {
    r = flock(f->fd, LOCK_EX);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return;
  fd_ = f->fd;
  t_across = true;
}

ConfigChangeHold::~ConfigChangeHold() {
  if (--t_depth > 0) return;
  t_across = false;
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

std::optional<uint64_t> SettingsChangeCount() {
  SharedCounters* page = CurrentPage();
  if (page == nullptr) return std::nullopt;
  return std::atomic_ref<uint64_t>(page->settings_changes).load(std::memory_order_acquire);
}

std::optional<uint64_t> CountSettingsChange() {
  SharedCounters* page = CurrentPage();
  if (page == nullptr) return std::nullopt;
  return std::atomic_ref<uint64_t>(page->settings_changes).fetch_add(1, std::memory_order_acq_rel) + 1;
}

}  // namespace store
