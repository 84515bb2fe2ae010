// com_test_server.cpp - a tiny automation server library for the tests of
// the client runtime: one class "MailsuiteTest.Echo" and the four server
// exports, built on platform/dispatch.h as the real servers are.
//
//   Echo(x)          -> x (any value; an object comes back as itself)
//   Value            property get / put of any value (empty at creation)
//   Child()          -> a new Echo whose Value is this one's
//   Fail(message)    fails with E_UNEXPECTED and `message` as description
//   TypeOf(x)        -> the vt of x as I4
//   Utf16Hex(text)   -> the UTF-16 code units of text as lower-case hex of
//                       little-endian bytes (how the server sees the text)
//   Live()           -> the number of this library's live objects
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/dispatch.h"

#define TEST_SERVER_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using platform::HRESULT;
using platform::InvokeKind;
using platform::Variant;

extern const platform::ClassInfo kEchoClass;

class Echo : public platform::AutoObject {
 public:
  Echo() : AutoObject(kEchoClass) {}

  HRESULT DoEcho(InvokeKind kind, std::span<const Variant> args, Variant* result) {
    if (kind != InvokeKind::kMethod) return platform::DISP_E_MEMBERNOTFOUND;
    if (args.size() != 1) return platform::DISP_E_BADPARAMCOUNT;
    *result = args[0];
    return platform::S_OK;
  }
  HRESULT DoValue(InvokeKind kind, std::span<const Variant> args, Variant* result) {
    if (kind == InvokeKind::kGet && args.empty()) {
      *result = value_;
      return platform::S_OK;
    }
    if (kind == InvokeKind::kPut && args.size() == 1) {
      value_ = args[0];
      return platform::S_OK;
    }
    return kind == InvokeKind::kMethod ? platform::DISP_E_MEMBERNOTFOUND : platform::DISP_E_BADPARAMCOUNT;
  }
  HRESULT DoChild(InvokeKind kind, std::span<const Variant> args, Variant* result) {
    if (kind != InvokeKind::kMethod) return platform::DISP_E_MEMBERNOTFOUND;
    if (!args.empty()) return platform::DISP_E_BADPARAMCOUNT;
    platform::Ref<platform::AutoObject> child;
    HRESULT hr = platform::CreateObject("MailsuiteTest.Echo", &child);
    if (platform::Failed(hr)) return hr;
    static_cast<Echo*>(child.get())->value_ = value_;
    *result = Variant::Dispatch(child);
    return platform::S_OK;
  }
  HRESULT DoFail(InvokeKind, std::span<const Variant> args, Variant*) {
    std::string message = args.empty() ? "failed" : args[0].ToUtf8().value_or("failed");
    return Fail(message);
  }
  HRESULT DoTypeOf(InvokeKind, std::span<const Variant> args, Variant* result) {
    if (args.size() != 1) return platform::DISP_E_BADPARAMCOUNT;
    *result = Variant::I4(args[0].type());
    return platform::S_OK;
  }
  HRESULT DoUtf16Hex(InvokeKind, std::span<const Variant> args, Variant* result) {
    if (args.size() != 1) return platform::DISP_E_BADPARAMCOUNT;
    if (args[0].type() != platform::VT_BSTR) return Fail("Utf16Hex takes a text", platform::DISP_E_TYPEMISMATCH);
    std::string hex;
    char buf[8];
    for (char16_t u : args[0].text()) {
      std::snprintf(buf, sizeof buf, "%02x%02x", u & 0xFF, u >> 8);
      hex += buf;
    }
    *result = Variant::FromUtf8(hex);
    return platform::S_OK;
  }
  HRESULT DoLive(InvokeKind, std::span<const Variant>, Variant* result) {
    *result = Variant::I4(static_cast<int32_t>(platform::LiveObjectCount()));
    return platform::S_OK;
  }

 private:
  Variant value_;
};

constexpr platform::Member kEchoMembers[] = {
    {"Echo", 1, platform::MemberThunk<Echo, &Echo::DoEcho>},
    {"Value", 2, platform::MemberThunk<Echo, &Echo::DoValue>},
    {"Child", 3, platform::MemberThunk<Echo, &Echo::DoChild>},
    {"Fail", 4, platform::MemberThunk<Echo, &Echo::DoFail>},
    {"TypeOf", 5, platform::MemberThunk<Echo, &Echo::DoTypeOf>},
    {"Utf16Hex", 6, platform::MemberThunk<Echo, &Echo::DoUtf16Hex>},
    {"Live", 7, platform::MemberThunk<Echo, &Echo::DoLive>},
};

const platform::ClassInfo kEchoClass{"MailsuiteTest.Echo", *platform::Guid::Parse("{6A0C2B1E-93D4-4F7A-B1C5-2E8D0F4A7C31}"),
                                     "Mailsuite Test Echo Object", kEchoMembers,
                                     platform::CreateInstanceOf<Echo>};

void EnsureClasses() {
  static std::once_flag once;
  std::call_once(once, [] { platform::RegisterClass(kEchoClass); });
}

}  // namespace

TEST_SERVER_EXPORT int32_t DllGetClassObject(const uint8_t clsid[16], const uint8_t iid[16], void** out) {
  EnsureClasses();
  return platform::GetClassObject(clsid, iid, out);
}

TEST_SERVER_EXPORT int32_t DllCanUnloadNow() { return platform::CanUnloadNow(); }

TEST_SERVER_EXPORT int32_t DllRegisterServer() {
  EnsureClasses();
  return platform::RegisterServer();
}

TEST_SERVER_EXPORT int32_t DllUnregisterServer() {
  EnsureClasses();
  return platform::UnregisterServer();
}
