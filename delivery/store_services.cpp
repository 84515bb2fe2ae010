// store_services.cpp - delivery's answers to the configuration store.
#include "delivery/store_services.h"

#include "delivery/mailbox_store.h"
#include "delivery/message_rules.h"

namespace delivery {

bool StoreServices::CreateMailboxWithWelcome(std::string_view messages_file, std::string_view domain,
                                             const store::UserRecord& record) {
  return delivery::CreateMailboxWithWelcome(messages_file, domain, record);
}

bool StoreServices::ConvertMailbox(std::string_view mailbox_path, bool from_imap, bool keep_place, bool no_inbox) {
  return delivery::ConvertMailbox(mailbox_path, from_imap, keep_place, no_inbox);
}

void StoreServices::ParseRuleCondition(std::string& text, store::RuleConditionCode& code) {
  const RuleCondition c = delivery::ParseRuleCondition(text);
  code.field = c.header_type;
  code.op = c.contain_type;
  code.flag_a = c.negated ? 1 : 0;
  code.flag_b = c.case_flags;
}

bool StoreServices::ConditionNeedsMessage(uint8_t field, bool body) {
  return delivery::ConditionNeedsMessage(field, body);
}

StoreServices& TheStoreServices() {
  static StoreServices services;
  return services;
}

}  // namespace delivery
