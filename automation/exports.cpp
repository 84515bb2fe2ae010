// The automation library's exports: the four entry points of an in-process
// automation server. Thin shims: nothing escapes them.
#include <cstdint>

#include "automation/com_classes.h"
#include "platform/dispatch.h"

#define AUTOMATION_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Turns an exception from `f` into `on_error`, because a host calling through the C interface has
// no way to catch it.
template <typename F>
int32_t Guard(F&& f, int32_t on_error) noexcept {
  try {
    return f();
  } catch (...) {
    return on_error;
  }
}

}  // namespace

AUTOMATION_EXPORT int32_t DllGetClassObject(const uint8_t clsid[16], const uint8_t iid[16], void** out) {
  return Guard(
      [&] {
        // Registration comes before the lookup, which can only find classes already in the table.
        // After the first call this costs just the once check.
        automation::EnsureClassesRegistered();
        return platform::GetClassObject(clsid, iid, out);
      },
      platform::E_UNEXPECTED);
}

AUTOMATION_EXPORT int32_t DllCanUnloadNow(void) {
  // On an exception the answer is S_FALSE, which tells a COM host to keep the library loaded, so
  // objects still in use keep their code.
  return Guard([] { return platform::CanUnloadNow(); }, platform::S_FALSE);
}

AUTOMATION_EXPORT int32_t DllRegisterServer(void) {
  return Guard(
      [] {
        // A registration tool may call this export first, before any object was requested, so the
        // table is filled here too.
        automation::EnsureClassesRegistered();
        return platform::RegisterServer();
      },
      platform::SELFREG_E_CLASS);
}

AUTOMATION_EXPORT int32_t DllUnregisterServer(void) {
  return Guard(
      [] {
        automation::EnsureClassesRegistered();
        return platform::UnregisterServer();
      },
      platform::SELFREG_E_CLASS);
}
