// The flat exports of libapi.so: thin shims over the library's C++ core.
// Each checks its pointers, calls the core and maps what it returns; no C++
// exception ever leaves an export.
#include "include/api.h"

#include <optional>
#include <string_view>

#include "api/library.h"
#include "api/marshal.h"
#include "api/settings_exports.h"

#define API_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Runs `f`; an exception escaping the core becomes `on_error`.
template <typename F, typename R>
R Guard(F&& f, R on_error) noexcept {
  try {
    return f();
  } catch (...) {
    return on_error;
  }
}

}  // namespace

API_EXPORT int32_t Init(const char* path) {
  return Guard(
      [&] {
        return api::InitLibrary(path == nullptr ? std::nullopt : std::optional<std::string_view>(path));
      },
      api::kResultCannotRead);
}

API_EXPORT void Done(void) {
  Guard(
      [] {
        api::DoneLibrary();
        return 0;
      },
      0);
}

API_EXPORT int32_t SaveConfig(void) { return Guard([] { return api::SaveConfigNow(); }, 0); }

API_EXPORT int32_t UpdateConfiguration(void) { return Guard([] { return api::UpdateConfigurationNow(); }, 0); }

API_EXPORT int32_t ReloadServices(void) { return Guard([] { return api::ReloadServicesNow(); }, 0); }

API_EXPORT int32_t GetConfigSetting(int32_t id, void* buffer, int32_t length) {
  return Guard([&] { return api::GetConfigSettingImpl(id, buffer, length); }, api::kResultUnknown);
}

API_EXPORT int32_t SetConfigSetting(int32_t id, const void* value, int32_t length) {
  return Guard([&] { return api::SetConfigSettingImpl(id, value, length); }, api::kResultUnknown);
}
