#include "store/config_hold.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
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

struct Page {
  SharedCounters* counters = nullptr;
  uint64_t device = 0;
  uint64_t inode = 0;
};

// Pages stay mapped for the life of the process (a reader may still be
// looking at one), one per lock file; a lock file replaced under its name
// gets a page of its own.
std::mutex g_pages_mu;
std::map<std::string, Page>& Pages() {
  static auto* pages = new std::map<std::string, Page>;
  return *pages;
}

// The page of the current configuration folder, for readers: valid while
// the folders' generation is the one it was found for.
std::atomic<uint64_t> g_page_generation{0};
std::atomic<SharedCounters*> g_page{nullptr};

thread_local int t_depth = 0;
thread_local bool t_across = false;

std::string LockPath(const std::string& config) {
  if (config.empty()) return {};
  std::string native = base::NativePath(config);
  if (native.back() != '/') native += '/';
  return native + std::string(kConfigLockName);
}

// Maps the lock file open at `fd` (`st` its stat) as the page of `path`,
// unless that file is mapped already. Under g_pages_mu.
SharedCounters* MapPage(const std::string& path, int fd, const struct stat& st) {
  Page& page = Pages()[path];
  if (page.counters != nullptr && page.device == static_cast<uint64_t>(st.st_dev) &&
      page.inode == static_cast<uint64_t>(st.st_ino)) {
    return page.counters;
  }
  if (st.st_size < static_cast<off_t>(kPageSize) && ftruncate(fd, kPageSize) != 0) return page.counters;
  void* at = mmap(nullptr, kPageSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (at == MAP_FAILED) return page.counters;
  page = {static_cast<SharedCounters*>(at), static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  return page.counters;
}

// The page for readers of the current folder; nullptr without one.
SharedCounters* CurrentPage() {
  const uint64_t generation = TheConfig().FoldersGeneration();
  if (g_page_generation.load(std::memory_order_acquire) == generation) {
    return g_page.load(std::memory_order_acquire);
  }
  const std::string path = LockPath(TheConfig().GetFolders().config);
  SharedCounters* counters = nullptr;
  if (!path.empty()) {
    std::lock_guard lock(g_pages_mu);
    base::UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    struct stat st {};
    if (fd && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) counters = MapPage(path, fd.get(), st);
  }
  g_page.store(counters, std::memory_order_release);
  g_page_generation.store(generation, std::memory_order_release);
  return counters;
}

}  // namespace

ConfigChangeHold::ConfigChangeHold() : general_(lkGeneral) {
  if (t_depth++ > 0) return;
  const std::string path = LockPath(TheConfig().GetFolders().config);
  if (path.empty()) return;
  base::UniqueFd fd = base::OpenLockedFile(path, O_RDWR | O_CREAT | O_CLOEXEC, LOCK_EX);
  if (!fd) return;
  // A lock file put in place by someone else (a restore, a hand) is mapped
  // anew, so the counter is the one every process locking it sees.
  struct stat st {};
  if (fstat(fd.get(), &st) == 0) {
    std::lock_guard lock(g_pages_mu);
    Page& page = Pages()[path];
    if (page.counters != nullptr &&
        (page.device != static_cast<uint64_t>(st.st_dev) || page.inode != static_cast<uint64_t>(st.st_ino))) {
      (void)MapPage(path, fd.get(), st);
      g_page_generation.store(0, std::memory_order_release);
    }
  }
  fd_ = fd.release();
  t_across = true;
}

ConfigChangeHold::~ConfigChangeHold() {
  if (--t_depth > 0) return;
  t_across = false;
  if (fd_ >= 0) close(fd_);  // lets the flock go, before lkGeneral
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
