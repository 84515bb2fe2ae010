// engine_library.cpp - engine libraries loaded by path.
#include "antivirus/engine_library.h"

#include <dlfcn.h>

#include <mutex>
#include <set>

#include "base/files/paths.h"
#include "store/config/config.h"
#include "store/log/log.h"

namespace antivirus {

// Owns dlopen handles and reports their failures. Load hands back an object even when dlopen
// fails; its null handle makes Symbol answer nullptr and Close do nothing. Load and LogMissing
// both report through LogEngineFailureOnce, whose static set spans the process.
EngineLibrary EngineLibrary::Load(const std::string& path) {
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) LogEngineFailureOnce("LoadLibrary", path);
  return EngineLibrary(h, path);
}

EngineLibrary& EngineLibrary::operator=(EngineLibrary&& o) noexcept {
  if (this != &o) {
    Close();
    handle_ = std::exchange(o.handle_, nullptr);
    path_ = std::move(o.path_);
  }
  return *this;
}

void EngineLibrary::Close() {
  if (handle_ != nullptr) ::dlclose(handle_);
  // Cleared so that a later Close, as from the destructor, cannot dlclose it twice.
  handle_ = nullptr;
}

// glibc takes a null handle as RTLD_DEFAULT and would search the whole process.
void* EngineLibrary::Symbol(const char* name) const { return handle_ != nullptr ? ::dlsym(handle_, name) : nullptr; }

void EngineLibrary::LogMissing(const char* name) const { LogEngineFailureOnce("GetProcAddress", path_ + ": " + name); }

std::string EngineFolder() {
  std::string folder = base::NativePath(store::TheConfig().GetFolders().install);
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

void LogEngineFailureOnce(std::string_view function, const std::string& what) {
  static std::mutex mu;
  static std::set<std::string> logged;
  {
    std::lock_guard<std::mutex> lock(mu);
    // Only a first insert goes on to log, after the lock is released.
    if (!logged.insert(std::string(function) + '\n' + what).second) return;
  }
  store::LogWin32Error(function, what, false, 0);
}

}  // namespace antivirus
