// com_classes.h - the automation server of the automation library: the
// classes "TarnollCOM.Mailer", "TarnollCOM.IMMessage" and "TarnollCOM.TDP"
// and the base their objects share.
//
//   automation::EnsureClassesRegistered();            // once per process, idempotent
//   platform::Ref<platform::AutoObject> m;
//   platform::CreateObject("TarnollCOM.Mailer", &m);  // S_OK
//
// Policies:
// - Texts cross as UTF-8 bytes (the dispatch layer converts UTF-16
//   losslessly).
// - Methods answer their outcome as values; failures of the environment
//   never fail the call. Only the calling convention's own failures (a
//   wrong argument count or kind, an unknown name) fail a call.
// - Each object serialises the calls on itself with its own mutex (taken
//   by the member thunks); different objects share nothing but the loaded
//   configuration, which the store guards.
#pragma once

#include <mutex>
#include <string_view>

#include "platform/dispatch.h"
#include "platform/member_thunks.h"

namespace automation {

inline constexpr std::string_view kMailerProgId = "TarnollCOM.Mailer";
inline constexpr std::string_view kIMMessageProgId = "TarnollCOM.IMMessage";
inline constexpr std::string_view kTDPProgId = "TarnollCOM.TDP";

// Registers Mailer, IMMessage and TDP (in that order) with the dispatch
// layer. Runs once; later calls do nothing.
void EnsureClassesRegistered();

// The base of the library's objects: the mutex and error information the
// member thunks use.
class AutomationObject : public platform::AutoObject {
 public:
  std::mutex& mutex() { return mutex_; }
  platform::HRESULT Raise(const platform::MethodFailure& f) const { return Fail(f.message, f.hr); }

 protected:
  explicit AutomationObject(const platform::ClassInfo& cls) : AutoObject(cls) {}

 private:
  std::mutex mutex_;
};

}  // namespace automation
