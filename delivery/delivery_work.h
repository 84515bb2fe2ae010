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
//   nothing is bounded here. Every road that takes in a message (local
//   delivery, the checks and delivery of a downloaded message, the rule
//   files and content-filter actions) opens the count first, so all that
//   the message causes, on whichever road, draws on one count.
// - DeliveryOutcome scopes say what became of the message on its way to
//   one recipient: stored (a mailbox, a folder, an account of another kind
//   took it) or queued. A scope passes its counts on to the enclosing one
//   when it ends, unless it belongs to a message of its own (a notice, a
//   reply, a report), whose fate is not the recipient's.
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
  // The same for a message named by `label` (its id or file).
  explicit DeliveryWork(std::string_view label);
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

// What became of a message on its way to one recipient.
struct DeliveryOutcome {
  int stored = 0;          // mailbox or folder copies, accounts of other kinds
  int queued = 0;          // queue calls that published a file
  std::string queued_to;   // the domain of the first queued recipient
};

// A scope of DeliveryOutcome on this thread (see the file policies). The
// innermost open scope receives what NoteStored and NoteQueued report;
// without one they are not counted.
class OutcomeScope {
 public:
  // With `pass_up` the counts join the enclosing scope when this one ends.
  explicit OutcomeScope(bool pass_up);
  ~OutcomeScope();
  OutcomeScope(const OutcomeScope&) = delete;
  OutcomeScope& operator=(const OutcomeScope&) = delete;

  // The counts so far (valid while the scope lives).
  const DeliveryOutcome& outcome() const { return outcome_; }

  // The message was stored, or taken by an account of another kind.
  static void NoteStored();
  // The message was queued for `first_address` and maybe others.
  static void NoteQueued(std::string_view first_address);

 private:
  OutcomeScope* parent_;
  bool pass_up_;
  DeliveryOutcome outcome_;
};

}  // namespace delivery
