// store_services.cpp - delivery's answers to the configuration store.
#include "delivery/store_services.h"

#include "base/record.h"
#include "delivery/filters/content_filters.h"
#include "delivery/filters/filter_evaluation.h"
#include "delivery/filters/list_file_conditions.h"
#include "delivery/filters/message_rules.h"
#include "delivery/mailbox_store.h"

namespace delivery {

bool StoreServices::CreateMailboxWithWelcome(std::string_view messages_file, std::string_view domain,
                                             const store::UserRecord& record) {
  // The qualified name is needed: without it the call would find this member function and recurse
  // without end.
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

namespace {

// The store's record with this engine's evaluation state inside.
class RuleRecord final : public store::ContentFilterRecord {
 public:
  // Held by value, so what LoadRuleConditions puts here is still there when EvaluateCondition gets
  // the same record.
  delivery::ContentFilterRecord rec;
};

}  // namespace

// The two methods below work only with records made here: RuleRecord is local to this file, and
// their casts give null for any other type.
std::unique_ptr<store::ContentFilterRecord> StoreServices::NewContentFilterRecord() {
  return std::make_unique<RuleRecord>();
}

void StoreServices::LoadRuleConditions(store::RuleMessage& message, std::string_view rules_file,
                                       store::ContentFilterRecord& record, bool skip_first_item) {
  // Set before the casts, so a message or record of another type is marked too, though nothing is
  // loaded for it.
  record.evaluated = true;
  auto* ours = dynamic_cast<ConnectionRuleMessage*>(&message);
  auto* rec = dynamic_cast<RuleRecord*>(&record);
  if (ours == nullptr || rec == nullptr) return;
  // Must be a named local: a temporary would be destroyed before the load below runs.
  OwnRuleFileScope own(ours->mailbox_folder());
  delivery::LoadRuleConditions(ours->conn(), rules_file, rec->rec, skip_first_item);
}

bool StoreServices::EvaluateCondition(store::RuleMessage& message, const store::FilterCondition& condition,
                                      store::ContentFilterRecord& record) {
  auto* ours = dynamic_cast<ConnectionRuleMessage*>(&message);
  auto* rec = dynamic_cast<RuleRecord*>(&record);
  if (ours == nullptr || rec == nullptr) return false;
  // The layout of store::MakeFilterCondition.
  ContentFilterCondition c;
  c.Expression = 0;
  // The field and operator are single bytes at 7 and 8. The text starts at 9 with a length byte
  // and room for 255 bytes, so it takes 9 to 264 and the case flags follow at 265.
  c.HeaderType = std::to_integer<uint8_t>(condition[7]);
  c.ContainType = std::to_integer<uint8_t>(condition[8]);
  c.Contain = base::LoadShortText(condition, 9, 255);
  c.CaseFlags = std::to_integer<uint8_t>(condition[265]);
  // Needed again here, because the scope opened in LoadRuleConditions ended when that call
  // returned.
  OwnRuleFileScope own(ours->mailbox_folder());
  return delivery::EvaluateCondition(ours->conn(), c, rec->rec);
}

StoreServices& TheStoreServices() {
  // Built on the first call, which C++ makes safe between threads, and kept until the program
  // exits, so its address stays valid for the store.
  static StoreServices services;
  return services;
}

}  // namespace delivery
