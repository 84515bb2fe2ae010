/*
 * Keeps the installed services in one atomic pointer; while it is null, callers get a built-in
 * default object that does nothing.
 */
#include "store/network.h"

#include <atomic>

namespace store {

namespace {

NetworkServices g_no_network;
std::atomic<NetworkServices*> g_network{nullptr};

}  // namespace

NetworkServices& Network() {
  NetworkServices* s = g_network.load(std::memory_order_acquire);
  return s != nullptr ? *s : g_no_network;
}

NetworkServices* SetNetworkServices(NetworkServices* services) {
  return g_network.exchange(services, std::memory_order_acq_rel);
}

}  // namespace store
