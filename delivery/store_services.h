// store_services.h - the part of message delivery that the configuration
// store and the management interface call through store::DeliveryServices:
// the welcome message of a new account and mailbox conversion.
//
//   store::SetDeliveryServices(&delivery::TheStoreServices());   // at library start
//
// Everything else of store::DeliveryServices keeps the store's defaults
// until the parts that answer it (the rules engine) override it here.
// Stateless; any thread may call.
#pragma once

#include <string_view>

#include "store/neighbours.h"

namespace delivery {

class StoreServices : public store::DeliveryServices {
 public:
  // delivery::CreateMailboxWithWelcome.
  bool CreateMailboxWithWelcome(std::string_view messages_file, std::string_view domain,
                                const store::UserRecord& record) override;
  // delivery::ConvertMailbox(mailbox_path, to_flat = from_imap,
  // check_only = keep_place, all_folders = no_inbox). The management
  // interface passes false for the last two and ignores the answer.
  bool ConvertMailbox(std::string_view mailbox_path, bool from_imap, bool keep_place, bool no_inbox) override;
};

// The one instance the library installs.
StoreServices& TheStoreServices();

}  // namespace delivery
