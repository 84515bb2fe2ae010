/*
 * Looks up fields of the global settings record by id and converts them to numbers, flags or text.
 * Read fetches the raw variant, from which SettingNumber and SettingText take the alternatives
 * they can use.
 */
#include "delivery/setting_values.h"

#include <variant>

#include "base/string_unit.h"
#include "base/text/mailbox_list.h"
#include "store/config/config.h"
#include "store/config/settings_record.h"
#include "store/domains/domains.h"

namespace delivery {

namespace {

base::FieldValue Read(int32_t id) {
  const base::FieldDef* f = store::SettingsRecord::FieldById(id);
  if (f == nullptr) return int64_t{0};
  return store::TheConfig().ReadSettings([f](const store::SettingsRecord& s) { return s.Get(*f); });
}

}  // namespace

int64_t SettingNumber(int32_t id) {
  base::FieldValue v = Read(id);
  if (const int64_t* n = std::get_if<int64_t>(&v)) return *n;
  // The cast cuts toward zero, so 0.5 becomes 0 and SettingOn reports it as off.
  if (const double* d = std::get_if<double>(&v)) return static_cast<int64_t>(*d);
  return 0;
}

bool SettingOn(int32_t id) { return SettingNumber(id) != 0; }

std::string SettingText(int32_t id) {
  base::FieldValue v = Read(id);
  if (std::string* s = std::get_if<std::string>(&v)) return std::move(*s);
  return {};
}

std::string ServerDomain() { return store::GetDomainEntryName(0); }

std::string BounceFrom() {
  std::string name = base::Trim(SettingText(74));
  std::string alias = base::Trim(SettingText(73));
  // Trimming comes first, so a setting of blanks alone also takes the default.
  if (name.empty()) name = "Mail Delivery Subsystem";
  if (alias.empty()) alias = "MAILER-DAEMON";
  return base::MailboxText(name, alias + "@" + ServerDomain());
}

}  // namespace delivery
