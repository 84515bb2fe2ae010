// store_services.h - the part of message delivery that the configuration
// store and the management interface call through store::DeliveryServices:
// the welcome message of a new account, mailbox conversion and the line
// parser of the folder rules ("rules.dat").
//
//   store::SetDeliveryServices(&delivery::TheStoreServices());   // at library start
//
// Everything else of store::DeliveryServices keeps the store's defaults
// until the parts that answer it (the rules engine) override it here.
// Stateless; any thread may call.
#pragma once

#include <cstdint>
#include <string>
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
  // The rule-line parser of message_rules.h: field = header type, op =
  // operator (negated form when negated), flag_a = negated, flag_b = case
  // flags.
  void ParseRuleCondition(std::string& text, store::RuleConditionCode& code) override;
  bool ConditionNeedsMessage(uint8_t field, bool body) override;
};

// The one instance the library installs.
StoreServices& TheStoreServices();

}  // namespace delivery
