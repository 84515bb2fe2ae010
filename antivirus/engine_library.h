// engine_library.h - an engine library loaded by absolute path from the
// installation, and its entry points bound by name: what the Avast,
// Symantec and QBAV engines share.
//
//   antivirus::EngineLibrary lib = antivirus::EngineLibrary::Load(antivirus::EngineFolder() + "QBAV.so");
//   QbavScanFile scan = nullptr;
//   if (lib && lib.BindAll(std::pair{"QBAV_ScanFile", &scan})) ... scan(...)
//
// Policies for the whole file:
// - dlopen by absolute path only (never the search path); the process's
//   current folder is never changed.
// - A library that does not load, or lacks an entry point that is bound,
//   is logged once per path (and entry point) in the process's life as a
//   failed system call ("LoadLibrary"/"GetProcAddress"), however often it
//   is tried again.
// - A library is unloaded with its object. The log-once memory is shared
//   and thread-safe; one object is used by one thread at a time (the
//   dispatcher's start and stop).
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace antivirus {

class EngineLibrary {
 public:
  EngineLibrary() = default;
  // Loads `path`; an object that is false when it could not (logged once).
  static EngineLibrary Load(const std::string& path);

  EngineLibrary(EngineLibrary&& o) noexcept
      : handle_(std::exchange(o.handle_, nullptr)), path_(std::move(o.path_)) {}
  EngineLibrary& operator=(EngineLibrary&& o) noexcept;
  EngineLibrary(const EngineLibrary&) = delete;
  EngineLibrary& operator=(const EngineLibrary&) = delete;
  ~EngineLibrary() { Close(); }

  explicit operator bool() const { return handle_ != nullptr; }

  // The entry point `name` as a function of type F; nullptr when missing.
  template <typename F>
  F Bind(const char* name) const {
    return reinterpret_cast<F>(Symbol(name));
  }
  // Binds every entry point of `entries` (name, slot); false, each missing
  // one logged once, when one is missing.
  template <typename... F>
  bool BindAll(std::pair<const char*, F*>... entries) const {
    bool ok = true;
    auto bind = [&](const char* name, auto* slot) {
      *slot = Bind<std::remove_reference_t<decltype(*slot)>>(name);
      if (*slot == nullptr) {
        LogMissing(name);
        ok = false;
      }
    };
    (bind(entries.first, entries.second), ...);
    return ok;
  }
  // Unloads the library.
  void Close();

 private:
  EngineLibrary(void* handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  void* Symbol(const char* name) const;
  void LogMissing(const char* name) const;

  void* handle_ = nullptr;
  std::string path_;
};

// The native installation folder, with a trailing "/".
std::string EngineFolder();

// Logs `what` once per process as a failed call of `function`.
void LogEngineFailureOnce(std::string_view function, const std::string& what);

}  // namespace antivirus
