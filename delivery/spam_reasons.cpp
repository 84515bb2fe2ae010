/*
 * Keeps one process-wide hooks pointer, with a shared default object standing in while it is null.
 */
#include "delivery/spam_reasons.h"

#include <atomic>

namespace delivery {

namespace {
SpamReasonHooks& Defaults() {
  static SpamReasonHooks defaults;
  return defaults;
}
std::atomic<SpamReasonHooks*> installed{nullptr};
}  // namespace

SpamReasonHooks& TheSpamReasonHooks() {
  // Pairs with the release in SetSpamReasonHooks, so the object's construction is visible here.
  SpamReasonHooks* h = installed.load(std::memory_order_acquire);
  return h != nullptr ? *h : Defaults();
}

SpamReasonHooks* SetSpamReasonHooks(SpamReasonHooks* hooks) {
  return installed.exchange(hooks, std::memory_order_acq_rel);
}

}  // namespace delivery
