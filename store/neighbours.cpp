#include "store/neighbours.h"

#include <atomic>

namespace store {

namespace {

AntiSpamServices g_default_antispam;
DeliveryServices g_default_delivery;
std::atomic<AntiSpamServices*> g_antispam{nullptr};
std::atomic<DeliveryServices*> g_delivery{nullptr};

}  // namespace

AntiSpamServices& AntiSpam() {
  AntiSpamServices* s = g_antispam.load(std::memory_order_acquire);
  return s != nullptr ? *s : g_default_antispam;
}

DeliveryServices& Delivery() {
  DeliveryServices* s = g_delivery.load(std::memory_order_acquire);
  return s != nullptr ? *s : g_default_delivery;
}

AntiSpamServices* SetAntiSpamServices(AntiSpamServices* services) {
  return g_antispam.exchange(services, std::memory_order_acq_rel);
}

DeliveryServices* SetDeliveryServices(DeliveryServices* services) {
  return g_delivery.exchange(services, std::memory_order_acq_rel);
}

}  // namespace store
