// The exports of the host interface (include/mshost.h): thin shims over
// api/host_interface.h. No C++ exception ever leaves one; an exception
// from below answers MSHOST_FAILED.
#include "api/host_interface.h"
#include "include/mshost.h"

// Lets a host program steer spam checking, virus scanning and remote account downloads, each
// export handing its arguments unchanged to one api::Host function inside Guard.
#define MSHOST_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

template <typename F>
int32_t Guard(F&& f) noexcept {
  // Unlike the Guard of the flat exports, this one leaves the thread's failure notes alone:
  // MsHostLastFailure reads them through it, and clearing first would always give an empty note.
  try {
    return f();
  } catch (...) {
    return MSHOST_FAILED;
  }
}

}  // namespace

// entry.cpp names this export as text for base::WatchForProcessExit, so rename both together.
MSHOST_EXPORT int32_t MsHostSetAntiSpam(int32_t flags) {
  return Guard([&] { return api::HostSetAntiSpam(flags); });
}
MSHOST_EXPORT int32_t MsHostGetAntiSpam(void) {
  return Guard([] { return api::HostGetAntiSpam(); });
}
MSHOST_EXPORT int32_t MsHostReloadWordDatabase(void) {
  return Guard([] { return api::HostReloadWordDatabase(); });
}
MSHOST_EXPORT int32_t MsHostSetSpamCounter(MsHostSpamCounter counter, void* context) {
  return Guard([&] { return api::HostSetSpamCounter(counter, context); });
}
MSHOST_EXPORT int32_t MsHostHasSpamCounter(void) {
  return Guard([] { return api::HostHasSpamCounter(); });
}
MSHOST_EXPORT int32_t MsHostSetScanConfiguration(const MsHostScanConfiguration* config) {
  return Guard([&] { return api::HostSetScanConfiguration(config); });
}
MSHOST_EXPORT int32_t MsHostGetScanSummary(MsHostScanSummary* out) {
  return Guard([&] { return api::HostGetScanSummary(out); });
}
MSHOST_EXPORT int32_t MsHostGetScanner(int32_t index, MsHostScannerInfo* out) {
  return Guard([&] { return api::HostGetScanner(index, out); });
}
MSHOST_EXPORT int32_t MsHostGetBlockedExtension(int32_t index, char* buffer, int32_t length) {
  return Guard([&] { return api::HostGetBlockedExtension(index, buffer, length); });
}
MSHOST_EXPORT int32_t MsHostDownloadRemoteAccount(int32_t index, const char* server, int32_t protocol,
                                                  int32_t* downloaded) {
  // `downloaded` is filled even when the run fails: 3 delivered, 1 refused and 2 left on the
  // server give 4.
  return Guard([&] { return api::HostDownloadRemoteAccount(index, server, protocol, downloaded); });
}
MSHOST_EXPORT int32_t MsHostLastFailure(int32_t kind, char* buffer, int32_t length) {
  // The text is copied without a closing zero; its length is the return value.
  return Guard([&] { return api::HostLastFailure(kind, buffer, length); });
}
