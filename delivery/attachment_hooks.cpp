/*
 * Holds the process-wide attachment handler in an atomic pointer, with a built-in do-nothing
 * object standing in for null.
 */
#include "delivery/attachment_hooks.h"

#include <atomic>

namespace delivery {

namespace {
AttachmentHooks& Defaults() {
  static AttachmentHooks defaults;
  return defaults;
}
std::atomic<AttachmentHooks*> installed{nullptr};
}  // namespace

AttachmentHooks& TheAttachmentHooks() {
  // Pairs with the exchange below, so the installed object's construction is visible here.
  AttachmentHooks* h = installed.load(std::memory_order_acquire);
  return h != nullptr ? *h : Defaults();
}

AttachmentHooks* SetAttachmentHooks(AttachmentHooks* hooks) {
  return installed.exchange(hooks, std::memory_order_acq_rel);
}

}  // namespace delivery
