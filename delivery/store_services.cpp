// store_services.cpp - delivery's answers to the configuration store.
#include "delivery/store_services.h"

#include "delivery/mailbox_store.h"

namespace delivery {

bool StoreServices::CreateMailboxWithWelcome(std::string_view messages_file, std::string_view domain,
                                             const store::UserRecord& record) {
  return delivery::CreateMailboxWithWelcome(messages_file, domain, record);
}

bool StoreServices::ConvertMailbox(std::string_view mailbox_path, bool from_imap, bool keep_place, bool no_inbox) {
  return delivery::ConvertMailbox(mailbox_path, from_imap, keep_place, no_inbox);
}

StoreServices& TheStoreServices() {
  static StoreServices services;
  return services;
}

}  // namespace delivery
