/*
 * Gives each hook a default body that hands the call to a function of its module, and keeps the
 * object local delivery goes through. A caller takes that object from TheDeliveryHooks(), and the
 * virtual call lands in an override or in the body here, so a fake that overrides one road keeps
 * the real modules for the others. The shared state is one atomic pointer, which is never deleted
 * here, so the installer keeps ownership.
 */
#include "delivery/delivery_hooks.h"

#include <atomic>
#include <string>

#include "base/string_unit.h"
#include "delivery/catalogs.h"
#include "delivery/executables.h"
#include "delivery/filters/filter_evaluation.h"
#include "delivery/filters/header_footer.h"
#include "delivery/lists/list_members.h"
#include "delivery/lists/list_server.h"
#include "delivery/lists/mailing_list.h"
#include "delivery/notification_accounts.h"
#include "delivery/templates.h"

namespace delivery {

namespace {
DeliveryHooks& Defaults() {
  static DeliveryHooks defaults;
  return defaults;
}
std::atomic<DeliveryHooks*> installed{nullptr};
}  // namespace

std::string SpamSubjectTag(Connection& conn, std::string_view add_subject_string) {
  std::string tag = ExpandVariables(conn, add_subject_string, false, false);
  // Runs after the expansion, so line breaks brought in by a variable's value go too and cannot
  // split the Subject field. Trimming comes last: " [SPAM]\r\n" ends as "[SPAM]".
  std::erase_if(tag, [](char c) { return c == '\r' || c == '\n'; });
  return base::Trim(tag);
}

bool DeliveryHooks::DeliverToMailingList(Connection& conn, const store::UserRecord& account, std::string_view address) {
  (void)address;
  return delivery::DeliverToMailingList(conn, account);
}

void DeliveryHooks::AppendDeadAddress(std::string_view list_file, std::string_view address) {
  (void)AppendDeadAddresses(list_file, address);
}

bool DeliveryHooks::DeliverToExecutable(Connection& conn, const store::UserRecord& account) {
  // The namespace qualifier matters: the bare name would find this member and recurse without end.
  return delivery::DeliverToExecutable(conn, account);
}

bool DeliveryHooks::DeliverToNotification(Connection& conn, const store::UserRecord& account) {
  return delivery::DeliverToNotification(conn, account);
}

bool DeliveryHooks::DeliverToCatalog(Connection& conn, const store::UserRecord& account, std::string_view address) {
  return delivery::DeliverToCatalog(conn, account, address);
}

bool DeliveryHooks::DeliverToListServer(Connection& conn, const store::UserRecord& account, std::string_view address) {
  return delivery::DeliverToListServer(conn, account, address);
}

bool DeliveryHooks::RouteConditionHolds(Connection& conn, const store::UserRecord& account) {
  return delivery::RouteConditionHolds(conn, account);
}

std::string DeliveryHooks::ApplyUserTags(Connection& conn, std::string_view address) {
  std::string tagged;
  // On false, whatever stands in `tagged` is discarded, so the caller sees "" and has no copy to
  // delete.
  if (!ApplyDomainTags(address, conn.sender, conn.message_file, tagged, &conn)) return {};
  return tagged;
}

DeliveryHooks& TheDeliveryHooks() {
  // Acquire pairs with the exchange in SetDeliveryHooks, so a thread that sees the pointer also
  // sees the object as it was set up before installing.
  DeliveryHooks* h = installed.load(std::memory_order_acquire);
  return h != nullptr ? *h : Defaults();
}

DeliveryHooks* SetDeliveryHooks(DeliveryHooks* hooks) { return installed.exchange(hooks, std::memory_order_acq_rel); }

}  // namespace delivery
