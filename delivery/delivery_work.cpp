// delivery_work.cpp - per-thread bounds of one message's deliveries.
#include "delivery/delivery_work.h"

#include <unistd.h>

#include "base/text/mime.h"
#include "store/log/log.h"

namespace delivery {

namespace {

// The open count of one thread, made and deleted by the outermost DeliveryWork; `logged` keeps
// refusals to one log line.
struct Work {
  std::string label;
  int taken = 0;
  bool logged = false;
};

thread_local Work* open_work = nullptr;
// Kept apart from Work, so the depth can be read and set while no count is open.
thread_local uint16_t running_depth = 0;

}  // namespace

DeliveryWork::DeliveryWork(const Connection& conn)
    : DeliveryWork(std::string_view(conn.message_id.empty() ? conn.message_file : conn.message_id)) {}

DeliveryWork::DeliveryWork(std::string_view label) {
  // A nested object leaves outer_ false, so its destructor keeps the count alive.
  if (open_work != nullptr) return;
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
  // With the bound at 1000, the call that finds 999 taken succeeds and the next is refused;
  // refusals leave `taken` at 1000.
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

// The caller must hand the returned value back when its delivery ends, as nothing here restores
// it.
uint16_t DeliveryWork::SetDepth(uint16_t depth) {
  const uint16_t previous = running_depth;
  running_depth = depth;
  return previous;
}

namespace {
thread_local OutcomeScope* open_outcome = nullptr;
}  // namespace

// Open scopes form a stack linked through parent_, so they must end in reverse order of opening.
OutcomeScope::OutcomeScope(bool pass_up) : parent_(open_outcome), pass_up_(pass_up) { open_outcome = this; }

OutcomeScope::~OutcomeScope() {
  open_outcome = parent_;
  if (!pass_up_ || parent_ == nullptr) return;
  parent_->outcome_.stored += outcome_.stored;
  // Must precede the addition to `queued`: a parent at 0 takes the domain of a child that queued
  // 2, but once its count read 2 the domain would be lost.
  if (parent_->outcome_.queued == 0) parent_->outcome_.queued_to = outcome_.queued_to;
  parent_->outcome_.queued += outcome_.queued;
}

void OutcomeScope::NoteStored() {
  if (open_outcome != nullptr) ++open_outcome->outcome_.stored;
}

void OutcomeScope::NoteQueued(std::string_view first_address) {
  OutcomeScope* s = open_outcome;
  if (s == nullptr) return;
  // The count rises on every call, but only the first one sets the domain; an address without '@'
  // leaves it empty.
  if (s->outcome_.queued++ == 0) {
    const std::string bare = base::NormalizeAddress(first_address, true);
    const size_t at = bare.rfind('@');
    s->outcome_.queued_to = at == std::string::npos ? std::string() : bare.substr(at + 1);
  }
}

}  // namespace delivery
