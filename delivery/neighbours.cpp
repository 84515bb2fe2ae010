/*
 * Keeps one atomic pointer to the installed object; lookups that find null get the static default.
 */
#include "delivery/neighbours.h"

#include <atomic>

namespace delivery {

namespace {
Neighbours& Defaults() {
  static Neighbours defaults;
  return defaults;
}
std::atomic<Neighbours*> installed{nullptr};
}  // namespace

Neighbours& TheNeighbours() {
  // Pairs with the release in SetNeighbours, so writes made before installing are visible.
  Neighbours* n = installed.load(std::memory_order_acquire);
  return n != nullptr ? *n : Defaults();
}

Neighbours* SetNeighbours(Neighbours* neighbours) { return installed.exchange(neighbours, std::memory_order_acq_rel); }

}  // namespace delivery
