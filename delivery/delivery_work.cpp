// delivery_work.cpp - per-thread bounds of one message's deliveries.
#include "delivery/delivery_work.h"

#include <unistd.h>

#include "store/log.h"

namespace delivery {

namespace {

struct Work {
  std::string label;
  int taken = 0;
  bool logged = false;
};

thread_local Work* open_work = nullptr;
thread_local uint16_t running_depth = 0;

}  // namespace

DeliveryWork::DeliveryWork(const Connection& conn) {
  if (open_work != nullptr) return;
  std::string label = conn.message_id.empty() ? conn.message_file : conn.message_id;
  open_work = new Work{HeaderSafe(label), 0, false};
  outer_ = true;
}

DeliveryWork::~DeliveryWork() {
  if (!outer_) return;
  delete open_work;
  open_work = nullptr;
}

bool DeliveryWork::Take() {
  Work* w = open_work;
  if (w == nullptr) return true;
  if (w->taken < kMaxMessagesPerDelivery) {
    ++w->taken;
    return true;
  }
  if (!w->logged) {
    w->logged = true;
    store::WriteLog(static_cast<uint32_t>(::gettid()), 0, "SYSTEM",
                    "Message " + w->label + " caused " + std::to_string(kMaxMessagesPerDelivery) +
                        " stored or queued messages; the rest are dropped",
                    1);
  }
  return false;
}

int DeliveryWork::Taken() { return open_work != nullptr ? open_work->taken : 0; }

uint16_t DeliveryWork::Depth() { return running_depth; }

uint16_t DeliveryWork::SetDepth(uint16_t depth) {
  const uint16_t previous = running_depth;
  running_depth = depth;
  return previous;
}

}  // namespace delivery
