// delivery_hooks.h - what local delivery calls of the delivery roads built
// beside it: the account kinds other than users (mailing lists and the list
// server, executables, notifications, catalogs), the conditions of route
// accounts, per-user tags, the per-recipient anti-spam test and the
// anti-spam switches of the spam folder, and the dead-address record of
// mailing lists.
//
// Mailing lists, executable, notification and catalog accounts, the list
// server, route conditions, per-user tags and the dead-address record
// reach their modules by default. The other roads are built by their own
// modules; each installs its part here when the library starts
// (SetDeliveryHooks), and tests install recording fakes. Without an
// implementation the defaults answer as an installation without those
// parts: anti-spam applies to every recipient, the spam folder and subject
// tag are off.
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
#include "store/account_record.h"

namespace delivery {

// The anti-spam switches of "spam.dat" that user delivery reads.
struct SpamFolderSettings {
  bool use_spam_folder = false;    // "UseSpamFolder"
  bool add_subject = false;        // "AddSubject"
  std::string add_subject_string;  // "AddSubjectString", variables not yet expanded
};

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
  // Whether the anti-spam rules apply to `account` for the message of
  // `conn` (asked per recipient when setting 188 bit 1 is on).
  virtual bool AntiSpamEnabledFor(Connection& conn, const store::UserRecord& account) {
    (void)conn, (void)account;
    return true;
  }
  virtual SpamFolderSettings SpamFolder() { return {}; }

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
