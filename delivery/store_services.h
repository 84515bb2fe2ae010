// store_services.h - the part of message delivery that the configuration
// store and the management interface call through store::DeliveryServices:
// the welcome message of a new account, mailbox conversion and the line
// parser of the folder rules ("rules.dat").
//
//   store::SetDeliveryServices(&delivery::TheStoreServices());   // at library start
//
// The folder rules are evaluated for the delivery context of the message
// being stored (ConnectionRuleMessage). Everything else of
// store::DeliveryServices keeps the store's defaults. Stateless; any
// thread may call (each message and record belongs to its caller's
// thread).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "delivery/connection.h"
#include "store/neighbours.h"

namespace delivery {

// The message of a folder rule: the delivery context being stored, and the
// mailbox folder of the account whose "rules.dat" is read (its user edits
// it: list files of its conditions must lie there or in the configuration
// folder). The context must outlive the object.
class ConnectionRuleMessage final : public store::RuleMessage {
 public:
  ConnectionRuleMessage(Connection& conn, std::string mailbox_folder)
      : conn_(conn), mailbox_folder_(std::move(mailbox_folder)) {}
  Connection& conn() { return conn_; }
  const std::string& mailbox_folder() const { return mailbox_folder_; }

 private:
  Connection& conn_;
  std::string mailbox_folder_;
};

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
  // A record that carries the evaluation state of message_rules.h.
  std::unique_ptr<store::ContentFilterRecord> NewContentFilterRecord() override;
  // delivery::LoadRuleConditions for the context of a ConnectionRuleMessage
  // (any other message only gets the flag set): the part keys of every
  // condition of the file, then one scan of the message. Both this and
  // EvaluateCondition confine list files to the message's mailbox folder
  // and the configuration folder (OwnRuleFileScope).
  void LoadRuleConditions(store::RuleMessage& message, std::string_view rules_file,
                          store::ContentFilterRecord& record, bool skip_first_item) override;
  // delivery::EvaluateCondition of a kind-0 condition with the record's
  // field, operator, value and case flags. False for a message or record
  // that is not of this engine.
  bool EvaluateCondition(store::RuleMessage& message, const store::FilterCondition& condition,
                         store::ContentFilterRecord& record) override;
};

// The one instance the library installs.
StoreServices& TheStoreServices();

}  // namespace delivery
