/*
 * Keeps one replaceable implementation for each neighbouring subsystem and hands out the current
 * one. Each accessor loads an atomic pointer and falls back to a static default object when it is
 * null; the setters swap that pointer. The defaults that need more than a line of code, the POP3
 * status query and the rule field test, are here too, with the builder of condition records.
 */
#include "store/neighbours.h"

#include <atomic>

#include "base/ascii.h"
#include "base/record.h"
#include "store/config/config.h"
#include "store/network.h"

namespace store {

namespace {

AntiSpamServices g_default_antispam;
AntivirusServices g_default_antivirus;
DeliveryServices g_default_delivery;
DirectoryMirror g_no_directory;
// Null means that nothing is installed. The pointers own nothing; whoever installs an object keeps
// it alive.
std::atomic<AntiSpamServices*> g_antispam{nullptr};
std::atomic<AntivirusServices*> g_antivirus{nullptr};
std::atomic<DeliveryServices*> g_delivery{nullptr};
std::atomic<DirectoryMirror*> g_directory{nullptr};

// Setting 365 (byte 23404): the POP3 component is asked for its status.
constexpr uint32_t kPop3StatusSwitch = 23404;

}  // namespace

bool DeliveryServices::GetPOP3ServiceStatus(Pop3Status& status) {
  status.fill(std::byte{0});
  // The switch is read first and the pipe asked only after ReadSettings has returned. With the
  // switch off, `status` stays all zero and no query is sent.
  bool ask = TheConfig().ReadSettings(
      [](const SettingsRecord& s) { return base::LoadLE<uint8_t>(s.span(), kPop3StatusSwitch) != 0; });
  return ask && Network().QueryPop3Status(status);
}

bool DeliveryServices::ConditionNeedsMessage(uint8_t field, bool body) {
  if (body) return field == 6 || field == 8 || field == 11 || field == 12;
  return field != 9 && field != 10 && field != 15 && field != 25;
}

// Starting from a zeroed record leaves byte 6 and the tail at 0. A value of 300 ASCII characters
// is cut to 255: byte 9 holds 255 and the text fills bytes 10 to 264, ending right before flag_b.
FilterCondition MakeFilterCondition(uint8_t field, uint8_t op, std::string_view value, uint8_t flag_b) {
  FilterCondition c{};
  c[7] = std::byte{field};
  c[8] = std::byte{op};
  const std::string_view cut = base::Utf8Cut(value, 255);
  c[9] = static_cast<std::byte>(cut.size());
  for (size_t i = 0; i < cut.size(); ++i) c[10 + i] = static_cast<std::byte>(cut[i]);
  c[265] = std::byte{flag_b};
  return c;
}

// The acquire load pairs with the exchange in the setter, so a caller that sees a new pointer also
// sees the object as it was built before installing.
AntiSpamServices& AntiSpam() {
  AntiSpamServices* s = g_antispam.load(std::memory_order_acquire);
  return s != nullptr ? *s : g_default_antispam;
}

AntivirusServices& Antivirus() {
  AntivirusServices* s = g_antivirus.load(std::memory_order_acquire);
  return s != nullptr ? *s : g_default_antivirus;
}

DeliveryServices& Delivery() {
  DeliveryServices* s = g_delivery.load(std::memory_order_acquire);
  return s != nullptr ? *s : g_default_delivery;
}

// Unlike the others it has two fallbacks: the networking layer's mirror, asked for anew on each
// call, then one that does nothing.
DirectoryMirror& Directory() {
  DirectoryMirror* d = g_directory.load(std::memory_order_acquire);
  if (d != nullptr) return *d;
  DirectoryMirror* ldap = Network().LdapMirror();
  return ldap != nullptr ? *ldap : g_no_directory;
}

// Returns null when the default was in use, so passing the result back later restores the earlier
// state in either case.
AntiSpamServices* SetAntiSpamServices(AntiSpamServices* services) {
  return g_antispam.exchange(services, std::memory_order_acq_rel);
}

AntivirusServices* SetAntivirusServices(AntivirusServices* services) {
  return g_antivirus.exchange(services, std::memory_order_acq_rel);
}

DeliveryServices* SetDeliveryServices(DeliveryServices* services) {
  return g_delivery.exchange(services, std::memory_order_acq_rel);
}

DirectoryMirror* SetDirectoryMirror(DirectoryMirror* mirror) {
  return g_directory.exchange(mirror, std::memory_order_acq_rel);
}

}  // namespace store
