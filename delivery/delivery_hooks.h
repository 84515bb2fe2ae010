// delivery_hooks.h - what local delivery calls of the delivery roads built
// beside it: the account kinds other than users (mailing lists and the list
// server, executables, notifications, catalogs), the conditions of route
// accounts, per-user tags, and the dead-address record of mailing lists.
// The content checks (the anti-spam switches among them) have their own
// seam, content_checks.h.
//
// Every hook reaches its module by default; tests install recording fakes
// (SetDeliveryHooks) to see or steer the roads local delivery takes.
//
//   class Lists : public delivery::DeliveryHooks {
//     bool DeliverToMailingList(Connection& c, const store::UserRecord& a, std::string_view to) override;
//   } lists;
//   delivery::SetDeliveryHooks(&lists);
//
// Installing is atomic; an installed object must outlive every call that
// may use it. Implementations are called from any delivering thread.
#pragma once

#include <string>
#include <string_view>

#include "delivery/connection.h"
#include "store/accounts/account_record.h"

namespace delivery {

// The subject tag as it stands in a tagged Subject field: `add_subject_string`
// with the variables of `conn` expanded, CR and LF removed, trimmed. Tagging
// and taking the tag off both use it, so they agree.
std::string SpamSubjectTag(Connection& conn, std::string_view add_subject_string);

class DeliveryHooks {
 public:
  virtual ~DeliveryHooks() = default;

  // Account kinds 1 (with and without the list-server byte), 2, 3 and 5.
  // Their results are not used by local delivery.
  // Default: delivery::DeliverToMailingList (mailing_list.h).
  virtual bool DeliverToMailingList(Connection& conn, const store::UserRecord& account, std::string_view address);
  // Default: delivery::DeliverToListServer (list_server.h).
  virtual bool DeliverToListServer(Connection& conn, const store::UserRecord& account, std::string_view address);
  // Default: delivery::DeliverToExecutable (executables.h).
  virtual bool DeliverToExecutable(Connection& conn, const store::UserRecord& account);
  // Default: delivery::DeliverToNotification (notification_accounts.h).
  virtual bool DeliverToNotification(Connection& conn, const store::UserRecord& account);
  // Default: delivery::DeliverToCatalog (catalogs.h).
  virtual bool DeliverToCatalog(Connection& conn, const store::UserRecord& account, std::string_view address);

  // Whether the condition of the route account `account` holds for the
  // message. The default is delivery::RouteConditionHolds (the content-
  // filter file or the program the account names).
  virtual bool RouteConditionHolds(Connection& conn, const store::UserRecord& account);

  // Per-user tags for the recipient `address`: the name of a new tagged copy
  // of conn.message_file (the caller deletes it), or "" when nothing
  // changed.
  // Default: the domain tags of "tags.dat" (ApplyDomainTags, header_footer.h).
  virtual std::string ApplyUserTags(Connection& conn, std::string_view address);

  // Records `address` as a dead address of the mailing list whose member
  // file is `list_file`. Default: delivery::AppendDeadAddresses
  // (list_members.h).
  virtual void AppendDeadAddress(std::string_view list_file, std::string_view address);
};

// The hooks in force (the defaults when none is installed).
DeliveryHooks& TheDeliveryHooks();
// Installs `hooks` (nullptr restores the defaults); returns the previous one.
DeliveryHooks* SetDeliveryHooks(DeliveryHooks* hooks);

}  // namespace delivery
