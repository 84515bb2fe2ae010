// delivery_work.h - the bounds of the work that one incoming message causes
// on a thread: how deep deliveries nest and how many messages they store
// and queue.
//
// A message may reach accounts that forward, copy, answer and notify, and
// each of those builds a delivery of its own. Whatever context such a
// delivery builds, it runs on the thread of the delivery that caused it;
// the work of that thread is counted here, so loops of forwards and copies
// (two accounts copying to each other, an account forwarding to itself
// twice, three accounts forwarding to one another) end.
//
//   delivery::DeliveryWork work(conn);            // outermost delivery opens it
//   if (!delivery::DeliveryWork::Take()) return;  // one more stored/queued message
//   uint16_t depth = delivery::DeliveryWork::Depth();
//
// Policies for the whole file:
// - Per thread. The first DeliveryWork on a thread opens the count; those
//   made inside it share it; the count ends with the outermost one.
// - Depth() is the nesting depth of the deliveries running on this thread
//   (kept by local delivery); a delivery built anywhere below carries at
//   least that depth, so the depth limit holds for every road.
// - Past kMaxMessagesPerDelivery stored or queued messages, every further
//   one is dropped; one log line names the message. Without an open count
//   nothing is bounded here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "delivery/connection.h"

namespace delivery {

// Messages one incoming message may cause to be stored or queued, over all
// its forwards, copies, notices and replies.
inline constexpr int kMaxMessagesPerDelivery = 1000;

class DeliveryWork {
 public:
  // Opens the count for the message of `conn` unless one is open.
  explicit DeliveryWork(const Connection& conn);
  ~DeliveryWork();
  DeliveryWork(const DeliveryWork&) = delete;
  DeliveryWork& operator=(const DeliveryWork&) = delete;

  // Takes one stored or queued message from the open count: false past the
  // bound (the first refusal is logged). True when no count is open.
  static bool Take();
  // The messages taken so far from the open count (0 when none is open).
  static int Taken();

  // The nesting depth of the deliveries running on this thread.
  static uint16_t Depth();
  // Sets it for the life of a delivery; the previous value comes back.
  static uint16_t SetDepth(uint16_t depth);

 private:
  bool outer_ = false;
};

}  // namespace delivery
