#include "net/component_control.h"

#include <atomic>

namespace net {

namespace {

// No component runs: every request reports so.
class NoComponents final : public ComponentChannel {
 public:
  bool NotifyService(uint8_t, uint32_t, uint32_t, uint32_t) override { return false; }
  int32_t SendComponentMessage(uint8_t, uint32_t, uint32_t, uint32_t) override { return 0; }
  bool PostComponentMessage(uint8_t, uint32_t, uint32_t, uint32_t) override { return false; }
};

NoComponents g_none;
std::atomic<ComponentChannel*> g_channel{nullptr};

ComponentChannel& Channel() {
  ComponentChannel* c = g_channel.load(std::memory_order_acquire);
  return c != nullptr ? *c : g_none;
}

}  // namespace

ComponentChannel* SetComponentChannel(ComponentChannel* channel) {
  return g_channel.exchange(channel, std::memory_order_acq_rel);
}

bool NotifyService(uint8_t component, uint32_t msg, uint32_t wparam, uint32_t lparam) {
  return Channel().NotifyService(component, msg, wparam, lparam);
}

int32_t SendComponentMessage(uint8_t component, uint32_t msg, uint32_t wparam, uint32_t lparam) {
  return Channel().SendComponentMessage(component, msg, wparam, lparam);
}

bool PostComponentMessage(uint8_t component, uint32_t msg, uint32_t wparam, uint32_t lparam) {
  return Channel().PostComponentMessage(component, msg, wparam, lparam);
}

}  // namespace net
