#include "delivery/delivery_hooks.h"

#include <atomic>

namespace delivery {

namespace {
DeliveryHooks& Defaults() {
  static DeliveryHooks defaults;
  return defaults;
}
std::atomic<DeliveryHooks*> installed{nullptr};
}  // namespace

DeliveryHooks& TheDeliveryHooks() {
  DeliveryHooks* h = installed.load(std::memory_order_acquire);
  return h != nullptr ? *h : Defaults();
}

DeliveryHooks* SetDeliveryHooks(DeliveryHooks* hooks) { return installed.exchange(hooks, std::memory_order_acq_rel); }

}  // namespace delivery
